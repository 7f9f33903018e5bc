import { useRef, useState } from "react";
import { ErrorBox, Spinner, useAction } from "../components/common";
import { enc, postForm, postJson } from "../lib/api";
import { postStream } from "../lib/sse";
import { DOC_TYPES, docTypeLabel, guessDocType } from "../lib/format";
import { DealInfo } from "../lib/types";

interface Staged {
  key: number;
  file: File;
  docType: string; // "" means: let the server guess
  pageRange: string;
  error?: unknown;
  uploading?: boolean;
}

interface Progress {
  filename: string;
  doc_type: string;
  state: "waiting" | "parsing" | "parsed" | "error";
  detail?: string;
}

let seq = 0;

export function FileDrop({ onFiles, label, multiple = true, accept }: { onFiles: (f: File[]) => void; label: string; multiple?: boolean; accept?: string }) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  return (
    <div
      className={`drop${over ? " over" : ""}`}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        onFiles([...e.dataTransfer.files]);
      }}
    >
      <p>Drop files here, or</p>
      <label className="button secondary">
        {label}
        <input
          ref={input}
          type="file"
          className="sr-only"
          multiple={multiple}
          accept={accept}
          onChange={(e) => {
            onFiles([...(e.target.files ?? [])]);
            if (input.current) input.current.value = "";
          }}
        />
      </label>
    </div>
  );
}

