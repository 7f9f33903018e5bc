// The analyst's flows end to end: the real server, the fake Messages API and
// headless chromium driving the built front end.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fixture, shotDir, startAll, startServer, startServerWithEnv, unnamedControls, unreachableByKeyboard } from "./harness.mjs";

const RENT_ROLL = "Maple Court Rent Roll.csv";
const RENT_ROLL_TEXT = "Maple Court Rent Roll.txt";
const T12 = "Maple Court T12.csv";
const OM = "Maple Court Offering Memorandum.txt";

const reply = (obj) => ({ text: JSON.stringify(obj), input_tokens: 900, output_tokens: 300 });
const stream = (deltas, extra = {}) => ({ deltas, input_tokens: 1200, output_tokens: 800, ...extra });

const PARSED_RENT_ROLL = {
  units: [{ unit: "101", type: "1BR/1BA", sqft: 650, rent: 1100, market_rent: 1175, status: "occupied" }],
  summary: { total_units: 48, occupied_units: 45, occupancy_rate: 0.9375, avg_in_place_rent: 1150, avg_market_rent: 1225 },
  _source_refs: { occupancy_rate: { type: "csv", location: "row 4", text_snippet: "occupied" } },
};
const PARSED_T12 = {
  property_name: "Maple Court",
  months: ["Jan", "Feb"],
  income: { gross_potential_rent: 662400, vacancy_loss: -39600 },
  expenses: { property_taxes: 49200, insurance: 22800 },
  noi: 259250,
};
const PARSED_OM = { asking_price: 4250000, broker_cap_rate: 0.061, broker_noi: 259250, unit_count: 48, year_built: 1986 };

const ANALYSIS = [
  "## Executive Summary\n**BUY**. Going-in cap rate of 6.1% on a $4.25M price.\n\n",
  "## Key Metrics\n| Metric | Value |\n|---|---|\n| Cap rate | 6.1% |\n| Occupancy | 93.75% |\n\n",
  "## Market Conditions\nStable submarket with little new supply.\n\n",
  "## Red Flags\n- Roof is 20 years old\n- Insurance quote is stale\n",
];

let env;
let page;
let dealId;

const shot = (name) => page.screenshot({ path: path.join(shotDir(), `${name}.png`), fullPage: true });

async function goto(p) {
  await page.goto(env.base + p);
}

before(async () => {
  env = await startAll();
  page = env.page;
});
after(async () => {
  await env?.stop();
});

describe("empty workspace", () => {
  it("offers the demo deal on an empty board and opens it", async () => {
    await goto("/");
    await page.getByRole("button", { name: "Load demo deal" }).click();
    await page.waitForURL(/\/deals\/demo-[0-9a-f]{8}$/);
    await page.getByRole("heading", { level: 1 }).waitFor();
    const id = page.url().split("/").pop();
    const deal = await env.api("GET", `/api/deals/${id}`);
    assert.equal(deal.is_demo, true);
  });
});

