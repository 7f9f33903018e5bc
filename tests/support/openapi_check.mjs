// Checks an OpenAPI document and real answers against it, for the API tests.
// Reads {"document": {...}, "documents": [...], "answers": [...]} on stdin and
// writes the verdicts as JSON on stdout:
//   documents: each validated against the OpenAPI 3.1 schema (swagger-parser)
//   answers:   each {name, method, path, status, media_type, body} validated
//              with ajv against the schema `document` gives for that route,
//              status and media type.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "..", "frontend-react", "package.json"));
const SwaggerParser = require("@apidevtools/swagger-parser");
const Ajv2020 = require("ajv/dist/2020").default;
const addFormats = require("ajv-formats").default;

const BASE = "urn:tolvane:openapi";

async function readStdin() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

async function checkDocument(doc) {
  try {
    // The parser resolves references in place: give it a copy.
    await SwaggerParser.validate(structuredClone(doc));
    return { valid: true, error: null };
  } catch (e) {
    return { valid: false, error: String(e.message ?? e) };
  }
}

const pointer = (parts) => "#/" + parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

function responseOf(doc, answer) {
  const op = doc.paths?.[answer.path]?.[answer.method.toLowerCase()];
  if (!op) return null;
  let res = op.responses?.[String(answer.status)];
  if (res?.$ref) {
    const name = res.$ref.replace("#/components/responses/", "");
    res = doc.components?.responses?.[name];
  }
  if (!res?.content?.[answer.media_type]) return null;
  return {
    schema: res.content[answer.media_type].schema,
    at: ["paths", answer.path, answer.method.toLowerCase(), "responses", String(answer.status), "content", answer.media_type, "schema"],
  };
}

function schemaName(schema) {
  if (!schema || typeof schema !== "object") return null;
  if (schema.$ref) return schema.$ref.split("/").pop();
  if (schema.type === "array" && schema.items?.$ref) return "list of " + schema.items.$ref.split("/").pop();
  return null;
}

function checkAnswers(doc, answers) {
  // The document is one schema resource, so "#/components/schemas/..." in
  // any answer schema resolves against it; its OpenAPI members are plain
  // annotations to ajv. Strict mode refuses any keyword it does not know;
  // union types (["string", "integer"]) are plain JSON Schema.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
  addFormats(ajv);
  ajv.addVocabulary(["openapi", "info", "tags", "paths", "components", "servers", "webhooks", "security", "externalDocs"]);
  ajv.addSchema({ ...doc, $id: BASE });
  return answers.map((a) => {
    const found = responseOf(doc, a);
    if (!found) return { name: a.name, found: false, schema: null, free: false, valid: false, errors: ["no such response in the document"] };
    const free = Object.keys(found.schema ?? {}).length === 0;
    try {
      const validate = ajv.compile({ $ref: BASE + pointer(found.at) });
      const valid = validate(a.body);
      return {
        name: a.name,
        found: true,
        schema: schemaName(found.schema),
        free,
        valid,
        errors: valid ? [] : validate.errors.map((e) => `${e.instancePath || "/"} ${e.message}`),
      };
    } catch (e) {
      return { name: a.name, found: true, schema: schemaName(found.schema), free, valid: false, errors: ["schema error: " + e.message] };
    }
  });
}

const input = await readStdin();
const out = { documents: [], answers: [] };
for (const d of input.documents ?? []) out.documents.push(await checkDocument(d));
if (input.answers?.length) out.answers = checkAnswers(input.document, input.answers);
process.stdout.write(JSON.stringify(out));
