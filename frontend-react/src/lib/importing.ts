// The importer's answers as the Documents tab shows them: one line per
// imported file, the cell references of its report, and where the import
// and a model reading of the same file disagree.
import { enc } from "./api";
import { count } from "./format";
import { RawContent } from "./types";
import { dollars } from "./underwriting";

export interface Tie {
  what: string;
  report: number | null;
  computed: number | null;
  ok: boolean;
}

export interface Differences {
  unit_count: { model: unknown; import: unknown } | null;
  units: { unit_number: string; field: string; model: unknown; import: unknown }[];
  categories: { category: string; model: unknown; import: unknown }[];
}

interface SummaryBase {
  filename: string;
  ties: Tie[];
  excluded_count: number;
  unmapped_count: number;
  warnings: string[];
  differences?: Differences;
}
export interface RentRollSummary extends SummaryBase {
  doc_type: "rent_roll";
  units: number;
  occupied_units: number;
  monthly_in_place_rent: number;
  monthly_market_rent: number;
}
export interface T12Summary extends SummaryBase {
  doc_type: "t12";
  months: string[];
  annual: { income: Record<string, number>; expenses: Record<string, number>; total_expenses: number };
  noi: number | number[] | null;
}
export type ImportSummary = RentRollSummary | T12Summary;
// What the upload answer carries under `import`: a summary, or why not.
export type UploadImport = ImportSummary | { skipped: string };

export interface ImportReport {
  method: string;
  layout: {
    sheet: string | null;
    page: number | null;
    // Each header row as its number, or with the cell that starts it.
    header_rows: (number | { ref: string; row: number })[];
    columns: Record<string, { column: string; header: string }>;
  };
  ties: Tie[];
  excluded: { ref: string; reason: string }[];
  unmapped: { ref: string; label: string }[];
  warnings: string[];
}
export interface ImportPreview {
  record: { doc_type: string; filename: string; parsed: Record<string, unknown>; import: ImportReport };
  summary: ImportSummary;
}
export interface ImportAnswer {
  imported: ImportSummary[];
  skipped: { filename: string; reason: string }[];
}

const IMPORTABLE_TYPES = ["rent_roll", "t12"];
const IMPORTABLE_SUFFIXES = [".xlsx", ".xlsm", ".csv", ".pdf"];

// The server imports only rent rolls and T12s held in a table format.
export function isImportable(filename: string, docType: string): boolean {
  const name = filename.toLowerCase();
  return IMPORTABLE_TYPES.includes(docType) && IMPORTABLE_SUFFIXES.some((s) => name.endsWith(s));
}

export const headerRowNumbers = (rows: ImportReport["layout"]["header_rows"]): number[] =>
  (rows ?? []).map((h) => (typeof h === "number" ? h : h.row)).filter((n) => Number.isInteger(n) && n > 0);

export const isSkipped = (x: UploadImport): x is { skipped: string } => "skipped" in x;

export const failedTies = (ties: Tie[]) => ties.filter((t) => !t.ok);

// "ties ✓" only when there were ties and all held; otherwise how many failed.
export function tiesText(ties: Tie[]): string {
  if (ties.length === 0) return "no totals to tie";
  const bad = failedTies(ties).length;
  if (bad === 0) return "ties ✓";
  return `${bad} of ${ties.length} tie${ties.length === 1 ? "" : "s"} failed`;
}

// The statement's NOI for the year; a monthly series is summed.
export function annualNoi(noi: T12Summary["noi"]): number | null {
  if (typeof noi === "number") return noi;
  if (Array.isArray(noi)) return noi.reduce((a, b) => a + (typeof b === "number" ? b : 0), 0);
  return null;
}

// One line saying what came in, e.g.
// "48 units, 45 occupied, $54,180 in-place a month, ties ✓".
export function importLine(s: ImportSummary): string {
  if (s.doc_type === "rent_roll") {
    return `${count(s.units)} unit${s.units === 1 ? "" : "s"}, ${count(s.occupied_units)} occupied, ${dollars(s.monthly_in_place_rent)} in-place a month, ${tiesText(s.ties)}`;
  }
  const m = s.months ?? [];
  const span = m.length === 0 ? "no months" : m.length === 1 ? `1 month (${m[0]})` : `${m.length} months (${m[0]} – ${m[m.length - 1]})`;
  return `${span}, NOI ${dollars(annualNoi(s.noi))} a year, ${tiesText(s.ties)}`;
}