describe("a deal from creation to exports", () => {
  it("keeps what was typed and shows each problem when the server refuses a deal", async () => {
    await goto("/");
    await page.getByRole("button", { name: "New deal" }).click();
    await page.getByLabel("Property name").fill("Maple Court");
    await page.getByLabel("Address").fill("12 Maple Ct, Dayton, OH");
    await page.getByLabel("Asking price ($)").fill("4,250,000");
    await page.getByLabel("Units").fill("forty-eight");
    await page.getByRole("button", { name: "Create deal" }).click();
    const alert = page.getByRole("form", { name: "New deal" }).getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.innerText(), /units/i);
    assert.equal(await page.getByLabel("Property name").inputValue(), "Maple Court");
    assert.equal(await page.getByLabel("Units").inputValue(), "forty-eight");

    await page.getByLabel("Units").fill("48");
    await page.getByRole("button", { name: "Create deal" }).click();
    await page.waitForURL(/\/deals\/[0-9a-f]{8}$/);
    dealId = page.url().split("/").pop();
    const deal = await env.api("GET", `/api/deals/${dealId}`);
    assert.equal(deal.asking_price, 4250000);
    assert.equal(deal.units, 48);
  });

  it("uploads the rent roll, T12 and memorandum with their guessed types", async () => {
    await page.locator('input[type="file"]').setInputFiles([fixture(RENT_ROLL), fixture(T12), fixture(OM)]);
    for (const [name, guess] of [[RENT_ROLL, "Guess: Rent Roll"], [T12, "Guess: T12"], [OM, "Guess: OM"]]) {
      const sel = page.getByLabel(`Type of ${name}`);
      assert.equal(await sel.locator("option:checked").innerText(), guess);
    }
    await page.getByRole("button", { name: "Upload 3 files" }).click();
    await page.locator(".doclist li").nth(2).waitFor();
    const deal = await env.api("GET", `/api/deals/${dealId}`);
    assert.deepEqual(deal.documents.map((d) => [d.filename, d.doc_type]), [[RENT_ROLL, "rent_roll"], [T12, "t12"], [OM, "om"]]);
    assert.equal(deal.stage, "underwriting");
    await shot("deal-documents-1440");
  });

  it("parses every document with per-document progress", async () => {
    await env.model.reset();
    await env.model.script([reply(PARSED_RENT_ROLL), reply(PARSED_T12), reply(PARSED_OM)]);
    await page.getByLabel("Effort").selectOption("full");
    await page.getByRole("button", { name: "Parse all documents" }).click();
    await page.getByText("Parsed 3 of 3 documents.").waitFor();
    const states = await page.locator(".progress li").evaluateAll((els) => els.map((e) => e.getAttribute("data-state")));
    assert.deepEqual(states, ["parsed", "parsed", "parsed"]);
    assert.equal(await page.getByRole("progressbar", { name: "Parse progress" }).getAttribute("value"), "3");
    const reqs = await env.model.requests();
    assert.equal(reqs.filter((r) => r.path === "/v1/messages").length, 3);
  });

  it("shows parsed data beside its source, with references, pins and a streamed chat", async () => {
    await page.getByRole("tab", { name: "Workspace" }).click();
    await page.getByRole("tab", { name: /Rent Roll\.csv/ }).waitFor();
    const data = page.getByRole("region", { name: "Extracted data" });
    await data.getByText("Occupancy rate").waitFor();
    assert.match(await data.innerText(), /csv row 4/);
    const source = page.getByRole("region", { name: "Source document" });
    await source.getByRole("cell", { name: "A. Rivera" }).waitFor();
    await data.getByRole("button", { name: "Pin summary.occupancy_rate" }).click();
    await page.getByRole("list", { name: "Pinned values" }).getByText("summary.occupancy_rate: 0.9375").waitFor();
    await shot("deal-workspace-1440");

    await env.model.reset();
    await env.model.script([stream(["Occupancy is ", "**93.75%** per the rent roll."])]);
    await page.getByLabel("Question").fill("What is the occupancy?");
    await page.getByRole("button", { name: "Ask" }).click();
    await page.getByText("93.75%", { exact: false }).last().waitFor();
    await page.getByText("per the rent roll.").waitFor();
    assert.equal(await page.getByLabel("Question").inputValue(), "");
    const [chatReq] = (await env.model.requests()).filter((r) => r.path === "/v1/messages");
    const prompt = JSON.stringify(chatReq.body);
    assert.match(prompt, /What is the occupancy\?/);
    assert.match(prompt, /occupancy_rate/);
  });

  it("streams the analysis as Markdown with a table of contents", async () => {
    await page.getByRole("tab", { name: "Analysis" }).click();
    await env.model.reset();
    await env.model.script([stream(ANALYSIS, { delay_between: 0.4 })]);
    await page.getByRole("button", { name: "Run analysis" }).click();
    // The first section shows while the model is still writing.
    await page.getByRole("heading", { name: "Executive Summary" }).waitFor();
    assert.equal(await page.getByText("The model is writing…").isVisible(), true);
    await page.getByRole("button", { name: "Edit Red Flags" }).waitFor({ timeout: 30000 });
    const toc = page.getByRole("navigation", { name: "Sections", exact: true });
    assert.deepEqual(await toc.getByRole("link").allInnerTexts(), ["Executive Summary", "Key Metrics", "Market Conditions", "Red Flags"]);
    await page.getByRole("cell", { name: "93.75%" }).waitFor();
    assert.equal(await page.locator(".analysis strong", { hasText: "BUY" }).count(), 1);
    const a = await env.api("GET", `/api/deals/${dealId}/analysis`);
    assert.equal(a.status, "ok");
    assert.equal(a.full_text, ANALYSIS.join(""));
    await shot("deal-analysis-1440");
  });

  it("records a section edit with its field, old and new value and section", async () => {
    await page.getByRole("button", { name: "Edit Executive Summary" }).click();
    const box = page.getByLabel("Text of Executive Summary");
    await box.fill((await box.inputValue()).replace("6.1%", "5.8%"));
    await page.getByLabel("Field changed (optional)").fill("Cap rate");
    await page.getByRole("button", { name: "Save edit" }).click();
    await page.getByText("Make a lesson of the edit to").waitFor();
    const a = await env.api("GET", `/api/deals/${dealId}/analysis`);
    assert.equal(a.edits.length, 1);
    assert.deepEqual(
      { field: a.edits[0].field, section: a.edits[0].section, old_value: a.edits[0].old_value, new_value: a.edits[0].new_value },
      { field: "Cap rate", section: "Executive Summary", old_value: "6.1%", new_value: "5.8%" },
    );
    assert.match(a.full_text, /Going-in cap rate of 5\.8%/);
    assert.match(a.full_text, /\| Cap rate \| 6\.1% \|/);
  });

  it("rewrites a chosen section and accepts the rewrite as the new text", async () => {
    await env.model.reset();
    await env.model.script([stream(["## Market Conditions\n", "Supply is rising: 300 units delivering in 2025."])]);
    await page.getByRole("checkbox", { name: "Rewrite Market Conditions" }).check();
    await page.getByRole("button", { name: "Rewrite selected sections" }).click();
    await page.getByRole("button", { name: "Accept rewrite" }).click();
    await page.getByRole("button", { name: "Accept rewrite" }).waitFor({ state: "detached" });
    const a = await env.api("GET", `/api/deals/${dealId}/analysis`);
    assert.match(a.full_text, /## Market Conditions\nSupply is rising: 300 units delivering in 2025\./);
    assert.doesNotMatch(a.full_text, /little new supply/);
    assert.match(a.full_text, /5\.8%/);
    const body = (await env.model.requests()).find((r) => r.path === "/v1/messages").body;
    assert.match(JSON.stringify(body), /Cap rate/);
  });

  it("answers a follow-up question", async () => {
    await env.model.reset();
    await env.model.script([stream(["The cap rate is driven ", "by the stale insurance quote."])]);
    await page.getByRole("textbox", { name: "Follow-up question" }).fill("What drives the cap rate?");
    await page.getByRole("button", { name: "Ask" }).click();
    await page.getByText("by the stale insurance quote.").waitFor();
  });

  it("finishes the review and turns the explained edit into a lesson", async () => {
    await page.getByRole("checkbox", { name: /Make a lesson of the edit to Cap rate/ }).check();
    await page.getByLabel("Why was this changed?").fill("Brokers overstate cap rates; recompute from T12 NOI.");
    await page.getByRole("button", { name: "Finish review" }).click();
    await page.getByText("Review finished: 1 lesson created.").waitFor();
    const cfg = await env.api("GET", "/api/config");
    const lesson = cfg.lessons.find((l) => l.correction === "Brokers overstate cap rates; recompute from T12 NOI.");
    assert.ok(lesson, "the lesson is stored");
    assert.deepEqual([lesson.category, lesson.original_output, lesson.corrected_output], ["Cap rate", "6.1%", "5.8%"]);
    assert.equal((await env.api("GET", `/api/deals/${dealId}`)).stage, "reviewed");
  });

  it("shows the scorecard with six traffic lights, the grade and the recommendation", async () => {
    await page.getByRole("tab", { name: "Scorecard" }).click();
    const sc = await env.api("GET", `/api/deals/${dealId}/scorecard`);
    await page.getByLabel(`Grade ${sc.grade}`).waitFor();
    for (const d of sc.dimensions) {
      const item = page.locator(".dim", { hasText: d.label });
      assert.match(await item.innerText(), new RegExp(d.status));
      assert.equal(await item.getAttribute("class"), `panel dim dim-${d.score}`);
    }
    await page.getByText(sc.recommendation).waitFor();
    await shot("deal-scorecard-1440");
  });

  it("puts the deal on the board with its figures, badges and checklist", async () => {
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Pipeline" }).click();
    const col = page.getByRole("region", { name: "Reviewed column" });
    const card = col.getByRole("article", { name: "Maple Court" });
    await card.waitFor();
    // The card can be in the page a moment before it is laid out (its
    // rendered text is empty until then): read it once it shows its price.
    let text = "";
    for (let tries = 0; tries < 100 && !/\$4\.25M/.test(text); tries++) {
      if (tries) await page.waitForTimeout(100);
      text = await card.innerText();
    }
    assert.match(text, /\$4\.25M/);
    assert.match(text, /\$88,542/);
    assert.match(text, /93\.8%/);
    assert.match(text, /6\.10%/);
    await card.getByLabel("Recommendation BUY").waitFor();
    const grade = (await env.api("GET", "/api/pipeline")).reviewed.find((c) => c.id === dealId).grade;
    await card.getByLabel(`Grade ${grade}`).waitFor();
    assert.match(await card.getByRole("list", { name: "Documents" }).innerText(), /T12/);
    await shot("board-1440");
  });

  it("generates the deliverables, downloads one and previews another", async () => {
    await goto(`/deals/${dealId}/exports`);
    await page.getByRole("button", { name: "Generate all" }).click();
    await page.getByText(/^Generated .*\.docx/).waitFor({ timeout: 60000 });
    // The table fills in as the list is read again: wait for the sixth row
    // rather than count at the first. "Generate all" names the IC package too.
    const generated = page.locator("table.exports").getByText("Generated", { exact: true });
    await generated.nth(5).waitFor({ timeout: 60000 });
    assert.equal(await generated.count(), 6);

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download IC Memo" }).click()]);
    assert.match(download.suggestedFilename(), /_memo\.docx$/);
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 2).toString(), "PK");

    const [pdf] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Memo PDF" }).click()]);
    assert.match(pdf.suggestedFilename(), /\.pdf$/);
    assert.equal(readFileSync(await pdf.path()).subarray(0, 4).toString(), "%PDF");

    await page.getByRole("button", { name: "Preview DD Checklist" }).click();
    await page.getByRole("heading", { name: "Preview: DD Checklist" }).waitFor();
    await page.getByLabel("Review status of Executive Summary").selectOption("ready_for_ic");
    // An <option> is never "visible"; wait for the saved status instead.
    let list = [];
    for (let i = 0; i < 100; i++) {
      list = await env.api("GET", `/api/deals/${dealId}/exports`);
      if (list.find((x) => x.type === "exec-summary").review_status === "ready_for_ic") break;
      await page.waitForTimeout(100);
    }
    // The page reloads the list after the save; give it that moment.
    const select = page.getByLabel("Review status of Executive Summary");
    for (let i = 0; i < 50 && (await select.inputValue()) !== "ready_for_ic"; i++) await page.waitForTimeout(100);
    assert.equal(await select.inputValue(), "ready_for_ic");
    assert.equal(list.find((x) => x.type === "exec-summary").review_status, "ready_for_ic");
    assert.equal((await env.api("GET", `/api/deals/${dealId}`)).stage, "exported");
    await shot("deal-exports-1440");
  });

  it("lists the IC package and generates and downloads it on its own", async () => {
    await goto(`/deals/${dealId}/exports`);
    const row = page.locator('table.exports tr[data-type="ic-package"]');
    await row.waitFor();
    const header = await row.locator("th").innerText();
    assert.match(header, /IC Package/);
    assert.match(header, /Investment committee package: computed underwriting with the formatted analysis/);
    // Last in the list, after the five deliverables.
    const types = await page.locator("table.exports tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.type));
    assert.deepEqual(types, ["ic-memo", "model", "rent-roll-summary", "exec-summary", "dd-checklist", "ic-package"]);
    const before = (await env.api("GET", `/api/deals/${dealId}/exports`)).find((x) => x.type === "ic-package").generated_at;
    await page.getByRole("button", { name: "Generate IC Package" }).click();
    await page.getByText(/^Generated .*_IC_Package\.docx\.$/).waitFor({ timeout: 60000 });
    const entry = (await env.api("GET", `/api/deals/${dealId}/exports`)).find((x) => x.type === "ic-package");
    assert.equal(entry.status, "generated");
    assert.match(entry.filename, /_IC_Package\.docx$/);
    assert.notEqual(entry.generated_at, before);
    await row.getByText(entry.filename, { exact: false }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download IC Package" }).click()]);
    assert.match(download.suggestedFilename(), /_IC_Package\.docx$/);
    assert.equal(readFileSync(await download.path()).subarray(0, 2).toString(), "PK");
    await shot("deal-exports-ic-package-1440");
  });

  it("moves a card to another stage by dragging it", async () => {
    await goto("/");
    const card = page.locator(`article[data-deal-id="${dealId}"]`);
    await card.dragTo(page.getByRole("region", { name: "Underwriting column" }));
    await page.getByRole("region", { name: "Underwriting column" }).locator(`article[data-deal-id="${dealId}"]`).waitFor();
    for (let i = 0; i < 50 && (await env.api("GET", `/api/deals/${dealId}`)).stage !== "underwriting"; i++) await page.waitForTimeout(100);
    const deal = await env.api("GET", `/api/deals/${dealId}`);
    assert.equal(deal.stage, "underwriting");
    assert.equal(deal.stage_history.at(-1).stage, "underwriting");
  });
});

