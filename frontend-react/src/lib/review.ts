// Text operations of the review: editing one section of the analysis,
// recording what changed, and folding a rewrite back into the text.
import { splitSections } from "./format";

// Where a section's body lies in the text: after its heading (the first one
// with that title), up to the next heading.
function headingPositions(text: string): { title: string; headStart: number; bodyStart: number }[] {
  const out: { title: string; headStart: number; bodyStart: number }[] = [];
  const lines = text.split("\n");
  let pos = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith("## ")) {
      out.push({ title: line.slice(3).trim(), headStart: pos, bodyStart: pos + line.length + 1 });
    } else if (i + 1 < lines.length && /^[A-Z][A-Z &/\-()]+$/.test(line.trim()) && /^[=-]{3,}/.test(lines[i + 1].trim())) {
      const t = splitSections(`${line}\n${lines[i + 1]}\nx`)[0][0];
      out.push({ title: t, headStart: pos, bodyStart: pos + line.length + 1 + lines[i + 1].length + 1 });
      pos += line.length + 1;
      i++;
    }
    pos += line.length + 1;
  }
  return out;
}

export function replaceSection(text: string, title: string, newBody: string): string {
  const heads = headingPositions(text);
  let start: number;
  let end: number;
  if (title === "General" && !heads.some((h) => h.title === "General")) {
    start = 0;
    end = heads.length ? heads[0].headStart : text.length;
  } else {
    const i = heads.findIndex((h) => h.title === title);
    if (i < 0) return text.length ? `${text.replace(/\s*$/, "")}\n\n## ${title}\n\n${newBody}\n` : `## ${title}\n\n${newBody}\n`;
    start = Math.min(heads[i].bodyStart, text.length);
    end = i + 1 < heads.length ? heads[i + 1].headStart : text.length;
  }
  const before = text.slice(0, start);
  const after = text.slice(end);
  const lead = before.length && !before.endsWith("\n") ? "\n" : "";
  return `${before}${lead}${newBody.trim()}\n${after.length ? "\n" : ""}${after}`;
}

// The changed stretch between two versions of a text, trimmed to whole
// words, so an edit records "6.5%" -> "7.25%" rather than two whole sections.
export function changedSpan(oldText: string, newText: string): { old_value: string; new_value: string } {
  if (oldText === newText) return { old_value: "", new_value: "" };
  let p = 0;
  while (p < oldText.length && p < newText.length && oldText[p] === newText[p]) p++;
  let s = 0;
  while (s < oldText.length - p && s < newText.length - p && oldText[oldText.length - 1 - s] === newText[newText.length - 1 - s]) s++;
  // Widen to whole words when the change starts or ends inside one.
  const word = (c: string | undefined) => c !== undefined && /\S/.test(c);
  if (word(oldText[p - 1]) && (word(oldText[p]) || word(newText[p]))) while (p > 0 && word(oldText[p - 1])) p--;
  const oe = oldText.length - s;
  const ne = newText.length - s;
  if (word(oldText[oe]) && (word(oldText[oe - 1]) || word(newText[ne - 1]))) while (s > 0 && word(oldText[oldText.length - s])) s--;
  return { old_value: oldText.slice(p, oldText.length - s).trim(), new_value: newText.slice(p, newText.length - s).trim() };
}

// Folds a rewrite into the analysis: the whole text when no section was
// chosen; otherwise each chosen section the rewrite returned under its own
// heading, or, for a single chosen section, the whole answer as its body.
export function mergeRewrite(full: string, chosen: string[], rewritten: string): string {
  if (chosen.length === 0) return rewritten;
  const parts = new Map(splitSections(rewritten));
  const matched = chosen.filter((t) => parts.has(t));
  if (matched.length === 0) {
    return chosen.length === 1 ? replaceSection(full, chosen[0], rewritten) : full;
  }
  let out = full;
  for (const t of matched) out = replaceSection(out, t, parts.get(t) ?? "");
  return out;
}
