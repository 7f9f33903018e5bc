import { describe, expect, it } from "vitest";
import { cutAtRanges, parseInline } from "./markdown";
import { figureNote, findSentence, heat, inputText, parseInput, plainSentence, remedies, thousands, FigureFlag } from "./underwriting";
import { unitRow } from "../components/RawView";

describe("parseInput", () => {
  it.each([
    ["percent", "65", 0.65],
    ["percent", " 6.5% ", 0.065],
    ["percent", "0.25", 0.0025],
    ["money", "4,100,000", 4100000],
    ["money", "$4.1M", 4100000],
    ["money", "387.5k", 387500],
    ["years", "30", 30],
    ["percent", "", null],
    ["money", "   ", null],
    ["percent", "sixty", undefined],
    ["money", "4.1B", undefined],
    ["years", "3 0", undefined],
  ] as const)("%s %j -> %j", (kind, text, want) => {
    expect(parseInput(kind, text)).toBe(want);
  });

  it.each([0.065, 0.0625, 0.65, 0.01, 0.0575])("shows the fraction %f as percent text that reads back as the same number", (v) => {
    expect(parseInput("percent", inputText("percent", v))).toBe(v);
  });
});

describe("figureNote", () => {
  const flag = (f: Partial<FigureFlag>): FigureFlag => ({ figure: "noi", section: "S", sentence: "s", stated: 0, unit: "$", nearest_basis: "t12", nearest_value: 0, ...f });
  it.each([
    [flag({ stated: 387500, nearest_value: 349447 }), "stated $387,500; T12 NOI $349,447"],
    [flag({ figure: "cap_rate", unit: "%", stated: 5.92, nearest_basis: "exit", nearest_value: 5.80195284657558 }), "stated 5.92%; exit cap 5.80%"],
    [flag({ figure: "cap_rate", unit: "%", stated: 7, nearest_basis: "om_stated", nearest_value: 6.25 }), "stated 7%; OM's stated cap 6.25%"],
    [flag({ figure: "occupancy", unit: "%", stated: 99.5, nearest_basis: "rent_roll", nearest_value: 93.75 }), "stated 99.5%; rent-roll occupancy 93.75%"],
    [flag({ figure: "price_per_unit", stated: 150000, nearest_basis: "broker", nearest_value: 129166.67 }), "stated $150,000; asking price per unit $129,167"],
    [flag({ figure: "egi", stated: 687840, nearest_basis: "exit", nearest_value: 719316.26 }), "stated $687,840; exit-year EGI $719,316"],
  ])("%#", (f, want) => {
    expect(figureNote(f)).toBe(want);
  });
});

describe("finding a flagged sentence in rendered text", () => {
  it.each([
    ["a list item loses its marker", "Hold period 5 years; exit cap rate 5.89% (trailing cap plus 25 bps).", "- Hold period 5 years; exit cap rate 5.89% (trailing cap plus 25 bps).", [0, 68]],
    ["a sentence inside a paragraph", "BUY. Going-in cap rate of 6.1% on a $4.25M price. Next.", "Going-in cap rate of 6.1% on a $4.25M price.", [5, 49]],
    ["extra white space in the text", "BUY. Going-in cap rate of 6.1%   on a $4.25M price.", "Going-in cap rate of 6.1% on a $4.25M price.", [5, 51]],
    ["bold markers in the source", "NOI is $387,500 per the OM.", "NOI is **$387,500** per the OM.", [0, 27]],
    ["a table row", "Cap Rate at Asking 5.64% 6.25%", "| Cap Rate at Asking | 5.64% | 6.25% |", [0, 30]],
    ["absent", "NOI is $349,447.", "NOI is $387,500.", null],
  ])("%s", (_, text, sentence, want) => {
    expect(findSentence(text, sentence)).toEqual(want);
  });

  it("keeps the words of a sentence while dropping its markup", () => {
    expect(plainSentence("1. **Cap** rate of *6.1%* on `NOI`")).toBe("Cap rate of 6.1% on NOI");
  });

  it("cuts inline parts at a range that crosses bold text", () => {
    const parts = parseInline("Say **BUY** now. Then wait.");
    const pieces = cutAtRanges(parts, [[4, 12]]);
    expect(pieces.map((p) => [p.t, p.v, p.mark])).toEqual([
      ["text", "Say ", -1],
      ["strong", "BUY", 0],
      ["text", " now.", 0],
      ["text", " Then wait.", -1],
    ]);
    expect(pieces.map((p) => p.v).join("")).toBe("Say BUY now. Then wait.");
  });
});

describe("heat", () => {
  it.each([
    [0.05, 0.05, 0.15, "hsl(0 70% 85%)"],
    [0.15, 0.05, 0.15, "hsl(120 70% 85%)"],
    [0.1, 0.05, 0.15, "hsl(60 70% 85%)"],
    [null, 0.05, 0.15, undefined],
    [0.1, 0.1, 0.1, undefined],
  ])("%j in [%f, %f] -> %s", (v, lo, hi, want) => {
    expect(heat(v, lo, hi)).toBe(want);
  });
});

describe("thousands", () => {
  it.each([
    [650160, "650.2"],
    [1234567.8, "1,234.6"],
    [-2287800, "−2,287.8"],
    [null, "—"],
  ])("%j -> %s", (v, want) => {
    expect(thousands(v)).toBe(want);
  });
});

describe("remedies for missing data", () => {
  const uploaded = [
    { filename: "t12.csv", doc_type: "t12" },
    { filename: "rr.xlsx", doc_type: "rent_roll" },
  ];
  it.each([
    ["t12", {}, [{ doc: "t12", action: "parse", files: ["t12.csv"] }]],
    ["om", {}, [{ doc: "om", action: "upload", files: [] }]],
    ["operating_expenses", { t12: { noi: 1 } }, [{ doc: "t12", action: "check", files: ["t12.csv"] }]],
    [
      "units",
      { rent_roll: { units: 0 } },
      [
        { doc: "rent_roll", action: "check", files: ["rr.xlsx"] },
        { doc: "om", action: "upload", files: [] },
      ],
    ],
    ["hold_period_years", {}, []],
  ])("%s", (item, parsed, want) => {
    expect(remedies(item, uploaded, parsed)).toEqual(want);
  });
});

describe("unitRow", () => {
  const rows = [
    ["Unit", "Type", "SqFt", "Rent"],
    ["101", "1BR", "650", "1100"],
    ["650", "2BR", "880", "1250"],
    ["A07", "2BR", "101", "1300"],
  ];
  it.each([
    ["101", 1],
    ["650", 2],
    [" a07 ", 3],
    ["999", -1],
    ["", -1],
  ])("unit %j is row %i", (unit, want) => {
    expect(unitRow(rows, unit)).toBe(want);
  });

  it("falls back to any cell when no column is headed Unit", () => {
    expect(unitRow([["Apt", "Rent"], ["B14", "1200"]], "B14")).toBe(1);
  });
});
