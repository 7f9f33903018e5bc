"""Export endpoints: listing, generation, downloads, the memo PDF, previews,
review statuses, templates and the stage move. Generated workbooks and Word
documents are read back with openpyxl and python-docx."""
import datetime
import io
import json
import os
import re
import shutil
import threading

import docx
import openpyxl
import pytest

from tolvane_server import Server

FIX = os.path.join(os.path.dirname(__file__), "..", "fixtures", "exportroutes")
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
TYPES = ["ic-memo", "model", "rent-roll-summary", "exec-summary", "dd-checklist"]
LIVE_SHEETS = ["Inputs", "Pro Forma", "Returns", "Sensitivity", "Checks"]

SECTIONS = {
    "Executive Summary": "Stabilised 2-unit asset.\nRecommend a bid at 4.0M.",
    "Key Metrics Table": "| Metric | Value |\n| Cap rate | 6.1% |",
    "Red Flags": "- Roof is 22 years old\n- Tax reassessment on sale",
    "Questions for Broker / Seller": "1. Why sell now?\n2. Any deferred capex?",
}
PARSED = [
    {"doc_type": "rent_roll", "filename": "rr.csv", "parsed": {"units": [
        {"unit_number": "101", "unit_type": "1BR", "sqft": 650, "status": "occupied",
         "in_place_rent": 950, "market_rent": 1000, "lease_start": "2024-01-01", "lease_end": "2024-12-31"},
        {"unit_number": "102", "unit_type": "2BR", "sqft": 900, "status": "vacant",
         "in_place_rent": 0, "market_rent": 1300, "lease_start": None, "lease_end": None}]}},
    {"doc_type": "t12", "filename": "t12.csv", "parsed": {
        "months": ["Jan", "Feb"], "income": {"gross_potential_rent": [2300, 2300]},
        "expenses": {"insurance": [100, 110]}, "noi": [2200, 2190]}},
]


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


@pytest.fixture
def fresh():
    """A server of its own, for tests that change the firm's templates or
    assumption overrides."""
    with Server() as s:
        yield s


def path_of(srv, deal_id, *parts):
    return os.path.join(srv.base_dir, "sessions", deal_id, *parts)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def make_deal(srv, stage="reviewed", analysis=True, parsed=True, name="Larkspur Court", **changes):
    deal = srv.create_deal(property_name=name, address="9 Elm St", asking_price=4200000.0, units=2)
    info = read_json(path_of(srv, deal["id"], "deal_info.json"))
    if stage != "screening":
        info["stage"] = stage
        info["stage_history"].append({"stage": stage, "entered": "2025-01-02T00:00:00+00:00"})
    info.update(changes)
    write_json(path_of(srv, deal["id"], "deal_info.json"), info)
    if analysis:
        write_json(path_of(srv, deal["id"], "analysis.json"),
                   {"deal_data": info, "sections": SECTIONS, "full_text": "\n".join(SECTIONS.values())})
    if parsed:
        write_json(path_of(srv, deal["id"], "parsed.json"), PARSED)
    return deal["id"]


def exports_of(srv, deal_id):
    d = path_of(srv, deal_id, "exports")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def generate(srv, deal_id, body):
    """body None sends no body at all."""
    status, _, data = srv.request("POST", "/api/deals/%s/generate-exports" % deal_id, json_body=body)
    return status, json.loads(data) if data.startswith((b"{", b"[")) else data


def listing(srv, deal_id):
    status, data = srv.get_json("/api/deals/%s/exports" % deal_id)
    assert status == 200, data
    return {e["type"]: e for e in data}


