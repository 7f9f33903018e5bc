"""Starts and scripts tests/support/fake_anthropic.py for API tests.

    with FakeModel() as fake:
        env["ANTHROPIC_BASE_URL"] = fake.base_url
        fake.script({"deltas": ["Hel", "lo"], "input_tokens": 12, "output_tokens": 3})
        ...
        assert fake.requests()[0]["body"]["max_tokens"] == 16384
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_anthropic.py")


class FakeModel:
    def __init__(self):
        self.proc = None
        self.port = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.stop()
            raise RuntimeError("fake Messages API did not start")
        self.port = int(line)
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for stream in (self.proc.stdin, self.proc.stdout):
                if stream:
                    stream.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def _call(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")

    def script(self, *answers):
        """Queues answers, one per coming /v1/messages request."""
        return self._call("POST", "/_script", list(answers))

    def default(self, answer):
        """The answer given whenever the queue is empty (None: a 500)."""
        return self._call("POST", "/_default", answer)

    def reset(self):
        return self._call("POST", "/_reset", {})

    def requests(self):
        return self._call("GET", "/_requests")

    def wait_for(self, predicate, timeout=10.0):
        """Polls the request log until predicate(log) holds; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.requests()
            if predicate(log) or time.monotonic() > deadline:
                return log
            time.sleep(0.02)
