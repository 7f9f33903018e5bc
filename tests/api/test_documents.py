"""Document workspace: the parsed-documents listing and the document chat."""
import json
import os

import pytest

from tolvane_server import Server, read_stream

CHAT_TAIL = ("Answer concisely using specific numbers from the documents. If comparing values across "
             "documents, show both values and explain the difference. If the data is not available in the "
             "documents, say so clearly.")


@pytest.fixture(scope="module")
def srv(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test-docs"}) as s:
        yield s


def write_parsed(srv, deal_id, records):
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json"), "w") as f:
        json.dump(records, f)


def write_deal_info(srv, deal_id, info):
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "deal_info.json"), "w") as f:
        json.dump(info, f)


def chat(srv, deal_id, body):
    data = json.dumps(body).encode()
    return read_stream(srv.port, "POST", "/api/deals/%s/doc-chat" % deal_id, data,
                       {"content-type": "application/json"})


# ---- listing -------------------------------------------------------------------

def test_listing_follows_parsed_order_with_defaults_and_hides_raw(srv):
    deal = srv.create_deal(property_name="Élan Court", asking_price=750)
    write_parsed(srv, deal["id"], [
        {"doc_type": "rent_roll", "parsed": {"units": [{"unit": "101"}]}, "source_refs": {"units": "Sheet1!A2"},
         "raw": {"file_type": "txt", "text": "secret raw"}, "tokens": {"input": 5, "output": 6},
         "filename": "rr-2024.csv"},
        {"doc_type": "rent_roll", "parsed": {"units": []}, "source_refs": {}, "filename": "rr-2023.csv"},
        {"raw": {"file_type": "txt", "text": "x"}},
    ])
    status, headers, body = srv.request("GET", "/api/deals/%s/documents" % deal["id"])
    assert status == 200
    assert body == ('{"documents":['
                    '{"filename":"rr-2024.csv","doc_type":"rent_roll","parsed":{"units":[{"unit":"101"}]},'
                    '"source_refs":{"units":"Sheet1!A2"}},'
                    '{"filename":"rr-2023.csv","doc_type":"rent_roll","parsed":{"units":[]},"source_refs":{}},'
                    '{"filename":"","doc_type":"unknown","parsed":{},"source_refs":{}}],'
                    '"deal_info":{"property_name":"Élan Court","asking_price":750.0,"mode":"multifamily"}}'
                    ).encode()


def test_listing_without_parse_results_still_fills_deal_info(srv):
    deal = srv.create_deal(property_name="Oak", mode="hotel")
    assert srv.upload("/api/deals/%s/upload" % deal["id"], "om.txt", b"hello")[0] == 200
    assert srv.get_json("/api/deals/%s/documents" % deal["id"]) == (
        200, {"documents": [], "deal_info": {"property_name": "Oak", "asking_price": None, "mode": "hotel"}})
    # A record missing the keys takes the readers' defaults.
    write_deal_info(srv, deal["id"], {"id": deal["id"]})
    assert srv.get_json("/api/deals/%s/documents" % deal["id"]) == (
        200, {"documents": [], "deal_info": {"property_name": "", "asking_price": None, "mode": "multifamily"}})


@pytest.mark.parametrize("deal_id", ["nosuch", "..", ".", "a%5Cb", "a%00b", "quickscreens"])
def test_missing_deal_is_not_found_for_listing_and_chat(srv, fake, deal_id):
    assert srv.get_json("/api/deals/%s/documents" % deal_id) == (404, {"detail": "Deal not found"})
    assert srv.post_json("/api/deals/%s/doc-chat" % deal_id, {"message": "q"}) == (404, {"detail": "Deal not found"})
    assert fake.requests() == []


def test_broken_parsed_file_is_a_server_error(srv):
    deal = srv.create_deal()
    with open(os.path.join(srv.base_dir, "sessions", deal["id"], "parsed.json"), "w") as f:
        f.write("[{")
    status, _, body = srv.request("GET", "/api/deals/%s/documents" % deal["id"])
    assert status == 500 and body == b"Internal Server Error"


# ---- chat ----------------------------------------------------------------------

