"""Raw content through the endpoint a user meets, GET
/api/deals/{id}/raw-preview/{file}, against the running server
(build/tolvane, Release), side by side with:
  - the 50,000 x 12 rent roll workbook: openpyxl in a warm process
    (load_workbook(data_only=True) and every row with iter_rows(values_only=True));
    also the server's peak resident memory growth for the first preview of a
    freshly started server, against the size of the sheet XML;
  - the 100-page PDF: `pdftotext -layout` (poppler-utils) on the same file.

    /usr/bin/python3 bench/extract/http_bench.py [runs] [xlsx|pdf|both] [work folder]

Needs python3-openpyxl and poppler-utils (scripts/install-deps bench).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402


def openpyxl_read(path):
    from openpyxl import load_workbook
    wb = load_workbook(path, data_only=True)
    cells = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            cells += len(row)
    return cells


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="tolvane-bench-extract-")
    os.makedirs(work, exist_ok=True)
    xlsx, pdf = os.path.join(work, "rent_roll.xlsx"), os.path.join(work, "text100.pdf")
    if not os.path.exists(xlsx):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_inputs.py"), xlsx, pdf], check=True)
    benchlib.build_server()
    data = os.path.join(work, "data")
    docs = os.path.join(data, "sessions", "benchraw", "docs")
    os.makedirs(docs, exist_ok=True)
    for f in (xlsx, pdf):
        shutil.copy(f, docs)
    with open(os.path.join(data, "sessions", "benchraw", "deal_info.json"), "w") as f:
        json.dump({"id": "benchraw", "property_name": "Bench", "stage": "screening", "documents": []}, f)
    print("== raw-preview; %s; %s" % (benchlib.load_note(), time.strftime("%Y-%m-%d")))

    if which in ("xlsx", "both"):
        sheet = zipfile.ZipFile(xlsx).getinfo("xl/worksheets/sheet1.xml").file_size
        path = "/api/deals/benchraw/raw-preview/rent_roll.xlsx"
        server = benchlib.Server(data)
        try:
            time.sleep(0.2)
            before = server.memory_kb("VmRSS")
            server.reset_peak()
            st, body, first = server.request("GET", path)
            assert st == 200, body[:300]
            growth = (server.memory_kb("VmHWM") - before) * 1024
            times = [first]
            for _ in range(runs - 1):
                times.append(server.request("GET", path)[2])
        finally:
            server.stop()
        ours = benchlib.summary("tolvane raw-preview of the workbook", times)
        rows = json.loads(body)["sheets"][0]["rows"]
        print("   answer %.1f MB, %d rows x %d columns; sheet XML %.1f MB" % (
            len(body) / 1e6, len(rows), len(rows[0]), sheet / 1e6))
        print("   peak RSS growth on a fresh server's first preview: %.1f MB = %.2fx the sheet XML (target <= 2x)"
              % (growth / 1e6, growth / sheet))
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            openpyxl_read(xlsx)
            times.append(time.perf_counter() - t)
        theirs = benchlib.summary("openpyxl, warm process", times)
        benchlib.ratio("openpyxl / tolvane (target >= 35x)", theirs, ours)

    if which in ("pdf", "both"):
        path = "/api/deals/benchraw/raw-preview/text100.pdf"
        # Interleaved, one of each in turn, so a change of load hits both.
        server = benchlib.Server(data)
        times, their_times = [], []
        try:
            body = server.request("GET", path)[1]
            for _ in range(runs):
                times.append(server.request("GET", path)[2])
                t = time.perf_counter()
                subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True, stdout=subprocess.DEVNULL)
                their_times.append(time.perf_counter() - t)
        finally:
            server.stop()
        ours = benchlib.summary("tolvane raw-preview of the 100-page PDF", times)
        raw = json.loads(body)
        print("   %d pages of text, %d tables" % (len(raw["text_pages"]), len(raw["tables"])))
        theirs = benchlib.summary("pdftotext -layout", their_times)
        benchlib.ratio("tolvane / pdftotext (target <= 1.1x)", ours, theirs)
    print("after the runs: %s" % benchlib.load_note())


if __name__ == "__main__":
    main()
