"""Starts the real server binary on a free port for end-to-end tests."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid

BIN = os.environ.get("TOLVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tolvane")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process. `program_dir` makes a private program folder
    (for .env and front-end tests) holding a link to the binary."""

    def __init__(self, base_dir=None, env=None, program_dir=False, args=None):
        self.tmp = tempfile.mkdtemp(prefix="tolvane-test-")
        self.base_dir = base_dir or os.path.join(self.tmp, "data")
        self.port = free_port()
        self.exe = os.path.abspath(BIN)
        if program_dir:
            self.program_dir = os.path.join(self.tmp, "prog")
            os.makedirs(self.program_dir)
            target = os.path.join(self.program_dir, "tolvane")
            try:
                os.link(self.exe, target)
            except OSError:
                shutil.copy2(self.exe, target)
            self.exe = target
        else:
            self.program_dir = os.path.dirname(self.exe)
        self.env = dict(os.environ)
        self.env.pop("ANTHROPIC_API_KEY", None)
        self.env["PORT"] = str(self.port)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if env:
            self.env.update(env)
        self.args = args if args is not None else ["--base-dir", self.base_dir]
        self.proc = None
        self.output = []

    def start(self):
        self.proc = subprocess.Popen([self.exe] + self.args, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        first = self.proc.stdout.readline().decode()
        if "running on" not in first:
            rest = self.proc.stdout.read().decode()
            raise RuntimeError("server did not start: " + first + rest)
        self.output.append(first)
        threading.Thread(target=self._drain, daemon=True).start()
        return self

    def _drain(self):
        for line in self.proc.stdout:
            self.output.append(line.decode(errors="replace"))

    def log(self):
        return "".join(self.output)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- requests -------------------------------------------------------

    def request(self, method, path, body=None, headers=None, json_body=None, timeout=30):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        hdrs = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body).encode()
            hdrs.setdefault("content-type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def get_json(self, path):
        status, _, data = self.request("GET", path)
        return status, json.loads(data) if data else None

    def post_json(self, path, obj, method="POST"):
        status, _, data = self.request(method, path, json_body=obj)
        return status, json.loads(data) if data else None

    def upload(self, path, filename, content, fields=None, field_name="file"):
        boundary = "----tolvane" + uuid.uuid4().hex
        parts = []
        for k, v in (fields or {}).items():
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary, k)).encode()
                         + v.encode() + b"\r\n")
        if filename is not None:
            fn = filename.replace("\\", "\\\\").replace('"', '\\"')
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field_name, fn)).encode("utf-8")
                         + content + b"\r\n")
        body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
        status, headers, data = self.request("POST", path, body=body,
                                             headers={"content-type": "multipart/form-data; boundary=" + boundary})
        if headers.get("content-type") == "application/json":
            return status, json.loads(data)
        return status, data

    def raw(self, data, timeout=10):
        """Sends raw bytes, returns everything the server sent until it closed
        the connection or the time-out."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    c = s.recv(65536)
                    if not c:
                        break
                    chunks.append(c)
            except socket.timeout:
                pass
            return b"".join(chunks)

    def create_deal(self, **fields):
        status, deal = self.post_json("/api/deals", fields)
        assert status == 200, deal
        return deal

    def create_demo(self):
        """Loads the demo deal; returns its id."""
        status, _, body = self.request("POST", "/api/demo/create")
        assert status == 200, body
        return json.loads(body)["dealId"]

    def deal_file(self, deal_id, name="deal_info.json"):
        with open(os.path.join(self.base_dir, "sessions", deal_id, name), "rb") as f:
            return f.read()


def read_stream(port, method, path, body=b"", headers=None, timeout=30):
    """Reads a chunked event-stream answer by hand. Returns
    (status, headers, events list, completed) where `completed` tells
    whether the chunked body ended properly."""
    hdrs = {"host": "127.0.0.1", "content-length": str(len(body))}
    hdrs.update(headers or {})
    req = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % kv for kv in hdrs.items()) + "\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(req.encode() + body)
    f = s.makefile("rb")
    status_line = f.readline().decode()
    status = int(status_line.split()[1])
    headers_out = {}
    while True:
        line = f.readline().decode()
        if line in ("\r\n", ""):
            break
        k, v = line.split(":", 1)
        headers_out[k.strip().lower()] = v.strip()
    body_bytes = b""
    completed = False
    if headers_out.get("transfer-encoding") == "chunked":
        while True:
            size_line = f.readline()
            if not size_line:
                break
            size = int(size_line.strip().split(b";")[0] or b"0", 16)
            if size == 0:
                f.readline()
                completed = True
                break
            chunk = f.read(size)
            f.readline()
            body_bytes += chunk
    else:
        body_bytes = f.read(int(headers_out.get("content-length", "0")))
        completed = True
    s.close()
    return status, headers_out, body_bytes, completed
