"""Scorecard, pipeline board and deal comparison over real deal folders."""
import json
import os

import pytest

from tolvane_server import Server

EM = "\u2014"


@pytest.fixture
def srv():
    with Server() as s:
        yield s


def write(srv, deal_id, name, value):
    path = os.path.join(srv.base_dir, "sessions", deal_id, name)
    with open(path, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))
    return path


def edit_deal(srv, deal_id, **changes):
    info = json.loads(srv.deal_file(deal_id))
    for k, v in changes.items():
        if v is KeyError:
            info.pop(k, None)
        else:
            info[k] = v
    write(srv, deal_id, "deal_info.json", info)


def rent_roll(**summary):
    return {"doc_type": "rent_roll", "parsed": {"summary": summary}}


def om(**fields):
    return {"doc_type": "om", "parsed": fields}


# ---- scorecard ---------------------------------------------------------------

SECTIONS = {"Executive Summary": "We recommend to proceed at the asking price.",
            "Red Flags": "No issue identified."}
FULL_TEXT = "## Executive Summary\nRenovation budget of $179,699 over two years."


def scored_deal(srv, asking_price=1966785.0):
    deal = srv.create_deal(property_name="Maple Court", asking_price=asking_price)
    write(srv, deal["id"], "analysis.json", {"deal_data": deal, "sections": SECTIONS, "full_text": FULL_TEXT})
    write(srv, deal["id"], "parsed.json", [
        {"doc_type": "t12", "parsed": {"months": ["Jan"], "noi": [1.0]}},
        rent_roll(total_units=20, occupancy_rate=94.5, avg_in_place_rent=920, avg_market_rent=960)])
    return deal["id"]


def test_scorecard_answer_and_one_line_cache(srv):
    deal_id = scored_deal(srv)
    st, _, body = srv.request("GET", "/api/deals/%s/scorecard" % deal_id)
    assert st == 200, body
    card = json.loads(body)
    assert list(card) == ["dimensions", "overall", "recommendation", "grade", "numeric_score"]
    dims = {d["key"]: d for d in card["dimensions"]}
    assert [d["key"] for d in card["dimensions"]] == ["income_quality", "expense_risk", "market_conditions",
                                                       "capex_burden", "returns_profile", "broker_reliability"]
    assert dims["income_quality"] == {"key": "income_quality", "label": "Income Quality", "score": "green",
                                      "status": "Strong", "summary": "94.5% occupancy, 4.2% loss-to-lease",
                                      "details": "Avg in-place rent $920 vs market $960."}
    assert dims["capex_burden"]["score"] == "yellow"
    assert dims["capex_burden"]["details"] == "Estimated capex $179,699 on $1,966,785 asking price."
    assert card["overall"] == "yellow"
    assert card["recommendation"] == "Proceed with caution " + EM + " Capex Burden"
    assert (card["grade"], card["numeric_score"]) == ("A", 2.83)
    assert b'"numeric_score":2.83}' in body
    assert srv.deal_file(deal_id, "scorecard_cache.json") == b'{"grade": "A", "numeric_score": 2.83}'
    # The board shows the cached grade.
    board = srv.get_json("/api/pipeline")[1]
    assert board["screening"][0]["grade"] == "A"


def test_scorecard_reads_firm_weights(srv):
    deal_id = scored_deal(srv)
    with open(os.path.join(srv.base_dir, "config", "scorecard_weights.json"), "w") as f:
        json.dump({"capex_burden": 0}, f)
    st, card = srv.get_json("/api/deals/%s/scorecard" % deal_id)
    assert st == 200 and (card["grade"], card["numeric_score"]) == ("A", 3.0)
    assert srv.deal_file(deal_id, "scorecard_cache.json") == b'{"grade": "A", "numeric_score": 3.0}'


def test_scorecard_failures_leave_the_cache_alone(srv):
    no_analysis = srv.create_deal()["id"]
    bare = "bare-folder"
    os.makedirs(os.path.join(srv.base_dir, "sessions", bare))
    bad_figure = scored_deal(srv)
    write(srv, bad_figure, "parsed.json", [rent_roll(occupancy_rate="94%")])
    cache = b'{"grade": "C", "numeric_score": 2.0}'
    for d in (no_analysis, bad_figure):
        write(srv, d, "scorecard_cache.json", cache.decode())
    cases = [
        ("nope", 404, {"detail": "Deal not found"}),
        (bare, 404, {"detail": "Deal not found"}),
        ("x%2F..%2F" + no_analysis, 404, {"detail": "Deal not found"}),
        ("..", 404, {"detail": "Deal not found"}),
        (no_analysis, 404, {"detail": "No analysis found " + EM + " run analysis first"}),
    ]
    for deal_id, status, answer in cases:
        st, _, body = srv.request("GET", "/api/deals/%s/scorecard" % deal_id)
        assert (st, json.loads(body)) == (status, answer), deal_id
    st, _, body = srv.request("GET", "/api/deals/%s/scorecard" % bad_figure)
    assert (st, body) == (500, b"Internal Server Error")
    for d in (no_analysis, bad_figure):
        assert srv.deal_file(d, "scorecard_cache.json") == cache
    assert not os.path.exists(os.path.join(srv.base_dir, "sessions", bare, "scorecard_cache.json"))


