"""Firm configuration, the modes listing and the deal assumption endpoints."""
import json
import os
import stat
import threading

import pytest

from tolvane_server import Server

ENV_KEY = "sk-env-key-0123456789WXYZ"

DEFAULT_WEIGHTS = {"income_quality": 3, "expense_risk": 3, "market_conditions": 3, "capex_burden": 3,
                   "returns_profile": 3, "broker_reliability": 3}

MODE_DEFAULTS = [
    ("vacancy_rate", "0.05"), ("vacancy_stress", "0.1"), ("management_fee_pct", "0.045"),
    ("reserves_per_unit", "300"), ("expense_ratio_low", "0.35"), ("expense_ratio_high", "0.55"),
    ("hold_period_years", "5"), ("exit_cap_spread_bps", "25"), ("annual_rent_growth", "0.025"),
    ("annual_rent_growth_bear", "0.0"), ("annual_rent_growth_bull", "0.04"),
    ("annual_expense_growth", "0.03"), ("acquisition_cost_pct", "0.0125"),
    ("disposition_cost_pct", "0.0175"),
]


def mask(key):
    return "*" * len(key) if len(key) <= 4 else "*" * (len(key) - 4) + key[-4:]


@pytest.fixture
def srv():
    with Server(env={"ANTHROPIC_API_KEY": ENV_KEY}) as s:
        yield s


def path_in(srv, *parts):
    return os.path.join(srv.base_dir, *parts)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stored_profile(srv):
    return json.loads(read_bytes(path_in(srv, "config", "firm_profile.json")))


def all_files(root):
    out = []
    for d, _, files in os.walk(root):
        out.extend(os.path.relpath(os.path.join(d, n), root) for n in files)
    return sorted(out)


# ---- the configuration answer and the key ------------------------------------

def test_empty_workspace_answer_with_environment_key(srv):
    st, _, body = srv.request("GET", "/api/config")
    assert st == 200
    expected = {"firm_name": "", "api_key": mask(ENV_KEY), "model": "claude-sonnet-4-5",
                "assumption_overrides": {}, "example_excerpts": [], "style_instructions": "", "lessons": [],
                "has_context_files": False, "scorecard_weights": DEFAULT_WEIGHTS, "template_files": []}
    assert body == json.dumps(expected, separators=(",", ":")).encode()
    # Reading the configuration writes nothing.
    assert all_files(path_in(srv, "config")) == []


@pytest.mark.parametrize("key", ["sk-ant-api03-secretvalue-9876", "abcd", "abc", "ключ-Ω-секрет-✓🔑12"])
def test_key_masked_everywhere_and_stored_owner_only(srv, key):
    assert srv.post_json("/api/config", {"firm_name": "Ostrand Capital", "api_key": key, "model": "m-1"}) \
        == (200, {"ok": True})
    assert list(stored_profile(srv).items()) == [("firm_name", "Ostrand Capital"), ("api_key", key),
                                                 ("model", "m-1")]
    st, _, body = srv.request("GET", "/api/config")
    shown = json.loads(body)
    assert shown["api_key"] == mask(key) and len(shown["api_key"]) == len(key)
    assert shown["firm_name"] == "Ostrand Capital" and shown["model"] == "m-1"
    if len(key) > 4:
        assert key.encode() not in body
    mode = stat.S_IMODE(os.stat(path_in(srv, "config", "firm_profile.json")).st_mode)
    assert mode == 0o600
    # The key lives in the profile alone: not in the console, not in any other file.
    assert key not in srv.log()
    for rel in all_files(srv.base_dir):
        if rel != os.path.join("config", "firm_profile.json"):
            assert key.encode() not in read_bytes(path_in(srv, rel)), rel


