#!/bin/sh
# Benchmarks the export generators against openpyxl writing the same
# underwriting-model workbook. Run by hand from the repository root:
#   bench/exports/run.sh [runs]
# Needs Debian's python3-openpyxl. Builds the driver with a plain g++ -O2.
set -eu
runs=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$root/src
g++ -std=c++20 -O2 -DNDEBUG -DBOOST_JSON_NO_LIB -I"$src" -o "$work/bench_exports" \
  "$root/bench/exports/bench_exports.cpp" \
  "$src"/exporters/exporter.cpp "$src"/exporters/model.cpp "$src"/exporters/ic_memo.cpp \
  "$src"/exporters/exec_summary.cpp "$src"/exporters/rent_roll_summary.cpp "$src"/exporters/dd_checklist.cpp \
  "$src"/ooxml/xlsx_writer.cpp "$src"/ooxml/zip_writer.cpp "$src"/ooxml/docx_writer.cpp \
  "$src"/json/*.cpp "$src"/text/*.cpp \
  -lzip -ldeflate -lpugixml -lhpdf -licuuc -licui18n
/usr/bin/python3 "$root/bench/exports/make_deal.py" "$work/deal"
echo "== tolvane ($(nproc) cores, $(date -u +%Y-%m-%d))"
"$work/bench_exports" "$work/deal" "$runs"
echo "== openpyxl $(/usr/bin/python3 -c 'import openpyxl; print(openpyxl.__version__)')"
/usr/bin/python3 "$root/bench/exports/openpyxl_model.py" "$work/deal" "$runs"
# The openpyxl reader must see the same cells in both model workbooks.
/usr/bin/python3 - "$work/deal" <<'PY'
import sys, glob, openpyxl
d = sys.argv[1]
ours = openpyxl.load_workbook(glob.glob(d + "/exports/*_Underwriting_Model.xlsx")[0])
theirs = openpyxl.load_workbook(d + "/openpyxl_model.xlsx")
assert ours.sheetnames == theirs.sheetnames, (ours.sheetnames, theirs.sheetnames)
diff = 0
for name in ours.sheetnames:
    a, b = ours[name], theirs[name]
    for row in b.iter_rows():
        for c in row:
            o = a[c.coordinate]
            if (o.value if o.value != "" else None) != (c.value if c.value != "" else None) or \
               o.number_format != c.number_format or bool(o.font.b) != bool(c.font.b):
                diff += 1
print("cell differences between the two model workbooks:", diff)
PY
