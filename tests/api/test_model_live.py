"""The model workbook's live sheets: the underwriting engine's result as
formulas over typed inputs. LibreOffice recalculates the generated file from
scratch, and every formula must come back to what the engine answers."""
import io
import json
import math
import os
import posixpath
import re
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
import pytest

from recalc import SOFFICE, recalculate, recalculated_file
from tolvane_server import Server

pytestmark = pytest.mark.skipif(not SOFFICE, reason="LibreOffice is not installed")

PART_SHEETS = ["Summary", "Rent Roll", "T12", "Assumptions", "Analysis"]
LIVE_SHEETS = ["Inputs", "Pro Forma", "Returns", "Sensitivity", "Checks"]
PF_KEYS = ["gross_potential_rent", "vacancy_loss", "concessions", "other_income", "effective_gross_income",
           "operating_expenses", "management_fee", "reserves", "noi", "debt_service",
           "cash_flow_after_debt_service", "dscr"]
RETURNS = {  # Returns sheet label -> (answer block, key)
    "Purchase price": ("returns", "purchase_price"), "Price per unit": ("returns", "price_per_unit"),
    "Acquisition costs": ("returns", "acquisition_costs"), "Total cost": ("returns", "total_cost"),
    "Going-in cap rate": ("returns", "going_in_cap_rate"), "T12 cap rate": ("returns", "t12_cap_rate"),
    "Broker cap rate": ("returns", "broker_cap_rate"), "Exit cap rate": ("returns", "exit_cap_rate"),
    "Exit NOI (year N+1)": ("returns", "exit_noi"), "Exit value": ("returns", "exit_value"),
    "Disposition costs": ("returns", "disposition_costs"), "Net sale proceeds": ("returns", "net_sale_proceeds"),
    "Unlevered IRR": ("returns", "unlevered_irr"),
    "Unlevered equity multiple": ("returns", "unlevered_equity_multiple"),
    "Loan amount": ("debt", "loan_amount"), "Loan fee": ("debt", "loan_fee"),
    "Monthly payment": ("debt", "monthly_payment"), "Balance at exit": ("debt", "balance_at_exit"),
    "Equity": ("debt", "equity"), "Levered IRR": ("returns", "levered_irr"),
    "Levered equity multiple": ("returns", "levered_equity_multiple"), "Minimum DSCR": ("debt", "min_dscr"),
    "Debt yield": ("debt", "debt_yield"), "Cash-on-cash (year 1)": ("debt", "cash_on_cash_year_1"),
    "Break-even occupancy": ("debt", "break_even_occupancy"),
}


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


def model_bytes(srv, deal_id):
    status, _, body = srv.request("POST", "/api/deals/%s/generate-exports" % deal_id, json_body={"types": ["model"]})
    assert status == 200, body
    name = json.loads(body)["generated"][0]["filename"]
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "exports", name), "rb") as f:
        return f.read()


def underwriting(srv, deal_id):
    status, _, body = srv.request("GET", "/api/deals/%s/underwriting" % deal_id)
    assert status == 200
    return json.loads(body)


def close(a, b, money):
    """Money within a cent, everything else (rates, ratios) within 1e-6;
    an empty cell stands for the engine's null."""
    if b is None or b == "":
        return a is None or a == ""
    if a is None or a == "" or isinstance(a, str):
        return False
    return abs(a - b) <= (0.01 if money else 1e-6)


def formula_cells(data):
    """{(sheet, ref): (formula, cached value, is money)} of every formula cell."""
    formulas = openpyxl.load_workbook(io.BytesIO(data))
    values = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    out = {}
    for ws in formulas.worksheets:
        for row in ws.iter_rows():
            for c in row:
                if isinstance(c.value, str) and c.value.startswith("="):
                    money = "$" in (c.number_format or "")
                    out[(ws.title, c.coordinate)] = (c.value, values[ws.title][c.coordinate].value, money)
    return out