def test_masked_key_round_trip_and_environment_fallback(srv):
    key = "sk-profile-key-ABCDEFGH"
    srv.post_json("/api/config", {"firm_name": "F", "api_key": key})
    # Echoing the masked form keeps the stored key.
    assert srv.post_json("/api/config", {"firm_name": "G", "api_key": mask(key)})[0] == 200
    assert stored_profile(srv) == {"firm_name": "G", "api_key": key, "model": "claude-sonnet-4-5"}
    assert srv.get_json("/api/config")[1]["api_key"] == mask(key)
    # An empty key is stored as such; the environment then supplies one.
    srv.post_json("/api/config", {"firm_name": "G", "api_key": ""})
    assert stored_profile(srv)["api_key"] == ""
    assert srv.get_json("/api/config")[1]["api_key"] == mask(ENV_KEY)
    # Echoing the environment key's masked form keeps the stored key empty.
    srv.post_json("/api/config", {"firm_name": "H", "api_key": mask(ENV_KEY)})
    assert stored_profile(srv)["api_key"] == ""
    assert srv.get_json("/api/config")[1]["api_key"] == mask(ENV_KEY)
    # A profile with an explicitly empty model keeps it.
    srv.post_json("/api/config", {"model": ""})
    assert srv.get_json("/api/config")[1]["model"] == ""


def test_profile_that_was_world_readable_becomes_owner_only(srv):
    profile = path_in(srv, "config", "firm_profile.json")
    with open(profile, "w") as f:
        json.dump({"firm_name": "Old", "api_key": "sk-old-key-1111", "model": "x"}, f)
    os.chmod(profile, 0o644)
    assert srv.post_json("/api/config", {"firm_name": "New", "api_key": "sk-new-key-2222"})[0] == 200
    assert stat.S_IMODE(os.stat(profile).st_mode) == 0o600
    assert stored_profile(srv)["api_key"] == "sk-new-key-2222"
    assert "sk-new-key-2222" not in srv.log()


def test_dotenv_key_in_program_folder():
    s = Server(program_dir=True)
    with open(os.path.join(s.program_dir, ".env"), "w") as f:
        f.write("# firm secrets\n\nno equals sign here\nANTHROPIC_API_KEY = b = c\nANTHROPIC_API_KEY=second\n")
    try:
        s.start()
        st, cfg = s.get_json("/api/config")
        assert st == 200 and cfg["api_key"] == mask("b = c") == "* = c"
        assert "b = c" not in s.log()
    finally:
        s.stop()


def test_profile_bodies_refused_without_writing(srv):
    for body in [None, b"{", b"[]", json.dumps({"firm_name": 5}).encode(),
                 json.dumps({"assumptions": [1]}).encode()]:
        st, _, data = srv.request("POST", "/api/config", body=body, headers={"content-type": "application/json"})
        assert st == 422, body
        assert isinstance(json.loads(data)["detail"], list)
    assert all_files(path_in(srv, "config")) == []


def test_firm_assumptions_kept_replaced_or_cleared(srv):
    file = path_in(srv, "config", "assumptions.json")
    srv.post_json("/api/config", {"assumptions": {"vacancy_rate": 0.07, "hold_period_years": 7}})
    assert read_bytes(file) == b'{\n  "vacancy_rate": 0.07,\n  "hold_period_years": 7\n}'
    for body in [{"firm_name": "A"}, {"firm_name": "A", "assumptions": None}]:
        srv.post_json("/api/config", body)
        assert srv.get_json("/api/config")[1]["assumption_overrides"] == {"vacancy_rate": 0.07,
                                                                          "hold_period_years": 7}
    srv.post_json("/api/config", {"assumptions": {}})
    assert read_bytes(file) == b"{}"
    assert srv.get_json("/api/config")[1]["assumption_overrides"] == {}


# ---- context files, style, lessons, weights -----------------------------------

