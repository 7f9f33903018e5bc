"""The same two endpoints in FastAPI on uvicorn, over the same data folder,
as the baseline an analyst would otherwise run."""
import json
import os
import uuid
from datetime import datetime, timezone
from typing import Optional

from fastapi import FastAPI, HTTPException
from fastapi.responses import Response
from pydantic import BaseModel

BASE = os.environ["BENCH_BASE_DIR"]
SESSIONS = os.path.join(BASE, "sessions")
app = FastAPI()


class DealIn(BaseModel):
    property_name: str = ""
    address: str = ""
    asking_price: Optional[float] = None
    units: Optional[int] = None
    notes: str = ""
    mode: str = "multifamily"


@app.get("/api/deals/{deal_id}")
def get_deal(deal_id: str):
    path = os.path.join(SESSIONS, deal_id, "deal_info.json")
    if "/" in deal_id or deal_id in (".", "..") or not os.path.exists(path):
        raise HTTPException(404, "Deal not found")
    with open(path) as f:
        return json.load(f)


@app.post("/api/deals")
def create_deal(body: DealIn):
    did = uuid.uuid4().hex[:8]
    folder = os.path.join(SESSIONS, did)
    os.makedirs(folder)
    now = datetime.now(timezone.utc).isoformat()
    deal = {"id": did, **body.dict(), "created": now, "documents": [], "stage": "screening",
            "stage_history": [{"stage": "screening", "entered": now}], "deal_assumptions": {},
            "quick_screen": None}
    tmp = os.path.join(folder, ".deal_info.tmp")
    with open(tmp, "w") as f:
        json.dump(deal, f, indent=2)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(folder, "deal_info.json"))
    return Response(json.dumps(deal, separators=(",", ":"), ensure_ascii=False), media_type="application/json")