def by_label(sheet_values, column="A"):
    """{label in column A: row number} of a recalculated sheet."""
    return {v: int(re.sub(r"\D", "", ref)) for ref, v in sheet_values.items()
            if ref.startswith(column) and re.fullmatch(column + r"\d+", ref) and isinstance(v, str)}


def check_against_engine(recalced, answer):
    """The recalculated Pro Forma and Returns sheets equal the engine's answer."""
    pf = recalced["Pro Forma"]
    rows = {r["key"]: r["values"] for r in answer["pro_forma"]["rows"]}
    labels = by_label(pf)
    keys_by_label = {r["label"]: r["key"] for r in answer["pro_forma"]["rows"]}
    seen = 0
    for label, row in labels.items():
        if label not in keys_by_label:
            continue
        key = keys_by_label[label]
        for t, expected in enumerate(rows[key]):
            col = openpyxl.utils.get_column_letter(t + 2)
            got = pf.get("%s%d" % (col, row))
            assert close(got, expected, key != "dscr"), (key, t + 1, got, expected)
            seen += 1
    assert seen == len(PF_KEYS) * len(answer["pro_forma"]["years"])
    ret = recalced["Returns"]
    labels = by_label(ret)
    for label, (block, key) in RETURNS.items():
        expected = answer[block][key]
        got = ret.get("B%d" % labels[label])
        money = not any(w in key for w in ("rate", "irr", "multiple", "dscr", "yield", "cash_on_cash", "occupancy"))
        assert close(got, expected, money), (label, got, expected)
    for name, key in (("Unlevered cash flow", "unlevered_cash_flows"), ("Levered cash flow", "levered_cash_flows")):
        row = labels[name]
        for t, expected in enumerate(answer["returns"][key]):
            got = ret.get("%s%d" % (openpyxl.utils.get_column_letter(t + 2), row))
            assert close(got, expected, True), (name, t, got, expected)


