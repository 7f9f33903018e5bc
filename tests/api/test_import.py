"""Rent rolls and T12 statements imported from their tables, without the model:
every file of tests/support/import_fixtures.py through upload and
POST /api/deals/{id}/import, the preview, the replacement of a model's
reading, and the `tolvane import` command."""
import difflib
import json
import os
import re
import subprocess
import sys

import pytest

from tolvane_server import BIN, Server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import import_fixtures  # noqa: E402

RECORD_KEYS = ["doc_type", "parsed", "source_refs", "raw", "tokens", "filename", "import"]
MONEY = ("in_place_rent", "market_rent", "concession", "other_charges")
INCOME = ["gross_potential_rent", "loss_to_vacancy", "concessions", "other_income", "effective_gross_income"]
EXPENSES = ["management_fee", "insurance", "property_tax", "repairs_maintenance", "utilities", "other"]


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


@pytest.fixture(scope="module")
def files(srv):
    folder = os.path.join(srv.tmp, "files")
    cases = import_fixtures.build(folder)
    for c in cases:
        with open(os.path.join(folder, c["name"]), "rb") as f:
            c["bytes"] = f.read()
        c["path"] = os.path.join(folder, c["name"])
    return {c["name"]: c for c in cases}


def case_names(kind):
    # The names are fixed by the generator; listing them here keeps the test ids readable.
    rr = ["rent_roll_%s.%s" % (fam, form) for fam in ("plain", "charges", "bldg", "columns", "renewals")
          for form in ("xlsx", "csv", "pdf")] + ["rent_roll_bldg.xlsm"]
    t12 = ["t12_%s.%s" % (v, form) for v in ("accounts", "fiscal") for form in ("xlsx", "csv", "pdf")]
    t12.append("t12_trend.csv")
    bad = ["rent_roll_notes.csv", "t12_two_months.csv"]
    return {"rent_roll": rr, "t12": t12, "unreadable": bad}[kind]


def parsed_records(srv, deal_id):
    path = os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return json.loads(f.read())


def upload(srv, deal_id, case):
    st, body = srv.upload("/api/deals/%s/upload" % deal_id, case["name"], case["bytes"],
                          fields={"doc_type": case["doc_type"]})
    assert st == 200, body
    return body


def imported(srv, files, name):
    """A new deal with the file uploaded and imported; returns (deal id,
    upload answer, import answer, records of parsed.json)."""
    case = files[name]
    deal_id = srv.create_deal(property_name="Import " + name)["id"]
    up = upload(srv, deal_id, case)
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [name]})
    assert st == 200, answer
    return deal_id, up, answer, parsed_records(srv, deal_id)


def money_diff(a, b):
    return a is None or b is None or abs(a - b) > 0.005


def unit_mismatches(got_units, want_units):
    """Every unit missing or extra, and every field that differs, as
    'unit 101 status: expected x, got y'. Units are aligned by their ids in
    order, so one missing unit does not make every later one differ."""
    out = []
    got_ids = [str(u.get("unit_number")) for u in got_units]
    want_ids = [u["unit_number"] for u in want_units]
    pairs = []
    for op, a1, a2, b1, b2 in difflib.SequenceMatcher(a=want_ids, b=got_ids, autojunk=False).get_opcodes():
        if op == "equal":
            pairs += zip(want_units[a1:a2], got_units[b1:b2])
            continue
        for w in want_units[a1:a2]:
            out.append("unit %s missing" % w["unit_number"])
        for g in got_units[b1:b2]:
            out.append("unit %s read but not a unit of the report (%s)" % (g.get("unit_number"), g.get("ref")))
    for w, g in pairs:
        for field, want in w.items():
            got = g.get(field, "<missing>")
            if field in MONEY and isinstance(got, (int, float)) and not isinstance(got, bool):
                bad = money_diff(got, want)
            elif field == "sqft" and isinstance(got, (int, float)) and want is not None:
                bad = abs(got - want) > 1e-9
            else:
                bad = got != want
            if bad:
                out.append("unit %s %s: expected %r, got %r" % (w["unit_number"], field, want, got))
    return out


