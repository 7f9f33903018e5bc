import { useState } from "react";
import { display } from "../lib/format";
import { RawContent } from "../lib/types";

function Grid({ rows, caption }: { rows: unknown[][]; caption: string }) {
  const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
  const shown = rows.slice(0, 500);
  return (
    <div className="table-wrap grid">
      <table>
        <caption className="sr-only">{caption}</caption>
        <thead>
          <tr>
            <th scope="col" aria-label="Row" />
            {Array.from({ length: width }, (_, i) => (
              <th scope="col" key={i}>
                {colName(i)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {shown.map((r, i) => (
            <tr key={i}>
              <th scope="row">{i + 1}</th>
              {Array.from({ length: width }, (_, j) => (
                <td key={j}>{r[j] === null || r[j] === undefined ? "" : display(r[j])}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {rows.length > shown.length && <p className="muted small">{rows.length - shown.length} more rows not shown.</p>}
    </div>
  );
}

export function colName(i: number): string {
  let s = "";
  i += 1;
  while (i > 0) {
    const r = (i - 1) % 26;
    s = String.fromCharCode(65 + r) + s;
    i = Math.floor((i - 1) / 26);
  }
  return s;
}

// The extracted content of a file: sheets as grids, PDF pages with their
// tables, Word paragraphs and tables, CSV rows, plain text.
export function RawView({ raw }: { raw: RawContent }) {
  const [sheet, setSheet] = useState(0);
  switch (raw.file_type) {
    case "xlsx": {
      const s = raw.sheets[Math.min(sheet, raw.sheets.length - 1)];
      return (
        <div>
          {raw.sheets.length > 1 && (
            <div role="tablist" aria-label="Sheets" className="subtabs">
              {raw.sheets.map((sh, i) => (
                <button key={i} type="button" role="tab" aria-selected={i === sheet} onClick={() => setSheet(i)}>
                  {sh.name}
                </button>
              ))}
            </div>
          )}
          {s ? <Grid rows={s.rows} caption={`Sheet ${s.name}`} /> : <p className="muted">The workbook has no sheets.</p>}
        </div>
      );
    }
    case "csv":
      return <Grid rows={raw.rows} caption="CSV rows" />;
    case "pdf":
      return (
        <div className="pages">
          {raw.text_pages.map((p) => (
            <section key={p.page} className="page" aria-label={`Page ${p.page}`}>
              <h4>Page {p.page}</h4>
              <pre>{p.text}</pre>
            </section>
          ))}
          {raw.tables.map((t, i) => (
            <section key={i} aria-label={`Table ${i + 1}`}>
              <h4>Table {i + 1}</h4>
              <Grid rows={t} caption={`Table ${i + 1}`} />
            </section>
          ))}
        </div>
      );
    case "docx":
      return (
        <div className="pages">
          {raw.paragraphs.map((p, i) => (
            <p key={i}>
              <span className="para-no" aria-hidden="true">
                {i}
              </span>{" "}
              {p}
            </p>
          ))}
          {raw.tables.map((t, i) => (
            <section key={i} aria-label={`Table ${i + 1}`}>
              <h4>Table {i + 1}</h4>
              <Grid rows={t} caption={`Table ${i + 1}`} />
            </section>
          ))}
        </div>
      );
    case "txt":
      return <pre className="page">{raw.text}</pre>;
    default:
      return <pre>{JSON.stringify(raw, null, 2)}</pre>;
  }
}
