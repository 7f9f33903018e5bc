"""The IC package: generated through the export endpoints and read back with
python-docx (figures against the engine's answer, the analysis's Markdown as
Word tables and lists, no mark left, every word in order, the chart), then
printed to PDF by LibreOffice, whose pages are kept as PNG screenshots in the
test build folder."""
import io
import json
import os
import re
import shutil
import subprocess
import tempfile

import docx
import pytest
from docx.oxml.ns import qn
from docx.table import Table
from docx.text.paragraph import Paragraph

from tolvane_server import Server

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"

# Model output as it comes, appended to the demo's own sections: a list
# straight after a paragraph, nested and numbered lists, a table without
# outer pipes with a ragged row, an escaped pipe and bold in a cell, a rule.
MESSY = """## Where the deal stands
The seller wants a quick close.
- Roof replaced in **2017**
- Two *month-to-month* leases
  - A07 since March
  - B14 since June
1. Order the PCR
2. Bind insurance

Item | Budget | Note
--- | ---: | ---
Roofs | $120,000 | **warranty** to 2032
Paving \\| striping | $40,000
Interiors | $176,000 | 24 units | phased

---
#### Bottom line
Proceed at ***$5,900,000*** or less."""


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


def deal_path(srv, deal_id, *parts):
    return os.path.join(srv.base_dir, "sessions", deal_id, *parts)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def underwriting(srv, deal_id):
    status, body = srv.get_json("/api/deals/%s/underwriting" % deal_id)
    assert status == 200, body
    return body


def package(srv, deal_id):
    status, _, body = srv.request("POST", "/api/deals/%s/generate-exports" % deal_id,
                                  json_body={"types": ["ic-package"]})
    assert status == 200, body
    entry = json.loads(body)["generated"][0]
    assert entry["type"] == "ic-package"
    assert entry["filename"].endswith("_IC_Package.docx")
    with open(deal_path(srv, deal_id, "exports", entry["filename"]), "rb") as f:
        data = f.read()
    return data, docx.Document(io.BytesIO(data))


def blocks(document):
    """Paragraphs and tables of the body, in document order."""
    for child in document.element.body.iterchildren():
        if child.tag == qn("w:p"):
            yield Paragraph(child, document)
        elif child.tag == qn("w:tbl"):
            yield Table(child, document)


def table_after(document, heading):
    seen = False
    for b in blocks(document):
        if isinstance(b, Paragraph) and b.style.name.startswith("Heading") and b.text == heading:
            seen = True
        elif seen and isinstance(b, Table):
            return [[c.text for c in row.cells] for row in b.rows]
    raise AssertionError("no table after " + heading)


def texts(document):
    """Every paragraph's text, table cells included, in document order."""
    out = []
    for b in blocks(document):
        if isinstance(b, Paragraph):
            out.append(b.text)
        else:
            for row in b.rows:
                out.extend(c.text for c in row.cells)
    return out


def money(v):
    return "n/a" if v is None else ("-$" if v < 0 else "$") + "{:,.0f}".format(abs(v))


def rate(v):
    return "n/a" if v is None else "{:.2f}%".format(v * 100)


def times(v):
    return "n/a" if v is None else "{:.2f}x".format(v)


def key_figures(uw):
    r, d = uw["returns"], uw["debt"]
    return [
        ["Purchase price", money(r["purchase_price"])], ["Price per unit", money(r["price_per_unit"])],
        ["Going-in cap rate", rate(r["going_in_cap_rate"])], ["T12 cap rate", rate(r["t12_cap_rate"])],
        ["Broker cap rate", rate(r["broker_cap_rate"])], ["Exit cap rate", rate(r["exit_cap_rate"])],
        ["Unlevered IRR", rate(r["unlevered_irr"])], ["Levered IRR", rate(r["levered_irr"])],
        ["Equity multiple", times(r["levered_equity_multiple"])], ["Year-1 DSCR", times(d["dscr"][0])],
        ["Minimum DSCR", times(d["min_dscr"])], ["Debt yield", rate(d["debt_yield"])],
        ["Cash-on-cash (year 1)", rate(d["cash_on_cash_year_1"])],
        ["Break-even occupancy", rate(d["break_even_occupancy"])],
    ]


