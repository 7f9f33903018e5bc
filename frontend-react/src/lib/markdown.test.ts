import { describe, expect, it } from "vitest";
import { parseInline, parseMarkdown } from "./markdown";

describe("parseMarkdown", () => {
  it("reads headings, lists, tables, rules and paragraphs", () => {
    const blocks = parseMarkdown(
      "## Executive Summary\n**BUY** at $4.25M.\nSecond line.\n\n- one\n- two\n1. first\n\n| Metric | Value |\n|---|---:|\n| Cap | 6.1% |\n\n---\n```\ncode **not bold**\n```",
    );
    expect(blocks.map((b) => b.k)).toEqual(["h", "p", "ul", "ol", "table", "hr", "code"]);
    expect(blocks[1]).toEqual({ k: "p", text: [{ t: "strong", v: "BUY" }, { t: "text", v: " at $4.25M. Second line." }] });
    expect(blocks[2]).toMatchObject({ items: [[{ v: "one" }], [{ v: "two" }]] });
    expect(blocks[4]).toMatchObject({ head: [[{ v: "Metric" }], [{ v: "Value" }]], rows: [[[{ v: "Cap" }], [{ v: "6.1%" }]]] });
    expect(blocks[6]).toEqual({ k: "code", text: "code **not bold**" });
  });

  it("treats an underlined line of capitals as a heading", () => {
    expect(parseMarkdown("RED FLAGS\n=========\ntext")[0]).toMatchObject({ k: "h", raw: "RED FLAGS" });
  });

  it("keeps markup in model text as plain text", () => {
    const blocks = parseMarkdown('<script>alert("x")</script> <img src=x onerror=1>');
    expect(blocks).toEqual([{ k: "p", text: [{ t: "text", v: '<script>alert("x")</script> <img src=x onerror=1>' }] }]);
  });
});

describe("parseInline", () => {
  it.each([
    ["a *b* `c` __d__", [{ t: "text", v: "a " }, { t: "em", v: "b" }, { t: "text", v: " " }, { t: "code", v: "c" }, { t: "text", v: " " }, { t: "strong", v: "d" }]],
    ["5 * 3 = 15", [{ t: "text", v: "5 * 3 = 15" }]],
  ])("%s", (s, out) => expect(parseInline(s)).toEqual(out));
});
