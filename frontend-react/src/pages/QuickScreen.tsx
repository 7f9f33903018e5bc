import { useState } from "react";
import { Badge, ErrorBox, Spinner, useAction } from "../components/common";
import { FileDrop } from "../deal/Documents";
import { enc, postForm, postJson } from "../lib/api";
import { compactMoney, count, display, money, pct } from "../lib/format";
import { navigate } from "../lib/router";
import { DealInfo, Screen } from "../lib/types";

export default function QuickScreen() {
  const [file, setFile] = useState<File | null>(null);
  const [screen, setScreen] = useState<Screen | null>(null);
  const [note, setNote] = useState("");
  const act = useAction();
  const kc = (screen?.kill_card ?? {}) as Record<string, unknown>;
  const signal = typeof kc.signal === "string" ? kc.signal : null;
  const concerns = Array.isArray(kc.top_concerns) ? kc.top_concerns : [];

  const run = () =>
    act.run(async () => {
      if (!file) return;
      setNote("");
      const form = new FormData();
      form.append("file", file, file.name);
      setScreen(await postForm<Screen>("/api/quickscreen", form));
    });

  return (
    <section aria-labelledby="qs-title" className="stack">
      <h1 id="qs-title">Quick screen</h1>
      <div className="panel">
        <p className="muted">Drop an offering memorandum to get a one-page kill card without creating a deal.</p>
        <FileDrop multiple={false} label="Choose memorandum" onFiles={(f) => f[0] && setFile(f[0])} />
        {file && (
          <div className="row">
            <span>{file.name}</span>
            <button type="button" onClick={() => void run()} disabled={act.busy}>
              {act.busy ? "Screening…" : "Screen memorandum"}
            </button>
          </div>
        )}
        {act.busy && <Spinner label="Reading the memorandum and asking the model…" />}
        <ErrorBox error={act.error} />
        {note && <p role="status">{note}</p>}
      </div>
      {screen && (
        <article className="panel killcard" aria-labelledby="kc-title">
          <div className="row">
            <h2 id="kc-title">{display(kc.property_name ?? screen.filename)}</h2>
            {signal && (
              <Badge kind={signal.toLowerCase()} label={`Signal ${signal}`}>
                {signal}
              </Badge>
            )}
          </div>
          {typeof kc.error === "string" ? (
            <>
              <p className="error">{kc.error}</p>
              {typeof kc.raw === "string" && kc.raw && <pre>{kc.raw}</pre>}
            </>
          ) : (
            <>
              <p className="muted">{display(kc.location ?? "")}</p>
              <dl className="facts wide">
                <div><dt>Asking price</dt><dd>{compactMoney(kc.asking_price)}</dd></div>
                <div><dt>Units</dt><dd>{count(kc.unit_count)}</dd></div>
                <div><dt>Year built</dt><dd>{display(kc.year_built)}</dd></div>
                <div><dt>Price / unit</dt><dd>{money(kc.price_per_unit)}</dd></div>
                <div><dt>Price / SF</dt><dd>{money(kc.price_per_sf)}</dd></div>
                <div><dt>Broker cap</dt><dd>{pct(kc.broker_cap_rate, 2)}</dd></div>
                <div><dt>Estimated NOI</dt><dd>{money(kc.estimated_noi)}</dd></div>
                <div><dt>Going-in cap</dt><dd>{pct(kc.going_in_cap, 2)}</dd></div>
              </dl>
              {concerns.length > 0 && (
                <>
                  <h3>Top concerns</h3>
                  <ol>
                    {concerns.map((c, i) => (
                      <li key={i}>{display(c)}</li>
                    ))}
                  </ol>
                </>
              )}
              {kc.thesis != null && (
                <>
                  <h3>Thesis</h3>
                  <p>{display(kc.thesis)}</p>
                </>
              )}
            </>
          )}
          <div className="row">
            <button
              type="button"
              disabled={act.busy}
              onClick={() =>
                void act.run(async () => {
                  const d = await postJson<DealInfo>(`/api/quickscreen/${enc(screen.id)}/promote`);
                  navigate(`/deals/${enc(d.id)}`);
                })
              }
            >
              Promote to deal
            </button>
            <button
              type="button"
              className="secondary"
              disabled={act.busy}
              onClick={() =>
                void act.run(async () => {
                  await postJson(`/api/quickscreen/${enc(screen.id)}/discard`);
                  setScreen(null);
                  setFile(null);
                  setNote("Quick screen discarded.");
                })
              }
            >
              Discard
            </button>
          </div>
        </article>
      )}
    </section>
  );
}
