import { ReactNode, useCallback, useEffect, useState, MouseEvent } from "react";
import { ApiError } from "../lib/api";
import { navigate } from "../lib/router";
import { cutAtRanges, Inline, parseMarkdown } from "../lib/markdown";
import { findSentence } from "../lib/underwriting";
import { slug } from "../lib/format";

export function Link(props: { to: string; children: ReactNode; className?: string; "aria-current"?: "page" | undefined; "aria-label"?: string }) {
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(props.to);
  };
  return (
    <a href={props.to} className={props.className} onClick={onClick} aria-current={props["aria-current"]} aria-label={props["aria-label"]}>
      {props.children}
    </a>
  );
}

// Shows the server's message (and each problem of a refused body) next to
// the control the analyst used.
export function ErrorBox({ error }: { error: unknown }) {
  if (!error) return null;
  const e = error as Error;
  const problems = error instanceof ApiError ? error.problems : [];
  return (
    <div className="error" role="alert">
      <span>{e.message || String(error)}</span>
      {problems.length > 0 && (
        <ul>
          {problems.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <span className="spinner" role="status">
      <span className="dot" aria-hidden="true" /> {label}
    </span>
  );
}

// Loads a resource and keeps its error; `reload` fetches again.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const fn = useCallback(load, deps);
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      setData(await fn());
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setLoading(false);
    }
  }, [fn]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, loading, reload, setData };
}

// Runs one action at a time and keeps its error for display.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = useCallback(async (fn: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, setError };
}

function InlineText({ parts }: { parts: Inline[] }) {
  return (
    <>
      {parts.map((p, i) =>
        p.t === "strong" ? <strong key={i}>{p.v}</strong> : p.t === "em" ? <em key={i}>{p.v}</em> : p.t === "code" ? <code key={i}>{p.v}</code> : <span key={i}>{p.v}</span>,
      )}
    </>
  );
}

// A sentence to mark in rendered text, with the note shown after it.
export interface TextMark {
  sentence: string;
  note: string;
}

function Piece({ t, v }: Inline) {
  return t === "strong" ? <strong>{v}</strong> : t === "em" ? <em>{v}</em> : t === "code" ? <code>{v}</code> : <>{v}</>;
}

function FlagNote({ note }: { note: string }) {
  return (
    <span className="fig-note">
      <span aria-hidden="true">⚑ </span>
      <span className="sr-only">Figure check: </span>
      {note}
    </span>
  );
}

// Inline text with each marked sentence it holds wrapped in <mark> and
// followed by its note.
function MarkedText({ parts, marks }: { parts: Inline[]; marks: TextMark[] }) {
  const text = parts.map((p) => p.v).join("");
  const found: { range: [number, number]; note: string }[] = [];
  for (const m of marks) {
    const r = findSentence(text, m.sentence);
    if (r && !found.some((f) => f.range[0] < r[1] && r[0] < f.range[1])) found.push({ range: r, note: m.note });
  }
  if (found.length === 0) return <InlineText parts={parts} />;
  const pieces = cutAtRanges(
    parts,
    found.map((f) => f.range),
  );
  const out: ReactNode[] = [];
  for (let i = 0; i < pieces.length; ) {
    const m = pieces[i].mark;
    let j = i;
    while (j < pieces.length && pieces[j].mark === m) j++;
    const group = pieces.slice(i, j).map((p, k) => <Piece key={k} t={p.t} v={p.v} />);
    if (m < 0) out.push(<span key={i}>{group}</span>);
    else
      out.push(
        <span key={i} className="flagged">
          <mark>{group}</mark> <FlagNote note={found[m].note} />
        </span>,
      );
    i = j;
  }
  return <>{out}</>;
}

export function Markdown({ text, anchors = false, marks = [] }: { text: string; anchors?: boolean; marks?: TextMark[] }) {
  const blocks = parseMarkdown(text);
  const rowMark = (cells: Inline[][]) => {
    const row = cells.map((c) => c.map((p) => p.v).join("")).join(" ");
    return marks.find((m) => findSentence(row, m.sentence) !== null);
  };
  return (
    <div className="md">
      {blocks.map((b, i) => {
        switch (b.k) {
          case "h": {
            const Tag = (`h${Math.min(6, b.level + 1)}`) as "h2";
            return (
              <Tag key={i} id={anchors && b.level <= 2 ? slug(b.raw) : undefined}>
                <InlineText parts={b.text} />
              </Tag>
            );
          }
          case "p":
            return (
              <p key={i}>
                <MarkedText parts={b.text} marks={marks} />
              </p>
            );
          case "ul":
          case "ol": {
            const Tag = b.k;
            return (
              <Tag key={i}>
                {b.items.map((it, j) => (
                  <li key={j}>
                    <MarkedText parts={it} marks={marks} />
                  </li>
                ))}
              </Tag>
            );
          }
          case "table":
            return (
              <div className="table-wrap" key={i}>
                <table>
                  <thead>
                    <tr>
                      {b.head.map((c, j) => (
                        <th key={j}>
                          <InlineText parts={c} />
                        </th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {b.rows.map((r, j) => {
                      const m = rowMark(r);
                      return (
                        <tr key={j} className={m ? "flagged" : undefined}>
                          {r.map((c, k) => (
                            <td key={k}>
                              {m && k === 0 ? (
                                <mark>
                                  <InlineText parts={c} />
                                </mark>
                              ) : (
                                <InlineText parts={c} />
                              )}
                              {m && k === r.length - 1 && (
                                <>
                                  {" "}
                                  <FlagNote note={m.note} />
                                </>
                              )}
                            </td>
                          ))}
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            );
          case "code":
            return <pre key={i}>{b.text}</pre>;
          case "hr":
            return <hr key={i} />;
        }
      })}
    </div>
  );
}

export function Badge({ kind, children, label }: { kind: string; children: ReactNode; label?: string }) {
  return (
    <span className={`badge badge-${kind}`} title={label} aria-label={label}>
      {children}
    </span>
  );
}
