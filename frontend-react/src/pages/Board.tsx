import { DragEvent, FormEvent, memo, useLayoutEffect, useState } from "react";
import { ErrorBox, Link, Spinner, useAction, useLoad, Badge } from "../components/common";
import { getJson, patchJson, postJson } from "../lib/api";
import { compactMoney, count, docTypeLabel, money, pct, STAGE_LABELS, STAGES } from "../lib/format";
import { navigate } from "../lib/router";
import { DealInfo, Pipeline, PipelineCard } from "../lib/types";

const DOC_MARK: Record<string, string> = { parsed: "✓", missing: "✗", optional: "○" };

// The stage picker is made only when asked for: two hundred native selects
// cost more to build than the rest of the board.
function MoveControl({ name, stage, onMove }: { name: string; stage: string; onMove: (stage: string) => void }) {
  const [open, setOpen] = useState(false);
  if (!open)
    return (
      <button type="button" className="link small move" aria-label={`Move ${name} to another stage`} onClick={() => setOpen(true)}>
        Move…
      </button>
    );
  return (
    <label className="move small">
      Move to
      <select
        autoFocus
        value={stage}
        aria-label={`Stage of ${name}`}
        onChange={(e) => {
          setOpen(false);
          onMove(e.target.value);
        }}
        onBlur={() => setOpen(false)}
      >
        {STAGES.map((s) => (
          <option key={s} value={s}>
            {STAGE_LABELS[s]}
          </option>
        ))}
      </select>
    </label>
  );
}

const Card = memo(function Card({ card, onMove }: { card: PipelineCard; onMove: (id: string, stage: string) => void }) {
  const name = card.property_name || `Deal ${card.id}`;
  return (
    <article
      className="card"
      draggable
      data-deal-id={card.id}
      onDragStart={(e) => {
        e.dataTransfer.setData("text/plain", card.id);
        e.dataTransfer.effectAllowed = "move";
      }}
      aria-label={name}
    >
      <header>
        <Link to={`/deals/${encodeURIComponent(card.id)}`} className="card-title">
          {name}
        </Link>
        <span className="badges">
          {card.recommendation && (
            <Badge kind={card.recommendation.toLowerCase()} label={`Recommendation ${card.recommendation}`}>
              {card.recommendation}
            </Badge>
          )}
          {card.grade && (
            <Badge kind={`grade grade-${card.grade}`} label={`Grade ${card.grade}`}>
              {card.grade}
            </Badge>
          )}
        </span>
      </header>
      {card.address && <p className="muted small">{card.address}</p>}
      <dl className="facts">
        <div><dt>Price</dt><dd>{compactMoney(card.asking_price)}</dd></div>
        <div><dt>Units</dt><dd>{count(card.units)}</dd></div>
        <div><dt>$/unit</dt><dd>{money(card.price_per_unit)}</dd></div>
        <div><dt>Occupancy</dt><dd>{pct(card.occupancy_rate)}</dd></div>
        <div><dt>Broker cap</dt><dd>{pct(card.broker_cap_rate, 2)}</dd></div>
      </dl>
      <ul className="checklist" aria-label="Documents">
        {Object.entries(card.doc_status || {}).map(([t, s]) => (
          <li key={t} className={`doc-${s}`} title={`${docTypeLabel(t)}: ${s}`}>
            <span aria-hidden="true">{DOC_MARK[s] ?? "·"}</span> {docTypeLabel(t)} <span className="sr-only">{s}</span>
          </li>
        ))}
      </ul>
      <MoveControl name={name} stage={card.stage} onMove={(stage) => onMove(card.id, stage)} />
    </article>
  );
});

function NewDealForm({ onCreated }: { onCreated: (d: DealInfo) => void }) {
  const [f, setF] = useState({ property_name: "", address: "", asking_price: "", units: "", notes: "" });
  const act = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void act.run(async () => {
      const body: Record<string, unknown> = { property_name: f.property_name, address: f.address, notes: f.notes };
      // A figure that does not read as a number goes as typed, so the
      // server names the field it refuses.
      const num = (s: string) => {
        const n = Number(s.replace(/[$,\s]/g, ""));
        return Number.isFinite(n) ? n : s;
      };
      if (f.asking_price.trim()) body.asking_price = num(f.asking_price);
      if (f.units.trim()) body.units = num(f.units);
      const d = await postJson<DealInfo>("/api/deals", body);
      onCreated(d);
    });
  };
  const field = (k: keyof typeof f, label: string, type = "text") => (
    <label>
      {label}
      <input type={type} inputMode={type === "text" ? undefined : "decimal"} value={f[k]} onChange={(e) => setF({ ...f, [k]: e.target.value })} />
    </label>
  );
  return (
    <form className="panel new-deal" onSubmit={submit} aria-label="New deal">
      <h2>New deal</h2>
      <div className="grid-form">
        {field("property_name", "Property name")}
        {field("address", "Address")}
        {field("asking_price", "Asking price ($)", "text")}
        {field("units", "Units", "text")}
        {field("notes", "Notes")}
      </div>
      <button type="submit" disabled={act.busy}>
        {act.busy ? "Creating…" : "Create deal"}
      </button>
      <ErrorBox error={act.error} />
    </form>
  );
}