def words_of_markdown(text):
    """The words a reader should find: the text without its marks."""
    out = []
    for line in text.splitlines():
        s = line.strip()
        if re.fullmatch(r"[-*_ ]{3,}", s) or (re.fullmatch(r"[\s|:-]+", s) and "-" in s and "|" in s):
            continue
        s = re.sub(r"^#{1,6}\s+", "", s)
        s = re.sub(r"^(?:[-*+]|\d+[.)])\s+", "", s)
        s = s.replace("\\|", "\x00").replace("|", " ").replace("\x00", "|")
        s = s.replace("***", "").replace("**", "")
        s = re.sub(r"(?<![\w*])\*(?=\S)(.+?)(?<=\S)\*(?!\w)", r"\1", s)
        out.extend(s.split())
    return out


def in_order(expected, got):
    """True when `expected` is a subsequence of `got` (notes may stand between)."""
    it = iter(got)
    return all(any(w == g for g in it) for w in expected)


@pytest.fixture(scope="module")
def demo_package(srv):
    deal_id = srv.create_demo()
    analysis_path = deal_path(srv, deal_id, "analysis.json")
    analysis = read_json(analysis_path)
    analysis["sections"]["Site Notes"] = MESSY
    write_json(analysis_path, analysis)
    data, document = package(srv, deal_id)
    return {"id": deal_id, "data": data, "doc": document, "uw": underwriting(srv, deal_id), "analysis": analysis}


def test_key_figures_equal_the_engines_answer(demo_package):
    table = table_after(demo_package["doc"], "Key figures")
    assert table[0] == ["Figure", "Value"]
    assert table[1:] == key_figures(demo_package["uw"])
    assert demo_package["uw"]["returns"]["levered_irr"] is not None  # the demo deal computes


def test_sources_equal_uses(demo_package):
    uw = demo_package["uw"]
    table = table_after(demo_package["doc"], "Sources and uses")
    assert table[0] == ["Sources", "Amount", "Uses", "Amount"]
    assert table[1] == ["Loan", money(uw["debt"]["loan_amount"]), "Purchase price", money(uw["returns"]["purchase_price"])]
    assert table[2] == ["Equity", money(uw["debt"]["equity"]), "Acquisition costs", money(uw["returns"]["acquisition_costs"])]
    assert table[3][2:] == ["Loan fee", money(uw["debt"]["loan_fee"])]
    total = table[4]
    assert total[0] == "Total sources" and total[2] == "Total uses"
    assert total[1] == total[3]
    uses = uw["returns"]["purchase_price"] + uw["returns"]["acquisition_costs"] + uw["debt"]["loan_fee"]
    assert total[3] == money(uses)
    assert abs(uw["debt"]["loan_amount"] + uw["debt"]["equity"] - uses) < 0.01


def test_pro_forma_in_thousands_with_noi_and_cash_flow_bold(demo_package):
    uw, document = demo_package["uw"], demo_package["doc"]
    table = table_after(document, "Pro forma")
    years = uw["pro_forma"]["years"]
    assert table[0] == ["$ thousands"] + ["Year %d" % y for y in years]
    rows = {r["label"]: r for r in uw["pro_forma"]["rows"]}
    for line in table[1:]:
        row = rows[line[0]]
        if row["key"] == "dscr":
            assert line[1:] == [times(v) for v in row["values"]]
        else:
            assert line[1:] == ["n/a" if v is None else "{:,.0f}".format(v / 1000) for v in row["values"]]
    assert [line[0] for line in table[1:]] == [r["label"] for r in uw["pro_forma"]["rows"]]
    # Bold rows, read from the runs.
    t = next(b for b in blocks(document) if isinstance(b, Table) and b.rows[0].cells[0].text == "$ thousands")
    bold = {row.cells[0].text for row in t.rows[1:] if all(r.bold for c in row.cells for p in c.paragraphs for r in p.runs)}
    assert bold == {"Net operating income", "Cash flow after debt service"}
    # The year after the sale, which has no debt service, is explained.
    assert rows["Debt service"]["values"][-1] is None
    lines = [p.text for p in document.paragraphs]
    assert ("Year %d is the year after the sale: its NOI sets the exit value, and the loan is repaid from the sale, "
            "so it carries no debt service." % years[-1]) in lines


