import { SERIES, axisTicks, chartYears } from "../lib/chart";
import { Underwriting, dollars } from "../lib/underwriting";

// The cash-flow chart drawn as SVG from the pro forma; its figures are also
// a table for screen readers (the picture itself is one labelled image).

function short(v: number): string {
  const a = Math.abs(v);
  const sign = v < 0 ? "-" : "";
  if (a >= 1e6) return `${sign}$${(a / 1e6).toFixed(a >= 1e7 ? 0 : 1)}M`;
  if (a >= 1e3) return `${sign}$${Math.round(a / 1e3)}k`;
  return `${sign}$${Math.round(a)}`;
}

export function CashFlowChart({ data }: { data: Underwriting }) {
  const years = chartYears(data);
  if (years.length === 0) return null;
  const all = years.flatMap((y) => y.values.filter((v): v is number => v !== null));
  const ticks = axisTicks(Math.min(0, ...all), Math.max(0, ...all));
  const lo = ticks[0];
  const hi = ticks[ticks.length - 1];
  const W = 720;
  const H = 280;
  const left = 64;
  const right = 12;
  const top = 12;
  const bottom = 28;
  const plotW = W - left - right;
  const plotH = H - top - bottom;
  const y = (v: number) => top + ((hi - v) / (hi - lo || 1)) * plotH;
  const band = plotW / years.length;
  const barW = Math.min(36, band / 3);
  const cx = (i: number) => left + band * i + band / 2;
  const line = years
    .map((yr, i) => (yr.values[2] === null ? null : `${cx(i).toFixed(1)},${y(yr.values[2]).toFixed(1)}`))
    .filter((p): p is string => p !== null);
  const first = years[0];
  const summary =
    `Years ${first.year} to ${years[years.length - 1].year}. ` +
    years.map((yr) => `Year ${yr.year}: ${SERIES.map((s, k) => `${s.label} ${dollars(yr.values[k])}`).join(", ")}`).join(". ") +
    ".";

  return (
    <section className="panel chart-panel" aria-labelledby="cf-chart-title">
      <h2 id="cf-chart-title">NOI, debt service and cash flow</h2>
      <ul className="legend small" aria-hidden="true">
        {SERIES.map((s) => (
          <li key={s.key}>
            <span className={`swatch swatch-${s.kind}`} style={{ background: s.colour }} />
            {s.label}
          </li>
        ))}
      </ul>
      <svg className="cf-chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-labelledby="cf-chart-svg-title cf-chart-svg-desc" preserveAspectRatio="xMidYMid meet">
        <title id="cf-chart-svg-title">NOI and debt service by year as columns, cash flow after debt service as a line</title>
        <desc id="cf-chart-svg-desc">{summary}</desc>
        {ticks.map((t) => (
          <g key={t}>
            <line x1={left} x2={W - right} y1={y(t)} y2={y(t)} className={t === 0 ? "axis-zero" : "gridline"} />
            <text x={left - 6} y={y(t) + 4} textAnchor="end" className="tick">
              {short(t)}
            </text>
          </g>
        ))}
        {years.map((yr, i) => (
          <g key={yr.year}>
            {[0, 1].map((k) => {
              const v = yr.values[k];
              if (v === null) return null;
              const x = cx(i) + (k === 0 ? -barW - 1 : 1);
              return (
                <rect key={k} x={x} width={barW} y={Math.min(y(v), y(0))} height={Math.abs(y(v) - y(0))} fill={SERIES[k].colour}>
                  <title>{`Year ${yr.year} ${SERIES[k].label}: ${dollars(v)}`}</title>
                </rect>
              );
            })}
            <text x={cx(i)} y={H - 8} textAnchor="middle" className="tick">
              Year {yr.year}
            </text>
          </g>
        ))}
        {line.length > 1 && <polyline points={line.join(" ")} fill="none" stroke={SERIES[2].colour} strokeWidth={2.5} />}
        {years.map((yr, i) =>
          yr.values[2] === null ? null : (
            <circle key={yr.year} cx={cx(i)} cy={y(yr.values[2])} r={4} fill={SERIES[2].colour}>
              <title>{`Year ${yr.year} ${SERIES[2].label}: ${dollars(yr.values[2])}`}</title>
            </circle>
          ),
        )}
      </svg>
      {/* A table ignores a 1px width: the wrapper hides it without widening the page. */}
      <div className="sr-only">
      <table>
        <caption>NOI, debt service and cash flow after debt service by year, in dollars</caption>
        <thead>
          <tr>
            <th scope="col">Year</th>
            {SERIES.map((s) => (
              <th scope="col" key={s.key}>
                {s.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {years.map((yr) => (
            <tr key={yr.year}>
              <th scope="row">Year {yr.year}</th>
              {yr.values.map((v, k) => (
                <td key={k}>{dollars(v)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      </div>
    </section>
  );
}
