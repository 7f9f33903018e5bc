#!/usr/bin/python3
"""Mixed-workload load test with optional SIGKILL fault injection.

Drives one server (loopback only, against the fake Messages API) with many
concurrent uploads, stage changes, assumption patches, edit saves, parses
and analyses for a bounded time, then checks every record: no acknowledged
document entry, history entry, edit or override lost, every JSON file valid.

    bench/load/load_test.py [--seconds 30] [--threads 16] [--kill-every 0]

With --kill-every N the server is killed with SIGKILL every N seconds (with
jitter) and restarted on the same data folder; requests cut off by a kill
count as "unacknowledged" and are not required to have landed, but every
record must still be valid JSON and every acknowledged change present.
"""
import argparse
import glob
import json
import os
import random
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from fake_model import FakeModel  # noqa: E402
from tolvane_server import Server, free_port  # noqa: E402

ANALYSIS = "# Executive Summary\nSolid deal.\n# Risks\nRoof age.\n"


class Ledger:
    """What the server acknowledged, per deal."""

    def __init__(self):
        self.lock = threading.Lock()
        self.docs = {}
        self.stage_patches = {}
        self.analyses = {}
        self.overrides = {}
        self.edits = {}
        self.ok = 0
        self.errors = []
        self.cut = 0

    def add(self, table, deal, item):
        with self.lock:
            table.setdefault(deal, []).append(item)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--deals", type=int, default=8)
    ap.add_argument("--kill-every", type=float, default=0)
    args = ap.parse_args()

    fake = FakeModel().start()
    fake.default({"deltas": [ANALYSIS[:20], ANALYSIS[20:]], "input_tokens": 10, "output_tokens": 5})
    srv = Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-load"})
    srv.start()
    led = Ledger()
    # Deals in group A take analyses (which replace analysis.json); deals in
    # group B take edit saves on an analysis made once up front.
    group_a, group_b = [], []
    for i in range(args.deals):
        d = srv.create_deal(property_name="Load %d" % i, units=10 + i)["id"]
        (group_a if i % 2 == 0 else group_b).append(d)
    for d in group_b:
        st, _, _ = srv.request("POST", "/api/deals/%s/analyze" % d, json_body={})
        assert st == 200, st
        led.add(led.analyses, d, 1)

    stop_at = time.monotonic() + args.seconds
    alive = threading.Event()
    alive.set()
    counter = [0]

    def next_n():
        with led.lock:
            counter[0] += 1
            return counter[0]

    def one_op(rnd):
        n = next_n()
        kind = rnd.choice(["upload", "stage", "assume", "edit", "parse", "analyze", "get"])
        if kind in ("edit",):
            deal = rnd.choice(group_b)
        elif kind in ("analyze",):
            deal = rnd.choice(group_a)
        else:
            deal = rnd.choice(group_a + group_b)
        if kind == "upload":
            name = "doc-%06d.txt" % n
            st, _ = srv.upload("/api/deals/%s/upload" % deal, name, b"Rent roll line %d\n" % n)
            if st == 200:
                led.add(led.docs, deal, name)
            return st
        if kind == "stage":
            stage = rnd.choice(["underwriting", "reviewed", "exported"])
            st, _ = srv.post_json("/api/deals/%s/stage" % deal, {"stage": stage}, "PATCH")
            if st == 200:
                led.add(led.stage_patches, deal, stage)
            return st
        if kind == "assume":
            key = "load_key_%06d" % n
            st, _ = srv.post_json("/api/deals/%s/assumptions" % deal, {key: n}, "PATCH")
            if st == 200:
                led.add(led.overrides, deal, key)
            return st
        if kind == "edit":
            eid = "e%06d" % n
            st, _ = srv.post_json("/api/deals/%s/analysis" % deal,
                                  {"edits": [{"id": eid, "field": "cap_rate", "old_value": "5%", "new_value": "6%"}]},
                                  "PATCH")
            if st == 200:
                led.add(led.edits, deal, eid)
            return st
        if kind == "parse":
            st, _, _ = srv.request("POST", "/api/deals/%s/parse" % deal, json_body={})
            return st
        if kind == "analyze":
            st, _, body = srv.request("POST", "/api/deals/%s/analyze" % deal, json_body={})
            if st == 200 and b'"done"' in body:
                led.add(led.analyses, deal, 1)
            return st
        st, _, _ = srv.request("GET", "/api/pipeline")
        return st

    def worker(seed):
        rnd = random.Random(seed)
        while time.monotonic() < stop_at:
            if not alive.is_set():
                time.sleep(0.01)
                continue
            try:
                st = one_op(rnd)
                with led.lock:
                    if st == 200:
                        led.ok += 1
                    else:
                        led.errors.append(st)
            except Exception:  # noqa: BLE001 - a request cut by a kill
                with led.lock:
                    led.cut += 1
                if not args.kill_every:
                    raise

    kills = [0]

    def killer():
        rnd = random.Random(7)
        while time.monotonic() < stop_at - 1:
            time.sleep(args.kill_every * rnd.uniform(0.5, 1.5))
            alive.clear()
            srv.proc.send_signal(signal.SIGKILL)
            srv.proc.wait()
            kills[0] += 1
            check_files(srv.base_dir)
            srv.port = free_port()
            srv.env["PORT"] = str(srv.port)
            srv.start()
            alive.set()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.threads)]
    if args.kill_every:
        threads.append(threading.Thread(target=killer))
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0

    problems = check_files(srv.base_dir) + check_ledger(srv.base_dir, led, args.kill_every > 0)
    total = led.ok + len(led.errors)
    print("requests: %d in %.1fs (%.1f/s), errors: %d, cut by kills: %d, kills survived: %d"
          % (total, elapsed, total / elapsed, len(led.errors), led.cut, kills[0]))
    if led.errors:
        print("error statuses:", sorted(set(led.errors)))
    for p in problems:
        print("PROBLEM:", p)
    srv.stop()
    fake.stop()
    sys.exit(1 if problems or (led.errors and not args.kill_every) else 0)


