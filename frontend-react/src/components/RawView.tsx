import { useEffect, useRef, useState } from "react";
import { display } from "../lib/format";
import { CellRef, gridForCell } from "../lib/importing";
import { RawContent } from "../lib/types";

const cellText = (v: unknown) => (v === null || v === undefined ? "" : display(v).trim());

// The row that holds a unit: its value in the column headed "Unit" (or
// "Unit #", "Unit No."...), else the first row with a cell equal to it.
export function unitRow(rows: unknown[][], unit: string): number {
  const want = unit.trim().toLowerCase();
  if (!want) return -1;
  for (let h = 0; h < Math.min(rows.length, 10); h++) {
    const col = rows[h].findIndex((c) => /^unit\s*(#|no\.?|number|id)?$/i.test(cellText(c)));
    if (col < 0) continue;
    for (let i = h + 1; i < rows.length; i++) if (cellText(rows[i][col]).toLowerCase() === want) return i;
    break;
  }
  return rows.findIndex((r) => r.some((c) => cellText(c).toLowerCase() === want));
}

// `cell` marks one cell (and its row); `highlight` a unit's row.
function Grid({ rows, caption, highlight, cell }: { rows: unknown[][]; caption: string; highlight?: string; cell?: CellRef }) {
  const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
  const hit = cell ? (cell.row < rows.length ? cell.row : -1) : highlight === undefined ? -1 : unitRow(rows, highlight);
  const hitCol = cell && hit >= 0 ? cell.col : -1;
  const shown = rows.slice(0, Math.max(500, hit + 1));
  const hitRef = useRef<HTMLTableRowElement>(null);
  const cellRef = useRef<HTMLTableCellElement>(null);
  useEffect(() => {
    // A marked cell may sit far to the right of a wide sheet.
    if (cellRef.current) cellRef.current.scrollIntoView({ block: "center", inline: "center" });
    else hitRef.current?.scrollIntoView({ block: "center" });
  }, [hit, highlight, cell?.label]);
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
            <tr key={i} ref={i === hit ? hitRef : undefined} className={i === hit ? "hit" : undefined} aria-current={i === hit ? "true" : undefined}>
              <th scope="row">{i + 1}</th>
              {Array.from({ length: width }, (_, j) =>
                i === hit && j === hitCol ? (
                  <td key={j} ref={cellRef} className="hit-cell" aria-label={`${cell?.label}: ${cellText(r[j])}`}>
                    {r[j] === null || r[j] === undefined ? "" : display(r[j])}
                  </td>
                ) : (
                  <td key={j}>{r[j] === null || r[j] === undefined ? "" : display(r[j])}</td>
                ),
              )}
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
// With `highlight`, the row of that unit is marked and scrolled to; with
// `cell`, that cell of its sheet, CSV or PDF page table.
export function RawView({ raw, highlight, cell }: { raw: RawContent; highlight?: string; cell?: CellRef }) {
  const [sheet, setSheet] = useState(0);
  const cellGrid = cell ? gridForCell(raw, cell) : -1;
  const grids: unknown[][][] = raw.file_type === "xlsx" ? raw.sheets.map((x) => x.rows) : raw.file_type === "csv" ? [raw.rows] : raw.file_type === "pdf" || raw.file_type === "docx" ? raw.tables : [];
  const found = highlight !== undefined && grids.some((g) => unitRow(g, highlight) >= 0);
  const hitSheet =
    raw.file_type !== "xlsx" ? -1 : cell ? cellGrid : highlight !== undefined ? raw.sheets.findIndex((x) => unitRow(x.rows, highlight) >= 0) : -1;
  useEffect(() => {
    if (hitSheet >= 0) setSheet(hitSheet);
  }, [hitSheet]);
  const cellFound = cell !== undefined && cellGrid >= 0 && cell.row < (grids[cellGrid]?.length ?? 0);
  const note = cell ? (
    <p className={cellFound ? "small" : "small muted"} role="status">
      {cellFound
        ? `Cell ${cell.label} is highlighted below.`
        : cell.page !== null
          ? `Cell ${cell.label} is in the table of page ${cell.page}; find it below.`
          : `Cell ${cell.label} was not found in this view of the source.`}
    </p>
  ) : highlight === undefined ? null : (
      <p className={found ? "small" : "small muted"} role="status">
        {found
          ? `Unit ${highlight} is highlighted below.`
          : highlight.startsWith("#")
            ? `Unit ${highlight} has no unit number in the parsed rent roll (it is unit ${highlight.slice(1)} in its order); find it in the source below.`
            : `Unit ${highlight} was not found in this view of the source.`}
      </p>
    );
  return (
    <>
      {note}
      <RawBody raw={raw} sheet={sheet} setSheet={setSheet} highlight={found ? highlight : undefined} cell={cellFound ? { grid: cellGrid, ref: cell } : undefined} />
    </>
  );
}

function RawBody(props: { raw: RawContent; sheet: number; setSheet: (i: number) => void; highlight?: string; cell?: { grid: number; ref: CellRef } }) {
  const { raw, sheet, setSheet, highlight } = props;
  // The marked cell belongs to one grid only.
  const cellIn = (grid: number) => (props.cell && props.cell.grid === grid ? props.cell.ref : undefined);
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
          {s ? <Grid rows={s.rows} caption={`Sheet ${s.name}`} highlight={highlight} cell={cellIn(Math.min(sheet, raw.sheets.length - 1))} /> : <p className="muted">The workbook has no sheets.</p>}
        </div>
      );
    }
    case "csv":
      return <Grid rows={raw.rows} caption="CSV rows" highlight={highlight} cell={cellIn(0)} />;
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
              <Grid rows={t} caption={`Table ${i + 1}`} highlight={highlight} cell={cellIn(i)} />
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
              <Grid rows={t} caption={`Table ${i + 1}`} highlight={highlight} />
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
