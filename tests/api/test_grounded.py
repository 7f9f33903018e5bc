"""The grounded analysis: ?grounded=true on the analysis run and the rewrite
sends the engine's computed figures and the documents without their raw
content; without it the prompt is the plain one."""
import datetime
import io
import json
import os
import random

import pytest
from openpyxl import Workbook

from tolvane_server import read_stream


def prompt_of(fake):
    return fake.requests()[-1]["body"]["messages"][0]["content"]


def run(srv, fake, deal_id, query=""):
    fake.script({"deltas": ["## Executive Summary\nBuy it.\n"], "input_tokens": 3, "output_tokens": 4})
    st, _, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/analyze%s" % (deal_id, query))
    assert st == 200 and completed, data
    return prompt_of(fake)


def money(x):
    return ("-$" if x < 0 else "$") + "{:,.0f}".format(abs(x))


def rate(x):
    return "%.2f%%" % (x * 100)


def test_grounded_prompt_quotes_the_engine_and_leaves_raw_content_out(srv, fake):
    deal_id = srv.create_demo()
    st, uw = srv.get_json("/api/deals/%s/underwriting" % deal_id)
    assert st == 200
    noi = uw["year_1"]["noi"]["value"]
    irr = uw["returns"]["levered_irr"]
    assert noi and irr

    prompt = run(srv, fake, deal_id, "?grounded=true")

    assert "COMPUTED FIGURES" in prompt
    assert "quote them" in prompt.lower() or "Quote them" in prompt
    assert "- NOI: %s (" % money(noi) in prompt
    assert "- Levered IRR: %s" % rate(irr) in prompt
    assert "- Price per unit: %s" % money(uw["returns"]["price_per_unit"]) in prompt
    # The pro forma's NOI row, year by year.
    noi_row = next(r for r in uw["pro_forma"]["rows"] if r["key"] == "noi")
    assert "| Net operating income | " + " | ".join(money(v) for v in noi_row["values"]) + " |" in prompt
    # Both grids, the scenarios and the checks.
    assert prompt.count("Sensitivity: Levered IRR by") == 2
    assert "| Bear |" in prompt and "| Base 2.50% |" in prompt and "| 5.80% (0 bps) (base) |" in prompt
    for check in uw["checks"]:
        assert check["message"] in prompt
    # The block follows the deal data; no raw content anywhere.
    assert prompt.index('"parsed_documents"') < prompt.index("COMPUTED FIGURES")
    assert '"raw"' not in prompt and '"file_type"' not in prompt
    assert '"source_refs"' in prompt and '"tokens"' in prompt
    # A 48-unit roll stays unit by unit.
    assert '"unit_number": "A01"' in prompt and "unit_mix" not in prompt

    rec = json.loads(srv.deal_file(deal_id, "analysis.json"))
    assert list(rec) == ["deal_data", "sections", "full_text", "grounded"] and rec["grounded"] is True
    st, got = srv.get_json("/api/deals/%s/analysis" % deal_id)
    assert got["grounded"] is True


def test_without_grounded_the_prompt_and_record_are_unchanged(srv, fake):
    deal_id = srv.create_demo()
    info = srv.deal_file(deal_id)
    plain = run(srv, fake, deal_id)
    # The run moves the deal's stage; put the record back to compare prompts.
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "deal_info.json"), "wb") as f:
        f.write(info)
    assert run(srv, fake, deal_id, "?grounded=false") == plain
    assert "COMPUTED FIGURES" not in plain
    # The documents whole, raw content included, exactly as stored.
    parsed = json.loads(srv.deal_file(deal_id, "parsed.json"))
    start = plain.index('"parsed_documents": ')
    end = plain.index("\n}", start)
    assert json.loads(plain[start + len('"parsed_documents": '):end]) == parsed
    rec = json.loads(srv.deal_file(deal_id, "analysis.json"))
    assert list(rec) == ["deal_data", "sections", "full_text"]


@pytest.mark.parametrize("value", ["maybe", "2", ""])
def test_grounded_must_be_a_yes_no_value(srv, fake, value):
    deal_id = srv.create_demo()
    cache = os.path.join(srv.base_dir, "sessions", deal_id, "scorecard_cache.json")
    with open(cache, "w") as f:
        f.write("{}")
    st, _, body = srv.request("POST", "/api/deals/%s/analyze?grounded=%s" % (deal_id, value))
    assert st == 422
    detail = json.loads(body)["detail"][0]
    assert detail["type"] == "bool_parsing" and detail["loc"] == ["query", "grounded"]
    assert fake.requests() == []
    # Refused before anything is touched: the grade's cache is still there.
    assert os.path.exists(cache)


PLANS = [("1x1", 680, 1240.0), ("2x1", 890, 1460.0), ("2x2", 1010, 1585.0), ("3x2", 1220, 1790.0),
         ("Studio", 455, 1015.0)]


