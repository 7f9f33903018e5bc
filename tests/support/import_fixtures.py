"""Rent rolls and T12 statements laid out the way property-management systems
export them, with the reading each one must give.

`build(folder)` writes every file into `folder` and returns a list of cases:
    {"name", "doc_type", "family", "form", "expect"}
where `expect` is, for a rent roll, {"units": [...], "summary": {...}}; for a
T12, {"months", "income", "expenses", "noi", "below_noi", "line_labels"}; and
for a file that cannot be imported, {"skip": True}.

The expected values are worked out here from the property data itself, by the
reading rules the importer is held to (money, dates, statuses, categories),
never by reading the rendered files back. Every name, address and figure is
made up.

    /usr/bin/python3 tests/support/import_fixtures.py OUT_FOLDER   # writes the files and expected.json
"""
import csv
import datetime as dt
import io
import json
import os
import random
import sys

D = dt.date

# ---- cells ---------------------------------------------------------------
# A family builds its report as rows of typed cells; each form (xlsx, csv,
# pdf) then writes them in its own way, with the quirks real exports have.


class Money:
    """An amount in cents, written by each form as that form's exports do."""
    __slots__ = ("cents", "as_text")

    def __init__(self, cents, as_text=False):
        self.cents = int(cents)
        self.as_text = as_text  # a workbook cell holding the number as text


class Day:
    __slots__ = ("d", "serial", "as_text")

    def __init__(self, d, serial=False, as_text=False):
        self.d, self.serial, self.as_text = d, serial, as_text


class Num:
    """A plain count (square feet), possibly stored as text in a workbook."""
    __slots__ = ("n", "as_text")

    def __init__(self, n, as_text=False):
        self.n, self.as_text = n, as_text


