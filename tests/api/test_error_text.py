"""Error texts reach the client whole: an id, a type or a value the client
sent with a NUL inside is echoed with the NUL and everything after it."""
import json
import os

import pytest

from tolvane_server import Server

NUL_ID = "a\u0000b"


@pytest.fixture(scope="module")
def srv():
    with Server() as s:
        yield s


def answer(srv, method, path, body=None):
    status, _, data = srv.request(method, path, json_body=body)
    return status, json.loads(data)


def test_compare_names_the_missing_id_whole(srv):
    real = srv.create_deal(property_name="Real")["id"]
    for ids in ([real, NUL_ID], [NUL_ID, real, real]):
        assert answer(srv, "POST", "/api/compare", {"deal_ids": ids}) == (404, {"detail": "Deal a\u0000b not found"})


@pytest.mark.parametrize("method,path,body,message", [
    ("POST", "/api/deals/{id}/generate-exports", {"types": ["model", NUL_ID]}, "Unknown export type: a\u0000b"),
    ("POST", "/api/deals/{id}/export/a%00b", None, "Unknown export format: a\u0000b"),
    ("POST", "/api/deals/{id}/export/a%00b/pdf", None, "Unknown export type: a\u0000b"),
    ("GET", "/api/deals/{id}/export-preview/a%00b", None, "Unknown export type: a\u0000b"),
    ("PATCH", "/api/deals/{id}/exports/a%00b/status", {"status": "draft"}, "Unknown export type: a\u0000b"),
])
def test_export_routes_echo_the_type_whole(srv, method, path, body, message):
    deal_id = srv.create_deal(property_name="Exports")["id"]
    with open(os.path.join(srv.base_dir, "sessions", deal_id, "analysis.json"), "w") as f:
        json.dump({"deal_data": {}, "sections": {}}, f)
    assert answer(srv, method, path.replace("{id}", deal_id), body) == (400, {"detail": message})


def test_validation_problems_carry_the_input_whole(srv):
    status, body = answer(srv, "POST", "/api/deals", {"property_name": "P", "units": "x\u0000y"})
    assert status == 422
    assert [p["input"] for p in body["detail"] if p["loc"] == ["body", "units"]] == ["x\u0000y"]