def series_mismatches(label, got, want):
    if not isinstance(got, list) or len(got) != len(want):
        return ["%s: expected %r, got %r" % (label, want, got)]
    return ["%s[%d]: expected %.2f, got %r" % (label, i, w, g) for i, (g, w) in enumerate(zip(got, want))
            if not isinstance(g, (int, float)) or abs(g - w) > 0.005]


def check_record_form(rec, name, doc_type):
    assert list(rec) == RECORD_KEYS
    assert rec["doc_type"] == doc_type and rec["filename"] == name
    assert rec["tokens"] == {"input": 0, "output": 0}
    assert rec["import"]["method"] == "import"
    assert rec["raw"]["file_type"] == name.rsplit(".", 1)[1].replace("xlsm", "xlsx")
    for key in ("ties", "excluded", "unmapped", "warnings"):
        assert isinstance(rec["import"][key], list), key
    layout = rec["import"]["layout"]
    # Each header row by its 1-based row number and the ref of its first cell.
    assert layout["header_rows"], layout
    for h in layout["header_rows"]:
        assert isinstance(h["row"], int) and h["row"] >= 1 and h["ref"].endswith("A%d" % h["row"]), h
    for field, col in layout["columns"].items():
        assert re.fullmatch(r"[A-Z]{1,3}", col["column"]) and isinstance(col["header"], str), (field, col)


def letters_to_index(letters):
    return sum((ord(ch) - 64) * 26 ** i for i, ch in enumerate(reversed(letters))) - 1


def failed_ties(rec):
    return [t for t in rec["import"]["ties"] if t["ok"] is not True]


def test_every_generated_file_is_tested(files):
    named = case_names("rent_roll") + case_names("t12") + case_names("unreadable") + ["rent_roll_table.docx"]
    assert sorted(named) == sorted(files)


# ---- every rent roll ------------------------------------------------------------

@pytest.mark.parametrize("name", case_names("rent_roll"))
def test_rent_roll_reads_every_unit(srv, files, name):
    case = files[name]
    deal_id, up, answer, records = imported(srv, files, name)
    want = case["expect"]

    # The upload answer keeps its form; the import is its own request.
    assert list(up) == ["ok", "filename", "doc_type"]
    assert answer["skipped"] == [] and [s["filename"] for s in answer["imported"]] == [name]

    assert [r["filename"] for r in records] == [name]
    rec = records[0]
    check_record_form(rec, name, "rent_roll")
    parsed = rec["parsed"]
    problems = unit_mismatches(parsed["units"], want["units"])
    summary = parsed["summary"]
    for key, value in want["summary"].items():
        tol = 0.05 if key == "occupancy_rate" else 0.005
        if not isinstance(summary.get(key), (int, float)) or abs(summary[key] - value) > tol:
            problems.append("summary %s: expected %r, got %r" % (key, value, summary.get(key)))
    assert not problems, "\n".join(problems)

    # Each unit points at its own row: that row holds the unit id in the unit column.
    form = case["form"]
    unit_col = letters_to_index(rec["import"]["layout"]["columns"]["unit"]["column"])
    for u in parsed["units"]:
        ref = u["ref"]
        if form == "pdf":
            assert re.fullmatch(r"page \d+![A-Z]+\d+", ref), ref
            continue
        m = re.fullmatch(r"(?:(.+)!)?([A-Z]+)(\d+)", ref)
        assert m and (m.group(1) is not None) == (form != "csv"), ref
        rows = rec["raw"]["rows"] if form == "csv" else next(
            s["rows"] for s in rec["raw"]["sheets"] if s["name"] == m.group(1))
        assert str(rows[int(m.group(3)) - 1][unit_col]).strip() == u["unit_number"], ref

    # The report's own total row ties to the units read.
    ties = rec["import"]["ties"]
    assert ties and not failed_ties(rec), ties
    s = answer["imported"][0]
    assert s["doc_type"] == "rent_roll" and s["units"] == len(want["units"])
    assert s["occupied_units"] == want["summary"]["occupied_units"]
    assert abs(s["monthly_market_rent"] - sum(u["market_rent"] for u in want["units"])) < 0.005
    assert abs(s["monthly_in_place_rent"] - sum(u["in_place_rent"] for u in want["units"])) < 0.005
    assert s["ties"] == ties
    assert s["excluded_count"] == len(rec["import"]["excluded"])
    assert s["unmapped_count"] == len(rec["import"]["unmapped"])


