"""The model workbook's live sheets: the underwriting engine's result as
formulas over typed inputs. LibreOffice recalculates the generated file from
scratch, and every formula must come back to what the engine answers."""
import io
import json
import math
import os
import re
import zipfile

import openpyxl
import pytest

from recalc import SOFFICE, recalculate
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


def demo(srv):
    status, _, body = srv.request("POST", "/api/demo/create")
    assert status == 200, body
    return json.loads(body)["dealId"]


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
    deal_id = demo(srv)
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
    deal_id = demo(srv)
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
    deal_id = demo(srv)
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
    deal_id = demo(srv)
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
    deal_id = demo(srv)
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
