"""Event streams that relay the model: the follow-up stream."""
import json
import os
import socket
import threading
import time

import pytest

from tolvane_server import Server, read_stream


@pytest.fixture(scope="module")
def srv(fake):
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test-secret-key"}) as s:
        yield s


def deal_with_analysis(srv, full_text):
    deal = srv.create_deal(property_name="Maple")
    with open(os.path.join(srv.base_dir, "sessions", deal["id"], "analysis.json"), "w") as f:
        json.dump({"deal_data": deal, "sections": {}, "full_text": full_text}, f)
    return deal


def test_followup_relays_chunks_exactly(srv, fake):
    deal = deal_with_analysis(srv, "Prior analysis text")
    fake.script({"deltas": ["Cap rate is ", "5.2%\nÉlan ✓"], "input_tokens": 321, "output_tokens": 17})
    body = json.dumps({"message": "What is the cap rate?"}).encode()
    st, h, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/followup" % deal["id"], body,
                                         {"content-type": "application/json"})
    assert st == 200 and completed
    assert h["content-type"] == "text/event-stream; charset=utf-8"
    assert data == (b'data: {"type": "delta", "text": "Cap rate is "}\n\n'
                    b'data: {"type": "delta", "text": "5.2%\\n\\u00c9lan \\u2713"}\n\n'
                    b'data: {"type": "done", "input_tokens": 321, "output_tokens": 17}\n\n')
    req = fake.requests()[-1]
    assert req["path"] == "/v1/messages"
    hdrs = {k.lower(): v for k, v in req["headers"].items()}
    assert hdrs["x-api-key"] == "sk-test-secret-key"
    assert hdrs["anthropic-version"] == "2023-06-01"
    assert list(req["body"]) == ["model", "max_tokens", "messages", "stream"]
    assert req["body"]["max_tokens"] == 8192 and req["body"]["model"] == "claude-sonnet-4-5"
    prompt = req["body"]["messages"][0]["content"]
    assert "Prior analysis text" in prompt and "What is the cap rate?" in prompt
    assert req["body"]["messages"][0]["role"] == "user" and len(req["body"]["messages"]) == 1
    assert "sk-test-secret-key" not in srv.log()


def test_followup_errors_before_stream(srv, fake):
    assert srv.post_json("/api/deals/nosuch/followup", {"message": "x"}) == (404, {"detail": "Deal not found"})
    deal = srv.create_deal()
    assert srv.post_json("/api/deals/%s/followup" % deal["id"], {})[0] == 422
    assert fake.requests() == []


@pytest.mark.parametrize("answer", [
    {"kind": "error", "status": 500, "error_type": "api_error", "message": "boom"},
    {"kind": "error", "status": 401, "error_type": "authentication_error", "message": "bad key"},
])
def test_failure_before_first_chunk_is_a_broken_transfer(srv, fake, answer):
    deal = deal_with_analysis(srv, "x")
    fake.script(answer, answer, answer)
    st, h, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/followup" % deal["id"],
                                         b'{"message": "q"}', {"content-type": "application/json"})
    assert st == 200 and data == b"" and not completed
    assert srv.request("GET", "/api/deals")[0] == 200


def test_cut_stream_and_error_event_end_without_done(srv, fake):
    deal = deal_with_analysis(srv, "x")
    for answer in [{"deltas": ["a", "b", "c"], "cut_after": 4},
                   {"deltas": ["a", "b"], "error_after": 3, "error": {"type": "overloaded_error", "message": "Overloaded"}}]:
        fake.reset()
        fake.script(answer)
        st, h, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/followup" % deal["id"],
                                             b'{"message": "q"}', {"content-type": "application/json"})
        assert st == 200 and not completed, answer
        assert b'"done"' not in data


def test_slow_stream_does_not_block_other_requests(srv, fake):
    deal = deal_with_analysis(srv, "x")
    fake.script({"deltas": ["slow"], "delay_before": 3.0})
    result = {}

    def run():
        result["r"] = read_stream(srv.port, "POST", "/api/deals/%s/followup" % deal["id"],
                                  b'{"message": "q"}', {"content-type": "application/json"})

    t = threading.Thread(target=run)
    t.start()
    fake.wait_for(lambda log: len(log) >= 1)
    t0 = time.monotonic()
    assert srv.request("GET", "/api/deals")[0] == 200
    assert time.monotonic() - t0 < 1.0
    t.join()
    assert result["r"][3]


def test_client_disconnect_ends_the_model_transfer(srv, fake):
    deal = deal_with_analysis(srv, "x")
    fake.script({"deltas": ["x"] * 200, "delay_between": 0.05})
    s = socket.create_connection(("127.0.0.1", srv.port))
    body = b'{"message": "q"}'
    s.sendall(b"POST /api/deals/%s/followup HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
              b"content-length: %d\r\n\r\n" % (deal["id"].encode(), len(body)) + body)
    got = b""
    while got.count(b"data: ") < 3:
        got += s.recv(4096)
    s.close()
    log = fake.wait_for(lambda log: log and log[-1].get("client_closed"), timeout=10)
    assert log[-1]["client_closed"]
    assert srv.request("GET", "/api/deals")[0] == 200