# ---- pipeline board ------------------------------------------------------------

def test_empty_board_and_missing_sessions_folder(srv):
    empty = b'{"screening":[],"underwriting":[],"reviewed":[],"exported":[]}'
    assert srv.request("GET", "/api/pipeline")[:3:2] == (200, empty)
    # A quick-screen folder and stray entries are not deals.
    os.makedirs(os.path.join(srv.base_dir, "sessions", "quickscreens", "ab12cd34"))
    with open(os.path.join(srv.base_dir, "sessions", "stray.json"), "w") as f:
        f.write("{}")
    assert srv.request("GET", "/api/pipeline")[:3:2] == (200, empty)
    os.rmdir(os.path.join(srv.base_dir, "sessions", "quickscreens", "ab12cd34"))
    os.rmdir(os.path.join(srv.base_dir, "sessions", "quickscreens"))
    os.remove(os.path.join(srv.base_dir, "sessions", "stray.json"))
    os.rmdir(os.path.join(srv.base_dir, "sessions"))
    assert srv.request("GET", "/api/pipeline")[:3:2] == (200, empty)


def test_board_cards_stages_and_folder_order(srv):
    a = srv.create_deal(property_name="A", asking_price=1000000.0)
    b = srv.create_deal(property_name="B")
    c = srv.create_deal(property_name="C")
    edit_deal(srv, a["id"], stage="archived")
    edit_deal(srv, b["id"], stage=KeyError, stage_history=[], mode=KeyError, property_name=KeyError)
    srv.post_json("/api/deals/%s/stage" % c["id"], {"stage": "exported"}, method="PATCH")
    # A folder without a record is passed over.
    os.makedirs(os.path.join(srv.base_dir, "sessions", "00000000"))
    st, board = srv.get_json("/api/pipeline")
    assert st == 200 and list(board) == ["screening", "underwriting", "reviewed", "exported"]
    assert [x["id"] for x in board["screening"]] == sorted([a["id"], b["id"]])
    assert [x["id"] for x in board["exported"]] == [c["id"]]
    card_a = next(x for x in board["screening"] if x["id"] == a["id"])
    assert list(card_a) == ["id", "property_name", "address", "asking_price", "units", "mode", "stage", "created",
                            "documents", "has_analysis", "grade", "doc_status", "stage_entered"]
    assert card_a["stage"] == "screening" and card_a["stage_entered"] == a["created"]
    assert card_a["doc_status"] == {"t12": "missing", "rent_roll": "missing", "om": "missing",
                                    "pro_forma": "optional", "lease_abstracts": "optional", "pcr": "optional"}
    card_b = next(x for x in board["screening"] if x["id"] == b["id"])
    assert (card_b["property_name"], card_b["mode"], card_b["stage"]) == ("", "multifamily", "screening")
    assert "stage_entered" not in card_b
    assert board["exported"][0]["stage_entered"] != c["created"]


