#pragma once
// The two table readers behind import_document.
#include "importer/table.hpp"
#include "json/json.hpp"

#include <string>
#include <vector>

namespace tolvane::importer {

struct Reading {
  json::object parsed;
  json::object source_refs;
  json::object layout;
  json::array ties, excluded, unmapped, warnings;
};

// Both throw ImportRefused when no table fits.
Reading read_rent_roll_tables(const std::vector<Table>& tables, const std::string& file_type);
Reading read_t12_tables(const std::vector<Table>& tables, const std::string& file_type);

// {what, report, computed, ok}: ok within $1, or exact for counts.
json::object tie(std::string what, double report, double computed, bool count = false);
// Money rounded to cents, so sums carry no binary noise.
double cents(double x);

}  // namespace tolvane::importer
