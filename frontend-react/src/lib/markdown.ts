// A small Markdown reader for the model's analysis text: headings, lists,
// tables, rules, fenced code and inline bold/italic/code. It builds plain
// data, never HTML, so model text can never inject markup into the page.

export type Inline = { t: "text" | "strong" | "em" | "code"; v: string };
export type Block =
  | { k: "h"; level: number; text: Inline[]; raw: string }
  | { k: "p"; text: Inline[] }
  | { k: "ul" | "ol"; items: Inline[][] }
  | { k: "table"; head: Inline[][]; rows: Inline[][][] }
  | { k: "code"; text: string }
  | { k: "hr" };

export function parseInline(s: string): Inline[] {
  const out: Inline[] = [];
  const re = /(\*\*[^*]+\*\*|__[^_]+__|`[^`]+`|\*[^*\s][^*]*\*)/g;
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(s))) {
    if (m.index > last) out.push({ t: "text", v: s.slice(last, m.index) });
    const tok = m[0];
    if (tok.startsWith("**") || tok.startsWith("__")) out.push({ t: "strong", v: tok.slice(2, -2) });
    else if (tok.startsWith("`")) out.push({ t: "code", v: tok.slice(1, -1) });
    else out.push({ t: "em", v: tok.slice(1, -1) });
    last = m.index + tok.length;
  }
  if (last < s.length) out.push({ t: "text", v: s.slice(last) });
  return out;
}

const cells = (line: string) =>
  line
    .trim()
    .replace(/^\|/, "")
    .replace(/\|$/, "")
    .split("|")
    .map((c) => parseInline(c.trim()));

const isTableRule = (l: string) => /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/.test(l);

export function parseMarkdown(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    if (para.length) blocks.push({ k: "p", text: parseInline(para.join(" ")) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const trimmed = line.trim();
    if (!trimmed) {
      flush();
      continue;
    }
    if (trimmed.startsWith("```")) {
      flush();
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith("```")) body.push(lines[i++]);
      blocks.push({ k: "code", text: body.join("\n") });
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(trimmed);
    if (h) {
      flush();
      const raw = h[2].trim();
      blocks.push({ k: "h", level: h[1].length, text: parseInline(raw), raw });
      continue;
    }
    if (i + 1 < lines.length && /^[A-Z][A-Z &/\-()]+$/.test(trimmed) && /^[=-]{3,}/.test(lines[i + 1].trim())) {
      flush();
      blocks.push({ k: "h", level: 2, text: [{ t: "text", v: trimmed }], raw: trimmed });
      i++;
      continue;
    }
    if (/^(-{3,}|\*{3,}|_{3,})$/.test(trimmed)) {
      flush();
      blocks.push({ k: "hr" });
      continue;
    }
    if (trimmed.startsWith("|") && i + 1 < lines.length && isTableRule(lines[i + 1])) {
      flush();
      const head = cells(trimmed);
      const rows: Inline[][][] = [];
      i += 2;
      while (i < lines.length && lines[i].trim().startsWith("|")) rows.push(cells(lines[i++]));
      i--;
      blocks.push({ k: "table", head, rows });
      continue;
    }
    const li = /^([-*+]|\d+[.)])\s+(.*)$/.exec(trimmed);
    if (li) {
      flush();
      const kind = /^\d/.test(li[1]) ? "ol" : "ul";
      const items: Inline[][] = [parseInline(li[2])];
      while (i + 1 < lines.length) {
        const n = /^([-*+]|\d+[.)])\s+(.*)$/.exec(lines[i + 1].trim());
        if (!n || (/^\d/.test(n[1]) ? "ol" : "ul") !== kind) break;
        items.push(parseInline(n[2]));
        i++;
      }
      blocks.push({ k: kind, items });
      continue;
    }
    para.push(trimmed);
  }
  flush();
  return blocks;
}

// Cuts inline parts at the given [start, end) ranges of their joined text,
// so that a range can be wrapped in a mark; each piece carries the index of
// the range it falls in, or -1.
export type Piece = Inline & { mark: number };
export function cutAtRanges(parts: Inline[], ranges: [number, number][]): Piece[] {
  const cuts = new Set<number>();
  for (const [a, b] of ranges) {
    cuts.add(a);
    cuts.add(b);
  }
  const markAt = (i: number) => ranges.findIndex(([a, b]) => i >= a && i < b);
  const out: Piece[] = [];
  let at = 0;
  for (const p of parts) {
    let start = 0;
    for (let i = 1; i <= p.v.length; i++) {
      if (i === p.v.length || cuts.has(at + i)) {
        if (i > start) out.push({ t: p.t, v: p.v.slice(start, i), mark: markAt(at + start) });
        start = i;
      }
    }
    at += p.v.length;
  }
  return out;
}