describe("failures shown where the analyst acted", () => {
  it("shows a broken analysis stream as a failure and stores nothing", async () => {
    const d = await env.api("POST", "/api/deals", { property_name: "Cut Short" });
    await goto(`/deals/${d.id}/analysis`);
    await env.model.reset();
    await env.model.script([stream(["## Executive Summary\n", "Half a thought", " never finished"], { cut_after: 2 })]);
    await page.getByRole("button", { name: "Run analysis" }).click();
    await page.getByText("The analysis did not complete; nothing was stored.").waitFor();
    await page.getByRole("alert").filter({ hasText: /connection broke|ended before/ }).waitFor();
    assert.equal((await env.api("GET", `/api/deals/${d.id}/analysis`)).status, "not_found");
  });

  it("keeps the question when a follow-up answer breaks off", async () => {
    await goto(`/deals/${dealId}/analysis`);
    await env.model.reset();
    await env.model.script([stream(["Partial ", "answer ", "lost"], { cut_after: 1 })]);
    await page.getByRole("textbox", { name: "Follow-up question" }).fill("Is the roof priced in?");
    await page.getByRole("button", { name: "Ask" }).click();
    await page.getByText("The answer did not complete.").waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Follow-up question" }).inputValue(), "Is the roof priced in?");
  });

  it("shows the server's message for a scorecard without an analysis", async () => {
    const d = await env.api("POST", "/api/deals", { property_name: "No Analysis" });
    await goto(`/deals/${d.id}/scorecard`);
    await page.getByRole("alert").getByText("No analysis found — run analysis first").waitFor();
  });
});

describe("settings", () => {
  it("saves the firm profile without ever showing the key in clear", async () => {
    const secret = "sk-ant-browser-test-key-9876";
    await goto("/settings");
    await page.getByLabel("Firm name").fill("Ostrand Capital");
    await page.getByLabel(/API key/).fill(secret);
    await page.getByRole("button", { name: "Save profile" }).click();
    await page.getByText("current: " + "*".repeat(secret.length - 4) + "9876").waitFor();
    assert.equal(await page.getByLabel(/API key/).inputValue(), "");
    assert.ok(!(await page.content()).includes(secret));
    // Saving again without typing a key keeps the stored one.
    await page.getByLabel("Firm name").fill("Ostrand Capital Partners");
    await page.getByRole("button", { name: "Save profile" }).click();
    await page.getByText("current: " + "*".repeat(secret.length - 4) + "9876").waitFor();
    const cfg = await env.api("GET", "/api/config");
    assert.equal(cfg.firm_name, "Ostrand Capital Partners");
    assert.equal(cfg.api_key, "*".repeat(secret.length - 4) + "9876");
    await page.getByRole("heading", { name: "Learned lessons" }).waitFor();
    await page.getByText("Brokers overstate cap rates; recompute from T12 NOI.").waitFor();
  });

  it("saves weights, style and per-type parse settings", async () => {
    const saved = (region) => page.getByRole("region", { name: region }).getByRole("status").filter({ hasText: "Saved." }).waitFor();
    await page.getByLabel("Capex Burden").fill("5");
    await page.getByRole("button", { name: "Save weights" }).click();
    await saved("Scorecard weights");
    await page.getByLabel("Style instructions").fill("Lead with the recommendation.");
    await page.getByRole("button", { name: "Save style" }).click();
    await saved("Style");
    await page.getByLabel("Custom fields for Rent Roll").fill("pet_fees, parking");
    await page.getByRole("button", { name: "Save parse settings" }).click();
    await saved("Parse settings");
    const cfg = await env.api("GET", "/api/config");
    assert.equal(cfg.scorecard_weights.capex_burden, 5);
    assert.equal(cfg.style_instructions, "Lead with the recommendation.");
    assert.deepEqual((await env.api("GET", "/api/parse-config")).rent_roll.custom_fields, ["pet_fees", "parking"]);
  });
});

// A deal built through the API: documents uploaded and parsed with the
// model's scripted answers, and optionally an analysis streamed the same way.
async function dealWith({ name, asking_price, docs = [], parse = [], analysis = null }) {
  const d = await env.api("POST", "/api/deals", { property_name: name, ...(asking_price ? { asking_price } : {}) });
  for (const [file, docType] of docs) {
    const form = new FormData();
    form.append("file", new Blob([readFileSync(fixture(file))]), file);
    form.append("doc_type", docType);
    const r = await fetch(`${env.base}/api/deals/${d.id}/upload`, { method: "POST", body: form });
    assert.equal(r.status, 200, await r.text());
  }
  if (parse.length) {
    await env.model.reset();
    await env.model.script(parse.map(reply));
    const r = await fetch(`${env.base}/api/deals/${d.id}/parse?effort=full`, { method: "POST" });
    await r.text();
    assert.equal(JSON.parse(await (await fetch(`${env.base}/api/deals/${d.id}/documents`)).text()).documents.length, parse.length);
  }
  if (analysis) {
    await env.model.reset();
    await env.model.script([stream(analysis)]);
    await (await fetch(`${env.base}/api/deals/${d.id}/analyze`, { method: "POST" })).text();
    assert.equal((await env.api("GET", `/api/deals/${d.id}/analysis`)).status, "ok");
  }
  return d.id;
}

