import { describe, expect, it } from "vitest";
import { matchRoute } from "./router";

describe("matchRoute", () => {
  it.each([
    ["/", { page: "board" }],
    ["/pipeline", { page: "board" }],
    ["/deals/3f9a0c1e/exports", { page: "deal", id: "3f9a0c1e", tab: "exports" }],
    ["/compare?ids=a,b", { page: "compare", ids: ["a", "b"] }],
    ["/api-docs", { page: "api" }],
    ["/api-docs/extra", { page: "missing" }],
    ["/api", { page: "missing" }],
  ])("%s", (path, route) => {
    expect(matchRoute(path)).toEqual(route);
  });
});