@pytest.mark.parametrize("client_name,kind,stored", [
    ("reports/q3/memo.txt", "examples", "memo.txt"),
    ("../../../evil.txt", "examples", "evil.txt"),
    ("/etc/passwd", "templates", "passwd"),
    ("a/./b/../c.docx", "templates", "c.docx"),
    ("./x//y.txt/", "examples", "y.txt"),
    ("..\\..\\win.txt", "examples", "..\\..\\win.txt"),
])
def test_context_upload_cut_to_last_component(srv, client_name, kind, stored):
    st, ans = srv.upload("/api/config/context", client_name, b"content", {"context_type": kind})
    assert st == 200 and ans == {"ok": True, "filename": client_name}
    assert all_files(srv.base_dir) == [os.path.join("context", kind, stored)]
    assert read_bytes(path_in(srv, "context", kind, stored)) == b"content"


def test_context_upload_refusals_write_nothing(srv):
    cases = [
        ("memo.txt", {"context_type": "lessons"}, 400),
        ("memo.txt", {"context_type": "../config"}, 400),
        ("memo.txt", {}, 422),
        (None, {"context_type": "examples"}, 422),
        ("..", {"context_type": "examples"}, 400),
        ("a/b/..", {"context_type": "templates"}, 400),
        ("./", {"context_type": "examples"}, 400),
        ("", {"context_type": "examples"}, 400),
    ]
    for name, fields, status in cases:
        st, ans = srv.upload("/api/config/context", name, b"x", fields)
        assert st == status, (name, fields)
        if status == 400:
            bad_type = name == "memo.txt"
            assert ans == {"detail": "context_type must be 'examples' or 'templates'" if bad_type
                           else "Invalid file name"}, name
    assert all_files(srv.base_dir) == []
    # Nothing landed next to the data directory either.
    assert sorted(os.listdir(os.path.dirname(srv.base_dir))) == ["data"]


def test_examples_and_templates_listing(srv):
    long_text = "é" * 9999 + "✓🔑" + "tail"
    files = [("examples", "b.txt", long_text.encode()), ("examples", "a.txt", b""),
             ("examples", "notes.TXT", b"upper"), ("examples", "notes.md", b"md"),
             ("examples", "Z.txt", b"capital first"),
             ("templates", "memo.docx", b"d"), ("templates", "model.XLSX", b"x"), ("templates", "m.pdf", b"p"),
             ("templates", "old.doc", b"o"), ("templates", "b.xlsx", b"x"), ("templates", "x.pdf.bak", b"b")]
    for kind, name, data in files:
        assert srv.upload("/api/config/context", name, data, {"context_type": kind})[0] == 200
    # Replacing a file keeps one entry with the new content.
    srv.upload("/api/config/context", "deep/Z.txt", b"replaced", {"context_type": "examples"})
    cfg = srv.get_json("/api/config")[1]
    assert cfg["example_excerpts"] == [{"filename": "Z.txt", "excerpt": "replaced"},
                                       {"filename": "a.txt", "excerpt": ""},
                                       {"filename": "b.txt", "excerpt": "é" * 9999 + "✓"}]
    assert cfg["template_files"] == [{"filename": "b.xlsx", "type": "xlsx"}, {"filename": "m.pdf", "type": "pdf"},
                                     {"filename": "memo.docx", "type": "docx"}]
    assert cfg["has_context_files"] is True


@pytest.mark.parametrize("text,has_files", [("   \n\t\n  ", False), ("", False), ("Use bullet points.\n", True)])
def test_style_text(srv, text, has_files):
    assert srv.post_json("/api/config/style", {"text": text}) == (200, {"ok": True})
    assert read_bytes(path_in(srv, "context", "style_instructions.txt")) == text.encode()
    cfg = srv.get_json("/api/config")[1]
    assert cfg["style_instructions"] == text and cfg["has_context_files"] is has_files


def test_style_and_weights_bodies_refused(srv):
    for path, body in [("/api/config/style", {}), ("/api/config/style", {"text": 3}),
                       ("/api/config/scorecard-weights", {}),
                       ("/api/config/scorecard-weights", {"weights": [3]}),
                       ("/api/config/scorecard-weights", {"weights": {"income_quality": 2.5}}),
                       ("/api/config/scorecard-weights", {"weights": {"income_quality": "high"}})]:
        st, ans = srv.post_json(path, body)
        assert st == 422 and isinstance(ans["detail"], list), (path, body)
    st, ans = srv.post_json("/api/config/scorecard-weights", {"weights": {"a": 1, "b": 2.5, "c": None}})
    assert st == 422 and [p["loc"] for p in ans["detail"]] == [["body", "weights", "b"], ["body", "weights", "c"]]
    assert all_files(srv.base_dir) == []