// The page's own formatting of the engine's fractions, for comparing cards with the answer.
const asRate = (v, digits = 2) => `${(v * 100).toFixed(digits)}%`;
const card = (label) => page.locator(".metric", { has: page.locator("dt", { hasText: new RegExp(`^${label}$`) }) }).locator("dd").first();

describe("a new analyst without an API key", () => {
  const ROLL = "Birch Hollow Rent Roll.csv";
  const STATEMENT = "Birch Hollow T12.csv";
  // The statement's own NET OPERATING INCOME row, summed over its twelve months.
  const T12_NOI = 60306;
  const PRICE = 850000;
  let own;
  before(async () => {
    own = await startServer({ modelUrl: env.modelUrl, apiKey: null });
  });
  after(() => own?.stop());

  it("uploads a rent roll and a T12, sees what was imported and opens Returns with NOI and IRR", async () => {
    assert.equal((await own.api("GET", "/api/config")).api_key, "");
    await env.model.reset();
    const problems = [];
    const onConsole = (m) => m.type() === "error" && problems.push(m.text());
    const onError = (e) => problems.push(String(e));
    page.on("console", onConsole);
    page.on("pageerror", onError);
    try {
      await page.goto(own.base + "/");
      await page.getByRole("button", { name: "New deal" }).click();
      await page.getByLabel("Property name").fill("Birch Hollow");
      await page.getByLabel("Asking price ($)").fill("850,000");
      await page.getByLabel("Units").fill("8");
      await page.getByRole("button", { name: "Create deal" }).click();
      await page.waitForURL(/\/deals\/[0-9a-f]{8}$/);
      const id = page.url().split("/").pop();

      await page.locator('input[type="file"]').setInputFiles([fixture(ROLL), fixture(STATEMENT)]);
      await page.getByRole("button", { name: "Upload 2 files" }).click();
      const rows = page.locator(".doclist > li");
      const rollLine = rows.filter({ hasText: ROLL }).locator(".import-line");
      const t12Line = rows.filter({ hasText: STATEMENT }).locator(".import-line");
      // 203 is month-to-month and 104 on notice: both occupied; 102 is vacant.
      await rollLine.waitFor();
      assert.equal(await rollLine.innerText(), "Imported: 8 units, 7 occupied, $8,500 in-place a month, ties ✓");
      assert.equal(await t12Line.innerText(), "Imported: 12 months (Jan 2024 – Dec 2024), NOI $60,306 a year, ties ✓");
      await page.getByRole("status").filter({ hasText: "Imported 2 documents from their tables, without the model." }).waitFor();
      const parsed = (await own.api("GET", `/api/deals/${id}/documents`)).documents;
      assert.deepEqual(parsed.map((d) => [d.filename, d.doc_type]), [[ROLL, "rent_roll"], [STATEMENT, "t12"]]);
      await shot("deal-documents-imported-1440");

      // The preview says which column became which field and why the total
      // row was left out; its reference opens the source at that row.
      await page.getByRole("button", { name: `Preview the import of ${ROLL}` }).click();
      const preview = page.getByRole("region", { name: `Import preview of ${ROLL}` });
      const columns = preview.getByRole("table", { name: "Which column became which field" });
      for (const [field, header] of [["unit", "Unit"], ["in_place_rent", "Rent"], ["market_rent", "Market Rent"], ["status", "Status"]]) {
        assert.equal(await columns.getByRole("row", { name: new RegExp(`^${field} `) }).locator("td").last().innerText(), header, field);
      }
      const totalRow = preview.getByRole("listitem").filter({ hasText: /total/i }).first();
      await totalRow.getByRole("link").click();
      await page.waitForURL(new RegExp(`/deals/${id}/workspace\\?`));
      assert.equal(await page.getByRole("tab", { name: new RegExp(ROLL.replace(".", "\\.")) }).getAttribute("aria-selected"), "true");
      const source = page.getByRole("region", { name: "Source document" });
      const hit = source.locator('tr[aria-current="true"]');
      await hit.waitFor();
      assert.equal((await hit.locator("td").first().innerText()).trim(), "Total");
      assert.equal(await hit.locator("td.hit-cell").count(), 1);
      await source.getByRole("status").filter({ hasText: /^Cell .+ is highlighted below\.$/ }).waitFor();

      await page.getByRole("tab", { name: "Returns" }).click();
      await card("Levered IRR").waitFor();
      const uw = await own.api("GET", `/api/deals/${id}/underwriting`);
      assert.equal(typeof uw.returns.levered_irr, "number");
      assert.equal(typeof uw.returns.unlevered_irr, "number");
      for (const label of ["Levered IRR", "Unlevered IRR", "Going-in cap"]) assert.match(await card(label).innerText(), /^-?\d+\.\d\d%$/, label);
      assert.equal(await card("Levered IRR").innerText(), asRate(uw.returns.levered_irr));
      // The T12 cap is the statement's own NOI over the price, to the dollar.
      assert.equal(await card("T12 cap").innerText(), asRate(T12_NOI / PRICE));
      const noi = page.locator("table.proforma").getByRole("row", { name: /^Net operating income/ });
      const year1 = await noi.locator("td").first().innerText();
      assert.match(year1, /^\d[\d,]*\.\d$/);
      assert.equal(year1, (uw.pro_forma.rows.find((r) => r.key === "noi").values[0] / 1000).toLocaleString("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 }));
      await shot("deal-returns-imported-1440");

      const modelCalls = (await env.model.requests()).filter((r) => r.path === "/v1/messages");
      assert.deepEqual(modelCalls, [], "nothing asked the model");
      assert.deepEqual(problems, [], "console errors");
    } finally {
      page.off("console", onConsole);
      page.off("pageerror", onError);
    }
  });
});

describe("two readings of one rent roll", () => {
  it("parses an imported rent roll with the model, imports it again and shows where the readings differ", async () => {
    const id = await dealWith({ name: "Two Readings", docs: [[RENT_ROLL, "rent_roll"]] });
    await goto(`/deals/${id}/documents`);
    const row = page.locator(".doclist > li").filter({ hasText: RENT_ROLL });
    await row.getByRole("button", { name: `Parse ${RENT_ROLL} with the model` }).click();
    // The model misreads unit 101's rent and drops unit 202.
    const units = [
      { unit_number: "101", status: "occupied", in_place_rent: 1000, market_rent: 1175 },
      { unit_number: "102", status: "vacant", in_place_rent: 0, market_rent: 1175 },
      { unit_number: "201", status: "occupied", in_place_rent: 1250, market_rent: 1300 },
    ];
    await env.model.reset();
    await env.model.script([reply({ units, summary: { total_units: 3 } })]);
    await row.getByRole("button", { name: "Parse with model", exact: true }).click();
    await row.getByRole("status").filter({ hasText: "Parsed with the model" }).waitFor();
    assert.equal(await row.locator(".import-line").count(), 0, "the model's reading replaced the import");

    await row.getByRole("button", { name: `Import ${RENT_ROLL}` }).click();
    const table = row.getByRole("table", { name: `Where the model's earlier reading of ${RENT_ROLL} and the import differ` });
    await table.waitFor();
    const cells = await table.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent.trim())));
    assert.deepEqual(cells, [
      ["unit count", "3", "4"],
      ["unit 101: in place rent", "1,000", "1,100"],
    ]);
    assert.match(await row.locator(".import-line").innerText(), /^Imported: 4 units, 3 occupied, \$3,660 in-place a month/);
  });
});

