"""Writes a data directory holding one deal with a 5,000-unit rent roll, a
full T12 (twelve months, ten expense lines), an OM and a stored analysis,
for the underwriting benchmark: <data>/sessions/bench-5000/."""
import json
import os
import random
import sys

data = sys.argv[1]
deal_dir = os.path.join(data, "sessions", "bench-5000")
os.makedirs(deal_dir, exist_ok=True)
os.makedirs(os.path.join(data, "config"), exist_ok=True)
rng = random.Random(15)

types = [("Studio", 950), ("1BR", 1150), ("2BR", 1450), ("3BR", 1800)]
units, rows = [], [["Unit", "Unit Type", "SqFt", "Market Rent", "In-Place Rent", "Lease Start", "Lease End",
                    "Status"]]
for i in range(5000):
    name, market = rng.choice(types)
    status = rng.choice(["occupied"] * 18 + ["vacant", "month_to_month"])
    rent = 0 if status == "vacant" else market - rng.randint(0, 120)
    start_month = rng.randint(1, 12)
    start = "" if status == "vacant" else "2024-%02d-%02d" % (start_month, rng.randint(1, 28))
    end = "" if status == "vacant" else "2025-%02d-%02d" % (start_month, rng.randint(1, 28))
    unit = {"unit_number": "%s-%04d" % (name[0], i), "unit_type": name, "sqft": rng.randint(450, 1400),
            "in_place_rent": rent, "market_rent": market, "lease_start": start, "lease_end": end,
            "status": status}
    units.append(unit)
    rows.append([unit["unit_number"], name, str(unit["sqft"]), str(market), str(rent), start, end, status])

months = ["%s 2024" % m for m in "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()]
gpr = [sum(u["in_place_rent"] or u["market_rent"] for u in units) + rng.randint(-5000, 5000) for _ in months]
vacancy = [-round(g * rng.uniform(0.05, 0.07)) for g in gpr]
concessions = [-rng.randint(5000, 9000) for _ in months]
other = [rng.randint(60000, 70000) for _ in months]
egi = [gpr[i] + vacancy[i] + concessions[i] + other[i] for i in range(12)]
expense_keys = ["management_fee", "insurance", "property_tax", "repairs_maintenance", "utilities", "payroll",
                "marketing", "admin", "contract_services", "other"]
expenses = {k: [rng.randint(60000, 90000) for _ in months] for k in expense_keys}
expenses["management_fee"] = [round(0.04 * e) for e in egi]
noi = [egi[i] - sum(v[i] for v in expenses.values()) for i in range(12)]
t12 = {"months": months,
       "income": {"gross_potential_rent": gpr, "loss_to_vacancy": vacancy, "concessions": concessions,
                  "other_income": other, "effective_gross_income": egi},
       "expenses": expenses, "noi": noi}
t12_rows = [["Line Item"] + months] + [[k] + [str(x) for x in v] for k, v in
                                       list(t12["income"].items()) + list(expenses.items()) + [("noi", noi)]]
t12_noi = sum(noi)
price = round(t12_noi / 0.055, -5)
om = {"asking_price": price, "broker_cap_rate": 6.0, "broker_noi": round(t12_noi * 1.08),
      "property_description": "A 5,000-unit portfolio.", "submarket_narrative": "Steady.",
      "pro_forma_assumptions": {"vacancy": 4.0, "rent_growth": 3.5, "expense_growth": 2.5},
      "unit_count": 5000, "year_built": 1999, "total_sqft": 4600000}


def result(doc_type, parsed, raw, filename):
    return {"doc_type": doc_type, "parsed": parsed, "source_refs": {}, "raw": raw,
            "tokens": {"input": 1, "output": 1}, "filename": filename}


parsed = [result("t12", t12, {"file_type": "csv", "rows": t12_rows}, "t12.csv"),
          result("rent_roll", {"units": units, "summary": {"total_units": 5000}},
                 {"file_type": "csv", "rows": rows}, "rent_roll.csv"),
          result("om", om, {"file_type": "txt", "text": "OFFERING MEMORANDUM\n" * 200}, "om.txt")]

sentences = [
    "Trailing NOI is ${:,}.".format(t12_noi),
    "The broker's NOI of ${:,} is ahead of the trailing figure.".format(om["broker_noi"]),
    "Effective gross income was ${:,} over the trailing twelve months.".format(sum(egi)),
    "Occupancy is 90.1% on the rent roll.",
    "The cap rate at asking is 5.50%.",
    "Price per unit is ${:,}.".format(round(price / 5000)),
    "Rent growth of 2.5% a year is assumed, with expenses growing 3.0%.",
]
text = []
for s in range(9):
    text.append("## Section %d" % (s + 1))
    for _ in range(12):
        text.append("- " + " ".join(rng.choice(sentences) for _ in range(3)))
    text.append("| Metric | Trailing | Broker |")
    text.append("|---|---|---|")
    text.append("| NOI | ${:,} | ${:,} |".format(t12_noi, om["broker_noi"]))
full_text = "\n".join(text)
deal = {"id": "bench-5000", "property_name": "Bench Portfolio", "address": "", "asking_price": price,
        "units": 5000, "notes": "", "mode": "multifamily", "created": "2025-01-01T00:00:00+00:00",
        "documents": [], "stage": "reviewed", "stage_history": [], "deal_assumptions": {}, "quick_screen": None}
for name, value in [("deal_info", deal), ("parsed", parsed),
                    ("analysis", {"deal_data": deal, "sections": {}, "full_text": full_text})]:
    with open(os.path.join(deal_dir, name + ".json"), "w") as f:
        json.dump(value, f, indent=2)
print("deal folder %s: parsed.json %d bytes" % (deal_dir, os.path.getsize(os.path.join(deal_dir, "parsed.json"))))
