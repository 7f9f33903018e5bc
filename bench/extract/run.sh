#!/bin/sh
# Extraction benchmark, run by hand: builds an optimised driver with g++,
# generates the inputs and times the driver against openpyxl and pdfminer
# (Debian's python3-openpyxl and python3-pdfminer) on the same files.
# Usage: bench/extract/run.sh [work folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
py=/usr/bin/python3

srcs=$(ls "$root"/src/ingest/raw_extract.cpp "$root"/src/ingest/pdf_isolation.cpp "$root"/src/ingest/file_io.cpp "$root"/src/ingest/xlsx_reader.cpp \
          "$root"/src/ingest/xlsx_values.cpp "$root"/src/ingest/docx_reader.cpp "$root"/src/ingest/pdf_reader.cpp \
          "$root"/src/ingest/pdf_tables.cpp "$root"/src/ooxml/zip_reader.cpp "$root"/src/ooxml/xml_util.cpp \
          "$root"/src/text/*.cpp "$root"/src/json/*.cpp)
g++ -std=c++20 -O2 -DNDEBUG -DBOOST_JSON_NO_LIB -I"$root/src" $(pkg-config --cflags poppler) \
    "$here/extract_driver.cpp" $srcs -o "$work/extract_driver" \
    $(pkg-config --libs libzip pugixml poppler libdeflate icu-uc icu-i18n)

[ -f "$work/rent_roll.xlsx" ] || "$py" "$here/make_inputs.py" "$work/rent_roll.xlsx" "$work/text100.pdf"
sheet_bytes=$(unzip -p "$work/rent_roll.xlsx" xl/worksheets/sheet1.xml | wc -c)
echo "inflated sheet XML: $sheet_bytes bytes"

# Best of 3 runs by CPU time (user + system), which a loaded machine
# disturbs less than wall time; wall time and peak resident size alongside.
measure() {
  label=$1; shift
  for i in 1 2 3; do /usr/bin/time -a -o "$work/times" -f "$label|%U|%S|%e|%M" "$@" >/dev/null; done
  grep "^$label|" "$work/times" | awk -F'|' '{printf "%.2f %s\n", $2 + $3, $0}' | sort -g | head -1 |
    awk -F'|' -v l="$label" '{split($1, a, " "); print l": cpu " a[1] " s, wall " $4 " s, peak " $5 " kB"}'
}
rm -f "$work/times"
measure "tolvane xlsx" "$work/extract_driver" "$work/rent_roll.xlsx" --quiet
measure "openpyxl xlsx" "$py" "$here/py_baseline.py" xlsx "$work/rent_roll.xlsx"
measure "tolvane pdf" "$work/extract_driver" "$work/text100.pdf" --quiet
measure "pdfminer pdf" "$py" "$here/py_baseline.py" pdf "$work/text100.pdf"
