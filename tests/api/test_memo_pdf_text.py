"""The memo PDF prints what the analysis says: Windows-1252 text in the core
Helvetica fonts, anything beyond it in an embedded DejaVu Sans, and "?" only
for what that font has no glyph for. Read back with poppler's pdftotext and
pdffonts."""
import json
import os
import subprocess
import tempfile
import time

import pytest

from tolvane_server import Server

CP1252 = "NOI is $349,447 \u2014 above the \u201c10%\u201d threshold \u2022 \u20ac12 \u2026 caf\u00e9 na\u00efve \u2013 \u2018ok\u2019 \u2122"
UNICODE = "Rent \u2192 market, DSCR \u2265 1.25 \u2264 2, \u03a9 \u0416\u0438\u043b\u044c\u0451 \u2014 done"


def write_analysis(srv, deal_id, title, sections):
    info = json.loads(srv.deal_file(deal_id))
    info["property_name"] = title
    path = os.path.join(srv.base_dir, "sessions", deal_id, "analysis.json")
    with open(path, "w") as f:
        json.dump({"deal_data": info, "sections": sections, "full_text": ""}, f)


def memo_pdf(srv, title, sections):
    deal_id = srv.create_deal(property_name="x")["id"]
    write_analysis(srv, deal_id, title, sections)
    status, headers, pdf = srv.request("POST", "/api/deals/%s/export/ic-memo/pdf" % deal_id)
    assert status == 200 and headers["content-type"] == "application/pdf", pdf[:200]
    with tempfile.NamedTemporaryFile(suffix=".pdf", delete=False) as f:
        f.write(pdf)
    try:
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", f.name, "-"], check=True,
                              capture_output=True).stdout.decode("utf-8")
        fonts = subprocess.run(["pdffonts", f.name], check=True, capture_output=True).stdout.decode()
    finally:
        os.unlink(f.name)
    # pdffonts: name, type, encoding, emb, sub, uni, object, generation
    rows = [line.split() for line in fonts.splitlines()[2:] if line.strip()]
    return " ".join(text.split()), {r[0]: r[-5] for r in rows}


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


def test_windows_1252_text_prints_itself_in_the_core_fonts(srv):
    text, fonts = memo_pdf(srv, "Caf\u00e9 \u2014 One", {"Risks \u201cA\u201d": CP1252})
    assert "Caf\u00e9 \u2014 One" in text
    assert "Risks \u201cA\u201d" in text
    assert " ".join(CP1252.split()) in text
    assert "?" not in text
    assert fonts == {"Helvetica": "no", "Helvetica-Bold": "no"}


@pytest.mark.parametrize("where", ["title", "heading", "text"])
def test_text_beyond_windows_1252_switches_the_whole_memo_to_an_embedded_font(srv, where):
    title = UNICODE if where == "title" else "Oak Park"
    heading = UNICODE if where == "heading" else "Summary"
    body = UNICODE if where == "text" else "Plain body text \u2014 with a dash."
    text, fonts = memo_pdf(srv, title, {heading: body})
    assert " ".join(UNICODE.split()) in text
    assert "?" not in text
    assert all(emb == "yes" for emb in fonts.values()), fonts
    assert any("DejaVuSans-Bold" in name for name in fonts), fonts
    if where != "text":
        assert "Plain body text \u2014 with a dash." in text or where == "heading"


def test_what_no_font_holds_prints_one_question_mark_per_code_point(srv):
    body = "Tenant \u4e2d\u6587 paid \U0001F600\U0001F44D on time \u2192 ok"
    text, fonts = memo_pdf(srv, "Glyphs", {"S": body})
    assert "Tenant ?? paid ?? on time \u2192 ok" in text
    assert all(emb == "yes" for emb in fonts.values())


def test_long_unicode_text_wraps_justified_and_keeps_every_word(srv):
    words = ["\u0416\u0438\u043b\u044c\u0451%d" % i for i in range(300)]
    text, fonts = memo_pdf(srv, "Long \u2192", {"S": " ".join(words)})
    assert text.split()[3:] == words  # after the title "Long →" and the heading "S"
    assert all(emb == "yes" for emb in fonts.values())


def test_missing_font_falls_back_to_the_core_fonts_and_says_so():
    with tempfile.TemporaryDirectory() as empty, Server(env={"TOLVANE_FONT_DIR": empty}) as srv:
        text, fonts = memo_pdf(srv, "Oak \u2192 Park", {"S": "\u2265 1.25 \u2014 fine"})
        assert "Oak ? Park" in text and "? 1.25 \u2014 fine" in text
        assert fonts == {"Helvetica": "no", "Helvetica-Bold": "no"}
        memo_pdf(srv, "Again →", {})
        deadline = time.time() + 5
        while srv.log().count("Unicode font") < 2 and time.time() < deadline:
            time.sleep(0.05)
        lines = [l for l in srv.log().splitlines() if "Unicode font" in l]
        # One line per memo that needed the font.
        assert len(lines) == 2 and "DejaVuSans" in lines[0]
