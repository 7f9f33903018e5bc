import { describe, expect, it } from "vitest";
import { bestIndex, guessDocType, pct, splitSections } from "./format";

describe("guessDocType", () => {
  it.each([
    ["T12 Operating Statement.xlsx", "t12"],
    ["trailing twelve.pdf", "t12"],
    ["Rent Roll 2024.xlsx", "rent_roll"],
    ["roll-of-rents.csv", "rent_roll"],
    ["Offering Memorandum.pdf", "om"],
    ["income statement.xlsx", "om"],
    ["proforma.xlsx", "pro_forma"],
    ["lease abstracts.docx", "lease_abstracts"],
    ["inspection report.pdf", "pcr"],
    ["photo.png", "unknown"],
  ])("%s is %s", (name, type) => {
    expect(guessDocType(name)).toBe(type);
  });
});

describe("bestIndex", () => {
  it.each([
    [[5_000_000, 4_000_000, null], false, 1],
    [[0.055, 0.061], true, 1],
    [[10, 10], true, -1],
    [[null, 12], true, -1],
    [["underwriting", "reviewed"], undefined, -1],
    [[100, 90, 120], true, 2],
  ])("%j higher_is_better=%s -> %i", (values, hib, idx) => {
    expect(bestIndex(values, hib as boolean | undefined)).toBe(idx);
  });
});

describe("pct", () => {
  it.each([
    [0.945, 1, "94.5%"],
    [94.5, 1, "94.5%"],
    [0.0625, 2, "6.25%"],
    [null, 1, "—"],
  ])("%s", (v, d, s) => expect(pct(v, d)).toBe(s));
});

describe("splitSections", () => {
  it.each([
    ["no heading", "just text\n", [["General", "just text"]]],
    ["empty text", "", [["General", ""]]],
    ["hash headings", "intro\n## Summary\nBuy it.\n## Risks\n- a\n- b", [["General", "intro"], ["Summary", "Buy it."], ["Risks", "- a\n- b"]]],
    ["underlined capitals", "KEY METRICS TABLE\n=====\nrows\nSTRESS-TEST (BEAR)\n---\nbad", [["Key Metrics Table", "rows"], ["Stress-Test (Bear)", "bad"]]],
    ["heading then heading", "## A\n## B\nx", [["B", "x"]]],
    ["repeated title keeps first place", "## A\none\n## B\ntwo\n## A\nthree", [["A", "three"], ["B", "two"]]],
    ["not headings", "### three\n#one\n##two", [["General", "### three\n#one\n##two"]]],
  ])("%s", (_n, text, sections) => {
    expect(splitSections(text)).toEqual(sections);
  });
});
