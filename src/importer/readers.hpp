#pragma once
// The two table readers behind import_document.
#include "importer/importer.hpp"
#include "importer/table.hpp"
#include "json/json.hpp"

#include <string>
#include <vector>

namespace tolvane::importer {

struct Reading {
  json::object parsed;
  UnitList units;  // a rent roll's units; parsed.units stands empty
  json::object source_refs;
  json::object layout;
  json::array ties, excluded, unmapped, warnings;

  void warn(std::string text) { warnings.emplace_back(std::move(text)); }
  void exclude(const std::string& ref, std::string reason) {
    excluded.emplace_back(json::object{{"ref", ref}, {"reason", std::move(reason)}});
  }
  // A warning for every tie that failed: "The report's market rent total
  // (A9) does not tie: report 3100.0, units 3000.0".
  void warn_failed_ties(const char* whose, const char* computed_from);
};

// Both throw ImportRefused when no table fits.
Reading read_rent_roll_tables(const std::vector<Table>& tables, const std::string& file_type);
Reading read_t12_tables(const std::vector<Table>& tables, const std::string& file_type);

// {what, report, computed, ok}: ok within $1, or exact for counts.
json::object tie(std::string what, double report, double computed, bool count = false);
// Money rounded to cents, so sums carry no binary noise.
double cents(double x);

}  // namespace tolvane::importer
