"""Two builds of the server compared on one import, request for request.

    /usr/bin/python3 bench/import/ab_bench.py BIN_A BIN_B FILE [RUNS] [--openpyxl]

Each build runs its own server with a deal holding FILE (imported twice to
warm up); the imports then alternate between them, in turn order swapped
every round and with a short pause between requests, so both meet the
machine in the same state: its speed drifts by up to half over minutes,
which one build measured after the other would take for a difference.
With --openpyxl, openpyxl loads the file before each request instead of the
pause, as in http_bench.py: the server then meets each import after a
third of a second of another process's work, its own threads long asleep.
Prints both medians and the median of the paired ratios B/A."""
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import benchlib  # noqa: E402
import http_bench  # noqa: E402


def main():
    args = [a for a in sys.argv[1:] if a != "--openpyxl"]
    between = len(args) < len(sys.argv) - 1
    if len(args) < 3:
        sys.exit(__doc__)
    bins, path = args[0:2], args[2]
    runs = int(args[3]) if len(args) > 3 else 30
    name = os.path.basename(path)
    work = tempfile.mkdtemp(prefix="tolvane-ab-")
    servers, deals = [], []
    try:
        for i, binary in enumerate(bins):
            data = os.path.join(work, "data%d" % i)
            os.makedirs(data)
            benchlib.BIN = binary
            server = benchlib.Server(data)
            servers.append(server)
            deal_id = http_bench.new_deal(server)
            http_bench.upload(server, deal_id, path, "rent_roll")
            http_bench.import_times(server, deal_id, name, 2)
            deals.append(deal_id)
        times = ([], [])
        for r in range(runs):
            for k in ((0, 1) if r % 2 == 0 else (1, 0)):
                server, deal_id = servers[k], deals[k]
                if between:
                    http_bench.openpyxl_rows(path)
                else:
                    time.sleep(0.08)  # what one import leaves to free meets no request of the other
                t, _ = http_bench.import_times(server, deal_id, name, 1)
                times[k].append(t[0] * 1e3)
        ratios = sorted(b / a for a, b in zip(*times))
        print("%s, %d rounds: A %.2f ms, B %.2f ms, B/A (median of pairs) %.3f" % (
            name, runs, statistics.median(times[0]), statistics.median(times[1]), ratios[len(ratios) // 2]))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
