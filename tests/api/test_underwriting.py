"""The underwriting answer of a deal, the deal's own underwriting inputs and
the firm's defaults for them."""
import json
import os
import shutil
import subprocess

import pytest

from tolvane_server import Server

INPUT_NAMES = ["purchase_price", "loan_to_value", "interest_rate", "amortization_years",
               "interest_only_years", "loan_fee_pct"]
TOP_KEYS = ["deal_id", "as_of", "as_of_source", "inputs", "assumptions", "year_1", "expense_lines", "documents",
            "pro_forma", "returns", "debt", "scenarios", "sensitivities", "checks", "figure_check", "missing",
            "warnings", "conventions"]


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


HERE = os.path.dirname(__file__)
CHECKER = os.path.join(HERE, "..", "support", "openapi_check.mjs")
MODULES = os.path.join(HERE, "..", "..", "frontend-react", "node_modules")
NODE = os.environ.get("TOLVANE_NODE") or shutil.which("node")
HAS_CHECKER = bool(NODE) and all(os.path.isdir(os.path.join(MODULES, p))
                                 for p in ("ajv", "ajv-formats", "@apidevtools/swagger-parser"))


def schema_verdicts(srv, answers):
    """Each (method, path pattern, body) checked against the served API
    description's schema for its 200 answer."""
    doc = strict(srv.request("GET", "/api/openapi.json")[2])
    payload = {"document": doc, "documents": [], "answers": [
        {"name": "%s %s #%d" % (m, p, i), "method": m, "path": p, "status": 200,
         "media_type": "application/json", "body": b} for i, (m, p, b) in enumerate(answers)]}
    proc = subprocess.run([NODE, CHECKER], input=json.dumps(payload).encode(), capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout)["answers"]


def strict(body):
    """Parses an answer as strict JSON: NaN and Infinity are refused."""
    def refuse(name):
        raise ValueError("non-finite number in the answer: " + name)
    return json.loads(body, parse_constant=refuse)


def underwriting(srv, deal_id, query=""):
    st, _, body = srv.request("GET", "/api/deals/%s/underwriting%s" % (deal_id, query))
    return st, strict(body)


def patch(srv, deal_id, body):
    st, _, data = srv.request("PATCH", "/api/deals/%s/underwriting" % deal_id, json_body=body)
    return st, strict(data)


def put_firm(srv, body):
    st, _, data = srv.request("PUT", "/api/config/underwriting", json_body=body)
    return st, strict(data)


def path_in(srv, *parts):
    return os.path.join(srv.base_dir, *parts)


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


@pytest.fixture(autouse=True)
def _no_firm_defaults(srv):
    # Each test starts without firm defaults.
    path = path_in(srv, "config", "underwriting.json")
    if os.path.exists(path):
        os.remove(path)
    yield


# ---- the answer ----------------------------------------------------------------

def test_deal_without_documents_answers_nulls_and_what_is_missing(srv):
    deal = srv.create_deal(property_name="Bare")
    st, ans = underwriting(srv, deal["id"])
    assert st == 200
    assert list(ans) == TOP_KEYS
    assert ans["deal_id"] == deal["id"] and ans["as_of_source"] == "today"
    assert [m["item"] for m in ans["missing"]] == ["purchase_price", "units", "gross_potential_rent", "rent_roll",
                                                  "t12", "om"]
    assert ans["year_1"]["noi"] == {"value": None, "source": None}
    assert ans["returns"]["levered_irr"] is None and ans["returns"]["exit_value"] is None
    assert ans["debt"]["min_dscr"] is None and ans["checks"] == [] and ans["figure_check"] == []
    assert [s["name"] for s in ans["scenarios"]] == ["base", "bear", "bull", "vacancy_stress"]
    assert list(ans["inputs"]) == INPUT_NAMES
    assert ans["inputs"]["loan_to_value"] == {"value": 0.65, "source": "built-in"}
    # Reading writes nothing.
    assert sorted(os.listdir(path_in(srv, "sessions", deal["id"]))) == ["deal_info.json"]


