"""Writes the benchmark inputs: a 50,000-row, 12-column rent roll workbook
and a 100-page text PDF with a small table on every page. Run with Debian's python3 (needs python3-openpyxl)."""
import datetime
import random
import sys

from openpyxl import Workbook


def rent_roll(path, rows=50_000):
    rnd = random.Random(7)
    wb = Workbook(write_only=True)
    ws = wb.create_sheet("Rent Roll")
    ws.append(["Unit", "Type", "SqFt", "Tenant", "Lease Start", "Lease End",
               "Market Rent", "Actual Rent", "Deposit", "Status", "Balance", "Notes"])
    start = datetime.datetime(2020, 1, 1)
    for i in range(rows):
        begin = start + datetime.timedelta(days=rnd.randrange(1500))
        ws.append([f"U{i + 1:05d}", rnd.choice(["1BR", "2BR", "3BR", "Studio"]),
                   rnd.randrange(450, 1600), f"Tenant {rnd.randrange(100000)}",
                   begin, begin + datetime.timedelta(days=365),
                   round(rnd.uniform(900, 3200), 2), round(rnd.uniform(850, 3100), 2),
                   rnd.randrange(500, 3000), rnd.choice(["Occupied", "Vacant", "Notice"]),
                   round(rnd.uniform(-200, 800), 2), rnd.choice(["", "renewal", "pet", "MTM"])])
    wb.save(path)


def text_pdf(path, pages=100, lines=50):
    rnd = random.Random(11)
    words = ("the property income expense lease tenant unit rent market vacancy "
             "operating statement capital reserve loan rate value cap noi").split()
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" % (
                " ".join("%d 0 R" % (4 + 2 * i) for i in range(pages)), pages),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i in range(pages):
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                    "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        # Running text, then a small rent table of four columns.
        body = "".join("BT /F1 10 Tf 50 %d Td (%s) Tj ET\n" % (
            740 - 14 * k, " ".join(rnd.choice(words) for _ in range(14)))
            for k in range(lines - 10))
        for k in range(10):
            y = 740 - 14 * (lines - 10 + k) - 10
            cells = ["Unit %d%02d" % (i + 1, k), rnd.choice(["1BR", "2BR", "Studio"]),
                     "%d" % rnd.randrange(450, 1400), "$%d" % rnd.randrange(800, 2600)]
            body += "".join("BT /F1 10 Tf %d %d Td (%s) Tj ET\n" % (x, y, c)
                            for x, c in zip((50, 200, 330, 450), cells))
        objs.append("<< /Length %d >>\nstream\n%sendstream" % (len(body), body))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, o.encode())
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    rent_roll(sys.argv[1])
    text_pdf(sys.argv[2])
