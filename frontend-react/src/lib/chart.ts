import { Underwriting } from "./underwriting";

// The figures of the Returns page's cash-flow chart: NOI and debt service as
// columns, cash flow after debt service as a line, by year.

export const SERIES = [
  { key: "noi", label: "NOI", colour: "#2f6fb5", kind: "column" },
  { key: "debt_service", label: "Debt service", colour: "#b8c3d4", kind: "column" },
  { key: "cash_flow_after_debt_service", label: "Cash flow after debt service", colour: "#1c7c45", kind: "line" },
] as const;

export interface ChartYear {
  year: number;
  values: (number | null)[]; // in SERIES order
}

// The years that have at least one figure, with the three series' values.
export function chartYears(data: Underwriting): ChartYear[] {
  const rows = SERIES.map((s) => data.pro_forma.rows.find((r) => r.key === s.key));
  return data.pro_forma.years
    .map((year, i) => ({
      year,
      values: rows.map((r) => {
        const v = r?.values[i];
        return typeof v === "number" && Number.isFinite(v) ? v : null;
      }),
    }))
    .filter((y) => y.values.some((v) => v !== null));
}

// Round axis steps: 1, 2 or 5 times a power of ten, about five of them.
export function axisTicks(min: number, max: number): number[] {
  if (!(max > min)) return [min];
  const raw = (max - min) / 5;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? raw;
  const ticks: number[] = [];
  for (let t = Math.floor(min / step) * step; t <= max + step * 1e-9; t += step) ticks.push(Math.round(t / step) * step);
  if (ticks[ticks.length - 1] < max) ticks.push(ticks[ticks.length - 1] + step);
  return ticks;
}