def test_board_units_filling_rates_and_price_per_unit(srv):
    cases = [
        # (deal units, asking price, parsed results, expected units, price_per_unit)
        (100, 1000000.0, [rent_roll(total_units=40)], 100, 10000),
        (None, 1000000.0, [rent_roll(total_units=None), om(unit_count=0), om(unit_count=40),
                           rent_roll(total_units=44)], 40, 25000),
        (None, 7.0, [rent_roll(total_units=2)], 2, 4),
        (None, 5.0, [rent_roll(total_units=2)], 2, 2),
        (None, None, [om(unit_count=12)], 12, None),
        (0, 900000.0, [], 0, None),
    ]
    ids = []
    for units, price, parsed, _, _ in cases:
        d = srv.create_deal(units=units, asking_price=price)
        write(srv, d["id"], "parsed.json", parsed)
        ids.append(d["id"])
    cards = {x["id"]: x for x in srv.get_json("/api/pipeline")[1]["screening"]}
    for deal_id, (_, _, _, units, ppu) in zip(ids, cases):
        card = cards[deal_id]
        assert card["units"] == units, card
        assert card.get("price_per_unit") == ppu, card
        assert ("price_per_unit" in card) == (ppu is not None)
    # Later results overwrite the rates; the rates keep the order their kinds first occur.
    second = cards[ids[1]]
    assert second["occupancy_rate"] is None and second["broker_cap_rate"] is None
    keys = list(second)
    assert keys.index("occupancy_rate") < keys.index("broker_cap_rate") < keys.index("price_per_unit")
    d = srv.create_deal()
    write(srv, d["id"], "parsed.json", [om(broker_cap_rate=6.1), rent_roll(occupancy_rate=91.0),
                                        om(broker_cap_rate=6.4)])
    card = next(x for x in srv.get_json("/api/pipeline")[1]["screening"] if x["id"] == d["id"])
    keys = list(card)
    assert keys.index("broker_cap_rate") < keys.index("occupancy_rate")
    assert (card["broker_cap_rate"], card["occupancy_rate"]) == (6.4, 91.0)


def test_board_recommendation_grade_and_doc_status(srv):
    texts = [
        ("## Executive Summary\nWe recommend to PASS on this deal.", "PASS"),
        ("Pass for now; a buyer could still buy at a lower price.", "BUY"),
        ("Flagged items below. pass.", "PASS"),
        ("x" * 599 + " FLAG", None),
        ("", None),
    ]
    ids = []
    for text, _ in texts:
        d = srv.create_deal()
        write(srv, d["id"], "analysis.json", {"deal_data": d, "sections": {}, "full_text": text})
        ids.append(d["id"])
    bare = srv.create_deal()["id"]
    write(srv, bare, "scorecard_cache.json", '{"numeric_score": 2.0}')
    docs = [{"filename": "t.csv", "doc_type": "t12", "page_range": None, "path": "x"},
            {"filename": "o.pdf", "doc_type": "om", "page_range": None, "path": "y"}]
    edit_deal(srv, bare, documents=docs)
    office = srv.create_deal(mode="office")["id"]
    cards = {x["id"]: x for x in srv.get_json("/api/pipeline")[1]["screening"]}
    for deal_id, (_, word) in zip(ids, texts):
        assert cards[deal_id].get("recommendation") == word, deal_id
        assert cards[deal_id]["has_analysis"] is True
    assert cards[bare]["has_analysis"] is False and "recommendation" not in cards[bare]
    assert cards[bare]["grade"] is None and cards[ids[0]]["grade"] is None
    assert cards[bare]["documents"] == docs
    assert list(cards[bare]["doc_status"].items()) == [
        ("t12", "parsed"), ("rent_roll", "missing"), ("om", "parsed"),
        ("pro_forma", "optional"), ("lease_abstracts", "optional"), ("pcr", "optional")]
    assert cards[office]["doc_status"] == {}


@pytest.mark.parametrize("breakage", ["unknown_mode", "bad_json", "summary_not_object", "record_not_json"])
def test_board_survives_one_broken_deal(srv, breakage):
    fine = srv.create_deal(property_name="fine")["id"]
    d = srv.create_deal(property_name="broken", asking_price=300000, units=3)["id"]
    if breakage == "unknown_mode":
        edit_deal(srv, d, mode="castle")
    elif breakage == "bad_json":
        write(srv, d, "parsed.json", "[{")
    elif breakage == "summary_not_object":
        write(srv, d, "parsed.json", [{"doc_type": "rent_roll", "parsed": {"summary": [1]}}])
    else:
        write(srv, d, "deal_info.json", "{")
    st, _, body = srv.request("GET", "/api/pipeline")
    assert st == 200, body
    cards = {c["id"]: c for stage in json.loads(body).values() for c in stage}
    assert cards[fine]["property_name"] == "fine"
    if breakage == "record_not_json":
        # Nothing of the deal can be read: it is left off.
        assert d not in cards
    else:
        # Shown from its record: the figures of its own record stay.
        assert (cards[d]["property_name"], cards[d]["price_per_unit"]) == ("broken", 100000)
    if breakage == "unknown_mode":
        assert (cards[d]["mode"], cards[d]["doc_status"]) == ("castle", {})
    if breakage != "unknown_mode":
        assert "WARNING:" in srv.log() and d in srv.log()


# ---- comparison -------------------------------------------------------------

def compare(srv, ids):
    st, _, body = srv.request("POST", "/api/compare", json_body={"deal_ids": ids})
    return st, json.loads(body)