def test_weights_stored_as_sent(srv):
    weights = {"zeta_unknown": 9, "income_quality": 1, "returns_profile": 0}
    assert srv.post_json("/api/config/scorecard-weights", {"weights": weights}) == (200, {"ok": True})
    assert read_bytes(path_in(srv, "config", "scorecard_weights.json")) == \
        b'{\n  "zeta_unknown": 9,\n  "income_quality": 1,\n  "returns_profile": 0\n}'
    _, _, body = srv.request("GET", "/api/config")
    assert b'"scorecard_weights":{"zeta_unknown":9,"income_quality":1,"returns_profile":0}' in body


def test_lessons_listed_in_file_name_order(srv):
    lessons = path_in(srv, "context", "lessons")
    for lid in ["f00dbeef", "0a1b2c3d", "9999aaaa"]:
        with open(os.path.join(lessons, lid + ".json"), "w") as f:
            json.dump({"id": lid, "created": "2025-01-01T00:00:00+00:00", "category": "general",
                       "correction": "fix " + lid, "original_output": "a", "corrected_output": "b"}, f)
    with open(os.path.join(lessons, "notes.txt"), "w") as f:
        f.write("not a lesson")
    cfg = srv.get_json("/api/config")[1]
    assert [l["id"] for l in cfg["lessons"]] == ["0a1b2c3d", "9999aaaa", "f00dbeef"]
    assert list(cfg["lessons"][0]) == ["id", "created", "category", "correction", "original_output",
                                       "corrected_output"]
    assert cfg["has_context_files"] is True


# ---- malformed configuration ---------------------------------------------------

@pytest.mark.parametrize("rel,content", [
    ("config/firm_profile.json", b'{"firm_name": "A", "api_key": "sk-broken-secret-777"'),
    ("config/assumptions.json", b"[1, 2]"),
    ("config/scorecard_weights.json", b"{oops}"),
    ("context/lessons/abc12345.json", b"not json"),
    ("context/examples/folder.txt", None),
])
def test_malformed_configuration_fails_loudly_and_stays(srv, rel, content):
    target = path_in(srv, *rel.split("/"))
    if content is None:
        os.makedirs(target)
    else:
        with open(target, "wb") as f:
            f.write(content)
    deal = srv.create_deal(property_name="P")
    requests = [("GET", "/api/config", None), ("GET", "/api/deals/%s/assumptions" % deal["id"], None),
                ("POST", "/api/config", {"firm_name": "X", "api_key": "sk-new-secret-888"})]
    for method, path, body in requests:
        st, hdrs, data = srv.request(method, path, json_body=body)
        assert (st, data) == (500, b"Internal Server Error"), path
    if content is None:
        assert os.path.isdir(target)
    else:
        assert read_bytes(target) == content
    assert not os.path.exists(path_in(srv, "config", "firm_profile.json")) or rel.endswith("firm_profile.json")
    log = srv.log()
    assert os.path.basename(rel) in log
    assert "sk-broken-secret-777" not in log and "sk-new-secret-888" not in log


# ---- modes ---------------------------------------------------------------------

def test_modes_listing(srv):
    st, _, body = srv.request("GET", "/api/modes")
    assert st == 200
    modes = json.loads(body)
    assert [list(m) for m in modes] == [["name", "display_name", "available", "supported_doc_types",
                                         "required_doc_types"]] * 4
    assert [(m["name"], m["display_name"], m["available"]) for m in modes] == [
        ("multifamily", "Multifamily", True), ("industrial", "Industrial", False),
        ("office", "Office", False), ("retail", "Retail", False)]
    assert all(m["supported_doc_types"] == [] and m["required_doc_types"] == [] for m in modes[1:])
    assert set(modes[0]["required_doc_types"]) <= set(modes[0]["supported_doc_types"])
    assert modes[0]["supported_doc_types"]


