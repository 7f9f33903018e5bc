"""Input that would leave records the server cannot read again: numbers
beyond a double, unknown modes, derived figures too large to round, bodies
that are not JSON, upload names that cannot be stored, folders asked for as
documents, oversized requests; and records already holding NaN/Infinity."""
import json
import os

import pytest

from tolvane_server import Server


def strict_json(data):
    """json.loads that refuses NaN and the infinities, as any strict reader does."""
    def refuse(token):
        raise ValueError("not JSON: " + token)
    return json.loads(data, parse_constant=refuse)


def send(srv, method, path, text):
    status, headers, data = srv.request(method, path, body=text, headers={"content-type": "application/json"})
    return status, headers, data


def data_files(base_dir):
    out = []
    for root, _, files in os.walk(base_dir):
        out.extend(os.path.join(root, f) for f in files if f.endswith(".json"))
    return sorted(out)


def assert_reads_answer(srv, deal_id=None):
    paths = ["/api/deals", "/api/pipeline", "/api/config", "/api/parse-config"]
    if deal_id:
        paths += ["/api/deals/%s" % deal_id, "/api/deals/%s/assumptions" % deal_id,
                  "/api/deals/%s/underwriting" % deal_id]
    for p in paths:
        status, _, data = srv.request("GET", p)
        assert status == 200, (p, data)
        strict_json(data)


# ---- 1. numbers beyond a double ------------------------------------------

BIG_INT = "9" * 400

# (method, path template, body text, expected loc after "body", the literal echoed)
NON_FINITE_WRITES = [
    ("POST", "/api/deals", '{"property_name": "p", "asking_price": 1e400}', ["asking_price"], "1e400"),
    ("POST", "/api/deals", '{"property_name": "p", "asking_price": -1e400}', ["asking_price"], "-1e400"),
    ("POST", "/api/deals", '{"property_name": "p", "asking_price": %s}' % BIG_INT, ["asking_price"], BIG_INT),
    ("PATCH", "/api/deals/{id}/assumptions", '{"vacancy_rate": 1e400}', ["vacancy_rate"], "1e400"),
    ("PATCH", "/api/deals/{id}/assumptions", '{"overrides": {"a": [1, 2E+999]}}', ["overrides", "a", 1], "2E+999"),
    ("POST", "/api/config", '{"assumptions": {"vacancy_rate": -1e400}}', ["assumptions", "vacancy_rate"], "-1e400"),
    ("PUT", "/api/parse-config", '{"t12": {"instructions": 1e400}}', ["t12", "instructions"], "1e400"),
    ("PATCH", "/api/deals/{id}/analysis", '{"edits": [{"x": 1e400}]}', ["edits", 0, "x"], "1e400"),
    ("POST", "/api/config/style", '{"text": 1e400}', ["text"], "1e400"),
    ("PUT", "/api/config/underwriting", '{"inputs": {"loan_to_value": 1e999}}', ["inputs", "loan_to_value"], "1e999"),
]


@pytest.mark.parametrize("method,path,text,loc,literal", NON_FINITE_WRITES)
def test_numbers_beyond_a_double_are_refused_and_nothing_is_written(srv, method, path, text, loc, literal):
    deal = srv.create_deal(property_name="Target", asking_price=1000000, units=10)
    before = {f: open(f, "rb").read() for f in data_files(srv.base_dir)}

    status, headers, data = send(srv, method, path.replace("{id}", deal["id"]), text)

    assert status == 422, data
    assert headers["content-type"] == "application/json"
    body = strict_json(data)
    assert body["detail"] == [{"type": "finite_number", "loc": ["body"] + loc,
                               "msg": "Input should be a finite number", "input": literal}]
    after = {f: open(f, "rb").read() for f in data_files(srv.base_dir)}
    assert after == before
    assert_reads_answer(srv, deal["id"])


@pytest.mark.parametrize("value,refused", [
    ("9007199254740992", False),           # 2^53: still exact
    ("-9007199254740992", False),
    ("9007199254740993", True),
    ("-9007199254740993", True),
    ("18446744073709551615", True),        # read as an unsigned 64-bit number
    ("1e300", True),
])
def test_whole_numbers_beyond_2_to_the_53_are_refused(srv, value, refused):
    status, data = srv.request("POST", "/api/deals", body='{"property_name": "u", "units": %s}' % value,
                               headers={"content-type": "application/json"})[::2]
    if not refused:
        assert status == 200, data
        assert strict_json(data)["units"] == int(value)
        return
    assert status == 422, data
    [problem] = strict_json(data)["detail"]
    assert problem["type"] == "finite_number" and problem["loc"] == ["body", "units"]
    assert problem["input"] == value if "e" not in value else float(problem["input"]) == float(value)


