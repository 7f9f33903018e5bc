import { describe, expect, it } from "vitest";
import { cellHref, columnIndex, differenceRows, gridForCell, headerRowNumbers, importLine, tablePages, isImportable, parseCellRef, RentRollSummary, T12Summary, Tie, tiesText } from "./importing";
import { RawContent } from "./types";

const tie = (ok: boolean): Tie => ({ what: "rent total", report: 54180, computed: ok ? 54180 : 54000, ok });

const rentRoll = (ties: Tie[]): RentRollSummary => ({
  filename: "rr.csv",
  doc_type: "rent_roll",
  units: 48,
  occupied_units: 45,
  monthly_in_place_rent: 54180.4,
  monthly_market_rent: 58800,
  ties,
  excluded_count: 3,
  unmapped_count: 0,
  warnings: [],
});

const t12 = (noi: T12Summary["noi"], months: string[], ties: Tie[]): T12Summary => ({
  filename: "t12.csv",
  doc_type: "t12",
  months,
  annual: { income: {}, expenses: {}, total_expenses: 0 },
  noi,
  ties,
  excluded_count: 0,
  unmapped_count: 2,
  warnings: [],
});

describe("importLine", () => {
  it.each([
    ["every tie holds", rentRoll([tie(true), tie(true)]), "48 units, 45 occupied, $54,180 in-place a month, ties ✓"],
    ["one tie of two fails", rentRoll([tie(true), tie(false)]), "48 units, 45 occupied, $54,180 in-place a month, 1 of 2 ties failed"],
    ["no total row to tie to", rentRoll([]), "48 units, 45 occupied, $54,180 in-place a month, no totals to tie"],
    ["a T12 with its NOI", t12(259250, ["Jan 2024", "Feb 2024", "Dec 2024"], [tie(true)]), "3 months (Jan 2024 – Dec 2024), NOI $259,250 a year, ties ✓"],
    ["a T12 whose NOI is a monthly series", t12([100.4, -50, 20], ["Jan 2024"], [tie(false)]), "1 month (Jan 2024), NOI $70 a year, 1 of 1 tie failed"],
    ["a loss", t12(-1234.6, [], []), "no months, NOI −$1,235 a year, no totals to tie"],
  ])("%s", (_, summary, line) => {
    expect(importLine(summary)).toBe(line);
  });

  it("counts failed ties, never calling a set with a failure good", () => {
    expect(tiesText([tie(false), tie(false), tie(true)])).toBe("2 of 3 ties failed");
    expect(tiesText([tie(true)])).toBe("ties ✓");
  });
});

describe("isImportable", () => {
  it.each([
    ["Rent Roll.csv", "rent_roll", true],
    ["T12.XLSX", "t12", true],
    ["t12.xlsm", "t12", true],
    ["roll.pdf", "rent_roll", true],
    ["roll.txt", "rent_roll", false],
    ["roll.xls", "rent_roll", false],
    ["memo.pdf", "om", false],
    ["csv", "rent_roll", false],
  ])("%s as %s: %s", (name, type, want) => {
    expect(isImportable(name, type)).toBe(want);
  });
});

describe("parseCellRef", () => {
  it.each([
    ["C24", undefined, { sheet: null, page: null, row: 23, col: 2 }],
    ["Rent Roll!A24", "xlsx", { sheet: "Rent Roll", page: null, row: 23, col: 0 }],
    ["'Bob''s Roll'!$AB$7", "xlsx", { sheet: "Bob's Roll", page: null, row: 6, col: 27 }],
    ["Q1!2024!B2", "xlsx", { sheet: "Q1!2024", page: null, row: 1, col: 1 }],
    ["page 3!C5", "pdf", { sheet: null, page: 3, row: 4, col: 2 }],
    // A workbook may name a sheet "page 3"; there it stays a sheet.
    ["page 3!C5", "xlsx", { sheet: "page 3", page: null, row: 4, col: 2 }],
  ])("%s (%s)", (ref, type, want) => {
    expect(parseCellRef(ref, type)).toEqual({ ...want, label: ref });
  });

  it.each(["", "row 4", "C0", "24", "ABCD1", "Sheet!"])("refuses %j", (ref) => {
    expect(parseCellRef(ref)).toBeNull();
  });

  it("reads column letters past Z", () => {
    expect(["A", "Z", "AA", "AZ", "BA", "ZZ", "AAA"].map(columnIndex)).toEqual([0, 25, 26, 51, 52, 701, 702]);
  });
});

