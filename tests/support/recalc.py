"""Recalculates a workbook with LibreOffice headless and returns what every
cell holds afterwards.

LibreOffice keeps the results stored in an xlsx by default, so a test would
pass on stale numbers; the throwaway profile here sets OOXMLRecalcMode to 0
(always recalculate) before converting the workbook back to xlsx, and the
values are read from the converted file's cached <v> elements."""
import io
import os
import shutil
import subprocess
import tempfile

import openpyxl

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")

PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def recalculate(xlsx_bytes, timeout=180):
    """{sheet title: {"B2": value}} after a full recalculation."""
    wb = openpyxl.load_workbook(io.BytesIO(recalculated_file(xlsx_bytes, timeout)), data_only=True)
    return {ws.title: {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
            for ws in wb.worksheets}


def recalculated_file(xlsx_bytes, timeout=180):
    """The workbook as LibreOffice saves it after a full recalculation (its
    charts' cached values included)."""
    if not SOFFICE:
        raise RuntimeError("LibreOffice (soffice) is not installed; scripts/install-deps installs it")
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "profile")
        os.makedirs(os.path.join(profile, "user"))
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(PROFILE)
        src = os.path.join(tmp, "in", "model.xlsx")
        os.makedirs(os.path.dirname(src))
        with open(src, "wb") as f:
            f.write(xlsx_bytes)
        out = os.path.join(tmp, "out")
        env = dict(os.environ, HOME=tmp)
        subprocess.run([SOFFICE, "-env:UserInstallation=file://" + profile, "--headless", "--norestore",
                        "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out, src],
                       check=True, capture_output=True, timeout=timeout, env=env)
        with open(os.path.join(out, "model.xlsx"), "rb") as f:
            return f.read()