def test_chat_sends_nested_documents_pins_and_active_doc(srv, fake):
    deal = srv.create_deal(property_name="Maple Court")
    units = [{"unit": "101", "lease": {"start": "2024-01", "term": 12}}] + \
            [{"unit": str(100 + i), "rent": 1000 + i} for i in range(2, 7)]
    write_parsed(srv, deal["id"], [
        {"doc_type": "rent_roll", "parsed": {"property": {"name": "Maple", "beds": [1, 2]}, "units": units,
                                             "months": ["Jan", "Feb"], "occupancy": 0.95, "notes": None},
         "source_refs": {}, "raw": {"file_type": "txt", "text": "RAW-NOT-IN-PROMPT"}, "tokens": {},
         "filename": "rr.xlsx"},
        {"doc_type": "t12", "parsed": {"noi": 1200.0, "verified": True, "owner": "O'Brien"}, "filename": "t12.xlsx"},
        {"filename": "x.txt"},
    ])
    fake.script({"deltas": ["NOI is ", "1,200."], "input_tokens": 900, "output_tokens": 4})
    st, h, data, completed = chat(srv, deal["id"], {
        "message": "Compare NOI?",
        "pins": [{"doc_type": "t12", "field": "noi", "value": 1200.0},
                 {"doc_type": "rent_roll", "value": None, "extra": "ignored"}],
        "active_doc": "rr.xlsx"})
    assert st == 200 and completed
    assert h["content-type"] == "text/event-stream; charset=utf-8"
    assert data == (b'data: {"type": "delta", "text": "NOI is "}\n\n'
                    b'data: {"type": "delta", "text": "1,200."}\n\n'
                    b'data: {"type": "done", "input_tokens": 900, "output_tokens": 4}\n\n')
    docs_text = "\n".join([
        "--- RENT_ROLL ---",
        "property:",
        "  name: Maple",
        "  beds: [1, 2]",
        "units: (6 items)",
        "  unit: 101",
        "  lease:",
        "    start: 2024-01",
        "    term: 12",
        "  unit: 102", "  rent: 1002",
        "  unit: 103", "  rent: 1003",
        "  unit: 104", "  rent: 1004",
        "  unit: 105", "  rent: 1005",
        "  ... and 1 more",
        "months: ['Jan', 'Feb']",
        "occupancy: 0.95",
        "notes: None",
        "",
        "--- T12 ---",
        "noi: 1200.0",
        "verified: True",
        "owner: O'Brien",
        "",
        "--- UNKNOWN ---",
        "",
    ])
    expected = ("You are a CRE due diligence analyst reviewing documents for: Maple Court.\n\n"
                "Documents on file:\n" + docs_text + "\n"
                "\nThe user is currently viewing: rr.xlsx"
                "\nThe user has pinned these values for reference:\n- t12.noi: 1200.0\n- rent_roll.?: None"
                "\n\nUser question: Compare NOI?\n\n" + CHAT_TAIL)
    req = fake.requests()[-1]
    assert req["body"]["messages"] == [{"role": "user", "content": expected}]
    assert req["body"]["max_tokens"] == 8192 and req["body"]["stream"] is True
    # The chat stores nothing: the deal folder is as it was.
    assert sorted(os.listdir(os.path.join(srv.base_dir, "sessions", deal["id"]))) == ["deal_info.json", "parsed.json"]


def test_chat_without_documents_and_history_free(srv, fake):
    deal = srv.create_deal()
    write_deal_info(srv, deal["id"], {"id": deal["id"]})
    fake.script({"deltas": ["first answer"]}, {"deltas": ["second"]})
    for question in ["One?", "Two?"]:
        st, _, data, completed = chat(srv, deal["id"], {"message": question})
        assert st == 200 and completed and b'"done"' in data
    first, second = [r["body"]["messages"][0]["content"] for r in fake.requests()]
    assert first == ("You are a CRE due diligence analyst reviewing documents for: Unknown.\n\n"
                     "Documents on file:\n(No documents parsed yet)\n\n\nUser question: One?\n\n" + CHAT_TAIL)
    assert second == first.replace("One?", "Two?")
    assert "first answer" not in second


@pytest.mark.parametrize("body", [
    {},
    {"message": 5},
    {"message": "q", "pins": "t12.noi"},
    {"message": "q", "pins": [1]},
    {"message": "q", "active_doc": None},
])
def test_chat_body_is_validated_before_anything(srv, fake, body):
    assert srv.post_json("/api/deals/nosuch/doc-chat", body)[0] == 422
    deal = srv.create_deal()
    assert srv.post_json("/api/deals/%s/doc-chat" % deal["id"], body)[0] == 422
    assert fake.requests() == []


def test_chat_model_failure_breaks_the_stream(srv, fake):
    deal = srv.create_deal()
    fake.script({"deltas": ["a", "b"], "error_after": 3, "error": {"type": "overloaded_error", "message": "x"}})
    st, _, data, completed = chat(srv, deal["id"], {"message": "q"})
    assert st == 200 and not completed and b'"done"' not in data
