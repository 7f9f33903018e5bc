import { lazy, Suspense, useEffect, useState } from "react";
import { Link } from "./components/common";
import { onUnauthenticated } from "./lib/api";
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

// Shown instead of every page once the server has refused a request for
// want of its token: the browser holds no token cookie yet (or an old one).
function TokenNeeded() {
  const here = `${location.protocol}//${location.host}/?token=`;
  return (
    <section className="token-needed">
      <h1>Open Tolvane with its access token</h1>
      <p>
        This server asks for a token: it listens beyond this machine, or was started with <code>TOLVANE_TOKEN</code>.
      </p>
      <ol>
        <li>
          Find the address that the server printed when it started, the line beginning with <code>Open http://</code>.
          Whoever started the server can read it on its console; a token it made is also kept in the file{" "}
          <code>config/access_token</code> of its data directory.
        </li>
        <li>
          Open that address, <code>{here}</code> followed by the token, in this browser. The browser then keeps the
          token and this page goes away.
        </li>
      </ol>
    </section>
  );
}

export function App() {
  const path = usePath();
  const route = matchRoute(path);
  const [needsToken, setNeedsToken] = useState(false);
  useEffect(() => onUnauthenticated(() => setNeedsToken(true)), []);
  if (needsToken)
    return (
      <main id="main" tabIndex={-1}>
        <TokenNeeded />
      </main>
    );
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
