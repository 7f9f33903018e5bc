"""The first model-workbook export after the server starts, against the warm
ones: a 5,000-unit deal's POST /api/deals/{id}/generate-exports
{"types": ["model"]}, each round on a freshly started server (build/tolvane,
Release, or TOLVANE_BIN), first request timed alone, then `warm` more.
Prints the median first, the median of every warm request and their ratio
(target: first <= 1.5x warm).

    /usr/bin/python3 bench/exports/first_export_bench.py [rounds] [warm]   (default 7, 7)

The deal's files are read once before the rounds, so the operating system's
file cache is warm for every round alike: what is measured is the server's
own start-up cost on the first export, not the disk.
"""
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402
from http_bench import write_deal  # noqa: E402


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    warm_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    benchlib.build_server()
    work = tempfile.mkdtemp(prefix="tolvane-bench-first-export-")
    data, deal_id, _, _ = write_deal(work)

    path = "/api/deals/%s/generate-exports" % deal_id
    body = json.dumps({"types": ["model"]})
    print("== first model export after start, 5,000 units; %s; %s" % (benchlib.load_note(), time.strftime("%Y-%m-%d")))
    firsts, warms, starts, idle_rss, rss = [], [], [], [], []
    for _ in range(rounds):
        t = time.perf_counter()
        server = benchlib.Server(data)  # returns once the server says it is listening
        starts.append(time.perf_counter() - t)
        try:
            idle_rss.append(server.memory_kb("VmRSS"))
            st, answer, secs = server.request("POST", path, body)
            assert st == 200, answer
            firsts.append(secs)
            for _ in range(warm_runs):
                st, answer, secs = server.request("POST", path, body)
                assert st == 200, answer
                warms.append(secs)
            rss.append(server.memory_kb("VmRSS"))
        finally:
            server.stop()
    first = benchlib.summary("first export on a fresh server (%d servers)" % rounds, firsts)
    warm = benchlib.summary("warm exports (%d per server)" % warm_runs, warms)
    print("first / warm median: %.2fx (target <= 1.5x)" % (first / warm))
    print("firsts: %s ms" % ", ".join("%.1f" % (t * 1000) for t in firsts))
    benchlib.summary("start-up, spawn to listening", starts)
    print("resident memory: %.1f MB idle after start, %.1f MB after the exports (medians)" % (
        statistics.median(idle_rss) / 1024, statistics.median(rss) / 1024))
    print("after the runs: %s" % benchlib.load_note())


if __name__ == "__main__":
    main()
