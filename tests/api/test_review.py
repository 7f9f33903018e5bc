"""Review of a stored analysis: edit saves, rewrite, review finish, lessons."""
import json
import os
import re

import pytest

from tolvane_server import Server, read_stream

TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")

RECORD = {"deal_data": {"id": "d"}, "sections": {"Summary": "Old text"}, "full_text": "## Summary\nOld text"}


def deal_with_analysis(srv, record=RECORD, **fields):
    deal = srv.create_deal(**fields)
    with open(os.path.join(srv.base_dir, "sessions", deal["id"], "analysis.json"), "w") as f:
        json.dump(record, f)
    return deal


def analysis(srv, deal_id):
    return json.loads(srv.deal_file(deal_id, "analysis.json"))


def lessons_dir(srv):
    return os.path.join(srv.base_dir, "context", "lessons")


def lesson_files(srv):
    d = lessons_dir(srv)
    return set(os.listdir(d)) if os.path.isdir(d) else set()


def read_lesson(srv, name):
    with open(os.path.join(lessons_dir(srv), name)) as f:
        return json.load(f)


# ---- edit save ---------------------------------------------------------------

def test_edit_saves_append_and_replace_text_only_when_given(srv):
    deal = deal_with_analysis(srv)
    path = "/api/deals/%s/analysis" % deal["id"]
    e1 = {"id": "e1", "field": "noi", "old_value": 1200.0, "new_value": 1300, "extra": [1]}
    e2 = {"id": "e2", "section": "Summary"}
    steps = [
        # (body, edits afterwards, full_text afterwards)
        ({"full_text": "## Summary\nNew text"}, [], "## Summary\nNew text"),
        ({"edits": [e1]}, [e1], "## Summary\nNew text"),
        ({"edits": [e1, e2], "full_text": ""}, [e1, e1, e2], "## Summary\nNew text"),
    ]
    for body, edits, text in steps:
        st, _, raw = srv.request("PATCH", path, json_body=body)
        assert (st, raw) == (200, b'{"ok":true}'), body
        rec = analysis(srv, deal["id"])
        assert list(rec) == ["deal_data", "sections", "full_text", "edits"], body
        assert rec["edits"] == edits and rec["full_text"] == text, body
        # The split of the analysis run stays as it was.
        assert rec["sections"] == {"Summary": "Old text"}
    assert json.loads(srv.deal_file(deal["id"]))["stage"] == "screening"


def test_edit_save_and_rewrite_need_a_stored_analysis(srv, fake):
    deal = srv.create_deal()
    for method, suffix in [("PATCH", "analysis"), ("POST", "rewrite")]:
        for deal_id in [deal["id"], "nosuch"]:
            st, _, raw = srv.request(method, "/api/deals/%s/%s" % (deal_id, suffix), json_body={})
            assert (st, json.loads(raw)) == (404, {"detail": "No analysis found"}), (method, suffix, deal_id)
    assert not os.path.exists(os.path.join(srv.base_dir, "sessions", deal["id"], "analysis.json"))
    assert fake.requests() == []


@pytest.mark.parametrize("method,suffix,body", [
    ("PATCH", "analysis", {"edits": [1]}),
    ("PATCH", "analysis", {"full_text": 5}),
    ("POST", "rewrite", {"sections": [1]}),
    ("POST", "rewrite", {"edits": ["text"]}),
    ("POST", "finish-review", {"promoted_edits": [1]}),
    ("POST", "finish-review", {"explanations": {"e1": 2}}),
    ("POST", "finish-review", {"explanations": ["e1"]}),
    ("POST", "lesson", {"correction": "x"}),
    ("POST", "lesson", {"category": "x"}),
    ("POST", "lesson", {"category": "x", "correction": "y", "original_output": 3}),
])
def test_bodies_that_do_not_fit_are_refused_first(srv, fake, method, suffix, body):
    # Even for a deal that does not exist, the body is checked before anything else.
    before = lesson_files(srv)
    for deal_id in ["nosuch", deal_with_analysis(srv)["id"]]:
        st, _, raw = srv.request(method, "/api/deals/%s/%s" % (deal_id, suffix), json_body=body)
        assert st == 422, raw
        assert isinstance(json.loads(raw)["detail"], list)
    assert lesson_files(srv) == before
    assert fake.requests() == []