def test_rent_roll_rows_left_out_are_listed_with_reasons(srv, files):
    """The charge-row report: the summary block and the applicants listed
    after the units are left out, each with its cell and a reason."""
    _, _, _, records = imported(srv, files, "rent_roll_charges.csv")
    rec = records[0]
    excluded = rec["import"]["excluded"]
    assert all(re.fullmatch(r"[A-Z]+\d+", e["ref"]) and e["reason"] for e in excluded), excluded
    rows = rec["raw"]["rows"]
    refs = {int(re.sub(r"^[A-Z]+", "", e["ref"])) for e in excluded}
    # Every row from the "Future Residents/Applicants" title on (blank rows aside) is excluded.
    start = next(i for i, r in enumerate(rows) if r and r[0] == "Future Residents/Applicants" and len(
        [c for c in r if c]) == 1)
    for i in range(start, len(rows)):
        if any(c.strip() for c in rows[i]):
            assert i + 1 in refs, rows[i]
    # The total row is among them too.
    total = next(i for i, r in enumerate(rows) if r and r[0] == "Total")
    assert total + 1 in refs


# ---- one report in three forms; the move-in date --------------------------------------

@pytest.mark.parametrize("family", ["plain", "charges", "bldg", "columns", "renewals"])
def test_every_form_of_a_report_reads_the_same_units(files, family):
    """The workbook, the CSV file and the PDF of one report give the same
    units, each but for the row it came from. In the renewals PDF, "Deposit"
    and "Lease From" are printed a word space apart over a column that few
    rows fill: the lease start is still its own column, not the move-in."""
    units, records = {}, {}
    for form in ("xlsx", "csv", "pdf"):
        p = run_cli(files["rent_roll_%s.%s" % (family, form)]["path"], "--type", "rent_roll")
        assert p.returncode == 0, p.stderr
        records[form] = json.loads(p.stdout)
        units[form] = [{k: v for k, v in u.items() if k != "ref"} for u in records[form]["parsed"]["units"]]
    assert units["pdf"] == units["xlsx"] and units["csv"] == units["xlsx"]
    if family == "renewals":
        columns = records["pdf"]["import"]["layout"]["columns"]
        assert (columns["lease_start"]["header"], columns["move_in"]["header"]) == ("Lease From", "Move-in")
        assert {"label": "Deposit", "ref": "page 1!H1"} in records["pdf"]["import"]["unmapped"]
        u103 = next(u for u in units["pdf"] if u["unit_number"] == "103")
        assert (u103["lease_start"], u103["lease_end"]) == ("2024-12-01", "2025-11-30")


@pytest.mark.parametrize("name,move_in_header", [
    ("rent_roll_charges.xlsx", "Move In"),  # "Move" over "In", two header rows
    ("rent_roll_charges.pdf", "Move In"),
    ("rent_roll_bldg.csv", "Move-In"),
    ("rent_roll_renewals.pdf", None),  # a lease-start column beside the move-in one
    ("rent_roll_plain.xlsx", None),
])
def test_move_in_for_the_lease_start_is_a_warning_of_the_import_and_the_preview(srv, files, name, move_in_header):
    want = ["Lease start taken from " + move_in_header] if move_in_header else []

    def lease_start_warnings(warnings):
        return [w for w in warnings if w.startswith("Lease start")]

    deal_id, _, answer, records = imported(srv, files, name)
    assert lease_start_warnings(records[0]["import"]["warnings"]) == want
    assert lease_start_warnings(answer["imported"][0]["warnings"]) == want
    st, preview = srv.get_json("/api/deals/%s/import/%s" % (deal_id, name))
    assert st == 200, preview
    assert lease_start_warnings(preview["summary"]["warnings"]) == want
    assert lease_start_warnings(preview["record"]["import"]["warnings"]) == want


