"""The underwriting analysis run and the stored analysis."""
import json
import os
import re
import socket
import threading
import time

import pytest

from tolvane_server import Server, read_stream

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def deal_path(srv, deal_id, name):
    return os.path.join(srv.base_dir, "sessions", deal_id, name)


def write(srv, deal_id, name, text):
    with open(deal_path(srv, deal_id, name), "w") as f:
        f.write(text)


def analyze(srv, deal_id):
    return read_stream(srv.port, "POST", "/api/deals/%s/analyze" % deal_id)


def load(srv, deal_id, name):
    return json.loads(srv.deal_file(deal_id, name))


PARSED = [{"doc_type": "t12", "parsed": {"noi": 1200.0, "city": "Sa\u00f1 Jos\u00e9"}, "source_refs": {},
           "raw": {"file_type": "csv", "rows": [["NOI", "1200"]]}, "tokens": {"input": 5, "output": 6},
           "filename": "t12.csv"}]

ANSWER_DELTAS = ["Intro line\n## Executive", " Summary\nGood deal.\n\nRED FLAGS\n=====\n1. **ROOF:** old\n",
                 "## Red Flags\n  Late rent \u2014 see roll\n"]


def test_run_streams_chunks_and_stores_the_split_analysis(srv, fake):
    deal = srv.create_deal(property_name="Maple Court", units=24)
    write(srv, deal["id"], "parsed.json", json.dumps(PARSED))
    write(srv, deal["id"], "scorecard_cache.json", '{"grade": "B"}')
    before = srv.deal_file(deal["id"])
    fake.script({"deltas": ANSWER_DELTAS, "input_tokens": 900, "output_tokens": 77})

    st, h, data, completed = analyze(srv, deal["id"])

    assert st == 200 and completed
    assert h["content-type"] == "text/event-stream; charset=utf-8"
    assert data == (b'data: {"type": "delta", "text": "Intro line\\n## Executive"}\n\n'
                    b'data: {"type": "delta", "text": " Summary\\nGood deal.\\n\\nRED FLAGS\\n=====\\n'
                    b'1. **ROOF:** old\\n"}\n\n'
                    b'data: {"type": "delta", "text": "## Red Flags\\n  Late rent \\u2014 see roll\\n"}\n\n'
                    b'data: {"type": "done", "input_tokens": 900, "output_tokens": 77}\n\n')
    # Both files are in place once the response has ended.
    raw = srv.deal_file(deal["id"], "analysis.json")
    assert raw.startswith(b'{\n  "deal_data": {\n') and not raw.endswith(b"\n")
    rec = json.loads(raw)
    assert list(rec) == ["deal_data", "sections", "full_text"]
    assert rec["deal_data"] == json.loads(before)
    assert rec["full_text"] == "".join(ANSWER_DELTAS)
    # A repeated title keeps its first place and takes the later body.
    assert list(rec["sections"].items()) == [
        ("General", "Intro line"),
        ("Executive Summary", "Good deal."),
        ("Red Flags", "Late rent \u2014 see roll"),
    ]
    info = load(srv, deal["id"], "deal_info.json")
    assert info["stage"] == "reviewed"
    assert [e["stage"] for e in info["stage_history"]] == ["screening", "reviewed"]
    assert TS.match(info["stage_history"][-1]["entered"])
    assert not os.path.exists(deal_path(srv, deal["id"], "scorecard_cache.json"))

    req = fake.requests()[-1]
    assert req["body"]["max_tokens"] == 16384 and req["body"]["stream"] is True
    prompt = req["body"]["messages"][0]["content"]
    # The deal data: the record as read, then every parse result whole.
    assert '"parsed_documents": [' in prompt
    assert '"city": "Sa\\u00f1 Jos\\u00e9"' in prompt and '"rows": [' in prompt
    assert '"property_name": "Maple Court"' in prompt
    assert prompt.index('"quick_screen": null') < prompt.index('"parsed_documents"')

    st, got = srv.get_json("/api/deals/%s/analysis" % deal["id"])
    assert st == 200 and list(got) == ["status", "deal_data", "sections", "full_text"]
    assert got["status"] == "ok" and got["sections"] == rec["sections"]


def test_reanalysing_an_exported_deal_replaces_the_record(srv, fake):
    deal = srv.create_deal(property_name="Oak")
    assert srv.post_json("/api/deals/%s/stage" % deal["id"], {"stage": "exported"}, method="PATCH")[0] == 200
    write(srv, deal["id"], "analysis.json",
          json.dumps({"deal_data": {}, "sections": {}, "full_text": "old", "edits": [{"id": "e1"}]}))
    write(srv, deal["id"], "scorecard_cache.json", "{}")
    fake.script({"deltas": ["## Summary\nFresh"], "input_tokens": 1, "output_tokens": 2})

    st, _, _, completed = analyze(srv, deal["id"])

    assert st == 200 and completed
    rec = load(srv, deal["id"], "analysis.json")
    assert rec == {"deal_data": rec["deal_data"], "sections": {"Summary": "Fresh"}, "full_text": "## Summary\nFresh"}
    assert rec["deal_data"]["stage"] == "exported"
    info = load(srv, deal["id"], "deal_info.json")
    assert info["stage"] == "reviewed"
    assert [e["stage"] for e in info["stage_history"]] == ["screening", "exported", "reviewed"]
    assert not os.path.exists(deal_path(srv, deal["id"], "scorecard_cache.json"))
    # No parsed.json: the prompt carries an empty list and the run still goes.
    assert '"parsed_documents": []' in fake.requests()[-1]["body"]["messages"][0]["content"]


