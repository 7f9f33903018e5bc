"""The underwriting model workbook of a 5,000-unit deal, the way a user meets
it: POST /api/deals/{id}/generate-exports {"types": ["model"]} against the
running server (build/tolvane, Release), side by side with openpyxl building
the same workbook in a warm process and with a small C program on
libxlsxwriter writing the same cells and styles (also warm, one process).
Prints the medians and the ratios, then checks that the three workbooks hold
the same cells (value, number format, boldness).

    /usr/bin/python3 bench/exports/http_bench.py [runs]      (default 7)

Needs python3-openpyxl and libxlsxwriter-dev (scripts/install-deps bench).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import openpyxl  # noqa: E402
import openpyxl_model  # noqa: E402

LIVE_SHEETS = ["Inputs", "Pro Forma", "Returns", "Sensitivity", "Checks"]
STYLE_CODES = {(True, 14.0, "General"): 1, (True, 11.0, "General"): 2, (True, None, "General"): 3,
               (False, None, "$#,##0"): 4, (False, None, "General"): 0}


def escape(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def dump_cells(wb, path):
    """The cells of an openpyxl workbook in the C program's dump format."""
    with open(path, "w") as out:
        for ws in wb.worksheets:
            out.write("S\t%s\n" % escape(ws.title))
            for row in ws.iter_rows():
                for c in row:
                    bold = bool(c.font.b)
                    size = float(c.font.sz) if bold and c.font.sz is not None else None
                    style = STYLE_CODES.get((bold, size, c.number_format), 0)
                    v = c.value
                    if v is None or v == "":
                        if style:
                            out.write("C\t%d\t%d\te\t%d\n" % (c.row - 1, c.column - 1, style))
                        continue
                    if isinstance(v, bool):
                        kind, text = "b", "1" if v else "0"
                    elif isinstance(v, (int, float)):
                        kind, text = "n", repr(float(v))
                    else:
                        kind, text = "s", escape(str(v))
                    out.write("C\t%d\t%d\t%s\t%d\t%s\n" % (c.row - 1, c.column - 1, kind, style, text))


def cells_of(path):
    wb = openpyxl.load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for c in row:
                v = c.value if c.value != "" else None
                if v is None and c.number_format == "General" and not c.font.b:
                    continue
                out[(ws.title, c.coordinate)] = (v, c.number_format if v is not None else "General",
                                                 bool(c.font.b))
    return wb.sheetnames, out


def write_deal(work):
    """make_deal.py's 5,000-unit deal as a data folder under `work`; returns
    (data folder, deal id, analysis, parsed documents)."""
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_deal.py"), work], check=True)
    analysis = json.load(open(os.path.join(work, "analysis.json")))
    parsed = json.load(open(os.path.join(work, "parsed.json")))
    data = os.path.join(work, "data")
    deal_id = "bench5000"
    folder = os.path.join(data, "sessions", deal_id)
    os.makedirs(folder)
    deal = dict(analysis["deal_data"], id=deal_id, stage="exported", created="2026-01-01T00:00:00+00:00",
                documents=[], stage_history=[])
    for name, value in [("deal_info", deal), ("analysis", analysis), ("parsed", parsed)]:
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(value, f, indent=2)
    return data, deal_id, analysis, parsed


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    benchlib.build_server()
    work = tempfile.mkdtemp(prefix="tolvane-bench-exports-")
    data, deal_id, analysis, parsed = write_deal(work)
    cc = os.path.join(work, "xlsxwriter_model")
    subprocess.run(["gcc", "-O2", "-o", cc, os.path.join(HERE, "xlsxwriter_model.c"), "-lxlsxwriter"],
                   check=True)

    print("== model workbook, 5,000 units; %s; %s" % (benchlib.load_note(), time.strftime("%Y-%m-%d")))
    server = benchlib.Server(data)
    try:
        st, body, _ = server.request("GET", "/api/deals/%s/assumptions" % deal_id)
        assumptions = json.loads(body)
        path = "/api/deals/%s/generate-exports" % deal_id
        body = json.dumps({"types": ["model"]})
        theirs_file = os.path.join(work, "openpyxl_model.xlsx")
        server.request("POST", path, body)  # the first runs pay for page faults and caches
        openpyxl_model.build(theirs_file, analysis, parsed, assumptions)
        # Interleaved, one of each in turn, so a change of load hits both.
        times, their_times = [], []
        for _ in range(runs):
            st, answer, secs = server.request("POST", path, body)
            assert st == 200, answer
            times.append(secs)
            t = time.perf_counter()
            openpyxl_model.build(theirs_file, analysis, parsed, assumptions)
            their_times.append(time.perf_counter() - t)
        ours = benchlib.summary("tolvane, through the endpoint", times)
    finally:
        server.stop()
    ours_file = os.path.join(data, "sessions", deal_id, "exports", json.loads(answer)["generated"][0]["filename"])
    theirs = benchlib.summary("openpyxl %s, warm process" % openpyxl.__version__, their_times)

    dump = os.path.join(work, "cells.tsv")
    dump_cells(openpyxl_model.build(None, analysis, parsed, assumptions), dump)
    c_file = os.path.join(work, "xlsxwriter_model.xlsx")
    out = subprocess.run([cc, dump, c_file, str(runs + 1)], check=True, capture_output=True, text=True).stdout
    c_times = [float(x) for x in out.split()][1:]
    c_med = benchlib.summary("libxlsxwriter (C), warm process", c_times)
    print("after the runs: %s" % benchlib.load_note())
    benchlib.ratio("openpyxl / tolvane (target >= 15x)", theirs, ours)
    benchlib.ratio("libxlsxwriter / tolvane (target >= 1x)", c_med, ours)

    names, want = cells_of(theirs_file)
    for label, f in [("tolvane", ours_file), ("libxlsxwriter", c_file)]:
        got_names, got = cells_of(f)
        # Ours also runs the underwriting engine and writes its live sheets
        # after the model's own; the others build the model's sheets only, so
        # the ratios above are on the conservative side.
        live = [n for n in got_names if n in LIVE_SHEETS]
        if live:
            print("%s also writes %s (%d cells)" % (label, ", ".join(live), sum(1 for k in got if k[0] in live)))
            got_names = [n for n in got_names if n not in LIVE_SHEETS]
            got = {k: v for k, v in got.items() if k[0] not in LIVE_SHEETS}
        diff = [k for k in set(want) | set(got) if want.get(k) != got.get(k)]
        print("%s: %d cells differ from openpyxl's workbook%s; sheets %s" % (
            label, len(diff), " (e.g. %s: %s vs %s)" % (diff[0], got.get(diff[0]), want.get(diff[0])) if diff else "",
            "the same" if got_names == names else "differ: %s" % got_names))


if __name__ == "__main__":
    main()
