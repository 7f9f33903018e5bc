"""Process start, HTTP conventions, the workspace store and deal intake."""
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from tolvane_server import Server, free_port

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


# ---- process start ----------------------------------------------------------

def run_exe(args, env_extra=None, cwd=None):
    s = Server(program_dir=True)
    env = dict(s.env)
    env.update(env_extra or {})
    try:
        p = subprocess.run([s.exe] + args, env=env, capture_output=True, timeout=20, cwd=cwd or s.tmp)
        return p, s
    finally:
        pass


def test_help_and_bad_command_lines_create_nothing(tmp_path):
    p, s = run_exe(["--help"])
    try:
        assert p.returncode == 0
        assert b"Tolvane CRE backend" in p.stdout
        assert b"--base-dir" in p.stdout and b"Data directory for config/context/sessions" in p.stdout
    finally:
        s.stop()
    for args, env in [(["--nope"], {}), (["stray"], {}), (["--base-dir", str(tmp_path / "d")], {"PORT": "eighty"}),
                      (["--base-dir", str(tmp_path / "d")], {"PORT": ""})]:
        p, s = run_exe(args, env)
        try:
            assert p.returncode != 0, args
            assert p.stderr, args
            if args[0] != "--base-dir":
                assert b"Usage" in p.stderr or b"usage" in p.stderr.lower()
            assert not os.path.exists(tmp_path / "d")
            assert sorted(os.listdir(s.program_dir)) == ["tolvane"]
        finally:
            s.stop()


def test_default_data_dir_is_program_folder_and_restart_changes_nothing():
    s = Server(program_dir=True, args=[])
    try:
        s.start()
        assert s.request("GET", "/api/deals")[2] == b"[]"
        for sub in ["config", "context/examples", "context/templates", "context/lessons", "sessions"]:
            assert os.path.isdir(os.path.join(s.program_dir, sub)), sub
        deal = s.create_deal(property_name="A")
        s.proc.terminate()
        s.proc.wait()

        def snapshot():
            out = {}
            for root, dirs, files in os.walk(s.program_dir):
                for n in dirs + files:
                    p = os.path.join(root, n)
                    st = os.stat(p)
                    out[p] = (st.st_mtime_ns, st.st_size)
            return out

        before = snapshot()
        s.port = free_port()
        s.env["PORT"] = str(s.port)
        s.start()
        assert json.loads(s.request("GET", "/api/deals")[2])[0]["id"] == deal["id"]
        assert snapshot() == before
    finally:
        s.stop()


def test_dotenv_rules():
    s = Server(program_dir=True)
    env_port = s.port
    dot_port = free_port()
    with open(os.path.join(s.program_dir, ".env"), "w") as f:
        f.write("# comment\n\nnot a setting\nPORT=%d\r\nHOST = 127.0.0.1\n" % dot_port)
    try:
        # The real environment wins over .env.
        s.start()
        assert s.request("GET", "/api/deals")[0] == 200
        s.proc.terminate()
        s.proc.wait()
        # Without PORT in the environment, .env supplies it.
        del s.env["PORT"]
        s.port = dot_port
        s.start()
        assert s.request("GET", "/api/deals")[0] == 200
        assert env_port != dot_port
    finally:
        s.stop()