# ---- every T12 ------------------------------------------------------------------

@pytest.mark.parametrize("name", case_names("t12"))
def test_t12_reads_every_category(srv, files, name):
    want = files[name]["expect"]
    deal_id, up, answer, records = imported(srv, files, name)
    assert list(up) == ["ok", "filename", "doc_type"]
    assert [r["filename"] for r in records] == [name]
    rec = records[0]
    check_record_form(rec, name, "t12")
    parsed = rec["parsed"]
    assert list(parsed)[:5] == ["months", "income", "expenses", "noi", "lines"]
    problems = [] if parsed["months"] == want["months"] else [
        "months: expected %r, got %r" % (want["months"], parsed["months"])]
    for cat in INCOME:
        problems += series_mismatches("income." + cat, parsed["income"].get(cat), want["income"][cat])
    for cat in EXPENSES:
        problems += series_mismatches("expenses." + cat, parsed["expenses"].get(cat), want["expenses"][cat])
    problems += series_mismatches("noi", parsed["noi"], want["noi"])
    assert not problems, "\n".join(problems)

    # Nothing on the statement is lost; what lies below NOI is marked so.
    lines = parsed["lines"]
    labels = [ln["label"].strip() for ln in lines]
    missing = [label for label in want["line_labels"] if label not in labels]
    assert not missing, missing
    below = {ln["label"].strip() for ln in lines if ln["section"] == "below_noi" and ln["values"]}
    assert set(want["below_noi"]) <= below, below
    operating = set(want["line_labels"]) - set(want["below_noi"])
    assert not (below & operating), below & operating
    for ln in lines:
        assert ln["section"] in ("income", "expense", "below_noi"), ln
        if ln["section"] == "below_noi":
            assert ln["category"] is None or ln["category"] not in INCOME + EXPENSES, ln
    accounts = {ln["label"].strip(): ln["account"] for ln in lines}
    if "accounts" in name or "trend" in name:
        assert accounts["Gross Potential Rent"] == "4000-0000" and accounts["Salaries & Wages"] == "5110"

    assert rec["import"]["ties"] and not failed_ties(rec), failed_ties(rec)
    s = answer["imported"][0]
    assert s["doc_type"] == "t12" and s["months"] == want["months"]
    for cat in INCOME:
        assert abs(s["annual"]["income"][cat] - sum(want["income"][cat])) < 0.01, cat
    for cat in EXPENSES:
        assert abs(s["annual"]["expenses"][cat] - sum(want["expenses"][cat])) < 0.01, cat
    assert abs(s["annual"]["total_expenses"] - sum(sum(v) for v in want["expenses"].values())) < 0.01
    assert abs(s["noi"] - sum(want["noi"])) < 0.01


# ---- files that cannot be imported ---------------------------------------------

@pytest.mark.parametrize("name", case_names("unreadable") + ["rent_roll_table.docx"])
def test_unreadable_file_is_skipped_with_a_reason_and_nothing_written(srv, files, name):
    case = files[name]
    deal_id = srv.create_deal()["id"]
    up = upload(srv, deal_id, case)
    assert list(up) == ["ok", "filename", "doc_type"]
    assert parsed_records(srv, deal_id) is None  # an upload writes no reading
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [name]})
    assert st == 200, answer
    assert answer["imported"] == []
    assert [s["filename"] for s in answer["skipped"]] == [name]
    reason = answer["skipped"][0]["reason"]
    assert isinstance(reason, str) and reason and "\n" not in reason
    assert parsed_records(srv, deal_id) is None
    st, body = srv.get_json("/api/deals/%s/import/%s" % (deal_id, name))
    assert st == 400 and isinstance(body["detail"], str) and body["detail"], body


# ---- preview -----------------------------------------------------------------------

