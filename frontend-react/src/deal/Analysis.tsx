import { FormEvent, ReactElement, useState } from "react";
import { ErrorBox, Markdown, Spinner, TextMark, useAction, useLoad } from "../components/common";
import { FigureFlag, figureNote } from "../lib/underwriting";
import { enc, getJson, patchJson, postJson } from "../lib/api";
import { streamText } from "../lib/sse";
import { slug, splitSections } from "../lib/format";
import { changedSpan, mergeRewrite, replaceSection } from "../lib/review";
import { Analysis, AnalysisEdit } from "../lib/types";

interface Turn {
  q: string;
  a: string;
  state: "streaming" | "done" | "failed";
}

function Toc({ sections }: { sections: [string, string][] }) {
  return (
    <nav className="toc panel" aria-label="Sections">
      <h2>Sections</h2>
      <ol>
        {sections.map(([t]) => (
          <li key={t}>
            <a href={`#${slug(t)}`}>{t || "(untitled)"}</a>
          </li>
        ))}
      </ol>
    </nav>
  );
}

export function AnalysisTab({ dealId, onChanged }: { dealId: string; onChanged: () => Promise<void> | void }) {
  const base = `/api/deals/${enc(dealId)}`;
  const { data, error, reload, setData } = useLoad(() => getJson<Analysis>(`${base}/analysis`), [dealId]);
  const [live, setLive] = useState<string | null>(null);
  const run = useAction();
  // Grounded runs quote the engine's figures; the choice starts on when the
  // engine has a year-1 NOI to quote, and the analyst's own choice sticks.
  // One read of the engine serves both: the year-1 NOI for the default, and
  // the figure check of the stored text, read again whenever the text changes.
  const text = data ? (data.full_text ?? "") : null;
  const uw = useLoad(
    () => (text === null ? Promise.resolve(null) : getJson<{ year_1?: { noi?: { value: number | null } }; figure_check?: FigureFlag[] }>(`${base}/underwriting`)),
    [dealId, text],
  );
  const [chosenGrounded, setGrounded] = useState<boolean | null>(null);
  const grounded = chosenGrounded ?? (uw.data?.year_1?.noi?.value != null);
  const query = grounded ? "?grounded=true" : "";

  const runAnalysis = () =>
    run.run(async () => {
      setLive("");
      // On failure what arrived stays on screen, marked as incomplete.
      await streamText(`${base}/analyze${query}`, undefined, (t) => setLive(t));
      setLive(null);
      await reload();
      await onChanged();
    });

  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading the analysis…" />;

  // Until the engine has answered, the default is not known yet. (In the
  // render where the analysis first arrives, the engine's read has not even
  // started: no answer and no error yet, though nothing is loading.)
  const unanswered = uw.loading || (uw.data === null && uw.error === null);
  const choice = <GroundedChoice grounded={grounded} onChange={setGrounded} disabled={run.busy || (unanswered && chosenGrounded === null)} />;
  const runner = (
    <div className="row">
      <button type="button" onClick={() => void runAnalysis()} disabled={run.busy}>
        {run.busy ? "Analysing…" : data.status === "ok" ? "Run analysis again" : "Run analysis"}
      </button>
      {choice}
      {run.busy && <Spinner label="The model is writing…" />}
    </div>
  );

  if (live !== null) {
    return (
      <div className="stack">
        {runner}
        <ErrorBox error={run.error} />
        {run.error !== null && !run.busy && (
          <div className="row">
            <p className="error">The analysis did not complete; nothing was stored. The partial text is shown below.</p>
            {data.status === "ok" && (
              <button type="button" className="secondary" onClick={() => setLive(null)}>
                Back to the stored analysis
              </button>
            )}
          </div>
        )}
        <div className="analysis-layout">
          <Toc sections={splitSections(live)} />
          <article className="panel analysis" aria-live="polite" aria-busy={run.busy}>
            <Markdown text={live} anchors />
          </article>
        </div>
      </div>
    );
  }

  if (data.status !== "ok") {
    return (
      <div className="panel stack">
        <p className="muted">No analysis yet. Parse the documents first, then run the analysis.</p>
        {runner}
        <ErrorBox error={run.error} />
      </div>
    );
  }

  return (
    <div className="stack">
      {runner}
      <ErrorBox error={run.error} />
      <p className="small muted grounded-note" data-grounded={data.grounded === true}>
        {data.grounded === true
          ? "This analysis was written from the computed figures."
          : "This analysis was written without the computed figures: the model derived its own numbers from the documents."}
      </p>
      <Review dealId={dealId} analysis={data} flags={uw.data?.figure_check ?? []} grounded={grounded} choice={choice} onSaved={(a) => setData(a)} onChanged={onChanged} />
    </div>
  );
}