def test_number_text_that_reads_as_an_infinity_is_refused_in_forms(srv):
    # A declared number given as text ("inf") must not slip through as one.
    status, data = srv.request("POST", "/api/deals", body='{"property_name": "t", "asking_price": "inf"}',
                               headers={"content-type": "application/json"})[::2]
    assert status == 422, data
    [problem] = strict_json(data)["detail"]
    assert problem["type"] == "finite_number" and problem["input"] == "inf"


# ---- records already holding NaN / Infinity ------------------------------

def test_a_record_holding_infinity_reads_as_null_and_the_next_write_repairs_it(srv):
    deal = srv.create_deal(property_name="Legacy", asking_price=1000000, units=4)
    did = deal["id"]
    path = os.path.join(srv.base_dir, "sessions", did, "deal_info.json")
    text = open(path).read()
    text = text.replace('"asking_price": 1000000.0', '"asking_price": Infinity')
    text = text.replace('"deal_assumptions": {}', '"deal_assumptions": {"vacancy_rate": -Infinity, "x": NaN}')
    assert "Infinity" in text and "NaN" in text
    with open(path, "w") as f:
        f.write(text)
    mark = len(srv.log())

    status, data = srv.request("GET", "/api/deals/" + did)[::2]
    assert status == 200, data
    record = strict_json(data)
    assert record["asking_price"] is None
    assert record["deal_assumptions"] == {"vacancy_rate": None, "x": None}
    assert_reads_answer(srv, did)
    status, data = srv.request("GET", "/api/deals/%s/assumptions" % did)[::2]
    assert strict_json(data)["vacancy_rate"]["source"] != "deal"
    assert "WARNING:" in srv.log()[mark:] and did in srv.log()[mark:]

    status, _ = srv.post_json("/api/deals/%s/stage" % did, {"stage": "reviewed"}, method="PATCH")
    assert status == 200
    repaired = open(path).read()
    assert "Infinity" not in repaired and "NaN" not in repaired
    assert strict_json(repaired)["stage"] == "reviewed"


def test_firm_files_holding_infinity_are_read_and_rewritten(srv):
    status, _ = srv.post_json("/api/config", {"firm_name": "F", "assumptions": {"vacancy_rate": 0.07}})
    assert status == 200
    config_dir = os.path.join(srv.base_dir, "config")
    with open(os.path.join(config_dir, "assumptions.json"), "w") as f:
        f.write('{"vacancy_rate": -Infinity}')
    with open(os.path.join(config_dir, "parse_config.json"), "w") as f:
        f.write('{"t12": {"instructions": Infinity}}')
    assert_reads_answer(srv)
    deal = srv.create_deal(property_name="Under legacy firm files")
    status, assumptions = srv.get_json("/api/deals/%s/assumptions" % deal["id"])
    assert status == 200 and assumptions["vacancy_rate"]["source"] == "mode"
    status, _ = srv.post_json("/api/config", {"firm_name": "F", "assumptions": {"vacancy_rate": 0.06}})
    assert status == 200
    status, _ = srv.post_json("/api/parse-config", {"t12": {"instructions": "x"}}, method="PUT")
    assert status == 200
    for p in data_files(srv.base_dir):
        strict_json(open(p).read())


def test_an_example_that_is_not_utf8_is_read_with_replacement_characters(srv):
    # Found by the schema fuzz test: one uploaded example in another encoding
    # made every request that loads the firm context answer 500.
    data = "Cap rate 5.5% \u2014 caf\u00e9".encode("cp1252") + b" \xff\xfe end"
    status, _ = srv.upload("/api/config/context", "legacy.txt", data, {"context_type": "examples"})
    assert status == 200
    with open(os.path.join(srv.base_dir, "context", "examples", "legacy.txt"), "rb") as f:
        assert f.read() == data  # stored byte for byte
    assert_reads_answer(srv)
    status, cfg = srv.get_json("/api/config")
    assert status == 200
    excerpt = cfg["example_excerpts"][0]
    assert excerpt["filename"] == "legacy.txt"
    assert excerpt["excerpt"] == "Cap rate 5.5% \ufffd caf\ufffd \ufffd\ufffd end"
    deal = srv.create_deal(property_name="Under a legacy example")
    status, _ = srv.get_json("/api/deals/%s/assumptions" % deal["id"])
    assert status == 200
    assert "legacy.txt is not valid UTF-8 text" in srv.log()


# ---- reads survive one bad record ----------------------------------------