@pytest.mark.parametrize("name", ["rent_roll_bldg.xlsx", "t12_fiscal.csv"])
def test_preview_gives_the_record_and_writes_nothing(srv, files, name):
    deal_id, _, _, records = imported(srv, files, name)
    folder = os.path.join(srv.base_dir, "sessions", deal_id)
    before = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)
              if os.path.isfile(os.path.join(folder, f))}
    st, body = srv.get_json("/api/deals/%s/import/%s" % (deal_id, name))
    assert st == 200, body
    assert list(body) == ["record", "summary"]
    assert body["record"] == records[0]
    assert body["summary"]["filename"] == name
    after = {f: open(os.path.join(folder, f), "rb").read() for f in os.listdir(folder)
             if os.path.isfile(os.path.join(folder, f))}
    assert after == before
    st, body = srv.get_json("/api/deals/%s/import/%s" % (deal_id, "nosuch.xlsx"))
    assert (st, body) == (404, {"detail": "Document not found"})


# ---- import without a body -------------------------------------------------------

def test_import_without_body_takes_every_rent_roll_and_t12(srv, files):
    deal_id = srv.create_deal()["id"]
    for name in ("rent_roll_columns.csv", "t12_accounts.xlsx", "rent_roll_table.docx"):
        upload(srv, deal_id, files[name])
    st, body = srv.upload("/api/deals/%s/upload" % deal_id, "om.txt", b"Offering memorandum", fields={"doc_type": "om"})
    assert st == 200 and "import" not in body
    assert parsed_records(srv, deal_id) is None
    st, _, data = srv.request("POST", "/api/deals/%s/import" % deal_id)
    answer = json.loads(data)
    assert st == 200, answer
    assert [s["filename"] for s in answer["imported"]] == ["rent_roll_columns.csv", "t12_accounts.xlsx"]
    assert [s["filename"] for s in answer["skipped"]] == ["rent_roll_table.docx"]
    assert answer["skipped"][0]["reason"]
    records = parsed_records(srv, deal_id)
    assert [(r["filename"], r["doc_type"]) for r in records] == [
        ("rent_roll_columns.csv", "rent_roll"), ("t12_accounts.xlsx", "t12")]


# ---- a model's reading replaced ---------------------------------------------------

def model_record(name, doc_type, parsed):
    return {"doc_type": doc_type, "parsed": parsed, "source_refs": {}, "raw": {"file_type": "txt", "text": ""},
            "tokens": {"input": 1200, "output": 900}, "filename": name}


def write_parsed(srv, deal_id, records):
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json"), "w") as f:
        json.dump(records, f)


def test_import_replaces_the_model_reading_and_lists_differences(srv, files):
    rr, t12 = files["rent_roll_plain.csv"], files["t12_fiscal.xlsx"]
    deal_id = srv.create_deal()["id"]
    upload(srv, deal_id, rr)
    upload(srv, deal_id, t12)
    # The model missed the last unit, read one status and one rent wrong, and
    # put some of the rent in other income.
    units = [dict(u) for u in rr["expect"]["units"][:-1]]
    units[0]["status"] = "vacant"
    units[2]["in_place_rent"] += 100
    income = {k: list(v) for k, v in t12["expect"]["income"].items()}
    income["gross_potential_rent"][0] -= 500
    income["other_income"][0] += 500
    t12_parsed = {"months": t12["expect"]["months"], "income": income, "expenses": t12["expect"]["expenses"],
                  "noi": t12["expect"]["noi"]}
    other = model_record("om.pdf", "om", {"asking_price": 1})
    write_parsed(srv, deal_id, [
        model_record(rr["name"], "rent_roll", {"units": units, "summary": {}}),
        other,
        model_record(rr["name"], "rent_roll", {"units": [], "summary": {}}),
        model_record(t12["name"], "t12", t12_parsed),
    ])
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [rr["name"], t12["name"]]})
    assert st == 200, answer
    records = parsed_records(srv, deal_id)
    assert [r["filename"] for r in records] == ["om.pdf", rr["name"], t12["name"]]
    assert records[0] == other
    assert all(r["import"]["method"] == "import" for r in records[1:])

    s_rr, s_t12 = answer["imported"]
    assert list(s_rr)[-1] == "differences" and list(s_t12)[-1] == "differences"
    d = s_rr["differences"]
    n = len(rr["expect"]["units"])
    assert d["unit_count"] == {"model": n - 1, "import": n}
    first, third = rr["expect"]["units"][0], rr["expect"]["units"][2]
    found = {(x["unit_number"], x["field"]): (x["model"], x["import"]) for x in d["units"]}
    assert found[(first["unit_number"], "status")] == ("vacant", first["status"])
    m, i = found[(third["unit_number"], "in_place_rent")]
    assert abs(m - third["in_place_rent"] - 100) < 0.005 and abs(i - third["in_place_rent"]) < 0.005
    assert set(found) == {(first["unit_number"], "status"), (third["unit_number"], "in_place_rent")}, found
    cats = {c["category"].split(".")[-1]: c for c in s_t12["differences"]["categories"]}
    assert set(cats) == {"gross_potential_rent", "other_income"}, cats
    gpr = sum(t12["expect"]["income"]["gross_potential_rent"])
    assert abs(cats["gross_potential_rent"]["model"] - (gpr - 500)) < 0.01
    assert abs(cats["gross_potential_rent"]["import"] - gpr) < 0.01
    assert s_t12["differences"]["unit_count"] is None

    # Imported again over its own record: nothing to compare.
    st, again = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [rr["name"]]})
    assert st == 200 and "differences" not in again["imported"][0]
    assert [r["filename"] for r in parsed_records(srv, deal_id)] == ["om.pdf", t12["name"], rr["name"]]