def check_files(base):
    problems = []
    for path in glob.glob(os.path.join(base, "**", "*.json"), recursive=True):
        try:
            with open(path) as f:
                json.load(f)
        except Exception as e:  # noqa: BLE001
            problems.append("invalid JSON %s: %s" % (path, e))
    return problems


def check_ledger(base, led, killed):
    problems = []
    for deal, names in led.docs.items():
        info = json.load(open(os.path.join(base, "sessions", deal, "deal_info.json")))
        have = {d["filename"] for d in info["documents"]}
        missing = set(names) - have
        if missing:
            problems.append("%s lost %d document entries" % (deal, len(missing)))
    for deal, stages in led.stage_patches.items():
        info = json.load(open(os.path.join(base, "sessions", deal, "deal_info.json")))
        hist = [h["stage"] for h in info["stage_history"]]
        for stage in ("exported",):
            if hist.count(stage) < stages.count(stage):
                problems.append("%s lost %s history entries" % (deal, stage))
        need_reviewed = stages.count("reviewed") + len(led.analyses.get(deal, []))
        if hist.count("reviewed") < need_reviewed:
            problems.append("%s has %d reviewed entries, expected %d" % (deal, hist.count("reviewed"), need_reviewed))
    for deal, keys in led.overrides.items():
        info = json.load(open(os.path.join(base, "sessions", deal, "deal_info.json")))
        missing = set(keys) - set(info.get("deal_assumptions", {}))
        if missing:
            problems.append("%s lost %d overrides" % (deal, len(missing)))
    for deal, ids in led.edits.items():
        rec = json.load(open(os.path.join(base, "sessions", deal, "analysis.json")))
        missing = set(ids) - {e.get("id") for e in rec.get("edits", [])}
        if missing:
            problems.append("%s lost %d edits" % (deal, len(missing)))
    return problems


if __name__ == "__main__":
    main()