export function Board() {
  const { data, error, loading, reload, setData } = useLoad(async () => {
    const p = await getJson<Pipeline>("/api/pipeline");
    performance.mark("board-data");
    return p;
  }, []);
  const move = useAction();
  const demo = useAction();
  const [showNew, setShowNew] = useState(false);
  const [over, setOver] = useState<string | null>(null);

  const moveCard = (id: string, stage: string) => {
    if (!data) return;
    const from = STAGES.find((s) => (data[s] || []).some((c) => c.id === id));
    if (!from || from === stage) return;
    const card = data[from].find((c) => c.id === id)!;
    const before = data;
    // Move at once; put it back if the server refuses.
    setData({ ...data, [from]: data[from].filter((c) => c.id !== id), [stage]: [...(data[stage] || []), { ...card, stage }] });
    void move.run(async () => {
      try {
        await patchJson(`/api/deals/${encodeURIComponent(id)}/stage`, { stage });
      } catch (e) {
        setData(before);
        throw e;
      }
    });
  };

  const onDrop = (stage: string) => (e: DragEvent) => {
    e.preventDefault();
    setOver(null);
    const id = e.dataTransfer.getData("text/plain");
    if (id) moveCard(id, stage);
  };

  // Marks how long the board takes from its data to the first paint.
  useLayoutEffect(() => {
    if (!data || !performance.getEntriesByName("board-data").length) return;
    // The frame callback runs before the paint; the task after it, after.
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.measure("board-render", "board-data");
        performance.clearMarks("board-data");
      }),
    );
  }, [data]);

  const total = data ? STAGES.reduce((n, s) => n + (data[s]?.length ?? 0), 0) : 0;

  return (
    <section aria-labelledby="board-title">
      <div className="page-head">
        <h1 id="board-title">Pipeline</h1>
        <div className="actions">
          <button type="button" onClick={() => setShowNew(!showNew)} aria-expanded={showNew}>
            New deal
          </button>
          <button type="button" className="secondary" onClick={() => void reload()}>
            Refresh
          </button>
        </div>
      </div>
      {showNew && <NewDealForm onCreated={(d) => navigate(`/deals/${encodeURIComponent(d.id)}`)} />}
      <ErrorBox error={error} />
      <ErrorBox error={move.error} />
      {loading && !data && <Spinner label="Loading the pipeline…" />}
      {data && total === 0 && (
        <div className="panel empty">
          <p>No deals yet. Create one, or load the demo deal to look around.</p>
          <button
            type="button"
            disabled={demo.busy}
            onClick={() =>
              void demo.run(async () => {
                const r = await postJson<{ dealId: string }>("/api/demo/create");
                await reload();
                navigate(`/deals/${encodeURIComponent(r.dealId)}`);
              })
            }
          >
            {demo.busy ? "Loading…" : "Load demo deal"}
          </button>
          <ErrorBox error={demo.error} />
        </div>
      )}
      {data && (
        <div className="board">
          {STAGES.map((s) => (
            <section
              key={s}
              className={`column${over === s ? " over" : ""}`}
              data-stage={s}
              aria-label={`${STAGE_LABELS[s]} column`}
              onDragOver={(e) => {
                e.preventDefault();
                e.dataTransfer.dropEffect = "move";
                if (over !== s) setOver(s);
              }}
              onDragLeave={() => setOver(null)}
              onDrop={onDrop(s)}
            >
              <h2>
                {STAGE_LABELS[s]} <span className="count">{data[s]?.length ?? 0}</span>
              </h2>
              {(data[s] || []).map((c) => (
                <Card key={c.id} card={c} onMove={moveCard} />
              ))}
            </section>
          ))}
        </div>
      )}
    </section>
  );
}