# ---- the other records of parsed.json -------------------------------------------------

OTHER = {"doc_type": "om", "parsed": {"asking_price": 15250000.5, "note": "caf\u00e9 \u2014 \U0001F600",
                                      "list": [1, 2.5, 0.30000000000000004, 1e-07, {"a": None}, [], {}]},
         "source_refs": {}, "raw": {"file_type": "txt", "text": "line\nline \"quoted\" \\ tab\t \u0001 /"},
         "tokens": {"input": 1, "output": 2}, "filename": "om.pdf"}


def record_form(value):
    """The stored record form: two-space indentation, ASCII only, no final line feed."""
    return json.dumps(value, indent=2)


@pytest.mark.parametrize("stored_form", ["record form", "compact", "not ASCII", "NaN token"])
def test_import_keeps_the_other_records_and_writes_the_record_form(srv, files, stored_form):
    rr, t12 = files["rent_roll_plain.csv"], files["t12_fiscal.xlsx"]
    deal_id = srv.create_deal()["id"]
    upload(srv, deal_id, rr)
    upload(srv, deal_id, t12)
    st, _ = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [rr["name"], t12["name"]]})
    assert st == 200
    rr_record, t12_record = parsed_records(srv, deal_id)
    other = json.loads(json.dumps(OTHER))
    if stored_form == "NaN token":
        other["parsed"]["missing"] = float("nan")
    stored = [rr_record, other, t12_record]
    text = {"record form": lambda v: json.dumps(v, indent=2),
            "compact": lambda v: json.dumps(v),
            "not ASCII": lambda v: json.dumps(v, ensure_ascii=False),
            "NaN token": lambda v: json.dumps(v, indent=2)}[stored_form](stored)
    path = os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    # A name given twice is imported twice; its last record is the one kept.
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id,
                               {"filenames": [rr["name"], t12["name"], rr["name"]]})
    assert st == 200, answer
    assert [s["filename"] for s in answer["imported"]] == [rr["name"], t12["name"], rr["name"]]
    with open(path, encoding="utf-8") as f:
        after = f.read()
    records = json.loads(after)
    if stored_form == "NaN token":
        other["parsed"]["missing"] = None  # read as null, and written so
    assert records == [other, t12_record, rr_record]
    assert after == record_form(records)


