import { describe, expect, it } from "vitest";
import { errorFromBody, filenameFromDisposition } from "./api";

describe("errorFromBody", () => {
  it.each([
    [404, '{"detail":"Deal not found"}', "Deal not found", []],
    [404, '{"error":"Demo data not found"}', "Demo data not found", []],
    [500, "Internal Server Error", "Internal Server Error (HTTP 500)", []],
    [502, "", "Request failed (HTTP 502)", []],
    [
      422,
      '{"detail":[{"type":"missing","loc":["body","message"],"msg":"Field required"},{"type":"int_parsing","loc":["body","units"],"msg":"Input should be a valid integer"}]}',
      "The request was refused:",
      ["message: Field required", "units: Input should be a valid integer"],
    ],
    [422, '{"detail":[{"type":"missing","loc":["body"],"msg":"Field required"}]}', "The request was refused:", ["Field required"]],
  ])("status %i body %s", (status, body, message, problems) => {
    const e = errorFromBody(status, body);
    expect(e.message).toBe(message);
    expect(e.problems).toEqual(problems);
    expect(e.status).toBe(status);
  });
});

describe("filenameFromDisposition", () => {
  it.each([
    ['attachment; filename="Maple_Court_memo.docx"', "Maple_Court_memo.docx"],
    ["attachment; filename=plain.xlsx", "plain.xlsx"],
    ["attachment; filename*=UTF-8''Caf%C3%A9_memo.pdf", "Café_memo.pdf"],
    [null, null],
  ])("%s", (header, name) => {
    expect(filenameFromDisposition(header)).toBe(name);
  });
});
