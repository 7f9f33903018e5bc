"""The analysis prompt of a large deal, as the model receives it, through
POST /api/deals/{id}/analyze against the running server (build/tolvane,
Release) and the fake Messages API of the tests:
  - the demo deal (T12, OM) with its rent roll replaced by a 2,000-unit
    workbook, imported through POST .../import;
  - the plain prompt and the grounded one (?grounded=true): their sizes in
    characters, and the time from sending the request to the prompt reaching
    the model (reading parsed.json, the engine, the prompt), first request
    beside the warm median.

    /usr/bin/python3 bench/grounded/prompt_bench.py [runs] [work folder]

Needs python3-openpyxl (scripts/install-deps bench).
"""
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "import"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import benchlib  # noqa: E402
import make_inputs  # noqa: E402
from fake_model import FakeModel  # noqa: E402
from tolvane_server import Server, read_stream  # noqa: E402

UNITS = 2000


def prompt_run(srv, fake, deal_id, query):
    """(prompt text, seconds of the whole analysis request): reading
    parsed.json, the engine, the prompt, and a one-line answer from the fake
    model on the loopback."""
    fake.reset()
    fake.script({"deltas": ["## Executive Summary\nok\n"], "input_tokens": 1, "output_tokens": 1})
    t0 = time.perf_counter()
    st, _, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/analyze%s" % (deal_id, query))
    secs = time.perf_counter() - t0
    assert st == 200 and completed, data[:300]
    return fake.requests()[-1]["body"]["messages"][0]["content"], secs


def deal_with_big_roll(srv, rr):
    """The demo deal with its rent roll replaced by the imported workbook."""
    st, _, body = srv.request("POST", "/api/demo/create")
    assert st == 200, body
    deal_id = json.loads(body)["dealId"]
    with open(rr, "rb") as f:
        st, answer = srv.upload("/api/deals/%s/upload" % deal_id, os.path.basename(rr), f.read(),
                                fields={"doc_type": "rent_roll"})
    assert st == 200, answer
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": [os.path.basename(rr)]})
    assert st == 200 and answer["imported"][0]["units"] == UNITS, answer
    path = os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json")
    with open(path) as f:
        records = [r for r in json.load(f) if r["filename"] != "quillfeather_rent_roll.csv"]
    with open(path, "w") as f:
        json.dump(records, f)
    return deal_id


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="tolvane-grounded-")
    os.makedirs(work, exist_ok=True)
    benchlib.build_server()
    rr = os.path.join(work, "rr_%d.xlsx" % UNITS)
    make_inputs.plain(rr, make_inputs.units(UNITS))
    print(benchlib.load_note())
    with FakeModel() as fake:
        for query, label in (("", "plain"), ("?grounded=true", "grounded")):
            # A fresh server per kind: its first request, then warm ones.
            with Server(env={"ANTHROPIC_BASE_URL": fake.base_url, "ANTHROPIC_API_KEY": "sk-bench"}) as srv:
                deal_id = deal_with_big_roll(srv, rr)
                runs_seen = [prompt_run(srv, fake, deal_id, query) for _ in range(runs)]
            sizes = sorted({len(p) for p, _ in runs_seen})
            times = [t for _, t in runs_seen]
            print("%-9s prompt: %s characters" % (label, ", ".join("{:,}".format(s) for s in sizes)))
            print("%-44s %9.2f ms" % ("%s, first request" % label, times[0] * 1000))
            benchlib.summary("%s, warm" % label, times[1:])


if __name__ == "__main__":
    main()
