"""The request guard: foreign host names, cross-site writes, JSON bodies
labelled as something else, the access token off the loopback, the headers
of every answer, and a full disk. Every refused write is checked on disk to
have written nothing."""
import hashlib
import http.client
import json
import os
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from tolvane_server import Server, free_port

JSON = {"content-type": "application/json"}
DEAL = json.dumps({"property_name": "Maple Court", "asking_price": 4250000}).encode()


def snapshot(root):
    """Every file and folder under `root` with a digest of its content."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "dir"
        for f in files:
            p = os.path.join(folder, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def request(port, method, path, body=None, headers=None, host="127.0.0.1"):
    """Like Server.request, but to any local address and with the headers
    exactly as given (a Host among them replaces the usual one)."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def multipart(filename, content):
    boundary = "tolvaneguard"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"content-type": "multipart/form-data; boundary=" + boundary}


@pytest.fixture(scope="module")
def srv():
    with Server(env={"TOLVANE_ALLOWED_HOSTS": "Workbench.Firm.Example, intranet"}) as s:
        yield s


@pytest.fixture(scope="module")
def deal(srv):
    return srv.create_deal(property_name="Guarded")


# ---- host names ------------------------------------------------------------

ALLOWED_HOSTS = ["localhost", "LOCALHOST:{port}", "127.0.0.1:{port}", "127.0.0.1", "10.0.0.7:{port}", "[::1]:{port}",
                 "[::1]", "workbench.firm.example:{port}", "INTRANET"]
REFUSED_HOSTS = ["evil.example", "evil.example:{port}", "localhost.evil.example", "127.0.0.1.nip.example",
                 "intranet.evil.example", "::1", "127.1", "localhost:80x", ""]


@pytest.mark.parametrize("host", ALLOWED_HOSTS)
def test_allowed_host_names(srv, host):
    status, _, data = srv.request("GET", "/api/deals", headers={"host": host.format(port=srv.port)})
    assert status == 200, (host, data)


@pytest.mark.parametrize("host", REFUSED_HOSTS)
@pytest.mark.parametrize("method,path", [("GET", "/api/deals"), ("GET", "/"), ("GET", "/api/openapi.json"),
                                         ("POST", "/api/deals")])
def test_refused_host_names(srv, host, method, path):
    before = snapshot(srv.base_dir)
    body = DEAL if method == "POST" else None
    status, headers, data = srv.request(method, path, body=body, headers={"host": host.format(port=srv.port), **JSON})
    assert (status, data) == (403, b'{"detail":"Host not allowed"}')
    assert headers["x-content-type-options"] == "nosniff"
    assert snapshot(srv.base_dir) == before


def test_request_without_host_is_allowed(srv):
    answer = srv.raw(b"GET /api/deals HTTP/1.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.0 200"), answer[:200]


# ---- cross-site requests ---------------------------------------------------

def refused_origins(port):
    return {
        "another port": f"http://127.0.0.1:{port + 1}",
        "another host": f"http://localhost:{port}",
        "another scheme": f"https://127.0.0.1:{port}",
        "a foreign site": "http://evil.example",
        "null": "null",
    }


def cross_site_writes(srv, deal):
    """A page elsewhere can send these without a preflight: JSON labelled
    text/plain, a form post, and a multipart upload."""
    upload, upload_headers = multipart("planted.csv", b"unit,rent\n1,1\n")
    return [
        ("create a deal", "POST", "/api/deals", DEAL, {"content-type": "text/plain"}),
        ("replace the API key", "POST", "/api/config", json.dumps({"api_key": "sk-stolen"}).encode(),
         {"content-type": "text/plain"}),
        ("create a deal as JSON", "POST", "/api/deals", DEAL, JSON),
        ("move a deal", "PATCH", f"/api/deals/{deal['id']}/stage", json.dumps({"stage": "reviewed"}).encode(), JSON),
        ("upload a file", "POST", f"/api/deals/{deal['id']}/upload", upload, upload_headers),
        ("load the demo", "POST", "/api/demo/create", None, {}),
    ]


def test_cross_origin_writes_are_refused_and_write_nothing(srv, deal):
    for origin_name, origin in refused_origins(srv.port).items():
        for name, method, path, body, headers in cross_site_writes(srv, deal):
            before = snapshot(srv.base_dir)
            status, _, data = srv.request(method, path, body=body, headers={**headers, "origin": origin})
            assert (status, data) == (403, b'{"detail":"Cross-origin request refused"}'), (origin_name, name)
            assert snapshot(srv.base_dir) == before, (origin_name, name)