def test_unusable_data_dir_stops_start(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    p, s = run_exe(["--base-dir", str(blocker)])
    s.stop()
    assert p.returncode != 0 and p.stderr


# ---- routing and error forms -------------------------------------------------

def test_unknown_routes_without_front_end():
    with Server(program_dir=True) as srv:
        check_unknown_routes(srv)


def check_unknown_routes(srv):
    assert srv.request("GET", "/api/nothing")[::2] == (404, b'{"detail":"Not Found"}')
    assert srv.request("GET", "/")[::2] == (404, b'{"detail":"Not Found"}')
    assert srv.request("POST", "/api/deals/d1")[::2] == (405, b'{"detail":"Method Not Allowed"}')
    assert srv.request("DELETE", "/api/deals")[0] == 405


def test_front_end_fallback_rules():
    s = Server(program_dir=True)
    for folder, page in [("frontend-react/dist", b"<p>react</p>"), ("frontend", b"<p>plain</p>")]:
        d = os.path.join(s.program_dir, folder)
        os.makedirs(os.path.join(d, "assets"))
        with open(os.path.join(d, "index.html"), "wb") as f:
            f.write(page)
        with open(os.path.join(d, "assets", "app.js"), "wb") as f:
            f.write(b"console.log(1)")
    os.symlink("/etc", os.path.join(s.program_dir, "frontend-react/dist/etc"))
    try:
        s.start()
        st, h, body = s.request("GET", "/pipeline/board")
        assert (st, body) == (200, b"<p>react</p>") and h["content-type"].startswith("text/html")
        st, h, body = s.request("GET", "/assets/app.js")
        assert (st, body) == (200, b"console.log(1)") and "javascript" in h["content-type"]
        assert s.request("GET", "/")[::2] == (200, b"<p>react</p>")
        assert s.request("POST", "/anything")[::2] == (200, b"<p>react</p>")
        # A link out of the folder is not followed.
        assert s.request("GET", "/etc/passwd")[::2] == (200, b"<p>react</p>")
        assert s.request("GET", "/assets/../../../../etc/passwd")[::2] == (200, b"<p>react</p>")
        assert s.request("GET", "/api/nothing")[::2] == (404, b'{"detail":"Not Found"}')
        assert s.request("GET", "/api/compare")[::2] == (404, b'{"detail":"Not Found"}')
        assert s.request("POST", "/api/deals/d1")[::2] == (405, b'{"detail":"Method Not Allowed"}')
        assert s.request("GET", "/api/deals")[::2] == (200, b"[]")
        s.proc.terminate()
        s.proc.wait()
        os.remove(os.path.join(s.program_dir, "frontend-react/dist/index.html"))
        s.port = free_port()
        s.env["PORT"] = str(s.port)
        s.start()
        assert s.request("GET", "/somewhere")[0] == 500
    finally:
        s.stop()


def test_no_frontend_serves_the_api_alone_even_with_a_front_end_beside_it():
    s = Server(program_dir=True)
    s.args = ["--base-dir", s.base_dir, "--no-frontend"]
    for folder in ["frontend-react/dist", "frontend"]:
        d = os.path.join(s.program_dir, folder)
        os.makedirs(d)
        with open(os.path.join(d, "index.html"), "wb") as f:
            f.write(b"<p>stale</p>")
    with s:
        check_unknown_routes(s)
        assert s.request("GET", "/pipeline/board")[::2] == (404, b'{"detail":"Not Found"}')
        assert s.request("GET", "/index.html")[::2] == (404, b'{"detail":"Not Found"}')
        assert s.request("GET", "/api/deals")[::2] == (200, b"[]")


def test_malformed_http_is_refused_and_server_keeps_serving(srv):
    out = srv.raw(b"GARBAGE\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 400")
    assert srv.request("GET", "/api/deals")[0] == 200


# ---- deals -------------------------------------------------------------------

def test_create_deal_record_bytes(srv):
    st, h, body = srv.request("POST", "/api/deals", json_body={})
    assert st == 200 and h["content-type"] == "application/json"
    deal = json.loads(body)
    assert list(deal) == ["id", "property_name", "address", "asking_price", "units", "notes", "mode", "created",
                          "documents", "stage", "stage_history", "deal_assumptions", "quick_screen"]
    assert re.fullmatch(r"[0-9a-f]{8}", deal["id"]) and TS.match(deal["created"])
    assert deal["stage_history"] == [{"stage": "screening", "entered": deal["created"]}]
    expected = (
        '{\n  "id": "%s",\n  "property_name": "",\n  "address": "",\n  "asking_price": null,\n'
        '  "units": null,\n  "notes": "",\n  "mode": "multifamily",\n  "created": "%s",\n  "documents": [],\n'
        '  "stage": "screening",\n  "stage_history": [\n    {\n      "stage": "screening",\n'
        '      "entered": "%s"\n    }\n  ],\n  "deal_assumptions": {},\n  "quick_screen": null\n}'
    ) % (deal["id"], deal["created"], deal["created"])
    assert srv.deal_file(deal["id"]).decode() == expected
    # The answer is the compact form of the same record.
    assert body == json.dumps(deal, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.mark.parametrize("body,stored", [
    ({"asking_price": 750}, {"asking_price": 750.0}),
    ({"asking_price": "1250000.5", "units": "12"}, {"asking_price": 1250000.5, "units": 12}),
    ({"units": 24.0, "mode": "hotel", "extra": 1}, {"units": 24, "mode": "hotel"}),
    ({"property_name": "Élan 😀", "notes": "a\nb"}, {"property_name": "Élan 😀", "notes": "a\nb"}),
])
def test_create_deal_fields(srv, body, stored):
    deal = srv.create_deal(**body)
    for k, v in stored.items():
        assert deal[k] == v and type(deal[k]) is type(v)
    raw = srv.deal_file(deal["id"])
    assert all(b < 0x80 for b in raw) and not raw.endswith(b"\n")
    assert b"750.0" in raw if body.get("asking_price") == 750 else True
    assert "extra" not in deal


@pytest.mark.parametrize("body,locs", [
    (None, [["body"]]),
    (b"{not json", [["body"]]),
    (b"[1]", [["body"]]),
    (json.dumps({"units": "twelve", "asking_price": "lots", "property_name": 5}).encode(),
     [["body", "asking_price"], ["body", "units"], ["body", "property_name"]]),
    (json.dumps({"units": 1.5}).encode(), [["body", "units"]]),
    (json.dumps({"mode": None}).encode(), [["body", "mode"]]),
])
def test_create_deal_validation(srv, body, locs):
    before = sorted(os.listdir(os.path.join(srv.base_dir, "sessions")))
    st, _, data = srv.request("POST", "/api/deals", body=body, headers={"content-type": "application/json"})
    assert st == 422
    detail = json.loads(data)["detail"]
    assert sorted(d["loc"] for d in detail) == sorted(locs)
    assert all(d["msg"] for d in detail)
    assert sorted(os.listdir(os.path.join(srv.base_dir, "sessions"))) == before


def test_list_in_folder_order_skipping_non_deals(srv):
    sessions = os.path.join(srv.base_dir, "sessions")
    for name in ["0b1c2d3e", "demo-1a2b3c4d", "f0e1d2c3"]:
        os.makedirs(os.path.join(sessions, name), exist_ok=True)
        with open(os.path.join(sessions, name, "deal_info.json"), "w") as f:
            json.dump({"id": name, "zeta": 1, "alpha": 2}, f)
    os.makedirs(os.path.join(sessions, "quickscreens", "abc"), exist_ok=True)
    with open(os.path.join(sessions, "stray.json"), "w") as f:
        f.write("{}")
    deals = json.loads(srv.request("GET", "/api/deals")[2])
    ids = [d["id"] for d in deals]
    assert ids == sorted(ids) and "quickscreens" not in ids
    assert ids.index("0b1c2d3e") < ids.index("demo-1a2b3c4d") < ids.index("f0e1d2c3")
    # Stored key order is kept.
    assert list(next(d for d in deals if d["id"] == "f0e1d2c3")) == ["id", "zeta", "alpha"]
    assert srv.request("GET", "/api/deals/f0e1d2c3")[2] == b'{"id":"f0e1d2c3","zeta":1,"alpha":2}'


def test_broken_record_is_a_500(srv):
    sessions = os.path.join(srv.base_dir, "sessions")
    os.makedirs(os.path.join(sessions, "broken01"))
    with open(os.path.join(sessions, "broken01", "deal_info.json"), "w") as f:
        f.write("{oops")
    try:
        st, h, body = srv.request("GET", "/api/deals/broken01")
        assert (st, body) == (500, b"Internal Server Error")
        # The log is read by a thread of the test; give it a moment.
        for _ in range(50):
            if "Exception" in srv.log() or "ERROR" in srv.log():
                break
            time.sleep(0.1)
        assert "Exception" in srv.log() or "ERROR" in srv.log()
        assert srv.request("PATCH", "/api/deals/broken01/stage", json_body={"stage": "reviewed"})[0] == 500
        with open(os.path.join(sessions, "broken01", "deal_info.json")) as f:
            assert f.read() == "{oops"
    finally:
        import shutil
        shutil.rmtree(os.path.join(sessions, "broken01"))


# ---- ids --------------------------------------------------------------------

@pytest.mark.parametrize("bad", ["%2e%2e", ".", "%2E", "a%5Cb", "x%2Fy", "%00", "..%2F..%2Fconfig", "%2e%2e%5c"])
def test_bad_ids_are_missing_deals(srv, bad):
    # A real folder that a decoded id could reach must stay untouched.
    outside = os.path.join(srv.base_dir, "config")
    before = sorted(os.listdir(outside))
    for method, path, kw in [
        ("GET", "/api/deals/%s", {}),
        ("PATCH", "/api/deals/%s/stage", {"json_body": {"stage": "reviewed"}}),
    ]:
        st, _, data = srv.request(method, path % bad, **kw)
        assert (st, json.loads(data)) == (404, {"detail": "Deal not found"}), (method, bad)
    st, data = srv.upload("/api/deals/%s/upload" % bad, "a.pdf", b"x")
    assert (st, data) == (404, {"detail": "Deal not found"})
    assert sorted(os.listdir(outside)) == before
    assert not os.path.exists(os.path.join(srv.base_dir, "docs"))


# ---- upload -----------------------------------------------------------------

@pytest.mark.parametrize("name,guessed", [
    ("T12_Operating_Statement.xlsx", "t12"), ("Rent Roll 2024.xlsx", "rent_roll"),
    ("Offering Memorandum.pdf", "om"), ("Income_Statement.pdf", "om"), ("Broker_ProForma.xlsx", "pro_forma"),
    ("Lease_Abstracts.xlsx", "lease_abstracts"), ("PCR_2024.pdf", "pcr"),
    ("Property_Condition_Report.pdf", "unknown"), ("ROLL-of-RENTS.CSV", "rent_roll"),
    ("trailing.csv", "t12"), ("data.csv", "unknown"),
])
def test_type_guessing(srv, name, guessed):
    deal = srv.create_deal()
    st, ans = srv.upload("/api/deals/%s/upload" % deal["id"], name, b"bytes")
    assert st == 200 and ans == {"ok": True, "filename": name, "doc_type": guessed}


def test_upload_registers_document_and_moves_stage(srv):
    deal = srv.create_deal()
    did = deal["id"]
    st, ans = srv.upload("/api/deals/%s/upload" % did, "C:/scans/./data.csv", b"a,b\n1,2\n",
                         {"doc_type": "rent_roll", "page_range": ""})
    assert (st, ans) == (200, {"ok": True, "filename": "C:/scans/./data.csv", "doc_type": "rent_roll"})
    st, ans = srv.upload("/api/deals/%s/upload" % did, "./memo.pdf/", b"%PDF-1", {"page_range": "5-12"})
    assert ans["doc_type"] == "om"
    info = json.loads(srv.deal_file(did))
    base = srv.base_dir
    assert info["documents"] == [
        {"filename": "data.csv", "doc_type": "rent_roll", "page_range": None,
         "path": base + "/sessions/" + did + "/docs/data.csv"},
        {"filename": "memo.pdf", "doc_type": "om", "page_range": "5-12",
         "path": base + "/sessions/" + did + "/docs/memo.pdf"},
    ]
    assert [h["stage"] for h in info["stage_history"]] == ["screening", "underwriting"]
    assert info["stage"] == "underwriting"
    with open(os.path.join(base, "sessions", did, "docs", "data.csv"), "rb") as f:
        assert f.read() == b"a,b\n1,2\n"
    # Same name twice: one file (the newer), two entries. A reviewed deal stays reviewed.
    srv.post_json("/api/deals/%s/stage" % did, {"stage": "reviewed"}, method="PATCH")
    srv.upload("/api/deals/%s/upload" % did, "data.csv", b"new")
    info = json.loads(srv.deal_file(did))
    assert [d["filename"] for d in info["documents"]] == ["data.csv", "memo.pdf", "data.csv"]
    assert info["stage"] == "reviewed" and len(info["stage_history"]) == 3
    with open(os.path.join(base, "sessions", did, "docs", "data.csv"), "rb") as f:
        assert f.read() == b"new"


def test_upload_relative_base_dir_keeps_relative_paths(tmp_path):
    s = Server(args=["--base-dir", "rel-data"])
    s.base_dir = os.path.join(s.tmp, "rel-data")
    s.proc = subprocess.Popen([s.exe, "--base-dir", "rel-data"], env=s.env, cwd=s.tmp,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        assert b"running on" in s.proc.stdout.readline()
        deal = s.create_deal()
        s.upload("/api/deals/%s/upload" % deal["id"], "a.txt", b"x")
        info = json.loads(s.deal_file(deal["id"]))
        assert info["documents"][0]["path"] == "rel-data/sessions/%s/docs/a.txt" % deal["id"]
    finally:
        s.stop()


@pytest.mark.parametrize("name", ["", "/", "./", "..", "a/..", "../..", "x/./../"])
def test_upload_name_that_cannot_be_stored(srv, name):
    deal = srv.create_deal()
    before = srv.deal_file(deal["id"])
    st, ans = srv.upload("/api/deals/%s/upload" % deal["id"], name, b"data")
    assert (st, ans) == (400, {"detail": "Invalid file name"}) or st == 422, (st, ans)
    assert srv.deal_file(deal["id"]) == before
    docs = os.path.join(srv.base_dir, "sessions", deal["id"], "docs")
    assert not os.path.exists(docs) or os.listdir(docs) == []
    assert sorted(os.listdir(os.path.join(srv.base_dir, "sessions", deal["id"]))) in (["deal_info.json"],
                                                                                     ["deal_info.json", "docs"])


def test_upload_form_errors(srv):
    deal = srv.create_deal()
    path = "/api/deals/%s/upload" % deal["id"]
    before = srv.deal_file(deal["id"])
    # No file part.
    st, ans = srv.upload(path, None, b"", {"doc_type": "t12"})
    assert st == 422 and ans["detail"][0]["loc"] == ["body", "file"]
    # Broken boundary, missing boundary, truncated body, not multipart at all.
    for ctype, body in [
        ("multipart/form-data; boundary=abc", b"--xyz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx"),
        ("multipart/form-data", b"--abc--"),
        ("multipart/form-data; boundary=abc",
         b"--abc\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\nunterminated"),
        ("application/json", b"{}"),
        ("multipart/form-data; boundary=abc", b""),
    ]:
        st, _, data = srv.request("POST", path, body=body, headers={"content-type": ctype})
        assert st == 422, (ctype, body)
        assert json.loads(data)["detail"]
    assert srv.deal_file(deal["id"]) == before
    st, ans = srv.upload("/api/deals/nosuchid/upload", "a.pdf", b"x")
    assert (st, ans) == (404, {"detail": "Deal not found"})


def test_deal_folder_without_record(srv):
    os.makedirs(os.path.join(srv.base_dir, "sessions", "norecord"))
    st, _ = srv.upload("/api/deals/norecord/upload", "a.txt", b"x")
    assert st == 500
    assert os.path.exists(os.path.join(srv.base_dir, "sessions", "norecord", "docs", "a.txt"))
    assert srv.request("GET", "/api/deals/norecord")[0] == 404


# ---- stage ------------------------------------------------------------------

def test_stage_changes(srv):
    deal = srv.create_deal()
    did = deal["id"]
    assert srv.post_json("/api/deals/%s/stage" % did, {"stage": "reviewed"}, "PATCH") == \
        (200, {"ok": True, "stage": "reviewed"})
    assert srv.post_json("/api/deals/%s/stage" % did, {"stage": "reviewed"}, "PATCH")[0] == 200
    assert srv.post_json("/api/deals/%s/stage" % did, {"stage": "screening"}, "PATCH")[0] == 200
    info = json.loads(srv.deal_file(did))
    assert [h["stage"] for h in info["stage_history"]] == ["screening", "reviewed", "reviewed", "screening"]
    assert info["stage"] == "screening" and all(TS.match(h["entered"]) for h in info["stage_history"])
    msg = "Invalid stage. Must be one of: ['screening', 'underwriting', 'reviewed', 'exported']"
    for target in (did, "nosuchid"):
        assert srv.post_json("/api/deals/%s/stage" % target, {"stage": "archived"}, "PATCH") == (400, {"detail": msg})
    assert srv.post_json("/api/deals/nosuchid/stage", {"stage": "reviewed"}, "PATCH") == \
        (404, {"detail": "Deal not found"})
    assert srv.post_json("/api/deals/%s/stage" % did, {}, "PATCH")[0] == 422
    assert len(json.loads(srv.deal_file(did))["stage_history"]) == 4


# ---- concurrency --------------------------------------------------------------

def test_concurrent_uploads_and_stage_changes_lose_nothing(srv):
    deal = srv.create_deal()
    did = deal["id"]
    errors = []

    def up(i):
        try:
            st, _ = srv.upload("/api/deals/%s/upload" % did, "doc%02d.txt" % i, b"x" * (1000 + i))
            if st != 200:
                errors.append(st)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def stage(i):
        try:
            st, _ = srv.post_json("/api/deals/%s/stage" % did, {"stage": "reviewed"}, "PATCH")
            if st != 200:
                errors.append(st)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=up, args=(i,)) for i in range(50)]
    threads += [threading.Thread(target=stage, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    info = json.loads(srv.deal_file(did))
    assert sorted(d["filename"] for d in info["documents"]) == ["doc%02d.txt" % i for i in range(50)]
    stages = [h["stage"] for h in info["stage_history"]]
    assert stages.count("reviewed") == 20 and stages[0] == "screening"
    docs = os.path.join(srv.base_dir, "sessions", did, "docs")
    assert len(os.listdir(docs)) == 50