@pytest.mark.parametrize("answer", [
    {"kind": "error", "status": 500, "error_type": "api_error", "message": "boom"},
    {"kind": "error", "status": 401, "error_type": "authentication_error", "message": "bad key"},
    {"deltas": ["## A\nx", "y"], "cut_after": 4},
    {"deltas": ["## A\nx", "y"], "error_after": 4, "error": {"type": "overloaded_error", "message": "Overloaded"}},
], ids=["service-error", "bad-key", "cut-off", "error-event"])
def test_failed_model_call_stores_nothing(srv, fake, answer):
    deal = srv.create_deal()
    write(srv, deal["id"], "analysis.json", '{"deal_data": {}, "sections": {}, "full_text": "earlier"}')
    write(srv, deal["id"], "scorecard_cache.json", "{}")
    info_before = srv.deal_file(deal["id"])
    fake.script(answer)

    st, _, data, completed = analyze(srv, deal["id"])

    assert st == 200 and not completed
    assert b'"done"' not in data
    assert srv.deal_file(deal["id"], "analysis.json") == b'{"deal_data": {}, "sections": {}, "full_text": "earlier"}'
    assert srv.deal_file(deal["id"]) == info_before
    assert not os.path.exists(deal_path(srv, deal["id"], "scorecard_cache.json"))


def test_client_leaving_mid_stream_stores_nothing(srv, fake):
    deal = srv.create_deal()
    info_before = srv.deal_file(deal["id"])
    fake.script({"deltas": ["## A\n"] + ["x"] * 200, "delay_between": 0.05})
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"POST /api/deals/%s/analyze HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n\r\n" % deal["id"].encode())
    got = b""
    while got.count(b"data: ") < 3:
        got += s.recv(4096)
    s.close()
    log = fake.wait_for(lambda log: log and log[-1].get("client_closed"), timeout=10)
    assert log[-1]["client_closed"] and not log[-1]["completed"]
    # Give a wrongly finishing run the chance to write before looking.
    time.sleep(0.3)
    assert srv.request("GET", "/api/deals/%s" % deal["id"])[0] == 200
    assert not os.path.exists(deal_path(srv, deal["id"], "analysis.json"))
    assert srv.deal_file(deal["id"]) == info_before


def test_upload_made_while_the_model_writes_survives(srv, fake):
    deal = srv.create_deal(property_name="Birch")
    fake.script({"deltas": ["## A\n"] + ["word "] * 10, "delay_between": 0.1})
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("r", analyze(srv, deal["id"])))
    t.start()
    fake.wait_for(lambda log: len(log) >= 1)
    st, body = srv.upload("/api/deals/%s/upload" % deal["id"], "Birch T12.csv", b"NOI,1\n")
    assert st == 200, body
    t.join(30)
    assert result["r"][0] == 200 and result["r"][3]

    info = load(srv, deal["id"], "deal_info.json")
    assert [d["filename"] for d in info["documents"]] == ["Birch T12.csv"]
    assert [e["stage"] for e in info["stage_history"]] == ["screening", "underwriting", "reviewed"]
    assert info["stage"] == "reviewed"
    # The stored deal data is the record as the run read it, before the upload.
    assert load(srv, deal["id"], "analysis.json")["deal_data"]["documents"] == []


@pytest.mark.parametrize("mode", ["nosuch", "office"])
def test_unknown_or_unavailable_mode_fails_before_the_stream(srv, fake, mode):
    deal = srv.create_deal(mode=mode)
    write(srv, deal["id"], "scorecard_cache.json", "{}")
    info_before = srv.deal_file(deal["id"])
    st, h, data, _ = analyze(srv, deal["id"])
    assert st == 500 and data == b"Internal Server Error"
    assert "event-stream" not in h.get("content-type", "")
    assert not os.path.exists(deal_path(srv, deal["id"], "scorecard_cache.json"))
    assert srv.deal_file(deal["id"]) == info_before
    assert fake.requests() == []


def test_missing_deal_and_missing_analysis(srv, fake):
    assert srv.post_json("/api/deals/nosuch/analyze", None) == (404, {"detail": "Deal not found"})
    os.makedirs(os.path.join(srv.base_dir, "sessions", "bare"))
    assert srv.post_json("/api/deals/bare/analyze", None) == (404, {"detail": "Deal not found"})
    assert srv.post_json("/api/deals/..%2Fconfig/analyze", None) == (404, {"detail": "Deal not found"})
    for deal_id in ["nosuch", "bare", srv.create_deal()["id"]]:
        st, _, body = srv.request("GET", "/api/deals/%s/analysis" % deal_id)
        assert (st, body) == (200, b'{"status":"not_found"}')
    assert fake.requests() == []


def test_stored_analysis_is_answered_in_stored_order(srv):
    deal = srv.create_deal()
    write(srv, deal["id"], "analysis.json",
          '{"deal_data": {"id": "x"}, "sections": {"Z": "1", "A": "\\u00e9"}, "full_text": "t", "edits": [{"id": "e"}]}')
    st, _, body = srv.request("GET", "/api/deals/%s/analysis" % deal["id"])
    assert st == 200
    assert body == ('{"status":"ok","deal_data":{"id":"x"},"sections":{"Z":"1","A":"\u00e9"},'
                    '"full_text":"t","edits":[{"id":"e"}]}').encode()