@pytest.mark.parametrize("site,refused", [("cross-site", True), ("same-site", True), ("same-origin", False),
                                          ("none", False)])
def test_fetch_metadata(srv, deal, site, refused):
    before = snapshot(srv.base_dir)
    status, _, data = srv.request("POST", "/api/deals", body=DEAL, headers={**JSON, "sec-fetch-site": site})
    if refused:
        assert (status, data) == (403, b'{"detail":"Cross-origin request refused"}')
        assert snapshot(srv.base_dir) == before
    else:
        assert status == 200, data
        assert os.path.isdir(os.path.join(srv.base_dir, "sessions", json.loads(data)["id"]))


def test_same_origin_write_and_cross_origin_read_go_through(srv):
    status, _, data = srv.request("POST", "/api/deals", body=DEAL,
                                  headers={**JSON, "origin": f"http://127.0.0.1:{srv.port}"})
    assert status == 200, data
    # A read is no write; the browser keeps its answer from the foreign page.
    status, _, _ = srv.request("GET", "/api/deals", headers={"origin": "http://evil.example"})
    assert status == 200


def test_refused_request_has_no_body_read(srv):
    # The header promises a large body that never comes: the refusal is sent
    # at once, without waiting for it, and the connection is closed.
    head = (f"POST /api/deals HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\nOrigin: http://evil.example\r\n"
            "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n").encode()
    started = time.monotonic()
    answer = srv.raw(head + b'{"property_name": ', timeout=20)
    assert answer.startswith(b"HTTP/1.1 403"), answer[:200]
    assert answer.endswith(b'{"detail":"Cross-origin request refused"}')
    assert time.monotonic() - started < 15  # it did not wait for the time-out


# ---- JSON bodies -------------------------------------------------------------

