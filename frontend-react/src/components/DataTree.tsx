import { display } from "../lib/format";

export interface SourceRef {
  type?: string;
  location?: unknown;
  text_snippet?: string;
}

export function refFor(refs: unknown, path: string[]): SourceRef | null {
  if (!refs || typeof refs !== "object") return null;
  const r = refs as Record<string, unknown>;
  const candidates = [path.join("."), path[path.length - 1]];
  for (const c of candidates) {
    const v = r[c];
    if (v && typeof v === "object") return v as SourceRef;
    if (typeof v === "string") return { location: v };
  }
  return null;
}

function RefTag({ src }: { src: SourceRef | unknown }) {
  const s = (src && typeof src === "object" ? src : { location: src }) as SourceRef;
  const loc = [s.type, display(s.location)].filter((x) => x && x !== "—").join(" ");
  return (
    <span className="ref" title={s.text_snippet ? `“${s.text_snippet}”` : undefined}>
      <span className="sr-only">Source: </span>
      {loc || "source"}
    </span>
  );
}

export function humanKey(k: string): string {
  return k.replace(/_/g, " ").replace(/^\w/, (c) => c.toUpperCase());
}

interface Props {
  value: unknown;
  refs: unknown;
  onPin?: (field: string, value: unknown) => void;
  path?: string[];
}

// Extracted data as a readable tree; a value's source reference sits beside
// it, and any leaf can be pinned for the document chat.
export function DataTree({ value, refs, onPin, path = [] }: Props) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const obj = value as Record<string, unknown>;
    const entries = Object.entries(obj).filter(([k]) => k !== "_source");
    return (
      <ul className="tree">
        {entries.map(([k, v]) => {
          const p = [...path, k];
          const leaf = v === null || typeof v !== "object";
          const nestedSrc = v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>)._source : undefined;
          const leafValue = nestedSrc !== undefined && "value" in (v as object) ? (v as Record<string, unknown>).value : undefined;
          const ref = refFor(refs, p);
          const isValueObj = leafValue !== undefined;
          return (
            <li key={k}>
              <span className="key">{humanKey(k)}</span>
              {(leaf || isValueObj) && <span className="val">{display(isValueObj ? leafValue : v)}</span>}
              {ref && <RefTag src={ref} />}
              {nestedSrc !== undefined && <RefTag src={nestedSrc} />}
              {(leaf || isValueObj) && onPin && (
                <button type="button" className="link pin" onClick={() => onPin(p.join("."), isValueObj ? leafValue : v)} aria-label={`Pin ${p.join(".")}`}>
                  Pin
                </button>
              )}
              {!leaf && !isValueObj && <DataTree value={v} refs={refs} onPin={onPin} path={p} />}
            </li>
          );
        })}
      </ul>
    );
  }
  if (Array.isArray(value)) {
    const shown = value.slice(0, 200);
    return (
      <ol className="tree" start={0}>
        {shown.map((v, i) => {
          const p = [...path, String(i)];
          const leaf = v === null || typeof v !== "object";
          return (
            <li key={i}>
              {leaf ? (
                <>
                  <span className="val">{display(v)}</span>
                  {onPin && (
                    <button type="button" className="link pin" onClick={() => onPin(p.join("."), v)} aria-label={`Pin ${p.join(".")}`}>
                      Pin
                    </button>
                  )}
                </>
              ) : (
                <DataTree value={v} refs={refs} onPin={onPin} path={p} />
              )}
            </li>
          );
        })}
        {value.length > shown.length && <li className="muted">{value.length - shown.length} more</li>}
      </ol>
    );
  }
  return <span className="val">{display(value)}</span>;
}
