#!/usr/bin/python3
"""Added latency per relayed model event: a stand-in model service stamps the
send time into every text delta; the client reads the stream through the
server's follow-up endpoint and, side by side in the same run, straight
from the model service, and compares receive minus send per event.

    bench/relay/relay_bench.py [events] [gap-ms]      (defaults 400, 5)
"""
import json
import os
import socket
import statistics
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from tolvane_server import Server  # noqa: E402

EVENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 400
GAP = (float(sys.argv[2]) if len(sys.argv) > 2 else 5.0) / 1000


class Model(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()

        def send(event, data):
            body = ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.flush()

        send("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 1, "output_tokens": 1}}})
        send("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": {"type": "text", "text": ""}})
        for _ in range(EVENTS):
            time.sleep(GAP)
            send("content_block_delta", {"type": "content_block_delta", "index": 0,
                                         "delta": {"type": "text_delta", "text": "%d|" % time.time_ns()}})
        send("content_block_stop", {"type": "content_block_stop", "index": 0})
        send("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                               "usage": {"output_tokens": EVENTS}})
        send("message_stop", {"type": "message_stop"})
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def read_lines(port, path, body, headers):
    """Yields (receive time ns, line) for each line of a chunked answer."""
    s = socket.create_connection(("127.0.0.1", port))
    req = "POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: %d\r\n%s\r\n" % (
        path, len(body), "".join("%s: %s\r\n" % kv for kv in headers.items()))
    s.sendall(req.encode() + body)
    buf = b""
    while True:
        data = s.recv(65536)
        now = time.time_ns()
        if not data:
            break
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield now, line
            if b"message_stop" in line or b'"done"' in line:
                s.close()
                return
    s.close()


def latencies(lines):
    out = []
    for now, line in lines:
        if b'"text' not in line:
            continue
        start = line.index(b"data: ") + 6 if b"data: " in line else None
        if start is None:
            continue
        ev = json.loads(line[start:])
        text = ev.get("text") or ev.get("delta", {}).get("text")
        if text and text.endswith("|"):
            out.append((now - int(text[:-1])) / 1e6)
    return out


def main():
    model = ThreadingHTTPServer(("127.0.0.1", 0), Model)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    mport = model.server_address[1]
    srv = Server(env={"ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % mport, "ANTHROPIC_API_KEY": "sk-bench"})
    srv.start()
    deal = srv.create_deal(property_name="Relay")
    direct = latencies(read_lines(mport, "/v1/messages", b'{"stream": true}', {"content-type": "application/json"}))
    relayed = latencies(read_lines(srv.port, "/api/deals/%s/followup" % deal["id"], b'{"message": "q"}',
                                   {"content-type": "application/json"}))
    srv.stop()
    model.shutdown()
    md, mr = statistics.median(direct), statistics.median(relayed)
    p99 = lambda v: sorted(v)[int(len(v) * 0.99) - 1]  # noqa: E731
    print("events: direct %d, relayed %d, gap %.1f ms" % (len(direct), len(relayed), GAP * 1000))
    print("direct from the model: median %.3f ms, p99 %.3f ms" % (md, p99(direct)))
    print("through the server:    median %.3f ms, p99 %.3f ms" % (mr, p99(relayed)))
    print("added by the relay:    median %.3f ms" % (mr - md))


if __name__ == "__main__":
    main()