// A cell of the source: "Rent Roll!C24" (workbook), "C24" (CSV) or
// "page 3!C5" (the row within that PDF page's table). Row and column are
// 0-based indexes into the raw rows.
export interface CellRef {
  sheet: string | null;
  page: number | null;
  row: number;
  col: number;
  label: string;
}

export function columnIndex(letters: string): number {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n - 1;
}

export function parseCellRef(ref: string, fileType?: string): CellRef | null {
  const text = ref.trim();
  const bang = text.lastIndexOf("!");
  const where = bang >= 0 ? text.slice(0, bang) : null;
  const m = /^\$?([A-Za-z]{1,3})\$?(\d+)$/.exec(bang >= 0 ? text.slice(bang + 1) : text);
  if (!m || Number(m[2]) < 1) return null;
  const cell = { row: Number(m[2]) - 1, col: columnIndex(m[1]), label: text };
  if (where === null) return { sheet: null, page: null, ...cell };
  const page = /^page\s+(\d+)$/i.exec(where.trim());
  if (page && fileType !== "xlsx") return { sheet: null, page: Number(page[1]), ...cell };
  // A quoted sheet name ('Rent Roll') as spreadsheets write it.
  const sheet = /^'(.*)'$/.test(where) ? where.slice(1, -1).replace(/''/g, "'") : where;
  return { sheet, page: null, ...cell };
}

// The Workspace address that opens a document's source at one cell.
export function cellHref(dealId: string, filename: string, ref: string): string {
  const q = new URLSearchParams({ doc: filename, cell: ref });
  return `/deals/${enc(dealId)}/workspace?${q}`;
}

// The page each PDF table was printed on, found as the importer finds it:
// the extractor keeps no page on a table, so a table belongs to the first
// page, from the previous table's on, whose text holds every cell of its
// last row; failing that, it stays on the previous table's page.
export function tablePages(tables: (string | null)[][][], textPages: { page: number; text: string }[]): (number | null)[] {
  let from = 0;
  let last: number | null = null;
  return tables.map((t) => {
    const lastRow = t.length > 0 ? t[t.length - 1] : [];
    const cells = (Array.isArray(lastRow) ? lastRow : []).map((c) => (typeof c === "string" ? c.trim() : "")).filter((c) => c !== "");
    for (let p = from; p < textPages.length && cells.length > 0; p++) {
      if (cells.every((c) => textPages[p].text.includes(c))) {
        last = textPages[p].page;
        from = p;
        break;
      }
    }
    return last;
  });
}

// The grid a reference points into: which sheet or table of the raw
// content (-1 when the content has none for it). A PDF table is named by
// its page ("page 3!C5") or, when no page holds it, by its place
// ("table 2!C5").
export function gridForCell(raw: RawContent, cell: CellRef): number {
  switch (raw.file_type) {
    case "xlsx":
      if (cell.sheet === null) return raw.sheets.length === 1 ? 0 : -1;
      return raw.sheets.findIndex((s) => s.name === cell.sheet);
    case "csv":
      return cell.sheet === null && cell.page === null ? 0 : -1;
    case "pdf":
    case "docx": {
      if (cell.page !== null) return raw.file_type === "pdf" ? tablePages(raw.tables, raw.text_pages).indexOf(cell.page) : -1;
      const place = cell.sheet === null ? null : /^table\s+(\d+)$/i.exec(cell.sheet);
      if (place) return Number(place[1]) >= 1 && Number(place[1]) <= raw.tables.length ? Number(place[1]) - 1 : -1;
      return cell.sheet === null && raw.tables.length === 1 ? 0 : -1;
    }
    default:
      return -1;
  }
}

// Plain words for a schema key: "in_place_rent" -> "in place rent".
const words = (k: string) => (k === "noi" ? "NOI" : k.replace(/_/g, " "));
// A T12 category arrives with its group: "expenses.repairs_maintenance".
function categoryWords(key: string): string {
  const dot = key.indexOf(".");
  return dot < 0 ? words(key) : `${words(key.slice(dot + 1))} (${key.slice(0, dot)})`;
}

// The two readings side by side, one row per difference.
export function differenceRows(d: Differences | undefined): { what: string; model: unknown; imported: unknown }[] {
  if (!d) return [];
  const rows: { what: string; model: unknown; imported: unknown }[] = [];
  if (d.unit_count) rows.push({ what: "unit count", model: d.unit_count.model, imported: d.unit_count.import });
  for (const u of d.units ?? []) rows.push({ what: `unit ${u.unit_number}: ${words(u.field)}`, model: u.model, imported: u.import });
  for (const c of d.categories ?? []) rows.push({ what: categoryWords(c.category), model: c.model, imported: c.import });
  return rows;
}