// The figure check of the stored text: each stated figure that matches none
// of the computed ones is marked where it stands; without it the text shows
// unmarked.
function figureMarks(flags: FigureFlag[], titles: string[]) {
  // A flag whose section is not one of ours is looked for everywhere.
  const bySection = (title: string): TextMark[] =>
    flags.filter((f) => f.section === title || !titles.includes(f.section)).map((f) => ({ sentence: f.sentence, note: figureNote(f) }));
  return { count: flags.length, bySection };
}

// "Use the computed figures": shared by the analysis run and the rewrite.
function GroundedChoice({ grounded, onChange, disabled }: { grounded: boolean; onChange: (g: boolean) => void; disabled?: boolean }) {
  return (
    <label className="small grounded-choice" title="The prompt carries the engine's year 1, pro forma, returns, debt, scenarios, sensitivities and checks, and the model quotes them">
      <input type="checkbox" checked={grounded} onChange={(e) => onChange(e.target.checked)} disabled={disabled} />
      Use the computed figures
    </label>
  );
}

function Review({
  dealId,
  analysis,
  flags,
  grounded,
  choice,
  onSaved,
  onChanged,
}: {
  dealId: string;
  analysis: Analysis;
  flags: FigureFlag[];
  grounded: boolean;
  choice: ReactElement;
  onSaved: (a: Analysis) => void;
  onChanged: () => Promise<void> | void;
}) {
  const base = `/api/deals/${enc(dealId)}`;
  const full = analysis.full_text ?? "";
  const sections = splitSections(full);
  const marks = figureMarks(
    flags,
    sections.map(([t]) => t),
  );
  const edits = analysis.edits ?? [];
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [field, setField] = useState("");
  const save = useAction();
  const [chosen, setChosen] = useState<string[]>([]);
  // The rewrite remembers whether it was grounded: that is what the saved text says.
  const [rewrite, setRewrite] = useState<{ text: string; state: "streaming" | "done" | "failed"; grounded: boolean } | null>(null);
  const rw = useAction();

  const saveEdit = (title: string, oldBody: string) =>
    save.run(async () => {
      const span = changedSpan(oldBody, draft);
      const edit: AnalysisEdit = {
        id: `e${Date.now().toString(36)}${Math.floor(Math.random() * 1e4).toString(36)}`,
        field: field.trim() || title,
        section: title,
        old_value: span.old_value,
        new_value: span.new_value,
        at: new Date().toISOString(),
      };
      const newFull = replaceSection(full, title, draft);
      await patchJson(`${base}/analysis`, { edits: [edit], full_text: newFull });
      onSaved({ ...analysis, full_text: newFull, edits: [...edits, edit] });
      setEditing(null);
    });

  const startRewrite = () =>
    rw.run(async () => {
      const g = grounded;
      setRewrite({ text: "", state: "streaming", grounded: g });
      try {
        const text = await streamText(`${base}/rewrite${g ? "?grounded=true" : ""}`, { sections: chosen, edits, full_text: full }, (t) =>
          setRewrite({ text: t, state: "streaming", grounded: g }),
        );
        setRewrite({ text, state: "done", grounded: g });
      } catch (e) {
        setRewrite((r) => (r ? { ...r, state: "failed" } : r));
        throw e;
      }
    });

  const acceptRewrite = () =>
    rw.run(async () => {
      if (!rewrite) return;
      const newFull = mergeRewrite(full, chosen, rewrite.text);
      await patchJson(`${base}/analysis`, { edits: [], full_text: newFull, grounded: rewrite.grounded });
      onSaved({ ...analysis, full_text: newFull, edits, grounded: rewrite.grounded });
      setRewrite(null);
      setChosen([]);
    });

  return (
    <>
      {marks.count > 0 && (
        <p className="fig-summary small">
          <span aria-hidden="true">⚑ </span>
          The figure check marks {marks.count} stated figure{marks.count === 1 ? "" : "s"} that match{marks.count === 1 ? "es" : ""} none of the computed ones (T12, year 1, broker, exit).
        </p>
      )}
      <div className="analysis-layout">
        <Toc sections={sections} />
        <article className="panel analysis">
          {sections.map(([title, body]) => (
            <section key={title} className="section" aria-label={title || "Untitled section"}>
              <div className="section-head">
                <h2 id={slug(title)}>{title}</h2>
                <label className="small">
                  <input type="checkbox" checked={chosen.includes(title)} onChange={(e) => setChosen((c) => (e.target.checked ? [...c, title] : c.filter((x) => x !== title)))} />
                  Rewrite
                  <span className="sr-only"> {title}</span>
                </label>
                {editing !== title && (
                  <button
                    type="button"
                    className="link"
                    aria-label={`Edit ${title}`}
                    onClick={() => {
                      setEditing(title);
                      setDraft(body);
                      setField("");
                      save.setError(null);
                    }}
                  >
                    Edit
                  </button>
                )}
              </div>
              {editing === title ? (
                <div className="edit-box">
                  <label>
                    Text of {title}
                    <textarea value={draft} onChange={(e) => setDraft(e.target.value)} rows={Math.min(24, Math.max(6, draft.split("\n").length + 1))} />
                  </label>
                  <label>
                    Field changed (optional)
                    <input value={field} onChange={(e) => setField(e.target.value)} placeholder="e.g. Vacancy rate" />
                  </label>
                  <div className="row">
                    <button type="button" onClick={() => void saveEdit(title, body)} disabled={save.busy || draft === body}>
                      {save.busy ? "Saving…" : "Save edit"}
                    </button>
                    <button type="button" className="secondary" onClick={() => setEditing(null)}>
                      Cancel
                    </button>
                  </div>
                  <ErrorBox error={save.error} />
                </div>
              ) : (
                <Markdown text={body} marks={marks.bySection(title)} />
              )}
            </section>
          ))}
        </article>
      </div>

      <section className="panel" aria-labelledby="rewrite-title">
        <h2 id="rewrite-title">Rewrite</h2>
        <p className="muted small">{chosen.length ? `Sections to rewrite: ${chosen.join(", ")}` : "No section chosen: the whole analysis is rewritten to match the edits."}</p>
        <div className="row">
          <button type="button" onClick={() => void startRewrite()} disabled={rw.busy}>
            {rw.busy && rewrite?.state === "streaming" ? "Rewriting…" : chosen.length ? "Rewrite selected sections" : "Rewrite analysis"}
          </button>
          {choice}
        </div>
        {rewrite && (
          <div className={`rewrite ${rewrite.state}`} aria-live="polite">
            <Markdown text={rewrite.text} />
            {rewrite.state === "streaming" && <Spinner label="Rewriting…" />}
            {rewrite.state === "failed" && <p className="error">The rewrite did not complete and cannot be accepted.</p>}
            {rewrite.state === "done" && (
              <div className="row">
                <button type="button" onClick={() => void acceptRewrite()} disabled={rw.busy}>
                  Accept rewrite
                </button>
                <button type="button" className="secondary" onClick={() => setRewrite(null)}>
                  Discard rewrite
                </button>
              </div>
            )}
          </div>
        )}
        <ErrorBox error={rw.error} />
      </section>

      <Followup dealId={dealId} />
      <FinishReview dealId={dealId} edits={edits} onChanged={onChanged} />
    </>
  );
}

