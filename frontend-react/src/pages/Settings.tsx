import { useEffect, useState } from "react";
import { ErrorBox, Spinner, useAction, useLoad } from "../components/common";
import { humanKey } from "../components/DataTree";
import { parseOverride } from "../deal/Assumptions";
import { FileDrop } from "../deal/Documents";
import { ApiError, getJson, postForm, postJson, putJson } from "../lib/api";
import { display, docTypeLabel, when } from "../lib/format";
import { FirmContext } from "../lib/types";
import { INPUTS, inputText, parseInput } from "../lib/underwriting";

const DIMENSIONS = [
  ["income_quality", "Income Quality"],
  ["expense_risk", "Expense Risk"],
  ["market_conditions", "Market Conditions"],
  ["capex_burden", "Capex Burden"],
  ["returns_profile", "Returns Profile"],
  ["broker_reliability", "Broker Reliability"],
];
const MODELS = ["claude-sonnet-4-5", "claude-opus-4-5"];
const PARSE_TYPES = ["t12", "rent_roll", "om", "pro_forma", "lease_abstracts", "pcr"];

function Saved({ text }: { text: string }) {
  return text ? <span role="status" className="ok small">{text}</span> : null;
}

function Profile({ ctx, reload }: { ctx: FirmContext; reload: () => Promise<void> }) {
  const [firm, setFirm] = useState(ctx.firm_name);
  const [model, setModel] = useState(ctx.model);
  const [newKey, setNewKey] = useState("");
  const [rows, setRows] = useState<[string, string][]>(Object.entries(ctx.assumption_overrides).map(([k, v]) => [k, display(v)]));
  const [msg, setMsg] = useState("");
  const act = useAction();
  const save = () =>
    act.run(async () => {
      setMsg("");
      const assumptions = Object.fromEntries(rows.filter(([k]) => k.trim()).map(([k, v]) => [k.trim(), parseOverride(v)]));
      // Sending back the masked form keeps the stored key unchanged.
      await postJson("/api/config", { firm_name: firm, api_key: newKey || ctx.api_key, model, assumptions });
      setNewKey("");
      setMsg("Saved.");
      await reload();
    });
  return (
    <section className="panel" aria-labelledby="profile-title">
      <h2 id="profile-title">Firm profile</h2>
      <div className="grid-form">
        <label>
          Firm name
          <input value={firm} onChange={(e) => setFirm(e.target.value)} />
        </label>
        <label>
          Model
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {[...new Set([...MODELS, ctx.model])].map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
        <label>
          API key <span className="muted small">{ctx.api_key ? `current: ${ctx.api_key}` : "none set"}</span>
          <input type="password" autoComplete="off" value={newKey} onChange={(e) => setNewKey(e.target.value)} placeholder="Enter a new key to replace it" />
        </label>
      </div>
      <h3>Firm assumption overrides</h3>
      <table className="kv">
        <thead>
          <tr>
            <th>Assumption</th>
            <th>Value</th>
            <th>
              <span className="sr-only">Remove</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map(([k, v], i) => (
            <tr key={i}>
              <td>
                <input aria-label={`Assumption name ${i + 1}`} value={k} onChange={(e) => setRows(rows.map((r, j) => (j === i ? [e.target.value, r[1]] : r)))} />
              </td>
              <td>
                <input aria-label={`Value of ${k || `assumption ${i + 1}`}`} value={v} onChange={(e) => setRows(rows.map((r, j) => (j === i ? [r[0], e.target.value] : r)))} />
              </td>
              <td>
                <button type="button" className="link" aria-label={`Remove ${k || `assumption ${i + 1}`}`} onClick={() => setRows(rows.filter((_, j) => j !== i))}>
                  Remove
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="row">
        <button type="button" className="secondary" onClick={() => setRows([...rows, ["", ""]])}>
          Add override
        </button>
        <button type="button" onClick={() => void save()} disabled={act.busy}>
          {act.busy ? "Saving…" : "Save profile"}
        </button>
        <Saved text={msg} />
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}

function Style({ ctx }: { ctx: FirmContext }) {
  const [text, setText] = useState(ctx.style_instructions);
  const [msg, setMsg] = useState("");
  const act = useAction();
  return (
    <section className="panel" aria-labelledby="style-title">
      <h2 id="style-title">Style</h2>
      <label>
        Style instructions
        <textarea rows={5} value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <div className="row">
        <button
          type="button"
          disabled={act.busy}
          onClick={() =>
            void act.run(async () => {
              setMsg("");
              await postJson("/api/config/style", { text });
              setMsg("Saved.");
            })
          }
        >
          Save style
        </button>
        <Saved text={msg} />
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}

function ContextFiles({ ctx, reload }: { ctx: FirmContext; reload: () => Promise<void> }) {
  const [kind, setKind] = useState("examples");
  const [msg, setMsg] = useState("");
  const act = useAction();
  const upload = (files: File[]) =>
    act.run(async () => {
      setMsg("");
      for (const f of files) {
        const form = new FormData();
        form.append("file", f, f.name);
        form.append("context_type", kind);
        await postForm("/api/config/context", form);
      }
      setMsg(`Uploaded ${files.map((f) => f.name).join(", ")}.`);
      await reload();
    });
  return (
    <section className="panel" aria-labelledby="ctx-title">
      <h2 id="ctx-title">Examples and templates</h2>
      <label>
        Upload as
        <select value={kind} onChange={(e) => setKind(e.target.value)}>
          <option value="examples">Example output (.txt)</option>
          <option value="templates">Export template (.docx, .xlsx, .pdf)</option>
        </select>
      </label>
      <FileDrop onFiles={(f) => void upload(f)} label="Choose files" />
      <Saved text={msg} />
      <ErrorBox error={act.error} />
      <div className="split">
        <div>
          <h3>Examples</h3>
          {ctx.example_excerpts.length === 0 ? <p className="muted">None.</p> : (
            <ul>
              {ctx.example_excerpts.map((e) => (
                <li key={e.filename}>
                  {e.filename} <span className="muted small">({e.excerpt.length} characters read)</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div>
          <h3>Templates</h3>
          {ctx.template_files.length === 0 ? <p className="muted">None.</p> : (
            <ul>
              {ctx.template_files.map((t) => (
                <li key={t.filename}>
                  {t.filename} <span className="tag">{t.type}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
    </section>
  );
}

function Weights({ ctx }: { ctx: FirmContext }) {
  const [w, setW] = useState<Record<string, string>>(Object.fromEntries(DIMENSIONS.map(([k]) => [k, String(ctx.scorecard_weights[k] ?? 3)])));
  const [msg, setMsg] = useState("");
  const act = useAction();
  return (
    <section className="panel" aria-labelledby="weights-title">
      <h2 id="weights-title">Scorecard weights</h2>
      <div className="grid-form">
        {DIMENSIONS.map(([k, label]) => (
          <label key={k}>
            {label}
            <input type="number" min={0} step={1} value={w[k]} onChange={(e) => setW({ ...w, [k]: e.target.value })} />
          </label>
        ))}
      </div>
      <div className="row">
        <button
          type="button"
          disabled={act.busy}
          onClick={() =>
            void act.run(async () => {
              setMsg("");
              const weights = Object.fromEntries(Object.entries(w).map(([k, v]) => [k, v.trim() === "" ? v : Number(v)]));
              await postJson("/api/config/scorecard-weights", { weights });
              setMsg("Saved.");
            })
          }
        >
          Save weights
        </button>
        <Saved text={msg} />
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}

type ParseCfg = Record<string, { custom_fields?: string[]; instructions?: string; [k: string]: unknown }>;

function ParseSettings() {
  const { data, error, reload } = useLoad(() => getJson<ParseCfg>("/api/parse-config"), []);
  const [draft, setDraft] = useState<Record<string, { fields: string; instructions: string }>>({});
  const [msg, setMsg] = useState("");
  const act = useAction();
  useEffect(() => {
    if (!data) return;
    const types = [...new Set([...PARSE_TYPES, ...Object.keys(data)])];
    setDraft(Object.fromEntries(types.map((t) => [t, { fields: (data[t]?.custom_fields ?? []).join(", "), instructions: data[t]?.instructions ?? "" }])));
  }, [data]);
  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading parse settings…" />;
  return (
    <section className="panel" aria-labelledby="parse-title">
      <h2 id="parse-title">Parse settings</h2>
      <p className="muted small">Extra fields and instructions the model gets for each document type.</p>
      <div className="table-wrap">
        <table>
          <thead>
            <tr>
              <th>Type</th>
              <th>Custom fields (comma-separated)</th>
              <th>Instructions</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(draft).map(([t, d]) => (
              <tr key={t}>
                <th scope="row">{docTypeLabel(t)}</th>
                <td>
                  <input aria-label={`Custom fields for ${docTypeLabel(t)}`} value={d.fields} onChange={(e) => setDraft({ ...draft, [t]: { ...d, fields: e.target.value } })} />
                </td>
                <td>
                  <textarea aria-label={`Instructions for ${docTypeLabel(t)}`} rows={1} value={d.instructions} onChange={(e) => setDraft({ ...draft, [t]: { ...d, instructions: e.target.value } })} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="row">
        <button
          type="button"
          disabled={act.busy}
          onClick={() =>
            void act.run(async () => {
              setMsg("");
              const out: ParseCfg = {};
              for (const [t, d] of Object.entries(draft)) {
                const fields = d.fields.split(",").map((s) => s.trim()).filter(Boolean);
                const keep = { ...(data[t] ?? {}) };
                delete keep.custom_fields;
                delete keep.instructions;
                if (fields.length) keep.custom_fields = fields;
                if (d.instructions.trim()) keep.instructions = d.instructions;
                if (Object.keys(keep).length) out[t] = keep;
              }
              await putJson("/api/parse-config", out);
              setMsg("Saved.");
              await reload();
            })
          }
        >
          Save parse settings
        </button>
        <Saved text={msg} />
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}

// The firm's underwriting defaults: a deal without its own value uses
// these, else the built-in ones. The purchase price is each deal's own, so
// it is not offered here (a stored one is kept as it is).
const FIRM_INPUTS = INPUTS.filter((m) => m.key !== "purchase_price");

function UnderwritingDefaults() {
  const { data, error, setData } = useLoad(() => getJson<{ inputs: Record<string, number> }>("/api/config/underwriting"), []);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [msg, setMsg] = useState("");
  const act = useAction();
  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading underwriting defaults…" />;
  const text = (k: string, kind: (typeof INPUTS)[number]["kind"]) => drafts[k] ?? inputText(kind, data.inputs[k]);
  const save = () =>
    act.run(async () => {
      setMsg("");
      const inputs: Record<string, number | null> = { ...data.inputs };
      const bad: string[] = [];
      for (const m of FIRM_INPUTS) {
        const v = parseInput(m.kind, text(m.key, m.kind));
        if (v === undefined) bad.push(`${m.label}: not a number`);
        else inputs[m.key] = v;
      }
      if (bad.length) throw new ApiError(0, "Some values are not numbers:", bad);
      setData(await putJson<{ inputs: Record<string, number> }>("/api/config/underwriting", { inputs }));
      setDrafts({});
      setMsg("Saved.");
    });
  return (
    <section className="panel" aria-labelledby="uw-defaults-title">
      <h2 id="uw-defaults-title">Underwriting defaults</h2>
      <p className="muted small">The firm's loan terms for every deal that sets none of its own. Leave a field empty to use the built-in value.</p>
      <div className="grid-form">
        {FIRM_INPUTS.map((m) => (
          <label key={m.key}>
            {m.label}
            {m.kind === "percent" ? " (%)" : ""}
            <input inputMode="decimal" value={text(m.key, m.kind)} placeholder="built-in" onChange={(e) => setDrafts({ ...drafts, [m.key]: e.target.value })} />
          </label>
        ))}
      </div>
      <div className="row">
        <button type="button" onClick={() => void save()} disabled={act.busy}>
          Save underwriting defaults
        </button>
        <Saved text={msg} />
      </div>
      <ErrorBox error={act.error} />
    </section>
  );
}

export default function Settings() {
  const { data, error, reload } = useLoad(() => getJson<FirmContext>("/api/config"), []);
  return (
    <section aria-labelledby="settings-title" className="stack">
      <h1 id="settings-title">Settings</h1>
      <ErrorBox error={error} />
      {!data && !error && <Spinner label="Loading settings…" />}
      {data && (
        <>
          <Profile ctx={data} reload={reload} />
          <Style ctx={data} />
          <ContextFiles ctx={data} reload={reload} />
          <Weights ctx={data} />
          <UnderwritingDefaults />
          <ParseSettings />
          <section className="panel" aria-labelledby="lessons-title">
            <h2 id="lessons-title">Learned lessons</h2>
            {data.lessons.length === 0 ? (
              <p className="muted">No lessons yet. They are created when a review is finished with explained edits.</p>
            ) : (
              <ul className="lessons">
                {data.lessons.map((l) => (
                  <li key={l.id}>
                    <p>
                      <span className="tag">{humanKey(String(l.category ?? "general"))}</span> {l.correction}
                    </p>
                    <p className="small muted">
                      <del>{display(l.original_output)}</del> → <ins>{display(l.corrected_output)}</ins> · {when(l.created)}
                    </p>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </section>
  );
}
