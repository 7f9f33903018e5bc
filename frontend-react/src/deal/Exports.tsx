import { useState } from "react";
import { ErrorBox, Spinner, useAction, useLoad } from "../components/common";
import { RawView } from "../components/RawView";
import { downloadFile, enc, getJson, patchJson, postJson } from "../lib/api";
import { when } from "../lib/format";
import { ExportEntry, RawContent } from "../lib/types";

const REVIEW = [
  ["draft", "Draft"],
  ["analyst_reviewed", "Analyst reviewed"],
  ["ready_for_ic", "Ready for IC"],
];

export function Exports({ dealId, onChanged }: { dealId: string; onChanged: () => Promise<void> | void }) {
  const base = `/api/deals/${enc(dealId)}`;
  const { data, error, reload } = useLoad(() => getJson<ExportEntry[]>(`${base}/exports`), [dealId]);
  const act = useAction();
  const [note, setNote] = useState("");
  const [preview, setPreview] = useState<{ title: string; raw: RawContent } | null>(null);

  const generate = (types: string[]) =>
    act.run(async () => {
      setNote("");
      const r = await postJson<{ generated: { type: string; filename: string; size: number }[] }>(`${base}/generate-exports`, { types });
      setNote(`Generated ${r.generated.map((g) => g.filename).join(", ")}.`);
      await reload();
      await onChanged();
    });

  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Loading exports…" />;
  return (
    <div className="stack">
      <section className="panel" aria-labelledby="exports-title">
        <div className="row">
          <h2 id="exports-title">Deliverables</h2>
          {/* Every listed type by name: the server's default set leaves the IC package out. */}
          <button type="button" onClick={() => void generate(data.map((x) => x.type))} disabled={act.busy}>
            {act.busy ? "Working…" : "Generate all"}
          </button>
          <button
            type="button"
            className="secondary"
            disabled={act.busy}
            onClick={() =>
              void act.run(async () => {
                const name = await downloadFile(`${base}/export/ic-memo/pdf`, "POST", "memo.pdf");
                setNote(`Downloaded ${name}.`);
                await reload();
              })
            }
          >
            Memo PDF
          </button>
        </div>
        {act.busy && <Spinner label="Generating…" />}
        {note && <p role="status">{note}</p>}
        <ErrorBox error={act.error} />
        <div className="table-wrap">
          <table className="exports">
            <thead>
              <tr>
                <th>Deliverable</th>
                <th>State</th>
                <th>Review status</th>
                <th>Actions</th>
              </tr>
            </thead>
            <tbody>
              {data.map((x) => (
                <tr key={x.type} data-type={x.type}>
                  <th scope="row">
                    {x.title} <span className="tag">{x.format}</span>
                    <div className="muted small">{x.description}</div>
                  </th>
                  <td>
                    {x.status === "generated" ? (
                      <>
                        <span className="ok">Generated</span>
                        <div className="muted small">
                          {x.filename} · {when(x.generated_at)}
                        </div>
                      </>
                    ) : (
                      <span className="muted">Not generated</span>
                    )}
                  </td>
                  <td>
                    <select
                      aria-label={`Review status of ${x.title}`}
                      value={x.review_status}
                      onChange={(e) =>
                        void act.run(async () => {
                          await patchJson(`${base}/exports/${enc(x.type)}/status`, { status: e.target.value });
                          await reload();
                        })
                      }
                    >
                      {REVIEW.map(([v, l]) => (
                        <option key={v} value={v}>
                          {l}
                        </option>
                      ))}
                      {!REVIEW.some(([v]) => v === x.review_status) && <option value={x.review_status}>{x.review_status}</option>}
                    </select>
                  </td>
                  <td className="actions">
                    <button type="button" className="secondary" disabled={act.busy} onClick={() => void generate([x.type])} aria-label={`Generate ${x.title}`}>
                      Generate
                    </button>
                    <button
                      type="button"
                      className="secondary"
                      disabled={act.busy}
                      aria-label={`Download ${x.title}`}
                      onClick={() =>
                        void act.run(async () => {
                          const name = await downloadFile(`${base}/export/${enc(x.type)}`, "POST", `${x.type}.${x.format}`);
                          setNote(`Downloaded ${name}.`);
                          await reload();
                          await onChanged();
                        })
                      }
                    >
                      Download
                    </button>
                    <button
                      type="button"
                      className="secondary"
                      disabled={act.busy || x.status !== "generated"}
                      aria-label={`Preview ${x.title}`}
                      onClick={() =>
                        void act.run(async () => {
                          const raw = await getJson<RawContent>(`${base}/export-preview/${enc(x.type)}`);
                          setPreview({ title: x.title, raw });
                        })
                      }
                    >
                      Preview
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </section>
      {preview && (
        <section className="panel" aria-labelledby="preview-title">
          <div className="row">
            <h2 id="preview-title">Preview: {preview.title}</h2>
            <button type="button" className="secondary" onClick={() => setPreview(null)}>
              Close preview
            </button>
          </div>
          <RawView raw={preview.raw} />
        </section>
      )}
    </div>
  );
}
