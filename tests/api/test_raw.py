"""Raw files of a deal's docs/ folder and their raw-content preview."""
import json
import os
import shutil

import pytest

from tolvane_server import Server

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "parse")

FILES = {
    "PLAN.PDF": ("pdfplumber-scotus-transcript-p1.pdf", "application/pdf"),
    "book.xlsx": (b"PK\x03\x04 not really", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
    "old.XLS": (b"\xd0\xcf\x11\xe0", "application/vnd.ms-excel"),
    "data.csv": (b"a,b\r\n1,2\r\n", "text/csv"),
    "memo.docx": (b"PK\x03\x04", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
    "notes.txt": ("Line one\r\nLigne deux \u00e9\r".encode(), "text/plain"),
    "photo.png": (b"\x89PNG\r\n\x1a\n", "application/octet-stream"),
    "README": (b"no extension", "application/octet-stream"),
    ".txt": (b"dot file", "application/octet-stream"),
    "latin1.csv": ("csvkit-test_latin1.csv", "text/csv"),
    "locked.pdf": ("tabula-encrypted.pdf", "application/pdf"),
    "sub/inner.txt": (b"inner", "text/plain"),
    "with space #1.txt": (b"spaced", "text/plain"),
}


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


@pytest.fixture(scope="module")
def deal(srv):
    deal_id = srv.create_deal()["id"]
    docs = os.path.join(srv.base_dir, "sessions", deal_id, "docs")
    os.makedirs(os.path.join(docs, "sub"))
    os.makedirs(os.path.join(docs, "folder.pdf"))
    for name, (content, _) in FILES.items():
        if isinstance(content, str):
            content = open(os.path.join(FIXTURES, content), "rb").read()
        with open(os.path.join(docs, name), "wb") as f:
            f.write(content)
    outside = os.path.join(srv.tmp, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(srv.base_dir, "sessions", deal_id, "deal_info.json"), os.path.join(docs, "info.txt"))
    os.symlink(outside, os.path.join(docs, "outdir"))
    os.symlink(os.path.join(docs, "notes.txt"), os.path.join(docs, "alias.txt"))
    return {"id": deal_id, "docs": docs}


def file_bytes(name):
    content = FILES[name][0]
    return open(os.path.join(FIXTURES, content), "rb").read() if isinstance(content, str) else content


@pytest.mark.parametrize("name", sorted(FILES))
def test_raw_file_bytes_and_media_type(srv, deal, name):
    path = "/api/deals/%s/raw/%s" % (deal["id"], name.replace(" ", "%20").replace("#", "%23"))
    st, h, body = srv.request("GET", path)
    assert st == 200
    assert h["content-type"] == FILES[name][1]
    assert body == file_bytes(name)


@pytest.mark.parametrize("name,status,served", [
    ("../deal_info.json", 400, None),
    ("..%2Fdeal_info.json", 400, None),
    ("%2E%2E/%2E%2E/%2E%2E/config/parse_config.json", 400, None),
    ("sub/../notes.txt", 200, "notes.txt"),
    ("nosuchdir/../notes.txt", 200, "notes.txt"),
    ("sub%2Finner.txt", 200, "sub/inner.txt"),
    ("%2Fetc%2Fpasswd", 400, None),
    ("info.txt", 400, None),
    ("outdir/secret.txt", 400, None),
    ("outdir", 400, None),
    ("alias.txt", 200, "notes.txt"),
    ("missing.txt", 404, None),
    ("sub/missing.txt", 404, None),
    ("bad%00.txt", 400, None),
])
def test_path_rules(srv, deal, name, status, served):
    for kind in ("raw", "raw-preview"):
        st, h, body = srv.request("GET", "/api/deals/%s/%s/%s" % (deal["id"], kind, name))
        assert st == status, (kind, name, body)
        if status == 400:
            assert body == b'{"detail":"Invalid filename"}'
        elif status == 404:
            assert body == b'{"detail":"File not found"}'
        elif kind == "raw":
            assert body == file_bytes(served)


def test_absolute_path_inside_docs_is_served(srv, deal):
    target = os.path.realpath(os.path.join(deal["docs"], "notes.txt"))
    st, _, body = srv.request("GET", "/api/deals/%s/raw/%s" % (deal["id"], target.replace("/", "%2F")))
    assert (st, body) == (200, file_bytes("notes.txt"))


def test_missing_deal_is_a_missing_file(srv):
    for kind in ("raw", "raw-preview"):
        assert srv.request("GET", "/api/deals/nosuch/%s/a.txt" % kind)[::2] == (404, b'{"detail":"File not found"}')


@pytest.mark.parametrize("name,status,body", [
    ("notes.txt", 200, b'{"file_type":"txt","text":"Line one\\nLigne deux \xc3\xa9\\n"}'),
    ("data.csv", 200, b'{"file_type":"csv","rows":[["a","b"],["1","2"]]}'),
    ("photo.png", 400, b'{"detail":"Unsupported file type: .png"}'),
    ("README", 400, b'{"detail":"Unsupported file type: "}'),
    ("sub", 404, b'{"detail":"File not found"}'),
    ("latin1.csv", 400, None),
    ("locked.pdf", 500, b"Internal Server Error"),
    ("book.xlsx", 500, b"Internal Server Error"),
    ("folder.pdf", 404, b'{"detail":"File not found"}'),
])
def test_preview(srv, deal, name, status, body):
    st, h, got = srv.request("GET", "/api/deals/%s/raw-preview/%s" % (deal["id"], name))
    assert st == status, got
    if body is not None:
        assert got == body
    else:
        detail = json.loads(got)["detail"]
        assert detail.startswith("'utf-8' codec can't decode byte 0xa9 in position ")


def test_preview_of_pdf_reads_every_page(srv, deal):
    st, h, got = srv.request("GET", "/api/deals/%s/raw-preview/PLAN.PDF" % deal["id"])
    raw = json.loads(got)
    assert st == 200 and list(raw) == ["file_type", "tables", "text_pages"]
    assert [p["page"] for p in raw["text_pages"]] == [1]
    assert "SUPREME COURT" in raw["text_pages"][0]["text"].upper()


def test_folder_is_not_a_raw_file(srv, deal):
    # Only a regular file inside docs/ is a document.
    for name in ("sub", "folder.pdf", ".", ""):
        assert srv.request("GET", "/api/deals/%s/raw/%s" % (deal["id"], name))[::2] == (
            404, b'{"detail":"File not found"}'), name
