"""The published API description: a valid OpenAPI 3.1 document whose answer
schemas fit what the server really answers (checked with swagger-parser and
ajv through tests/support/openapi_check.mjs)."""
import copy
import json
import os
import shutil
import subprocess

import pytest

from tolvane_server import Server

HERE = os.path.dirname(__file__)
REPO = os.path.join(HERE, "..", "..")
CHECKER = os.path.join(REPO, "tests", "support", "openapi_check.mjs")
MODULES = os.path.join(REPO, "frontend-react", "node_modules")
NODE = os.environ.get("TOLVANE_NODE") or shutil.which("node")
PACKAGES = ("ajv", "ajv-formats", "@apidevtools/swagger-parser")

pytestmark = pytest.mark.skipif(
    not NODE or not all(os.path.isdir(os.path.join(MODULES, p)) for p in PACKAGES),
    reason="needs node and the front end's npm packages (scripts/build-frontend installs them)")

JSON = "application/json"
RENT_ROLL = b"unit,type,rent\n101,1BR,1100\n"


def check(document=None, documents=(), answers=()):
    payload = {"document": document, "documents": list(documents), "answers": list(answers)}
    proc = subprocess.run([NODE, CHECKER], input=json.dumps(payload).encode(), capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout)


def answer(name, method, path, status, body, media_type=JSON):
    return {"name": name, "method": method, "path": path, "status": status, "media_type": media_type, "body": body}


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


@pytest.fixture(scope="module")
def doc(srv):
    status, headers, body = srv.request("GET", "/api/openapi.json")
    assert status == 200
    assert headers["content-type"] == JSON
    return json.loads(body)


@pytest.fixture(scope="module")
def demo_id(srv):
    status, body = srv.post_json("/api/demo/create", None)
    assert status == 200, body
    return body["dealId"]


def test_document_names_the_application_and_validates_as_openapi_31(doc):
    assert doc["openapi"].startswith("3.1.")
    assert doc["info"]["title"] == "CRE Underwriter Ostrand"
    verdict = check(documents=[doc])["documents"][0]
    assert verdict == {"valid": True, "error": None}


def _drop(d, *keys):
    for k in keys[:-1]:
        d = d[k]
    del d[keys[-1]]


BROKEN = [
    ("no info", lambda d: _drop(d, "info")),
    ("a response without its description",
     lambda d: _drop(d, "paths", "/api/deals", "post", "responses", "200", "description")),
    ("a reference to a schema nobody gave",
     lambda d: d["paths"]["/api/pipeline"]["get"]["responses"]["200"]["content"][JSON].update(
         schema={"$ref": "#/components/schemas/Nowhere"})),
    ("a path parameter that is not required",
     lambda d: d["paths"]["/api/deals/{deal_id}"]["get"]["parameters"][0].update(required=False)),
]


def test_validator_refuses_broken_documents(doc):
    # The validator is only worth its verdict on the real document if it
    # refuses documents that are wrong.
    broken = []
    for _, breaks in BROKEN:
        d = copy.deepcopy(doc)
        breaks(d)
        broken.append(d)
    verdicts = check(documents=broken)["documents"]
    for (name, _), verdict in zip(BROKEN, verdicts):
        assert not verdict["valid"], name


