"""GET /api/pipeline over 2,000 deals with about 140 KB of parsed.json each,
through the running server (build/tolvane, Release): the first board of a
freshly started server (cold) and a repeated board with unchanged files
(warm), against Python's json.load of the same files. Also times a small
request sent while a cold board is being built (the event loop must stay
responsive), and checks that a changed file shows on the next board.

    /usr/bin/python3 bench/board/http_bench.py [runs] [data folder]

The data folder (default: a new temporary one) is made by make_board.py
when it holds no sessions/ yet, and kept when given.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402

FILES = ["deal_info.json", "parsed.json", "analysis.json", "scorecard_cache.json"]


def json_load_all(sessions):
    n = 0
    for name in sorted(os.listdir(sessions)):
        for f in FILES:
            p = os.path.join(sessions, name, f)
            if os.path.exists(p):
                with open(p) as fh:
                    json.load(fh)
                n += os.path.getsize(p)
    return n


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    data = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tolvane-bench-board-")
    sessions = os.path.join(data, "sessions")
    if not os.path.isdir(sessions):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_board.py"), data], check=True)
    time.sleep(1.5)  # files changed within the last second are never taken from the cache
    benchlib.build_server()
    deals = len(os.listdir(sessions))
    size = json_load_all(sessions)  # also brings every file into the page cache
    print("== board of %d deals, %.0f MB of JSON; %s; %s" % (deals, size / 1e6, benchlib.load_note(),
                                                            time.strftime("%Y-%m-%d")))
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        json_load_all(sessions)
        times.append(time.perf_counter() - t)
    base = benchlib.summary("python json.load of the same files", times)

    cold, warm, probe = [], [], []
    answers = set()
    for r in range(runs):
        server = benchlib.Server(data)
        try:
            # A second connection asks for one deal while the cold board is built.
            side = benchlib.Client(server.port)
            first_id = sorted(os.listdir(sessions))[0]
            done = threading.Event()
            probe_times = []

            def poke():
                time.sleep(0.02)
                while not done.is_set():
                    probe_times.append(side.request("GET", "/api/deals/%s" % first_id)[2])
                    time.sleep(0.01)
            th = threading.Thread(target=poke)
            th.start()
            st, body, secs = server.request("GET", "/api/pipeline")
            done.set()
            th.join()
            side.close()
            assert st == 200, body[:200]
            cold.append(secs)
            probe.extend(probe_times)
            answers.add(body)
            for _ in range(runs if r == 0 else 1):
                st, body2, secs = server.request("GET", "/api/pipeline")
                warm.append(secs)
                answers.add(body2)
            if r == 0:
                # A change made behind the server's back shows at once.
                target = os.path.join(sessions, first_id, "scorecard_cache.json")
                old = open(target).read() if os.path.exists(target) else None
                with open(target, "w") as f:
                    f.write('{"grade": "Z", "numeric_score": 0.0}')
                board = json.loads(server.request("GET", "/api/pipeline")[1])
                card = [c for cards in board.values() for c in cards if c["id"] and c["grade"] == "Z"]
                print("changed scorecard cache seen on the next board:", "yes" if card else "NO")
                if old is None:
                    os.remove(target)
                else:
                    with open(target, "w") as f:
                        f.write(old)
                time.sleep(1.5)
        finally:
            server.stop()
    c = benchlib.summary("tolvane first board (cold, new server)", cold)
    w = benchlib.summary("tolvane repeated board (warm)", warm)
    if probe:
        benchlib.summary("GET /api/deals/{id} during a cold board", probe)
    print("after the runs: %s" % benchlib.load_note())
    print("answers identical across cold and warm boards:", "yes" if len(answers) == 1 else "NO (%d)" % len(answers))
    benchlib.ratio("json.load / cold board", base, c)
    benchlib.ratio("json.load / warm board", base, w)
    print("targets: cold < 300 ms, warm < 50 ms")


if __name__ == "__main__":
    main()
