import { useState } from "react";
import { ErrorBox, Spinner, useAction, useLoad } from "../components/common";
import { humanKey } from "../components/DataTree";
import { enc, getJson, patchJson } from "../lib/api";
import { display } from "../lib/format";

interface Eff {
  value: unknown;
  source: string;
  mode_default: unknown;
  firm_default: unknown;
}

// A typed override is stored as a number when it reads as one.
export function parseOverride(s: string): unknown {
  const t = s.trim();
  if (t === "") return null;
  if (t === "true" || t === "false") return t === "true";
  const n = Number(t.replace(/,/g, ""));
  return Number.isFinite(n) && /^-?[\d,]*\.?\d+(e-?\d+)?$/i.test(t) ? n : t;
}

export function Assumptions({ dealId }: { dealId: string }) {
  const { data, error, reload } = useLoad(() => getJson<Record<string, Eff>>(`/api/deals/${enc(dealId)}/assumptions`), [dealId]);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState("");
  const act = useAction();
  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading assumptions…" />;
  const changed = Object.keys(drafts);
  const save = (overrides: Record<string, unknown>) =>
    act.run(async () => {
      setSaved("");
      await patchJson(`/api/deals/${enc(dealId)}/assumptions`, { overrides });
      setDrafts({});
      setSaved("Deal overrides saved.");
      await reload();
    });
  return (
    <section className="panel" aria-labelledby="assumptions-title">
      <h2 id="assumptions-title">Assumptions</h2>
      <p className="muted small">The value in force comes from the deal's own override, else the firm's, else the mode's default. Leave an override empty to fall back.</p>
      <div className="table-wrap">
        <table>
          <thead>
            <tr>
              <th>Assumption</th>
              <th>In force</th>
              <th>Source</th>
              <th>Mode default</th>
              <th>Firm default</th>
              <th>Deal override</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(data).map(([k, a]) => (
              <tr key={k}>
                <th scope="row">{humanKey(k)}</th>
                <td>{display(a.value)}</td>
                <td>
                  <span className={`tag src-${a.source}`}>{a.source}</span>
                </td>
                <td>{display(a.mode_default)}</td>
                <td>{display(a.firm_default)}</td>
                <td>
                  <input
                    aria-label={`Deal override for ${humanKey(k)}`}
                    value={drafts[k] ?? (a.source === "deal" ? display(a.value) : "")}
                    onChange={(e) => setDrafts({ ...drafts, [k]: e.target.value })}
                    placeholder={display(a.firm_default)}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="row">
        <button type="button" disabled={act.busy || changed.length === 0} onClick={() => void save(Object.fromEntries(changed.map((k) => [k, parseOverride(drafts[k])])))}>
          {act.busy ? "Saving…" : "Save overrides"}
        </button>
        {saved && <span role="status">{saved}</span>}
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}
