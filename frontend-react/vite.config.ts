import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The API viewer shows its vendor's logo from the web. The server's content
// security policy allows images from this server only, so the browser would
// block the logo and report it as an error on every visit of the API page;
// the address is replaced by an empty inline image when the viewer's file is
// written out.
const VIEWER_LOGO = "https://cdn.redoc.ly/redoc/logo-mini.svg";
const EMPTY_IMAGE = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E";

function viewerLogoFromHere(): Plugin {
  return {
    name: "tolvane-viewer-logo",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.includes("redoc.standalone")) continue;
        const text = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        file.source = text.replaceAll(VIEWER_LOGO, EMPTY_IMAGE);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), viewerLogoFromHere()],
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false },
  server: { proxy: { "/api": "http://127.0.0.1:8000" } },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