function Followup({ dealId }: { dealId: string }) {
  const [turns, setTurns] = useState<Turn[]>([]);
  const [message, setMessage] = useState("");
  const act = useAction();
  const ask = (e: FormEvent) => {
    e.preventDefault();
    const q = message.trim();
    if (!q) return;
    const i = turns.length;
    setTurns((t) => [...t, { q, a: "", state: "streaming" }]);
    void act.run(async () => {
      try {
        await streamText(`/api/deals/${enc(dealId)}/followup`, { message: q }, (a) => setTurns((t) => t.map((x, j) => (j === i ? { ...x, a } : x))));
        setTurns((t) => t.map((x, j) => (j === i ? { ...x, state: "done" } : x)));
        setMessage("");
      } catch (err) {
        setTurns((t) => t.map((x, j) => (j === i ? { ...x, state: "failed" } : x)));
        throw err;
      }
    });
  };
  return (
    <section className="panel" aria-labelledby="followup-title">
      <h2 id="followup-title">Follow-up questions</h2>
      <div className="chat" aria-live="polite">
        {turns.map((t, i) => (
          <div key={i} className="turn">
            <p className="q">
              <strong>You:</strong> {t.q}
            </p>
            <div className={`a ${t.state}`}>
              <Markdown text={t.a} />
              {t.state === "streaming" && <Spinner label="Answering…" />}
              {t.state === "failed" && <p className="error small">The answer did not complete.</p>}
            </div>
          </div>
        ))}
      </div>
      <form onSubmit={ask} className="row">
        <label className="grow">
          Follow-up question
          <textarea value={message} onChange={(e) => setMessage(e.target.value)} rows={2} />
        </label>
        <button type="submit" disabled={act.busy || !message.trim()}>
          Ask
        </button>
      </form>
      <ErrorBox error={act.error} />
    </section>
  );
}

