import { ReactNode } from "react";
import { Link } from "../components/common";
import { display } from "../lib/format";
import { cellHref, differenceRows, Differences, failedTies, headerRowNumbers, ImportPreview, importLine, Tie } from "../lib/importing";
import { dollars } from "../lib/underwriting";

// Long exports can exclude hundreds of rows; the first ones show the pattern.
const SHOWN = 200;

function Ref({ dealId, filename, refText }: { dealId: string; filename: string; refText: string }) {
  return (
    <Link to={cellHref(dealId, filename, refText)} aria-label={`Cell ${refText} in the source`}>
      {refText}
    </Link>
  );
}

function More({ total }: { total: number }) {
  return total > SHOWN ? <p className="muted small">{total - SHOWN} more not shown.</p> : null;
}

function Part({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section aria-labelledby={id}>
      <h4 id={id}>{title}</h4>
      {children}
    </section>
  );
}

const amount = (v: unknown) => (typeof v === "number" ? dollars(v) : display(v));

export function TiesTable({ ties, caption }: { ties: Tie[]; caption: string }) {
  return (
    <div className="table-wrap">
      <table>
        <caption className="sr-only">{caption}</caption>
        <thead>
          <tr>
            <th scope="col">Tie</th>
            <th scope="col" className="num">
              Report
            </th>
            <th scope="col" className="num">
              Computed
            </th>
            <th scope="col">Result</th>
          </tr>
        </thead>
        <tbody>
          {ties.map((t, i) => (
            <tr key={i} className={t.ok ? undefined : "flagged"}>
              <th scope="row">{t.what}</th>
              <td className="num">{amount(t.report)}</td>
              <td className="num">{amount(t.computed)}</td>
              <td>{t.ok ? <span className="ok">✓ ties</span> : <strong className="bad">✗ does not tie</strong>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function DifferencesTable({ differences, caption }: { differences?: Differences; caption: string }) {
  const rows = differenceRows(differences);
  if (!differences) return null;
  if (rows.length === 0) return <p className="small">The model's reading and the import agree on the unit count, each unit's status and rents, and the annual totals.</p>;
  return (
    <div className="table-wrap">
      <table>
        <caption>{caption}</caption>
        <thead>
          <tr>
            <th scope="col">Where</th>
            <th scope="col" className="num">
              Model
            </th>
            <th scope="col" className="num">
              Import
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              <th scope="row">{r.what}</th>
              <td className="num">{display(r.model)}</td>
              <td className="num">{display(r.imported)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// What an import of one file reads, written nowhere: the columns taken,
// the rows left out and why, the lines no category took, the ties and the
// warnings. Every cell reference opens the source at that cell.
export function ImportPreviewView({ dealId, preview, idBase }: { dealId: string; preview: ImportPreview; idBase: string }) {
  const { record, summary } = preview;
  const report = record.import;
  const filename = record.filename || summary.filename;
  const layout = report.layout;
  const where = layout.sheet !== null ? `${layout.sheet}!` : layout.page !== null ? `page ${layout.page}!` : "";
  const headerRows = headerRowNumbers(layout.header_rows);
  const headerRow = headerRows[0];
  const columns = Object.entries(layout.columns ?? {});
  const failed = failedTies(report.ties);
  return (
    <section className="import-preview" aria-label={`Import preview of ${filename}`}>
      <p className="small">
        <strong>Would import:</strong> {importLine(summary)}
      </p>
      <Part id={`${idBase}-layout`} title="Columns read">
        <p className="muted small">
          {layout.sheet !== null ? `Sheet ${layout.sheet}, ` : layout.page !== null ? `From page ${layout.page}, ` : ""}
          header {headerRows.length === 1 ? "row" : "rows"} {headerRows.join(" and ") || "—"}.
        </p>
        {columns.length > 0 ? (
          <div className="table-wrap">
            <table>
              <caption className="sr-only">Which column became which field</caption>
              <thead>
                <tr>
                  <th scope="col">Field</th>
                  <th scope="col">Column</th>
                  <th scope="col">Header</th>
                </tr>
              </thead>
              <tbody>
                {columns.map(([field, c]) => (
                  <tr key={field}>
                    <th scope="row">{field}</th>
                    <td>{headerRow !== undefined ? <Ref dealId={dealId} filename={filename} refText={`${where}${c.column}${headerRow}`} /> : c.column}</td>
                    <td>{c.header}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : (
          <p className="muted small">No columns mapped.</p>
        )}
      </Part>
      <Part id={`${idBase}-ties`} title={failed.length === 0 ? `Ties (${report.ties.length})` : `Ties: ${failed.length} of ${report.ties.length} failed`}>
        {report.ties.length > 0 ? <TiesTable ties={report.ties} caption="Totals of the report against the imported figures" /> : <p className="muted small">The report shows no totals to tie to.</p>}
      </Part>
      <Part id={`${idBase}-excluded`} title={`Rows left out (${report.excluded.length})`}>
        {report.excluded.length > 0 ? (
          <>
            <ul className="small">
              {report.excluded.slice(0, SHOWN).map((x, i) => (
                <li key={i}>
                  <Ref dealId={dealId} filename={filename} refText={x.ref} /> — {x.reason}
                </li>
              ))}
            </ul>
            <More total={report.excluded.length} />
          </>
        ) : (
          <p className="muted small">None.</p>
        )}
      </Part>
      <Part id={`${idBase}-unmapped`} title={`Unmapped lines (${report.unmapped.length})`}>
        {report.unmapped.length > 0 ? (
          <>
            <ul className="small">
              {report.unmapped.slice(0, SHOWN).map((x, i) => (
                <li key={i}>
                  <Ref dealId={dealId} filename={filename} refText={x.ref} /> — {x.label}
                </li>
              ))}
            </ul>
            <More total={report.unmapped.length} />
          </>
        ) : (
          <p className="muted small">None.</p>
        )}
      </Part>
      {report.warnings.length > 0 && (
        <Part id={`${idBase}-warnings`} title={`Warnings (${report.warnings.length})`}>
          <ul className="small">
            {report.warnings.slice(0, SHOWN).map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
          <More total={report.warnings.length} />
        </Part>
      )}
      {summary.differences && (
        <Part id={`${idBase}-diff`} title="Against the model's reading">
          <DifferencesTable differences={summary.differences} caption="Where the model's reading and the import differ" />
        </Part>
      )}
    </section>
  );
}