def big_rent_roll(n=2000, seed=7):
    """An export as property systems write it: a title block, one header row,
    one row per unit, a total row."""
    rnd = random.Random(seed)
    wb = Workbook()
    ws = wb.active
    ws.title = "Rent Roll"
    ws.append(["Rent Roll"])
    ws.append(["Harbor Point Apartments"])
    ws.append(["As of 12/31/2024"])
    ws.append([])
    ws.append(["Unit", "Unit Type", "Status", "Sqft", "Market Rent", "Rent", "Lease From", "Lease To"])
    units = []
    for i in range(n):
        plan, sqft, market = PLANS[i % len(PLANS)]
        vacant = rnd.random() < 0.07
        rent = 0.0 if vacant else market - rnd.choice([0, 20, 35, 60])
        units.append((plan, vacant, rent, market, sqft))
        start = datetime.date(2024, 1, 1) + datetime.timedelta(days=rnd.randrange(365))
        end = start + datetime.timedelta(days=364)
        ws.append(["%d-%04d" % (1 + i // 250, i + 1), plan, "Vacant" if vacant else "Occupied", sqft, market,
                   rent, None if vacant else start.strftime("%m/%d/%Y"), None if vacant else end.strftime("%m/%d/%Y")])
    ws.append(["Total", None, None, sum(u[4] for u in units), sum(u[3] for u in units), sum(u[2] for u in units)])
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue(), units


def test_a_2000_unit_deal_is_sent_as_its_unit_mix_under_60000_characters(srv, fake):
    deal_id = srv.create_demo()
    content, units = big_rent_roll()
    st, body = srv.upload("/api/deals/%s/upload" % deal_id, "harbor_rent_roll.xlsx", content,
                          fields={"doc_type": "rent_roll"})
    assert st == 200, body
    st, answer = srv.post_json("/api/deals/%s/import" % deal_id, {"filenames": ["harbor_rent_roll.xlsx"]})
    assert st == 200 and answer["imported"][0]["units"] == 2000, answer
    # The property is the imported roll: the demo's own 48-unit roll goes.
    path = os.path.join(srv.base_dir, "sessions", deal_id, "parsed.json")
    records = [r for r in json.loads(srv.deal_file(deal_id, "parsed.json"))
               if r["filename"] != "quillfeather_rent_roll.csv"]
    with open(path, "w") as f:
        json.dump(records, f)

    plain = run(srv, fake, deal_id)
    grounded = run(srv, fake, deal_id, "?grounded=true")

    assert len(grounded) < 60000, len(grounded)
    assert len(plain) > 10 * len(grounded)
    start = grounded.index('"parsed_documents": ')
    end = grounded.index("\n}\n\nCOMPUTED FIGURES", start)
    docs = json.loads(grounded[start + len('"parsed_documents": '):end])
    rr = next(d for d in docs if d["doc_type"] == "rent_roll")
    assert "raw" not in rr and "units" not in rr["parsed"]
    assert list(rr["parsed"]) == ["unit_mix", "units_omitted", "summary"]
    assert rr["parsed"]["units_omitted"] == 2000
    mix = {m["unit_type"]: m for m in rr["parsed"]["unit_mix"]}
    assert list(mix) == [p[0] for p in PLANS]
    for plan, sqft, market in [(p[0], p[1], p[2]) for p in PLANS]:
        mine = [u for u in units if u[0] == plan]
        occupied = [u for u in mine if not u[1]]
        assert mix[plan]["count"] == len(mine)
        assert mix[plan]["occupied"] == len(occupied) and mix[plan]["vacant"] == len(mine) - len(occupied)
        assert mix[plan]["average_sqft"] == sqft and mix[plan]["average_market_rent"] == market
        assert mix[plan]["average_in_place_rent"] == round(sum(u[2] for u in occupied) / len(occupied), 2)
    # The engine read the 2,000 units too.
    st, uw = srv.get_json("/api/deals/%s/underwriting" % deal_id)
    assert uw["year_1"]["units"]["value"] == 2000
    assert "- NOI: %s (" % money(uw["year_1"]["noi"]["value"]) in grounded


def test_grounded_rewrite_carries_the_figures_and_the_saved_text_says_so(srv, fake):
    deal_id = srv.create_demo()
    run(srv, fake, deal_id)
    st, uw = srv.get_json("/api/deals/%s/underwriting" % deal_id)
    body = json.dumps({"sections": [], "edits": [{"field": "price", "old_value": "1", "new_value": "2"}],
                       "full_text": "## Executive Summary\nBuy it."}).encode()

    for query, grounded in (("", False), ("?grounded=true", True)):
        fake.script({"deltas": ["## Executive Summary\nBuy it at the price."], "input_tokens": 1, "output_tokens": 1})
        st, _, data, completed = read_stream(srv.port, "POST", "/api/deals/%s/rewrite%s" % (deal_id, query), body,
                                             headers={"content-type": "application/json"})
        assert st == 200 and completed, data
        prompt = prompt_of(fake)
        assert ("## Computed figures\nCOMPUTED FIGURES" in prompt) is grounded
        assert ("- Levered IRR: %s" % rate(uw["returns"]["levered_irr"]) in prompt) is grounded
        if grounded:
            assert prompt.index("## Current analysis") < prompt.index("## Computed figures") \
                < prompt.index("## Analyst corrections")

    # The client saves the rewritten text, saying it was grounded.
    st, _ = srv.post_json("/api/deals/%s/analysis" % deal_id,
                          {"full_text": "## Executive Summary\nBuy it at the price.", "grounded": True},
                          method="PATCH")
    assert st == 200
    rec = json.loads(srv.deal_file(deal_id, "analysis.json"))
    assert rec["grounded"] is True and rec["full_text"].endswith("at the price.")
    st, _ = srv.post_json("/api/deals/%s/analysis" % deal_id, {"edits": []}, method="PATCH")
    assert json.loads(srv.deal_file(deal_id, "analysis.json"))["grounded"] is True
    st, problem = srv.post_json("/api/deals/%s/analysis" % deal_id, {"grounded": "yes please"}, method="PATCH")
    assert st == 422
