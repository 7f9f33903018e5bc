// Display helpers shared by the pages.

export const STAGES = ["screening", "underwriting", "reviewed", "exported"] as const;
export type Stage = (typeof STAGES)[number];
export const STAGE_LABELS: Record<string, string> = {
  screening: "Screening",
  underwriting: "Underwriting",
  reviewed: "Reviewed",
  exported: "Exported",
};

export const DOC_TYPES = ["t12", "rent_roll", "om", "pro_forma", "lease_abstracts", "pcr", "unknown"];
export const DOC_TYPE_LABELS: Record<string, string> = {
  t12: "T12",
  rent_roll: "Rent Roll",
  om: "OM",
  pro_forma: "Pro Forma",
  lease_abstracts: "Lease Abstracts",
  pcr: "PCR",
  unknown: "Unknown",
};

export const docTypeLabel = (t: string) => DOC_TYPE_LABELS[t] ?? t;

// One shared formatter: toLocaleString builds a new one on every call, which
// dominates the board's render time.
const NF = new Intl.NumberFormat("en-US");
const DF = new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" });

function isNum(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function money(v: unknown): string {
  if (!isNum(v)) return "—";
  return "$" + NF.format(Math.round(v));
}

export function compactMoney(v: unknown): string {
  if (!isNum(v)) return "—";
  const a = Math.abs(v);
  if (a >= 1e9) return `$${(v / 1e9).toFixed(2)}B`;
  if (a >= 1e6) return `$${(v / 1e6).toFixed(2)}M`;
  if (a >= 1e4) return `$${(v / 1e3).toFixed(0)}K`;
  return money(v);
}

export function count(v: unknown): string {
  return isNum(v) ? NF.format(v) : "—";
}

// Rates arrive either as fractions (0.94) or as percentages (94.0), depending
// on how the documents stated them; a value of at most 1 is a fraction.
export function pct(v: unknown, digits = 1): string {
  if (!isNum(v)) return "—";
  const p = Math.abs(v) <= 1 ? v * 100 : v;
  return `${p.toFixed(digits)}%`;
}

export function display(v: unknown): string {
  if (v === null || v === undefined) return "—";
  if (typeof v === "number") return Number.isInteger(v) ? NF.format(v) : String(v);
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

export function when(ts: unknown): string {
  if (typeof ts !== "string" || !ts) return "—";
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return ts;
  return DF.format(d);
}

// Mirrors the server's guess so the analyst sees the type a file will get
// before uploading it.
export function guessDocType(filename: string): string {
  const n = filename.toLowerCase();
  if (n.includes("t12") || n.includes("trailing")) return "t12";
  if (n.includes("rent") && n.includes("roll")) return "rent_roll";
  if (n.includes("om") || n.includes("offering") || n.includes("memo")) return "om";
  if (n.includes("pro_forma") || n.includes("proforma")) return "pro_forma";
  if (n.includes("lease")) return "lease_abstracts";
  if (n.includes("pcr") || n.includes("inspection")) return "pcr";
  return "unknown";
}

// Index of the best value of a comparison row, or -1 when there is no single
// winner (fewer than two numbers, or a tie for best).
export function bestIndex(values: unknown[], higherIsBetter: boolean | undefined): number {
  if (higherIsBetter === undefined) return -1;
  const nums = values.map((v, i) => [v, i] as const).filter((p): p is readonly [number, number] => isNum(p[0]));
  if (nums.length < 2) return -1;
  let best = nums[0];
  let tie = false;
  for (const p of nums.slice(1)) {
    const better = higherIsBetter ? p[0] > best[0] : p[0] < best[0];
    if (better) {
      best = p;
      tie = false;
    } else if (p[0] === best[0]) tie = true;
  }
  return tie ? -1 : best[1];
}

function titleCase(s: string): string {
  let out = "";
  let prevLetter = false;
  for (const ch of s) {
    const isLetter = /\p{L}/u.test(ch);
    out += isLetter ? (prevLetter ? ch.toLowerCase() : ch.toUpperCase()) : ch;
    prevLetter = isLetter;
  }
  return out;
}

// Splits analysis text into titled sections the same way the server stores
// them, so the table of contents can follow the text while it streams in.
export function splitSections(text: string): [string, string][] {
  const lines = text.split("\n");
  const map = new Map<string, string>();
  let title = "General";
  let collected: string[] = [];
  let started = false;
  const close = () => {
    if (started || collected.length) {
      if (collected.length) map.set(title, collected.join("\n").trim());
    }
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith("## ")) {
      close();
      title = line.slice(3).trim();
      collected = [];
      started = true;
      continue;
    }
    if (i + 1 < lines.length && /^[A-Z][A-Z &/\-()]+$/.test(line.trim()) && /^[=-]{3,}/.test(lines[i + 1].trim())) {
      close();
      title = titleCase(line.trim());
      collected = [];
      started = true;
      i++;
      continue;
    }
    collected.push(line);
  }
  close();
  return [...map.entries()];
}

export function slug(s: string): string {
  return "sec-" + (s.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "untitled");
}
