"""Writes a synthetic deal (analysis.json, parsed.json, assumptions.json)
with a 5,000-unit rent roll and a 40-section analysis into a folder."""
import json, random, sys, os

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(7)
types = ["Studio", "1BR", "2BR", "3BR"]
units = []
for i in range(5000):
    t = rng.choice(types)
    rent = rng.randint(800, 2400)
    units.append({
        "unit_number": str(100 + i), "unit_type": t, "sqft": rng.randint(450, 1400),
        "status": rng.choice(["occupied"] * 9 + ["vacant"]),
        "in_place_rent": rent, "market_rent": rent + rng.randint(-50, 200),
        "lease_start": "2024-%02d-01" % rng.randint(1, 12),
        "lease_end": "2025-%02d-28" % rng.randint(1, 12),
    })
months = ["2024-%02d" % m for m in range(1, 13)]
income = {k: [rng.randint(10000, 90000) for _ in months] for k in
          ["gross_potential_rent", "loss_to_lease", "vacancy_loss", "other_income", "parking", "laundry"]}
expenses = {k: [rng.randint(1000, 20000) for _ in months] for k in
            ["property_tax", "insurance", "utilities", "repairs_maintenance", "payroll", "management_fee",
             "marketing", "admin", "contract_services", "turnover"]}
noi = [sum(v[i] for v in income.values()) - sum(v[i] for v in expenses.values()) for i in range(12)]
parsed = [
    {"doc_type": "rent_roll", "parsed": {"units": units, "summary": {}}, "source_refs": {}, "raw": "", "tokens": 0,
     "filename": "rr.xlsx"},
    {"doc_type": "t12", "parsed": {"months": months, "income": income, "expenses": expenses, "noi": noi},
     "source_refs": {}, "raw": "", "tokens": 0, "filename": "t12.xlsx"},
]
words = "rent growth vacancy expense ratio reserves cap rate exit NOI submarket comparables insurance tax".split()
sections = {}
for s in range(40):
    title = ["Executive Summary", "Key Metrics Table", "Red Flags", "Questions For Broker / Seller"][s] if s < 4 \
        else "Section %d" % s
    lines = []
    for l in range(30):
        lines.append(("%d. " % (l + 1) if s in (2, 3) else "") +
                     " ".join(rng.choice(words) for _ in range(rng.randint(8, 30))))
    sections[title] = "\n".join(lines)
analysis = {"deal_data": {"property_name": "Bench Park / East", "address": "1 Main St", "mode": "multifamily",
                          "asking_price": 42500000.0, "units": 5000},
            "sections": sections, "full_text": ""}
defaults = {"vacancy_rate": 0.05, "vacancy_stress": 0.1, "management_fee_pct": 0.045, "reserves_per_unit": 300,
            "expense_ratio_low": 0.35, "expense_ratio_high": 0.55, "hold_period_years": 5,
            "exit_cap_spread_bps": 25, "annual_rent_growth": 0.025, "annual_rent_growth_bear": 0.0,
            "annual_rent_growth_bull": 0.04, "annual_expense_growth": 0.03, "acquisition_cost_pct": 0.0125,
            "disposition_cost_pct": 0.0175}
assumptions = {k: {"value": v, "source": "mode", "mode_default": v, "firm_default": v} for k, v in defaults.items()}
for name, value in [("analysis", analysis), ("parsed", parsed), ("assumptions", assumptions)]:
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(value, f)