def test_the_chart_is_present_with_its_figures_beside_it(demo_package):
    document, uw = demo_package["doc"], demo_package["uw"]
    shapes = document.inline_shapes
    assert len(shapes) == 1
    blob = shapes[0]._inline.graphic.graphicData.pic.blipFill.blip.embed
    image = document.part.related_parts[blob]
    assert image.content_type == "image/png"
    assert image.blob[:8] == b"\x89PNG\r\n\x1a\n"
    assert int.from_bytes(image.blob[16:20], "big") == 1600
    descr = shapes[0]._inline.docPr.get("descr")
    rows = {r["key"]: r["values"] for r in uw["pro_forma"]["rows"]}
    assert money(rows["noi"][0]) in descr
    table = table_after(document, "Cash flow by year")
    assert table[0] == ["Year", "NOI", "Debt service", "Cash flow after debt service"]
    assert table[1:] == [["Year %d" % (i + 1), money(n), money(d), money(c)]
                         for i, (n, d, c) in enumerate(zip(rows["noi"], rows["debt_service"],
                                                           rows["cash_flow_after_debt_service"]))]


def test_scenarios_and_grids_mark_the_base_case_in_words(demo_package):
    document, uw = demo_package["doc"], demo_package["uw"]
    scenarios = table_after(document, "Scenarios")
    assert [r[0] for r in scenarios[1:]] == ["Base (base case)", "Bear", "Bull", "Vacancy stress"]
    assert [r[6] for r in scenarios[1:]] == [rate(s["levered_irr"]) for s in uw["scenarios"]]
    grid = table_after(document, "Exit cap rate by rent growth")
    sens = uw["sensitivities"]["exit_cap_by_rent_growth"]
    assert grid[3][2] == rate(sens["cells"][2][1]) + " (base)"
    marked = [c for row in grid for c in row if c.endswith("(base)")]
    assert len(marked) == 1
    price = table_after(document, "Price by exit cap rate")
    cells = uw["sensitivities"]["price_by_exit_cap"]["cells"]
    assert price[3][3] == rate(cells[2][2]) + " (base)"
    assert [c for row in price for c in row if c.endswith("(base)")] == [price[3][3]]


def test_document_checks_by_severity_with_refs(demo_package):
    checks = demo_package["uw"]["checks"]
    assert checks, "the demo deal has document checks"
    table = table_after(demo_package["doc"], "Document checks")
    order = {"critical": 0, "warning": 1, "info": 2}
    expected = sorted(checks, key=lambda c: order[c["severity"]])
    assert table[1:] == [[c["severity"].capitalize(), c["message"], "; ".join(c["refs"])] for c in expected]