REFUSED_TYPES = ["text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                 "multipart/form-data; boundary=x", "text/json", "application/jsonp"]
ALLOWED_TYPES = ["application/json", "application/json; charset=utf-8", "Application/JSON",
                 "application/merge-patch+json", None]


def json_routes(deal):
    # One route of each declared body kind: a record, a free object, any JSON.
    return [
        ("POST", "/api/deals", DEAL),
        ("PATCH", f"/api/deals/{deal['id']}/assumptions", b'{"vacancy_rate": 0.07}'),
        ("PUT", "/api/parse-config", b"{}"),
    ]


@pytest.mark.parametrize("ctype", REFUSED_TYPES)
def test_json_routes_refuse_other_media_types(srv, deal, ctype):
    for method, path, body in json_routes(deal):
        before = snapshot(srv.base_dir)
        status, _, data = srv.request(method, path, body=body, headers={"content-type": ctype})
        assert (status, data) == (415, b'{"detail":"Content-Type must be application/json"}'), (ctype, path)
        assert snapshot(srv.base_dir) == before, (ctype, path)


@pytest.mark.parametrize("ctype", ALLOWED_TYPES)
def test_json_routes_take_json_media_types(srv, deal, ctype):
    for method, path, body in json_routes(deal):
        status, _, data = srv.request(method, path, body=body, headers={"content-type": ctype} if ctype else {})
        assert status == 200, (ctype, path, data)


def test_uploads_keep_multipart_and_bodiless_posts_are_untouched(srv, deal):
    body, headers = multipart("Rent Roll.csv", b"unit,rent\n101,1100\n")
    status, _, data = srv.request("POST", f"/api/deals/{deal['id']}/upload", body=body, headers=headers)
    assert status == 200, data
    # A label without a body is no body to refuse: the route's own 422 answers.
    status, _, data = srv.request("POST", "/api/deals", headers={"content-type": "text/plain"})
    assert status == 422, data


# ---- headers -----------------------------------------------------------------

CSP_NEEDS = ["default-src 'self'", "frame-ancestors 'none'", "base-uri 'none'", "object-src 'none'",
             "img-src 'self' data: blob:"]


@pytest.fixture(scope="module")
def site():
    """A server with a small front end beside it."""
    s = Server(program_dir=True)
    dist = os.path.join(s.program_dir, "frontend-react", "dist")
    os.makedirs(os.path.join(dist, "assets"))
    with open(os.path.join(dist, "index.html"), "w") as f:
        f.write("<!doctype html><title>t</title><script type=module src=/assets/app.js></script>")
    with open(os.path.join(dist, "assets", "app.js"), "w") as f:
        f.write("console.log(1)")
    with s:
        yield s


def test_headers_on_every_answer(site):
    deal = site.create_deal()
    body, headers = multipart("page.csv", b"<html><script>alert(1)</script></html>")
    assert site.request("POST", f"/api/deals/{deal['id']}/upload", body=body, headers=headers)[0] == 200
    answers = {
        "JSON": site.request("GET", "/api/deals"),
        "error": site.request("GET", "/api/deals/nosuch"),
        "HTML": site.request("GET", "/"),
        "client route": site.request("GET", "/deals/x/analysis"),
        "script": site.request("GET", "/assets/app.js"),
        "stored document": site.request("GET", f"/api/deals/{deal['id']}/raw/page.csv"),
    }
    for name, (status, h, _) in answers.items():
        assert status in (200, 404), name
        assert h["x-content-type-options"] == "nosniff", name
        assert h["referrer-policy"] == "no-referrer", name
        html = h["content-type"].startswith("text/html")
        assert ("content-security-policy" in h) == html, name
        if html:
            for directive in CSP_NEEDS:
                assert directive in h["content-security-policy"], (name, directive)
    assert answers["HTML"][1]["content-type"].startswith("text/html")


@pytest.mark.parametrize("filename,content,attachment", [
    ("page.csv", b"<html><script>alert(1)</script></html>", True),
    ("model.xlsx", b"PK\x03\x04", True),
    ("memo.docx", b"PK\x03\x04", True),
    ("picture.svg", b"<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", True),
    ("om.pdf", b"%PDF-1.4\n", False),
    ("notes.txt", b"plain", False),
])
def test_stored_documents_download_unless_pdf_or_text(srv, deal, filename, content, attachment):
    body, headers = multipart(filename, content)
    assert srv.request("POST", f"/api/deals/{deal['id']}/upload", body=body, headers=headers)[0] == 200
    status, h, data = srv.request("GET", f"/api/deals/{deal['id']}/raw/{filename}")
    assert status == 200 and data == content
    assert h["x-content-type-options"] == "nosniff"
    if attachment:
        assert h["content-disposition"] == f'attachment; filename="{filename}"'
    else:
        assert "content-disposition" not in h


def test_event_stream_carries_the_headers(srv):
    # The parse of a deal without documents is a stream that asks no model.
    empty = srv.create_deal()
    status, h, _ = srv.request("POST", f"/api/deals/{empty['id']}/parse")
    assert status == 200
    assert h["content-type"].startswith("text/event-stream")
    assert h["x-content-type-options"] == "nosniff"


# ---- the access token ------------------------------------------------------

def token_cases(port, token):
    wrong = ("0" if token[0] != "0" else "1") + token[1:]
    assert len(wrong) == len(token) and wrong != token
    return [
        ("no token", {}, 401),
        ("wrong token of the right length", {"authorization": "Bearer " + wrong}, 401),
        ("wrong cookie", {"cookie": "tolvane_token=" + wrong}, 401),
        ("token under another scheme", {"authorization": "Basic " + token}, 401),
        ("bearer token", {"authorization": "Bearer " + token}, 200),
        ("cookie", {"cookie": "theme=dark; tolvane_token=" + token}, 200),
    ]


def check_token_forms(server, token, host="127.0.0.1"):
    for name, headers, status in token_cases(server.port, token):
        got, h, data = request(server.port, "GET", "/api/deals", headers=headers, host=host)
        assert got == status, (name, data)
        if status == 401:
            assert data == b'{"detail":"Not authenticated"}', name
            assert h["www-authenticate"] == "Bearer", name
    # A write without the token writes nothing.
    before = snapshot(server.base_dir)
    status, _, _ = request(server.port, "POST", "/api/deals", body=DEAL, headers=JSON, host=host)
    assert status == 401
    assert snapshot(server.base_dir) == before
    # The front end itself loads without a token and says what to do.
    assert request(server.port, "GET", "/", host=host)[0] in (200, 404)
    # Opened from the printed address: the token moves into a cookie.
    status, h, _ = request(server.port, "GET", "/?token=" + token, host=host)
    assert status == 303
    assert h["location"] == "/"
    assert h["set-cookie"] == f"tolvane_token={token}; HttpOnly; SameSite=Strict; Path=/"
    # A wrong token in the address sets nothing.
    status, h, _ = request(server.port, "GET", "/?token=" + "f" * len(token), host=host)
    assert status != 303 and "set-cookie" not in h


def token_lines(server, token):
    time.sleep(0.3)  # the log is read by a thread of its own
    return [line for line in server.log().splitlines() if token in line]


def test_token_set_on_the_loopback():
    token = "s3cret-Token_1234567890.abcdef~XYZ"
    with Server(env={"TOLVANE_TOKEN": token}) as s:
        check_token_forms(s, token)
        # Shown once, in the address to open; never in the access lines.
        lines = token_lines(s, token)
        assert len(lines) == 1 and f"/?token={token}" in lines[0], s.log()
        assert "?token=[hidden]" in s.log()
        assert not os.path.exists(os.path.join(s.base_dir, "config", "access_token"))


def test_token_refused_at_start_when_it_cannot_travel():
    s = Server(env={"TOLVANE_TOKEN": "has space;and=more"})
    try:
        proc = subprocess.run([s.exe] + s.args, env=s.env, capture_output=True, timeout=30)
        assert proc.returncode != 0
        assert b"TOLVANE_TOKEN" in proc.stderr
        assert not os.path.exists(s.base_dir)  # refused before anything is made
    finally:
        s.stop()


def test_server_on_all_addresses_needs_its_token():
    with Server(env={"HOST": "0.0.0.0"}) as s:
        path = os.path.join(s.base_dir, "config", "access_token")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        token = open(path).read().strip()
        assert len(token) == 64 and all(c in "0123456789abcdef" for c in token)
        check_token_forms(s, token)
        # Any address of this machine reaches it; the token is still asked for.
        status, _, _ = request(s.port, "GET", "/api/deals", headers={"host": f"127.0.0.1:{s.port}"})
        assert status == 401
        lines = token_lines(s, token)
        assert len(lines) == 1 and lines[0].startswith("INFO:     Open http://127.0.0.1:"), s.log()
        base_dir = s.base_dir
        # The same token at the next start on the same data directory.
        s.proc.terminate()
        s.proc.wait(10)
        with Server(base_dir=base_dir, env={"HOST": "0.0.0.0"}) as again:
            assert request(again.port, "GET", "/api/deals", headers={"authorization": "Bearer " + token})[0] == 200


# ---- a full disk -------------------------------------------------------------

def can_mount_tmpfs():
    if os.geteuid() != 0:
        return "mounting a small tmpfs needs root"
    probe = tempfile.mkdtemp(prefix="tolvane-mount-")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe], capture_output=True)
        if r.returncode != 0:
            return "this machine does not allow mounting a tmpfs: " + r.stderr.decode().strip()
        subprocess.run(["umount", probe], check=True)
        return None
    finally:
        os.rmdir(probe)


