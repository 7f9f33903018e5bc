import { KeyboardEvent, MouseEvent, useRef } from "react";
import { ErrorBox, Link, Spinner, useLoad } from "../components/common";
import { navigate } from "../lib/router";
import { enc, getJson } from "../lib/api";
import { compactMoney, count, STAGE_LABELS, when } from "../lib/format";
import { DealInfo } from "../lib/types";
import { Documents } from "../deal/Documents";
import { Workspace } from "../deal/Workspace";
import { AnalysisTab } from "../deal/Analysis";
import { ScorecardTab } from "../deal/Scorecard";
import { Assumptions } from "../deal/Assumptions";
import { Exports } from "../deal/Exports";
import { Returns } from "../deal/Returns";

const TABS = [
  ["documents", "Documents"],
  ["workspace", "Workspace"],
  ["analysis", "Analysis"],
  ["returns", "Returns"],
  ["scorecard", "Scorecard"],
  ["assumptions", "Assumptions"],
  ["exports", "Exports"],
] as const;

// The deal's sections as a tab list: each tab is also a link (its own
// address, so it can be opened in a new window), arrow keys, Home and End
// move between tabs and open the one reached, and only the open tab is in
// the Tab order.
function DealTabs({ id, tab }: { id: string; tab: string }) {
  const refs = useRef<(HTMLAnchorElement | null)[]>([]);
  const href = (k: string) => `/deals/${enc(id)}/${k}`;
  const open = (i: number) => {
    refs.current[i]?.focus();
    navigate(href(TABS[i][0]));
  };
  const onKey = (e: KeyboardEvent<HTMLAnchorElement>, i: number) => {
    const last = TABS.length - 1;
    const to = e.key === "ArrowRight" ? (i === last ? 0 : i + 1) : e.key === "ArrowLeft" ? (i === 0 ? last : i - 1) : e.key === "Home" ? 0 : e.key === "End" ? last : -1;
    if (to < 0) return;
    e.preventDefault();
    open(to);
  };
  const onClick = (e: MouseEvent<HTMLAnchorElement>, k: string) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(href(k));
  };
  const known = TABS.some(([k]) => k === tab);
  return (
    <div className="tabs" role="tablist" aria-label="Deal sections">
      {TABS.map(([k, label], i) => {
        const selected = tab === k || (!known && i === 0);
        return (
          <a
            key={k}
            ref={(el) => {
              refs.current[i] = el;
            }}
            id={`deal-tab-${k}`}
            href={href(k)}
            role="tab"
            aria-selected={selected}
            aria-controls={selected ? "deal-tabpanel" : undefined}
            tabIndex={selected ? 0 : -1}
            onClick={(e) => onClick(e, k)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {label}
          </a>
        );
      })}
    </div>
  );
}

export default function DealPage({ id, tab, query = "" }: { id: string; tab: string; query?: string }) {
  const { data: deal, error, reload } = useLoad(() => getJson<DealInfo>(`/api/deals/${enc(id)}`), [id]);
  const history = deal?.stage_history ?? [];
  const params = new URLSearchParams(query);
  const current = TABS.some(([k]) => k === tab) ? tab : TABS[0][0];
  return (
    <section aria-labelledby="deal-title">
      <div className="page-head">
        <div>
          <p className="crumbs small">
            <Link to="/">Pipeline</Link> / deal {id}
          </p>
          <h1 id="deal-title">{deal ? deal.property_name || `Deal ${deal.id}` : "Deal"}</h1>
          {deal && (
            <p className="muted">
              {[deal.address, compactMoney(deal.asking_price), deal.units != null ? `${count(deal.units)} units` : null, deal.mode].filter(Boolean).join(" · ")}
            </p>
          )}
        </div>
        {deal && (
          <div className="stage-box">
            <span className={`stage stage-${deal.stage}`}>{STAGE_LABELS[deal.stage ?? "screening"] ?? deal.stage}</span>
            <details>
              <summary>Stage history</summary>
              <ol className="history small">
                {history.map((h, i) => (
                  <li key={i}>
                    {STAGE_LABELS[h.stage] ?? h.stage} — {when(h.entered)}
                  </li>
                ))}
              </ol>
            </details>
          </div>
        )}
      </div>
      <ErrorBox error={error} />
      {!deal && !error && <Spinner label="Loading the deal…" />}
      <DealTabs id={id} tab={current} />
      <div className="tab-body" role="tabpanel" id="deal-tabpanel" aria-labelledby={`deal-tab-${current}`}>
        {deal && current === "documents" && <Documents deal={deal} onChanged={reload} />}
        {deal && current === "workspace" && <Workspace dealId={id} focusDoc={params.get("doc") ?? undefined} focusUnit={params.get("unit") ?? undefined} focusCell={params.get("cell") ?? undefined} />}
        {deal && current === "analysis" && <AnalysisTab dealId={id} onChanged={reload} />}
        {deal && current === "returns" && <Returns deal={deal} />}
        {deal && current === "scorecard" && <ScorecardTab dealId={id} />}
        {deal && current === "assumptions" && <Assumptions dealId={id} />}
        {deal && current === "exports" && <Exports dealId={id} onChanged={reload} />}
      </div>
    </section>
  );
}
