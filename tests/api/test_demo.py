"""The demo deal: copying the shipped sample, and seeding firm files."""
import json
import os
import stat

import pytest

from tolvane_server import Server

HERE = os.path.dirname(__file__)
SAMPLE = os.path.join(HERE, "..", "..", "demo")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def put(root, rel, data, mode=None):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)
    return path


def create(srv):
    st, _, body = srv.request("POST", "/api/demo/create")
    return st, body


def test_shipped_sample_copies_into_fresh_deals():
    with Server() as srv:
        demo = os.path.join(srv.program_dir, "demo")
        assert os.path.isdir(demo), "the build copies demo/ next to the binary"
        ids = []
        for _ in range(2):
            st, body = create(srv)
            assert st == 200, body
            ans = json.loads(body)
            assert list(ans) == ["dealId", "success"] and ans["success"] is True
            assert ans["dealId"].startswith("demo-") and len(ans["dealId"]) == 13
            ids.append(ans["dealId"])
        assert ids[0] != ids[1]
        sample = json.loads(read(os.path.join(demo, "deal_info.json")))
        for deal_id in ids:
            folder = os.path.join(srv.base_dir, "sessions", deal_id)
            info = json.loads(srv.deal_file(deal_id))
            assert list(info) == list(sample) + ["is_demo"]
            assert info["id"] == deal_id and info["is_demo"] is True
            for k in sample:
                if k not in ("id", "documents"):
                    assert info[k] == sample[k], k
            for doc, orig in zip(info["documents"], sample["documents"]):
                assert doc["path"] == os.path.join(srv.base_dir, "sessions", deal_id, "docs", orig["filename"])
                assert {k: v for k, v in doc.items() if k != "path"} == {k: v for k, v in orig.items() if k != "path"}
                src = os.path.join(demo, "docs", orig["filename"])
                assert read(doc["path"]) == read(src)
                assert os.stat(doc["path"]).st_mtime_ns == os.stat(src).st_mtime_ns
            # Written in the file form: indented, no final line feed.
            assert srv.deal_file(deal_id).startswith(b'{\n  "id": "demo-') and not srv.deal_file(deal_id).endswith(b"\n")
            for name in ("analysis.json", "parsed.json"):
                assert read(os.path.join(folder, name)) == read(os.path.join(demo, name))
            analysis = json.loads(read(os.path.join(folder, "analysis.json")))
            assert analysis["deal_data"]["id"] == sample["id"] != deal_id
        # The sample tells one consistent story through scoring, the board and a comparison.
        st, card = srv.get_json("/api/deals/%s/scorecard" % ids[0])
        assert st == 200 and (card["overall"], card["grade"], card["numeric_score"]) == ("yellow", "B", 2.33)
        colours = {d["key"]: d["score"] for d in card["dimensions"]}
        assert colours["income_quality"] == "green" and colours["returns_profile"] == "green"
        board = srv.get_json("/api/pipeline")[1]
        cards = {c["id"]: c for c in board[sample["stage"]]}
        first = cards[ids[0]]
        assert first["grade"] == card["grade"] and cards[ids[1]]["grade"] is None
        assert first["units"] == sample["units"] and first["recommendation"] == "BUY"
        assert first["occupancy_rate"] is not None and first["broker_cap_rate"] is not None
        assert [first["doc_status"][t] for t in ("t12", "rent_roll", "om")] == ["parsed"] * 3
        st, _, body = srv.request("POST", "/api/compare", json_body={"deal_ids": ids})
        metrics = json.loads(body)["metrics"]
        assert st == 200 and len({m["label"] for m in metrics}) == 8


def test_missing_demo_folder_answers_error_key_and_writes_nothing():
    with Server(program_dir=True) as srv:
        st, body = create(srv)
        assert (st, body) == (404, b'{"error":"Demo data not found"}')
        assert os.listdir(os.path.join(srv.base_dir, "sessions")) == []