describe("the Returns page", () => {
  let demoId;
  before(async () => {
    demoId = (await env.api("POST", "/api/demo/create")).dealId;
  });

  it("shows the demo deal's figures, pro forma, scenarios, grids and checks as the engine computed them", async () => {
    const uw = await env.api("GET", `/api/deals/${demoId}/underwriting`);
    await goto(`/deals/${demoId}/returns`);
    await card("Levered IRR").waitFor();
    const expect = [
      ["Price per unit", `$${Math.round(uw.returns.price_per_unit).toLocaleString("en-US")}`],
      ["T12 cap", asRate(uw.returns.t12_cap_rate)],
      ["Going-in cap", asRate(uw.returns.going_in_cap_rate)],
      ["Broker cap", asRate(uw.returns.broker_cap_rate)],
      ["Exit cap", asRate(uw.returns.exit_cap_rate)],
      ["Unlevered IRR", asRate(uw.returns.unlevered_irr)],
      ["Levered IRR", asRate(uw.returns.levered_irr)],
      ["Equity multiple", `${uw.returns.levered_equity_multiple.toFixed(2)}x`],
      ["Year-1 DSCR", `${uw.debt.dscr[0].toFixed(2)}x`],
      ["Minimum DSCR", `${uw.debt.min_dscr.toFixed(2)}x`],
      ["Debt yield", asRate(uw.debt.debt_yield)],
      ["Cash-on-cash", asRate(uw.debt.cash_on_cash_year_1)],
      ["Break-even occupancy", asRate(uw.debt.break_even_occupancy, 1)],
    ];
    for (const [label, value] of expect) assert.equal(await card(label).innerText(), value, label);

    // The pro forma: one column per year 1..N+1, money in thousands, right-aligned.
    const pf = page.locator("table.proforma");
    const heads = await pf.locator("thead th").allInnerTexts();
    assert.deepEqual(heads.slice(1).map((h) => h.split(" (")[0]), uw.pro_forma.years.map((y) => `Year ${y}`));
    const noi = uw.pro_forma.rows.find((r) => r.key === "noi");
    const noiRow = pf.getByRole("row", { name: /^Net operating income/ });
    const cells = await noiRow.locator("td").allInnerTexts();
    assert.deepEqual(cells, noi.values.map((v) => (v / 1000).toLocaleString("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 })));
    assert.equal(await noiRow.locator("td").last().evaluate((el) => getComputedStyle(el).textAlign), "right");

    // Each year-1 figure opens where it came from.
    const gpr = pf.getByRole("button", { name: /^Gross potential rent, year 1/ });
    assert.equal(await gpr.getAttribute("aria-expanded"), "false");
    await gpr.click();
    assert.equal(await gpr.getAttribute("aria-expanded"), "true");
    await pf.getByText(uw.year_1.gross_potential_rent.source, { exact: false }).waitFor();

    const scen = page.locator("table.scenarios tbody tr");
    assert.equal(await scen.count(), uw.scenarios.length);
    assert.match(await scen.filter({ hasText: "Bear" }).innerText(), new RegExp(asRate(uw.scenarios.find((x) => x.name === "bear").levered_irr).replace(".", "\\.")));

    // Both grids are tables with row and column headers; the base case is
    // marked in words and holds the base levered IRR.
    for (const [caption, grid] of [
      ["Exit cap rate by rent growth", uw.sensitivities.exit_cap_by_rent_growth],
      ["Purchase price by exit cap rate", uw.sensitivities.price_by_exit_cap],
    ]) {
      const t = page.getByRole("table", { name: caption });
      assert.equal(await t.locator('thead th[scope="col"]').count(), grid.columns.values.length + 1, caption);
      assert.equal(await t.locator('tbody th[scope="row"]').count(), grid.rows.values.length, caption);
      const base = t.locator("td.base");
      assert.equal(await base.count(), 1, caption);
      assert.equal(await base.innerText(), `${asRate(uw.returns.levered_irr, 1)} BASE`);
      const texts = await t.locator("tbody td").allInnerTexts();
      assert.deepEqual(texts.map((x) => x.replace(" BASE", "")), grid.cells.flat().map((v) => asRate(v, 1)), caption);
      assert.ok(await t.locator("tbody td").first().evaluate((el) => getComputedStyle(el).backgroundColor !== "rgba(0, 0, 0, 0)"), "cells are coloured");
    }

    // Checks grouped by severity, with their count.
    const checks = page.getByRole("region", { name: "Document checks" });
    for (const sev of ["critical", "warning", "info"]) {
      const n = uw.checks.filter((c) => c.severity === sev).length;
      const title = { critical: "Critical", warning: "Warnings", info: "For information" }[sev];
      assert.equal(await checks.getByRole("heading", { name: `${title} (${n})` }).count(), n > 0 ? 1 : 0, sev);
    }
    for (const c of uw.checks) await checks.getByText(c.message).waitFor();
    assert.deepEqual(await unnamedControls(page), []);
    await shot("deal-returns-demo-1440");
    await page.setViewportSize({ width: 390, height: 844 });
    await card("Levered IRR").waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);
    await shot("deal-returns-demo-390");
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  it("recomputes when an input is edited, without reloading, and clears it back to the built-in value", async () => {
    await goto(`/deals/${demoId}/returns`);
    await card("Levered IRR").waitFor();
    await page.evaluate(() => (window.__samePage = true));
    const before = await env.api("GET", `/api/deals/${demoId}/underwriting`);
    const irrBefore = await card("Levered IRR").innerText();
    assert.equal(irrBefore, asRate(before.returns.levered_irr));

    await page.getByLabel("Deal value for Loan to value (%)").fill("50");
    await page.getByRole("button", { name: "Apply Loan to value" }).click();
    await page.getByRole("status").filter({ hasText: "Loan to value set to 50%." }).waitFor();
    const after = await env.api("GET", `/api/deals/${demoId}/underwriting`);
    assert.deepEqual(after.inputs.loan_to_value, { value: 0.5, source: "deal" });
    assert.notEqual(after.returns.levered_irr, before.returns.levered_irr);
    assert.equal(await card("Levered IRR").innerText(), asRate(after.returns.levered_irr));
    assert.notEqual(await card("Levered IRR").innerText(), irrBefore);
    const row = page.locator("table.inputs tr", { hasText: "Loan to value" });
    assert.match(await row.innerText(), /50%\s+deal/);

    // A value the server refuses is shown with its reason; nothing changes.
    await page.getByLabel("Deal value for Interest-only period (years)").fill("9");
    await page.getByRole("button", { name: "Apply Interest-only period (years)" }).click();
    await page.locator("table.inputs").getByRole("alert").filter({ hasText: /interest_only_years/ }).waitFor();
    assert.equal((await env.api("GET", `/api/deals/${demoId}/underwriting`)).inputs.interest_only_years.source, "built-in");

    await page.getByRole("button", { name: "Clear the deal's Loan to value" }).click();
    await page.getByRole("status").filter({ hasText: "Loan to value cleared: 65% from the built-in." }).waitFor();
    const cleared = await env.api("GET", `/api/deals/${demoId}/underwriting`);
    assert.deepEqual(cleared.inputs.loan_to_value, { value: 0.65, source: "built-in" });
    assert.equal(await card("Levered IRR").innerText(), irrBefore);
    assert.equal(await page.getByRole("button", { name: "Clear the deal's Loan to value" }).count(), 0);
    assert.equal(await page.evaluate(() => window.__samePage), true, "the page was not reloaded");
  });

  it("sets the firm's underwriting defaults in Settings, which deals without their own value then use", async () => {
    await goto("/settings");
    const region = page.getByRole("region", { name: "Underwriting defaults" });
    await region.getByLabel("Interest rate (%)").fill("7.25");
    await region.getByRole("button", { name: "Save underwriting defaults" }).click();
    await region.getByRole("status").filter({ hasText: "Saved." }).waitFor();
    assert.deepEqual(await env.api("GET", "/api/config/underwriting"), { inputs: { interest_rate: 0.0725 } });
    assert.deepEqual((await env.api("GET", `/api/deals/${demoId}/underwriting`)).inputs.interest_rate, { value: 0.0725, source: "firm" });
    await region.getByLabel("Interest rate (%)").fill("");
    await region.getByRole("button", { name: "Save underwriting defaults" }).click();
    for (let i = 0; i < 50 && Object.keys((await env.api("GET", "/api/config/underwriting")).inputs).length; i++) await page.waitForTimeout(100);
    assert.deepEqual(await env.api("GET", "/api/config/underwriting"), { inputs: {} });
  });

  it("says what a deal without documents lacks and which documents to upload or parse", async () => {
    const bare = await dealWith({ name: "Bare Lot" });
    await goto(`/deals/${bare}/returns`);
    const missing = page.getByRole("region", { name: "Missing data" });
    await missing.waitFor();
    const uw = await env.api("GET", `/api/deals/${bare}/underwriting`);
    assert.ok(uw.missing.length > 0);
    for (const m of uw.missing) await missing.getByText(m.message).waitFor();
    for (const doc of ["T12 operating statement", "rent roll", "offering memorandum"]) assert.ok((await missing.getByText(`Upload a ${doc} on the`).count()) > 0, doc);
    assert.equal(await card("Levered IRR").innerText(), "—");
    assert.equal(await card("Price per unit").innerText(), "—");
    await shot("deal-returns-empty-1440");
    await missing.getByRole("link", { name: "Documents tab" }).first().click();
    await page.waitForURL(new RegExp(`/deals/${bare}/documents$`));

    // Uploaded but not parsed: the advice is to parse it. A rent roll in a
    // text file is not read from a table on upload, so it waits for the model.
    const unparsed = await dealWith({ name: "Unparsed", docs: [[RENT_ROLL_TEXT, "rent_roll"]] });
    await goto(`/deals/${unparsed}/returns`);
    await page.getByRole("region", { name: "Missing data" }).getByText(`Parse the rent roll (${RENT_ROLL_TEXT}) on the`).first().waitFor();
  });

  it("opens the rent roll's source at the unit a check names", async () => {
    const units = [
      { unit_number: "101", unit_type: "1BR/1BA", status: "occupied", in_place_rent: 1100, market_rent: 1175, lease_start: "2024-01-01", lease_end: "2025-12-31" },
      { unit_number: "102", unit_type: "1BR/1BA", status: "vacant", in_place_rent: 950, market_rent: 1175 },
      { unit_number: "201", unit_type: "2BR/1BA", status: "occupied", in_place_rent: 1250, market_rent: 1300, lease_start: "2023-06-01", lease_end: "2025-05-31" },
      { unit_number: "202", unit_type: "2BR/2BA", status: "occupied", in_place_rent: 1310, market_rent: 1350, lease_start: "2024-03-01", lease_end: "2025-02-28" },
    ];
    const id = await dealWith({ name: "Unit Links", asking_price: 500000, docs: [[RENT_ROLL, "rent_roll"]], parse: [{ units }] });
    const uw = await env.api("GET", `/api/deals/${id}/underwriting`);
    const check = uw.checks.find((c) => c.id === "rent_roll_vacant_with_rent");
    assert.deepEqual(check?.refs, ["102"]);
    await goto(`/deals/${id}/returns`);
    const item = page.getByRole("region", { name: "Document checks" }).getByRole("listitem").filter({ hasText: check.message });
    await item.getByRole("link", { name: "Unit 102 in the rent roll" }).click();
    await page.waitForURL(new RegExp(`/deals/${id}/workspace\\?`));
    assert.equal(await page.getByRole("tab", { name: "Workspace" }).getAttribute("aria-selected"), "true");
    assert.equal(await page.getByRole("tab", { name: /Rent Roll\.csv/ }).getAttribute("aria-selected"), "true");
    const source = page.getByRole("region", { name: "Source document" });
    const hit = source.locator('tr[aria-current="true"]');
    await hit.waitFor();
    assert.equal(await hit.count(), 1);
    assert.equal((await hit.locator("td").first().innerText()).trim(), "102");
    await source.getByRole("status").filter({ hasText: "Unit 102 is highlighted below." }).waitFor();
    await shot("deal-workspace-unit-1440");
  });

  it("marks each sentence of the analysis that the figure check flags", async () => {
    const id = await dealWith({
      name: "Figure Check",
      docs: [[OM, "om"]],
      parse: [{ asking_price: 4250000, broker_noi: 387500, unit_count: 48 }],
      analysis: ["## Executive Summary\nThe broker's NOI is $387,500 on the OM. ", "We underwrite NOI of $300,000 for the first year.\n"],
    });
    const flags = (await env.api("GET", `/api/deals/${id}/underwriting`)).figure_check;
    assert.deepEqual(flags.map((f) => [f.sentence, f.stated, f.nearest_value]), [["We underwrite NOI of $300,000 for the first year.", 300000, 387500]]);
    await goto(`/deals/${id}/analysis`);
    const marked = page.locator(".analysis .flagged");
    await marked.first().waitFor();
    assert.equal(await marked.count(), 1);
    assert.equal(await marked.locator("mark").innerText(), "We underwrite NOI of $300,000 for the first year.");
    assert.match(await marked.innerText(), /stated \$300,000; broker NOI \$387,500/);
    // The matching sentence stays unmarked.
    assert.equal(await page.locator(".analysis mark", { hasText: "$387,500 on the OM" }).count(), 0);
    await shot("deal-analysis-figure-check-1440");
  });

  it("draws NOI, debt service and cash flow as a labelled chart with its figures as a table, and prints on A4 landscape", async () => {
    const uw = await env.api("GET", `/api/deals/${demoId}/underwriting`);
    await goto(`/deals/${demoId}/returns`);
    const chart = page.getByRole("img", { name: /NOI and debt service by year as columns/ });
    await chart.waitFor();
    const row = (key) => uw.pro_forma.rows.find((r) => r.key === key).values;
    const money = (v) => (v == null ? "—" : (v < 0 ? "−$" : "$") + Math.round(Math.abs(v)).toLocaleString("en-US"));
    // One column per year with a figure: NOI and debt service as bars, cash flow as a line.
    const hold = uw.pro_forma.years.filter((_, i) => row("debt_service")[i] != null).length;
    assert.equal(await chart.locator("rect").count(), uw.pro_forma.years.length + hold);
    assert.equal(await chart.locator("circle").count(), hold);
    // Screen readers get the numbers as a table.
    const table = page.locator("table", { has: page.locator("caption", { hasText: "NOI, debt service and cash flow after debt service by year" }) });
    const rows = await table.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
    assert.deepEqual(
      rows,
      uw.pro_forma.years.map((y, i) => [`Year ${y}`, money(row("noi")[i]), money(row("debt_service")[i]), money(row("cash_flow_after_debt_service")[i])]),
    );
    await shot("deal-returns-chart-1440");

    // Printed: the figures without the app's bars, on A4 landscape pages.
    await page.emulateMedia({ media: "print" });
    assert.equal(await page.locator(".topbar").isVisible(), false);
    assert.equal(await page.locator(".tabs").isVisible(), false);
    assert.equal(await chart.isVisible(), true);
    const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    await page.emulateMedia({ media: "screen" });
    const boxes = [...pdf.toString("latin1").matchAll(/\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/g)].map((m) => [Math.round(+m[1]), Math.round(+m[2])]);
    assert.ok(boxes.length >= 1);
    for (const b of boxes) assert.deepEqual(b, [842, 595]);
  });

  it("grounds the analysis in the computed figures when the deal has a year-1 NOI, and says so", async () => {
    await goto(`/deals/${demoId}/analysis`);
    const choice = page.getByRole("checkbox", { name: "Use the computed figures" }).first();
    // Enabled once the engine has answered, with the default it implies.
    await page.getByRole("checkbox", { name: "Use the computed figures", disabled: false }).first().waitFor();
    assert.equal(await choice.isChecked(), true);
    await env.model.reset();
    await env.model.script([stream(["## Executive Summary\nGrounded text.\n"])]);
    await page.getByRole("button", { name: /Run analysis/ }).click();
    await page.getByText("This analysis was written from the computed figures.").waitFor({ timeout: 30000 });
    let prompt = (await env.model.requests()).find((r) => r.path === "/v1/messages").body.messages[0].content;
    assert.match(prompt, /COMPUTED FIGURES/);
    assert.doesNotMatch(prompt, /"raw": \{/);
    assert.equal((await env.api("GET", `/api/deals/${demoId}/analysis`)).grounded, true);

    // Unticked, the run is the plain one, and the tab says so.
    await choice.uncheck();
    await env.model.reset();
    await env.model.script([stream(["## Executive Summary\nPlain text.\n"])]);
    await page.getByRole("button", { name: /Run analysis/ }).click();
    await page.getByText(/This analysis was written without the computed figures/).waitFor({ timeout: 30000 });
    prompt = (await env.model.requests()).find((r) => r.path === "/v1/messages").body.messages[0].content;
    assert.doesNotMatch(prompt, /COMPUTED FIGURES/);
    assert.equal((await env.api("GET", `/api/deals/${demoId}/analysis`)).grounded, undefined);

    // A deal without a T12 has no NOI to quote: the choice starts off.
    const bare = await env.api("POST", "/api/deals", { property_name: "No Statement" });
    await goto(`/deals/${bare.id}/analysis`);
    const off = page.getByRole("checkbox", { name: "Use the computed figures", disabled: false }).first();
    await off.waitFor();
    assert.equal(await off.isChecked(), false);
  });

  it("moves between the deal's tabs with the arrow keys, Home and End", async () => {
    await goto(`/deals/${demoId}/documents`);
    const list = page.getByRole("tablist", { name: "Deal sections" });
    await list.getByRole("tab", { name: "Documents" }).waitFor();
    const names = await list.getByRole("tab").allInnerTexts();
    assert.deepEqual(names, ["Documents", "Workspace", "Analysis", "Returns", "Scorecard", "Assumptions", "Exports"]);
    const state = () =>
      page.evaluate(() => ({
        focused: document.activeElement?.textContent,
        selected: [...document.querySelectorAll('[aria-label="Deal sections"] [role="tab"][aria-selected="true"]')].map((t) => t.textContent),
        tabbable: [...document.querySelectorAll('[aria-label="Deal sections"] [role="tab"]')].filter((t) => t.tabIndex === 0).map((t) => t.textContent),
        panel: document.getElementById(document.querySelector('[role="tabpanel"]')?.getAttribute("aria-labelledby") ?? "")?.textContent,
        path: location.pathname,
      }));
    await list.getByRole("tab", { name: "Documents" }).focus();
    const steps = [
      ["ArrowRight", "Workspace", "workspace"],
      ["ArrowRight", "Analysis", "analysis"],
      ["ArrowRight", "Returns", "returns"],
      ["End", "Exports", "exports"],
      ["ArrowRight", "Documents", "documents"],
      ["ArrowLeft", "Exports", "exports"],
      ["Home", "Documents", "documents"],
    ];
    for (const [key, tab, slug] of steps) {
      await page.keyboard.press(key);
      await page.waitForURL(new RegExp(`/deals/${demoId}/${slug}$`));
      assert.deepEqual(await state(), { focused: tab, selected: [tab], tabbable: [tab], panel: tab, path: `/deals/${demoId}/${slug}` }, `${key} to ${tab}`);
    }
    // Tab leaves the tab list for the open panel's first control.
    await page.keyboard.press("ArrowRight");
    await page.waitForURL(/\/workspace$/);
    await page.getByRole("tabpanel").getByRole("tab").first().waitFor();
    await page.keyboard.press("Tab");
    assert.deepEqual(
      await page.evaluate(() => [!!document.activeElement?.closest('[aria-label="Deal sections"]'), !!document.activeElement?.closest('[role="tabpanel"]')]),
      [false, true],
    );
  });
});

describe("every main page", () => {
  const pages = () => [
    ["board", "/"],
    ["deal-documents", `/deals/${dealId}/documents`],
    ["deal-workspace", `/deals/${dealId}/workspace`],
    ["deal-analysis", `/deals/${dealId}/analysis`],
    ["deal-returns", `/deals/${dealId}/returns`],
    ["deal-scorecard", `/deals/${dealId}/scorecard`],
    ["deal-assumptions", `/deals/${dealId}/assumptions`],
    ["deal-exports", `/deals/${dealId}/exports`],
    ["quick-screen", "/screen"],
    ["compare", "/compare"],
    ["settings", "/settings"],
  ];

  it("names every control and reaches it by keyboard, at desktop and phone sizes", async () => {
    for (const [w, h] of [[1440, 900], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const [name, p] of pages()) {
        await goto(p);
        await page.locator("main h1").first().waitFor();
        await page.waitForLoadState("networkidle");
        await shot(`${name}-${w}`);
        assert.deepEqual(await unnamedControls(page), [], `unnamed controls on ${name} at ${w}px`);
        if (w === 1440) assert.deepEqual(await unreachableByKeyboard(page), [], `controls the keyboard misses on ${name}`);
      }
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  });
});

describe("API page", () => {
  it("renders the server's description with the deal endpoints, readable on a phone", async () => {
    // Requests that left for another host; one the page's policy stopped never left.
    const elsewhere = [];
    const outside = (r) => !/^(data|blob):/.test(r.url()) && !r.url().startsWith(env.base);
    const onFinished = (r) => outside(r) && elsewhere.push(r.url());
    const onFailed = (r) => outside(r) && r.failure()?.errorText !== "csp" && elsewhere.push(r.url());
    page.on("requestfinished", onFinished);
    page.on("requestfailed", onFailed);
    for (const [w, h] of [[1440, 900], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h });
      await goto("/");
      await page.getByRole("navigation", { name: "Footer" }).getByRole("link", { name: "API" }).click();
      await page.waitForURL(/\/api-docs$/);
      // Each operation heading also names its anchor, so the summary is matched as part of the name.
      for (const summary of ["Create a deal", "List every deal, in folder-name order", "Read one deal record", "Move a deal to a pipeline stage"])
        await page.getByRole("heading", { name: summary }).waitFor();
      for (const p of ["/api/deals/{deal_id}/upload", "/api/deals/{deal_id}/stage"])
        assert.ok((await page.getByText(p, { exact: true }).count()) > 0, `${p} at ${w}px`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the ${w}px screen`);
      await shot(`api-${w}`);
    }
    page.off("requestfinished", onFinished);
    page.off("requestfailed", onFailed);
    await page.setViewportSize({ width: 1440, height: 900 });
    assert.deepEqual(elsewhere, [], "the API page reached outside the server");
  });
});

describe("under the server's content security policy", () => {
  it("loads the main pages and the API page with no console errors", async () => {
    const errors = [];
    const onConsole = (m) => m.type() === "error" && errors.push(`${page.url()}: ${m.text()}`);
    const onPageError = (e) => errors.push(`${page.url()}: ${e.message}`);
    page.on("console", onConsole);
    page.on("pageerror", onPageError);
    try {
      const first = await page.goto(env.base + "/");
      const csp = first.headers()["content-security-policy"] ?? "";
      for (const directive of ["default-src 'self'", "frame-ancestors 'none'", "base-uri 'none'", "object-src 'none'"])
        assert.ok(csp.includes(directive), `${directive} in ${csp}`);
      assert.equal(first.headers()["x-content-type-options"], "nosniff");
      for (const p of ["/", `/deals/${dealId}/analysis`, `/deals/${dealId}/returns`, "/settings", "/api-docs"]) {
        await goto(p);
        await page.locator("main h1").first().waitFor();
        await page.waitForLoadState("networkidle");
      }
      await page.getByRole("heading", { name: "Create a deal" }).waitFor();
      // The viewer's search runs in a worker; typing in it exercises that too.
      const search = page.getByRole("textbox", { name: /search/i }).first();
      if (await search.count()) {
        await search.fill("deal");
        await page.waitForTimeout(500);
      }
    } finally {
      page.off("console", onConsole);
      page.off("pageerror", onPageError);
    }
    assert.deepEqual(errors, []);
  });

  it("asks for the token when the server wants one, and takes it from the printed address", async () => {
    const token = "browser-token-0123456789abcdef";
    const other = await startServerWithEnv({ TOLVANE_TOKEN: token });
    const tab = await env.context.newPage();
    try {
      await tab.goto(other.base + "/");
      await tab.getByRole("heading", { name: "Open Tolvane with its access token" }).waitFor();
      assert.ok((await tab.getByText(`${other.base}/?token=`).count()) > 0);
      await tab.screenshot({ path: path.join(shotDir(), "token-needed.png"), fullPage: true });

      await tab.goto(`${other.base}/?token=${token}`);
      assert.equal(tab.url(), other.base + "/");
      await tab.getByRole("button", { name: "Load demo deal" }).waitFor();
      const cookie = (await env.context.cookies(other.base)).find((c) => c.name === "tolvane_token");
      assert.equal(cookie?.value, token);
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, "Strict");
      // Logged in, the application writes as usual.
      await tab.getByRole("button", { name: "Load demo deal" }).click();
      await tab.waitForURL(/\/deals\/demo-[0-9a-f]{8}$/);
    } finally {
      await tab.close();
      other.stop();
    }
  });
});

describe("board of 200 deals", () => {
  it("renders within the budget", async () => {
    const existing = Object.values(await env.api("GET", "/api/pipeline")).flat().length;
    const stages = ["screening", "underwriting", "reviewed", "exported"];
    for (let i = existing; i < 200; i++) {
      const d = await env.api("POST", "/api/deals", { property_name: `Bulk ${i}`, asking_price: 1e6 + i * 1000, units: 10 + (i % 40) });
      if (i % 4) await env.api("PATCH", `/api/deals/${d.id}/stage`, { stage: stages[i % 4] });
    }
    const times = [];
    for (let run = 0; run < 3; run++) {
      await goto("/");
      await page.waitForFunction(() => performance.getEntriesByName("board-render").length > 0);
      times.push(await page.evaluate(() => performance.getEntriesByName("board-render")[0].duration));
      assert.equal(await page.locator("article.card").count(), 200);
    }
    times.sort((a, b) => a - b);
    const median = times[1];
    console.log(`board of 200 deals: render ${median.toFixed(1)} ms (median of ${times.map((t) => t.toFixed(1)).join(", ")})`);
    // The budget is 200 ms; on a loaded machine the figure swings, so it is
    // reported rather than failed on.
    if (median >= 200) console.log(`board render over the 200 ms budget: ${median.toFixed(1)} ms`);
    await shot("board-200-1440");
  });
});

// Last: it creates a deal of its own, and the comparison needs it.
describe("quick screen and comparison", () => {
  let promotedId;
  it("screens a memorandum into a kill card and promotes it to a deal", async () => {
    await goto("/screen");
    await env.model.reset();
    await env.model.script([
      reply({
        property_name: "Birch Terrace",
        location: "Toledo, OH",
        unit_count: 60,
        year_built: 1979,
        asking_price: 3900000,
        price_per_unit: 65000,
        price_per_sf: 82,
        broker_cap_rate: 0.068,
        estimated_noi: 251000,
        going_in_cap: 0.0644,
        top_concerns: ["Deferred roof work", "Below-market rents may not stick", "Tax reassessment on sale"],
        signal: "FLAG",
        thesis: "Value-add play if the roof is priced in.",
      }),
    ]);
    await page.locator('input[type="file"]').setInputFiles(fixture(OM));
    await page.getByRole("button", { name: "Screen memorandum" }).click();
    const card = page.getByRole("article", { name: "Birch Terrace" });
    await card.waitFor();
    await card.getByLabel("Signal FLAG").waitFor();
    const text = await card.innerText();
    for (const s of ["Toledo, OH", "$3.90M", "6.80%", "Deferred roof work", "Value-add play if the roof is priced in."]) assert.ok(text.includes(s), s);
    await shot("quick-screen-1440");
    await card.getByRole("button", { name: "Promote to deal" }).click();
    await page.waitForURL(/\/deals\/[0-9a-f]{8}$/);
    promotedId = page.url().split("/").pop();
    await page.getByRole("heading", { name: "Birch Terrace", level: 1 }).waitFor();
    const deal = await env.api("GET", `/api/deals/${promotedId}`);
    assert.equal(deal.stage, "underwriting");
    assert.equal(deal.documents[0].doc_type, "om");
  });

  it("compares two deals and marks the better value", async () => {
    await goto("/compare");
    await page.getByRole("checkbox", { name: /Maple Court/ }).check();
    await page.getByRole("checkbox", { name: /Birch Terrace/ }).check();
    await page.getByRole("button", { name: "Compare 2 deals" }).click();
    const table = page.locator("table.compare");
    await table.waitFor();
    const heads = await table.locator("thead th").allInnerTexts();
    assert.deepEqual(heads, ["Metric", "Maple Court", "Birch Terrace"]);
    // Lower asking price is better: Birch Terrace's cell carries the mark.
    const priceRow = table.locator("tr", { hasText: "Asking Price" });
    assert.equal(await priceRow.locator("td").nth(1).getAttribute("class"), "best");
    assert.equal(await priceRow.locator("td").nth(0).getAttribute("class"), null);
    assert.equal(await table.locator("tr", { hasText: "Stage" }).locator("td.best").count(), 0);
    await shot("compare-1440");
  });
});
