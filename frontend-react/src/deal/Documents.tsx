import { useId, useRef, useState } from "react";
import { ErrorBox, Link, Spinner, useAction } from "../components/common";
import { enc, getJson, postForm, postJson } from "../lib/api";
import { postStream } from "../lib/sse";
import { DOC_TYPES, docTypeLabel, guessDocType } from "../lib/format";
import { failedTies, ImportAnswer, ImportPreview, importLine, isImportable, isSkipped, UploadImport } from "../lib/importing";
import { DealInfo } from "../lib/types";
import { DifferencesTable, ImportPreviewView } from "./ImportPreview";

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

interface UploadAnswer {
  ok: boolean;
  filename: string;
  doc_type: string;
  import?: UploadImport;
}

let seq = 0;

// Each deal's latest imports outlive a visit to another tab; a model
// reading of a file replaces its import, so its line goes with it.
const lastImports = new Map<string, Record<string, UploadImport>>();

const filePath = (f: string) => f.split("/").map(enc).join("/");

// What came in from one import, or why nothing did, under the document.
function ImportLine({ result }: { result: UploadImport }) {
  if (isSkipped(result))
    return (
      <p className="import-line small muted" data-import="skipped">
        Not imported: {result.skipped}
      </p>
    );
  const failed = failedTies(result.ties).length > 0;
  return (
    <p className={`import-line small${failed ? " failed" : ""}`} data-import="imported">
      <strong>Imported:</strong> {importLine(result)}
      {result.warnings.length > 0 && (
        <span className="muted">
          {" "}
          · {result.warnings.length} warning{result.warnings.length === 1 ? "" : "s"}
        </span>
      )}
    </p>
  );
}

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
  // The latest import of each file: from its upload, the Import action or
  // the import of every table.
  const [imports, setImportsState] = useState<Record<string, UploadImport>>(() => lastImports.get(deal.id) ?? {});
  const setImports = (f: (m: Record<string, UploadImport>) => Record<string, UploadImport>) =>
    setImportsState((m) => {
      const next = f(m);
      lastImports.set(deal.id, next);
      return next;
    });
  const forget = (names: string[]) => setImports((m) => Object.fromEntries(Object.entries(m).filter(([k]) => !names.includes(k))));
  const [importNote, setImportNote] = useState("");
  const parse = useAction();
  const importAll = useAction();
  const docs = deal.documents ?? [];
  const noteImports = (list: [string, UploadImport][]) => setImports((m) => ({ ...m, ...Object.fromEntries(list) }));
  const importable = docs.filter((d) => isImportable(d.filename, d.doc_type));

  const add = (files: File[]) => setStaged((s) => [...s, ...files.map((file) => ({ key: ++seq, file, docType: "", pageRange: "" }))]);
  const update = (key: number, patch: Partial<Staged>) => setStaged((s) => s.map((x) => (x.key === key ? { ...x, ...patch } : x)));

  const uploadAll = async () => {
    const came: [string, UploadImport][] = [];
    setImportNote("");
    for (const item of staged) {
      update(item.key, { uploading: true, error: undefined });
      try {
        const form = new FormData();
        form.append("file", item.file, item.file.name);
        form.append("doc_type", item.docType);
        form.append("page_range", item.pageRange.trim());
        const r = await postForm<UploadAnswer>(`/api/deals/${enc(deal.id)}/upload`, form);
        if (r.import) came.push([r.filename, r.import]);
        else forget([r.filename]);
        setStaged((s) => s.filter((x) => x.key !== item.key));
      } catch (e) {
        // Keep the row with its choices so the analyst can retry.
        update(item.key, { uploading: false, error: e });
      }
    }
    noteImports(came);
    const read = came.filter(([, x]) => !isSkipped(x)).length;
    if (read > 0) setImportNote(`Imported ${read} document${read === 1 ? "" : "s"} from their tables, without the model.`);
    await onChanged();
  };

  const runImportAll = () =>
    importAll.run(async () => {
      setImportNote("");
      const r = await postJson<ImportAnswer>(`/api/deals/${enc(deal.id)}/import`);
      noteImports([...r.imported.map((x): [string, UploadImport] => [x.filename, x]), ...r.skipped.map((x): [string, UploadImport] => [x.filename, { skipped: x.reason }])]);
      setImportNote(`Imported ${r.imported.length} document${r.imported.length === 1 ? "" : "s"}${r.skipped.length ? `, skipped ${r.skipped.length}` : ""}.`);
      await onChanged();
    });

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
              const name = docs[i]?.filename;
              if (name !== undefined) forget([name]);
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
              <DocRow
                key={`${d.filename}-${i}`}
                dealId={deal.id}
                filename={d.filename}
                docType={d.doc_type}
                pageRange={d.page_range}
                effort={effort}
                imported={imports[d.filename]}
                onImported={(x) => noteImports([[d.filename, x]])}
                onParsed={() => forget([d.filename])}
                onDone={onChanged}
              />
            ))}
          </ul>
        )}
        {importNote && (
          <p role="status" className="small">
            {importNote} The figures are on the <Link to={`/deals/${enc(deal.id)}/returns`}>Returns tab</Link>.
          </p>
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
          {importable.length > 0 && (
            <button type="button" className="secondary" onClick={() => void runImportAll()} disabled={importAll.busy}>
              {importAll.busy ? "Importing…" : "Import rent rolls and T12s"}
            </button>
          )}
        </div>
        <ErrorBox error={importAll.error} />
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

function DocRow(props: {
  dealId: string;
  filename: string;
  docType: string;
  pageRange: string | null;
  effort: string;
  imported?: UploadImport;
  onImported: (x: UploadImport) => void;
  onParsed: () => void;
  onDone: () => Promise<void> | void;
}) {
  const [open, setOpen] = useState(false);
  const [instructions, setInstructions] = useState("");
  const [result, setResult] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [showPreview, setShowPreview] = useState(false);
  const act = useAction();
  const imp = useAction();
  const look = useAction();
  const idBase = useId();
  const base = `/api/deals/${enc(props.dealId)}`;
  const canImport = isImportable(props.filename, props.docType);

  const runImport = () =>
    imp.run(async () => {
      const r = await postJson<ImportAnswer>(`${base}/import`, { filenames: [props.filename] });
      const got = r.imported.find((x) => x.filename === props.filename);
      const skip = r.skipped.find((x) => x.filename === props.filename);
      if (got) props.onImported(got);
      else if (skip) props.onImported({ skipped: skip.reason });
      // A preview shown before this import is stale now.
      setPreview(null);
      setShowPreview(false);
      await props.onDone();
    });

  const togglePreview = () => {
    if (showPreview) {
      setShowPreview(false);
      return;
    }
    void look.run(async () => {
      setPreview(await getJson<ImportPreview>(`${base}/import/${filePath(props.filename)}`));
      setShowPreview(true);
    });
  };

  const imported = props.imported && !isSkipped(props.imported) ? props.imported : null;
  return (
    <li>
      <div className="row">
        <strong>{props.filename}</strong> <span className="tag">{docTypeLabel(props.docType)}</span>
        {props.pageRange && <span className="muted small">pages {props.pageRange}</span>}
        <a className="small" href={`${base}/raw/${filePath(props.filename)}`} download={props.filename}>
          Download original
        </a>
        {canImport && (
          <>
            <button type="button" className="link" disabled={imp.busy} onClick={() => void runImport()} aria-label={`Import ${props.filename}`}>
              {imp.busy ? "Importing…" : "Import"}
            </button>
            <button type="button" className="link" disabled={look.busy} aria-expanded={showPreview} onClick={togglePreview} aria-label={`Preview the import of ${props.filename}`}>
              {look.busy ? "Reading…" : "Preview import"}
            </button>
          </>
        )}
        <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)} aria-label={`Parse ${props.filename} with the model`}>
          Parse with model…
        </button>
      </div>
      {props.imported && <ImportLine result={props.imported} />}
      {imported?.differences && <DifferencesTable differences={imported.differences} caption={`Where the model's earlier reading of ${props.filename} and the import differ`} />}
      <ErrorBox error={imp.error ?? look.error} />
      {showPreview && preview && <ImportPreviewView dealId={props.dealId} preview={preview} idBase={idBase} />}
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
                const r = await postJson<{ tokens: { input: number; output: number } }>(`${base}/parse-doc`, {
                  filename: props.filename,
                  instructions,
                  effort: props.effort,
                });
                props.onParsed();
                setResult(
                  `Parsed with the model (${r.tokens?.input ?? 0} in / ${r.tokens?.output ?? 0} out tokens).${canImport ? " Import the file again to compare the two readings." : ""}`,
                );
                await props.onDone();
              })
            }
          >
            {act.busy ? "Parsing…" : "Parse with model"}
          </button>
          {act.busy && <Spinner label="Waiting for the model…" />}
          {result && <p role="status">{result}</p>}
          <ErrorBox error={act.error} />
        </div>
      )}
    </li>
  );
}
