"""Writes a data folder of N deals (default 2,000) for the board benchmark:
each deal folder holds deal_info.json, a parsed.json of about 140 KB (a rent
roll with its units and raw rows, a T12 and an offering memorandum, each with
its raw content), an analysis.json and, for most deals, scorecard_cache.json,
all in the server's own file form (two-space indentation, ASCII only).

    /usr/bin/python3 bench/board/make_board.py DATA_DIR [deals]
"""
import json
import os
import random
import sys

STAGES = ["screening", "underwriting", "reviewed", "exported"]
WORDS = ("rent growth vacancy expense ratio reserves cap rate exit noi submarket comparables insurance tax "
         "lease tenant renovation capital loan value occupancy market concessions").split()


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def write(path, value):
    with open(path, "w") as f:
        f.write(json.dumps(value, indent=2, ensure_ascii=True))


def deal(rng, i, folder):
    deal_id = "%08x" % (0x10000000 + i * 7919)
    units = rng.randint(40, 400)
    docs = [{"filename": name, "doc_type": kind, "uploaded": "2026-03-%02dT10:00:00+00:00" % rng.randint(1, 28),
             "size": rng.randint(20000, 900000)}
            for name, kind in [("Rent Roll.xlsx", "rent_roll"), ("T12.pdf", "t12"), ("OM.pdf", "om")]]
    stage = STAGES[i % 4]
    info = {"id": deal_id, "property_name": "Property %d" % i, "address": "%d Main St" % i,
            "asking_price": float(rng.randint(2, 90) * 250000), "units": None if i % 3 else units,
            "mode": "multifamily", "notes": text(rng, 20), "stage": stage,
            "created": "2026-02-01T09:30:00.123456+00:00", "documents": docs,
            "stage_history": [{"stage": s, "entered": "2026-02-%02dT09:30:00+00:00" % (k + 1)}
                              for k, s in enumerate(STAGES[:STAGES.index(stage) + 1])]}
    rows = [["Unit", "Type", "SqFt", "Tenant", "Lease Start", "Lease End", "Rent", "Market"]]
    unit_list = []
    for u in range(196):
        rent = rng.randint(800, 2400)
        rows.append(["%d" % (100 + u), rng.choice(["1BR", "2BR", "Studio"]), rng.randint(450, 1300),
                     "Tenant %d" % rng.randint(1, 99999), "2025-%02d-01 00:00:00" % rng.randint(1, 12),
                     "2026-%02d-28 00:00:00" % rng.randint(1, 12), float(rent), rent + 50])
        unit_list.append({"unit_number": "%d" % (100 + u), "unit_type": rows[-1][1], "sqft": rows[-1][2],
                          "status": rng.choice(["occupied", "occupied", "vacant"]), "in_place_rent": rent,
                          "market_rent": rent + 50, "lease_start": "2025-01-01", "lease_end": "2026-01-01"})
    rent_roll = {"doc_type": "rent_roll",
                 "parsed": {"property_name": info["property_name"],
                            "summary": {"total_units": units, "occupied_units": units - 5,
                                        "occupancy_rate": round(rng.uniform(80, 99), 1),
                                        "avg_in_place_rent": 1234.5, "avg_market_rent": 1300.0},
                            "units": unit_list},
                 "source_refs": {"summary": "Sheet Rent Roll, rows 2-197"},
                 "raw": {"file_type": "xlsx", "sheets": [{"name": "Rent Roll", "rows": rows}]},
                 "tokens": {"input": 20000, "output": 9000}, "filename": "Rent Roll.xlsx"}
    months = ["2025-%02d" % m for m in range(1, 13)]
    t12 = {"doc_type": "t12",
           "parsed": {"months": months,
                      "income": {k: [float(rng.randint(1000, 90000)) for _ in months]
                                 for k in ["gross_potential_rent", "vacancy_loss", "other_income"]},
                      "expenses": {k: [float(rng.randint(500, 20000)) for _ in months]
                                   for k in ["taxes", "insurance", "utilities", "repairs", "payroll"]},
                      "noi": [float(rng.randint(10000, 60000)) for _ in months]},
           "source_refs": {}, "raw": {"file_type": "pdf", "tables": [],
                                      "text_pages": [{"page": p, "text": text(rng, 260)} for p in range(1, 5)]},
           "tokens": {"input": 8000, "output": 3000}, "filename": "T12.pdf"}
    om = {"doc_type": "om",
          "parsed": {"property_name": info["property_name"], "unit_count": units,
                     "broker_cap_rate": round(rng.uniform(4, 8), 2), "broker_noi": float(rng.randint(1, 9) * 100000),
                     "highlights": [text(rng, 12) for _ in range(6)]},
          "source_refs": {}, "raw": {"file_type": "pdf", "tables": [],
                                     "text_pages": [{"page": p, "text": text(rng, 300)} for p in range(1, 12)]},
          "tokens": {"input": 12000, "output": 2000}, "filename": "OM.pdf"}
    parsed = [rent_roll, t12, om]
    sections = {t: "\n".join(text(rng, 18) for _ in range(12))
                for t in ["Executive Summary", "Key Metrics Table", "Red Flags", "Rent Roll Analysis"]}
    full = "## Executive Summary\nWe recommend to %s this deal. " % rng.choice(["BUY", "PASS", "watch"]) + \
        "\n".join("## %s\n%s" % kv for kv in sections.items())
    os.makedirs(folder)
    write(os.path.join(folder, "deal_info.json"), info)
    write(os.path.join(folder, "parsed.json"), parsed)
    write(os.path.join(folder, "analysis.json"), {"deal_data": info, "sections": sections, "full_text": full})
    if i % 5:
        with open(os.path.join(folder, "scorecard_cache.json"), "w") as f:
            f.write(json.dumps({"grade": rng.choice("ABCD"), "numeric_score": 2.5}))
    return deal_id


def main():
    data = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(5)
    sessions = os.path.join(data, "sessions")
    os.makedirs(sessions, exist_ok=True)
    for i in range(n):
        deal(rng, i, os.path.join(sessions, "%08x" % (0x10000000 + i * 7919)))


if __name__ == "__main__":
    main()