describe("tablePages", () => {
  it("puts each table on the first page, from the previous table's on, that holds its last row", () => {
    const pages = [
      { page: 2, text: "Rent Roll\nUnit Rent\n101 1,100.00\n102 950.00" },
      { page: 3, text: "Unit Rent\n201 1,250.00\nTotal 3,300.00" },
      { page: 4, text: "Notes only" },
    ];
    const tables = [
      [["Unit", "Rent"], ["101", "1,100.00"], ["102", " 950.00 "]],
      [["Unit", "Rent"], ["201", "1,250.00"]],
      [["Total", null, "3,300.00"]],
      // Its last row is on no page: it stays with the table before it.
      [["Signed", "J. Doe"]],
      [],
    ];
    expect(tablePages(tables, pages)).toEqual([2, 3, 3, 3, 3]);
    expect(tablePages([[["nowhere"]]], pages)).toEqual([null]);
  });
});

describe("gridForCell", () => {
  const book: RawContent = { file_type: "xlsx", sheets: [{ name: "Notes", rows: [] }, { name: "Rent Roll", rows: [] }] };
  const pdf: RawContent = {
    file_type: "pdf",
    tables: [[["Unit", "Rent"], ["101", "1,100"]], [["201", "1,250"]], [["not on any page"]]],
    text_pages: [
      { page: 4, text: "Unit Rent\n101 1,100" },
      { page: 5, text: "201 1,250" },
    ],
  };
  const lone: RawContent = { file_type: "pdf", tables: [[["x"]]], text_pages: [] };
  it.each([
    ["the named sheet", book, "Rent Roll!A2", 1],
    ["a sheet the workbook lacks", book, "Gone!A2", -1],
    ["a bare cell in a workbook of two sheets", book, "A2", -1],
    ["a CSV cell", { file_type: "csv", rows: [] } as RawContent, "C24", 0],
    ["the table printed on a page", pdf, "page 5!B1", 1],
    ["a page with no table", pdf, "page 6!B1", -1],
    ["a table named by its place", pdf, "table 3!A1", 2],
    ["a place past the last table", pdf, "table 4!A1", -1],
    ["a bare cell in the only table", lone, "A1", 0],
  ])("%s", (_, raw, ref, want) => {
    expect(gridForCell(raw, parseCellRef(ref, raw.file_type)!)).toBe(want);
  });
});

describe("cellHref", () => {
  it("opens the Workspace at the document and cell, both encoded", () => {
    const href = cellHref("ab12", "March Roll #2.xlsx", "Rent Roll!A24");
    expect(href.startsWith("/deals/ab12/workspace?")).toBe(true);
    const q = new URLSearchParams(href.split("?")[1]);
    expect([q.get("doc"), q.get("cell")]).toEqual(["March Roll #2.xlsx", "Rent Roll!A24"]);
  });
});

describe("differenceRows", () => {
  it("lists the unit count, each unit's field and each category", () => {
    const rows = differenceRows({
      unit_count: { model: 47, import: 48 },
      units: [{ unit_number: "204", field: "in_place_rent", model: 1250, import: 1205 }],
      categories: [
        { category: "expenses.repairs_maintenance", model: 30000, import: 31250 },
        { category: "noi", model: 60000, import: 60306 },
      ],
    });
    expect(rows).toEqual([
      { what: "unit count", model: 47, imported: 48 },
      { what: "unit 204: in place rent", model: 1250, imported: 1205 },
      { what: "repairs maintenance (expenses)", model: 30000, imported: 31250 },
      { what: "NOI", model: 60000, imported: 60306 },
    ]);
  });
  it("has nothing to list when the readings agree or no model reading was replaced", () => {
    expect(differenceRows({ unit_count: null, units: [], categories: [] })).toEqual([]);
    expect(differenceRows(undefined)).toEqual([]);
  });
});

describe("headerRowNumbers", () => {
  it("reads header rows given as numbers or with their first cell", () => {
    expect(headerRowNumbers([{ ref: "Rent Roll!A5", row: 5 }, { ref: "Rent Roll!A6", row: 6 }])).toEqual([5, 6]);
    expect(headerRowNumbers([3])).toEqual([3]);
    expect(headerRowNumbers([])).toEqual([]);
  });
});
