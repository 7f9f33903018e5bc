import { lazy, Suspense } from "react";
import { Link } from "./components/common";
import { matchRoute, usePath } from "./lib/router";
import { Board } from "./pages/Board";

const DealPage = lazy(() => import("./pages/Deal"));
const QuickScreen = lazy(() => import("./pages/QuickScreen"));
const Compare = lazy(() => import("./pages/Compare"));
const Settings = lazy(() => import("./pages/Settings"));
const ApiDocs = lazy(() => import("./pages/ApiDocs"));

const NAV = [
  { to: "/", label: "Pipeline", page: "board" },
  { to: "/screen", label: "Quick screen", page: "screen" },
  { to: "/compare", label: "Compare", page: "compare" },
  { to: "/settings", label: "Settings", page: "settings" },
];

export function App() {
  const path = usePath();
  const route = matchRoute(path);
  return (
    <>
      <a className="skip" href="#main">
        Skip to content
      </a>
      <header className="topbar">
        <span className="brand">Tolvane</span>
        <nav aria-label="Main">
          {NAV.map((n) => (
            <Link key={n.to} to={n.to} aria-current={route.page === n.page ? "page" : undefined}>
              {n.label}
            </Link>
          ))}
        </nav>
      </header>
      <main id="main" tabIndex={-1}>
        <Suspense fallback={<p className="muted">Loading…</p>}>
          {route.page === "board" && <Board />}
          {route.page === "deal" && <DealPage key={route.id} id={route.id} tab={route.tab} query={path.split("?")[1] ?? ""} />}
          {route.page === "screen" && <QuickScreen />}
          {route.page === "compare" && <Compare initial={route.ids} />}
          {route.page === "settings" && <Settings />}
          {route.page === "api" && <ApiDocs />}
          {route.page === "missing" && (
            <section>
              <h1>Page not found</h1>
              <p>
                <Link to="/">Back to the pipeline</Link>
              </p>
            </section>
          )}
        </Suspense>
      </main>
      <footer className="footer">
        <nav aria-label="Footer">
          <Link to="/api-docs" aria-current={route.page === "api" ? "page" : undefined}>
            API
          </Link>
        </nav>
      </footer>
    </>
  );
}
