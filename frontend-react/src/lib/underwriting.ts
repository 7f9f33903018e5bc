// The underwriting answer's shape as the Returns page reads it, and the
// small pure helpers behind that page and the figure-check marks.

export type Num = number | null;
export interface Sourced {
  value: Num;
  source: string | null;
}
export interface InputInForce {
  value: Num;
  source: "deal" | "firm" | "built-in";
  note?: string;
}
export interface ProFormaRow {
  key: string;
  label: string;
  values: Num[];
}
export interface Check {
  id: string;
  severity: "critical" | "warning" | "info" | string;
  message: string;
  refs: string[];
}
export interface FigureFlag {
  figure: string;
  section: string;
  sentence: string;
  stated: number;
  unit: "$" | "%";
  nearest_basis: string;
  nearest_value: number;
}
export interface Scenario {
  name: string;
  label: string;
  rent_growth: Num;
  vacancy_rate: Num;
  noi_year_1: Num;
  exit_value: Num;
  unlevered_irr: Num;
  levered_irr: Num;
  min_dscr: Num;
}
export interface Axis {
  name: string;
  values: number[];
  labels?: string[];
  exit_cap_rates?: Num[];
  prices?: Num[];
}
export interface Grid {
  metric: string;
  rows: Axis;
  columns: Axis;
  cells: Num[][];
}
export interface Underwriting {
  deal_id: string;
  as_of: string;
  as_of_source: string;
  inputs: Record<string, InputInForce>;
  assumptions: Record<string, { value: unknown; source: string }>;
  year_1: Record<string, Sourced>;
  documents: { t12: Record<string, unknown> | null; rent_roll: Record<string, unknown> | null; om: Record<string, unknown> | null };
  pro_forma: { years: number[]; rows: ProFormaRow[] };
  returns: Record<string, Num> & { unlevered_cash_flows: Num[]; levered_cash_flows: Num[] };
  debt: Record<string, Num> & { annual_debt_service: Num[]; dscr: Num[] };
  scenarios: Scenario[];
  sensitivities: { exit_cap_by_rent_growth: Grid; price_by_exit_cap: Grid };
  checks: Check[];
  figure_check: FigureFlag[];
  missing: { item: string; message: string }[];
  warnings: string[];
}

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const NF0 = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
const NF1 = new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// Rates here are always fractions (the engine's convention), unlike the
// parsed documents, where 94 and 0.94 both mean 94%.
export function rate(v: unknown, digits = 2): string {
  return isNum(v) ? `${(v * 100).toFixed(digits)}%` : "—";
}
export function dollars(v: unknown): string {
  if (!isNum(v)) return "—";
  return (v < 0 ? "−$" : "$") + NF0.format(Math.abs(Math.round(v)));
}
// Money in thousands, one decimal, a minus sign for negatives: the pro
// forma's columns line up on the decimal point.
export function thousands(v: unknown): string {
  if (!isNum(v)) return "—";
  const s = NF1.format(Math.abs(v) / 1000);
  return v < 0 ? `−${s}` : s;
}
export function multiple(v: unknown): string {
  return isNum(v) ? `${v.toFixed(2)}x` : "—";
}

// The underwriting inputs, in the order the engine lists them. A rate is
// shown and typed in percent and sent as a fraction.
export interface InputMeta {
  key: string;
  label: string;
  kind: "money" | "percent" | "years";
}
export const INPUTS: InputMeta[] = [
  { key: "purchase_price", label: "Purchase price", kind: "money" },
  { key: "loan_to_value", label: "Loan to value", kind: "percent" },
  { key: "interest_rate", label: "Interest rate", kind: "percent" },
  { key: "amortization_years", label: "Amortization (years)", kind: "years" },
  { key: "interest_only_years", label: "Interest-only period (years)", kind: "years" },
  { key: "loan_fee_pct", label: "Loan fee", kind: "percent" },
];

// The text an input shows in its field: what the analyst would type back.
export function inputText(kind: InputMeta["kind"], v: unknown): string {
  if (!isNum(v)) return "";
  if (kind === "percent") return String(Number((v * 100).toFixed(6)));
  if (kind === "money") return NF0.format(v);
  return String(v);
}
export function inputDisplay(kind: InputMeta["kind"], v: unknown): string {
  if (!isNum(v)) return "—";
  if (kind === "percent") return `${inputText(kind, v)}%`;
  if (kind === "money") return dollars(v);
  return String(v);
}

// Reads what the analyst typed: "4,100,000", "$4.1M", "65", "65%". Answers
// null for an empty field and undefined for text that is not a number (the
// page says so without asking the server).
export function parseInput(kind: InputMeta["kind"], text: string): number | null | undefined {
  let t = text.trim().replace(/,/g, "").replace(/^\$/, "");
  if (t === "") return null;
  let scale = 1;
  if (kind === "percent") {
    t = t.replace(/%$/, "").trim();
    scale = 0.01;
  } else if (kind === "money") {
    const m = /^(.*?)([kKmM])$/.exec(t);
    if (m) {
      t = m[1].trim();
      scale = m[2].toLowerCase() === "k" ? 1e3 : 1e6;
    }
  }
  if (!/^-?(\d+\.?\d*|\.\d+)(e-?\d+)?$/i.test(t)) return undefined;
  // Rounded so that 6.5% is sent as 0.065, not 0.065000000000000002.
  return Number((Number(t) * scale).toPrecision(12));
}

