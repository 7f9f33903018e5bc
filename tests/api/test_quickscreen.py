"""Quick screen: kill card from a lone memorandum, promotion into a deal, discard."""
import json
import os
import re
import threading

import pytest

from tolvane_server import Server

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "quickscreen")
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
FALLBACK_ERROR = "Failed to parse screening response"

SCREEN_HEAD = """You are a CRE acquisitions analyst performing a quick screen of an Offering Memorandum.

Extract the following from the OM and return a JSON object:

{
  "property_name": "string",
  "location": "city, state",
  "unit_count": number or null,
  "year_built": number or null,
  "asking_price": number or null,
  "price_per_unit": number or null,
  "price_per_sf": number or null,
  "broker_cap_rate": number or null,
  "estimated_noi": number or null,
  "going_in_cap": number or null,
  "top_concerns": ["concern 1", "concern 2", "concern 3"],
  "signal": "BUY" or "FLAG" or "PASS",
  "thesis": "one sentence investment thesis"
}

Rules:
- Calculate going_in_cap = estimated_noi / asking_price if both values are available
- Identify the top 3 risks or concerns based on the data
- Be skeptical of broker assumptions
- Give a clear BUY/FLAG/PASS signal
- Return ONLY valid JSON. No commentary.

OM Data:
"""

CARD = {"property_name": "Élan Court", "location": "Austin, TX", "unit_count": 120, "year_built": 1986,
        "asking_price": 18500000, "price_per_unit": 154166.67, "price_per_sf": None, "broker_cap_rate": 0.055,
        "estimated_noi": 1017500.0, "going_in_cap": 0.055, "top_concerns": ["Roofs", "Taxes", "Rents"],
        "signal": "FLAG", "thesis": "Value-add at a fair basis."}


