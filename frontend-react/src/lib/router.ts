// Client-side routes on the History API; the server answers index.html for
// every path that is not a file, so deep links work.
import { useEffect, useState } from "react";

const listeners = new Set<() => void>();

export function navigate(to: string) {
  if (to === location.pathname + location.search) return;
  history.pushState(null, "", to);
  listeners.forEach((l) => l());
}

export function usePath(): string {
  const [path, setPath] = useState(location.pathname + location.search);
  useEffect(() => {
    const update = () => setPath(location.pathname + location.search);
    listeners.add(update);
    window.addEventListener("popstate", update);
    return () => {
      listeners.delete(update);
      window.removeEventListener("popstate", update);
    };
  }, []);
  return path;
}

export type Route =
  | { page: "board" }
  | { page: "deal"; id: string; tab: string }
  | { page: "screen" }
  | { page: "compare"; ids: string[] }
  | { page: "settings" }
  | { page: "api" }
  | { page: "missing" };

export function matchRoute(path: string): Route {
  const [p, q = ""] = path.split("?");
  const parts = p.split("/").filter(Boolean).map(decodeURIComponent);
  if (parts.length === 0 || (parts.length === 1 && parts[0] === "pipeline")) return { page: "board" };
  if (parts[0] === "deals" && parts.length >= 2 && parts.length <= 3) return { page: "deal", id: parts[1], tab: parts[2] ?? "documents" };
  if (parts[0] === "screen" && parts.length === 1) return { page: "screen" };
  if (parts[0] === "compare" && parts.length === 1) {
    const ids = new URLSearchParams(q).get("ids");
    return { page: "compare", ids: ids ? ids.split(",").filter(Boolean) : [] };
  }
  if (parts[0] === "settings" && parts.length === 1) return { page: "settings" };
  // Not under /api/: the server keeps that for its own routes.
  if (parts[0] === "api-docs" && parts.length === 1) return { page: "api" };
  return { page: "missing" };
}