def test_live_sheets_follow_the_model_sheets_and_inputs_are_blue(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    wb = openpyxl.load_workbook(io.BytesIO(data))
    assert wb.sheetnames == PART_SHEETS + LIVE_SHEETS
    inputs = wb["Inputs"]
    assert [c.value for c in inputs[1]] == ["Input", "Value", "Source"]
    labels = [inputs.cell(row=r, column=1).value for r in range(2, inputs.max_row + 1)]
    for needed in ["Purchase price", "Units", "Vacancy rate in force", "Loan To Value", "Interest Rate",
                   "Gross Potential Rent (year 1)", "T12 Insurance", "T12 NOI", "Annual Rent Growth"]:
        assert needed in labels, needed
    for r in range(2, inputs.max_row + 1):
        value = inputs.cell(row=r, column=2)
        if isinstance(value.value, (int, float)):
            assert value.font.color is not None and value.font.color.rgb.endswith("0000FF"), value.coordinate
    cells = formula_cells(data)
    assert {s for s, _ in cells} == {"Pro Forma", "Returns"}
    used = set(re.findall(r"\b([A-Z]+)\(", " ".join(f for f, _, _ in cells.values())))
    assert used <= {"IRR", "PMT", "FV", "MIN", "SUM", "IF", "IFERROR"}, used
    # Every formula carries the engine's value for readers that do not calculate.
    answer = underwriting(srv, deal_id)
    plain = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    as_read = {ws.title: {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
               for ws in plain.worksheets}
    check_against_engine(as_read, answer)
    sens = as_read["Sensitivity"]
    assert "do not recalculate" in sens["A1"]
    grid = answer["sensitivities"]["exit_cap_by_rent_growth"]["cells"]
    assert [sens["%s5" % c] for c in "BCD"] == pytest.approx(grid[0])
    checks = plain["Checks"]
    assert [c.value for c in checks[1]] == ["Check", "Severity", "Message", "Refs"]
    ids = [checks.cell(row=r, column=1).value for r in range(2, checks.max_row + 1)]
    assert ids == [c["id"] for c in answer["checks"]] + ["figure_check"] * len(answer["figure_check"])


def test_libreoffice_recalculates_every_formula_to_the_engines_figures(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    answer = underwriting(srv, deal_id)
    cells = formula_cells(data)
    recalced = recalculate(data)
    check_against_engine(recalced, answer)
    for (sheet, ref), (formula, value, money) in cells.items():
        got = recalced[sheet].get(ref)
        assert close(got, value, money), (sheet, ref, formula, got, value)


@pytest.mark.parametrize("inputs", [
    {"interest_only_years": 2},                                  # interest first, then amortising
    {"amortization_years": 3, "interest_rate": 0.08},            # paid off before the sale
    {"loan_to_value": 0},                                        # no debt
    {"purchase_price": 9000000, "loan_fee_pct": 0.02},          # a price at which the returns turn negative
])
def test_debt_terms_recalculate_to_the_engines_figures(srv, inputs):
    deal_id = srv.create_demo()
    status, _, body = srv.request("PATCH", "/api/deals/%s/underwriting" % deal_id, json_body={"inputs": inputs})
    assert status == 200, body
    data = model_bytes(srv, deal_id)
    check_against_engine(recalculate(data), underwriting(srv, deal_id))


def plant(data, sheet_title, ref, new_value):
    """The workbook with one cell's stored value replaced in its sheet XML."""
    wb = openpyxl.load_workbook(io.BytesIO(data))
    index = wb.sheetnames.index(sheet_title) + 1
    part = "xl/worksheets/sheet%d.xml" % index
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            body = src.read(item.filename)
            if item.filename == part:
                text = body.decode()
                pattern = r'(<c r="%s"[^>]*>(?:<f>[^<]*</f>)?<v>)[^<]*(</v>)' % ref
                text, n = re.subn(pattern, r"\g<1>%r\g<2>" % new_value, text)
                assert n == 1, (part, ref)
                body = text.encode()
            dst.writestr(item, body)
    return out.getvalue()


def test_a_wrong_stored_value_is_recalculated_not_trusted(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    answer = underwriting(srv, deal_id)
    returns = openpyxl.load_workbook(io.BytesIO(data))["Returns"]
    row = next(r for r in range(1, returns.max_row + 1) if returns.cell(row=r, column=1).value == "Levered IRR")
    planted = plant(data, "Returns", "B%d" % row, 0.5)
    as_stored = openpyxl.load_workbook(io.BytesIO(planted), data_only=True)["Returns"]["B%d" % row].value
    assert as_stored == 0.5  # a reader that does not calculate would show the planted figure
    recalced = recalculate(planted)
    assert close(recalced["Returns"]["B%d" % row], answer["returns"]["levered_irr"], False)
    assert not close(recalced["Returns"]["B%d" % row], 0.5, False)


def test_changed_inputs_recalculate_to_what_the_endpoint_then_answers(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    inputs = openpyxl.load_workbook(io.BytesIO(data))["Inputs"]
    rows = {inputs.cell(row=r, column=1).value: r for r in range(1, inputs.max_row + 1)}
    changed = plant(plant(data, "Inputs", "B%d" % rows["Loan To Value"], 0.55),
                    "Inputs", "B%d" % rows["Annual Rent Growth"], 0.035)
    recalced = recalculate(changed)

    before = underwriting(srv, deal_id)
    status, _, body = srv.request("PATCH", "/api/deals/%s/underwriting" % deal_id,
                                  json_body={"inputs": {"loan_to_value": 0.55}})
    assert status == 200, body
    status, _, body = srv.request("PATCH", "/api/deals/%s/assumptions" % deal_id,
                                  json_body={"annual_rent_growth": 0.035})
    assert status == 200, body
    after = underwriting(srv, deal_id)
    assert after["returns"]["levered_irr"] != pytest.approx(before["returns"]["levered_irr"])
    assert after["pro_forma"]["rows"][0]["values"][1] != pytest.approx(before["pro_forma"]["rows"][0]["values"][1])
    check_against_engine(recalced, after)


def test_a_deal_without_documents_gets_sheets_that_say_what_is_missing(srv):
    deal = srv.create_deal(property_name="Bare", asking_price=1000000)
    with open(os.path.join(srv.base_dir, "sessions", deal["id"], "analysis.json"), "w") as f:
        json.dump({"deal_data": deal, "sections": {"Executive Summary": "x"}}, f)
    data = model_bytes(srv, deal["id"])
    wb = openpyxl.load_workbook(io.BytesIO(data))
    assert wb.sheetnames == ["Summary", "Assumptions", "Analysis"] + LIVE_SHEETS
    assert "cannot be computed" in wb["Pro Forma"]["A1"].value
    assert "cannot be computed" in wb["Returns"]["A1"].value
    assert formula_cells(data) == {}
    missing = [wb["Pro Forma"].cell(row=r, column=1).value for r in range(3, wb["Pro Forma"].max_row + 1)]
    assert missing and all(missing)


# ---- how the workbook reads: widths, panes, print setup, the chart

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "pr": "http://schemas.openxmlformats.org/package/2006/relationships",
      "c": "http://schemas.openxmlformats.org/drawingml/2006/chart",
      "xdr": "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"}
SHOWN = {  # number format -> the text a spreadsheet shows
    "$#,##0": lambda v: ("-" if round(v) < 0 else "") + "${:,.0f}".format(abs(v)),
    "0.00%": lambda v: "{:.2f}%".format(v * 100),
    "0.00": "{:.2f}".format,
    '0.00"x"': "{:.2f}x".format,
}


def shown(value, number_format):
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, str):
        return max(value.split("\n"), key=len)
    if number_format in SHOWN:
        return SHOWN[number_format](value)
    assert number_format == "General", number_format
    return str(int(value)) if float(value).is_integer() else repr(float(value))[:11]


def test_every_column_fits_its_longest_shown_value_up_to_60_characters(srv):
    data = model_bytes(srv, srv.create_demo())
    styles = openpyxl.load_workbook(io.BytesIO(data))
    values = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    for ws in styles.worksheets:
        longest = {}
        for row in ws.iter_rows():
            for c in row:
                v = values[ws.title][c.coordinate].value
                if v is None or v == "":
                    continue
                text = shown(v, c.number_format)
                longest[c.column_letter] = max(longest.get(c.column_letter, 0), len(text))
                width = ws.column_dimensions[c.column_letter].width
                # Every label and value is shown whole, unless it is longer
                # than the cap, which its column then reaches.
                assert width >= min(len(text), 60), (ws.title, c.coordinate, text, width)
        assert longest, ws.title
        for letter, n in longest.items():
            width = ws.column_dimensions[letter].width
            assert width <= 60, (ws.title, letter, width)
            assert width <= 1.6 * n + 3, (ws.title, letter, n, width)  # fitted, not a blanket width


def workbook_parts(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    return {name: z.read(name) for name in z.namelist()}


def rels_of(parts, part):
    folder, name = posixpath.split(part)
    rels = parts.get(posixpath.join(folder, "_rels", name + ".rels"))
    if rels is None:
        return {}
    return {r.get("Id"): (r.get("Type").rsplit("/", 1)[1], posixpath.normpath(posixpath.join(folder, r.get("Target"))))
            for r in ET.fromstring(rels).findall("pr:Relationship", NS)}


def sheet_parts(parts):
    """[(title, part)] in workbook order, followed through the relationships."""
    wb = ET.fromstring(parts["xl/workbook.xml"])
    rels = rels_of(parts, "xl/workbook.xml")
    return [(s.get("name"), rels[s.get("{%s}id" % NS["r"])][1]) for s in wb.find("m:sheets", NS)]


def test_header_panes_print_titles_and_page_setup(srv):
    data = model_bytes(srv, srv.create_demo())
    wb = openpyxl.load_workbook(io.BytesIO(data))
    frozen = {"Rent Roll": "A2", "T12": "A2", "Pro Forma": "B2", "Sensitivity": "A2"}
    for ws in wb.worksheets:
        assert ws.freeze_panes == frozen.get(ws.title), ws.title
        assert ws.page_setup.orientation == "landscape", ws.title
        assert ws.sheet_properties.pageSetUpPr.fitToPage, ws.title
        assert (ws.page_setup.fitToWidth, ws.page_setup.fitToHeight) == (1, 0), ws.title
    parts = workbook_parts(data)
    titles = [t for t, _ in sheet_parts(parts)]
    names = ET.fromstring(parts["xl/workbook.xml"]).find("m:definedNames", NS)
    printed = {titles[int(n.get("localSheetId"))]: n.text for n in names
               if n.get("name") == "_xlnm.Print_Titles"}
    assert printed == {
        "Rent Roll": "'Rent Roll'!$1:$1", "T12": "'T12'!$1:$1", "Assumptions": "'Assumptions'!$1:$1",
        "Inputs": "'Inputs'!$1:$1", "Pro Forma": "'Pro Forma'!$A:$A,'Pro Forma'!$1:$1",
        "Sensitivity": "'Sensitivity'!$1:$1", "Checks": "'Checks'!$1:$1"}
    # The text sheets print their own columns: section lines that run on
    # over the empty cells beside them are cut there instead of shrinking
    # the page.
    areas = {titles[int(n.get("localSheetId"))]: n.text for n in names if n.get("name") == "_xlnm.Print_Area"}
    assert areas == {"Summary": "'Summary'!$A:$B", "Analysis": "'Analysis'!$A:$H"}
    # The header rows named there are the rows that hold the headers.
    assert wb["Rent Roll"]["A1"].value == "Unit" and wb["Pro Forma"]["A1"].value == "Year"
    assert wb["Checks"]["A1"].value == "Check" and wb["T12"]["A1"].value == "Line Item"


def chart_of(data, sheet_title="Pro Forma"):
    """The chart drawn on a sheet: {"kinds": [...], "series": [...]}, each
    series with its name reference and cache, category and value references
    and cached values, found through the package's relationships."""
    parts = workbook_parts(data)
    part = dict(sheet_parts(parts))[sheet_title]
    sheet = ET.fromstring(parts[part])
    drawing_id = sheet.find("m:drawing", NS).get("{%s}id" % NS["r"])
    kind, drawing = rels_of(parts, part)[drawing_id]
    assert kind == "drawing"
    frame = ET.fromstring(parts[drawing]).find(".//xdr:graphicFrame", NS)
    chart_id = frame.find(".//c:chart", NS).get("{%s}id" % NS["r"])
    kind, chart_part = rels_of(parts, drawing)[chart_id]
    assert kind == "chart"
    types = ET.fromstring(parts["[Content_Types].xml"])
    overrides = {o.get("PartName"): o.get("ContentType") for o in types}
    assert overrides["/" + chart_part] == "application/vnd.openxmlformats-officedocument.drawingml.chart+xml"
    assert overrides["/" + drawing] == "application/vnd.openxmlformats-officedocument.drawing+xml"
    plot = ET.fromstring(parts[chart_part]).find("c:chart/c:plotArea", NS)
    out = {"kinds": [], "series": []}

    def cache(ref):
        pts = ref.findall(".//c:pt", NS)
        count = int(ref.find(".//c:ptCount", NS).get("val"))
        values = [None] * count
        for p in pts:
            values[int(p.get("idx"))] = p.find("c:v", NS).text
        return values

    for chart in plot:
        tag = chart.tag.split("}")[1]
        if not tag.endswith("Chart"):
            continue
        out["kinds"].append(tag)
        for ser in chart.findall("c:ser", NS):
            out["series"].append({
                "kind": tag,
                "name_ref": ser.find("c:tx/c:strRef/c:f", NS).text,
                "name": cache(ser.find("c:tx/c:strRef", NS))[0],
                "cat_ref": ser.find("c:cat//c:f", NS).text,
                "cats": cache(ser.find("c:cat", NS)),
                "ref": ser.find("c:val/c:numRef/c:f", NS).text,
                "values": [None if v is None else float(v) for v in cache(ser.find("c:val", NS))],
            })
    return out


def range_cells(ref):
    """"'Pro Forma'!$B$10:$F$10" -> ("Pro Forma", ["B10", ..., "F10"])."""
    sheet, cells = ref.rsplit("!", 1)
    sheet = sheet.strip("'")
    first, _, last = cells.replace("$", "").partition(":")
    (c1, r1), (c2, r2) = [openpyxl.utils.cell.coordinate_from_string(x) for x in (first, last or first)]
    assert r1 == r2, ref
    cols = range(openpyxl.utils.column_index_from_string(c1), openpyxl.utils.column_index_from_string(c2) + 1)
    return sheet, ["%s%d" % (openpyxl.utils.get_column_letter(c), r1) for c in cols]


def test_the_chart_draws_pro_formas_formula_rows_with_their_cached_values(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    answer = underwriting(srv, deal_id)
    formulas = openpyxl.load_workbook(io.BytesIO(data))["Pro Forma"]
    cached = openpyxl.load_workbook(io.BytesIO(data), data_only=True)["Pro Forma"]
    chart = chart_of(data)
    assert chart["kinds"] == ["barChart", "lineChart"]
    labels = {r["key"]: r["label"] for r in answer["pro_forma"]["rows"]}
    wanted = [("barChart", "noi"), ("barChart", "debt_service"), ("lineChart", "cash_flow_after_debt_service")]
    assert [(s["kind"], s["name"]) for s in chart["series"]] == [(k, labels[key]) for k, key in wanted]
    hold = len(answer["pro_forma"]["years"]) - 1  # years 1..N+1; debt runs over the hold
    for s, (_, key) in zip(chart["series"], wanted):
        sheet, name_cell = range_cells(s["name_ref"])
        assert sheet == "Pro Forma" and formulas[name_cell[0]].value == s["name"]
        sheet, cells = range_cells(s["ref"])
        assert sheet == "Pro Forma" and len(cells) == hold
        row_values = next(r["values"] for r in answer["pro_forma"]["rows"] if r["key"] == key)
        for i, ref in enumerate(cells):
            assert str(formulas[ref].value).startswith("="), ref  # a live formula, not a copy
            assert s["values"][i] == cached[ref].value, (key, ref)
            assert s["values"][i] == pytest.approx(row_values[i], abs=1e-6)
        sheet, years = range_cells(s["cat_ref"])
        assert sheet == "Pro Forma" and [cached[c].value for c in years] == list(range(1, hold + 1))
        assert [float(c) for c in s["cats"]] == list(range(1, hold + 1))


def test_the_chart_follows_changed_inputs_when_libreoffice_recalculates(srv):
    deal_id = srv.create_demo()
    data = model_bytes(srv, deal_id)
    inputs = openpyxl.load_workbook(io.BytesIO(data))["Inputs"]
    rows = {inputs.cell(row=r, column=1).value: r for r in range(1, inputs.max_row + 1)}
    before = chart_of(data)
    redone = recalculated_file(plant(data, "Inputs", "B%d" % rows["Loan To Value"], 0.5))
    after = chart_of(redone)
    cells = openpyxl.load_workbook(io.BytesIO(redone), data_only=True)["Pro Forma"]
    for old, new in zip(before["series"], after["series"]):
        assert new["ref"].replace("$", "") == old["ref"].replace("$", "")
        _, refs = range_cells(new["ref"])
        assert new["values"] == pytest.approx([cells[r].value for r in refs])
    # A lower loan: less debt service, more cash flow; the NOI stays.
    noi, ds, cf = (s["values"] for s in after["series"])
    assert noi == pytest.approx(before["series"][0]["values"])
    assert all(n < o for n, o in zip(ds, before["series"][1]["values"]))
    assert all(n > o for n, o in zip(cf, before["series"][2]["values"]))
