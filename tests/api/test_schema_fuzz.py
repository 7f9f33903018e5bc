"""Schema-driven fuzzing: every operation of the API description, except
those that ask the model, with generated valid and hostile path parameters,
query parameters and bodies.

Every answer must be below 500, have a status its operation declares, and,
when JSON, be strict JSON that fits the declared schema. After each write
that succeeded, the listings and the reads of the deal written to still
answer. At the end every JSON file of the data directory parses.

TOLVANE_FUZZ_EXAMPLES sets the number of requests (default: a short run for
the test suite; CI sets more) and TOLVANE_FUZZ_SEED the seed; both runs are
repeatable. The figures are printed at the end of the run.
"""
import http.client
import json
import os
import re
import urllib.parse

import jsonschema
import pytest
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st

from tolvane_server import Server

EXAMPLES = int(os.environ.get("TOLVANE_FUZZ_EXAMPLES", "300"))
SEED = int(os.environ.get("TOLVANE_FUZZ_SEED", "2323"))


class Raw:
    """A piece of body text written as it is: literals that json.dumps cannot
    write (1e400, a 400-digit integer) or that are not JSON at all."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return "Raw(%r)" % self.text[:40]


def dump(v):
    if isinstance(v, Raw):
        return v.text
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k) + ":" + dump(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    return json.dumps(v)


def strict_json(data):
    def refuse(token):
        raise ValueError("not strict JSON: " + token)
    return json.loads(data, parse_constant=refuse)


# ---- value strategies ---------------------------------------------------------

HOSTILE_NUMBERS = [Raw("1e400"), Raw("-1e400"), Raw("9" * 400), Raw("-" + "9" * 30), Raw("1E+999"),
                   Raw("9007199254740993"), Raw("18446744073709551616"), Raw("1e-400"), Raw("-0.0"),
                   1e308, -1e308, 5e-324, 0, -1, 2 ** 63, 2 ** 53 + 1]
HOSTILE_TEXT = ["", ".", "..", "../..", "/etc/passwd", "a\x00b", "\x01", "é", "\U0001F600", "x" * 300,
                "1e400", "inf", "NaN", "null", "{", "%2E%2E", "CON", " ", "\ud800".encode("utf-8", "surrogatepass")
                .decode("utf-8", "replace")]

scalars = st.one_of(st.none(), st.booleans(), st.integers(-10 ** 6, 10 ** 6),
                    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=20),
                    st.sampled_from(HOSTILE_NUMBERS), st.sampled_from(HOSTILE_TEXT))
any_json = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                          st.dictionaries(st.text(max_size=8), inner, max_size=4)),
                        max_leaves=12)


def from_schema(schema, doc, depth=0):
    """A value that fits `schema` (the subset the API description uses)."""
    if "$ref" in schema:
        return from_schema(resolve(doc, schema["$ref"]), doc, depth)
    if "const" in schema:
        return st.just(schema["const"])
    if "enum" in schema:
        return st.sampled_from(schema["enum"])
    types = schema.get("type")
    if isinstance(types, list):
        return st.one_of([from_schema(dict(schema, type=t), doc, depth) for t in types])
    if types == "null":
        return st.none()
    if types == "boolean":
        return st.booleans()
    if types == "integer":
        return st.integers(schema.get("minimum", -1000), schema.get("maximum", 10 ** 7))
    if types == "number":
        return st.floats(schema.get("minimum", -1e9), schema.get("maximum", 1e9), allow_nan=False)
    if types == "string":
        return st.text(max_size=30)
    if types == "array":
        items = schema.get("items", {})
        return st.lists(from_schema(items, doc, depth + 1) if items and depth < 3 else scalars, max_size=3)
    if types == "object" or "properties" in schema:
        props = schema.get("properties", {})
        required = set(schema.get("required", []))
        if depth > 3:
            return st.just({})
        fixed = {k: from_schema(v, doc, depth + 1) for k, v in props.items() if k in required}
        optional = {k: from_schema(v, doc, depth + 1) for k, v in props.items() if k not in required}
        base = st.fixed_dictionaries(fixed, optional=optional)
        if not props:
            return st.dictionaries(st.text(max_size=10), scalars, max_size=3)
        return base
    return scalars


def hostile_body(schema, doc):
    """A body of the right outline with one member spoiled, or none of it."""
    spoil_member = from_schema(schema, doc).flatmap(
        lambda v: st.sampled_from(sorted(v)).flatmap(
            lambda k: st.sampled_from(HOSTILE_NUMBERS + HOSTILE_TEXT + [[], {}]).map(lambda bad: {**v, k: bad}))
        if isinstance(v, dict) and v else st.just(v))
    return st.one_of(spoil_member, any_json,
                     st.sampled_from([Raw("{"), Raw(""), Raw("not json"), Raw("[" * 3000), Raw('{"a": 1} x'),
                                      Raw("NaN"), Raw('{"x": Infinity}'), Raw("1e400")]))


def resolve(doc, ref):
    node = doc
    for part in ref.lstrip("#/").split("/"):
        node = node[part]
    return node


# ---- the run ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def fuzz_srv():
    # No API key and no model address: nothing here may reach a model.
    with Server(env={"ANTHROPIC_BASE_URL": "http://127.0.0.1:9"}) as s:
        yield s


ANALYSIS_TEXT = "# Executive Summary\nA sound deal. BUY.\n\n# Red Flags\n- The roof\n"
PARSED = [
    {"doc_type": "rent_roll", "filename": "rent roll.csv", "parsed": {"units": [
        {"unit_number": "1", "unit_type": "1BR", "status": "occupied", "in_place_rent": 950, "market_rent": 1000,
         "lease_start": "2024-01-01", "lease_end": "2024-12-31"}], "summary": {"total_units": 1}}},
    {"doc_type": "t12", "filename": "notes.txt", "parsed": {
        "months": ["Jan 2024", "Feb 2024"], "income": {"gross_potential_rent": [2300, 2300]},
        "expenses": {"insurance": [100, 110]}, "noi": [2200, 2190]}},
]


class World:
    """What the run knows to exist, so that valid path parameters name it."""

    def __init__(self, srv):
        self.srv = srv
        status, self.doc = srv.get_json("/api/openapi.json")
        assert status == 200
        self.deals = [srv.create_deal(property_name="Fuzz %d" % i, asking_price=1000000 + i, units=10)["id"]
                      for i in range(2)]
        self.files = ["notes.txt", "rent roll.csv"]
        for did in self.deals:
            srv.upload("/api/deals/%s/upload" % did, "notes.txt", b"Units: 10\nRent: 1500\n")
            srv.upload("/api/deals/%s/upload" % did, "rent roll.csv", b"unit,rent\n1,1000\n")
        # The first deal has an analysis and parsed documents, so the
        # scorecard, the exports and the underwriting have something to do.
        folder = os.path.join(srv.base_dir, "sessions", self.deals[0])
        with open(os.path.join(folder, "analysis.json"), "w") as f:
            json.dump({"deal_data": {}, "full_text": ANALYSIS_TEXT,
                       "sections": {"Executive Summary": "A sound deal. BUY.", "Red Flags": "- The roof"}}, f)
        with open(os.path.join(folder, "parsed.json"), "w") as f:
            json.dump(PARSED, f)
        status, exports = srv.get_json("/api/deals/%s/exports" % self.deals[0])
        self.export_types = [e["type"] for e in exports] if status == 200 else []
        self.operations = []
        for path, item in sorted(self.doc["paths"].items()):
            for method, op in sorted(item.items()):
                # Operations that ask the model are left out: the marked
                # ones, and every event stream (they relay the model).
                answer = op["responses"].get("200", {}).get("content", {})
                if op.get("x-calls-model") or "text/event-stream" in answer:
                    continue
                self.operations.append((method.upper(), path, op))
        self.requests = 0
        self.writes = 0
        self.findings = []

    def param_values(self, name):
        if name in ("deal_id",):
            return self.deals
        if name == "filename":
            return self.files
        if name in ("type_key",):
            return self.export_types or ["model"]
        if name == "fmt":
            return ["excel", "word"]
        return ["x"]

    def finding(self, what, method, path, status, body):
        key = (what, method, re.sub(r"/[^/]*$", "/…", path) if what != "5xx" else path, status)
        if all(f[0] != key for f in self.findings):
            self.findings.append((key, body[:300]))


def request_strategy(world):
    def for_operation(entry):
        method, pattern, op = entry
        params = [p for p in op.get("parameters", [])]
        path_params = {}
        for p in params:
            if p["in"] != "path":
                continue
            valid = st.sampled_from(world.param_values(p["name"]))
            # An empty segment names another path, not this operation.
            hostile = st.one_of(st.sampled_from([t for t in HOSTILE_TEXT if t]), st.text(min_size=1, max_size=12))
            path_params[p["name"]] = st.one_of(valid, valid, hostile)
        query = {p["name"]: st.one_of(st.text(max_size=12), st.sampled_from(["2025-01-31", "quick", "full", "", "0"]))
                 for p in params if p["in"] == "query"}
        content = op.get("requestBody", {}).get("content", {})
        if "application/json" in content:
            schema = content["application/json"]["schema"]
            body = st.one_of(from_schema(schema, world.doc), from_schema(schema, world.doc),
                             hostile_body(schema, world.doc)).map(lambda v: ("json", v))
        elif "multipart/form-data" in content:
            schema = content["multipart/form-data"]["schema"]
            fields = {k: st.one_of(st.text(max_size=12), st.sampled_from(["examples", "templates", "t12", "3-5"]))
                      for k in schema["properties"] if k != "file"}
            body = st.tuples(st.one_of(st.sampled_from(["a.txt", "rent roll.csv"] + HOSTILE_TEXT), st.none()),
                             st.binary(max_size=64), st.fixed_dictionaries({}, optional=fields)
                             ).map(lambda t: ("form", t))
        else:
            body = st.just(("none", None))
        return st.tuples(st.just(entry), st.fixed_dictionaries(path_params),
                         st.fixed_dictionaries({}, optional=query), body)
    return st.sampled_from(world.operations).flatmap(for_operation)


def build_path(pattern, path_params, query):
    path = pattern
    for name, value in path_params.items():
        safe = "/" if name == "filename" else ""
        path = path.replace("{%s}" % name, urllib.parse.quote(value, safe=safe))
    if query:
        path += "?" + urllib.parse.urlencode(query)
    return path


def check_answer(world, method, path, op, status, headers, data, validator_for):
    world.requests += 1
    if status >= 500:
        world.finding("5xx", method, path, status, data)
        return None
    declared = op["responses"]
    if str(status) not in declared:
        world.finding("undeclared status", method, path, status, data)
        return None
    if headers.get("content-type", "").startswith("application/json"):
        try:
            value = strict_json(data)
        except ValueError as e:
            world.finding("not strict JSON: %s" % e, method, path, status, data)
            return None
        schema = declared[str(status)].get("content", {}).get("application/json", {}).get("schema")
        if schema is not None:
            errors = sorted(validator_for(schema).iter_errors(value), key=lambda e: e.path)
            if errors:
                world.finding("does not fit its schema: %s at %s" % (errors[0].message[:160], list(errors[0].path)),
                              method, path, status, data)
        return value
    return None


def reads_after_write(world, path, validator_for):
    """The listings, and every read of the deal written to, still answer."""
    m = re.match(r"/api/deals/([^/?]+)", path)
    deal = urllib.parse.unquote(m.group(1)) if m else None
    for method, pattern, op in world.operations:
        if method != "GET":
            continue
        params = [p["name"] for p in op.get("parameters", []) if p["in"] == "path"]
        if params == []:
            target = pattern
        elif params == ["deal_id"] and deal in world.deals:
            target = pattern.replace("{deal_id}", deal)
        else:
            continue
        status, headers, data = world.srv.request("GET", target)
        check_answer(world, "GET", target, op, status, headers, data, validator_for)
        if status != 200 and (params == [] or pattern == "/api/deals/{deal_id}"):
            world.finding("read failed after a write", "GET", target, status, data)


def test_every_operation_survives_generated_requests(fuzz_srv):
    world = World(fuzz_srv)
    resolver = jsonschema.RefResolver("", world.doc)
    cls = jsonschema.Draft202012Validator

    def validator_for(schema):
        return cls(schema, resolver=resolver)

    @seed(SEED)
    @settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=False,
              suppress_health_check=list(HealthCheck), phases=[Phase.generate])
    @given(request_strategy(world))
    def one_request(req):
        (method, pattern, op), path_params, query, (kind, body) = req
        path = build_path(pattern, path_params, query)
        try:
            send(method, path, op, kind, body)
        except (OSError, ValueError, http.client.HTTPException) as e:
            # A connection closed or cut short is as bad as a 5xx.
            world.requests += 1
            world.finding("broken answer: %s" % type(e).__name__, method, path, 0, repr(e).encode())

    def send(method, path, op, kind, body):
        if kind == "json":
            status, headers, data = fuzz_srv.request(method, path, body=dump(body).encode("utf-8", "surrogatepass"),
                                                     headers={"content-type": "application/json"})
        elif kind == "form":
            filename, content, fields = body
            status, answer = fuzz_srv.upload(path, filename, content, fields=fields)
            data = json.dumps(answer).encode() if isinstance(answer, (dict, list)) else answer
            headers = {"content-type": "application/json" if isinstance(answer, (dict, list)) else ""}
        else:
            status, headers, data = fuzz_srv.request(method, path)
        check_answer(world, method, path, op, status, headers, data, validator_for)
        if method != "GET" and 200 <= status < 300:
            world.writes += 1
            reads_after_write(world, path, validator_for)

    one_request()

    unreadable = []
    for root, _, files in os.walk(fuzz_srv.base_dir):
        for f in files:
            if f.endswith(".json"):
                p = os.path.join(root, f)
                try:
                    strict_json(open(p, encoding="utf-8").read())
                except ValueError as e:
                    unreadable.append((os.path.relpath(p, fuzz_srv.base_dir), str(e)[:100]))

    print("\nschema fuzz: seed %d, %d operations, %d requests (%d successful writes), %d findings, "
          "%d unreadable files" % (SEED, len(world.operations), world.requests, world.writes,
                                   len(world.findings), len(unreadable)))
    for key, body in world.findings:
        print("  finding:", key, body)
    assert world.findings == []
    assert unreadable == []