def test_the_analysis_markdown_becomes_word(demo_package):
    document, analysis = demo_package["doc"], demo_package["analysis"]
    # The Key Metrics table is a Word table with the same cells.
    metrics = table_after(document, "Key Metrics Table")
    source = [[c.strip() for c in line.strip().strip("|").split("|")]
              for line in analysis["sections"]["Key Metrics Table"].splitlines() if not line.startswith("|---")]
    assert metrics == source
    body = list(blocks(document))
    header = next(t for t in body if isinstance(t, Table) and t.rows[0].cells[0].text == "Metric")
    tr = header._tbl.tr_lst[0]
    assert tr.find(qn("w:trPr")).find(qn("w:tblHeader")) is not None
    for tc in tr.tc_lst:
        assert tc.tcPr.find(qn("w:shd")).get(qn("w:fill")) not in (None, "auto", "FFFFFF")

    # The messy section: its ragged table, escaped pipe and bold cell.
    site = table_after(document, "Site Notes")
    assert site == [["Item", "Budget", "Note", ""], ["Roofs", "$120,000", "warranty to 2032", ""],
                    ["Paving | striping", "$40,000", "", ""], ["Interiors", "$176,000", "24 units", "phased"]]

    # List items are list paragraphs, nested by indent.
    items = {p.text: p._p.pPr.numPr for p in document.paragraphs if p._p.pPr is not None and p._p.pPr.numPr is not None}
    for text in ["Roof replaced in 2017", "Two month-to-month leases", "A07 since March", "Order the PCR",
                 "Why are A07 and B14 on month-to-month terms?"]:
        assert text in items, text
    assert items["A07 since March"].ilvl.val == 1
    assert items["Roof replaced in 2017"].ilvl.val == 0
    assert items["Order the PCR"].numId.val != items["Roof replaced in 2017"].numId.val
    assert document.part.numbering_part is not None

    # Headings inside a section sit under the section's own heading.
    styles = {p.text: p.style.name for p in document.paragraphs}
    assert styles["Site Notes"] == "Heading 1"
    assert styles["Where the deal stands"] == "Heading 3"
    assert styles["Bottom line"] == "Heading 5"
    # The rule is a bordered paragraph.
    assert any(p._p.pPr is not None and p._p.pPr.find(qn("w:pBdr")) is not None for p in document.paragraphs)


def test_no_markdown_mark_survives_and_every_word_is_in_order(demo_package):
    document, analysis = demo_package["doc"], demo_package["analysis"]
    for text in texts(document):
        assert "**" not in text, text
        assert "|---" not in text, text
        assert not text.lstrip().startswith("#"), text
        assert not re.match(r"^\s*[-*] ", text), text
    got = " ".join(texts(document)).split()
    start = got.index("Recommendation")
    for title, text in analysis["sections"].items():
        expected = title.split() + words_of_markdown(text)
        assert in_order(expected, got[start:]), title
    # Sections come in stored order.
    heads = [p.text for p in document.paragraphs if p.style.name == "Heading 1"]
    positions = [heads.index(t) for t in analysis["sections"]]
    assert positions == sorted(positions)
    # Bold and italic are formatting, not marks.
    runs = [r for p in document.paragraphs for r in p.runs]
    assert any(r.bold and r.text == "2017" for r in runs)
    assert any(r.italic and r.text == "month-to-month" for r in runs)
    assert any(r.bold and r.italic and r.text == "$5,900,000" for r in runs)


def test_title_recommendation_and_figure_check(demo_package, srv):
    document, uw, analysis = demo_package["doc"], demo_package["uw"], demo_package["analysis"]
    paras = document.paragraphs
    assert paras[0].style.name == "Title" and paras[0].text == "Quillfeather Commons"
    line = paras[1].text
    deal = analysis["deal_data"]
    assert line.startswith("%s · %d units · Asking %s · " % (deal["address"], deal["units"], money(deal["asking_price"])))
    assert re.search(r" · [A-Z][a-z]+ \d{1,2}, \d{4}$", line)
    rec = paras.index(next(p for p in paras if p.text == "Recommendation"))
    assert paras[rec + 1].text == analysis["sections"]["Executive Summary"].split("\n\n")[0].strip()

    # Each flagged sentence is highlighted and followed by its note.
    flagged = uw["figure_check"]
    assert len(flagged) == 4
    highlighted = [r.text for p in paras for r in p.runs if r.font.highlight_color is not None]
    notes = [p.text for p in paras if p.text.startswith("Stated ")]
    assert len(notes) == len(flagged)
    for f in flagged:
        sentence = re.sub(r"^- ", "", f["sentence"])
        assert any(sentence == h or sentence in h for h in highlighted), sentence
    first = flagged[0]
    assert "Stated 5.92%; computed 5.80% (exit cap rate)" in notes
    summary = next(i for i, p in enumerate(paras) if p.text == "Executive Summary" and p.style.name == "Heading 1")
    i = next(i for i, p in enumerate(paras) if i > summary and first["sentence"] in p.text)
    assert paras[i + 1].text == "Stated 5.92%; computed 5.80% (exit cap rate)"
    assert "Stated $687,840; computed $719,316 (exit EGI)" in notes
    assert "The analysis was not grounded: it was written without the computed figures." in [p.text for p in paras]


