import { FormEvent, useEffect, useState } from "react";
import { ErrorBox, Markdown, Spinner, useAction, useLoad } from "../components/common";
import { DataTree } from "../components/DataTree";
import { RawView } from "../components/RawView";
import { enc, getJson } from "../lib/api";
import { streamText } from "../lib/sse";
import { display, docTypeLabel } from "../lib/format";
import { parseCellRef } from "../lib/importing";
import { ParsedDoc, RawContent } from "../lib/types";

interface Pin {
  doc_type: string;
  field: string;
  value: unknown;
}
interface Turn {
  q: string;
  a: string;
  state: "streaming" | "done" | "failed";
}

const rawPath = (dealId: string, f: string) => f.split("/").map(enc).join("/");

// `focusUnit` (with `focusDoc`, else the first rent roll) opens that
// document's source view at the unit's row: the document checks link here.
// `focusCell` (with `focusDoc`) opens it at one cell: the import reports
// link here.
export function Workspace({ dealId, focusDoc, focusUnit, focusCell }: { dealId: string; focusDoc?: string; focusUnit?: string; focusCell?: string }) {
  const { data, error } = useLoad(() => getJson<{ documents: ParsedDoc[] }>(`/api/deals/${enc(dealId)}/documents`), [dealId]);
  const [active, setActive] = useState(0);
  const [raw, setRaw] = useState<RawContent | null>(null);
  const [rawError, setRawError] = useState<unknown>(null);
  const [pins, setPins] = useState<Pin[]>([]);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [message, setMessage] = useState("");
  const chat = useAction();
  const docs = data?.documents ?? [];
  const doc = docs[active];
  const focusIndex =
    focusCell !== undefined
      ? docs.findIndex((d) => d.filename === focusDoc)
      : focusUnit === undefined
        ? -1
        : (() => {
            const named = docs.findIndex((d) => focusDoc !== undefined && d.filename === focusDoc);
            return named >= 0 ? named : docs.findIndex((d) => d.doc_type === "rent_roll");
          })();
  const cell = focusCell !== undefined && raw && active === focusIndex ? (parseCellRef(focusCell, raw.file_type) ?? undefined) : undefined;

  useEffect(() => {
    if (focusIndex >= 0) setActive(focusIndex);
  }, [focusIndex]);

  useEffect(() => {
    if (!doc) return;
    setRaw(null);
    setRawError(null);
    let live = true;
    getJson<RawContent>(`/api/deals/${enc(dealId)}/raw-preview/${rawPath(dealId, doc.filename)}`)
      .then((r) => live && setRaw(r))
      .catch((e) => live && setRawError(e));
    return () => {
      live = false;
    };
  }, [dealId, doc?.filename]);

  const ask = (e: FormEvent) => {
    e.preventDefault();
    const q = message.trim();
    if (!q) return;
    const i = turns.length;
    setTurns((t) => [...t, { q, a: "", state: "streaming" }]);
    void chat.run(async () => {
      try {
        await streamText(`/api/deals/${enc(dealId)}/doc-chat`, { message: q, pins, active_doc: doc?.filename ?? "" }, (a) =>
          setTurns((t) => t.map((x, j) => (j === i ? { ...x, a } : x))),
        );
        setTurns((t) => t.map((x, j) => (j === i ? { ...x, state: "done" } : x)));
        setMessage("");
      } catch (err) {
        // The question stays in the box for another try.
        setTurns((t) => t.map((x, j) => (j === i ? { ...x, state: "failed" } : x)));
        throw err;
      }
    });
  };

  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading documents…" />;
  if (docs.length === 0) return <p className="panel muted">No parsed documents yet. Upload documents and import or parse them first.</p>;

  return (
    <div className="workspace">
      {focusCell !== undefined && focusIndex < 0 && (
        <p className="panel muted" role="status">
          {focusDoc ?? "The document"} has no reading yet: import or parse it on the Documents tab to see cell {focusCell} here.
        </p>
      )}
      <div role="tablist" aria-label="Parsed documents" className="subtabs">
        {docs.map((d, i) => (
          <button key={i} type="button" role="tab" aria-selected={i === active} onClick={() => setActive(i)}>
            {d.filename || "(unnamed)"} <span className="tag">{docTypeLabel(d.doc_type)}</span>
          </button>
        ))}
      </div>
      {doc && (
        <div className="split">
          <section className="panel" aria-label="Extracted data">
            <h2>Extracted data</h2>
            <DataTree value={doc.parsed} refs={doc.source_refs} onPin={(field, value) => setPins((p) => [...p.filter((x) => !(x.field === field && x.doc_type === doc.doc_type)), { doc_type: doc.doc_type, field, value }])} />
          </section>
          <section className="panel" aria-label="Source document">
            <div className="row">
              <h2>Source</h2>
              <a href={`/api/deals/${enc(dealId)}/raw/${rawPath(dealId, doc.filename)}`} download={doc.filename}>
                Download original
              </a>
            </div>
            <ErrorBox error={rawError} />
            {!raw && !rawError && <Spinner label="Reading the file…" />}
            {raw && <RawView raw={raw} highlight={active === focusIndex && !cell ? focusUnit : undefined} cell={cell} />}
          </section>
        </div>
      )}
      <section className="panel" aria-labelledby="chat-title">
        <h2 id="chat-title">Ask about the documents</h2>
        {pins.length > 0 && (
          <ul className="pins" aria-label="Pinned values">
            {pins.map((p, i) => (
              <li key={i}>
                <span className="tag">{docTypeLabel(p.doc_type)}</span> {p.field}: {display(p.value)}
                <button type="button" className="link" aria-label={`Unpin ${p.field}`} onClick={() => setPins((x) => x.filter((_, j) => j !== i))}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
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
            Question
            <textarea value={message} onChange={(e) => setMessage(e.target.value)} rows={2} />
          </label>
          <button type="submit" disabled={chat.busy || !message.trim()}>
            Ask
          </button>
        </form>
        <ErrorBox error={chat.error} />
      </section>
    </div>
  );
}