@pytest.fixture(scope="module")
def real_answers(srv, demo_id):
    """Actual answers of the main endpoints, with the schema name each must
    be checked against ("list of X" for a list)."""
    out = []

    def record(name, method, path, real_path, expected, **kw):
        status, headers, data = srv.request(method.upper(), real_path, **kw)
        assert headers.get("content-type") == JSON, (name, status, data)
        out.append((answer(name, method, path, status, json.loads(data)), expected))

    record("create deal", "post", "/api/deals", "/api/deals", "DealInfo",
           json_body={"property_name": "Maple Court", "address": "12 Maple Ct", "asking_price": 4250000,
                      "units": 48, "notes": "Broker: J. Ames"})
    record("create deal with every default", "post", "/api/deals", "/api/deals", "DealInfo", json_body={})
    deal_id = out[0][0]["body"]["id"]
    status, _ = srv.upload(f"/api/deals/{deal_id}/upload", "Rent Roll.csv", RENT_ROLL, {"page_range": "1-2"})
    assert status == 200
    record("get deal after an upload", "get", "/api/deals/{deal_id}", f"/api/deals/{deal_id}", "DealInfo")
    record("get demo deal", "get", "/api/deals/{deal_id}", f"/api/deals/{demo_id}", "DealInfo")
    record("list deals", "get", "/api/deals", "/api/deals", "list of DealInfo")
    record("scorecard", "get", "/api/deals/{deal_id}/scorecard", f"/api/deals/{demo_id}/scorecard", "Scorecard")
    # After the scorecard, so the demo deal's card carries its cached grade.
    record("pipeline", "get", "/api/pipeline", "/api/pipeline", "PipelineBoard")
    record("export list, nothing generated", "get", "/api/deals/{deal_id}/exports",
           f"/api/deals/{deal_id}/exports", "ExportList")
    status, body = srv.post_json(f"/api/deals/{demo_id}/generate-exports", {"types": ["dd-checklist"]})
    assert status == 200, body
    status, body = srv.post_json(f"/api/deals/{demo_id}/exports/dd-checklist/status", {"status": "ready_for_ic"},
                                 method="PATCH")
    assert status == 200, body
    record("export list, one generated and reviewed", "get", "/api/deals/{deal_id}/exports",
           f"/api/deals/{demo_id}/exports", "ExportList")
    record("422 for wrong member types", "post", "/api/deals", "/api/deals", "ValidationError",
           json_body={"units": "forty-eight", "asking_price": [1]})
    record("422 for no body", "post", "/api/deals", "/api/deals", "ValidationError")
    status, body = srv.upload(f"/api/deals/{deal_id}/upload", None, b"", {"doc_type": "t12"})
    assert status == 422, body
    out.append((answer("422 for an upload without its file", "post", "/api/deals/{deal_id}/upload", 422, body),
                "ValidationError"))
    record("404 for a deal that does not exist", "get", "/api/deals/{deal_id}", "/api/deals/0000dead", "Error")
    return out


def test_real_answers_fit_the_documents_own_schemas(doc, real_answers):
    verdicts = check(document=doc, answers=[a for a, _ in real_answers])["answers"]
    for (a, expected), v in zip(real_answers, verdicts):
        assert v["found"], (a["name"], v["errors"])
        assert v["schema"] == expected, a["name"]
        assert v["valid"], (a["name"], v["errors"])


def _mutated(real_answers, name, change):
    a = copy.deepcopy(next(a for a, _ in real_answers if a["name"] == name))
    change(a["body"])
    return a


MUTATIONS = [
    ("create deal", "a deal without its id", lambda b: b.pop("id")),
    ("create deal", "a deal in a stage that does not exist", lambda b: b.update(stage="archived")),
    ("create deal", "a stage entry whose time is no timestamp",
     lambda b: b["stage_history"][0].update(entered="yesterday")),
    ("get deal after an upload", "a document entry without its path", lambda b: b["documents"][0].pop("path")),
    ("pipeline", "a board without the exported column", lambda b: b.pop("exported")),
    ("pipeline", "a card with a key the board never sends", lambda b: b["reviewed"][0].update(colour="red")),
    ("pipeline", "a card whose price per unit is a fraction",
     lambda b: b["reviewed"][0].update(price_per_unit=1.5)),
    ("scorecard", "a grade that does not exist", lambda b: b.update(grade="E")),
    ("scorecard", "five dimensions", lambda b: b["dimensions"].pop()),
    ("scorecard", "a dimension of an unknown colour", lambda b: b["dimensions"][0].update(score="blue")),
    ("export list, one generated and reviewed", "an export type that does not exist",
     lambda b: b[0].update(type="pdf")),
    ("export list, one generated and reviewed", "an unknown review status",
     lambda b: b[4].update(review_status="approved")),
    ("422 for wrong member types", "a 422 whose detail is one text", lambda b: b.update(detail="bad")),
    ("422 for wrong member types", "a problem without its location", lambda b: b["detail"][0].pop("loc")),
    ("404 for a deal that does not exist", "an error body with a second key", lambda b: b.update(error="x")),
]


def test_schemas_refuse_answers_of_the_wrong_shape(doc, real_answers):
    # The same schemas must fail answers that differ from what the server
    # sends, or the test above proves nothing.
    broken = [_mutated(real_answers, name, change) for name, _, change in MUTATIONS]
    verdicts = check(document=doc, answers=broken)["answers"]
    for (_, what, _), v in zip(MUTATIONS, verdicts):
        assert v["found"], what
        assert not v["valid"], what


def test_underwriting_answer_fits_its_schema(srv, doc, demo_id):
    path = "/api/deals/{deal_id}/underwriting"
    if "get" not in doc["paths"].get(path, {}):
        pytest.skip("the router has no underwriting route")
    status, headers, data = srv.request("GET", f"/api/deals/{demo_id}/underwriting")
    assert status == 200, data
    a = answer("underwriting", "get", path, 200, json.loads(data))
    v = check(document=doc, answers=[a])["answers"][0]
    assert v["schema"] == "UnderwritingResult"
    assert v["valid"], v["errors"]
