#!/usr/bin/python3
"""A scriptable stand-in for the Anthropic Messages API, for tests.

Run it with Debian's python3; it binds 127.0.0.1 on a free port (or --port)
and prints the port as the first line of stdout. It exits when its stdin
reaches end of file, so a test that dies does not leave it running.

POST /v1/messages answers like the real service: a JSON message, or with
"stream": true an event stream (event:/data: lines, chunked transfer).
Each request takes the next answer from a queue that tests fill:

  POST /_script    a JSON answer object or a list of them, appended to the queue
  POST /_default   an answer used whenever the queue is empty (null clears it)
  POST /_reset     empties the queue, the default and the request log
  GET  /_requests  every request received, oldest first: method, path,
                   headers (lower-case names), body (parsed JSON when it is
                   JSON), events_sent, completed, client_closed

Answer objects ("kind" defaults to "reply"):

  reply  text or deltas (a list of text pieces), input_tokens, output_tokens,
         headers; for streams also delay_before, delay_between (seconds),
         cut_after (close the connection after that many events, without the
         body's proper end), error_after + error ({"type", "message"}: an
         `error` event after that many events), crlf (CRLF line ends),
         split (write each event in pieces of that many bytes), comment
         (a ": keep-alive" comment line before each event).
         Answered as a message or as a stream, as the request asks.
  error  status, error_type, message, headers (retry-after, request-id ...),
         or body (sent as is when a string, as JSON otherwise)
  raw    status, content_type, body (text sent verbatim), headers,
         cut_after_bytes (close the connection after that many body bytes)
  drop   closes the connection without answering

With an empty queue and no default, /v1/messages answers 500 api_error.
"""
import argparse
import itertools
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
QUEUE = []
DEFAULT = [None]
REQUESTS = []
IDS = itertools.count(1)

# The service's error type and message for each status it uses.
ERRORS = {
    400: ("invalid_request_error", "Invalid request"),
    401: ("authentication_error", "invalid x-api-key"),
    403: ("permission_error", "Your API key does not have permission to use the specified resource."),
    404: ("not_found_error", "Not found"),
    408: ("timeout_error", "Request timed out"),
    409: ("api_error", "Conflict"),
    413: ("request_too_large", "Request exceeds the maximum allowed number of bytes."),
    429: ("rate_limit_error", "Number of requests has exceeded your rate limit"),
    500: ("api_error", "Internal server error"),
    529: ("overloaded_error", "Overloaded"),
}