export function Documents({ deal, onChanged }: { deal: DealInfo; onChanged: () => Promise<void> | void }) {
  const [staged, setStaged] = useState<Staged[]>([]);
  const [effort, setEffort] = useState("full");
  const [progress, setProgress] = useState<Progress[]>([]);
  const [summary, setSummary] = useState<string>("");
  const parse = useAction();
  const docs = deal.documents ?? [];

  const add = (files: File[]) => setStaged((s) => [...s, ...files.map((file) => ({ key: ++seq, file, docType: "", pageRange: "" }))]);
  const update = (key: number, patch: Partial<Staged>) => setStaged((s) => s.map((x) => (x.key === key ? { ...x, ...patch } : x)));

  const uploadAll = async () => {
    for (const item of staged) {
      update(item.key, { uploading: true, error: undefined });
      try {
        const form = new FormData();
        form.append("file", item.file, item.file.name);
        form.append("doc_type", item.docType);
        form.append("page_range", item.pageRange.trim());
        await postForm(`/api/deals/${enc(deal.id)}/upload`, form);
        setStaged((s) => s.filter((x) => x.key !== item.key));
      } catch (e) {
        // Keep the row with its choices so the analyst can retry.
        update(item.key, { uploading: false, error: e });
      }
    }
    await onChanged();
  };

  const parseAll = () =>
    parse.run(async () => {
      setSummary("");
      setProgress(docs.map((d) => ({ filename: d.filename, doc_type: d.doc_type, state: "waiting" })));
      let idx = -1;
      try {
        await postStream(`/api/deals/${enc(deal.id)}/parse?effort=${enc(effort)}`, {
          onEvent: (e) => {
            if (e.type === "parsing") {
              idx++;
              const i = idx;
              setProgress((p) => p.map((x, j) => (j === i ? { ...x, state: "parsing" } : x)));
            } else if (e.type === "parsed") {
              const i = idx;
              const t = e.tokens as { input?: number; output?: number } | undefined;
              setProgress((p) => p.map((x, j) => (j === i ? { ...x, state: "parsed", detail: t ? `${t.input ?? 0} in / ${t.output ?? 0} out tokens` : undefined } : x)));
            } else if (e.type === "error") {
              const i = idx;
              setProgress((p) => p.map((x, j) => (j === i ? { ...x, state: "error", detail: String(e.error ?? "failed") } : x)));
            } else if (e.type === "done") {
              setSummary(`Parsed ${e.parsed_count} of ${docs.length} documents.`);
            }
          },
          isFinal: (e) => e.type === "done",
        });
      } finally {
        setProgress((p) => p.map((x) => (x.state === "parsing" ? { ...x, state: "error", detail: "interrupted" } : x)));
        await onChanged();
      }
    });

  const done = progress.filter((p) => p.state === "parsed" || p.state === "error").length;

  return (
    <div className="stack">
      <section className="panel" aria-labelledby="upload-title">
        <h2 id="upload-title">Add documents</h2>
        <FileDrop onFiles={add} label="Choose files" />
        {staged.length > 0 && (
          <>
            <table className="staged">
              <thead>
                <tr>
                  <th>File</th>
                  <th>Type</th>
                  <th>Page range (PDF)</th>
                  <th>
                    <span className="sr-only">Remove</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {staged.map((s) => {
                  const guess = guessDocType(s.file.name);
                  return (
                    <tr key={s.key}>
                      <td>
                        {s.file.name}
                        <ErrorBox error={s.error} />
                      </td>
                      <td>
                        <select aria-label={`Type of ${s.file.name}`} value={s.docType} onChange={(e) => update(s.key, { docType: e.target.value })}>
                          <option value="">Guess: {docTypeLabel(guess)}</option>
                          {DOC_TYPES.map((t) => (
                            <option key={t} value={t}>
                              {docTypeLabel(t)}
                            </option>
                          ))}
                        </select>
                      </td>
                      <td>
                        <input aria-label={`Page range of ${s.file.name}`} placeholder="e.g. 3-12" value={s.pageRange} onChange={(e) => update(s.key, { pageRange: e.target.value })} />
                      </td>
                      <td>
                        <button type="button" className="link" onClick={() => setStaged((x) => x.filter((y) => y.key !== s.key))} aria-label={`Remove ${s.file.name}`}>
                          Remove
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <button type="button" onClick={() => void uploadAll()} disabled={staged.some((s) => s.uploading)}>
              {staged.some((s) => s.uploading) ? "Uploading…" : `Upload ${staged.length} file${staged.length > 1 ? "s" : ""}`}
            </button>
          </>
        )}
      </section>

      <section className="panel" aria-labelledby="docs-title">
        <h2 id="docs-title">Documents</h2>
        {docs.length === 0 ? (
          <p className="muted">No documents uploaded yet.</p>
        ) : (
          <ul className="doclist">
            {docs.map((d, i) => (
              <DocRow key={`${d.filename}-${i}`} dealId={deal.id} filename={d.filename} docType={d.doc_type} pageRange={d.page_range} effort={effort} onDone={onChanged} />
            ))}
          </ul>
        )}
        <div className="row">
          <label>
            Effort
            <select value={effort} onChange={(e) => setEffort(e.target.value)}>
              <option value="full">Full</option>
              <option value="quick">Quick</option>
            </select>
          </label>
          <button type="button" onClick={() => void parseAll()} disabled={parse.busy || docs.length === 0}>
            {parse.busy ? "Parsing…" : "Parse all documents"}
          </button>
        </div>
        {progress.length > 0 && (
          <div className="progress-box" aria-live="polite">
            <progress max={progress.length} value={done} aria-label="Parse progress" />
            <ul className="progress">
              {progress.map((p, i) => (
                <li key={i} className={`p-${p.state}`} data-state={p.state}>
                  <span className="state">{p.state === "parsing" ? "Parsing…" : p.state === "parsed" ? "Parsed" : p.state === "error" ? "Failed" : "Waiting"}</span> {p.filename} ({docTypeLabel(p.doc_type)})
                  {p.detail && <span className="muted small"> — {p.detail}</span>}
                </li>
              ))}
            </ul>
            {summary && <p>{summary}</p>}
          </div>
        )}
        <ErrorBox error={parse.error} />
      </section>
    </div>
  );
}

function DocRow(props: { dealId: string; filename: string; docType: string; pageRange: string | null; effort: string; onDone: () => Promise<void> | void }) {
  const [open, setOpen] = useState(false);
  const [instructions, setInstructions] = useState("");
  const [result, setResult] = useState("");
  const act = useAction();
  return (
    <li>
      <div className="row">
        <strong>{props.filename}</strong> <span className="tag">{docTypeLabel(props.docType)}</span>
        {props.pageRange && <span className="muted small">pages {props.pageRange}</span>}
        <a className="small" href={`/api/deals/${enc(props.dealId)}/raw/${props.filename.split("/").map(enc).join("/")}`} download={props.filename}>
          Download original
        </a>
        <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>
          Re-parse…
        </button>
      </div>
      {open && (
        <div className="reparse">
          <label>
            Extra instructions for {props.filename}
            <textarea value={instructions} onChange={(e) => setInstructions(e.target.value)} rows={2} />
          </label>
          <button
            type="button"
            disabled={act.busy}
            onClick={() =>
              void act.run(async () => {
                setResult("");
                const r = await postJson<{ tokens: { input: number; output: number } }>(`/api/deals/${enc(props.dealId)}/parse-doc`, {
                  filename: props.filename,
                  instructions,
                  effort: props.effort,
                });
                setResult(`Re-parsed (${r.tokens?.input ?? 0} in / ${r.tokens?.output ?? 0} out tokens).`);
                await props.onDone();
              })
            }
          >
            {act.busy ? "Re-parsing…" : "Re-parse document"}
          </button>
          {act.busy && <Spinner label="Waiting for the model…" />}
          {result && <p role="status">{result}</p>}
          <ErrorBox error={act.error} />
        </div>
      )}
    </li>
  );
}
