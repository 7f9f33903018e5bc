"""Rent rolls imported through the endpoint a user meets, POST
/api/deals/{id}/import, against the running server (build/tolvane, Release),
side by side with what a user would otherwise run on the same file:
  - a 5,000-unit workbook, one row per unit, and the same property in the
    charge-row layout (about 20,000 rows): openpyxl in a warm process only
    loading it (load_workbook(read_only=True) and iterating its rows);
  - a 100-page PDF rent roll: `pdftotext -layout` on the same file;
  - the server's peak resident memory growth for the workbook import, and for
    three previews (GET .../raw-preview/...) of a 50,000 x 12 workbook with a
    text column on every row, each against the size of the sheet XML.
The first request of each file is reported beside the warm median. Each
import request and each openpyxl load are taken in turn, so both meet the
machine in the same state.

    /usr/bin/python3 bench/import/http_bench.py [runs] [work folder]

The server touches the first 24 MB of its heap before it listens and keeps
freed memory, so an import smaller than that barely moves its resident size.
The import's own memory is therefore also measured as the heap peak of its
work (reading the file, the importer, scanning parsed.json, writing the
record) under valgrind's massif, in bench/profile/profile_driver (built in
build-bench with -DTOLVANE_BENCH=ON): the peak of one import less the peak of
a run that imports nothing.

Needs python3-openpyxl, python3-reportlab, poppler-utils and valgrind
(scripts/install-deps bench).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402


def upload(server, deal_id, path, doc_type):
    """Multipart upload of one file; returns the answer's JSON."""
    boundary = "----bench" + uuid.uuid4().hex
    name = os.path.basename(path)
    with open(path, "rb") as f:
        content = f.read()
    body = (("--%s\r\nContent-Disposition: form-data; name=\"doc_type\"\r\n\r\n%s\r\n" % (boundary, doc_type)).encode()
            + ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
            + content + ("\r\n--%s--\r\n" % boundary).encode())
    conn = server.client.conn
    conn.request("POST", "/api/deals/%s/upload" % deal_id, body=body,
                 headers={"content-type": "multipart/form-data; boundary=" + boundary})
    r = conn.getresponse()
    data = r.read()
    assert r.status == 200, data[:300]
    return json.loads(data)


def new_deal(server):
    st, body, _ = server.request("POST", "/api/deals", json.dumps({"property_name": "Benchmark Gardens"}))
    assert st == 200, body
    return json.loads(body)["id"]


def sheet_xml_size(path):
    z = zipfile.ZipFile(path)
    return max(i.file_size for i in z.infolist() if i.filename.startswith("xl/worksheets/"))


def import_times(server, deal_id, name, runs):
    body = json.dumps({"filenames": [name]})
    times, answer = [], None
    for _ in range(runs):
        st, data, sec = server.request("POST", "/api/deals/%s/import" % deal_id, body)
        assert st == 200, data[:300]
        answer = json.loads(data)
        assert answer["imported"], answer["skipped"]
        times.append(sec)
    return times, answer["imported"][0]


