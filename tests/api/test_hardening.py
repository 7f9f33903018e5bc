"""Faults of the model service, traversal attempts on every route that takes
an id or a file name, and the API key kept out of everything but its file."""
import json
import os
import stat
import threading

import pytest

from tolvane_server import Server, read_stream

KEY = "sk-ant-hardening-0123456789-SECRET"
ANALYSIS = "# Executive Summary\nA sound deal.\n\n# Risks\nThe roof.\n"


@pytest.fixture(scope="module")
def srv(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "TOLVANE_MODEL_TIMEOUT": "2"}) as s:
        st, _ = s.post_json("/api/config", {"firm_name": "Hardening LLC", "api_key": KEY})
        assert st == 200
        yield s


def analysed_deal(srv, fake):
    deal = srv.create_deal(property_name="Faults", units=10)
    fake.script({"deltas": [ANALYSIS]})
    st, _, body, done = read_stream(srv.port, "POST", "/api/deals/%s/analyze" % deal["id"], b"{}",
                                    {"content-type": "application/json"})
    assert st == 200 and done
    srv.upload("/api/deals/%s/upload" % deal["id"], "notes.txt", b"Units: 10\nRent: 1500\n")
    fake.reset()
    return deal


# Each fault is scripted three times: the client retries twice before any
# byte of an answer has arrived.
FAULTS = {
    "429": {"kind": "error", "status": 429, "headers": {"retry-after": "0"}},
    "500": {"kind": "error", "status": 500},
    "529": {"kind": "error", "status": 529},
    "overloaded event": {"deltas": ["partial ", "text"], "error_after": 2,
                         "error": {"type": "overloaded_error", "message": "Overloaded"}},
    "reset": {"kind": "drop"},
    "silence": {"deltas": ["late"], "delay_before": 6},
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_model_faults_fail_only_their_request(srv, fake, fault):
    deal = analysed_deal(srv, fake)
    did = deal["id"]
    before = srv.deal_file(did, "analysis.json")
    answer = FAULTS[fault]

    # A stream: status 200, then a broken transfer with no done event.
    fake.script(answer, answer, answer)
    st, _, body, done = read_stream(srv.port, "POST", "/api/deals/%s/followup" % did, b'{"message": "q"}',
                                    {"content-type": "application/json"}, timeout=60)
    assert st == 200 and not done and b'"done"' not in body

    # The analysis run stores nothing on a fault.
    fake.reset()
    fake.script(answer, answer, answer)
    st, _, body, done = read_stream(srv.port, "POST", "/api/deals/%s/analyze" % did, b"{}",
                                    {"content-type": "application/json"}, timeout=60)
    assert st == 200 and not done
    assert srv.deal_file(did, "analysis.json") == before

    # A one-shot call: a plain 500, nothing written.
    fake.reset()
    fake.script(answer, answer, answer)
    st, _, data = srv.request("POST", "/api/deals/%s/parse-doc" % did, json_body={"filename": "notes.txt"},
                              timeout=60)
    assert (st, data) == (500, b"Internal Server Error")
    assert not os.path.exists(os.path.join(srv.base_dir, "sessions", did, "parsed.json"))

    # And the server goes on serving everyone else.
    assert srv.request("GET", "/api/deals/%s" % did)[0] == 200
    assert srv.request("GET", "/api/pipeline")[0] == 200


def test_a_fault_on_one_stream_leaves_a_parallel_stream_whole(srv, fake):
    a = analysed_deal(srv, fake)
    b = analysed_deal(srv, fake)
    fake.script({"deltas": ["slow ", "but ", "whole"], "delay_between": 0.5},
                {"kind": "error", "status": 500}, {"kind": "error", "status": 500}, {"kind": "error", "status": 500})
    results = {}

    def run(name, did):
        results[name] = read_stream(srv.port, "POST", "/api/deals/%s/followup" % did, b'{"message": "q"}',
                                    {"content-type": "application/json"}, timeout=60)

    t = threading.Thread(target=run, args=("a", a["id"]))
    t.start()
    fake.wait_for(lambda log: len(log) >= 1)
    run("b", b["id"])
    t.join()
    assert results["a"][3] and b'"whole"' in results["a"][2] and b'"done"' in results["a"][2]
    assert not results["b"][3]


# ---- traversal ------------------------------------------------------------------

BAD_IDS = ["..", "%2e%2e", "%2E%2E", ".", "%252e%252e", "..%2F..%2Fconfig", "%2F..%2Fetc", "a%5C..%5Cb",
           "%5C%5Cserver", "x%00y", "%2Fetc%2Fpasswd", "a" * 300]

ID_ROUTES = [
    ("GET", "/api/deals/{id}", None), ("POST", "/api/deals/{id}/upload", "form"),
    ("PATCH", "/api/deals/{id}/stage", {"stage": "reviewed"}),
    ("POST", "/api/deals/{id}/parse", {}), ("POST", "/api/deals/{id}/parse-doc", {"filename": "a.txt"}),
    ("POST", "/api/deals/{id}/analyze", {}), ("GET", "/api/deals/{id}/analysis", None),
    ("PATCH", "/api/deals/{id}/analysis", {"edits": [{"id": "e"}], "full_text": "x"}),
    ("POST", "/api/deals/{id}/rewrite", {"full_text": "x"}),
    ("POST", "/api/deals/{id}/finish-review", {"promoted_edits": ["e"], "explanations": {"e": "why"}}),
    ("POST", "/api/deals/{id}/followup", {"message": "q"}),
    ("POST", "/api/deals/{id}/lesson", {"category": "c", "correction": "x"}),
    ("GET", "/api/deals/{id}/assumptions", None), ("PATCH", "/api/deals/{id}/assumptions", {"vacancy": 1}),
    ("GET", "/api/deals/{id}/documents", None), ("POST", "/api/deals/{id}/doc-chat", {"message": "q"}),
    ("GET", "/api/deals/{id}/raw/a.txt", None), ("GET", "/api/deals/{id}/raw-preview/a.txt", None),
    ("GET", "/api/deals/{id}/exports", None), ("POST", "/api/deals/{id}/generate-exports", {}),
    ("POST", "/api/deals/{id}/export/excel", None), ("POST", "/api/deals/{id}/export/ic-memo/pdf", None),
    ("GET", "/api/deals/{id}/export-preview/model", None),
    ("PATCH", "/api/deals/{id}/exports/model/status", {"status": "draft"}),
    ("GET", "/api/deals/{id}/scorecard", None),
    ("POST", "/api/quickscreen/{id}/promote", None), ("POST", "/api/quickscreen/{id}/discard", None),
]

BAD_FILENAMES = ["..%2F..%2Fdeal_info.json", "%2e%2e/%2e%2e/deal_info.json", "../../../../etc/passwd",
                 "%2Fetc%2Fpasswd", "..%5C..%5Cdeal_info.json", "a%00.txt", "%252e%252e%252fdeal_info.json",
                 "link/secret.txt", "b" * 300 + ".txt"]


def snapshot(root):
    out = {}
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(base, n)
            st = os.lstat(p)
            out[p] = (st.st_size, st.st_mtime_ns, stat.S_IFMT(st.st_mode))
    return out


def test_traversal_forms_on_every_route(srv, fake):
    fake.default({"deltas": ["x"]})
    outside = os.path.join(srv.tmp, "outside")
    os.makedirs(os.path.join(outside, "docs"), exist_ok=True)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("do not read")
    # A real deal whose docs/ holds a link that leads out of the data folder.
    deal = srv.create_deal()
    docs = os.path.join(srv.base_dir, "sessions", deal["id"], "docs")
    os.makedirs(docs, exist_ok=True)
    os.symlink(outside, os.path.join(docs, "link"))
    tree_before = snapshot(srv.tmp)
    for method, route, body in ID_ROUTES:
        for bad in BAD_IDS:
            path = route.replace("{id}", bad)
            if body == "form":
                st, data = srv.upload(path, "a.txt", b"x")
            else:
                st, _, data = srv.request(method, path, json_body=body)
            # The id is never a folder: a not-found answer (analysis read
            # answers 200 "not_found" by design), or 422 for a form the route
            # refuses before looking.
            if route.endswith("/analysis") and method == "GET":
                assert (st, json.loads(data)) == (200, {"status": "not_found"}), (path, st)
            else:
                assert st in (404, 405, 422), (method, path, st, data)
    for kind in ("raw", "raw-preview"):
        for bad in BAD_FILENAMES:
            st, _, data = srv.request("GET", "/api/deals/%s/%s/%s" % (deal["id"], kind, bad))
            assert st in (400, 404), (kind, bad, st)
            assert b"do not read" not in data
    st, _, data = srv.request("POST", "/api/compare", json_body={"deal_ids": ["../" + deal["id"], deal["id"]]})
    assert st == 404
    after = snapshot(srv.tmp)
    # Nothing anywhere was written, removed or touched by these requests.
    changed = sorted(p for p in set(tree_before) | set(after) if tree_before.get(p) != after.get(p))
    assert changed == []
    with open(os.path.join(outside, "secret.txt")) as f:
        assert f.read() == "do not read"
    assert os.listdir(os.path.join(outside, "docs")) == []


# ---- the key ----------------------------------------------------------------------

def test_api_key_appears_nowhere_but_its_file(srv, fake):
    seen = []
    fake.default({"deltas": ["# Summary\nGood.\n"], "input_tokens": 5, "output_tokens": 2})

    def keep(*parts):
        for p in parts:
            seen.append(p if isinstance(p, bytes) else json.dumps(p).encode())

    deal = srv.create_deal(property_name="Secret Court")
    did = deal["id"]
    keep(srv.upload("/api/deals/%s/upload" % did, "Rent Roll.csv", b"unit,rent\n1,1500\n")[1])
    keep(srv.request("GET", "/api/config")[2])
    for method, path, body in [("POST", "/api/deals/%s/parse" % did, b"{}"),
                               ("POST", "/api/deals/%s/analyze" % did, b"{}"),
                               ("POST", "/api/deals/%s/followup" % did, b'{"message": "q"}'),
                               ("POST", "/api/deals/%s/doc-chat" % did, b'{"message": "q"}'),
                               ("POST", "/api/deals/%s/rewrite" % did, b'{"full_text": "x"}')]:
        keep(read_stream(srv.port, method, path, body, {"content-type": "application/json"})[2])
    for method, path in [("GET", "/api/deals/%s/scorecard" % did), ("GET", "/api/pipeline"),
                         ("POST", "/api/deals/%s/generate-exports" % did), ("GET", "/api/deals/%s/exports" % did),
                         ("GET", "/api/deals/%s/assumptions" % did), ("GET", "/api/modes")]:
        keep(srv.request(method, path, json_body={} if method == "POST" else None)[2])
    # Failures too: a rejected key and an echo of the key in an error body.
    fake.reset()
    fake.default({"kind": "error", "status": 401, "message": "invalid x-api-key " + KEY})
    keep(read_stream(srv.port, "POST", "/api/deals/%s/followup" % did, b'{"message": "q"}',
                     {"content-type": "application/json"})[2])
    keep(srv.request("POST", "/api/deals/%s/parse-doc" % did, json_body={"filename": "Rent Roll.csv"})[2])
    keep(srv.upload("/api/quickscreen", "om.txt", b"An offering memorandum.")[1])
    # The key reached the model service, so the workflow really used it.
    assert any(r["headers"].get("x-api-key") == KEY for r in fake.requests())
    secret = KEY.encode()
    for blob in seen:
        assert secret not in blob
    assert KEY not in srv.log()
    profile = os.path.join(srv.base_dir, "config", "firm_profile.json")
    assert stat.S_IMODE(os.stat(profile).st_mode) == 0o600
    for base, _, files in os.walk(srv.base_dir):
        for n in files:
            p = os.path.join(base, n)
            if os.path.abspath(p) == os.path.abspath(profile):
                continue
            with open(p, "rb") as f:
                assert secret not in f.read(), p