def cents_text(c, dollar=False, paren=True, dash_zero=False, dash="-"):
    if c == 0 and dash_zero:
        return dash
    neg = c < 0
    c = abs(c)
    s = "{:,}.{:02d}".format(c // 100, c % 100)
    if dollar:
        s = "$" + s
    if neg:
        s = "(%s)" % s if paren else "-" + s
    return s


CSV_DATE_FORMS = [
    lambda d: "%02d/%02d/%04d" % (d.month, d.day, d.year),
    lambda d: "%d/%d/%02d" % (d.month, d.day, d.year % 100),
    lambda d: d.isoformat(),
    lambda d: "%d-%s-%04d" % (d.day, d.strftime("%b"), d.year),
]


def excel_serial(d):
    return (d - D(1899, 12, 30)).days


# ---- writers -------------------------------------------------------------

def write_csv(path, rows, dash="-"):
    """Money as "$1,234.50", negatives in parentheses, zero as `dash`; the four
    date forms in turn."""
    k = 0
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\r\n")
    for row in rows:
        line = []
        for c in row:
            if isinstance(c, Money):
                line.append(cents_text(c.cents, dollar=True, dash_zero=True, dash=dash))
            elif isinstance(c, Day):
                line.append(CSV_DATE_FORMS[k % 4](c.d))
                k += 1
            elif isinstance(c, Num):
                line.append(str(c.n))
            elif c is None:
                line.append("")
            elif isinstance(c, (dt.date, dt.datetime)):
                line.append(c.strftime("%m/%d/%Y"))
            else:
                line.append(str(c))
        w.writerow(line)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(out.getvalue())


def write_xlsx(path, sheets):
    """sheets: list of (title, rows, options). options: merges (list of
    "A1:C1"), widths, bold_rows (1-based), sheet_name."""
    from openpyxl import Workbook
    from openpyxl.styles import Alignment, Font

    wb = Workbook()
    wb.remove(wb.active)
    for title, rows, opts in sheets:
        ws = wb.create_sheet(title)
        for r, row in enumerate(rows, start=1):
            for c, v in enumerate(row, start=1):
                if v is None or v == "":
                    continue
                cell = ws.cell(row=r, column=c)
                if isinstance(v, Money):
                    if v.as_text:
                        cell.value = cents_text(v.cents, paren=False)
                    else:
                        cell.value = v.cents / 100
                        cell.number_format = "#,##0.00;(#,##0.00)"
                elif isinstance(v, Day):
                    if v.as_text:
                        cell.value = "%d/%d/%04d" % (v.d.month, v.d.day, v.d.year)
                    elif v.serial:
                        cell.value = excel_serial(v.d)  # a serial left in General format
                    else:
                        cell.value = dt.datetime(v.d.year, v.d.month, v.d.day)
                        cell.number_format = "mm/dd/yyyy"
                elif isinstance(v, Num):
                    cell.value = str(v.n) if v.as_text else v.n
                elif isinstance(v, dt.datetime):
                    cell.value = v
                    cell.number_format = "mmm yy"
                else:
                    cell.value = v
        for rng in opts.get("merges", []):
            ws.merge_cells(rng)
            ws[rng.split(":")[0]].alignment = Alignment(horizontal="center")
        for r in opts.get("bold_rows", []):
            for cell in ws[r]:
                cell.font = Font(bold=True)
        for r in opts.get("page_breaks", []):
            from openpyxl.worksheet.pagebreak import Break
            ws.row_breaks.append(Break(id=r))
        ws.page_setup.orientation = "landscape"
    wb.save(path)


def write_pdf(path, pages, columns, pagesize="letter", font_size=7.0, fit_values=False):
    """pages: list of (title lines, rows). columns: list of (width, align)
    with align "l" or "r". One table per page, the title block above it, as
    a property-management system prints its reports. With `fit_values`,
    each column is as narrow as its values (and its given width) allow and
    its header sits flush with the column's edge, where the values keep an
    inset: a right-aligned header then ends a few points from where its
    left-aligned neighbour's begins."""
    from reportlab.lib.pagesizes import landscape, legal, letter
    from reportlab.pdfgen import canvas

    from reportlab.pdfbase.pdfmetrics import stringWidth

    # Each column at least as wide as its widest text plus a clear gap, as a
    # report writer sizes its columns.
    columns = list(columns)
    for _, rows, heads in pages:
        for r, row in enumerate(rows):
            if fit_values and r < heads:
                continue
            for j, c in enumerate(row[:len(columns)]):
                if fit_values:  # the values' own insets (below) and a clear gap beside them
                    need = stringWidth(pdf_text(c), "Helvetica", font_size) + (12 if columns[j][1] == "r" else 11)
                else:
                    need = stringWidth(pdf_text(c), "Helvetica-Bold", font_size) + 14
                if need > columns[j][0] and not (j == 0 and len([x for x in row if x not in (None, "")]) == 1):
                    columns[j] = (need, columns[j][1])
    size = landscape(legal if pagesize == "legal" or sum(w for w, _ in columns) > 730 else letter)
    cv = canvas.Canvas(path, pagesize=size)
    cv.setTitle(os.path.basename(path))
    cv.setAuthor("Report Writer")
    left, top = 30, size[1] - 36
    for n, (title, rows, heads) in enumerate(pages, start=1):
        y = top
        for i, line in enumerate(title):
            cv.setFont("Helvetica-Bold" if i == 0 else "Helvetica", 10 if i == 0 else 8)
            cv.drawString(left, y, line)
            y -= 13
        y -= 8
        for r, row in enumerate(rows):
            x = left
            bold = r < heads
            for (width, align), c in zip(columns, row):
                text = pdf_text(c)
                if text:
                    cv.setFont("Helvetica-Bold" if bold else "Helvetica", font_size)
                    if bold and fit_values:
                        if align == "r":
                            cv.drawRightString(x + width - 1, y, text)
                        else:
                            cv.drawString(x + 1, y, text)
                    elif align == "r":
                        cv.drawRightString(x + width - 3, y, text)
                    else:
                        cv.drawString(x + 8, y, text)  # clear of a right-aligned neighbour
                x += width
            y -= font_size + 5.5
        cv.setFont("Helvetica", 7)
        cv.drawRightString(size[0] - 30, 24, "Page %d of %d" % (n, len(pages)))
        cv.showPage()
    cv.save()


def pdf_text(c):
    if c is None:
        return ""
    if isinstance(c, Money):
        return cents_text(c.cents)
    if isinstance(c, Day):
        return "%02d/%02d/%04d" % (c.d.month, c.d.day, c.d.year)
    if isinstance(c, Num):
        return "{:,}".format(c.n)
    return str(c)


# ---- rent rolls: the property data and its reading -------------------------

FIRST = ["Avery", "Marisol", "Dmitri", "Keisha", "Tobias", "Priyanka", "Colm", "Ingrid", "Rafael",
         "Yuki", "Beatrix", "Oluwaseun", "Stellan", "Noor", "Lucian", "Tamsin", "Ezekiel", "Greta",
         "Anouk", "Bastian", "Celeste", "Dorian", "Elowen", "Fitz", "Hollis", "Imogen"]
LAST = ["Quarrington", "Velasco-Brandt", "Okafor", "Lindqvist", "Marchetti", "Thibodeaux",
        "Halloran", "Szymanski", "Achterberg", "Nakashima", "Delacroix", "Ferreira", "Brannigan",
        "Oyelaran", "Whitcombe", "Castellanos", "Pennington", "Rasmussen", "Abernathy", "Kowalczyk"]


def person(rng):
    return "%s, %s" % (rng.choice(LAST), rng.choice(FIRST))


def lease_dates(rng, as_of):
    start = as_of - dt.timedelta(days=rng.randint(30, 600))
    end = start + dt.timedelta(days=364)
    if end < as_of:  # renewed for another year
        start, end = end + dt.timedelta(days=1), end + dt.timedelta(days=365)
    return start, end


def unit_expect(u):
    """The reading of one unit under the import conventions."""
    return {
        "unit_number": u["unit_number"],
        "unit_type": u["unit_type"],
        "sqft": u["sqft"],
        "in_place_rent": u["in_place"] / 100,
        "market_rent": u["market"] / 100,
        "lease_start": u["lease_start"].isoformat() if u["lease_start"] else None,
        "lease_end": u["lease_end"].isoformat() if u["lease_end"] else None,
        "status": u["status"],
        "concession": u["concession"] / 100,
        "other_charges": u["other"] / 100,
        "non_revenue": u["non_revenue"],
    }


def summary_expect(units):
    n = len(units)
    occ = [u for u in units if u["status"] in ("occupied", "month_to_month")]
    return {
        "total_units": n,
        "occupied_units": len(occ),
        "occupancy_rate": 100.0 * len(occ) / n,
        "avg_in_place_rent": sum(u["in_place"] for u in occ) / 100 / len(occ),
        "avg_market_rent": sum(u["market"] for u in units) / 100 / n,
    }


def rr_expect(units):
    return {"units": [unit_expect(u) for u in units], "summary": summary_expect(units)}


# Status as shown -> (schema status, non-revenue).
STATUS_READING = {
    "Current": ("occupied", False), "Notice": ("occupied", False), "Eviction": ("occupied", False),
    "Vacant": ("vacant", False), "Month-to-Month": ("month_to_month", False),
    "Model": ("vacant", True), "Down": ("vacant", True),
    "Occupied": ("occupied", False), "Occupied-NTV": ("occupied", False),
    "Occupied-NTVL": ("occupied", False), "Vacant-Unrented": ("vacant", False),
    "Vacant-Leased": ("vacant", False), "Admin": ("vacant", True),
    "Employee": ("occupied", True), "MTM": ("month_to_month", False),
}


def make_unit(rng, as_of, unit_number, unit_type, sqft, market, shown_status, mtm_end=False):
    status, nonrev = STATUS_READING[shown_status]
    u = {"unit_number": unit_number, "unit_type": unit_type, "sqft": sqft, "market": market,
         "shown_status": shown_status, "status": status, "non_revenue": nonrev,
         "tenant": None, "lease_start": None, "lease_end": None, "move_in": None, "shown_end": None,
         "in_place": 0, "concession": 0, "other": 0, "charges": []}
    if status != "vacant" or shown_status == "Vacant-Leased":
        u["tenant"] = person(rng)
        start, end = lease_dates(rng, as_of)
        u["lease_start"], u["move_in"] = start, start - dt.timedelta(days=rng.choice([0, 0, 365, 730]))
        if shown_status == "Vacant-Leased":  # the new lease starts after the report date
            u["lease_start"] = u["move_in"] = as_of + dt.timedelta(days=rng.randint(3, 25))
            end = u["lease_start"] + dt.timedelta(days=364)
        u["lease_end"] = end
        u["in_place"] = market - rng.choice([0, 2500, 4000, 5500, 7500, 9000])
    if status == "month_to_month" or mtm_end:
        # An expired lease running month to month: the end reads "MTM".
        u["status"] = "month_to_month"
        u["lease_end"] = None
        u["shown_end"] = "MTM"
    return u


PLAN_A = [("1/1", 702, 118500), ("2/1", 914, 139500), ("2/2", 1006, 152000), ("3/2", 1188, 171500)]


def family_plain(rng):
    """One row per unit, grouped by building, with a total row."""
    as_of = D(2024, 12, 31)
    shown = (["Current"] * 6 + ["Notice", "Vacant", "Current", "Eviction", "Month-to-Month", "Current",
                                "Model", "Current", "Down", "Current", "Vacant", "Current"]) * 3
    units = []
    for i in range(38):
        bldg = "A" if i < 20 else "B"
        num = ("1%02d" if bldg == "A" else "2%02d") % ((i % 20) + 1)
        name, sqft, market = PLAN_A[i % 4]
        u = make_unit(rng, as_of, num, name, sqft, market, shown[i], mtm_end=(i == 21))
        units.append(u)
    return as_of, units


def plain_rows(units, form, as_of):
    """Unit, BD/BA, Tenant, Status, (spacer), Sqft, Market Rent, Rent, Deposit,
    Lease From, Lease To, Move-in, Move-out, Past Due."""
    header = ["Unit", "BD/BA", "Tenant", "Status", "", "Sqft", "Market Rent", "Rent", "Deposit",
              "Lease From", "Lease To", "Move-in", "Move-out", "Past Due"]
    title = [["Rent Roll"], ["Larkspur Commons (lrk01)"], ["As of %s" % as_of.strftime("%m/%d/%Y")], []]
    body, k = [], 0
    tot_m = tot_r = tot_d = tot_p = tot_sf = 0
    for i, u in enumerate(units):
        if i in (0, 20):
            body.append(["Building %s - Larkspur Commons" % ("A" if i == 0 else "B")])
        k += 1
        textual = form == "xlsx" and k % 7 == 3  # a few cells hold numbers as text
        bdba = u["unit_type"]
        dep = 50000 if u["tenant"] else 0
        past = (rng_past(k) if u["tenant"] else 0)
        end = u["shown_end"] if u["shown_end"] else (Day(u["lease_end"], serial=(k % 11 == 5)) if u["lease_end"] else None)
        body.append([
            # This system writes unit numbers into the workbook as numbers.
            int(u["unit_number"]) if form == "xlsx" else u["unit_number"], bdba, u["tenant"] or ("VACANT" if u["shown_status"] == "Vacant" else None),
            u["shown_status"], None, Num(u["sqft"], as_text=textual),
            Money(u["market"], as_text=textual),
            Money(u["in_place"], as_text=textual) if u["in_place"] or form == "csv" else None,
            Money(dep) if dep else None,
            Day(u["lease_start"], as_text=(k % 9 == 4)) if u["lease_start"] else None,
            end,
            Day(u["move_in"]) if u["move_in"] else None, None,
            Money(past) if past else None,
        ])
        tot_m += u["market"]
        tot_r += u["in_place"]
        tot_d += dep
        tot_p += past
        tot_sf += u["sqft"]
    body.append(["Total", None, None, None, None, Num(tot_sf), Money(tot_m), Money(tot_r), Money(tot_d),
                 None, None, None, None, Money(tot_p)])
    return title, header, body


def rng_past(k):
    return [0, 0, 0, 12550, 0, 4000, 0, 0, 98700][k % 9]


PLAN_B = [("LK1A", 655, 109500), ("LK2B", 890, 134000), ("LK2C", 960, 141500), ("LK3A", 1210, 168000)]


def family_charges(rng):
    """A unit row then charge rows; vacant units named VACANT; no status column."""
    as_of = D(2024, 11, 30)
    names = ["x"] * 5 + ["VACANT", "x", "x", "MTM", "x", "x", "MODEL", "x", "VACANT", "x", "x", "x", "x",
                         "x", "VACANT", "x", "x", "x", "MTM", "x", "x"]
    units = []
    for i, kind in enumerate(names):
        plan = PLAN_B[i % 4]
        num = "%d%02d" % (1 + i // 13, i % 13 + 1)
        shown = {"x": "Current", "VACANT": "Vacant", "MODEL": "Model", "MTM": "Month-to-Month"}[kind]
        u = make_unit(rng, as_of, num, plan[0], plan[1], plan[2], shown)
        if kind == "MODEL":
            u["tenant"] = "MODEL"
        u["lease_start"] = u["move_in"]  # the report has no lease-start column: move-in stands for it
        if u["tenant"] and kind != "MODEL":
            charges = [("rent", u["in_place"])]
            if i % 3 == 0:
                charges.append(("petrent", 3500))
            if i % 4 == 1:
                charges.append(("parking", 5000))
            if i % 2 == 0:
                charges.append(("trash", 1500))
            if i % 5 == 2:
                charges.append(("util-water", 4275))
            if i % 6 == 4:
                charges.append(("concession", -10000))
            if i % 7 == 3:  # a second rent line (an affordable-housing split or a mid-month change)
                charges[0] = ("rent", u["in_place"] - 20000)
                charges.insert(1, ("rnt", 20000))
            u["charges"] = charges
            u["concession"] = sum(a for c, a in charges if "concession" in c)
            u["other"] = sum(a for c, a in charges if c not in ("rent", "rnt") and "concession" not in c)
        units.append(u)
    return as_of, units


def charge_rows(units, form, as_of):
    top = ["Unit", "Unit", "Unit", "Resident", "Name", "Market", "Charge", "Amount", "Resident", "Other",
           "Move", "Lease", "Move", "Balance"]
    bottom = ["", "Type", "Sq Ft", "", "", "Rent", "Code", "", "Deposit", "Deposit", "In", "Expiration",
              "Out", ""]
    if form != "xlsx":  # no merged cells: each spanned text only in its first column
        top[1] = top[2] = ""
    title = [["Larkspur Commons II"], ["Rent Roll with Lease Charges"], ["As Of = %s" % as_of.strftime("%m/%d/%Y")],
             ["Month Year = %s" % as_of.strftime("%m/%Y")]]
    body = []
    tot_m = tot_amt = 0
    for i, u in enumerate(units):
        rid = "t%07d" % (31000 + i * 7) if u["tenant"] and u["tenant"] != "MODEL" else (u["tenant"] or "VACANT")
        name = u["tenant"] or "VACANT"
        charges = u["charges"]
        end = u["shown_end"] or (Day(u["lease_end"]) if u["lease_end"] else None)
        first = charges[0] if charges and form != "pdf" else (None, None)
        body.append([u["unit_number"], u["unit_type"], Num(u["sqft"]), rid, name, Money(u["market"]),
                     first[0], Money(first[1]) if first[1] is not None else None,
                     Money(40000) if charges else Money(0), Money(0),
                     Day(u["move_in"]) if u["move_in"] else None, end, None, Money(0)])
        rest = charges[1:] if first[0] else charges
        for code, amt in rest:
            body.append([None, None, None, None, None, None, code, Money(amt), None, None, None, None, None, None])
            tot_amt += amt
        if first[1] is not None:
            tot_amt += first[1]
        tot_m += u["market"]
    body.append(["Total", None, None, None, None, Money(tot_m), None, Money(tot_amt), None, None, None, None,
                 None, None])
    body.append([])
    body.append(["Summary Groups", None, None, None, None, "Square", "Market", None, None, None, "Occupancy"])
    occ = sum(1 for u in units if u["status"] != "vacant")
    body.append(["Current/Notice/Vacant Residents", None, None, None, None, Num(sum(u["sqft"] for u in units)),
                 Money(tot_m), None, None, None, "%.2f%%" % (100 * occ / len(units))])
    body.append(["Future Residents/Applicants", None, None, None, None, None, Money(0)])
    body.append([])
    body.append(["Future Residents/Applicants"])
    for u in units:
        if u["shown_status"] == "Vacant":
            body.append([u["unit_number"], u["unit_type"], Num(u["sqft"]), "p%07d" % 88100, person(random.Random(u["unit_number"])),
                         Money(u["market"]), "rent", Money(u["market"] - 2500), Money(25000), None,
                         Day(as_of + dt.timedelta(days=12)), None, None, Money(0)])
    body.append([])
    body.append(["Summary of Charges by Charge Code (Current/Notice Residents Only)"])
    for code in ("rent", "petrent", "parking", "trash", "util-water", "concession"):
        amt = sum(a for u in units for c, a in u["charges"] if c == code)
        body.append([code, None, None, None, None, None, None, Money(amt)])
    return title, (top, bottom), body


PLAN_C = [("A1", 640, 121000), ("A2", 720, 128500), ("B1", 980, 155000), ("B2", 1065, 163000)]


def family_bldg(rng):
    """Bldg/Unit ids and combined statuses; no lease-start column."""
    as_of = D(2024, 10, 31)
    shown = ["Occupied", "Occupied", "Occupied-NTV", "Occupied", "Vacant-Unrented", "Occupied", "Model",
             "Occupied-NTVL", "Occupied", "Vacant-Leased", "Occupied", "Down", "Occupied", "Occupied",
             "Admin", "Occupied", "Vacant-Unrented", "Occupied", "Occupied", "Occupied-NTV", "Occupied",
             "Occupied", "Vacant-Leased", "Occupied"]
    units = []
    for i, s in enumerate(shown):
        plan = PLAN_C[i % 4]
        num = "%02d-%d%02d" % (1 + i // 12, 1 + (i % 12) // 6, i % 6 + 1)
        u = make_unit(rng, as_of, num, plan[0], plan[1], plan[2] + 2500, s)
        u["lease_start"] = u["move_in"]  # without a lease-start column, move-in is the lease start
        if u["tenant"] and s != "Vacant-Leased":
            u["other"] = [0, 2500, 5000, 7500][i % 4]
        units.append(u)
    return as_of, units


def bldg_rows(units, form, as_of):
    header = ["Bldg/Unit", "Floorplan", "SQFT", "Unit/Lease Status", "Name", "Move-In", "Lease End",
              "Market + Addl.", "Lease Rent", "Other Charges", "Total Billing", "Dep On Hand", "Balance"]
    title = [["Cedar Wren Flats"], ["Rent Roll Detail"], ["As of %s" % as_of.strftime("%m/%d/%Y")]]
    body = []
    tm = tr = to = 0
    for i, u in enumerate(units):
        body.append([u["unit_number"], u["unit_type"], Num(u["sqft"], as_text=(form == "xlsx" and i % 5 == 1)),
                     u["shown_status"], u["tenant"] or "", Day(u["move_in"], serial=(i % 6 == 2)) if u["move_in"] else None,
                     Day(u["lease_end"]) if u["lease_end"] else None,
                     Money(u["market"]), Money(u["in_place"]), Money(u["other"]),
                     Money(u["in_place"] + u["other"]), Money(60000 if u["tenant"] else 0), Money(0)])
        if u["shown_status"] == "Vacant-Leased":
            # The applicant of the leased vacant unit, listed again under it.
            body.append([u["unit_number"], u["unit_type"], Num(u["sqft"]), "Applicant", person(random.Random(i)),
                         Day(u["move_in"]), None, Money(u["market"]), Money(u["in_place"]), Money(0),
                         Money(u["in_place"]), Money(30000), Money(0)])
        tm += u["market"]
        tr += u["in_place"]
        to += u["other"]
    body.append(["Total", None, Num(sum(u["sqft"] for u in units)), None, None, None, None, Money(tm), Money(tr),
                 Money(to), Money(tr + to), None, None])
    return title, header, body


PLAN_D = [("Studio", 480, 98000), ("1 Bed", 690, 117500), ("2 Bed", 940, 146000)]


def family_columns(rng):
    """Charges in columns (Scheduled Rent, Pet Rent, Parking, Concession, Total)."""
    as_of = D(2024, 9, 30)
    shown = ["Occupied", "Occupied", "Vacant", "Notice", "Occupied", "Employee", "Occupied", "MTM", "Occupied",
             "Vacant", "Occupied", "Occupied", "Occupied", "Notice", "Occupied", "Occupied"]
    status_map = {"Occupied": "Current"}
    units = []
    for i, s in enumerate(shown):
        plan = PLAN_D[i % 3]
        num = "%d%s" % (300 + i // 2 + 1, "AB"[i % 2])
        u = make_unit(rng, as_of, num, plan[0], plan[1], plan[2], status_map.get(s, s))
        u["shown_status"] = s
        if i == 6:
            u["sqft"] = None  # the report leaves this unit's area blank
        pet = 3000 if i % 4 == 1 and u["tenant"] else 0
        park = 4500 if i % 3 == 0 and u["tenant"] else 0
        conc = -5000 if i % 5 == 4 and u["tenant"] else 0
        u["cols"] = (pet, park, conc)
        u["other"], u["concession"] = pet + park, conc
        units.append(u)
    # The same unit id twice (a transfer not yet closed out): both rows are units.
    dup = dict(units[4])
    dup["cols"] = (0, 0, 0)
    dup["other"] = dup["concession"] = 0
    units.insert(5, dup)
    return as_of, units


def columns_rows(units, form, as_of):
    header = ["Unit", "Type", "Sq Ft", "Tenant", "Status", "Lease Start", "Lease End", "Market Rent",
              "Scheduled Rent", "Pet Rent", "Parking", "Concession", "Total"]
    if form == "csv":  # the same report from the system's other export, which names its columns otherwise
        header[:8] = ["Unit #", "Unit Type", "Sq. Ft.", "Lessee", "Occupancy", "Lease Begin", "Lease Exp",
                      "Mkt Rent"]
    title = [["Halvorsen Ridge Apartments"], ["Rent Roll - Charges by Unit"],
             ["As of %s" % as_of.strftime("%b %d, %Y")]]
    body = []
    sums = [0] * 6
    for i, u in enumerate(units):
        pet, park, conc = u["cols"]
        total = u["in_place"] + pet + park + conc
        end = u["shown_end"] or (Day(u["lease_end"], serial=(form == "xlsx" and i % 4 == 2)) if u["lease_end"] else None)
        body.append([u["unit_number"], u["unit_type"], Num(u["sqft"], as_text=(form == "xlsx")) if u["sqft"] else None,
                     u["tenant"] or "", u["shown_status"],
                     Day(u["lease_start"], serial=(form == "xlsx" and i % 4 == 1)) if u["lease_start"] else None, end,
                     Money(u["market"], as_text=(form == "xlsx" and i % 3 == 0)), Money(u["in_place"]), Money(pet),
                     Money(park), Money(conc), Money(total)])
        for j, v in enumerate((u["market"], u["in_place"], pet, park, conc, total)):
            sums[j] += v
    body.append(["Grand Total", None, None, "%d units" % len(units), None, None, None] + [Money(v) for v in sums])
    return title, header, body


PLAN_E = [("1/1", 668, 124500), ("2/1", 872, 141000), ("2/2", 1006, 155500), ("3/2", 1214, 178000)]


def years_before(d, n):
    try:
        return d.replace(year=d.year - n)
    except ValueError:  # 29 February
        return d.replace(year=d.year - n, day=28)


def family_renewals(rng):
    """A lease-start column beside a move-in column, and most leases renewals
    whose tenants moved in years before the lease began. A deposit is on hand
    for a few residents only (the rest carry a surety bond); the units on
    notice show their move-out."""
    as_of = D(2025, 3, 31)
    shown = ["Current", "Current", "Current", "Notice", "Vacant", "Current", "Current", "Eviction", "Current",
             "Model", "Current", "Notice", "Current", "Current", "Vacant", "Current", "Current", "Current",
             "Current", "Notice", "Current", "Current", "Down", "Current", "Current", "Current", "Vacant",
             "Current", "Month-to-Month", "Current"]
    units = []
    for i, s in enumerate(shown):
        num = "%d%02d" % (1 + i // 10, i % 10 + 1)
        name, sqft, market = PLAN_E[i % 4]
        u = make_unit(rng, as_of, num, name, sqft, market, s)
        if num == "103":
            # Moved in 12/01/2023, renewed from 12/01/2024.
            u["move_in"], u["lease_start"], u["lease_end"] = D(2023, 12, 1), D(2024, 12, 1), D(2025, 11, 30)
        elif u["tenant"] and i % 3 != 1:
            u["move_in"] = years_before(u["lease_start"], 1 + i % 4)
        elif u["tenant"]:
            u["move_in"] = u["lease_start"]
        u["move_out"] = u["lease_end"] if s == "Notice" else None
        u["deposit"] = {1: 45000, 8: 50000, 19: 62500}.get(i % 20, 0) if u["tenant"] else 0
        u["past_due"] = {3: 12550, 7: 98700, 12: -2500, 18: 4000}.get(i, 0)
        units.append(u)
    return as_of, units


def renewals_rows(units, form, as_of):
    header = ["Unit", "BD/BA", "Tenant", "Status", "Sqft", "Market Rent", "Rent", "Deposit", "Lease From",
              "Lease To", "Move-in", "Move-out", "Past Due"]
    title = [["Bellweather Court (bwc01)"], ["Rent Roll"], ["As of %s" % as_of.strftime("%m/%d/%Y")],
             ["Unit Status: All"]]

    def day(d, k):
        if d is None:
            return None
        if form == "pdf":
            return "%d/%d/%04d" % (d.month, d.day, d.year)  # no leading zeros, as this system prints them
        return Day(d, serial=(form == "xlsx" and k % 5 == 2), as_text=(form == "xlsx" and k % 7 == 3))

    body = []
    sums = [0] * 5
    for k, u in enumerate(units):
        textual = form == "xlsx" and k % 6 == 4
        end = u["shown_end"] or day(u["lease_end"], k + 1)
        rent = Money(u["in_place"], as_text=textual) if u["in_place"] or form == "csv" else None
        body.append([
            int(u["unit_number"]) if form == "xlsx" else u["unit_number"], u["unit_type"],
            u["tenant"] or ("VACANT" if u["shown_status"] == "Vacant" else None), u["shown_status"],
            Num(u["sqft"], as_text=textual),
            cents_text(u["market"], dollar=True) if form == "pdf" else Money(u["market"], as_text=textual),
            rent, Money(u["deposit"]) if u["deposit"] else None, day(u["lease_start"], k),
            end, day(u["move_in"], k + 2), day(u["move_out"], k + 3),
            Money(u["past_due"]) if u["past_due"] else None])
        for j, v in enumerate((u["sqft"], u["market"], u["in_place"], u["deposit"], u["past_due"])):
            sums[j] += v
    # Deposits are not totalled.
    body.append(["Total", None, None, None, Num(sums[0]), Money(sums[1]), Money(sums[2]), None,
                 None, None, None, None, Money(sums[4])])
    return title, header, body


# ---- rent roll forms -------------------------------------------------------

def col_letter(n):
    s = ""
    n += 1
    while n:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


def rr_xlsx(path, title, header, body, repeat_every=None, sheet="Rent Roll", extra_sheet=None):
    headers = [header] if isinstance(header[0], str) else list(header)
    width = len(headers[0])
    rows = [list(t) for t in title]
    merges = ["%s%d:%s%d" % (col_letter(next(j for j, v in enumerate(t) if v)), i + 1, col_letter(width - 1), i + 1)
              for i, t in enumerate(title) if any(t)]
    head_at = []
    for h in headers:
        rows.append(list(h))
        head_at.append(len(rows))
    breaks = []
    for i, row in enumerate(body):
        if repeat_every and i and i % repeat_every == 0:
            breaks.append(len(rows))
            for h in headers:
                rows.append(list(h))
                head_at.append(len(rows))
        rows.append(row)
    if len(headers) == 2:
        # Merged header cells: the text spans the columns it heads.
        for r in head_at[::2]:
            h = headers[0]
            j = 0
            while j < width:
                k = j
                while k + 1 < width and h[k + 1] == h[j] and h[j]:
                    k += 1
                if k > j:
                    merges.append("%s%d:%s%d" % (col_letter(j), r, col_letter(k), r))
                j = k + 1
    sheets = [(sheet, [[None if (r in head_at and len(headers) == 2 and c > 0 and rows[r - 1][c] == rows[r - 1][c - 1]
                                 and rows[r - 1][c]) else v for c, v in enumerate(row)]
                       for r, row in enumerate(rows, start=1)],
               {"merges": merges, "bold_rows": head_at, "page_breaks": breaks})]
    if extra_sheet:
        sheets.append(extra_sheet)
    write_xlsx(path, sheets)


def rr_csv(path, title, header, body, dash="-"):
    headers = [header] if isinstance(header[0], str) else list(header)
    write_csv(path, [list(t) for t in title] + [list(h) for h in headers] + body, dash=dash)


def rr_pdf(path, title, header, body, widths, rows_per_page=30, pagesize="letter", fit_values=False):
    headers = [header] if isinstance(header[0], str) else list(header)
    cols = [(w, a) for w, a in widths]
    pages = []
    chunks = [body[i:i + rows_per_page] for i in range(0, len(body), rows_per_page)] or [[]]
    for n, chunk in enumerate(chunks):
        t = [" ".join(x for x in line if isinstance(x, str)) for line in title if line]
        pages.append((t, [list(h) for h in headers] + [r for r in chunk if r], len(headers)))
    write_pdf(path, pages, cols, pagesize=pagesize, fit_values=fit_values)


# ---- T12 statements ----------------------------------------------------------

# (label, account, kind, category, base monthly cents). kind: "hdr" section header,
# "line", "sub" subtotal of the lines since the last header at that level.
T12_LINES = [
    ("RENTAL INCOME", None, "hdr", None, 0),
    ("Gross Potential Rent", "4000-0000", "line", "gross_potential_rent", 5568000),
    ("Loss to Lease", "4010-0000", "line", "loss_to_vacancy", -131000),
    ("Vacancy Loss", "4020-0000", "line", "loss_to_vacancy", -244000),
    ("Concessions", "4030-0000", "line", "concessions", -42500),
    ("Bad Debt / Write-offs", "4040-0000", "line", "loss_to_vacancy", -36800),
    ("Non-Revenue Units", "4050-0000", "line", "loss_to_vacancy", -118500),
    ("Total Rental Income", None, "sub", None, 0),
    ("OTHER INCOME", None, "hdr", None, 0),
    ("Laundry Income", "4100-0000", "line", "other_income", 61000),
    ("Pet Fees", "4110-0000", "line", "other_income", 42500),
    ("Late Fees", "4120-0000", "line", "other_income", 27300),
    ("Utility Reimbursement", "4130-0000", "line", "other_income", 188000),
    ("Application Fees", "4140-0000", "line", "other_income", 9000),
    ("Total Other Income", None, "sub", None, 0),
    ("TOTAL INCOME", None, "total_income", None, 0),
    ("OPERATING EXPENSES", None, "hdr", None, 0),
    ("Payroll", None, "hdr2", None, 0),
    ("Salaries & Wages", "5110", "line", "other", 612000),
    ("Employee Benefits", "5120", "line", "other", 98000),
    ("Total Payroll", None, "sub2", None, 0),
    ("Repairs & Maintenance", None, "hdr2", None, 0),
    ("General Repairs", "5210", "line", "repairs_maintenance", 164000),
    ("Make Ready / Turnover", "5220", "line", "repairs_maintenance", 121000),
    ("Landscaping", "5230", "line", "other", 88000),
    ("Pest Control", "5240", "line", "other", 21500),
    ("Total Repairs & Maintenance", None, "sub2", None, 0),
    ("Utilities", None, "hdr2", None, 0),
    ("Electric", "5310", "line", "utilities", 142000),
    ("Water & Sewer", "5320", "line", "utilities", 236000),
    ("Gas", "5330", "line", "utilities", 51000),
    ("Trash Removal", "5340", "line", "utilities", 47500),
    ("Total Utilities", None, "sub2", None, 0),
    ("Management Fees", "5400", "line", "management_fee", 0),  # 3.5% of income, below
    ("Property Insurance", "5500", "line", "insurance", 198000),
    ("Real Estate Taxes", "5600", "line", "property_tax", 610500),
    ("Marketing & Advertising", "5700", "line", "other", 36000),
    ("Legal & Professional", "5710", "line", "other", 24000),
    ("Office Supplies", "5720", "line", "other", 11800),
    ("Telephone & Internet", "5730", "line", "other", 17400),
    ("TOTAL OPERATING EXPENSES", None, "total_opex", None, 0),
    ("NET OPERATING INCOME", None, "noi", None, 0),
    ("NON-OPERATING ITEMS", None, "hdr", None, 0),
    ("Capital Expenditures", "7100", "below", None, 310000),
    ("Replacement Reserves", "7200", "below", None, 125000),
    ("Mortgage Interest", "8100", "below", None, 1240000),
    ("Debt Service - Principal", "8200", "below", None, 388000),
    ("Depreciation", "8300", "below", None, 905000),
    ("Asset Management Fees", "8400", "below", None, 96000),
    ("NET INCOME", None, "net_income", None, 0),
]


def t12_data(rng, with_total_income=True, n=12):
    """Rows of (label, account, kind, category, [12 month cents]) with every
    subtotal tying to its lines, and the expected reading."""
    out = []
    lines = [entry for entry in T12_LINES if with_total_income or entry[2] != "total_income"]
    income_months = [0] * n
    for label, acct, kind, cat, base in lines:
        if kind in ("line", "below"):
            vals = [base + (rng.randint(-6, 6) * base // 100 if base else 0) for _ in range(n)]
            if label == "Management Fees":
                vals = [round(v * 0.035) for v in income_months]
            if label == "Property Insurance":
                vals[n - 5] = -35000  # a refund credited in August keeps its sign
            if label == "Concessions":
                vals[n - 10] = 0  # shown as "-" in the CSV
            out.append([label, acct, kind, cat, vals])
            if cat in ("gross_potential_rent", "loss_to_vacancy", "concessions", "other_income"):
                income_months = [a + b for a, b in zip(income_months, vals)]
        else:
            out.append([label, acct, kind, cat, None])
    # Subtotals from their lines.
    def span_sum(start, end, kinds=("line",)):
        s = [0] * n
        for r in out[start:end]:
            if r[2] in kinds:
                s = [a + b for a, b in zip(s, r[4])]
        return s
    last_hdr = last_hdr2 = 0
    income_end = None
    for i, r in enumerate(out):
        if r[2] == "hdr":
            last_hdr = last_hdr2 = i
        elif r[2] == "hdr2":
            last_hdr2 = i
        elif r[2] == "sub":
            r[4] = span_sum(last_hdr, i)
        elif r[2] == "sub2":
            r[4] = span_sum(last_hdr2, i)
        elif r[2] == "total_income":
            r[4] = income_months[:]
        elif r[2] == "total_opex":
            start = next(j for j, x in enumerate(out) if x[0] == "OPERATING EXPENSES")
            r[4] = span_sum(start, i)
            opex = r[4]
        elif r[2] == "noi":
            r[4] = [a - b for a, b in zip(income_months, opex)]
            noi = r[4]
            income_end = i
        elif r[2] == "net_income":
            below = span_sum(income_end, i, kinds=("below",))
            r[4] = [a - b for a, b in zip(noi, below)]
    cats_in = ["gross_potential_rent", "loss_to_vacancy", "concessions", "other_income"]
    cats_ex = ["management_fee", "insurance", "property_tax", "repairs_maintenance", "utilities", "other"]
    income = {c: [0] * n for c in cats_in}
    expenses = {c: [0] * n for c in cats_ex}
    for label, acct, kind, cat, vals in out:
        if kind != "line":
            continue
        sign = -1 if cat in ("loss_to_vacancy", "concessions") else 1  # losses are kept as amounts lost
        target = income if cat in income else expenses
        target[cat] = [a + sign * v for a, v in zip(target[cat], vals)]
    income["effective_gross_income"] = [g - l - c + o for g, l, c, o in zip(
        income["gross_potential_rent"], income["loss_to_vacancy"], income["concessions"], income["other_income"])]
    expect = {
        # A statement of more months is read as its last twelve.
        "income": {k: [v / 100 for v in vals[-12:]] for k, vals in income.items()},
        "expenses": {k: [v / 100 for v in vals[-12:]] for k, vals in expenses.items()},
        "noi": [v / 100 for v in noi[-12:]],
        "below_noi": [r[0] for r in out if r[2] in ("below", "net_income")],
        "line_labels": [r[0] for r in out if r[4] is not None],
    }
    return out, expect


MONTH_FORMS = {
    "date": lambda d: dt.datetime(d.year, d.month, 1),
    "Mon YYYY": lambda d: d.strftime("%b %Y"),
    "Mon-YY": lambda d: d.strftime("%b-%y"),
    "Month YYYY": lambda d: d.strftime("%B %Y"),
    "YYYY-MM": lambda d: "%04d-%02d" % (d.year, d.month),
    "MM/YYYY": lambda d: "%02d/%04d" % (d.month, d.year),
}


def month_list(start, n=12):
    out, y, m = [], start.year, start.month
    for _ in range(n):
        out.append(D(y, m, 1))
        m += 1
        if m == 13:
            y, m = y + 1, 1
    return out


def t12_grid(lines, months, form_name, accounts, title, as_text=False, total="Total"):
    head = (["Account"] if accounts else []) + ["Account Name" if accounts else ""]
    head += [MONTH_FORMS[form_name](d) for d in months] + [total]
    rows = [[t] for t in title] + [[]] + [head]
    for label, acct, kind, cat, vals in lines:
        lead = ([acct] if accounts else [])
        shown_label = ("    " + label) if kind in ("line", "below") and accounts is False else label
        if vals is None:
            rows.append(lead + [shown_label])
            continue
        cells = [Money(v, as_text=as_text and j % 4 == 1) for j, v in enumerate(vals)]
        rows.append(lead + [shown_label] + cells + [Money(sum(vals[-12:]))])  # the trailing twelve
    return rows


def t12_expect(lines_expect, months):
    e = dict(lines_expect)
    e["months"] = [d.strftime("%b %Y") for d in months[-12:]]
    return e


# ---- the set -----------------------------------------------------------------

RR_WIDTHS = {
    "plain": [(34, "l"), (34, "l"), (110, "l"), (62, "l"), (6, "l"), (36, "r"), (52, "r"), (52, "r"), (50, "r"),
              (52, "l"), (52, "l"), (52, "l"), (50, "l"), (46, "r")],
    "charges": [(34, "l"), (34, "l"), (34, "r"), (50, "l"), (104, "l"), (50, "r"), (48, "l"), (50, "r"), (48, "r"),
                (40, "r"), (52, "l"), (58, "l"), (44, "l"), (44, "r")],
    "bldg": [(44, "l"), (44, "l"), (34, "r"), (70, "l"), (104, "l"), (52, "l"), (52, "l"), (54, "r"), (50, "r"),
             (50, "r"), (52, "r"), (50, "r"), (44, "r")],
    "columns": [(34, "l"), (42, "l"), (36, "r"), (104, "l"), (50, "l"), (54, "l"), (54, "l"), (52, "r"), (56, "r"),
                (42, "r"), (42, "r"), (52, "r"), (52, "r")],
    # Columns fitted to their values, the date columns wide enough for their headers: only "Deposit" and
    # "Lease From" are printed a word space apart.
    "renewals": [(30, "l"), (30, "l"), (100, "l"), (50, "l"), (30, "r"), (52, "r"), (40, "r"), (36, "r"), (52, "l"),
                 (52, "l"), (52, "l"), (52, "l"), (40, "r")],
}


def build(folder):
    os.makedirs(folder, exist_ok=True)
    cases = []
    families = [
        ("plain", family_plain, plain_rows, 20),
        ("charges", family_charges, charge_rows, 24),
        ("bldg", family_bldg, bldg_rows, None),
        ("columns", family_columns, columns_rows, None),
        ("renewals", family_renewals, renewals_rows, 20),
    ]
    for fam, make, layout, repeat in families:
        for form in ("xlsx", "csv", "pdf"):
            rng = random.Random("rr-" + fam)  # the same property in every form
            as_of, units = make(rng)
            title, header, body = layout(units, form, as_of)
            if fam == "columns" and form == "xlsx":
                # This export leaves a blank first row and a blank column A as a margin.
                title = [[]] + [[None] + list(t) for t in title]
                header = [""] + header
                body = [[None] + r if r else r for r in body]
            name = "rent_roll_%s.%s" % (fam, form)
            path = os.path.join(folder, name)
            if form == "xlsx":
                extra = None
                if fam == "bldg":
                    extra = ("Parameters", [["Report", "Rent Roll Detail"], ["Property", "Cedar Wren Flats"],
                                            ["Run by", "jdoe"]], {})
                rr_xlsx(path, title, header, body, repeat_every=repeat, extra_sheet=extra)
            elif form == "csv":
                rr_csv(path, title, header, body, dash="\u2014" if fam == "bldg" else "-")  # an em dash for zero
            else:
                rr_pdf(path, title, header, body, RR_WIDTHS[fam],
                       rows_per_page=16 if fam in ("plain", "renewals") else 28, fit_values=fam == "renewals")
            cases.append({"name": name, "doc_type": "rent_roll", "family": fam, "form": form,
                          "expect": rr_expect(units)})

    # A macro-enabled copy of a workbook, as some sites keep their exports.
    xlsm = os.path.join(folder, "rent_roll_bldg.xlsm")
    macro_enabled(os.path.join(folder, "rent_roll_bldg.xlsx"), xlsm)
    bldg = next(c for c in cases if c["name"] == "rent_roll_bldg.xlsx")
    cases.append(dict(bldg, name="rent_roll_bldg.xlsm", form="xlsm"))

    t12s = [
        # name, first month, month form, accounts, total income line, numbers as text, form
        ("t12_accounts.xlsx", D(2024, 1, 1), "date", True, True, False),
        ("t12_accounts.csv", D(2024, 1, 1), "Mon-YY", True, True, False),
        ("t12_accounts.pdf", D(2024, 1, 1), "Mon YYYY", True, True, False),
        ("t12_fiscal.xlsx", D(2023, 7, 1), "Month YYYY", False, False, True),
        ("t12_fiscal.csv", D(2023, 7, 1), "YYYY-MM", False, False, False),
        ("t12_fiscal.pdf", D(2023, 7, 1), "MM/YYYY", False, False, False),
    ]
    for name, start, mform, accounts, with_ti, as_text in t12s:
        rng = random.Random("t12-" + name.split(".")[0])
        lines, exp = t12_data(rng, with_total_income=with_ti)
        months = month_list(start)
        title = ["Halvorsen Ridge Apartments (hvr)", "12 Month Statement",
                 "Period = %s-%s" % (months[0].strftime("%b %Y"), months[-1].strftime("%b %Y")), "Book = Accrual"]
        path = os.path.join(folder, name)
        form = name.rsplit(".", 1)[1]
        if form == "xlsx":
            write_xlsx(path, [("Report1", t12_grid(lines, months, mform, accounts, title, as_text), {})])
        elif form == "csv":
            write_csv(path, t12_grid(lines, months, mform, accounts, title))
        else:
            grid = t12_grid(lines, months, mform, accounts, title)
            head, body = grid[len(title) + 1], grid[len(title) + 2:]
            widths = ([(50, "l")] if accounts else []) + [(130, "l")] + [(56, "r")] * 12 + [(62, "r")]
            pages = [(title, [head] + body[i:i + 34], 1) for i in range(0, len(body), 34)]
            write_pdf(path, pages, widths, pagesize="legal", font_size=6.5)
        cases.append({"name": name, "doc_type": "t12", "family": "t12", "form": form,
                      "expect": t12_expect(exp, months)})

    # A 13-month trend: last December for comparison, then the trailing twelve and their total.
    lines, exp = t12_data(random.Random("t12-trend"), n=13)
    months = month_list(D(2023, 12, 1), n=13)
    title = ["Halvorsen Ridge Apartments (hvr)", "13 Month Trend - Income Statement", "Book = Accrual"]
    write_csv(os.path.join(folder, "t12_trend.csv"),
              t12_grid(lines, months, "Mon YYYY", True, title, total="Trailing 12"))
    cases.append({"name": "t12_trend.csv", "doc_type": "t12", "family": "t12", "form": "csv",
                  "expect": t12_expect(exp, months)})

    # Files that cannot be imported.
    with open(os.path.join(folder, "rent_roll_notes.csv"), "w", encoding="utf-8") as f:
        f.write("Rent roll to follow from the property manager.\r\n"
                "\"Occupancy has held near 94% since spring, per the manager's note.\"\r\n"
                "Call Dana at the site office with questions.\r\n")
    cases.append({"name": "rent_roll_notes.csv", "doc_type": "rent_roll", "family": "unreadable", "form": "csv",
                  "expect": {"skip": True}})
    short = [["Halvorsen Ridge Apartments"], ["Two Month Statement"], [],
             ["", "Nov 2024", "Dec 2024", "Total"],
             ["Gross Potential Rent", Money(5568000), Money(5571000), Money(11139000)],
             ["Real Estate Taxes", Money(610500), Money(610500), Money(1221000)],
             ["NET OPERATING INCOME", Money(4957500), Money(4960500), Money(9918000)]]
    write_csv(os.path.join(folder, "t12_two_months.csv"), short)
    cases.append({"name": "t12_two_months.csv", "doc_type": "t12", "family": "unreadable", "form": "csv",
                  "expect": {"skip": True}})
    docx_rent_roll(os.path.join(folder, "rent_roll_table.docx"))
    cases.append({"name": "rent_roll_table.docx", "doc_type": "rent_roll", "family": "unreadable", "form": "docx",
                  "expect": {"skip": True}})
    return cases


def macro_enabled(src, dst):
    """The workbook with the content type of a macro-enabled one."""
    import zipfile
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename == "[Content_Types].xml":
                data = data.replace(b"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                                    b"application/vnd.ms-excel.sheet.macroEnabled.main+xml")
            zout.writestr(item, data)


def docx_rent_roll(path):
    import docx
    d = docx.Document()
    d.add_paragraph("Larkspur Commons - Rent Roll as of 12/31/2024")
    t = d.add_table(rows=1, cols=4)
    for c, h in zip(t.rows[0].cells, ["Unit", "Tenant", "Market Rent", "Rent"]):
        c.text = h
    for row in [("101", "Okafor, Yuki", "1,185.00", "1,140.00"), ("102", "VACANT", "1,185.00", "0.00")]:
        cells = t.add_row().cells
        for c, v in zip(cells, row):
            c.text = v
    d.save(path)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "import-fixtures"
    result = build(out)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(result, f, indent=1)
    for c in result:
        print(c["name"])