def test_one_damaged_deal_never_takes_down_the_listings(srv):
    good = srv.create_deal(property_name="Good", asking_price=2000000, units=20)
    broken = srv.create_deal(property_name="Broken record")
    bad_parse = srv.create_deal(property_name="Broken parse", asking_price=900000, units=9)
    sessions = os.path.join(srv.base_dir, "sessions")
    with open(os.path.join(sessions, broken["id"], "deal_info.json"), "w") as f:
        f.write('{"id": "%s", "property_name": ' % broken["id"])
    with open(os.path.join(sessions, bad_parse["id"], "parsed.json"), "w") as f:
        f.write('{"not": "a list"}')
    mark = len(srv.log())

    status, deals = srv.get_json("/api/deals")
    assert status == 200
    ids = [d["id"] for d in deals]
    assert good["id"] in ids and bad_parse["id"] in ids and broken["id"] not in ids

    status, board = srv.get_json("/api/pipeline")
    assert status == 200
    cards = {c["id"]: c for stage in board.values() for c in stage}
    assert good["id"] in cards and broken["id"] not in cards
    # The damaged parse result costs the card its document figures only.
    assert cards[bad_parse["id"]]["property_name"] == "Broken parse"
    assert cards[bad_parse["id"]]["price_per_unit"] == 100000

    status, cmp = srv.post_json("/api/compare", {"deal_ids": [good["id"], bad_parse["id"], broken["id"]]})
    assert status == 200, cmp
    assert [d["id"] for d in cmp["deals"]] == [good["id"], bad_parse["id"], broken["id"]]
    log = srv.log()[mark:]
    assert broken["id"] in log and bad_parse["id"] in log


# ---- 2. unknown modes ----------------------------------------------------

def test_a_deal_with_an_unknown_mode_is_read_as_a_mode_without_defaults(srv):
    status, _ = srv.post_json("/api/config", {"firm_name": "F", "assumptions": {"vacancy_rate": 0.07}})
    assert status == 200
    other = srv.create_deal(property_name="Known")
    deal = srv.create_deal(property_name="m", mode="nonexistent", asking_price=500000, units=5)
    did = deal["id"]
    assert deal["mode"] == "nonexistent"
    status, _ = srv.post_json("/api/deals/%s/assumptions" % did, {"custom_rate": 3}, method="PATCH")
    assert status == 200

    status, board = srv.get_json("/api/pipeline")
    assert status == 200
    cards = {c["id"]: c for stage in board.values() for c in stage}
    assert cards[did]["mode"] == "nonexistent" and cards[did]["doc_status"] == {}
    assert other["id"] in cards

    status, assumptions = srv.get_json("/api/deals/%s/assumptions" % did)
    assert status == 200, assumptions
    assert assumptions["vacancy_rate"] == {"value": 0.07, "source": "firm", "mode_default": None,
                                           "firm_default": 0.07}
    assert assumptions["custom_rate"] == {"value": 3, "source": "deal", "mode_default": None,
                                          "firm_default": None}

    for method, body in (("GET", None), ("PATCH", {"inputs": {"loan_to_value": 0.5}})):
        status, _, data = srv.request(method, "/api/deals/%s/underwriting" % did, json_body=body)
        assert status == 200, data
        result = strict_json(data)
        assert result["missing"][0]["item"] == "mode"
        assert "nonexistent" in result["missing"][0]["message"]


def test_the_analysis_run_of_an_unknown_mode_still_fails_before_any_event(srv):
    deal = srv.create_deal(property_name="m", mode="nonexistent")
    status, headers, data = srv.request("POST", "/api/deals/%s/analyze" % deal["id"], body="{}",
                                        headers={"content-type": "application/json"})
    assert status == 500
    assert "text/event-stream" not in headers.get("content-type", "")


# ---- 3. derived figures too large to round -------------------------------

def test_price_per_unit_too_large_for_a_whole_number_is_shown_unrounded(srv):
    deal = srv.create_deal(property_name="q", asking_price=1e19, units=1)
    small = srv.create_deal(property_name="s", asking_price=1e6, units=3)
    status, board = srv.get_json("/api/pipeline")
    assert status == 200
    cards = {c["id"]: c for stage in board.values() for c in stage}
    assert cards[deal["id"]]["price_per_unit"] == 1e19
    assert cards[small["id"]]["price_per_unit"] == 333333
    # The comparison takes its units from the documents.
    for d, units in ((deal, 1), (small, 3)):
        with open(os.path.join(srv.base_dir, "sessions", d["id"], "parsed.json"), "w") as f:
            json.dump([{"doc_type": "om", "parsed": {"unit_count": units}}], f)
    status, cmp = srv.post_json("/api/compare", {"deal_ids": [deal["id"], small["id"]]})
    assert status == 200, cmp
    assert [d["price_per_unit"] for d in cmp["deals"]] == [1e19, 333333]


# ---- 4. parse-config bodies that are not JSON -----------------------------