def test_minimal_demo_seeding_and_path_rules():
    srv = Server(program_dir=True)
    try:
        demo = os.path.join(srv.program_dir, "demo")
        sample = {"id": "demo-sample", "is_demo": False, "stage": "reviewed", "stage_history": [],
                  "note": "caf\u00e9",
                  "documents": [{"filename": "t12.csv", "doc_type": "t12"}, {"doc_type": "om"}]}
        put(demo, "deal_info.json", json.dumps(sample))
        put(demo, "config/assumptions.json", '{"vacancy_rate": 0.07}')
        put(demo, "config/scorecard_weights.json", '{"capex_burden": 1}')
        put(demo, "config/firm_profile.json", '{"firm_name": "Demo"}')
        put(demo, "context/style_instructions.txt", "demo style")
        put(demo, "context/examples/memo.txt", "demo example")
        put(demo, "context/lessons/deep/l1.json", "{}", mode=0o640)
        os.makedirs(os.path.join(demo, "context", "empty", "inner"))
        firm_assumptions = b'{\n  "vacancy_rate": 0.04\n}'
        put(srv.base_dir, "config/assumptions.json", firm_assumptions)
        put(srv.base_dir, "context/examples/memo.txt", "firm example")
        srv.start()
        st, body = create(srv)
        assert st == 200, body
        deal_id = json.loads(body)["dealId"]
        folder = os.path.join(srv.base_dir, "sessions", deal_id)
        info = json.loads(srv.deal_file(deal_id))
        assert list(info) == ["id", "is_demo", "stage", "stage_history", "note", "documents"]
        assert info["is_demo"] is True and info["stage_history"] == [] and info["note"] == "caf\u00e9"
        assert b"caf\\u00e9" in srv.deal_file(deal_id)
        docs = os.path.join(srv.base_dir, "sessions", deal_id, "docs")
        assert info["documents"] == [{"filename": "t12.csv", "doc_type": "t12", "path": os.path.join(docs, "t12.csv")},
                                     {"doc_type": "om", "path": docs}]
        assert sorted(os.listdir(folder)) == ["deal_info.json"]
        # Seeding fills gaps only; the firm's own files stay byte for byte.
        assert read(os.path.join(srv.base_dir, "config", "assumptions.json")) == firm_assumptions
        assert read(os.path.join(srv.base_dir, "config", "scorecard_weights.json")) == b'{"capex_burden": 1}'
        assert not os.path.exists(os.path.join(srv.base_dir, "config", "firm_profile.json"))
        ctx = os.path.join(srv.base_dir, "context")
        assert read(os.path.join(ctx, "examples", "memo.txt")) == b"firm example"
        assert read(os.path.join(ctx, "style_instructions.txt")) == b"demo style"
        lesson = os.path.join(ctx, "lessons", "deep", "l1.json")
        assert read(lesson) == b"{}" and stat.S_IMODE(os.stat(lesson).st_mode) == 0o640
        assert not os.path.exists(os.path.join(ctx, "empty"))
        # A second call seeds nothing new and still never replaces.
        put(srv.base_dir, "context/style_instructions.txt", "firm style")
        assert create(srv)[0] == 200
        assert read(os.path.join(ctx, "style_instructions.txt")) == b"firm style"
    finally:
        srv.stop()


def test_docs_tree_merge_modes_and_broken_record():
    srv = Server(program_dir=True)
    try:
        demo = os.path.join(srv.program_dir, "demo")
        put(demo, "docs/rr.csv", "a,b\n1,2\n", mode=0o600)
        put(demo, "docs/sub/notes.txt", "nested")
        os.utime(os.path.join(demo, "docs", "rr.csv"), ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
        put(demo, "analysis.json", '{"full_text": "x",   "sections": {}}')
        put(demo, "deal_info.json", json.dumps({"id": "s", "documents": [{"filename": "rr.csv"}]}))
        srv.start()
        st, body = create(srv)
        assert st == 200, body
        deal_id = json.loads(body)["dealId"]
        folder = os.path.join(srv.base_dir, "sessions", deal_id)
        copy = os.path.join(folder, "docs", "rr.csv")
        st_copy = os.stat(copy)  # before any read, which may move the access time
        assert read(copy) == b"a,b\n1,2\n" and read(os.path.join(folder, "docs", "sub", "notes.txt")) == b"nested"
        assert stat.S_IMODE(st_copy.st_mode) == 0o600
        assert (st_copy.st_atime_ns, st_copy.st_mtime_ns) == (1_600_000_000_123_456_789, 1_500_000_000_987_654_321)
        assert read(os.path.join(folder, "analysis.json")) == b'{"full_text": "x",   "sections": {}}'
        assert not os.path.exists(os.path.join(folder, "parsed.json"))
        # A broken sample record fails; the new folder and its docs stay without a record.
        put(demo, "deal_info.json", "{not json")
        st, body = create(srv)
        assert (st, body) == (500, b"Internal Server Error")
        left = [n for n in os.listdir(os.path.join(srv.base_dir, "sessions")) if n != deal_id]
        assert len(left) == 1 and left[0].startswith("demo-")
        assert os.listdir(os.path.join(srv.base_dir, "sessions", left[0])) == ["docs"]
        assert srv.get_json("/api/deals")[1] == [json.loads(srv.deal_file(deal_id))]
    finally:
        srv.stop()