@pytest.fixture
def small_disk():
    reason = can_mount_tmpfs()
    if reason:
        pytest.skip(reason)
    mount = tempfile.mkdtemp(prefix="tolvane-small-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount], check=True)
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", mount])
        os.rmdir(mount)


def fill(folder):
    """Writes a file until the file system is full; returns its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return path


def test_full_disk_answers_507_and_leaves_nothing_half_made(small_disk):
    base = os.path.join(small_disk, "data")
    with Server(base_dir=base) as s:
        deal = s.create_deal(property_name="Before the disk filled")
        body, headers = multipart("Rent Roll.csv", b"unit,rent\n101,1100\n" * 200)
        filler = fill(small_disk)
        before = snapshot(base)
        writes = [
            ("create a deal", "POST", "/api/deals", DEAL, JSON),
            ("upload", "POST", f"/api/deals/{deal['id']}/upload", body, headers),
            ("move a deal", "PATCH", f"/api/deals/{deal['id']}/stage", b'{"stage": "reviewed"}', JSON),
            ("save the style", "POST", "/api/config/style", b'{"text": "Short sentences."}', JSON),
            ("load the demo", "POST", "/api/demo/create", None, {}),
        ]
        for name, method, path, req_body, req_headers in writes:
            status, h, data = s.request(method, path, body=req_body, headers=req_headers)
            assert (status, data) == (507, b'{"detail":"Not enough disk space to save the change"}'), (name, data)
            assert h["content-type"] == "application/json"
            assert snapshot(base) == before, name
        # Every record stays readable.
        status, deals = s.get_json("/api/deals")
        assert status == 200 and [d["id"] for d in deals] == [deal["id"]]
        assert s.get_json(f"/api/deals/{deal['id']}") == (200, deal)
        # Space freed: the next request works.
        os.remove(filler)
        status, _, data = s.request("POST", "/api/deals", body=DEAL, headers=JSON)
        assert status == 200, data
        status, data = s.upload(f"/api/deals/{deal['id']}/upload", "Rent Roll.csv", b"unit,rent\n")
        assert status == 200, data
        assert "Internal Server Error" not in s.log()