# ---- rewrite -----------------------------------------------------------------

def test_rewrite_relays_the_model_and_stores_nothing(srv, fake):
    deal = deal_with_analysis(srv)
    stored = srv.deal_file(deal["id"], "analysis.json")
    fake.script({"deltas": ["## Summary\n", "Rewritten \u00e9"], "input_tokens": 40, "output_tokens": 9})
    body = json.dumps({"sections": ["Summary", "Red Flags"], "full_text": "Body text sent by client",
                       "edits": [{"field": "noi", "old_value": 1200.0, "new_value": 1300, "section": "Red Flags"}]})
    st, _, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/rewrite" % deal["id"], body.encode(),
                                         {"content-type": "application/json"})
    assert st == 200 and completed
    assert data == (b'data: {"type": "delta", "text": "## Summary\\n"}\n\n'
                    b'data: {"type": "delta", "text": "Rewritten \\u00e9"}\n\n'
                    b'data: {"type": "done", "input_tokens": 40, "output_tokens": 9}\n\n')
    req = fake.requests()[-1]["body"]
    assert req["max_tokens"] == 8192
    prompt = req["messages"][0]["content"]
    assert "## Current analysis\nBody text sent by client\n" in prompt
    assert "- noi: changed 1200.0 \u2192 1300 (in Red Flags)" in prompt
    assert "Rewrite Summary, Red Flags to incorporate" in prompt
    assert srv.deal_file(deal["id"], "analysis.json") == stored


def test_rewrite_without_text_sends_an_empty_analysis(srv, fake):
    deal = deal_with_analysis(srv)
    fake.script({"deltas": ["x"]})
    st, _, _, completed = read_stream(srv.port, "POST", "/api/deals/%s/rewrite" % deal["id"], b"{}",
                                      {"content-type": "application/json"})
    assert st == 200 and completed
    prompt = fake.requests()[-1]["body"]["messages"][0]["content"]
    assert "## Current analysis\n\n\n## Analyst corrections" in prompt
    assert "No specific edits." in prompt and "Rewrite the entire analysis to" in prompt
    assert "Old text" not in prompt


# ---- review finish -------------------------------------------------------------

EDITS = [
    {"id": "e1", "field": "noi", "old_value": 1, "new_value": 2},
    {"id": "e2", "section": "Red Flags", "old_value": "a", "new_value": "b"},
    {"id": "e3"},
    {"id": "e4", "field": None, "section": "ignored", "old_value": 1200.0, "new_value": None},
    {"id": 5, "field": "numeric id"},
    {"id": "e6", "field": "unexplained"},
    {"field": "no id"},
    {"id": "e1", "field": "noi later", "old_value": "1,000", "new_value": "1,100"},
]


def test_finish_review_turns_explained_edits_into_lessons(srv):
    deal = deal_with_analysis(srv, dict(RECORD, edits=EDITS))
    before = lesson_files(srv)
    body = {"promoted_edits": ["e1", "e2", "e3", "e4", "5", "e6", "missing", "e1"],
            "explanations": {"e1": "Use T12 NOI", "e2": "Flag it", "e3": "General note",
                             "e4": "Null field", "5": "never", "e6": "", "missing": "nothing"}}
    st, _, raw = srv.request("POST", "/api/deals/%s/finish-review" % deal["id"], json_body=body)
    assert (st, raw) == (200, b'{"ok":true,"lessons_created":5}')

    new = [read_lesson(srv, n) for n in lesson_files(srv) - before]
    for lesson in new:
        assert list(lesson) == ["id", "created", "category", "correction", "original_output", "corrected_output"]
        assert re.match(r"^[0-9a-f]{8}$", lesson["id"]) and TS.match(lesson["created"])
    got = sorted((json.dumps(l["category"]), l["correction"], json.dumps(l["original_output"]),
                  json.dumps(l["corrected_output"])) for l in new)
    want = sorted([
        ('"noi later"', "Use T12 NOI", '"1,000"', '"1,100"'),
        ('"noi later"', "Use T12 NOI", '"1,000"', '"1,100"'),
        ('"Red Flags"', "Flag it", '"a"', '"b"'),
        ('"general"', "General note", '""', '""'),
        ("null", "Null field", "1200.0", "null"),
    ])
    assert got == want
    info = json.loads(srv.deal_file(deal["id"]))
    assert info["stage"] == "reviewed" and info["stage_history"][-1]["stage"] == "reviewed"
    assert TS.match(info["stage_history"][-1]["entered"])
    # The edits stay in the record as they were.
    assert analysis(srv, deal["id"])["edits"] == EDITS