// A heat-map colour from red (worst) through pale yellow to green (best)
// for a value within [lo, hi]; light enough for dark text to stay readable.
export function heat(v: unknown, lo: number, hi: number): string | undefined {
  if (!isNum(v) || !(hi > lo)) return undefined;
  const t = Math.min(1, Math.max(0, (v - lo) / (hi - lo)));
  const hue = Math.round(t * 120);
  return `hsl(${hue} 70% 85%)`;
}

// How a figure-check basis is named in the mark beside a flagged sentence.
const BASIS: Record<string, Record<string, string>> = {
  noi: { t12: "T12 NOI", year_1: "year-1 NOI", broker: "broker NOI", exit: "exit-year NOI" },
  egi: { t12: "T12 EGI", year_1: "year-1 EGI", exit: "exit-year EGI" },
  cap_rate: { t12: "T12 cap", year_1: "going-in cap", broker: "broker cap", om_stated: "OM's stated cap", exit: "exit cap" },
  occupancy: { rent_roll: "rent-roll occupancy", t12: "T12 occupancy", year_1: "year-1 occupancy", broker: "OM occupancy" },
  price_per_unit: { year_1: "price per unit", broker: "asking price per unit", exit: "exit value per unit" },
};

function stated(v: number, unit: string): string {
  return unit === "%" ? `${Number(v.toFixed(2))}%` : dollars(v);
}

// "stated $387,500; T12 NOI $349,447"
export function figureNote(f: FigureFlag): string {
  const basis = BASIS[f.figure]?.[f.nearest_basis] ?? `${f.nearest_basis.replace(/_/g, " ")} ${f.figure.replace(/_/g, " ")}`;
  const nearest = f.unit === "%" ? `${f.nearest_value.toFixed(2)}%` : dollars(f.nearest_value);
  return `stated ${stated(f.stated, f.unit)}; ${basis} ${nearest}`;
}

// The text a reader sees of a sentence as the engine quotes it: no list
// marker, no table pipes, no emphasis markers, white space collapsed.
export function plainSentence(s: string): string {
  return s
    .replace(/^\s*([-*+]|\d+[.)])\s+/, "")
    .replace(/\*\*|__|`/g, "")
    .replace(/(^|\s)[*_](\S)/g, "$1$2")
    .replace(/(\S)[*_](?=\s|$|[.,;:!?])/g, "$1")
    .replace(/\s*\|\s*/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

// Where the sentence stands in a block's rendered text, as [start, end),
// or null. White space is compared collapsed.
export function findSentence(text: string, sentence: string): [number, number] | null {
  const want = plainSentence(sentence);
  if (!want) return null;
  // Map each character of the collapsed text back to the original.
  let collapsed = "";
  const pos: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const c = /\s/.test(text[i]) ? " " : text[i];
    if (c === " " && (collapsed.endsWith(" ") || collapsed === "")) continue;
    collapsed += c;
    pos.push(i);
  }
  const at = collapsed.indexOf(want);
  if (at < 0) return null;
  return [pos[at], pos[at + want.length - 1] + 1];
}

// What each missing item needs from the analyst: which document to upload
// or parse, or an input to enter.
const NEEDS: Record<string, string[]> = {
  purchase_price: ["om"],
  units: ["rent_roll", "om"],
  gross_potential_rent: ["rent_roll", "t12"],
  rent_roll: ["rent_roll"],
  t12: ["t12"],
  operating_expenses: ["t12"],
  t12_noi: ["t12"],
  om: ["om"],
};
export const DOC_NAMES: Record<string, string> = { t12: "T12 operating statement", rent_roll: "rent roll", om: "offering memorandum" };

export interface Remedy {
  doc: string;
  action: "upload" | "parse" | "check";
  files: string[];
}
// For one missing item: per document it needs, whether to upload one (none
// on the deal), parse it (uploaded, not parsed) or check it (parsed, yet the
// figure is not in it).
export function remedies(item: string, uploaded: { filename: string; doc_type: string }[], parsed: Record<string, unknown>): Remedy[] {
  return (NEEDS[item] ?? []).map((doc) => {
    const files = uploaded.filter((d) => d.doc_type === doc).map((d) => d.filename);
    const action = parsed[doc] ? "check" : files.length ? "parse" : "upload";
    return { doc, action, files };
  });
}

// A check's refs that name rent-roll units; the others (T12 months and line
// names) are plain text.
export const refsAreUnits = (c: Check) => c.id.startsWith("rent_roll_");

export const SEVERITIES: [string, string][] = [
  ["critical", "Critical"],
  ["warning", "Warnings"],
  ["info", "For information"],
];
