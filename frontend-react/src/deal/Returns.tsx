import { FormEvent, Fragment, ReactNode, useState } from "react";
import { ErrorBox, Link, Spinner, useAction, useLoad } from "../components/common";
import { humanKey } from "../components/DataTree";
import { ApiError, enc, getJson, patchJson } from "../lib/api";
import { display } from "../lib/format";
import { DealInfo } from "../lib/types";
import { CashFlowChart } from "./CashFlowChart";
import {
  Check,
  DOC_NAMES,
  Grid,
  INPUTS,
  InputMeta,
  SEVERITIES,
  Underwriting,
  dollars,
  heat,
  inputDisplay,
  inputText,
  multiple,
  parseInput,
  rate,
  refsAreUnits,
  remedies,
  thousands,
} from "../lib/underwriting";

const PRINT_PAGE = "@page { size: A4 landscape; margin: 12mm; }";

const SOURCE_LABEL: Record<string, string> = { deal: "deal", firm: "firm default", "built-in": "built-in" };

export function Returns({ deal }: { deal: DealInfo }) {
  const path = `/api/deals/${enc(deal.id)}/underwriting`;
  const { data, error, setData } = useLoad(() => getJson<Underwriting>(path), [path]);
  const [status, setStatus] = useState("");
  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Computing the underwriting…" />;

  // Each change answers the recomputed deal, shown at once.
  const change = async (meta: InputMeta, value: number | null) => {
    const before = data.returns.levered_irr;
    const next = await patchJson<Underwriting>(path, { inputs: { [meta.key]: value } });
    setData(next);
    const now = next.inputs[meta.key];
    const what =
      value === null
        ? `${meta.label} cleared: ${inputDisplay(meta.kind, now?.value)} from the ${SOURCE_LABEL[now?.source ?? ""] ?? now?.source}.`
        : `${meta.label} set to ${inputDisplay(meta.kind, value)}.`;
    setStatus(`${what} Levered IRR ${rate(next.returns.levered_irr)} (was ${rate(before)}).`);
  };

  return (
    <div className="stack returns">
      {/* Printed on A4 landscape while this page is shown. */}
      <style>{PRINT_PAGE}</style>
      <p className="muted small">
        Computed from the parsed documents and the inputs below, with lease checks as of {data.as_of} ({data.as_of_source === "query" ? "asked for" : data.as_of_source === "t12" ? "the T12's last month" : "today"}). Money is
        in dollars a year.
      </p>
      {data.missing.length > 0 && <Missing data={data} deal={deal} />}
      <Metrics data={data} />
      <Inputs data={data} dealId={deal.id} onChange={change} status={status} />
      <ProForma data={data} />
      <CashFlowChart data={data} />
      <Scenarios data={data} />
      <Sensitivities data={data} />
      <Checks data={data} dealId={deal.id} />
      {data.warnings.length > 0 && (
        <section className="panel" aria-labelledby="uw-warnings-title">
          <h2 id="uw-warnings-title">Notes on the figures</h2>
          <ul>
            {data.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Missing({ data, deal }: { data: Underwriting; deal: DealInfo }) {
  const uploaded = deal.documents ?? [];
  return (
    <section className="panel missing" aria-labelledby="missing-title">
      <h2 id="missing-title">Missing data</h2>
      <ul>
        {data.missing.map((m, i) => {
          const fixes = remedies(m.item, uploaded, data.documents);
          return (
            <li key={i}>
              <strong>{humanKey(m.item)}:</strong> {m.message}
              {fixes.length > 0 && (
                <ul className="small">
                  {fixes.map((f) => (
                    <li key={f.doc}>
                      {f.action === "upload" && (
                        <>
                          Upload a {DOC_NAMES[f.doc]} on the <Link to={`/deals/${enc(deal.id)}/documents`}>Documents tab</Link>.
                        </>
                      )}
                      {f.action === "parse" && (
                        <>
                          Parse the {DOC_NAMES[f.doc]} ({f.files.join(", ")}) on the <Link to={`/deals/${enc(deal.id)}/documents`}>Documents tab</Link>.
                        </>
                      )}
                      {f.action === "check" && (
                        <>
                          The parsed {DOC_NAMES[f.doc]} lacks it: check its extraction in the <Link to={`/deals/${enc(deal.id)}/workspace`}>Workspace</Link>.
                        </>
                      )}
                    </li>
                  ))}
                </ul>
              )}
              {m.item === "purchase_price" && <p className="small">Or enter a purchase price under Inputs below.</p>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Metrics({ data }: { data: Underwriting }) {
  const r = data.returns;
  const d = data.debt;
  const cards: [string, string, string?][] = [
    ["Price per unit", dollars(r.price_per_unit), r.purchase_price != null ? `${dollars(r.purchase_price)} total` : undefined],
    ["T12 cap", rate(r.t12_cap_rate), "T12 NOI / price"],
    ["Going-in cap", rate(r.going_in_cap_rate), "year-1 NOI / price"],
    ["Broker cap", rate(r.broker_cap_rate), "OM's NOI / price"],
    ["Exit cap", rate(r.exit_cap_rate)],
    ["Unlevered IRR", rate(r.unlevered_irr)],
    ["Levered IRR", rate(r.levered_irr)],
    ["Equity multiple", multiple(r.levered_equity_multiple), `unlevered ${multiple(r.unlevered_equity_multiple)}`],
    ["Year-1 DSCR", multiple(d.dscr?.[0] ?? null)],
    ["Minimum DSCR", multiple(d.min_dscr)],
    ["Debt yield", rate(d.debt_yield)],
    ["Cash-on-cash", rate(d.cash_on_cash_year_1), "year 1"],
    ["Break-even occupancy", rate(d.break_even_occupancy, 1)],
  ];
  return (
    <section aria-labelledby="metrics-title">
      <h2 id="metrics-title" className="sr-only">
        Key figures
      </h2>
      <dl className="metrics">
        {cards.map(([label, value, sub]) => (
          <div key={label} className="metric panel">
            <dt>{label}</dt>
            <dd>{value}</dd>
            {sub && <dd className="muted small">{sub}</dd>}
          </div>
        ))}
      </dl>
    </section>
  );
}

function InputRow({ meta, data, onChange }: { meta: InputMeta; data: Underwriting; onChange: (meta: InputMeta, value: number | null) => Promise<void> }) {
  const inForce = data.inputs[meta.key];
  const own = inForce?.source === "deal";
  const [draft, setDraft] = useState<string | null>(null);
  const act = useAction();
  const text = draft ?? (own ? inputText(meta.kind, inForce.value) : "");
  const save = (e: FormEvent) => {
    e.preventDefault();
    const v = parseInput(meta.kind, text);
    void act.run(async () => {
      if (v === undefined) throw new ApiError(0, `${meta.label}: "${text}" is not a number.`);
      await onChange(meta, v);
      setDraft(null);
    });
  };
  const clear = () =>
    act.run(async () => {
      await onChange(meta, null);
      setDraft(null);
    });
  return (
    <tr>
      <th scope="row">{meta.label}</th>
      <td className="num">{inputDisplay(meta.kind, inForce?.value)}</td>
      <td>
        <span className={`tag src-${inForce?.source}`}>{SOURCE_LABEL[inForce?.source ?? ""] ?? inForce?.source}</span>
        {inForce?.note && <span className="muted small"> {inForce.note}</span>}
      </td>
      <td>
        <form className="input-edit" onSubmit={save}>
          <input
            aria-label={`Deal value for ${meta.label}${meta.kind === "percent" ? " (%)" : ""}`}
            inputMode="decimal"
            value={text}
            placeholder={own ? "" : "not set"}
            onChange={(e) => setDraft(e.target.value)}
            size={10}
          />
          {meta.kind === "percent" && <span aria-hidden="true">%</span>}
          <button type="submit" disabled={act.busy || draft === null} aria-label={`Apply ${meta.label}`}>
            Apply
          </button>
          {own && (
            <button type="button" className="secondary" disabled={act.busy} onClick={() => void clear()} aria-label={`Clear the deal's ${meta.label}`}>
              Clear
            </button>
          )}
        </form>
        <ErrorBox error={act.error} />
      </td>
    </tr>
  );
}

function Inputs({ data, dealId, onChange, status }: { data: Underwriting; dealId: string; onChange: (meta: InputMeta, value: number | null) => Promise<void>; status: string }) {
  return (
    <section className="panel" aria-labelledby="inputs-title">
      <h2 id="inputs-title">Inputs</h2>
      <p className="muted small">
        The value in force is the deal's own, else the firm's default (set in <Link to="/settings">Settings</Link>), else the built-in one. Clear the deal's value to fall back.
      </p>
      <div className="table-wrap">
        <table className="inputs">
          <thead>
            <tr>
              <th scope="col">Input</th>
              <th scope="col" className="num">
                In force
              </th>
              <th scope="col">Source</th>
              <th scope="col">Deal value</th>
            </tr>
          </thead>
          <tbody>
            {INPUTS.map((m) => (
              <InputRow key={m.key} meta={m} data={data} onChange={onChange} />
            ))}
          </tbody>
        </table>
      </div>
      <p role="status" className="small">
        {status}
      </p>
      <p className="muted small">
        The assumptions come from the deal's mode, the firm's overrides and the deal's own, edited on the <Link to={`/deals/${enc(dealId)}/assumptions`}>Assumptions tab</Link>.
      </p>
      <details>
        <summary>Assumptions used ({Object.keys(data.assumptions).length})</summary>
        <table>
          <thead>
            <tr>
              <th scope="col">Assumption</th>
              <th scope="col" className="num">
                Value
              </th>
              <th scope="col">Source</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(data.assumptions).map(([k, a]) => (
              <tr key={k}>
                <th scope="row">{humanKey(k)}</th>
                <td className="num">{assumptionText(k, a.value)}</td>
                <td>
                  <span className={`tag src-${a.source}`}>{a.source}</span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </details>
    </section>
  );
}

function assumptionText(key: string, v: unknown): string {
  if (typeof v !== "number") return display(v);
  if (key.endsWith("_bps")) return `${v} bps`;
  if (key === "reserves_per_unit") return dollars(v);
  if (key === "hold_period_years") return `${v} years`;
  return rate(v, 2);
}

// Where each year-1 figure comes from; the debt rows are built here from the
// loan terms, the rest come with the answer.
function provenance(data: Underwriting, key: string): string | null {
  const y = data.year_1[key];
  if (y) return y.source;
  const d = data.debt;
  if (key === "debt_service") {
    if (d.loan_amount == null) return null;
    if (d.loan_amount === 0) return "no loan";
    const io = (d.interest_only_years ?? 0) > 0;
    return `${io ? "interest only on" : "12 x the monthly payment of"} a ${dollars(d.loan_amount)} loan at ${rate(d.interest_rate)}${io ? "" : `, ${d.amortization_years}-year amortization`}`;
  }
  if (key === "cash_flow_after_debt_service") return "net operating income - debt service";
  if (key === "dscr") return "net operating income / debt service";
  return null;
}

function ProForma({ data }: { data: Underwriting }) {
  const [open, setOpen] = useState<string[]>([]);
  const { years, rows } = data.pro_forma;
  const last = years.length - 1;
  return (
    <section className="panel" aria-labelledby="proforma-title">
      <h2 id="proforma-title">Pro forma</h2>
      <p className="muted small">
        In thousands of dollars. Year {years[last]} is the year after the hold: its NOI over the exit cap gives the sale price. Choose a year-1 figure to see where it comes from.
      </p>
      <div className="table-wrap">
        <table className="proforma">
          <caption className="sr-only">Pro forma by year, in thousands of dollars</caption>
          <thead>
            <tr>
              <th scope="col">$ thousands</th>
              {years.map((y, i) => (
                <th scope="col" key={y} className="num">
                  Year {y}
                  {i === last && <span className="muted small"> (sale)</span>}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => {
              const src = provenance(data, row.key);
              const shown = open.includes(row.key);
              const fmt = row.key === "dscr" ? multiple : thousands;
              const total = ["effective_gross_income", "noi", "cash_flow_after_debt_service"].includes(row.key);
              return (
                <Fragment key={row.key}>
                  <tr className={total ? "total" : undefined}>
                    <th scope="row">{row.label}</th>
                    {row.values.map((v, i) => (
                      <td key={i} className="num">
                        {i === 0 && src ? (
                          <button
                            type="button"
                            className="link prov-btn"
                            aria-expanded={shown}
                            aria-controls={`prov-${row.key}`}
                            aria-label={`${row.label}, year 1: ${fmt(v)}. Where it comes from`}
                            onClick={() => setOpen((o) => (shown ? o.filter((k) => k !== row.key) : [...o, row.key]))}
                          >
                            {fmt(v)}
                          </button>
                        ) : (
                          fmt(v)
                        )}
                      </td>
                    ))}
                  </tr>
                  {shown && (
                    <tr className="prov" id={`prov-${row.key}`}>
                      <td colSpan={years.length + 1}>
                        <strong>{row.label}, year 1</strong> ({row.key === "dscr" ? multiple(row.values[0]) : dollars(row.values[0])}): {src}
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function Scenarios({ data }: { data: Underwriting }) {
  return (
    <section className="panel" aria-labelledby="scenarios-title">
      <h2 id="scenarios-title">Scenarios</h2>
      <div className="table-wrap">
        <table className="scenarios">
          <thead>
            <tr>
              <th scope="col">Scenario</th>
              <th scope="col" className="num">
                Rent growth
              </th>
              <th scope="col" className="num">
                Vacancy
              </th>
              <th scope="col" className="num">
                Year-1 NOI
              </th>
              <th scope="col" className="num">
                Exit value
              </th>
              <th scope="col" className="num">
                Unlevered IRR
              </th>
              <th scope="col" className="num">
                Levered IRR
              </th>
              <th scope="col" className="num">
                Minimum DSCR
              </th>
            </tr>
          </thead>
          <tbody>
            {data.scenarios.map((s) => (
              <tr key={s.name}>
                <th scope="row">{s.label}</th>
                <td className="num">{rate(s.rent_growth, 1)}</td>
                <td className="num">{rate(s.vacancy_rate, 1)}</td>
                <td className="num">{dollars(s.noi_year_1)}</td>
                <td className="num">{dollars(s.exit_value)}</td>
                <td className="num">{rate(s.unlevered_irr)}</td>
                <td className="num">{rate(s.levered_irr)}</td>
                <td className="num">{multiple(s.min_dscr)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

const bps = (v: number) => (v === 0 ? "±0 bps" : `${v > 0 ? "+" : "−"}${Math.abs(v)} bps`);

function HeatGrid(props: { grid: Grid; id: string; title: string; corner: string; rowLabel: (i: number) => ReactNode; colLabel: (j: number) => ReactNode; baseRow: number; baseCol: number }) {
  const { grid } = props;
  const nums = grid.cells.flat().filter((v): v is number => typeof v === "number");
  const lo = Math.min(...nums);
  const hi = Math.max(...nums);
  return (
    <div className="table-wrap">
      <table className="heat" aria-labelledby={props.id}>
        <caption id={props.id}>{props.title}</caption>
        <thead>
          <tr>
            <th scope="col">{props.corner}</th>
            {grid.columns.values.map((_, j) => (
              <th scope="col" key={j} className="num">
                {props.colLabel(j)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {grid.cells.map((row, i) => (
            <tr key={i}>
              <th scope="row">{props.rowLabel(i)}</th>
              {row.map((v, j) => {
                const base = i === props.baseRow && j === props.baseCol;
                return (
                  <td key={j} className={`num${base ? " base" : ""}`} style={{ background: heat(v, lo, hi) }}>
                    {rate(v, 1)}
                    {base && <span className="base-mark"> base</span>}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Sensitivities({ data }: { data: Underwriting }) {
  const a = data.sensitivities.exit_cap_by_rent_growth;
  const b = data.sensitivities.price_by_exit_cap;
  const growthLabel = (j: number) => (
    <>
      {humanKey(a.columns.labels?.[j] ?? "")} <span className="muted small">{rate(a.columns.values[j], 1)}</span>
    </>
  );
  const capLabel = (axis: Grid["rows"], i: number) => (
    <>
      {rate(axis.exit_cap_rates?.[i] ?? null)} <span className="muted small">{bps(axis.values[i])}</span>
    </>
  );
  return (
    <section className="panel" aria-labelledby="sens-title">
      <h2 id="sens-title">Sensitivity of the levered IRR</h2>
      <p className="muted small">Each cell is the levered IRR. Colour runs from red (lowest in the grid) to green (highest); the base case is outlined and marked “base”.</p>
      <div className="grids">
        <HeatGrid
          grid={a}
          id="sens-exit-growth"
          title="Exit cap rate by rent growth"
          corner="Exit cap ↓ · rent growth →"
          rowLabel={(i) => capLabel(a.rows, i)}
          colLabel={growthLabel}
          baseRow={a.rows.values.indexOf(0)}
          baseCol={(a.columns.labels ?? []).indexOf("base")}
        />
        <HeatGrid
          grid={b}
          id="sens-price-exit"
          title="Purchase price by exit cap rate"
          corner="Price ↓ · exit cap →"
          rowLabel={(i) => (
            <>
              {dollars(b.rows.prices?.[i] ?? null)} <span className="muted small">{Math.round(b.rows.values[i] * 100)}%</span>
            </>
          )}
          colLabel={(j) => capLabel(b.columns, j)}
          baseRow={b.rows.values.indexOf(1)}
          baseCol={b.columns.values.indexOf(0)}
        />
      </div>
    </section>
  );
}

function Checks({ data, dealId }: { data: Underwriting; dealId: string }) {
  const rentRoll = data.documents.rent_roll?.filename;
  const unitLink = (ref: string) => {
    // An imported unit is named with its cell: "unit 204 (Rent Roll!A24)".
    const named = /^unit (.+) \((.+)\)$/.exec(ref);
    const q = new URLSearchParams({ unit: named ? named[1] : ref });
    if (typeof rentRoll === "string" && rentRoll) q.set("doc", rentRoll);
    return `/deals/${enc(dealId)}/workspace?${q}`;
  };
  const flagged = data.figure_check.length;
  return (
    <section className="panel" aria-labelledby="checks-title">
      <h2 id="checks-title">Document checks</h2>
      {data.checks.length === 0 && <p className="muted">No document check raised anything.</p>}
      {SEVERITIES.map(([sev, title]) => {
        const list = data.checks.filter((c) => c.severity === sev);
        if (list.length === 0) return null;
        return (
          <section key={sev} className={`checks checks-${sev}`} aria-labelledby={`checks-${sev}`}>
            <h3 id={`checks-${sev}`}>
              {title} ({list.length})
            </h3>
            <ul>
              {list.map((c, i) => (
                <CheckItem key={`${c.id}-${i}`} check={c} unitLink={unitLink} />
              ))}
            </ul>
          </section>
        );
      })}
      <p className="small">
        {flagged === 0 ? "The figure check finds no stated figure in the analysis that disagrees with these numbers." : `The figure check flags ${flagged} statement${flagged === 1 ? "" : "s"} in the analysis; each is marked on the `}
        {flagged > 0 && (
          <>
            <Link to={`/deals/${enc(dealId)}/analysis`}>Analysis tab</Link>.
          </>
        )}
      </p>
    </section>
  );
}

function CheckItem({ check, unitLink }: { check: Check; unitLink: (ref: string) => string }) {
  const units = refsAreUnits(check);
  return (
    <li>
      <span className={`sev sev-${check.severity}`}>{check.severity}</span> {check.message}
      {check.refs.length > 0 && (
        <ul className="refs" aria-label={units ? "Units" : "References"}>
          {check.refs.map((r, i) => (
            <li key={i}>
              {units ? (
                <Link to={unitLink(r)} aria-label={`Unit ${r} in the rent roll`}>
                  {r}
                </Link>
              ) : (
                <code>{r}</code>
              )}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}