class ClientGone(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-anthropic"
    sys_version = ""

    def log_message(self, *args):
        pass

    # -- plumbing ---------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def send_json(self, status, obj, headers=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def write_raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            raise ClientGone()

    def write_chunk(self, data):
        if data:
            self.write_raw(b"%x\r\n" % len(data) + data + b"\r\n")

    def pause(self, seconds):
        """Waits, noticing a client that closes the connection meanwhile."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
            if readable:
                try:
                    peek = self.connection.recv(1, socket.MSG_PEEK)
                except OSError:
                    peek = b""
                if peek == b"":
                    raise ClientGone()
                time.sleep(min(left, 0.05))

    def cut(self):
        """Drops the connection abruptly: no terminating chunk."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- control endpoints ------------------------------------------------

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                snapshot = json.loads(json.dumps(REQUESTS))
            self.send_json(200, snapshot)
        else:
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "Not found"}})

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_script":
            answers = json.loads(raw)
            with LOCK:
                QUEUE.extend(answers if isinstance(answers, list) else [answers])
            self.send_json(200, {"queued": len(QUEUE)})
        elif self.path == "/_default":
            with LOCK:
                DEFAULT[0] = json.loads(raw) if raw else None
            self.send_json(200, {})
        elif self.path == "/_reset":
            with LOCK:
                QUEUE.clear()
                REQUESTS.clear()
                DEFAULT[0] = None
            self.send_json(200, {})
        elif self.path == "/v1/messages":
            self.messages(raw)
        else:
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "Not found"}})

    # -- the Messages API -------------------------------------------------

    def messages(self, raw):
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw.decode("utf-8", "replace")
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
            "events_sent": 0,
            "completed": False,
            "client_closed": False,
        }
        with LOCK:
            REQUESTS.append(record)
            answer = QUEUE.pop(0) if QUEUE else DEFAULT[0]
        if answer is None:
            answer = {"kind": "error", "status": 500, "error_type": "api_error",
                      "message": "fake: no scripted answer"}
        streamed = isinstance(body, dict) and body.get("stream") is True
        model = body.get("model", "") if isinstance(body, dict) else ""
        try:
            kind = answer.get("kind", "reply")
            if kind == "drop":
                self.cut()
                return
            if kind == "error":
                self.answer_error(answer)
            elif kind == "raw":
                self.answer_raw(answer, record)
            elif streamed:
                self.answer_stream(answer, model, record)
            else:
                self.answer_message(answer, model)
            with LOCK:
                record["completed"] = True
        except (ClientGone, BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            self.close_connection = True
            with LOCK:
                record["client_closed"] = True

    def request_id(self, answer):
        return answer.get("request_id") or "req_fake_%d" % next(IDS)

    def answer_error(self, answer):
        status = answer.get("status", 500)
        rid = self.request_id(answer)
        headers = {"request-id": rid}
        headers.update(answer.get("headers", {}))
        if "body" in answer:
            body = answer["body"]
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        else:
            etype, message = ERRORS.get(status, ("api_error", "Internal server error"))
            data = json.dumps({"type": "error",
                               "error": {"type": answer.get("error_type", etype),
                                         "message": answer.get("message", message)},
                               "request_id": rid}).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.end_headers()
        self.write_raw(data)

    def pieces(self, answer):
        if "deltas" in answer:
            return list(answer["deltas"])
        text = answer.get("text", "")
        return [text] if text else []

    def answer_message(self, answer, model):
        headers = {"request-id": self.request_id(answer)}
        headers.update(answer.get("headers", {}))
        self.pause(answer.get("delay_before", 0))
        self.send_json(200, {
            "model": model,
            "id": "msg_fake_%d" % next(IDS),
            "type": "message",
            "role": "assistant",
            "content": [{"type": "text", "text": "".join(self.pieces(answer))}],
            "stop_reason": "end_turn",
            "stop_sequence": None,
            "usage": {"input_tokens": answer.get("input_tokens", 10),
                      "output_tokens": answer.get("output_tokens", 5)},
        }, headers)

    def start_stream(self, answer, content_type="text/event-stream; charset=utf-8", status=200):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("transfer-encoding", "chunked")
        self.send_header("cache-control", "no-cache")
        headers = {"request-id": self.request_id(answer)}
        headers.update(answer.get("headers", {}))
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.end_headers()
        self.wfile.flush()

    def answer_stream(self, answer, model, record):
        events = [("message_start", {"type": "message_start", "message": {
            "id": "msg_fake_%d" % next(IDS), "type": "message", "role": "assistant",
            "model": model, "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": answer.get("input_tokens", 10), "output_tokens": 1}}}),
            ("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": {"type": "text", "text": ""}}),
            ("ping", {"type": "ping"})]
        for piece in self.pieces(answer):
            events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": piece}}))
        events += [("content_block_stop", {"type": "content_block_stop", "index": 0}),
                   ("message_delta", {"type": "message_delta",
                                      "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                      "usage": {"output_tokens": answer.get("output_tokens", 5)}}),
                   ("message_stop", {"type": "message_stop"})]
        if "error_after" in answer:
            n = answer["error_after"]
            error = answer.get("error", {"type": "overloaded_error", "message": "Overloaded"})
            events = events[:n] + [("error", {"type": "error", "error": error})]
        eol = "\r\n" if answer.get("crlf") else "\n"
        split = answer.get("split")
        cut_after = answer.get("cut_after")

        self.pause(answer.get("delay_before", 0))
        self.start_stream(answer)
        for i, (name, data) in enumerate(events):
            if cut_after is not None and i >= cut_after:
                self.cut()
                return
            if i:
                self.pause(answer.get("delay_between", 0))
            text = ""
            if answer.get("comment"):
                text += ": keep-alive" + eol
            text += "event: " + name + eol + "data: " + json.dumps(data, separators=(",", ":")) + eol + eol
            blob = text.encode()
            step = split or len(blob)
            for k in range(0, len(blob), step):
                self.write_chunk(blob[k:k + step])
            with LOCK:
                record["events_sent"] = i + 1
        if cut_after is not None and cut_after >= len(events):
            self.cut()
            return
        self.write_raw(b"0\r\n\r\n")

    def answer_raw(self, answer, record):
        status = answer.get("status", 200)
        data = answer.get("body", "").encode()
        cut_at = answer.get("cut_after_bytes")
        self.send_response(status)
        self.send_header("content-type", answer.get("content_type", "text/event-stream; charset=utf-8"))
        headers = {"request-id": self.request_id(answer)}
        headers.update(answer.get("headers", {}))
        for k, v in headers.items():
            self.send_header(k, str(v))
        if cut_at is None:
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.write_raw(data)
        else:
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            self.write_chunk(data[:cut_at])
            self.cut()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    if not sys.stdin.isatty():
        threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