def test_an_import_after_its_own_write_and_after_an_outside_change(srv, files):
    # An import finds the records of the parsed.json the last import wrote
    # without scanning it again; a file changed since, even in place, is
    # read again, and every record in it kept.
    rr, t12 = files["rent_roll_plain.csv"], files["t12_fiscal.xlsx"]
    deal_id = srv.create_deal()["id"]
    upload(srv, deal_id, rr)
    upload(srv, deal_id, t12)
    path = os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json")
    for _ in range(3):
        st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [rr["name"]]})
        assert st == 200, answer
    with open(path, encoding="utf-8") as f:
        text = f.read()
    records = json.loads(text)
    assert [r["filename"] for r in records] == [rr["name"]]
    assert text == record_form(records)
    st, preview = srv.get_json("/api/deals/%s/import/%s" % (deal_id, rr["name"]))
    assert st == 200 and preview["record"] == records[0]

    # Rewritten in place, same inode: another record before it. The import
    # replaces only its own record, which it could do without reading the
    # file if it took it for the one it wrote.
    inode = os.stat(path).st_ino
    with open(path, "r+", encoding="utf-8") as f:
        f.write(record_form([OTHER, records[0]]))
        f.truncate()
    assert os.stat(path).st_ino == inode
    for name, expected in ((rr["name"], ["om.pdf", rr["name"]]), (t12["name"], ["om.pdf", rr["name"], t12["name"]])):
        st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [name]})
        assert st == 200, answer
        with open(path, encoding="utf-8") as f:
            text = f.read()
        records = json.loads(text)
        assert [r["filename"] for r in records] == expected
        assert records[0] == OTHER
        assert text == record_form(records)

    # The index of that write serves the next import, which keeps both others.
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [t12["name"]]})
    assert st == 200, answer
    with open(path, encoding="utf-8") as f:
        assert json.loads(f.read()) == records


def test_imports_of_two_files_at_once_keep_both_records(srv, files):
    # Each import reads parsed.json while it reads its document, before it
    # takes the deal's lock: a file replaced meanwhile must be read again.
    import threading
    rr, t12 = files["rent_roll_charges.xlsx"], files["t12_accounts.xlsx"]
    deal_id = srv.create_deal()["id"]
    upload(srv, deal_id, rr)
    upload(srv, deal_id, t12)
    for _ in range(12):
        write_parsed(srv, deal_id, [])  # each import adds a record of its own
        statuses = []

        def run(name):
            st, _ = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [name]})
            statuses.append(st)

        threads = [threading.Thread(target=run, args=(n,)) for n in (rr["name"], t12["name"])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert statuses == [200, 200]
        assert sorted(r["filename"] for r in parsed_records(srv, deal_id)) == sorted([rr["name"], t12["name"]])


# ---- the command ------------------------------------------------------------------

def run_cli(*args):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return subprocess.run([os.path.abspath(BIN), "import"] + list(args), capture_output=True, env=env, timeout=120)


@pytest.mark.parametrize("name,args", [
    ("rent_roll_charges.xlsx", ["--type", "rent_roll"]),
    ("t12_accounts.pdf", ["--type", "t12"]),
])
def test_command_prints_the_record(files, name, args):
    case = files[name]
    p = run_cli(case["path"], *args)
    assert p.returncode == 0, p.stderr
    rec = json.loads(p.stdout)
    assert list(rec) == RECORD_KEYS and rec["import"]["method"] == "import"
    assert rec["doc_type"] == case["doc_type"] and rec["filename"] == name
    if case["doc_type"] == "rent_roll":
        assert not unit_mismatches(rec["parsed"]["units"], case["expect"]["units"])
    else:
        assert not series_mismatches("noi", rec["parsed"]["noi"], case["expect"]["noi"])


@pytest.mark.parametrize("name,args", [
    ("rent_roll_notes.csv", ["--type", "rent_roll"]),
    ("t12_two_months.csv", ["--type", "t12"]),
    ("rent_roll_table.docx", ["--type", "rent_roll"]),
])
def test_command_fails_with_one_line_reason(files, name, args):
    p = run_cli(files[name]["path"], *args)
    assert p.returncode == 1
    # One line of reason, wherever it is printed; no record.
    out = (p.stdout + p.stderr).decode()
    assert out.strip() and out.strip().count("\n") == 0, out
    assert not out.lstrip().startswith("{")
