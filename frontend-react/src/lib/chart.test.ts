import { describe, expect, it } from "vitest";
import { axisTicks, chartYears } from "./chart";
import { Underwriting } from "./underwriting";

describe("axisTicks", () => {
  it.each([
    // min, max, ticks
    [0, 382128, [0, 100000, 200000, 300000, 400000]],
    [-45000, 382128, [-100000, 0, 100000, 200000, 300000, 400000]],
    [0, 7, [0, 2, 4, 6, 8]],
    [-12, 0, [-15, -10, -5, 0]],
    [0, 0, [0]],
  ])("from %d to %d", (min, max, ticks) => {
    const got = axisTicks(min, max);
    expect(got).toEqual(ticks);
    // The axis always covers the figures.
    expect(got[0]).toBeLessThanOrEqual(min);
    expect(got[got.length - 1]).toBeGreaterThanOrEqual(max);
  });
});

describe("chartYears", () => {
  const data = {
    pro_forma: {
      years: [1, 2, 3],
      rows: [
        { key: "gross_potential_rent", label: "GPR", values: [9, 9, 9] },
        { key: "noi", label: "NOI", values: [100, 110, 120] },
        { key: "debt_service", label: "Debt service", values: [90, 90, null] },
        { key: "cash_flow_after_debt_service", label: "CF", values: [10, -5, null] },
      ],
    },
  } as unknown as Underwriting;

  it("takes NOI, debt service and cash flow by year, nulls kept", () => {
    expect(chartYears(data)).toEqual([
      { year: 1, values: [100, 90, 10] },
      { year: 2, values: [110, 90, -5] },
      { year: 3, values: [120, null, null] },
    ]);
  });

  it("leaves out years with no figure and survives missing rows", () => {
    const none = { pro_forma: { years: [1, 2], rows: [{ key: "noi", label: "NOI", values: [null, 5] }] } } as unknown as Underwriting;
    expect(chartYears(none)).toEqual([{ year: 2, values: [5, null, null] }]);
  });
});
