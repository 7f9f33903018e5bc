"""The same underwriting-model workbook written with openpyxl, for comparison."""
import json, os, sys, time, resource
from openpyxl import Workbook
from openpyxl.styles import Font

CUR = "$#,##0"

def title(k):
    return k.replace("_", " ").title()

def build(path, analysis, parsed, assumptions):
    wb = Workbook()
    ws = wb.active
    ws.title = "Summary"
    deal = analysis.get("deal_data", {})
    sections = analysis.get("sections", {})
    ws["A1"] = deal.get("property_name", "Deal Summary"); ws["A1"].font = Font(bold=True, size=14)
    for r, (label, key) in enumerate([("Address", "address"), ("Mode", "mode")], start=3):
        ws.cell(r, 1, label).font = Font(bold=True, size=11)
        ws.cell(r, 2, str(deal.get(key) or ""))
    ws.cell(5, 1, "Asking Price").font = Font(bold=True, size=11)
    c = ws.cell(5, 2, deal.get("asking_price") or ""); c.number_format = CUR
    row = 7
    for key in ["Executive Summary", "Key Metrics Table", "Red Flags"]:
        if sections.get(key):
            ws.cell(row, 1, key).font = Font(bold=True, size=11); row += 1
            for line in sections[key].split("\n")[:20]:
                ws.cell(row, 1, line); row += 1
            row += 1
    rr = next(p for p in parsed if p["doc_type"] == "rent_roll")["parsed"]
    ws = wb.create_sheet("Rent Roll")
    for i, h in enumerate(["Unit", "Type", "SqFt", "Status", "In-Place Rent", "Market Rent", "Lease Start",
                           "Lease End"], 1):
        ws.cell(1, i, h).font = Font(bold=True)
    keys = ["unit_number", "unit_type", "sqft", "status", "in_place_rent", "market_rent", "lease_start", "lease_end"]
    for r, u in enumerate(rr.get("units", []), 2):
        for i, k in enumerate(keys, 1):
            c = ws.cell(r, i, u.get(k))
            if i in (5, 6) and u.get(k):
                c.number_format = CUR
    t12 = next(p for p in parsed if p["doc_type"] == "t12")["parsed"]
    ws = wb.create_sheet("T12")
    ws.cell(1, 1, "Line Item").font = Font(bold=True)
    for i, m in enumerate(t12["months"], 2):
        ws.cell(1, i, m).font = Font(bold=True)
    row = 2
    for block, key in [("INCOME", "income"), ("EXPENSES", "expenses")]:
        ws.cell(row, 1, block).font = Font(bold=True); row += 1
        for k, vals in t12[key].items():
            ws.cell(row, 1, title(k))
            for i, v in enumerate(vals, 2):
                ws.cell(row, i, v).number_format = CUR
            row += 1
        row += 1
    ws.cell(row, 1, "NET OPERATING INCOME").font = Font(bold=True)
    for i, v in enumerate(t12["noi"], 2):
        ws.cell(row, i, v).number_format = CUR
    ws = wb.create_sheet("Assumptions")
    for i, h in enumerate(["Assumption", "Effective Value", "Source", "Mode Default", "Firm Default"], 1):
        ws.cell(1, i, h).font = Font(bold=True)
    for r, (k, a) in enumerate(assumptions.items(), 2):
        ws.cell(r, 1, title(k)); ws.cell(r, 2, a["value"]); ws.cell(r, 3, a["source"].title())
        ws.cell(r, 4, a["mode_default"]); ws.cell(r, 5, a["firm_default"])
    ws = wb.create_sheet("Analysis")
    row = 1
    for k, text in sections.items():
        ws.cell(row, 1, k).font = Font(bold=True, size=11); row += 1
        for line in text.split("\n"):
            ws.cell(row, 1, line); row += 1
        row += 1
    if path is None:
        return wb
    wb.save(path)


if __name__ == "__main__":
    d = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    analysis = json.load(open(os.path.join(d, "analysis.json")))
    parsed = json.load(open(os.path.join(d, "parsed.json")))
    assumptions = json.load(open(os.path.join(d, "assumptions.json")))
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        build(os.path.join(d, "openpyxl_model.xlsx"), analysis, parsed, assumptions)
        times.append(time.perf_counter() - t)
    times.sort()
    print("openpyxl model: min %.1f ms, median %.1f ms over %d runs; peak RSS %.0f MB" % (
        times[0] * 1000, times[len(times) // 2] * 1000, runs,
        resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
