// Starts the real server and the fake Messages API on free loopback ports,
// and a headless chromium with a fresh profile, for the browser tests.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createInterface } from "node:readline";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
const require = createRequire(path.join(repo, "frontend-react", "package.json"));
const { chromium } = require("playwright-core");

export const fixture = (name) => path.join(here, "fixtures", name);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startFakeModel() {
  const script = process.env.FAKE_MODEL || path.join(repo, "tests/support/fake_anthropic.py");
  // stdin stays open: the fake exits when it closes, so it never outlives us.
  const proc = spawn("/usr/bin/python3", [script], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    rl.once("line", (l) => resolve(Number(l.trim())));
    proc.once("exit", (c) => reject(new Error(`fake model server exited with ${c}`)));
  });
  return { proc, url: `http://127.0.0.1:${port}` };
}

async function waitForServer(base, proc) {
  for (let i = 0; i < 600; i++) {
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}`);
    try {
      const r = await fetch(`${base}/api/deals`);
      if (r.status < 500) return;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("server did not start");
}

// One more server on a free loopback port with its own data folder and
// environment (a token, say), for tests that need it set up differently.
export async function startServerWithEnv(env = {}) {
  const bin = process.env.TOLVANE_BIN || path.join(repo, "build/tolvane");
  const tmp = mkdtempSync(path.join(os.tmpdir(), "tolvane-browser-extra-"));
  const port = await freePort();
  const proc = spawn(bin, ["--base-dir", path.join(tmp, "data")], {
    env: { ...process.env, PORT: String(port), HOST: "127.0.0.1", ...env },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForServer(base, proc);
  const stop = () => {
    proc.kill("SIGTERM");
    rmSync(tmp, { recursive: true, force: true });
  };
  return { base, stop };
}


// One server on a fresh data folder. With `apiKey` null it runs as a new
// analyst's would: no model key anywhere, so only what needs no model works.
export async function startServer({ modelUrl, apiKey = "sk-test" }) {
  const bin = process.env.TOLVANE_BIN || path.join(repo, "build/tolvane");
  const tmp = mkdtempSync(path.join(os.tmpdir(), "tolvane-browser-"));
  const dataDir = path.join(tmp, "data");
  mkdirSync(dataDir);
  const port = await freePort();
  const env = { ...process.env, PORT: String(port), HOST: "127.0.0.1", ANTHROPIC_BASE_URL: modelUrl };
  if (apiKey === null) delete env.ANTHROPIC_API_KEY;
  else env.ANTHROPIC_API_KEY = apiKey;
  const server = spawn(bin, ["--base-dir", dataDir], { env, stdio: ["ignore", "ignore", "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  await waitForServer(base, server);
  const api = async (method, p, body) => {
    const r = await fetch(base + p, {
      method,
      headers: body === undefined ? undefined : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const stop = () => {
    server.kill("SIGTERM");
    rmSync(tmp, { recursive: true, force: true });
  };
  return { base, api, stop, tmp };
}

export async function startAll() {
  const fake = await startFakeModel();
  const { base, api, stop: stopServer, tmp } = await startServer({ modelUrl: fake.url });

  const profile = path.join(tmp, "profile");
  mkdirSync(profile);
  const downloads = path.join(tmp, "downloads");
  mkdirSync(downloads);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    downloadsPath: downloads,
    viewport: { width: 1440, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(20000);

  const model = {
    script: (answers) => fetch(`${fake.url}/_script`, { method: "POST", body: JSON.stringify(answers) }),
    reset: () => fetch(`${fake.url}/_reset`, { method: "POST", body: "{}" }),
    requests: async () => (await fetch(`${fake.url}/_requests`)).json(),
  };

  const stop = async () => {
    await context.close().catch(() => {});
    stopServer();
    fake.proc.stdin.end();
    fake.proc.kill("SIGTERM");
  };
  return { base, page, context, api, model, stop, downloads, modelUrl: fake.url };
}

export const shotDir = () => {
  const d = process.env.SCREENSHOT_DIR || path.join(repo, "build", "browser-screenshots");
  mkdirSync(d, { recursive: true });
  return d;
};

const INTERACTIVE = new Set(["button", "link", "textbox", "combobox", "checkbox", "radio", "tab", "spinbutton", "searchbox", "switch", "menuitem", "listbox", "slider"]);

// Every control in the accessibility tree has a name.
export async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes
    .filter((n) => !n.ignored && INTERACTIVE.has(n.role?.value) && !String(n.name?.value ?? "").trim())
    .map((n) => `${n.role.value} (${n.backendDOMNodeId})`);
}

// Tabs through the page and answers the visible enabled controls that the
// keyboard never reached.
export async function unreachableByKeyboard(page) {
  const total = await page.evaluate(() => {
    const els = [...document.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")].filter((el) => {
      if (el.disabled || el.getAttribute("tabindex") === "-1") return false;
      const target = el.closest("label") && el.classList.contains("sr-only") ? el.closest("label") : el;
      const r = target.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(target).visibility !== "hidden";
    });
    els.forEach((el, i) => el.setAttribute("data-kb", String(i)));
    document.activeElement?.blur?.();
    window.__kbSeen = new Set();
    document.addEventListener("focusin", (e) => {
      const k = e.target?.getAttribute?.("data-kb");
      if (k !== null && k !== undefined) window.__kbSeen.add(k);
    });
    return els.length;
  });
  for (let i = 0; i < total + 3; i++) await page.keyboard.press("Tab");
  return page.evaluate(() =>
    [...document.querySelectorAll("[data-kb]")]
      .filter((el) => !window.__kbSeen.has(el.getAttribute("data-kb")))
      .map((el) => el.outerHTML.slice(0, 120)),
  );
}