def test_demo_deal_gives_believable_returns(srv):
    deal_id = srv.create_demo()
    st, ans = underwriting(srv, deal_id)
    assert st == 200
    assert ans["as_of"] == "2024-12-31" and ans["as_of_source"] == "t12"
    assert ans["inputs"]["purchase_price"] == {"value": 6200000.0, "source": "built-in",
                                               "note": "the deal's asking price"}
    ret, debt = ans["returns"], ans["debt"]
    # The documents agree: T12 NOI 349,447 on a 6.2M price; year 1 a little under it.
    assert ans["documents"]["t12"]["noi"] == 349447.0
    assert 0.05 < ret["going_in_cap_rate"] < ret["t12_cap_rate"] < ret["broker_cap_rate"] == 0.0625
    assert 0.04 < ret["unlevered_irr"] < 0.10 and 0.0 < ret["levered_irr"] < 0.15
    assert 1.0 < debt["min_dscr"] < 1.5 and 0.8 < debt["break_even_occupancy"] < 0.95
    assert len(ans["pro_forma"]["years"]) == 6
    # Only what a broker package of this kind raises: the OM's NOI runs ahead of the T12's.
    assert [c["id"] for c in ans["checks"]] == ["om_broker_noi_above_t12"]
    assert ans["missing"] == [] and ans["warnings"] == []
    grid = ans["sensitivities"]["exit_cap_by_rent_growth"]
    assert grid["cells"][2][1] == ret["levered_irr"] and len(grid["cells"]) == 5
    assert ans["sensitivities"]["price_by_exit_cap"]["cells"][2][2] == ret["levered_irr"]
    # Every figure check finding quotes a sentence of the stored analysis.
    with open(path_in(srv, "sessions", deal_id, "analysis.json")) as f:
        text = json.load(f)["full_text"]
    assert all(f["sentence"] in text for f in ans["figure_check"])


def test_as_of_query_moves_the_lease_checks(srv):
    deal_id = srv.create_demo()
    st, ans = underwriting(srv, deal_id, "?as_of=2025-03-15")
    assert st == 200 and ans["as_of"] == "2025-03-15" and ans["as_of_source"] == "query"
    expired = [c for c in ans["checks"] if c["id"] == "rent_roll_expired_lease_occupied"]
    assert expired and {"A04", "B05", "A11", "B12"} <= set(expired[0]["refs"])


@pytest.mark.parametrize("value", ["2024-02-30", "2024-1-05", "yesterday", "", "2024-01-01T00:00:00"])
def test_bad_as_of_is_refused(srv, value):
    deal_id = srv.create_demo()
    st, ans = underwriting(srv, deal_id, "?as_of=" + value)
    assert st == 422
    assert ans == {"detail": [{"type": "date_parsing", "loc": ["query", "as_of"],
                               "msg": "Input should be a real date in the form YYYY-MM-DD", "input": value}]}


# ---- inputs and their layering -----------------------------------------------------

def test_inputs_layer_deal_over_firm_over_built_in(srv):
    deal_id = srv.create_demo()
    assert put_firm(srv, {"inputs": {"loan_to_value": 0.6, "interest_rate": 0.07, "loan_fee_pct": None}}) \
        == (200, {"inputs": {"loan_to_value": 0.6, "interest_rate": 0.07}})
    assert json.loads(read_or_none(path_in(srv, "config", "underwriting.json"))) == \
        {"inputs": {"loan_to_value": 0.6, "interest_rate": 0.07}}
    assert srv.get_json("/api/config/underwriting") == (200, {"inputs": {"loan_to_value": 0.6, "interest_rate": 0.07}})

    st, ans = patch(srv, deal_id, {"inputs": {"loan_to_value": 0.5, "purchase_price": 5900000}})
    assert st == 200
    assert {k: v["source"] for k, v in ans["inputs"].items()} == {
        "purchase_price": "deal", "loan_to_value": "deal", "interest_rate": "firm",
        "amortization_years": "built-in", "interest_only_years": "built-in", "loan_fee_pct": "built-in"}
    assert ans["inputs"]["loan_to_value"]["value"] == 0.5 and ans["inputs"]["interest_rate"]["value"] == 0.07
    assert ans["returns"]["purchase_price"] == 5900000 and ans["debt"]["loan_amount"] == 2950000
    # The answer to the change is the answer a read gives.
    assert underwriting(srv, deal_id) == (200, ans)
    stored = path_in(srv, "sessions", deal_id, "underwriting.json")
    assert read_or_none(stored) == b'{\n  "inputs": {\n    "loan_to_value": 0.5,\n    "purchase_price": 5900000\n  }\n}'

    # null removes the deal's own value: the firm's shows through, then the built-in.
    st, ans = patch(srv, deal_id, {"inputs": {"loan_to_value": None}})
    assert st == 200 and ans["inputs"]["loan_to_value"] == {"value": 0.6, "source": "firm"}
    assert json.loads(read_or_none(stored)) == {"inputs": {"purchase_price": 5900000}}
    # PUT replaces the firm's defaults whole.
    assert put_firm(srv, {"inputs": {"amortization_years": 25}})[0] == 200
    st, ans = underwriting(srv, deal_id)
    assert ans["inputs"]["loan_to_value"] == {"value": 0.65, "source": "built-in"}
    assert ans["inputs"]["interest_rate"] == {"value": 0.065, "source": "built-in"}
    assert ans["inputs"]["amortization_years"] == {"value": 25, "source": "firm"}
    assert ans["debt"]["amortization_years"] == 25