def test_compare_count_and_body_checks(srv):
    a = srv.create_deal()["id"]
    for ids in ([], [a], [a] * 5):
        assert compare(srv, ids) == (400, {"detail": "Must compare 2-4 deals"}), ids
    for body in ({}, {"deal_ids": "ab"}, {"deal_ids": [a, 3]}, {"deal_ids": None}):
        st, _, data = srv.request("POST", "/api/compare", json_body=body)
        assert st == 422, body
    # The count is checked before any deal is looked up.
    assert compare(srv, ["nope"]) == (400, {"detail": "Must compare 2-4 deals"})


def test_compare_missing_deals_and_ids_outside_sessions(srv):
    a = srv.create_deal()["id"]
    # A record reachable through "../" must never be read.
    outside = os.path.join(srv.base_dir, "x")
    os.makedirs(outside)
    with open(os.path.join(outside, "deal_info.json"), "w") as f:
        json.dump({"id": "x", "property_name": "outside"}, f)
    os.makedirs(os.path.join(srv.base_dir, "sessions", "bare"))
    for bad in ["nope", "../x", "..", ".", "bare", "a\\b", ""]:
        assert compare(srv, [a, bad, a]) == (404, {"detail": "Deal %s not found" % bad}), bad
    # The first missing id in request order is the one named.
    assert compare(srv, ["first", a, "second"]) == (404, {"detail": "Deal first not found"})


def test_compare_entries_keys_and_metrics(srv):
    a = srv.create_deal(property_name="A", asking_price=1200000.0, units=99)
    b = srv.create_deal(property_name="B", asking_price=900000.0)
    c = srv.create_deal(property_name="C")
    write(srv, a["id"], "parsed.json", [rent_roll(total_units=12, occupancy_rate=95.0, avg_in_place_rent=1100),
                                        om(broker_cap_rate=6.0, broker_noi=72000, unit_count=30)])
    write(srv, b["id"], "parsed.json", [om(broker_cap_rate=5.5, broker_noi=50000, unit_count=10),
                                        rent_roll(total_units=9, occupancy_rate=90.0)])
    write(srv, a["id"], "analysis.json", {"full_text": ""})
    edit_deal(srv, c["id"], mode=KeyError, stage=KeyError)
    st, ans = compare(srv, [a["id"], b["id"], c["id"], a["id"]])
    assert st == 200 and list(ans) == ["deals", "metrics"]
    ea, eb, ec, ea2 = ans["deals"]
    assert ea == ea2
    assert list(ea) == ["id", "property_name", "asking_price", "mode", "stage", "units", "occupancy_rate",
                        "avg_rent", "broker_cap_rate", "broker_noi", "price_per_unit", "has_analysis"]
    assert (ea["units"], ea["price_per_unit"], ea["has_analysis"]) == (12, 100000, True)
    assert list(eb) == ["id", "property_name", "asking_price", "mode", "stage", "broker_cap_rate", "broker_noi",
                        "units", "occupancy_rate", "avg_rent", "price_per_unit", "has_analysis"]
    assert (eb["units"], eb["avg_rent"], eb["price_per_unit"]) == (9, None, 100000)
    assert ec == {"id": c["id"], "property_name": "C", "asking_price": None, "mode": None, "stage": None,
                  "has_analysis": False}
    metrics = ans["metrics"]
    assert [m["label"] for m in metrics] == ["Asking Price", "Units", "Price / Unit", "Broker Cap Rate",
                                             "Broker NOI", "Occupancy", "Avg Rent", "Stage"]
    assert metrics[0] == {"label": "Asking Price", "values": [1200000.0, 900000.0, None, 1200000.0],
                          "higher_is_better": False}
    assert metrics[6]["values"] == [1100, None, None, 1100]
    assert metrics[-1] == {"label": "Stage", "values": ["screening", "screening", None, "screening"]}


def test_compare_without_memoranda_and_rent_roll_without_units(srv):
    a = srv.create_deal(asking_price=500000.0)["id"]
    b = srv.create_deal()["id"]
    write(srv, a, "parsed.json", [rent_roll(occupancy_rate=92.0), om(unit_count=10)])
    st, ans = compare(srv, [a, b])
    assert st == 200
    ea = ans["deals"][0]
    assert ea["units"] is None and "price_per_unit" not in ea
    labels = [m["label"] for m in ans["metrics"]]
    assert labels == ["Asking Price", "Occupancy", "Stage"]
    write(srv, a, "parsed.json", [rent_roll(occupancy_rate=92.0)])
    labels = [m["label"] for m in compare(srv, [a, b])[1]["metrics"]]
    assert "Broker Cap Rate" not in labels and "Broker NOI" not in labels
