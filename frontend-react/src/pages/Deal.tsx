import { ErrorBox, Link, Spinner, useLoad } from "../components/common";
import { enc, getJson } from "../lib/api";
import { compactMoney, count, STAGE_LABELS, when } from "../lib/format";
import { DealInfo } from "../lib/types";
import { Documents } from "../deal/Documents";
import { Workspace } from "../deal/Workspace";
import { AnalysisTab } from "../deal/Analysis";
import { ScorecardTab } from "../deal/Scorecard";
import { Assumptions } from "../deal/Assumptions";
import { Exports } from "../deal/Exports";

const TABS = [
  ["documents", "Documents"],
  ["workspace", "Workspace"],
  ["analysis", "Analysis"],
  ["scorecard", "Scorecard"],
  ["assumptions", "Assumptions"],
  ["exports", "Exports"],
] as const;

export default function DealPage({ id, tab }: { id: string; tab: string }) {
  const { data: deal, error, reload } = useLoad(() => getJson<DealInfo>(`/api/deals/${enc(id)}`), [id]);
  const history = deal?.stage_history ?? [];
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
      <nav className="tabs" aria-label="Deal sections">
        {TABS.map(([k, label]) => (
          <Link key={k} to={`/deals/${enc(id)}/${k}`} aria-current={tab === k ? "page" : undefined}>
            {label}
          </Link>
        ))}
      </nav>
      {deal && (
        <div className="tab-body">
          {tab === "documents" && <Documents deal={deal} onChanged={reload} />}
          {tab === "workspace" && <Workspace dealId={id} />}
          {tab === "analysis" && <AnalysisTab dealId={id} onChanged={reload} />}
          {tab === "scorecard" && <ScorecardTab dealId={id} />}
          {tab === "assumptions" && <Assumptions dealId={id} />}
          {tab === "exports" && <Exports dealId={id} onChanged={reload} />}
        </div>
      )}
    </section>
  );
}