def mtime_iso(path):
    ns = os.stat(path).st_mtime_ns
    secs, micros = divmod(ns // 1000, 1000000)
    text = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return text + (".%06d" % micros if micros else "") + "+00:00"


def detail(data):
    return json.loads(data)["detail"]


# ---- listing ----------------------------------------------------------------

def test_list_of_a_deal_without_exports_is_exact(srv):
    deal_id = make_deal(srv, analysis=False)
    status, headers, data = srv.request("GET", "/api/deals/%s/exports" % deal_id)
    assert status == 200 and headers["content-type"] == "application/json"
    catalogue = [
        ("ic-memo", "IC Memo", "docx", "Full investment committee memo with all analysis sections"),
        ("model", "Underwriting Model", "xlsx", "Multi-tab Excel underwriting model with assumptions and projections"),
        ("rent-roll-summary", "Rent Roll Summary", "xlsx", "Unit mix, loss to lease, and lease expiration analysis"),
        ("exec-summary", "Executive Summary", "docx", "1-2 page executive summary for senior partners"),
        ("dd-checklist", "DD Checklist", "xlsx", "Due diligence checklist with red flags and broker questions"),
        ("ic-package", "IC Package", "docx",
         "Investment committee package: computed underwriting with the formatted analysis"),
    ]
    expected = [{"type": t, "title": ti, "format": f, "description": d, "status": "not_generated",
                 "review_status": "draft", "generated_at": None, "filename": None} for t, ti, f, d in catalogue]
    assert data == json.dumps(expected, separators=(",", ":")).encode()


@pytest.mark.parametrize("deal_id", ["nosuchdeal", "%2E%2E", "x%2Fy", "%2E"])
def test_missing_deal_and_refused_ids(srv, deal_id):
    base = "/api/deals/" + deal_id
    cases = [
        ("GET", base + "/exports", None, 404, "Deal not found"),
        ("POST", base + "/generate-exports", {}, 404, "No analysis found for deal"),
        ("POST", base + "/export/word", None, 404, "No analysis found for deal"),
        ("POST", base + "/export/pdf", None, 400, "Unknown export format: pdf"),
        ("POST", base + "/export/ic-memo/pdf", None, 404, "No analysis found for deal"),
        ("POST", base + "/export/model/pdf", None, 400, "PDF export only available for document types"),
        ("GET", base + "/export-preview/model", None, 404, "Export file not found. Generate it first."),
        ("GET", base + "/export-preview/memo", None, 400, "Unknown export type: memo"),
        ("PATCH", base + "/exports/model/status", {"status": "draft"}, 404, "Deal not found"),
        ("PATCH", base + "/exports/model/status", {"status": "approved"}, 400,
         "Invalid status. Must be one of: analyst_reviewed, draft, ready_for_ic"),
        ("PATCH", base + "/exports/memo/status", {"status": "draft"}, 400, "Unknown export type: memo"),
    ]
    for method, path, body, code, message in cases:
        status, _, data = srv.request(method, path, json_body=body)
        assert (status, detail(data)) == (code, message), (method, path, body)
    # Nothing lands beside the deal folders or above them.
    for folder in [srv.base_dir, os.path.join(srv.base_dir, "sessions")]:
        for name in ["export_status.json", "exports"]:
            assert not os.path.exists(os.path.join(folder, name))


# ---- generation ---------------------------------------------------------------

@pytest.mark.parametrize("body", [{}, {"types": []}])
def test_generate_all_in_catalogue_order(srv, body):
    deal_id = make_deal(srv)
    status, answer = generate(srv, deal_id, body)
    assert status == 200, answer
    assert list(answer) == ["generated"]
    names = {"ic-memo": "Larkspur_Court_memo.docx", "model": "Larkspur_Court_Underwriting_Model.xlsx",
             "rent-roll-summary": "Larkspur Court_Rent_Roll_Summary.xlsx",
             "exec-summary": "Larkspur_Court_Executive_Summary.docx", "dd-checklist": "Larkspur_Court_DD_Checklist.xlsx"}
    assert [e["type"] for e in answer["generated"]] == TYPES
    for e in answer["generated"]:
        assert list(e) == ["type", "filename", "size"]
        assert e["filename"] == names[e["type"]]
        assert e["size"] == os.path.getsize(path_of(srv, deal_id, "exports", e["filename"]))
    # Nothing but the five finished files: no temporary or intermediate name left.
    assert exports_of(srv, deal_id) == sorted(names.values())

    listed = listing(srv, deal_id)
    for t in TYPES:
        assert listed[t]["status"] == "generated"
        assert listed[t]["filename"] == names[t]
        assert TS.match(listed[t]["generated_at"])
        assert listed[t]["generated_at"] == mtime_iso(path_of(srv, deal_id, "exports", names[t]))


def test_generate_repeats_and_refusals(srv):
    deal_id = make_deal(srv, stage="underwriting")
    status, answer = generate(srv, deal_id, {"types": ["model", "dd-checklist", "model"]})
    assert status == 200
    assert [e["type"] for e in answer["generated"]] == ["model", "dd-checklist", "model"]
    assert exports_of(srv, deal_id) == ["Larkspur_Court_DD_Checklist.xlsx", "Larkspur_Court_Underwriting_Model.xlsx"]

    other = make_deal(srv)
    status, answer = generate(srv, other, {"types": ["ic-memo", "pdf"]})
    assert (status, answer) == (400, {"detail": "Unknown export type: pdf"})
    assert exports_of(srv, other) == []

    bare = make_deal(srv, analysis=False)
    status, answer = generate(srv, bare, {"types": ["nonsense"]})
    assert (status, answer) == (404, {"detail": "No analysis found for deal"})

    for body in [None, {"types": "model"}, {"types": [1]}, {"types": None}, [1]]:
        status, data = generate(srv, other, body)
        assert status == 422, (body, data)
    assert exports_of(srv, other) == []
    assert read_json(path_of(srv, other, "deal_info.json"))["stage"] == "reviewed"


@pytest.mark.parametrize("stage", ["screening", "underwriting", "reviewed", "exported"])
def test_stage_move_only_from_reviewed(srv, stage):
    for request in ["generate", "download"]:
        deal_id = make_deal(srv, stage=stage)
        info_path = path_of(srv, deal_id, "deal_info.json")
        before_bytes = open(info_path, "rb").read()
        before = json.loads(before_bytes)
        if request == "generate":
            assert generate(srv, deal_id, {"types": ["dd-checklist"]})[0] == 200
        else:
            assert srv.request("POST", "/api/deals/%s/export/word" % deal_id)[0] == 200
        after = read_json(info_path)
        if stage == "reviewed":
            assert after["stage"] == "exported"
            assert after["stage_history"][:-1] == before["stage_history"]
            entry = after["stage_history"][-1]
            assert list(entry) == ["stage", "entered"] and entry["stage"] == "exported"
            assert TS.match(entry["entered"])
            # Generating again later adds no entry.
            assert generate(srv, deal_id, {"types": ["dd-checklist"]})[0] == 200
            assert read_json(info_path) == after
        else:
            assert open(info_path, "rb").read() == before_bytes


# ---- generated content read back --------------------------------------------------

def test_model_workbook_carries_firm_and_deal_assumptions(fresh):
    write_json(os.path.join(fresh.base_dir, "config", "assumptions.json"), {"vacancy_rate": 0.07})
    deal_id = make_deal(fresh, deal_assumptions={"annual_rent_growth": 0})
    status, headers, data = fresh.request("POST", "/api/deals/%s/export/excel" % deal_id)
    assert status == 200
    assert headers["content-type"] == XLSX
    assert headers["content-disposition"] == 'attachment; filename="Larkspur_Court_Underwriting_Model.xlsx"'
    assert data == open(path_of(fresh, deal_id, "exports", "Larkspur_Court_Underwriting_Model.xlsx"), "rb").read()
    wb = openpyxl.load_workbook(io.BytesIO(data))
    # The underwriting engine's live sheets come after the model's own.
    assert wb.sheetnames == ["Summary", "Rent Roll", "T12", "Assumptions", "Analysis"] + LIVE_SHEETS
    assert wb["Summary"]["A1"].value == "Larkspur Court"
    assert [c.value for c in wb["Rent Roll"][2]] == ["101", "1BR", 650, "occupied", 950, 1000, "2024-01-01", "2024-12-31"]
    assert [c.value for c in wb["T12"][3]] == ["Gross Potential Rent", 2300, 2300]
    rows = {r[0]: r for r in wb["Assumptions"].iter_rows(min_row=2, values_only=True)}
    assert rows["Vacancy Rate"][1:] == (0.07, "Firm", 0.05, 0.07)
    assert rows["Annual Rent Growth"][1] == 0 and rows["Annual Rent Growth"][2] == "Deal"
    assert read_json(path_of(fresh, deal_id, "deal_info.json"))["stage"] == "exported"


def test_model_without_deal_record_or_parsed_documents(srv):
    deal_id = make_deal(srv, parsed=False)
    os.remove(path_of(srv, deal_id, "deal_info.json"))
    assert generate(srv, deal_id, {"types": ["model"]})[0] == 200
    wb = openpyxl.load_workbook(path_of(srv, deal_id, "exports", "Larkspur_Court_Underwriting_Model.xlsx"))
    assert wb.sheetnames == ["Summary", "Analysis"] + LIVE_SHEETS
    assert not os.path.exists(path_of(srv, deal_id, "deal_info.json"))


def test_unknown_mode_exports_without_mode_defaults(srv):
    # A mode outside the catalogue reads as a mode without defaults: the
    # exports are made from the deal's and the firm's own layers.
    deal_id = make_deal(srv, mode="hotel")
    status, data = generate(srv, deal_id, {"types": ["dd-checklist", "model"]})
    assert status == 200, data
    assert [g["type"] for g in data["generated"]] == ["dd-checklist", "model"]
    assert exports_of(srv, deal_id) == sorted(g["filename"] for g in data["generated"])


def test_word_documents_read_back(srv):
    deal_id = make_deal(srv, name="Café Row")
    status, headers, data = srv.request("POST", "/api/deals/%s/export/word" % deal_id)
    assert status == 200 and headers["content-type"] == DOCX
    assert headers["content-disposition"] == "attachment; filename*=utf-8''Caf%C3%A9_Row_memo.docx"
    memo = docx.Document(io.BytesIO(data))
    texts = [p.text for p in memo.paragraphs]
    assert texts[0] == "Café Row"
    assert "Red Flags" in texts and "- Roof is 22 years old\n- Tax reassessment on sale" in texts

    status, headers, data = srv.request("POST", "/api/deals/%s/export/exec-summary" % deal_id)
    assert status == 200 and headers["content-type"] == DOCX
    assert headers["content-disposition"] == "attachment; filename*=utf-8''Caf%C3%A9_Row_Executive_Summary.docx"
    assert docx.Document(io.BytesIO(data)).paragraphs[0].text == "Café Row \u2014 Executive Summary"


# ---- downloads ----------------------------------------------------------------------

def test_download_generates_once_then_serves_the_stored_file(srv):
    deal_id = make_deal(srv)
    cases = [("word", "Larkspur_Court_memo.docx", DOCX), ("excel", "Larkspur_Court_Underwriting_Model.xlsx", XLSX),
             ("rent-roll-summary", "Larkspur Court_Rent_Roll_Summary.xlsx", XLSX),
             ("dd-checklist", "Larkspur_Court_DD_Checklist.xlsx", XLSX)]
    for fmt, name, media in cases:
        status, headers, first = srv.request("POST", "/api/deals/%s/export/%s" % (deal_id, fmt))
        assert status == 200, fmt
        assert headers["content-type"] == media
        assert headers["content-disposition"] == 'attachment; filename="%s"' % name
        stored = path_of(srv, deal_id, "exports", name)
        mtime = os.stat(stored).st_mtime_ns
        status, _, again = srv.request("POST", "/api/deals/%s/export/%s" % (deal_id, fmt))
        assert status == 200 and again == first == open(stored, "rb").read()
        assert os.stat(stored).st_mtime_ns == mtime, fmt
    assert exports_of(srv, deal_id) == sorted(n for _, n, _ in cases)

    for fmt in ["pdf", "Word", "memo"]:
        status, _, data = srv.request("POST", "/api/deals/%s/export/%s" % (deal_id, fmt))
        assert (status, detail(data)) == (400, "Unknown export format: " + fmt)

    bare = make_deal(srv, analysis=False)
    status, _, data = srv.request("POST", "/api/deals/%s/export/excel" % bare)
    assert (status, detail(data)) == (404, "No analysis found for deal")


def test_memo_pdf_and_what_the_memo_lookup_then_finds(srv):
    deal_id = make_deal(srv)
    info_before = open(path_of(srv, deal_id, "deal_info.json"), "rb").read()
    status, headers, pdf = srv.request("POST", "/api/deals/%s/export/ic-memo/pdf" % deal_id)
    assert status == 200 and headers["content-type"] == "application/pdf"
    assert headers["content-disposition"] == 'attachment; filename="Larkspur_Court_memo.pdf"'
    assert pdf.startswith(b"%PDF")
    status, headers, pdf2 = srv.request("POST", "/api/deals/%s/export/exec-summary/pdf" % deal_id)
    assert status == 200 and headers["content-disposition"] == 'attachment; filename="Larkspur_Court_memo.pdf"'
    assert pdf2 == pdf
    assert exports_of(srv, deal_id) == ["Larkspur_Court_memo.pdf"]
    assert open(path_of(srv, deal_id, "deal_info.json"), "rb").read() == info_before

    listed = listing(srv, deal_id)
    assert (listed["ic-memo"]["status"], listed["ic-memo"]["filename"]) == ("generated", "Larkspur_Court_memo.pdf")
    assert listed["exec-summary"]["status"] == "not_generated"
    # The memo lookup finds the PDF: it is served as is, under the Word media type.
    status, headers, data = srv.request("POST", "/api/deals/%s/export/word" % deal_id)
    assert status == 200 and data == pdf and headers["content-type"] == DOCX
    assert headers["content-disposition"] == 'attachment; filename="Larkspur_Court_memo.pdf"'
    assert exports_of(srv, deal_id) == ["Larkspur_Court_memo.pdf"]
    assert open(path_of(srv, deal_id, "deal_info.json"), "rb").read() == info_before

    for type_key, code, message in [("model", 400, "PDF export only available for document types"),
                                    ("dd-checklist", 400, "PDF export only available for document types"),
                                    ("word", 400, "Unknown export type: word")]:
        status, _, data = srv.request("POST", "/api/deals/%s/export/%s/pdf" % (deal_id, type_key))
        assert (status, detail(data)) == (code, message)
    bare = make_deal(srv, analysis=False)
    status, _, data = srv.request("POST", "/api/deals/%s/export/ic-memo/pdf" % bare)
    assert (status, detail(data)) == (404, "No analysis found for deal")


# ---- preview ------------------------------------------------------------------------

def test_preview_is_the_raw_content_of_the_generated_file(srv):
    deal_id = make_deal(srv)
    status, _, data = srv.request("GET", "/api/deals/%s/export-preview/model" % deal_id)
    assert (status, detail(data)) == (404, "Export file not found. Generate it first.")
    status, _, data = srv.request("GET", "/api/deals/%s/export-preview/excel" % deal_id)
    assert (status, detail(data)) == (400, "Unknown export type: excel")
    assert generate(srv, deal_id, {"types": ["model", "ic-memo"]})[0] == 200

    # The same file uploaded as a deal document gives the same raw content.
    other = make_deal(srv, analysis=False)
    for type_key, name in [("model", "Larkspur_Court_Underwriting_Model.xlsx"), ("ic-memo", "Larkspur_Court_memo.docx")]:
        status, headers, preview = srv.request("GET", "/api/deals/%s/export-preview/%s" % (deal_id, type_key))
        assert status == 200 and headers["content-type"] == "application/json"
        content = open(path_of(srv, deal_id, "exports", name), "rb").read()
        assert srv.upload("/api/deals/%s/upload" % other, name, content, {"doc_type": "other"})[0] == 200
        status, _, raw = srv.request("GET", "/api/deals/%s/raw-preview/%s" % (other, name))
        assert status == 200 and preview == raw
    model = json.loads(srv.request("GET", "/api/deals/%s/export-preview/model" % deal_id)[2])
    assert model["file_type"] == "xlsx"
    assert model["sheets"][0]["rows"][0][0] == "Larkspur Court"
    assert [s["name"] for s in model["sheets"]] == ["Summary", "Rent Roll", "T12", "Assumptions", "Analysis"] + LIVE_SHEETS
    assert exports_of(srv, deal_id) == ["Larkspur_Court_Underwriting_Model.xlsx", "Larkspur_Court_memo.docx"]


# ---- review statuses --------------------------------------------------------------

def test_review_statuses_stored_and_listed(srv):
    deal_id = make_deal(srv, analysis=False)
    base = "/api/deals/%s/exports/" % deal_id
    status, _, data = srv.request("PATCH", base + "dd-checklist/status", json_body={"status": "ready_for_ic"})
    assert (status, data) == (200, b'{"type":"dd-checklist","review_status":"ready_for_ic"}')
    status, _, data = srv.request("PATCH", base + "model/status", json_body={"status": "analyst_reviewed"})
    assert status == 200
    status, _, data = srv.request("PATCH", base + "dd-checklist/status", json_body={"status": "draft"})
    assert (status, data) == (200, b'{"type":"dd-checklist","review_status":"draft"}')
    stored = open(path_of(srv, deal_id, "export_status.json"), "rb").read()
    assert stored == b'{\n  "dd-checklist": "draft",\n  "model": "analyst_reviewed"\n}'

    listed = listing(srv, deal_id)
    assert listed["model"]["review_status"] == "analyst_reviewed"
    assert listed["dd-checklist"]["review_status"] == "draft"
    assert listed["ic-memo"]["review_status"] == "draft"
    assert listed["model"]["status"] == "not_generated"

    for body, code, message in [
            ({"status": "approved"}, 400, "Invalid status. Must be one of: analyst_reviewed, draft, ready_for_ic"),
            ({"status": "Draft"}, 400, "Invalid status. Must be one of: analyst_reviewed, draft, ready_for_ic")]:
        status, _, data = srv.request("PATCH", base + "model/status", json_body=body)
        assert (status, detail(data)) == (code, message)
    for body in [{}, {"status": 3}, {"state": "draft"}]:
        assert srv.request("PATCH", base + "model/status", json_body=body)[0] == 422
    assert srv.request("PATCH", base + "model/status")[0] == 422
    assert open(path_of(srv, deal_id, "export_status.json"), "rb").read() == stored

    # Generating keeps the review status as it was.
    write_json(path_of(srv, deal_id, "analysis.json"), {"deal_data": {"property_name": "X"}, "sections": SECTIONS})
    assert generate(srv, deal_id, {"types": ["model"]})[0] == 200
    listed = listing(srv, deal_id)
    assert (listed["model"]["status"], listed["model"]["review_status"]) == ("generated", "analyst_reviewed")


# ---- templates --------------------------------------------------------------------

def test_workbook_template_keeps_its_other_sheets(fresh):
    templates = os.path.join(fresh.base_dir, "context", "templates")
    shutil.copy(os.path.join(FIX, "poi-InlineStrings.xlsx"), os.path.join(templates, "Firm.XLSX"))
    deal_id = make_deal(fresh)
    assert generate(fresh, deal_id, {"types": ["model", "dd-checklist"]})[0] == 200
    wb = openpyxl.load_workbook(path_of(fresh, deal_id, "exports", "Larkspur_Court_Underwriting_Model.xlsx"))
    assert wb.sheetnames == ["Summary", "Sheet2", "Sheet3", "Rent Roll", "T12", "Assumptions", "Analysis"] + LIVE_SHEETS
    summary = wb["Summary"]
    assert summary["A1"].value == "Larkspur Court"
    assert (summary["C1"].value, summary["D1"].value) == ("Inline Strings", "Formulas")
    # The checklist never starts from a template.
    checklist = openpyxl.load_workbook(path_of(fresh, deal_id, "exports", "Larkspur_Court_DD_Checklist.xlsx"))
    assert "Sheet2" not in checklist.sheetnames


def test_first_listed_word_template_is_used(fresh):
    templates = os.path.join(fresh.base_dir, "context", "templates")
    shutil.copy(os.path.join(FIX, "python-docx-default.docx"), os.path.join(templates, "plain.docx"))
    shutil.copy(os.path.join(FIX, "python-docx-blk-paras-and-tables.docx"), os.path.join(templates, "letterhead.docx"))
    first = [n for n in os.listdir(templates) if n.lower().endswith(".docx")][0]
    deal_id = make_deal(fresh)
    assert generate(fresh, deal_id, {"types": ["ic-memo", "exec-summary"]})[0] == 200
    memo = [p.text for p in docx.Document(path_of(fresh, deal_id, "exports", "Larkspur_Court_memo.docx")).paragraphs]
    lorem = "Lorem ipsum dolor sit amet, consectetur adipiscing elit."
    if first == "letterhead.docx":
        assert memo[0] == lorem and "Larkspur Court" in memo
    else:
        assert memo[0] == "Larkspur Court" and lorem not in memo
    summary = [p.text for p in docx.Document(
        path_of(fresh, deal_id, "exports", "Larkspur_Court_Executive_Summary.docx")).paragraphs]
    assert lorem not in summary


def test_broken_template_fails_and_leaves_no_half_written_export(fresh):
    templates = os.path.join(fresh.base_dir, "context", "templates")
    for name in ["broken.xlsx", "broken.docx"]:
        with open(os.path.join(templates, name), "wb") as f:
            f.write(b"PK\x03\x04 not really a zip archive")
    deal_id = make_deal(fresh)
    status, _ = generate(fresh, deal_id, {"types": ["dd-checklist", "model", "exec-summary"]})
    assert status == 500
    # Earlier types stay; the failing one leaves nothing, and the stage does not move.
    assert exports_of(fresh, deal_id) == ["Larkspur_Court_DD_Checklist.xlsx"]
    assert read_json(path_of(fresh, deal_id, "deal_info.json"))["stage"] == "reviewed"
    status, _, _ = fresh.request("POST", "/api/deals/%s/export/word" % deal_id)
    assert status == 500
    assert exports_of(fresh, deal_id) == ["Larkspur_Court_DD_Checklist.xlsx"]
    assert listing(fresh, deal_id)["ic-memo"]["status"] == "not_generated"


# ---- overlapping requests ------------------------------------------------------------

def test_overlapping_generations_of_one_deal_all_succeed(srv):
    deal_id = make_deal(srv)
    results = []

    def worker():
        for _ in range(3):
            results.append(generate(srv, deal_id, {"types": ["model"] * 4})[0])

    seen = []

    def lister():
        for _ in range(20):
            status, data = srv.get_json("/api/deals/%s/exports" % deal_id)
            seen.append((status, data[1]["filename"] if status == 200 else data))

    threads = [threading.Thread(target=worker) for _ in range(4)] + [threading.Thread(target=lister)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * 12
    assert exports_of(srv, deal_id) == ["Larkspur_Court_Underwriting_Model.xlsx"]
    # A listing never shows the workbook under its passing intermediate name.
    assert set(seen) <= {(200, None), (200, "Larkspur_Court_Underwriting_Model.xlsx")}
    openpyxl.load_workbook(path_of(srv, deal_id, "exports", "Larkspur_Court_Underwriting_Model.xlsx"))
    info = read_json(path_of(srv, deal_id, "deal_info.json"))
    assert [e["stage"] for e in info["stage_history"]].count("exported") == 1