@pytest.mark.parametrize("stage", ["screening", "exported", "reviewed"])
def test_finish_review_moves_to_reviewed_without_lessons(srv, stage):
    deal = srv.create_deal()
    if stage != "screening":
        srv.post_json("/api/deals/%s/stage" % deal["id"], {"stage": stage}, method="PATCH")
    before = lesson_files(srv)
    st, _, raw = srv.request("POST", "/api/deals/%s/finish-review" % deal["id"],
                             json_body={"promoted_edits": ["e1"], "explanations": {"e1": "x"}})
    assert (st, raw) == (200, b'{"ok":true,"lessons_created":0}')
    info = json.loads(srv.deal_file(deal["id"]))
    assert info["stage"] == "reviewed"
    assert [e["stage"] for e in info["stage_history"]][-2:] == [stage, "reviewed"]
    assert lesson_files(srv) == before


def test_finish_review_of_a_missing_deal(srv):
    os.makedirs(os.path.join(srv.base_dir, "sessions", "folderonly"), exist_ok=True)
    for deal_id in ["nosuch", "folderonly"]:
        assert srv.post_json("/api/deals/%s/finish-review" % deal_id, {}) == (404, {"detail": "Deal not found"})


# ---- lessons -------------------------------------------------------------------

def test_lesson_endpoint_saves_and_answers_the_lesson(srv):
    deal = srv.create_deal()
    before = lesson_files(srv)
    st, _, raw = srv.request("POST", "/api/deals/%s/lesson" % deal["id"],
                             json_body={"category": "capex", "correction": "Reserve $300/unit \u2014 always"})
    assert st == 200
    lesson = json.loads(raw)
    assert list(lesson) == ["id", "created", "category", "correction", "original_output", "corrected_output"]
    assert lesson["category"] == "capex" and lesson["original_output"] == "" and lesson["corrected_output"] == ""
    assert lesson_files(srv) - before == {lesson["id"] + ".json"}
    assert read_lesson(srv, lesson["id"] + ".json") == lesson


def test_lesson_for_a_missing_deal_writes_nothing(srv):
    before = lesson_files(srv)
    assert srv.post_json("/api/deals/nosuch/lesson", {"category": "a", "correction": "b"}) == \
        (404, {"detail": "Deal not found"})
    assert lesson_files(srv) == before


def test_lessons_reach_later_analysis_and_rewrite_prompts(fake):
    # A fresh workspace, so the lesson list in the prompt is exactly ours.
    with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-test"}) as s:
        deal = deal_with_analysis(s, dict(RECORD, edits=[{"id": "e1", "field": "vacancy"}]))
        assert s.post_json("/api/deals/%s/lesson" % deal["id"],
                           {"category": "capex", "correction": "Direct lesson"})[0] == 200
        assert s.post_json("/api/deals/%s/finish-review" % deal["id"],
                           {"promoted_edits": ["e1"], "explanations": {"e1": "Promoted {lesson}"}}) == \
            (200, {"ok": True, "lessons_created": 1})
        fake.script({"deltas": ["## A\nb"]}, {"deltas": ["c"]})
        assert read_stream(s.port, "POST", "/api/deals/%s/analyze" % deal["id"])[3]
        assert read_stream(s.port, "POST", "/api/deals/%s/rewrite" % deal["id"], b"{}",
                           {"content-type": "application/json"})[3]
        analysis_prompt, rewrite_prompt = [r["body"]["messages"][0]["content"] for r in fake.requests()]
        # Lessons are listed in file-name order, which is the random id order.
        names = sorted(os.listdir(lessons_dir(s)))
        lines = ["- " + read_lesson(s, n)["correction"] for n in names]
        assert sorted(lines) == ["- Direct lesson", "- Promoted {lesson}"]
        assert "\n".join(lines) in analysis_prompt
        assert "No prior corrections recorded." not in analysis_prompt
        assert "## Prior corrections to learn from\n" + "\n".join(lines) + "\n" in rewrite_prompt
