// The API page: the server's own OpenAPI description, rendered by Redoc.
// Redoc's self-contained script is large, so it is a file of its own that
// only this page fetches; the rest of the application never loads it.
import { useEffect, useRef, useState } from "react";
import redocScript from "redoc/bundles/redoc.standalone.js?url";
import { ErrorBox, Spinner } from "../components/common";
import { getJson } from "../lib/api";

export const DESCRIPTION_PATH = "/api/openapi.json";

type RedocViewer = {
  init: (description: object, options: object, element: HTMLElement, done?: (error?: unknown) => void) => void;
  destroy?: (element: HTMLElement) => void;
};

declare global {
  interface Window {
    Redoc?: RedocViewer;
  }
}

const OPTIONS = {
  hideHostname: true,
  pathInMiddlePanel: true,
  expandResponses: "200",
  jsonSampleExpandLevel: 2,
  scrollYOffset: 0,
  theme: {
    colors: { primary: { main: "#1f5fbf" } },
    typography: { fontFamily: "inherit", headings: { fontFamily: "inherit" } },
  },
};

let loading: Promise<RedocViewer> | null = null;

function loadViewer(): Promise<RedocViewer> {
  if (window.Redoc) return Promise.resolve(window.Redoc);
  loading ??= new Promise<RedocViewer>((resolve, reject) => {
    const script = document.createElement("script");
    script.src = redocScript;
    script.async = true;
    script.onload = () => (window.Redoc ? resolve(window.Redoc) : reject(new Error("The API viewer did not start.")));
    script.onerror = () => {
      // Let a later visit try again.
      loading = null;
      script.remove();
      reject(new Error("The API viewer could not be loaded."));
    };
    document.head.appendChild(script);
  });
  return loading;
}

export default function ApiDocs() {
  const host = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<unknown>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let live = true;
    Promise.all([getJson<object>(DESCRIPTION_PATH), loadViewer()])
      .then(([description, viewer]) => {
        if (!live) return;
        viewer.init(description, OPTIONS, element, (e) => {
          if (!live) return;
          if (e) setError(e);
          else setReady(true);
        });
      })
      .catch((e) => live && setError(e));
    return () => {
      live = false;
      window.Redoc?.destroy?.(element);
    };
  }, []);

  return (
    <section className="api-page">
      <div className="page-head">
        <div>
          <h1>API</h1>
          <p className="muted">
            Every endpoint of this server, described as OpenAPI 3.1 at <a href={DESCRIPTION_PATH}>{DESCRIPTION_PATH}</a>.
          </p>
        </div>
      </div>
      <ErrorBox error={error} />
      {!ready && !error && <Spinner label="Loading the API description…" />}
      <div ref={host} className="api-viewer" />
    </section>
  );
}