def test_a_flagged_table_row_is_listed_under_the_figure_check(srv):
    deal_id = srv.create_demo()
    path = deal_path(srv, deal_id, "analysis.json")
    analysis = read_json(path)
    table = "| Metric | Value |\n|---|---|\n| Going-in cap rate | 9.99% |"
    analysis["sections"] = {"Executive Summary": "Buy.", "Key Metrics Table": table}
    analysis["full_text"] = "## Executive Summary\nBuy.\n\n## Key Metrics Table\n" + table
    write_json(path, analysis)
    flagged = underwriting(srv, deal_id)["figure_check"]
    assert [f["stated"] for f in flagged] == [9.99]
    _, document = package(srv, deal_id)
    paras = document.paragraphs
    at = next(i for i, p in enumerate(paras) if p.text == "Figure check")
    tail = [p.text for p in paras[at + 1:]]
    assert tail[1] == "1 sentence states a figure that matches no computed basis. They follow."
    assert tail[2] == "Key Metrics Table: Going-in cap rate \u00b7 9.99%"
    assert [r.text for r in paras[at + 3].runs if r.font.highlight_color is not None] == [
        "Going-in cap rate \u00b7 9.99%"]
    assert re.fullmatch(r"Stated 9\.99%; computed \d+\.\d\d% \([\w -]+ cap rate\)", tail[3]), tail[3]
    # The table itself is untouched.
    assert table_after(document, "Key Metrics Table") == [["Metric", "Value"], ["Going-in cap rate", "9.99%"]]


def test_a_grounded_analysis_says_so(srv):
    deal_id = srv.create_demo()
    path = deal_path(srv, deal_id, "analysis.json")
    analysis = read_json(path)
    analysis["grounded"] = True
    write_json(path, analysis)
    _, document = package(srv, deal_id)
    lines = [p.text for p in document.paragraphs]
    assert "The analysis was grounded: it was written from the computed figures." in lines
    assert not any("not grounded" in t for t in lines)


def test_missing_data_leaves_the_engine_out_with_one_line(srv):
    deal = srv.create_deal(property_name="Bare Lot", address="1 Main St", units=10)
    sections = {"Executive Summary": "Too early to say.\n\nSecond paragraph.", "Red Flags": "- **No T12** yet"}
    write_json(deal_path(srv, deal["id"], "analysis.json"),
               {"deal_data": deal, "sections": sections, "full_text": "## Executive Summary\nToo early to say."})
    _, document = package(srv, deal["id"])
    lines = [p.text for p in document.paragraphs]
    assert "The computed underwriting is left out of this package: no T12 operating statement and no purchase price." in lines
    assert len(document.tables) == 0
    assert len(document.inline_shapes) == 0
    heads = [p.text for p in document.paragraphs if p.style.name == "Heading 1"]
    assert heads == ["Recommendation", "Executive Summary", "Red Flags", "Figure check"]
    assert lines[lines.index("Recommendation") + 1] == "Too early to say."
    assert "No T12 yet" in lines