def test_no_debt_and_the_deals_own_hold(srv):
    deal_id = srv.create_demo()
    st, ans = patch(srv, deal_id, {"inputs": {"loan_to_value": 0}})
    assert st == 200
    assert ans["returns"]["levered_irr"] == ans["returns"]["unlevered_irr"]
    assert ans["debt"]["min_dscr"] is None and ans["debt"]["debt_yield"] is None
    # The deal's assumptions shape the answer: a 3-year hold has four pro forma years.
    assert srv.post_json("/api/deals/%s/assumptions" % deal_id, {"hold_period_years": 3}, method="PATCH") \
        == (200, {"ok": True})
    st, ans = underwriting(srv, deal_id)
    assert ans["pro_forma"]["years"] == [1, 2, 3, 4]
    assert ans["assumptions"]["hold_period_years"] == {"value": 3, "source": "deal"}
    # An interest-only span is held against that hold.
    st, bad = patch(srv, deal_id, {"inputs": {"interest_only_years": 4}})
    assert st == 422 and bad["detail"][0]["loc"] == ["body", "inputs", "interest_only_years"]
    assert patch(srv, deal_id, {"inputs": {"interest_only_years": 3, "loan_to_value": None}})[0] == 200


# ---- refusals ----------------------------------------------------------------------

BAD_INPUTS = [
    ({"inputs": {"cap_rate": None}}, "extra_forbidden", ["body", "inputs", "cap_rate"]),
    ({"inputs": {"interest_rate": "6.5%"}}, "float_type", ["body", "inputs", "interest_rate"]),
    ({"inputs": {"interest_rate": "0.065"}}, "float_type", ["body", "inputs", "interest_rate"]),
    ({"inputs": {"loan_fee_pct": True}}, "float_type", ["body", "inputs", "loan_fee_pct"]),
    ({"inputs": {"purchase_price": [5000000]}}, "float_type", ["body", "inputs", "purchase_price"]),
    ({"inputs": {"purchase_price": -1}}, "greater_than_equal", ["body", "inputs", "purchase_price"]),
    ({"inputs": {"loan_to_value": 0.951}}, "less_than_equal", ["body", "inputs", "loan_to_value"]),
    ({"inputs": {"amortization_years": 0}}, "greater_than_equal", ["body", "inputs", "amortization_years"]),
    ({"inputs": {"amortization_years": 41}}, "less_than_equal", ["body", "inputs", "amortization_years"]),
    ({"inputs": {"interest_only_years": 6}}, "less_than_equal", ["body", "inputs", "interest_only_years"]),
    ({"inputs": {"interest_only_years": 1.5}}, "int_from_float", ["body", "inputs", "interest_only_years"]),
    ({"inputs": [1]}, "dict_type", ["body", "inputs"]),
    ({"loan_to_value": 0.5}, "missing", ["body", "inputs"]),
]


@pytest.mark.parametrize("body,kind,loc", BAD_INPUTS)
@pytest.mark.parametrize("target", ["deal", "firm"])
def test_bad_input_is_refused_and_writes_nothing(srv, body, kind, loc, target):
    deal_id = srv.create_demo()
    deal_file = path_in(srv, "sessions", deal_id, "underwriting.json")
    firm_file = path_in(srv, "config", "underwriting.json")
    assert patch(srv, deal_id, {"inputs": {"loan_to_value": 0.5}})[0] == 200
    assert put_firm(srv, {"inputs": {"interest_rate": 0.07}})[0] == 200
    before = (read_or_none(deal_file), read_or_none(firm_file))
    if target == "deal":
        st, ans = patch(srv, deal_id, body)
    else:
        st, ans = put_firm(srv, body)
    assert st == 422
    assert [(p["type"], p["loc"]) for p in ans["detail"]] == [(kind, loc)]
    assert all(list(p) == ["type", "loc", "msg", "input"] for p in ans["detail"])
    assert (read_or_none(deal_file), read_or_none(firm_file)) == before


