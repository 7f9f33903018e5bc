import { useState } from "react";
import { ErrorBox, Spinner, useAction, useLoad } from "../components/common";
import { getJson, postJson } from "../lib/api";
import { bestIndex, compactMoney, count, display, money, pct, STAGE_LABELS } from "../lib/format";
import { DealInfo } from "../lib/types";

interface Metric {
  label: string;
  values: unknown[];
  higher_is_better?: boolean;
}
interface Result {
  deals: { id: string; property_name: string }[];
  metrics: Metric[];
}

function cell(label: string, v: unknown): string {
  switch (label) {
    case "Asking Price":
    case "Broker NOI":
      return compactMoney(v);
    case "Price / Unit":
    case "Avg Rent":
      return money(v);
    case "Units":
      return count(v);
    case "Broker Cap Rate":
    case "Occupancy":
      return pct(v, label === "Occupancy" ? 1 : 2);
    case "Stage":
      return typeof v === "string" ? STAGE_LABELS[v] ?? v : display(v);
    default:
      return display(v);
  }
}

export default function Compare({ initial }: { initial: string[] }) {
  const deals = useLoad(() => getJson<DealInfo[]>("/api/deals"), []);
  const [picked, setPicked] = useState<string[]>(initial);
  const [result, setResult] = useState<Result | null>(null);
  const act = useAction();
  const toggle = (id: string, on: boolean) => setPicked((p) => (on ? [...p, id] : p.filter((x) => x !== id)));
  const ok = picked.length >= 2 && picked.length <= 4;
  return (
    <section aria-labelledby="cmp-title" className="stack">
      <h1 id="cmp-title">Compare deals</h1>
      <fieldset className="panel">
        <legend>Pick two to four deals</legend>
        <ErrorBox error={deals.error} />
        {!deals.data && !deals.error && <Spinner label="Loading deals…" />}
        <ul className="pick">
          {(deals.data ?? []).map((d) => (
            <li key={d.id}>
              <label>
                <input type="checkbox" checked={picked.includes(d.id)} disabled={!picked.includes(d.id) && picked.length >= 4} onChange={(e) => toggle(d.id, e.target.checked)} />
                {d.property_name || `Deal ${d.id}`} <span className="muted small">{d.address}</span>
              </label>
            </li>
          ))}
        </ul>
        <button
          type="button"
          disabled={!ok || act.busy}
          onClick={() =>
            void act.run(async () => {
              setResult(await postJson<Result>("/api/compare", { deal_ids: picked }));
            })
          }
        >
          {act.busy ? "Comparing…" : `Compare ${picked.length || ""} deals`.replace("  ", " ")}
        </button>
        <ErrorBox error={act.error} />
      </fieldset>
      {result && (
        <div className="panel table-wrap">
          <table className="compare">
            <caption className="sr-only">Comparison; the better value of each row is marked.</caption>
            <thead>
              <tr>
                <th scope="col">Metric</th>
                {result.deals.map((d) => (
                  <th scope="col" key={d.id}>
                    {d.property_name || d.id}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {result.metrics.map((m) => {
                const best = bestIndex(m.values, m.higher_is_better);
                return (
                  <tr key={m.label}>
                    <th scope="row">{m.label}</th>
                    {m.values.map((v, i) => (
                      <td key={i} className={i === best ? "best" : undefined}>
                        {cell(m.label, v)}
                        {i === best && <span className="best-mark"> ★<span className="sr-only"> best</span></span>}
                      </td>
                    ))}
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