# ---- deal assumptions ------------------------------------------------------------

def effective_bytes(key, value, source, mode_default, firm_default):
    return ('"%s":{"value":%s,"source":"%s","mode_default":%s,"firm_default":%s}'
            % (key, value, source, mode_default, firm_default)).encode()


def test_mode_defaults_listed_in_order_with_their_kinds(srv):
    deal = srv.create_deal()
    st, _, body = srv.request("GET", "/api/deals/%s/assumptions" % deal["id"])
    assert st == 200
    assert body == b"{" + b",".join(effective_bytes(k, v, "mode", v, v) for k, v in MODE_DEFAULTS) + b"}"


def test_deal_and_firm_layers(srv):
    srv.post_json("/api/config", {"assumptions": {"vacancy_rate": 0.07, "annual_rent_growth": 0.03,
                                                  "hold_period_years": None, "exit_cap_spread_bps": 0,
                                                  "not_a_mode_key": 1}})
    deal = srv.create_deal()
    url = "/api/deals/%s/assumptions" % deal["id"]
    assert srv.post_json(url, {"disposition_cost_pct": 0.02, "annual_rent_growth": 0, "vacancy_rate": None,
                               "custom_key": "x", "reserves_per_unit": 250.0}, method="PATCH") \
        == (200, {"ok": True})
    st, _, body = srv.request("GET", url)
    eff = json.loads(body)
    assert list(eff) == [k for k, _ in MODE_DEFAULTS]
    expected = [
        effective_bytes("vacancy_rate", "0.07", "firm", "0.05", "0.07"),            # deal null falls back
        effective_bytes("reserves_per_unit", "250.0", "deal", "300", "300"),
        effective_bytes("hold_period_years", "5", "mode", "5", "5"),                 # firm null is no override
        effective_bytes("exit_cap_spread_bps", "0", "firm", "25", "0"),              # firm zero is one
        effective_bytes("annual_rent_growth", "0", "deal", "0.025", "0.03"),         # deal zero wins
        effective_bytes("disposition_cost_pct", "0.02", "deal", "0.0175", "0.0175"),
    ]
    for piece in expected:
        assert piece in body, piece
    # Stored as sent, in body order, null and unknown keys kept.
    info = json.loads(srv.deal_file(deal["id"]))
    assert list(info["deal_assumptions"].items()) == [
        ("disposition_cost_pct", 0.02), ("annual_rent_growth", 0), ("vacancy_rate", None),
        ("custom_key", "x"), ("reserves_per_unit", 250.0)]
    # An existing key keeps its place; a new one goes last.
    srv.post_json(url, {"overrides": {"new_key": True, "annual_rent_growth": 0.01}}, method="PATCH")
    info = json.loads(srv.deal_file(deal["id"]))
    assert list(info["deal_assumptions"].items()) == [
        ("disposition_cost_pct", 0.02), ("annual_rent_growth", 0.01), ("vacancy_rate", None),
        ("custom_key", "x"), ("reserves_per_unit", 250.0), ("new_key", True)]


def test_overrides_wrapper_and_plain_body_store_the_same(srv):
    changes = {"vacancy_rate": 0.06, "hold_period_years": 10}
    stored = []
    for body in [{"overrides": changes}, changes, {"overrides": changes, "vacancy_rate": 0.99}]:
        deal = srv.create_deal()
        srv.post_json("/api/deals/%s/assumptions" % deal["id"], body, method="PATCH")
        stored.append(json.loads(srv.deal_file(deal["id"]))["deal_assumptions"])
    assert stored == [changes] * 3


