import { describe, expect, it } from "vitest";
import { splitSections } from "./format";
import { changedSpan, mergeRewrite, replaceSection } from "./review";

const TEXT = "Intro line.\n\n## Summary\nVacancy is 5%.\nBuy.\n\n## Risks\n- roof\n\nKEY METRICS\n-----\n| a | b |\n";

describe("replaceSection", () => {
  it.each([
    ["Summary", "Vacancy is 7%.\nBuy."],
    ["Risks", "- roof\n- boiler"],
    ["Key Metrics", "| a | c |"],
    ["General", "New intro."],
  ])("replaces only %s", (title, body) => {
    const out = replaceSection(TEXT, title, body);
    const before = new Map(splitSections(TEXT));
    const after = new Map(splitSections(out));
    expect(after.get(title)).toBe(body);
    for (const [t, b] of before) if (t !== title) expect(after.get(t), t).toBe(b);
    expect([...after.keys()]).toEqual([...before.keys()]);
  });

  it("adds a section that is not there yet", () => {
    expect(splitSections(replaceSection("## A\nx", "B", "y"))).toEqual([["A", "x"], ["B", "y"]]);
  });
});

describe("changedSpan", () => {
  it.each([
    ["Vacancy is 5% today.", "Vacancy is 7.5% today.", "5%", "7.5%"],
    ["Cap rate 6.1%, buy.", "Cap rate 5.8%, pass.", "6.1%, buy.", "5.8%, pass."],
    ["one two", "one two three", "", "three"],
    ["same", "same", "", ""],
  ])("%s -> %s", (a, b, o, n) => {
    expect(changedSpan(a, b)).toEqual({ old_value: o, new_value: n });
  });
});

describe("mergeRewrite", () => {
  it("takes the whole rewrite when no section was chosen", () => {
    expect(mergeRewrite(TEXT, [], "## New\nall")).toBe("## New\nall");
  });
  it("replaces each chosen section the rewrite returns, and nothing else", () => {
    const out = new Map(splitSections(mergeRewrite(TEXT, ["Summary", "Risks"], "## Summary\nHold.\n## Risks\n- none\n## Other\nignored")));
    expect(out.get("Summary")).toBe("Hold.");
    expect(out.get("Risks")).toBe("- none");
    expect(out.has("Other")).toBe(false);
    expect(out.get("General")).toBe("Intro line.");
  });
  it("uses a bare answer as the body of a single chosen section", () => {
    expect(new Map(splitSections(mergeRewrite(TEXT, ["Summary"], "Hold at 7%.\n"))).get("Summary")).toBe("Hold at 7%.");
  });
});
