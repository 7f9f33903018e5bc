import { ErrorBox, Spinner, useLoad } from "../components/common";
import { enc, getJson } from "../lib/api";
import { Scorecard } from "../lib/types";

export function ScorecardTab({ dealId }: { dealId: string }) {
  const { data, error } = useLoad(() => getJson<Scorecard>(`/api/deals/${enc(dealId)}/scorecard`), [dealId]);
  if (error) return <ErrorBox error={error} />;
  if (!data) return <Spinner label="Scoring…" />;
  return (
    <div className="stack">
      <section className="panel score-head" aria-label="Overall">
        <div className={`grade-big grade-${data.grade}`} aria-label={`Grade ${data.grade}`}>
          {data.grade}
        </div>
        <div>
          <p>
            <span className={`light light-${data.overall}`} aria-hidden="true" /> <strong>{data.recommendation}</strong>
          </p>
          <p className="muted small">Weighted score {data.numeric_score.toFixed(2)} of 3</p>
        </div>
      </section>
      <ul className="dimensions">
        {data.dimensions.map((d) => (
          <li key={d.key} className={`panel dim dim-${d.score}`}>
            <h3>
              <span className={`light light-${d.score}`} aria-hidden="true" /> {d.label}
              <span className="status">{d.status}</span>
            </h3>
            <p>{d.summary}</p>
            {d.details && <p className="muted small">{d.details}</p>}
          </li>
        ))}
      </ul>
    </div>
  );
}