@pytest.fixture(scope="module")
def srv(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test-screen"}) as s:
        yield s


def qs_root(srv):
    return os.path.join(srv.base_dir, "sessions", "quickscreens")


def qs_folders(srv):
    return set(os.listdir(qs_root(srv))) if os.path.isdir(qs_root(srv)) else set()


def screen(srv, fake, answer_text, filename="Maple OM.txt", content=b"Maple Court\r\n120 units\r\n"):
    fake.script({"text": answer_text, "input_tokens": 1500, "output_tokens": 210})
    return srv.upload("/api/quickscreen", filename, content)


def file_form(value):
    return json.dumps(value, indent=2, ensure_ascii=True).encode()


# ---- screening -----------------------------------------------------------------

def test_screen_sends_flat_text_and_stores_record(srv, fake):
    status, rec = screen(srv, fake, json.dumps(CARD, ensure_ascii=False), filename="inbox/./Maple OM.txt")
    assert status == 200
    assert list(rec) == ["id", "created", "filename", "kill_card", "tokens"]
    assert re.fullmatch(r"[0-9a-f]{8}", rec["id"]) and TS.match(rec["created"])
    assert rec["filename"] == "inbox/./Maple OM.txt"
    assert rec["kill_card"] == CARD and list(rec["kill_card"]) == list(CARD)
    assert rec["tokens"] == {"input": 1500, "output": 210}
    # One completion of 2048 tokens whose prompt ends with the extracted text.
    req = fake.requests()[-1]
    assert list(req["body"]) == ["model", "max_tokens", "messages"]
    assert req["body"]["max_tokens"] == 2048
    assert req["body"]["messages"] == [{"role": "user", "content": SCREEN_HEAD + "Maple Court\n120 units\n"}]
    folder = os.path.join(qs_root(srv), rec["id"])
    assert sorted(os.listdir(folder)) == ["Maple OM.txt", "screen.json"]
    with open(os.path.join(folder, "Maple OM.txt"), "rb") as f:
        assert f.read() == b"Maple Court\r\n120 units\r\n"
    with open(os.path.join(folder, "screen.json"), "rb") as f:
        assert f.read() == file_form(rec)


def test_screen_of_a_real_pdf(srv, fake):
    with open(os.path.join(FIXTURES, "icdar2013-us-009.pdf"), "rb") as f:
        status, rec = screen(srv, fake, '{"signal": "PASS"}', filename="us-009.pdf", content=f.read())
    assert status == 200 and rec["kill_card"] == {"signal": "PASS"}
    prompt = fake.requests()[-1]["body"]["messages"][0]["content"]
    assert prompt.startswith(SCREEN_HEAD) and "Cost Category" in prompt[len(SCREEN_HEAD):]


@pytest.mark.parametrize("answer, card", [
    ('  {"signal": "PASS", "n": 1.0}\n', {"signal": "PASS", "n": 1.0}),
    ('```json\n{"signal": "BUY"}\n```\nLooks fine to me.', {"signal": "BUY"}),
    ('```\n"just text"\n```', "just text"),
    ('```json\n[1, 2]\n```', [1, 2]),
    # A fence on one line has no line feed: nothing is left to decode.
    ('```json {"signal": "BUY"} ```', {"error": FALLBACK_ERROR, "raw": ""}),
    # Only the last fence ends the JSON; the text before it stays.
    ('```json\n{"a": 1}\n``` and ``` more', {"error": FALLBACK_ERROR, "raw": '{"a": 1}\n``` and'}),
    # Cut off at the token budget.
    ('{"property_name": "Maple", "top_concerns": ["Ro', {"error": FALLBACK_ERROR,
                                                         "raw": '{"property_name": "Maple", "top_concerns": ["Ro'}),
    ('Here is the card: {"a": 1}', {"error": FALLBACK_ERROR, "raw": 'Here is the card: {"a": 1}'}),
    ('{"a": 1} {"b": 2}', {"error": FALLBACK_ERROR, "raw": '{"a": 1} {"b": 2}'}),
])
def test_answer_cleaning_and_fallback_card(srv, fake, answer, card):
    status, rec = screen(srv, fake, answer)
    assert status == 200 and rec["kill_card"] == card
    if isinstance(card, dict):
        assert list(rec["kill_card"]) == list(card)
    with open(os.path.join(qs_root(srv), rec["id"], "screen.json"), "rb") as f:
        assert f.read() == file_form(rec)


def test_answer_form_keeps_non_ascii_while_file_escapes_it(srv, fake):
    fake.script({"text": '{"property_name": "Élan"}'})
    status, headers, body = srv.request(
        "POST", "/api/quickscreen",
        body=b'--b\r\nContent-Disposition: form-data; name="file"; filename="om.txt"\r\n\r\nx\r\n--b--\r\n',
        headers={"content-type": "multipart/form-data; boundary=b"})
    assert status == 200 and '"kill_card":{"property_name":"Élan"}'.encode() in body
    rec = json.loads(body)
    with open(os.path.join(qs_root(srv), rec["id"], "screen.json"), "rb") as f:
        assert b'"property_name": "\\u00c9lan"' in f.read()


def test_screen_failures(srv, fake):
    # No file part: refused before any folder is made.
    before = qs_folders(srv)
    st, body = srv.upload("/api/quickscreen", None, b"", fields={"other": "x"})
    assert st == 422 and qs_folders(srv) == before
    # Unsupported type, and a model failure: 500, folder left without screen.json.
    for filename, answer in [("photo.png", {"text": "{}"}),
                             ("om.txt", {"kind": "error", "status": 400, "error_type": "invalid_request_error",
                                         "message": "bad"})]:
        fake.reset()
        fake.script(answer)
        before = qs_folders(srv)
        st, body = srv.upload("/api/quickscreen", filename, b"data")
        assert st == 500 and body == b"Internal Server Error", filename
        (new,) = qs_folders(srv) - before
        assert os.listdir(os.path.join(qs_root(srv), new)) == [filename]
        assert srv.post_json("/api/quickscreen/%s/promote" % new, None) == (404, {"detail": "Quick screen not found"})
        assert srv.post_json("/api/quickscreen/%s/discard" % new, None) == (200, {"ok": True})
        assert new not in qs_folders(srv)
    # A name that cannot be stored is refused before any folder is made.
    before = qs_folders(srv)
    assert srv.upload("/api/quickscreen", "docs/..", b"data") == (400, {"detail": "Invalid file name"})
    assert qs_folders(srv) == before


# ---- promote and discard -------------------------------------------------------

def test_promote_makes_an_underwriting_deal_and_moves_the_file(srv, fake):
    status, rec = screen(srv, fake, "```json\n" + json.dumps(CARD) + "\n```", filename="C:/scans/Maple OM.txt")
    qs_dir = os.path.join(qs_root(srv), rec["id"])
    src_stat = os.stat(os.path.join(qs_dir, "Maple OM.txt"))
    os.utime(os.path.join(qs_dir, "Maple OM.txt"), ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    status, headers, body = srv.request("POST", "/api/quickscreen/%s/promote" % rec["id"])
    assert status == 200
    deal = json.loads(body)
    assert list(deal) == ["id", "property_name", "address", "asking_price", "notes", "mode", "created",
                          "documents", "stage", "stage_history", "deal_assumptions", "quick_screen"]
    deal_dir = os.path.join(srv.base_dir, "sessions", deal["id"])
    doc_path = os.path.join(deal_dir, "docs", "Maple OM.txt")
    assert re.fullmatch(r"[0-9a-f]{8}", deal["id"]) and TS.match(deal["created"])
    assert deal == {
        "id": deal["id"], "property_name": "Élan Court", "address": "Austin, TX", "asking_price": 18500000,
        "notes": "Promoted from quick screen " + rec["id"], "mode": "multifamily", "created": deal["created"],
        "documents": [{"filename": "Maple OM.txt", "doc_type": "om", "page_range": None, "path": doc_path}],
        "stage": "underwriting",
        "stage_history": [{"stage": "screening", "entered": rec["created"]},
                          {"stage": "underwriting", "entered": deal["created"]}],
        "deal_assumptions": {}, "quick_screen": CARD}
    assert list(deal["quick_screen"]) == list(CARD)
    with open(os.path.join(deal_dir, "deal_info.json"), "rb") as f:
        assert f.read() == file_form(deal)
    assert os.listdir(os.path.join(deal_dir, "docs")) == ["Maple OM.txt"]
    # Times first: reading the copy may move its access time.
    st = os.stat(doc_path)
    assert (st.st_atime_ns, st.st_mtime_ns) == (1_600_000_000_123_456_789, 1_500_000_000_987_654_321)
    assert src_stat.st_size == st.st_size
    with open(doc_path, "rb") as f:
        assert f.read() == b"Maple Court\r\n120 units\r\n"
    assert not os.path.exists(qs_dir)
    # An ordinary deal from now on; the screen is gone.
    assert srv.get_json("/api/deals/" + deal["id"]) == (200, deal)
    for action in ["promote", "discard"]:
        assert srv.post_json("/api/quickscreen/%s/%s" % (rec["id"], action), None) == (
            404, {"detail": "Quick screen not found"})


@pytest.mark.parametrize("answer, name, address, price", [
    ('{"property_name": null, "asking_price": null}', None, "", None),
    ('{"location": "Reno, NV"}', "", "Reno, NV", None),
    ("[1, 2]", "", "", None),
    ("not json", "", "", None),
])
def test_promote_takes_absent_card_members_as_defaults(srv, fake, answer, name, address, price):
    status, rec = screen(srv, fake, answer)
    status, deal = srv.post_json("/api/quickscreen/%s/promote" % rec["id"], None)
    assert status == 200
    assert (deal["property_name"], deal["address"], deal["asking_price"]) == (name, address, price)
    assert deal["quick_screen"] == rec["kill_card"]


def test_promote_of_a_bare_record_uses_default_name_and_now(srv):
    folder = os.path.join(qs_root(srv), "0a1b2c3d")
    os.makedirs(folder)
    with open(os.path.join(folder, "om.pdf"), "wb") as f:
        f.write(b"%PDF-")
    with open(os.path.join(folder, "screen.json"), "w") as f:
        json.dump({"id": "0a1b2c3d"}, f)
    status, deal = srv.post_json("/api/quickscreen/0a1b2c3d/promote", None)
    assert status == 200
    assert deal["documents"][0]["filename"] == "om.pdf" and deal["quick_screen"] == {}
    assert deal["stage_history"] == [{"stage": "screening", "entered": deal["created"]},
                                     {"stage": "underwriting", "entered": deal["created"]}]
    assert os.listdir(os.path.join(srv.base_dir, "sessions", deal["id"], "docs")) == ["om.pdf"]


def test_discard_removes_the_screen(srv, fake):
    status, rec = screen(srv, fake, "{}")
    assert srv.post_json("/api/quickscreen/%s/discard" % rec["id"], None) == (200, {"ok": True})
    assert rec["id"] not in qs_folders(srv)
    assert srv.post_json("/api/quickscreen/%s/discard" % rec["id"], None) == (404, {"detail": "Quick screen not found"})


@pytest.mark.parametrize("qs_id", ["..", ".", "%2E%2E", "a%5Cb", "a%00b", "a%2Fb", "nosuch"])
def test_bad_ids_read_and_remove_nothing(srv, fake, qs_id):
    status, rec = screen(srv, fake, "{}")
    # A real deal and a screen both sit where a climbing id could reach.
    deal = srv.create_deal()
    for action in ["promote", "discard"]:
        assert srv.post_json("/api/quickscreen/%s/%s" % (qs_id, action), None) == (
            404, {"detail": "Quick screen not found"})
    assert rec["id"] in qs_folders(srv)
    assert srv.get_json("/api/deals/" + deal["id"])[0] == 200


def test_overlapping_promote_and_discard_succeed_once(srv, fake):
    deals_before = {d["id"] for d in srv.get_json("/api/deals")[1]}
    ids = [screen(srv, fake, '{"property_name": "Race"}')[1]["id"] for _ in range(20)]
    promoted = []
    for qs_id in ids:
        results = {}
        barrier = threading.Barrier(2)

        def call(action):
            barrier.wait()
            results[action] = srv.post_json("/api/quickscreen/%s/%s" % (qs_id, action), None)

        threads = [threading.Thread(target=call, args=(a,)) for a in ("promote", "discard")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(r[0] for r in results.values())
        assert statuses == [200, 404], results
        loser = results["promote"] if results["promote"][0] == 404 else results["discard"]
        assert loser[1] == {"detail": "Quick screen not found"}
        if results["promote"][0] == 200:
            promoted.append(results["promote"][1])
        assert qs_id not in qs_folders(srv)
    deals_after = {d["id"] for d in srv.get_json("/api/deals")[1]}
    assert deals_after - deals_before == {d["id"] for d in promoted}
    for d in promoted:
        assert os.path.isfile(d["documents"][0]["path"])