def test_patch_appends_missing_map_and_empty_patch_rewrites(srv):
    deal = srv.create_deal(property_name="P")
    path = path_in(srv, "sessions", deal["id"], "deal_info.json")
    info = json.loads(read_bytes(path))
    del info["deal_assumptions"]
    with open(path, "w") as f:
        json.dump(info, f)
    srv.post_json("/api/deals/%s/assumptions" % deal["id"], {}, method="PATCH")
    info2 = json.loads(read_bytes(path))
    assert list(info2) == list(info) + ["deal_assumptions"] and info2["deal_assumptions"] == {}
    assert read_bytes(path).startswith(b'{\n  "id": ')


def test_assumption_refusals(srv):
    deal = srv.create_deal()
    url = "/api/deals/%s/assumptions" % deal["id"]
    before = srv.deal_file(deal["id"])
    for body in [b"[1]", b"3", b"{bad", None, json.dumps({"overrides": None}).encode(),
                 json.dumps({"overrides": [1, 2]}).encode(), json.dumps({"overrides": 5}).encode()]:
        st, _, data = srv.request("PATCH", url, body=body, headers={"content-type": "application/json"})
        assert st == 422, body
    assert srv.deal_file(deal["id"]) == before
    for method, body in [("GET", None), ("PATCH", {"a": 1})]:
        for deal_id in ["nope", "..", "x%2F..%2F.."]:
            st, _, data = srv.request(method, "/api/deals/%s/assumptions" % deal_id, json_body=body)
            assert (st, data) == (404, b'{"detail":"Deal not found"}'), (method, deal_id)


@pytest.mark.parametrize("mode,in_catalogue", [
    ("office", True),
    ("retail", True),
    ("Multifamily", False),
    ("", False),
])
def test_deal_mode_lookup(srv, mode, in_catalogue):
    deal = srv.create_deal(mode=mode)
    path = "/api/deals/%s/assumptions" % deal["id"]
    st, _, data = srv.request("GET", path)
    assert st == 200, data
    if in_catalogue:
        assert data == b"{}"
    # The PATCH stores whatever the mode.
    assert srv.post_json(path, {"k": 1}, method="PATCH")[0] == 200
    st, answer = srv.get_json(path)
    assert st == 200
    if in_catalogue:
        # A catalogued mode lists its own defaults only: none here.
        assert answer == {}
    else:
        # A mode outside the catalogue has no defaults: the deal's and the
        # firm's own layers are listed.
        assert answer["k"] == {"value": 1, "source": "deal", "mode_default": None, "firm_default": None}
        assert all(e["mode_default"] is None for e in answer.values())


def test_deal_without_mode_field_is_multifamily(srv):
    deal = srv.create_deal()
    path = path_in(srv, "sessions", deal["id"], "deal_info.json")
    info = json.loads(read_bytes(path))
    del info["mode"]
    del info["deal_assumptions"]
    with open(path, "w") as f:
        json.dump(info, f)
    eff = srv.get_json("/api/deals/%s/assumptions" % deal["id"])[1]
    assert list(eff) == [k for k, _ in MODE_DEFAULTS]


def test_overlapping_patches_and_uploads_all_survive(srv):
    deal = srv.create_deal(property_name="Busy")
    url = "/api/deals/%s/assumptions" % deal["id"]
    errors = []

    def patcher(i):
        try:
            for j in range(8):
                st, _ = srv.post_json(url, {"k_%d_%d" % (i, j): j}, method="PATCH")
                assert st == 200
        except Exception as e:  # reported after join
            errors.append(e)

    def uploader(i):
        try:
            for j in range(8):
                st, _ = srv.upload("/api/deals/%s/upload" % deal["id"], "doc_%d_%d.txt" % (i, j), b"data")
                assert st == 200
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=f, args=(i,)) for i in range(4) for f in (patcher, uploader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    info = json.loads(srv.deal_file(deal["id"]))
    assert set(info["deal_assumptions"]) == {"k_%d_%d" % (i, j) for i in range(4) for j in range(8)}
    assert sorted(d["filename"] for d in info["documents"]) == \
        sorted("doc_%d_%d.txt" % (i, j) for i in range(4) for j in range(8))
    assert info["stage"] == "underwriting"