def profile_driver():
    """bench/profile/profile_driver in build-bench (Release), built if needed."""
    build = os.path.join(benchlib.ROOT, "build-bench")
    subprocess.run(["cmake", "-S", benchlib.ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOLVANE_TESTS=OFF", "-DTOLVANE_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "profile_driver"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "profile_driver")


def massif_peak(args):
    """The heap peak (bytes asked for plus the allocator's own) of a run."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "massif.out")
        subprocess.run(["valgrind", "--tool=massif", "--massif-out-file=" + out] + args, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak, heap = 0, 0
        with open(out) as f:
            for line in f:
                if line.startswith("mem_heap_B="):
                    heap = int(line.split("=")[1])
                elif line.startswith("mem_heap_extra_B="):
                    peak = max(peak, heap + int(line.split("=")[1]))
        return peak


def import_heap_growth(driver, path, times=1):
    """The heap peak of `times` imports of the file into a fresh folder, less
    that of none: with 2, the peak of an import that replaces the record
    the first one wrote (parsed.json already holds the file's rows)."""
    with tempfile.TemporaryDirectory() as folder:
        idle = massif_peak([driver, "import", path, folder, "0"])
    with tempfile.TemporaryDirectory() as folder:
        peak = massif_peak([driver, "import", path, folder, str(times)])
    return peak - idle


def openpyxl_rows(path):
    from openpyxl import load_workbook
    wb = load_workbook(path, read_only=True)
    n = 0
    for ws in wb.worksheets:
        for _ in ws.iter_rows(values_only=True):
            n += 1
    wb.close()
    return n


def bench_workbook(data, path, label, target, runs, driver):
    server = benchlib.Server(data)
    try:
        deal_id = new_deal(server)
        # Upload as another type so the upload itself imports nothing: the
        # first import below is the server's first reading of the file.
        upload(server, deal_id, path, "rent_roll_upload")
        patch_doc_type(data, deal_id, "rent_roll")
        time.sleep(0.2)
        before = server.memory_kb("VmRSS")
        server.reset_peak()
        first, summary = import_times(server, deal_id, os.path.basename(path), 1)
        growth = (server.memory_kb("VmHWM") - before) * 1024
        # The two are taken in turn, so both meet the machine in the same
        # state: a shared virtual machine's speed drifts by half over minutes.
        openpyxl_rows(path)  # openpyxl's first load (imports, caches) is not counted
        times, their = [], []
        for _ in range(runs):
            t, summary = import_times(server, deal_id, os.path.basename(path), 1)
            times += t
            t = time.perf_counter()
            openpyxl_rows(path)
            their.append(time.perf_counter() - t)
    finally:
        server.stop()
    print("   first request %.2f ms; %d units, %d occupied, ties %s" % (
        first[0] * 1000, summary["units"], summary["occupied_units"],
        "ok" if all(t["ok"] for t in summary["ties"]) else "FAILED"))
    ours = benchlib.summary("tolvane import, " + label, times)
    theirs = benchlib.summary("openpyxl read_only, rows only", their)
    benchlib.ratio("openpyxl / tolvane (target >= %dx)" % target, theirs, ours)
    xml = sheet_xml_size(path)
    print("   peak RSS growth of the first import: %.1f MB = %.2fx the sheet XML of %.1f MB (target <= 2x)" % (
        growth / 1e6, growth / xml, xml / 1e6))
    if driver:
        heap = import_heap_growth(driver, path)
        print("   heap peak of the import's own work (massif): %.1f MB = %.2fx the sheet XML (target <= 2x)" % (
            heap / 1e6, heap / xml))
        heap = import_heap_growth(driver, path, 2)
        print("   the same, the file imported again over its record: %.1f MB = %.2fx the sheet XML" % (
            heap / 1e6, heap / xml))


def patch_doc_type(data, deal_id, doc_type):
    """The deal record as stored, with every document's type set (the server is
    idle; the record is replaced whole, as the server itself does)."""
    p = os.path.join(data, "sessions", deal_id, "deal_info.json")
    with open(p) as f:
        info = json.load(f)
    for d in info["documents"]:
        d["doc_type"] = doc_type
    with open(p + ".tmp", "w") as f:
        json.dump(info, f)
    os.replace(p + ".tmp", p)


def bench_pdf(data, path, runs):
    server = benchlib.Server(data)
    ours, theirs = [], []
    try:
        deal_id = new_deal(server)
        upload(server, deal_id, path, "rent_roll_upload")
        patch_doc_type(data, deal_id, "rent_roll")
        first, summary = import_times(server, deal_id, os.path.basename(path), 1)
        # Interleaved, one of each in turn, so a change of load hits both.
        for _ in range(runs):
            ours += import_times(server, deal_id, os.path.basename(path), 1)[0]
            t = time.perf_counter()
            subprocess.run(["pdftotext", "-layout", path, "-"], check=True, stdout=subprocess.DEVNULL)
            theirs.append(time.perf_counter() - t)
    finally:
        server.stop()
    print("   first request %.2f ms; %d units, %d occupied" % (first[0] * 1000, summary["units"],
                                                               summary["occupied_units"]))
    o = benchlib.summary("tolvane import, 100-page PDF", ours)
    t = benchlib.summary("pdftotext -layout", theirs)
    benchlib.ratio("tolvane / pdftotext (target <= 1.5x)", o, t)


def bench_preview_memory(data, path):
    server = benchlib.Server(data)
    try:
        deal_id = new_deal(server)
        upload(server, deal_id, path, "other")
        time.sleep(0.2)
        after_upload = server.memory_kb("VmHWM")
        name = os.path.basename(path)
        times = []
        for _ in range(3):
            st, body, sec = server.request("GET", "/api/deals/%s/raw-preview/%s" % (deal_id, name))
            assert st == 200, body[:300]
            times.append(sec)
        peak = server.memory_kb("VmHWM")
    finally:
        server.stop()
    xml = sheet_xml_size(path)
    growth = (peak - after_upload) * 1024
    print("   previews %s ms" % ", ".join("%.0f" % (t * 1000) for t in times))
    print("   peak RSS growth over three previews: %.1f MB = %.2fx the sheet XML of %.1f MB (target <= 2x)" % (
        growth / 1e6, growth / xml, xml / 1e6))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tolvane-bench-import-")
    os.makedirs(work, exist_ok=True)
    files = {k: os.path.join(work, k) for k in ("rr_5000.xlsx", "rr_charges.xlsx", "rr_100p.pdf", "rr_50000x12.xlsx")}
    if not all(os.path.exists(p) for p in files.values()):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_inputs.py"), work], check=True)
    benchlib.build_server()
    driver = profile_driver() if shutil.which("valgrind") else None
    if not driver:
        print("(valgrind not found: the import's own heap peak is not measured)")
    print("== import; %s; %s" % (benchlib.load_note(), time.strftime("%Y-%m-%d")))
    data = os.path.join(work, "data")
    print("-- 5,000-unit workbook, one row per unit")
    bench_workbook(data, files["rr_5000.xlsx"], "5,000 units", 12, runs, driver)
    print("-- the same in the charge-row layout")
    bench_workbook(data, files["rr_charges.xlsx"], "charge rows", 10, runs, driver)
    print("-- 100-page PDF")
    bench_pdf(data, files["rr_100p.pdf"], runs)
    print("-- 50,000 x 12 workbook, three previews")
    bench_preview_memory(data, files["rr_50000x12.xlsx"])
    print("after the runs: %s" % benchlib.load_note())


if __name__ == "__main__":
    main()