@pytest.mark.parametrize("text", ["{", "not json", "[" * 100000, '{"a": 1} x'])
def test_parse_config_refuses_a_body_that_is_not_json(srv, text):
    before = srv.request("GET", "/api/parse-config")[2]
    status, _, data = send(srv, "PUT", "/api/parse-config", text)
    assert status == 422, data
    assert [p["type"] for p in strict_json(data)["detail"]] == ["json_invalid"]
    assert srv.request("GET", "/api/parse-config")[2] == before


def test_parse_config_refuses_an_empty_body(srv):
    status, _, data = send(srv, "PUT", "/api/parse-config", "")
    assert status == 422, data
    assert strict_json(data)["detail"][0]["loc"] == ["body"]


# ---- 5. upload names -----------------------------------------------------

@pytest.mark.parametrize("name,detail", [
    ("..", "Invalid file name"),
    (".", "Invalid file name"),
    ("", "Invalid file name"),
    ("dir/..", "Invalid file name"),
    ("a\x00b.txt", "Invalid file name"),
    ("a\x01b.txt", "Invalid file name"),
    ("x" * 201, "File name too long"),
    ("x" * 250 + ".txt", "File name too long"),
])
def test_upload_names_that_cannot_be_stored_are_refused(srv, name, detail):
    deal = srv.create_deal(property_name="Uploads")
    did = deal["id"]
    before = srv.deal_file(did)
    status, body = srv.upload("/api/deals/%s/upload" % did, name, b"Units: 1\n")
    assert (status, body) == (400, {"detail": detail})
    assert srv.deal_file(did) == before
    docs = os.path.join(srv.base_dir, "sessions", did, "docs")
    assert not os.path.exists(docs) or os.listdir(docs) == []

    status, body = srv.upload("/api/config/context", name, b"x", fields={"context_type": "examples"})
    assert (status, body) == (400, {"detail": detail})


def test_an_upload_name_of_200_bytes_is_stored(srv):
    deal = srv.create_deal(property_name="Long name")
    name = "r" * 196 + ".txt"
    status, body = srv.upload("/api/deals/%s/upload" % deal["id"], "folder/" + name, b"Units: 1\n")
    assert status == 200, body
    assert os.listdir(os.path.join(srv.base_dir, "sessions", deal["id"], "docs")) == [name]


# ---- 6. raw/ on anything but a regular file in docs/ ---------------------

@pytest.mark.parametrize("route", ["raw", "raw-preview"])
@pytest.mark.parametrize("name", [".", "%2E", "", "sub", "sub/", "./"])
def test_raw_of_a_folder_is_not_found(srv, route, name):
    deal = srv.create_deal(property_name="Raw")
    status, _ = srv.upload("/api/deals/%s/upload" % deal["id"], "notes.txt", b"Units: 1\n")
    assert status == 200
    os.makedirs(os.path.join(srv.base_dir, "sessions", deal["id"], "docs", "sub"), exist_ok=True)
    status, headers, data = srv.request("GET", "/api/deals/%s/%s/%s" % (deal["id"], route, name))
    assert (status, strict_json(data)) == (404, {"detail": "File not found"})
    status, _, data = srv.request("GET", "/api/deals/%s/raw/notes.txt" % deal["id"])
    assert (status, data) == (200, b"Units: 1\n")


# ---- 7. oversized request line and headers -------------------------------

def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = dict((k.strip().lower(), v.strip()) for k, v in (l.split(":", 1) for l in lines[1:]))
    return status, headers, body


@pytest.mark.parametrize("request_bytes,status,detail", [
    (b"GET /api/deals?q=" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414, "Request line too long"),
    (b"GET /api/deals HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", 431,
     "Request header fields too large"),
    (b"GET /api/deals HTTP/1.1\r\n" + b"".join(b"X-H%d: %s\r\n" % (i, b"c" * 100) for i in range(100)) + b"\r\n",
     431, "Request header fields too large"),
])
def test_oversized_requests_answer_json(srv, request_bytes, status, detail):
    got_status, headers, body = split_answer(srv.raw(request_bytes))
    assert got_status == status
    assert headers["content-type"] == "application/json"
    assert strict_json(body) == {"detail": detail}
    # The server goes on answering.
    assert srv.request("GET", "/api/deals")[0] == 200


def test_the_api_description_declares_the_refusals_of_every_operation(srv):
    status, doc = srv.get_json("/api/openapi.json")
    assert status == 200
    for path, item in doc["paths"].items():
        for method, op in item.items():
            for code in ("414", "422", "431", "500"):
                assert code in op["responses"], (method, path, code)
            for code in ("414", "431"):
                schema = op["responses"][code]["content"]["application/json"]["schema"]
                assert schema == {"$ref": "#/components/schemas/Error"}