def test_listed_downloaded_previewed_reviewed_and_kept_out_of_the_default_set(srv):
    deal_id = srv.create_demo()
    status, answer = srv.post_json("/api/deals/%s/generate-exports" % deal_id, {})
    assert status == 200
    assert "ic-package" not in [e["type"] for e in answer["generated"]]
    status, listing = srv.get_json("/api/deals/%s/exports" % deal_id)
    assert [e["type"] for e in listing][-1] == "ic-package"
    assert listing[-1]["status"] == "not_generated"

    # Downloading generates it when it is not there yet.
    status, headers, data = srv.request("POST", "/api/deals/%s/export/ic-package" % deal_id)
    assert status == 200
    assert headers["content-type"] == DOCX
    assert 'filename="Quillfeather_Commons_IC_Package.docx"' in headers["content-disposition"]
    assert docx.Document(io.BytesIO(data)).paragraphs[0].text == "Quillfeather Commons"

    status, preview = srv.get_json("/api/deals/%s/export-preview/ic-package" % deal_id)
    assert status == 200, preview
    assert "Quillfeather Commons" in json.dumps(preview)
    assert "Key figures" in json.dumps(preview)

    status, answer = srv.post_json("/api/deals/%s/exports/ic-package/status" % deal_id, {"status": "ready_for_ic"},
                                   method="PATCH")
    assert (status, answer) == (200, {"type": "ic-package", "review_status": "ready_for_ic"})
    status, listing = srv.get_json("/api/deals/%s/exports" % deal_id)
    assert listing[-1]["review_status"] == "ready_for_ic"
    assert listing[-1]["filename"] == "Quillfeather_Commons_IC_Package.docx"


def test_the_firms_word_template_comes_first():
    fix = os.path.join(os.path.dirname(__file__), "..", "fixtures", "exportroutes")
    with Server() as s:
        templates = os.path.join(s.base_dir, "context", "templates")
        shutil.copy(os.path.join(fix, "python-docx-blk-paras-and-tables.docx"), os.path.join(templates, "letterhead.docx"))
        template = docx.Document(os.path.join(templates, "letterhead.docx"))
        deal_id = s.create_demo()
        _, document = package(s, deal_id)
        kept = [p.text for p in template.paragraphs]
        assert [p.text for p in document.paragraphs][:len(kept)] == kept
        assert "Quillfeather Commons" in [p.text for p in document.paragraphs]
        assert len(document.tables) >= len(template.tables) + 5


def screenshot_dir():
    """The test build folder (beside the server binary), computed at run time."""
    return os.path.join(os.path.dirname(os.path.abspath(os.environ.get("TOLVANE_BIN", "build/tolvane"))),
                        "ic-package-screenshots")


@pytest.mark.skipif(not SOFFICE, reason="LibreOffice is not installed")
def test_libreoffice_prints_the_package_with_its_key_figures(demo_package):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in", "package.docx")
        os.makedirs(os.path.dirname(src))
        with open(src, "wb") as f:
            f.write(demo_package["data"])
        out = os.path.join(tmp, "out")
        subprocess.run([SOFFICE, "-env:UserInstallation=file://" + os.path.join(tmp, "profile"), "--headless",
                        "--norestore", "--convert-to", "pdf", "--outdir", out, src],
                       check=True, capture_output=True, timeout=180, env=dict(os.environ, HOME=tmp))
        pdf = os.path.join(out, "package.pdf")
        assert os.path.getsize(pdf) > 0
        text = subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True, capture_output=True).stdout.decode()
        for label, value in key_figures(demo_package["uw"]):
            assert re.search(re.escape(label) + r"\s+" + re.escape(value), text), (label, value)
        assert "Quillfeather Commons" in text

        shots = screenshot_dir()
        shutil.rmtree(shots, ignore_errors=True)
        os.makedirs(shots)
        subprocess.run(["pdftoppm", "-r", "80", "-png", pdf, os.path.join(shots, "ic-package-page")], check=True)
        pages = sorted(n for n in os.listdir(shots) if n.endswith(".png"))
        assert len(pages) >= 3
