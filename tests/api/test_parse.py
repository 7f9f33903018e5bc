"""Structured document parsing: the parse stream, parse-doc and the parse configuration."""
import io
import json
import os
import threading
import zipfile

import pytest

from tolvane_server import Server, read_stream

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "parse")
FAILED = ("Failed to parse %s output as JSON (got %d chars, %d tokens). "
          "The document may be too large for a single parse call.")


@pytest.fixture(scope="module")
def srv(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test-parse"}) as s:
        yield s


def reply(text, inp=100, out=20, **extra):
    return dict({"text": text, "input_tokens": inp, "output_tokens": out}, **extra)


def make_deal(srv, docs):
    """docs: list of (filename, bytes, doc_type)."""
    deal = srv.create_deal(property_name="Maple Court")
    for name, data, doc_type in docs:
        st, body = srv.upload("/api/deals/%s/upload" % deal["id"], name, data, fields={"doc_type": doc_type})
        assert st == 200, body
    return deal["id"]


def parse_stream(srv, deal_id, query=""):
    st, h, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/parse%s" % (deal_id, query))
    assert st == 200 and h["content-type"] == "text/event-stream; charset=utf-8"
    assert data.endswith(b"\n\n") or data == b""
    events = [json.loads(line[len(b"data: "):]) for line in data.split(b"\n\n") if line]
    return data, events, completed


def parsed_file(srv, deal_id):
    return json.loads(srv.deal_file(deal_id, "parsed.json"))


def parse_doc(srv, deal_id, body):
    return srv.request("POST", "/api/deals/%s/parse-doc" % deal_id,
                       body=body if isinstance(body, (bytes, str)) else json.dumps(body),
                       headers={"content-type": "application/json"}, timeout=60)


# ---- the parse stream ---------------------------------------------------


def test_empty_deal_sends_only_done_and_writes_an_empty_list(srv, fake):
    deal_id = make_deal(srv, [])
    data, events, completed = parse_stream(srv, deal_id)
    assert completed and data == b'data: {"type": "done", "parsed_count": 0}\n\n'
    assert srv.deal_file(deal_id, "parsed.json") == b"[]"
    assert fake.requests() == []


def test_three_documents_with_an_image(srv, fake):
    t12 = b"Month\tJan\tFeb\r\nNOI\t100\t110\r\n"
    deal_id = make_deal(srv, [("t12.txt", t12, "t12"),
                              ("photo.png", b"\x89PNG\r\n\x1a\n", "unknown"),
                              ("rr.txt", "Unit 101 \u00e9 $950".encode(), "rent_roll")])
    fake.script(reply('{"months": ["Jan", "Feb"], "noi": [100, 110], '
                      '"_source_refs": {"noi": {"type": "txt", "location": "line 2"}}}', 1200, 40),
                reply('{"units": [{"unit_number": "101", "_source": "line 1"}]}', 900, 30))
    data, events, completed = parse_stream(srv, deal_id)
    assert completed
    assert data == (
        b'data: {"type": "parsing", "doc_type": "t12", "filename": "t12.txt"}\n\n'
        b'data: {"type": "parsed", "doc_type": "t12", "filename": "t12.txt", "tokens": {"input": 1200, "output": 40}}\n\n'
        b'data: {"type": "parsing", "doc_type": "unknown", "filename": "photo.png"}\n\n'
        b'data: {"type": "error", "doc_type": "unknown", "error": "Unsupported file type: .png"}\n\n'
        b'data: {"type": "parsing", "doc_type": "rent_roll", "filename": "rr.txt"}\n\n'
        b'data: {"type": "parsed", "doc_type": "rent_roll", "filename": "rr.txt", "tokens": {"input": 900, "output": 30}}\n\n'
        b'data: {"type": "done", "parsed_count": 2}\n\n')
    # The image never reaches the model.
    reqs = fake.requests()
    assert len(reqs) == 2
    assert "Month\tJan\tFeb\nNOI\t100\t110" in reqs[0]["body"]["messages"][0]["content"]
    raw_file = srv.deal_file(deal_id, "parsed.json")
    assert raw_file.startswith(b'[\n  {\n    "doc_type": "t12",\n    "parsed": {') and not raw_file.endswith(b"\n")
    assert b"\\u00e9" in raw_file
    records = json.loads(raw_file)
    assert [list(r) for r in records] == [["doc_type", "parsed", "source_refs", "raw", "tokens", "filename"]] * 2
    assert records[0]["parsed"] == {"months": ["Jan", "Feb"], "noi": [100, 110]}
    assert records[0]["source_refs"] == {"noi": {"type": "txt", "location": "line 2"}}
    assert records[0]["raw"] == {"file_type": "txt", "text": "Month\tJan\tFeb\nNOI\t100\t110\n"}
    assert records[0]["tokens"] == {"input": 1200, "output": 40}
    assert records[1]["parsed"] == {"units": [{"unit_number": "101", "_source": "line 1"}]}
    assert records[1]["source_refs"] == {}
    assert [r["filename"] for r in records] == ["t12.txt", "rr.txt"]


def test_stream_replaces_earlier_records_and_drops_failed_documents(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12"), ("b.txt", b"beta", "om")])
    fake.script(reply('{"v": 1}'), reply('{"v": 2}'))
    parse_stream(srv, deal_id)
    assert [r["parsed"] for r in parsed_file(srv, deal_id)] == [{"v": 1}, {"v": 2}]
    # Second run: the model fails on b (400 is not retried), which loses its earlier record.
    fake.script(reply('{"v": 3}'), {"kind": "error", "status": 400, "message": "prompt is too long"})
    _, events, completed = parse_stream(srv, deal_id)
    assert completed
    assert [e["type"] for e in events] == ["parsing", "parsed", "parsing", "error", "done"]
    assert events[3]["doc_type"] == "om" and events[3]["error"]
    assert events[4] == {"type": "done", "parsed_count": 1}
    assert [(r["filename"], r["parsed"]) for r in parsed_file(srv, deal_id)] == [("a.txt", {"v": 3})]


def test_entry_without_filename_uses_the_path_name(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12")])
    path = os.path.join(srv.base_dir, "sessions", deal_id, "deal_info.json")
    info = json.load(open(path))
    del info["documents"][0]["filename"]
    with open(path, "w") as f:
        json.dump(info, f)
    fake.script(reply("{}"))
    _, events, _ = parse_stream(srv, deal_id)
    assert events[0] == {"type": "parsing", "doc_type": "t12", "filename": ""}
    assert events[1]["filename"] == "a.txt"
    assert parsed_file(srv, deal_id)[0]["filename"] == "a.txt"


def test_unknown_deal_and_malformed_config_fail_before_the_stream(srv, fake):
    assert srv.request("POST", "/api/deals/nosuch/parse")[::2] == (404, b'{"detail":"Deal not found"}')
    assert srv.request("POST", "/api/deals/..%2F..%2Fconfig/parse")[0] == 404
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12")])
    cfg = os.path.join(srv.base_dir, "config", "parse_config.json")
    with open(cfg, "w") as f:
        f.write("{not json")
    try:
        st, _, body = srv.request("POST", "/api/deals/%s/parse" % deal_id)
        assert st == 500 and body == b"Internal Server Error"
    finally:
        os.remove(cfg)
    assert fake.requests() == []


# ---- answer cleaning, decoding and repair ------------------------------

UNITS_CUT_AFTER_UNIT = '{"summary": {"total_units": 2}, "units": [{"unit_number": "1"}, {"unit_number": "2"}'
CASES = [
    # (model answer, decoded `parsed`, or None when the parse must fail)
    ('```json\n{"a": 1, "_source_refs": {"a": {"type": "txt"}}}\n```', {"a": 1}),
    ('  ```\n{"a": [1, 2]}\n  ```  \n', {"a": [1, 2]}),
    (UNITS_CUT_AFTER_UNIT, {"summary": {"total_units": 2}, "units": [{"unit_number": "1"}, {"unit_number": "2"}]}),
    ('{"units": [{"unit_number": "1", "sqft": 700', {"units": [{"unit_number": "1", "sqft": 700}]}),
    ('{"noi": [1, 2], "months": ["Jan", "Feb"]', {"noi": [1, 2], "months": ["Jan", "Feb"]}),
    ('{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
    ('{"summary": {"total_units": 2, "occupied_units": 1', None),
    ('{"a": 1}\nThat is the whole r\u00e9sum\u00e9 of the rent roll.', None),
    ('```json\n{"a": 1}\n``` Done.', None),
    ('[{"a": 1}]', None),
    ('{"a": 1}{"b": 2}', None),
]


@pytest.mark.parametrize("answer,expected", CASES)
def test_answer_decoding(srv, fake, answer, expected):
    deal_id = make_deal(srv, [("rr.txt", b"unit 1", "rent_roll")])
    fake.script(reply(answer, 50, 7))
    _, events, completed = parse_stream(srv, deal_id)
    assert completed
    if expected is None:
        cleaned = answer.strip()
        if cleaned.startswith("```"):
            cleaned = "\n".join(cleaned.split("\n")[1:])
        assert events[1] == {"type": "error", "doc_type": "rent_roll", "error": FAILED % ("rent_roll", len(cleaned), 7)}
        assert parsed_file(srv, deal_id) == []
    else:
        assert events[1]["type"] == "parsed"
        record = parsed_file(srv, deal_id)[0]
        assert record["parsed"] == expected
        assert list(record["parsed"]) == list(expected)


# ---- budgets -----------------------------------------------------------

@pytest.mark.parametrize("doc_type,query,budget,streamed,label", [
    ("rent_roll", "", 32768, True, "Rent Roll."),
    ("rent_roll", "?effort=full", 32768, True, "Rent Roll."),
    ("rent_roll", "?effort=quick", 8192, False, "Rent Roll (Summary)."),
    ("rent_roll", "?effort=", 16384, True, "Rent Roll."),
    ("t12", "?effort=quick", 8192, False, "T12 (Trailing 12-Month) financial statement."),
    ("om", "", 16384, True, "Offering Memorandum (OM)."),
    ("pro_forma", "?effort=deep", 16384, True, "Pro Forma document."),
])
def test_budget_and_streaming(srv, fake, doc_type, query, budget, streamed, label):
    deal_id = make_deal(srv, [("doc.txt", b"text", doc_type)])
    fake.script(reply("{}"))
    _, events, _ = parse_stream(srv, deal_id, query)
    assert events[1]["type"] == "parsed"
    body = fake.requests()[0]["body"]
    assert body["max_tokens"] == budget
    assert ("stream" in body) == streamed
    assert body["messages"][0]["content"].split("\n")[0].endswith(label)


def make_rent_roll_xlsx(units):
    def cell(ref, v):
        if isinstance(v, str):
            return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, v)
        return '<c r="%s"><v>%s</v></c>' % (ref, v)

    header = ["Unit", "Type", "SqFt", "Rent", "Market"]
    rows = [header] + [["U%03d" % i, "2BR/1BA" if i % 2 else "1BR/1BA", 700 + i, 950 + i, 1000.5 + i]
                       for i in range(1, units + 1)]
    xml_rows = "".join('<row r="%d">%s</row>' % (n, "".join(cell("%s%d" % ("ABCDE"[c], n), v) for c, v in enumerate(r)))
                       for n, r in enumerate(rows, start=1))
    sheet = ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/'
             'spreadsheetml/2006/main"><sheetData>%s</sheetData></worksheet>' % xml_rows)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
                   '</Relationships>')
        z.writestr("xl/workbook.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                   'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
                   '<sheets><sheet name="Rent Roll" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
                   '</Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", sheet)
    return buf.getvalue(), rows


def test_rent_roll_of_500_units_is_parsed_and_stored_whole(srv, fake):
    data, rows = make_rent_roll_xlsx(500)
    deal_id = make_deal(srv, [("Rent Roll.xlsx", data, "rent_roll")])
    units = [{"unit_number": r[0], "unit_type": r[1], "sqft": r[2], "in_place_rent": r[3], "market_rent": r[4],
              "status": "occupied"} for r in rows[1:]]
    answer = json.dumps({"units": units, "summary": {"total_units": 500, "occupancy_rate": 100.0}}, indent=1)
    # Split the answer into many stream pieces, as the service sends it.
    pieces = [answer[i:i + 700] for i in range(0, len(answer), 700)]
    fake.script({"deltas": pieces, "input_tokens": 40000, "output_tokens": 30000})
    _, events, completed = parse_stream(srv, deal_id)
    assert completed and events[1]["tokens"] == {"input": 40000, "output": 30000}
    req = fake.requests()[0]["body"]
    assert req["max_tokens"] == 32768 and req["stream"] is True
    prompt = req["messages"][0]["content"]
    assert "Raw data:\nSheet: Rent Roll\nUnit\tType\tSqFt\tRent\tMarket\nU001\t2BR/1BA\t701\t951\t1001.5\n" in prompt
    assert prompt.endswith("\nU500\t1BR/1BA\t1200\t1450\t1500.5")
    record = parsed_file(srv, deal_id)[0]
    assert record["parsed"]["units"] == units
    assert record["raw"] == {"file_type": "xlsx", "sheets": [{"name": "Rent Roll", "rows": rows}]}
    assert record["filename"] == "Rent Roll.xlsx"


# ---- parse-doc -----------------------------------------------------------

def put_config(srv, cfg):
    st, _, body = srv.request("PUT", "/api/parse-config", body=json.dumps(cfg),
                              headers={"content-type": "application/json"})
    assert (st, body) == (200, b'{"ok":true}')


def test_parse_doc_replaces_the_record_and_moves_it_last(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12"), ("b.txt", b"beta", "om"), ("c.txt", b"gamma", "om")])
    fake.script(reply('{"v": "a1"}'), reply('{"v": "b1"}'), reply('{"v": "c1"}'))
    parse_stream(srv, deal_id)
    fake.script(reply('{"v": "a2", "_source_refs": {"v": 1}}', 321, 12))
    st, h, body = parse_doc(srv, deal_id, {"filename": "a.txt"})
    assert st == 200 and body == b'{"ok":true,"doc_type":"t12","tokens":{"input":321,"output":12}}'
    records = parsed_file(srv, deal_id)
    assert [(r["filename"], r["parsed"]) for r in records] == [("b.txt", {"v": "b1"}), ("c.txt", {"v": "c1"}),
                                                                ("a.txt", {"v": "a2"})]
    assert records[2]["source_refs"] == {"v": 1} and records[2]["raw"] == {"file_type": "txt", "text": "alpha"}
    # A model failure writes nothing.
    before = srv.deal_file(deal_id, "parsed.json")
    fake.script({"kind": "error", "status": 400, "message": "bad request"})
    st, _, body = parse_doc(srv, deal_id, {"filename": "b.txt"})
    assert (st, body) == (500, b"Internal Server Error")
    # An undecodable answer fails the same way.
    fake.script(reply("not json"))
    assert parse_doc(srv, deal_id, {"filename": "b.txt", "effort": "quick"})[0] == 500
    assert fake.requests()[-1]["body"]["max_tokens"] == 8192
    assert srv.deal_file(deal_id, "parsed.json") == before


def test_parse_doc_without_parsed_file_creates_it(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12")])
    fake.script(reply('{"v": 1}'))
    assert parse_doc(srv, deal_id, {"filename": "a.txt"})[0] == 200
    assert [r["filename"] for r in parsed_file(srv, deal_id)] == ["a.txt"]


def test_parse_doc_failures(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12")])
    assert parse_doc(srv, "nosuch", {"filename": "a.txt"})[::2] == (404, b'{"detail":"Deal not found"}')
    assert parse_doc(srv, deal_id, {"filename": "zzz.txt"})[::2] == (404, b'{"detail":"Document not found"}')
    assert parse_doc(srv, deal_id, {})[::2] == (404, b'{"detail":"Document not found"}')
    assert parse_doc(srv, deal_id, "[1, 2]")[::2] == (500, b"Internal Server Error")
    # A body that is not JSON is refused as on every other endpoint.
    for bad, kind in [("not json", "json_invalid"), ("", "missing"), ('{"filename": 1e400}', "finite_number")]:
        st, body = parse_doc(srv, deal_id, bad)[::2]
        assert st == 422 and [p["type"] for p in json.loads(body)["detail"]] == [kind], bad
    assert fake.requests() == []
    assert not os.path.exists(os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json"))


@pytest.mark.parametrize("configured,sent,expected", [
    ("Use USD.", "  focus on NOI  ", "Use USD.\n\n  focus on NOI"),
    ("  Use USD.  ", "", "  Use USD.  "),
    (None, "  only this \n", "only this"),
    (None, "", None),
])
def test_parse_doc_instruction_joining(fake, configured, sent, expected):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "k"}) as s:
        cfg = {"custom_fields": ["Parking", "Storage"]}
        if configured is not None:
            cfg["instructions"] = configured
        put_config(s, {"t12": cfg})
        deal_id = make_deal(s, [("a.txt", b"alpha", "t12")])
        fake.script(reply("{}"))
        assert parse_doc(s, deal_id, {"filename": "a.txt", "instructions": sent})[0] == 200
        prompt = fake.requests()[0]["body"]["messages"][0]["content"]
        fields = ("\n\nAdditional fields to extract if present: Parking, Storage. "
                  "Include these in the JSON output alongside the standard fields.")
        if expected is None:
            assert fields + "\n\nFor each extracted value" in prompt
            assert "Additional instructions" not in prompt
        else:
            assert fields + "\n\nAdditional instructions: " + expected + "\n\nFor each extracted value" in prompt


# ---- overlapping writers ---------------------------------------------------

def test_overlapping_stream_and_parse_doc_both_leave_a_valid_file(srv, fake):
    deal_id = make_deal(srv, [("a.txt", b"alpha", "t12"), ("b.txt", b"beta", "rent_roll")])
    # The single parse of a.txt is slow; the stream finishes while it waits,
    # so the single parse must merge into the stream's file, not the older one.
    fake.script(reply('{"v": "doc"}', 1, 1, delay_before=2.0), reply('{"v": "a"}', 2, 2), reply('{"v": "b"}', 3, 3))
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("doc", parse_doc(srv, deal_id, {"filename": "a.txt"})))
    t.start()
    fake.wait_for(lambda log: len(log) >= 1)
    _, events, completed = parse_stream(srv, deal_id)
    assert completed and events[-1] == {"type": "done", "parsed_count": 2}
    assert [(r["filename"], r["parsed"]) for r in parsed_file(srv, deal_id)] == [("a.txt", {"v": "a"}),
                                                                                  ("b.txt", {"v": "b"})]
    t.join()
    assert out["doc"][0] == 200
    assert [(r["filename"], r["parsed"]) for r in parsed_file(srv, deal_id)] == [("b.txt", {"v": "b"}),
                                                                                  ("a.txt", {"v": "doc"})]

    # The other way round: the stream writes last and its run replaces the file.
    fake.reset()
    fake.script(reply('{"v": "a3"}'), reply('{"v": "b3"}', delay_before=2.0), reply('{"v": "doc2"}'))
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("run", parse_stream(srv, deal_id)))
    t.start()
    fake.wait_for(lambda log: len(log) >= 2)
    assert parse_doc(srv, deal_id, {"filename": "a.txt"})[0] == 200
    assert [r["parsed"] for r in parsed_file(srv, deal_id)] == [{"v": "b"}, {"v": "doc2"}]
    t.join()
    assert out["run"][2]
    assert [(r["filename"], r["parsed"]) for r in parsed_file(srv, deal_id)] == [("a.txt", {"v": "a3"}),
                                                                                  ("b.txt", {"v": "b3"})]


# ---- configuration ---------------------------------------------------------

def test_parse_config_round_trip_and_use(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "k"}) as s:
        cfg_path = os.path.join(s.base_dir, "config", "parse_config.json")
        assert s.request("GET", "/api/parse-config")[::2] == (200, b"{}")
        cfg = {"rent_roll": {"custom_fields": ["Pets", "Caf\u00e9 fee"], "instructions": "Dates as ISO.", "other": 1}}
        put_config(s, cfg)
        assert open(cfg_path, "rb").read() == json.dumps(cfg, indent=2).encode()
        assert s.request("GET", "/api/parse-config")[::2] == (200, json.dumps(cfg, separators=(",", ":"), ensure_ascii=False).encode())
        deal_id = make_deal(s, [("rr.txt", b"unit", "rent_roll"), ("t.txt", b"t12", "t12")])
        fake.script(reply("{}"), reply("{}"))
        parse_stream(s, deal_id)
        rr_prompt, t12_prompt = [r["body"]["messages"][0]["content"] for r in fake.requests()]
        assert ("\n\nAdditional fields to extract if present: Pets, Caf\u00e9 fee. Include these in the JSON output "
                "alongside the standard fields.\n\nAdditional instructions: Dates as ISO.\n\nFor each") in rr_prompt
        assert "Additional" not in t12_prompt
        # A body that is not JSON writes nothing.
        st, _, body = s.request("PUT", "/api/parse-config", body="{oops", headers={"content-type": "application/json"})
        assert st == 422 and json.loads(body)["detail"][0]["type"] == "json_invalid"
        assert json.loads(open(cfg_path).read()) == cfg
        # An empty object turns every setting off.
        put_config(s, {})
        fake.reset()
        fake.script(reply("{}"), reply("{}"))
        parse_stream(s, deal_id)
        assert all("Additional" not in r["body"]["messages"][0]["content"] for r in fake.requests())


def test_real_csv_document_is_flattened_into_the_prompt(srv, fake):
    data = open(os.path.join(FIXTURES, "csvkit-FY09_EDU_Recipients_by_State.csv"), "rb").read()
    deal_id = make_deal(srv, [("recipients.csv", data, "unknown")])
    fake.script(reply('{"states": 50}'))
    _, events, _ = parse_stream(srv, deal_id)
    assert events[1]["type"] == "parsed"
    prompt = fake.requests()[0]["body"]["messages"][0]["content"]
    assert prompt.startswith("Here is raw data extracted from a Unknown document.")
    record = parsed_file(srv, deal_id)[0]
    assert record["raw"]["file_type"] == "csv"
    assert prompt.endswith("\n".join("\t".join(r) for r in record["raw"]["rows"]))
    assert "\t6,718\t" in prompt
