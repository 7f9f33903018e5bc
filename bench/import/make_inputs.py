"""Writes the import benchmark's inputs into a folder:
  rr_5000.xlsx         5,000 units, one row per unit, title block and total row;
  rr_charges.xlsx      the same property with a unit row then its charge rows
                       (about 20,000 rows);
  rr_100p.pdf          a 100-page PDF rent roll, landscape, header on each page;
  rr_50000x12.xlsx     50,000 rows x 12 columns with a text column on every row.
Run with Debian's python3 (python3-openpyxl, python3-reportlab)."""
import datetime
import os
import random
import sys

from openpyxl import Workbook

PLANS = [("1/1", 702, 1185.0), ("2/1", 914, 1395.0), ("2/2", 1006, 1520.0), ("3/2", 1188, 1715.0)]
CODES = ["petrent", "parking", "trash", "util-water", "concession"]


def units(n, seed=5):
    rnd = random.Random(seed)
    base = datetime.datetime(2023, 1, 1)
    out = []
    for i in range(n):
        plan, sqft, market = PLANS[i % 4]
        vacant = rnd.random() < 0.06
        start = base + datetime.timedelta(days=rnd.randrange(700))
        rent = 0.0 if vacant else market - rnd.choice([0, 25, 40, 55, 75])
        charges = [] if vacant else [c for c in CODES if rnd.random() < 0.6]
        out.append({"unit": "%d-%03d" % (1 + i // 200, i % 200 + 1), "plan": plan, "sqft": sqft,
                    "market": market, "rent": rent, "vacant": vacant,
                    "tenant": None if vacant else "Resident %05d" % rnd.randrange(99999),
                    "start": None if vacant else start,
                    "end": None if vacant else start + datetime.timedelta(days=364), "charges": charges})
    return out


def plain(path, us):
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Rent Roll")
    for t in (["Rent Roll"], ["Benchmark Gardens"], ["As of 12/31/2024"], []):
        ws.append(t)
    ws.append(["Unit", "BD/BA", "Tenant", "Status", "Sqft", "Market Rent", "Rent", "Deposit", "Lease From",
               "Lease To", "Move-in", "Past Due"])
    for u in us:
        ws.append([u["unit"], u["plan"], u["tenant"] or "VACANT", "Vacant" if u["vacant"] else "Current",
                   u["sqft"], u["market"], u["rent"], 0 if u["vacant"] else 500, u["start"], u["end"],
                   u["start"], 0])
    ws.append(["Total", None, None, None, sum(u["sqft"] for u in us), sum(u["market"] for u in us),
               sum(u["rent"] for u in us)])
    wb.save(path)


def charge_rows(path, us):
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Rent Roll")
    for t in (["Benchmark Gardens"], ["Rent Roll with Lease Charges"], ["As Of = 12/31/2024"]):
        ws.append(t)
    ws.append(["Unit", "Unit", "Unit", "Resident", "Name", "Market", "Charge", "Amount", "Move", "Lease"])
    ws.append([None, "Type", "Sq Ft", None, None, "Rent", "Code", None, "In", "Expiration"])
    rows = 0
    for u in us:
        ws.append([u["unit"], u["plan"], u["sqft"], "t%07d" % rows if u["tenant"] else "VACANT",
                   u["tenant"] or "VACANT", u["market"], "rent" if u["tenant"] else None,
                   u["rent"] if u["tenant"] else None, u["start"], u["end"]])
        rows += 1
        for c in u["charges"]:
            ws.append([None] * 6 + [c, -50.0 if c == "concession" else 35.0])
            rows += 1
    ws.append(["Total", None, None, None, None, sum(u["market"] for u in us)])
    wb.save(path)
    return rows


def pdf(path, us, per_page=45):
    from reportlab.lib.pagesizes import landscape, letter
    from reportlab.pdfgen import canvas
    cols = [("Unit", 50, "l"), ("BD/BA", 40, "l"), ("Tenant", 120, "l"), ("Status", 60, "l"), ("Sqft", 40, "r"),
            ("Market Rent", 70, "r"), ("Rent", 60, "r"), ("Lease From", 70, "l"), ("Lease To", 70, "l")]
    size = landscape(letter)
    cv = canvas.Canvas(path, pagesize=size)
    pages = (len(us) + per_page - 1) // per_page
    for p in range(pages):
        y = size[1] - 36
        cv.setFont("Helvetica-Bold", 10)
        cv.drawString(30, y, "Benchmark Gardens - Rent Roll as of 12/31/2024")
        y -= 22
        rows = [[c[0] for c in cols]]
        for u in us[p * per_page:(p + 1) * per_page]:
            rows.append([u["unit"], u["plan"], u["tenant"] or "VACANT", "Vacant" if u["vacant"] else "Current",
                         "{:,}".format(u["sqft"]), "{:,.2f}".format(u["market"]), "{:,.2f}".format(u["rent"]),
                         u["start"].strftime("%m/%d/%Y") if u["start"] else "",
                         u["end"].strftime("%m/%d/%Y") if u["end"] else ""])
        for r, row in enumerate(rows):
            x = 30
            cv.setFont("Helvetica-Bold" if r == 0 else "Helvetica", 7.5)
            for (_, w, a), text in zip(cols, row):
                if text:
                    if a == "r":
                        cv.drawRightString(x + w - 3, y, text)
                    else:
                        cv.drawString(x + 2, y, text)
                x += w
            y -= 11.5
        cv.drawRightString(size[0] - 30, 24, "Page %d of %d" % (p + 1, pages))
        cv.showPage()
    cv.save()
    return pages


def wide(path, rows=50_000):
    rnd = random.Random(7)
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Rent Roll")
    ws.append(["Unit", "Type", "Sqft", "Tenant", "Lease Start", "Lease End", "Market Rent", "Rent", "Deposit",
               "Status", "Balance", "Notes"])
    start = datetime.datetime(2020, 1, 1)
    words = "renewal pending pet deposit waived parking assigned storage unit transfer notice given".split()
    for i in range(rows):
        begin = start + datetime.timedelta(days=rnd.randrange(1500))
        ws.append(["U%05d" % (i + 1), rnd.choice(["1BR", "2BR", "3BR", "Studio"]), rnd.randrange(450, 1600),
                   "Tenant %d" % rnd.randrange(100000), begin, begin + datetime.timedelta(days=365),
                   round(rnd.uniform(900, 3200), 2), round(rnd.uniform(850, 3100), 2), rnd.randrange(500, 3000),
                   rnd.choice(["Occupied", "Vacant", "Notice"]), round(rnd.uniform(-200, 800), 2),
                   " ".join(rnd.choice(words) for _ in range(rnd.randrange(3, 9)))])
    wb.save(path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    us = units(5000)
    plain(os.path.join(out, "rr_5000.xlsx"), us)
    n = charge_rows(os.path.join(out, "rr_charges.xlsx"), us)
    pages = pdf(os.path.join(out, "rr_100p.pdf"), units(4500, seed=9))
    wide(os.path.join(out, "rr_50000x12.xlsx"))
    print("inputs: 5,000 units; %d charge-layout rows; %d PDF pages; 50,000 x 12 workbook" % (n, pages))


if __name__ == "__main__":
    main()