function FinishReview({ dealId, edits, onChanged }: { dealId: string; edits: AnalysisEdit[]; onChanged: () => Promise<void> | void }) {
  const [picked, setPicked] = useState<Record<string, boolean>>({});
  const [why, setWhy] = useState<Record<string, string>>({});
  const [result, setResult] = useState("");
  const act = useAction();
  const finish = () =>
    act.run(async () => {
      setResult("");
      const promoted = edits.filter((e) => typeof e.id === "string" && picked[e.id]).map((e) => e.id);
      const explanations: Record<string, string> = {};
      for (const id of promoted) if (why[id]?.trim()) explanations[id] = why[id].trim();
      const r = await postJson<{ lessons_created: number }>(`/api/deals/${enc(dealId)}/finish-review`, { promoted_edits: promoted, explanations });
      setResult(`Review finished: ${r.lessons_created} lesson${r.lessons_created === 1 ? "" : "s"} created.`);
      await onChanged();
    });
  return (
    <section className="panel" aria-labelledby="finish-title">
      <h2 id="finish-title">Finish review</h2>
      {edits.length === 0 ? (
        <p className="muted">No edits recorded yet. Finishing the review marks the deal as reviewed.</p>
      ) : (
        <ul className="edits">
          {edits.map((e, i) => {
            const id = String(e.id ?? i);
            return (
              <li key={`${id}-${i}`}>
                <label>
                  <input type="checkbox" checked={!!picked[id]} onChange={(ev) => setPicked({ ...picked, [id]: ev.target.checked })} />
                  Make a lesson of the edit to <strong>{String(e.field ?? e.section ?? "general")}</strong>
                  {e.section && e.section !== e.field ? <> in {e.section}</> : null}
                </label>
                <p className="small diff">
                  <del>{String(e.old_value ?? "")}</del> → <ins>{String(e.new_value ?? "")}</ins>
                </p>
                {picked[id] && (
                  <label>
                    Why was this changed?
                    <textarea rows={2} value={why[id] ?? ""} onChange={(ev) => setWhy({ ...why, [id]: ev.target.value })} />
                  </label>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <button type="button" onClick={() => void finish()} disabled={act.busy}>
        {act.busy ? "Finishing…" : "Finish review"}
      </button>
      {result && <p role="status">{result}</p>}
      <ErrorBox error={act.error} />
    </section>
  );
}