def test_every_problem_is_listed(srv):
    deal_id = srv.create_demo()
    st, ans = patch(srv, deal_id, {"inputs": {"bogus": 1, "loan_to_value": 2, "interest_rate": "x",
                                              "purchase_price": 5000000}})
    assert st == 422
    assert [p["loc"][-1] for p in ans["detail"]] == ["bogus", "loan_to_value", "interest_rate"]
    assert not os.path.exists(path_in(srv, "sessions", deal_id, "underwriting.json"))
    st, _, body = srv.request("PATCH", "/api/deals/%s/underwriting" % deal_id, body=b"{not json",
                              headers={"content-type": "application/json"})
    assert st == 422 and strict(body)["detail"][0]["type"] == "json_invalid"


@pytest.mark.parametrize("deal_id", ["nope1234", "..", "a%2Fb", "%2E%2E"])
def test_unknown_deal_answers_404(srv, deal_id):
    missing = (404, {"detail": "Deal not found"})
    assert underwriting(srv, deal_id) == missing
    assert patch(srv, deal_id, {"inputs": {"loan_to_value": 0.5}}) == missing
    assert not os.path.exists(path_in(srv, "sessions", "nope1234"))


# ---- odd documents never give NaN or Infinity ------------------------------------------

def test_odd_documents_answer_strict_json(srv):
    deal = srv.create_deal(property_name="Odd", asking_price=0, units=0)
    parsed = [
        {"doc_type": "t12", "filename": "t12.csv", "parsed": {
            "months": ["2024-01", "2024-02", "2024-03"],
            "income": {"gross_potential_rent": [0, "n/a", None], "loss_to_vacancy": 5,
                       "parking": [10, 10, 10]},
            "expenses": {"management_fee": [], "insurance": [1e300, 1e300, 1e300], "_source": "A1"},
            "noi": [-1e308, -1e308, -1e308]}},
        {"doc_type": "rent_roll", "filename": "rr.csv", "parsed": {"units": [
            {"unit_number": 1, "status": "occupied", "in_place_rent": "1,000", "market_rent": None},
            {"unit_number": 1, "status": "Vacant", "in_place_rent": 1e308, "market_rent": 1e308,
             "lease_start": "2024-02-30", "lease_end": 20240101},
            "not a unit"]}},
        {"doc_type": "om", "filename": "om.pdf", "parsed": {"asking_price": "6.2M", "broker_noi": 0,
                                                            "unit_count": -3}},
        {"doc_type": "om", "filename": "om2.pdf", "parsed": {"asking_price": 1}},
    ]
    with open(path_in(srv, "sessions", deal["id"], "parsed.json"), "w") as f:
        json.dump(parsed, f)
    with open(path_in(srv, "sessions", deal["id"], "analysis.json"), "w") as f:
        json.dump({"full_text": "NOI is $5. Cap rate 1e400%. Occupancy is 150%.", "sections": {}}, f)
    for inputs in ({}, {"purchase_price": 1e308}, {"purchase_price": 1, "interest_rate": 1e300},
                   {"loan_to_value": 0, "purchase_price": 10}):
        st, ans = patch(srv, deal["id"], {"inputs": inputs})
        assert st == 200 and list(ans) == TOP_KEYS
        if HAS_CHECKER:
            v = schema_verdicts(srv, [("patch", "/api/deals/{deal_id}/underwriting", ans)])[0]
            assert v["valid"], (inputs, v["errors"])
    assert ans["checks"] and ans["warnings"]


@pytest.mark.skipif(not HAS_CHECKER, reason="needs node and the front end's npm packages")
def test_answers_fit_the_published_schema(srv):
    """Answers full of nulls, and the demo's, fit the UnderwritingResult schema;
    an answer missing a key or with a NaN-free but mistyped figure does not."""
    bare = srv.create_deal(property_name="Bare")["id"]
    demo = srv.create_demo()
    path = "/api/deals/{deal_id}/underwriting"
    answers = [("get", path, underwriting(srv, bare)[1]), ("get", path, underwriting(srv, demo)[1]),
               ("patch", path, patch(srv, demo, {"inputs": {"loan_to_value": 0}})[1])]
    for v in schema_verdicts(srv, answers):
        assert v["found"] and v["schema"] == "UnderwritingResult", v
        assert v["valid"], v["errors"]
    broken = json.loads(json.dumps(answers[1][2]))
    broken["year_1"]["noi"]["value"] = "344k"
    missing = json.loads(json.dumps(answers[1][2]))
    del missing["checks"]
    for v in schema_verdicts(srv, [("get", path, broken), ("get", path, missing)]):
        assert v["found"] and not v["valid"], v
