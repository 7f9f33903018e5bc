"""The Python baseline: openpyxl reading every cell of every sheet with
cached values, or pdfminer's extract_text. Prints what it read."""
import sys

kind, path = sys.argv[1], sys.argv[2]
if kind == "xlsx":
    from openpyxl import load_workbook
    wb = load_workbook(path, data_only=True)
    cells = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            cells += len(row)
    print(cells, "cells")
else:
    from pdfminer.high_level import extract_text
    print(len(extract_text(path)), "characters")
