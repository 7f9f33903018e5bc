// Rent roll summary: unit mix, loss to lease and lease expirations.
#include "exporters/exporter.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <map>

namespace tolvane {

namespace {

// Returned by reference when there are no usable units or summary, so callers always get a
// container that outlives the call and iterates as empty.
const json::array EMPTY_UNITS;
const json::object EMPTY_SUMMARY;

// Every lookup on a unit that is not a JSON object gives nullptr, so such a unit reads as having
// no fields at all.
const json::value* field(const json::value& unit, std::string_view key) {
  return unit.is_object() ? find_key(unit.get_object(), key) : nullptr;
}

// Only the exact string "occupied" counts; a missing, null or differently cased status makes the
// unit vacant.
bool occupied(const json::value& unit) {
  const json::value* s = field(unit, "status");
  return s && s->is_string() && s->get_string() == "occupied";
}

// A rent as the gap arithmetic reads it: null, zero, absent or not a
// number all count as 0.
double rent_of(const json::value& unit, std::string_view key) {
  // Booleans are refused before get_number, so they read as 0 too.
  const json::value* v = field(unit, key);
  if (!v || v->is_bool()) return 0;
  return get_number(*v).value_or(0);
}

void _style_header_row(Worksheet& ws, unsigned row, unsigned n) {
  CellStyle s;
  s.bold = true;
  s.font_color = "FFFFFF";
  s.fill_color = "4472C4";
  for (unsigned c = 1; c <= n; ++c) ws.set_style(row, c, s);
}

// Writes the labels from column 1 onward, one per cell, then styles exactly as many cells as there
// are labels.
void header_row(Worksheet& ws, unsigned row, std::initializer_list<const char*> heads) {
  unsigned c = 1;
  for (const char* h : heads) ws.set(row, c++, CellValue::of_text(h));
  _style_header_row(ws, row, static_cast<unsigned>(heads.size()));
}

// A percentage cell from a stored value that may be null or not a number.
CellValue percent_cell(const json::value* v) {
  // Absent gives an empty cell; a boolean or non-number goes through cell_of unchanged, and only a
  // real number becomes percent text.
  if (!v) return CellValue::empty();
  auto d = get_number(*v);
  if (!d || v->is_bool()) return cell_of(*v);
  return CellValue::of_text(percent_text(*d));
}

}  // namespace

// Reads the units array from the rent_roll object that first_parsed finds; a missing object, a
// missing key or a non-array value all give the shared empty array.
const json::array& _get_units(const json::array* parsed_data) {
  const json::object* rr = first_parsed(parsed_data, "rent_roll");
  const json::value* u = rr ? find_key(*rr, "units") : nullptr;
  return u && u->is_array() ? u->get_array() : EMPTY_UNITS;
}

const json::object& _get_summary(const json::array* parsed_data) {
  const json::object* rr = first_parsed(parsed_data, "rent_roll");
  const json::value* s = rr ? find_key(*rr, "summary") : nullptr;
  return s && s->is_object() ? s->get_object() : EMPTY_SUMMARY;
}

// Writes the headline block in rows 3 to 6, then one row per unit type from row 9. A headline
// value comes from the summary when its key exists and is computed otherwise: 20 units, 15
// occupied and no occupancy_rate give 15 / 20 * 100 = 75.
void _build_unit_mix(Worksheet& ws, const std::string& property_name, const json::array& units,
                     const json::object& summary) {
  std::size_t n_occupied = 0;
  std::vector<const json::value*> in_place, market;
  for (const auto& u : units) {
    if (occupied(u)) ++n_occupied;
    in_place.push_back(field(u, "in_place_rent"));
    market.push_back(field(u, "market_rent"));
  }
  // Summary values win when present, even as null.
  const json::value* s_total = find_key(summary, "total_units");
  const json::value* s_occ = find_key(summary, "occupied_units");
  json::value total = s_total ? *s_total : json::value(static_cast<std::int64_t>(units.size()));
  json::value occ = s_occ ? *s_occ : json::value(static_cast<std::int64_t>(n_occupied));
  // A boolean total counts as no number, which sends both the computed occupancy and every type's
  // share to 0.
  std::optional<double> total_n = total.is_bool() ? std::nullopt : get_number(total);
  json::value occupancy;
  if (const json::value* v = find_key(summary, "occupancy_rate")) {
    occupancy = *v;
  } else {
    auto occ_n = occ.is_bool() ? std::nullopt : get_number(occ);
    // Falls back to 0 when the total is missing, zero or non-numeric or the occupied count is
    // non-numeric, so there is never a division by zero.
    occupancy = total_n && *total_n != 0 && occ_n ? *occ_n / *total_n * 100 : 0.0;
  }
  const json::value* s_inp = find_key(summary, "avg_in_place_rent");
  const json::value* s_mkt = find_key(summary, "avg_market_rent");

  CellStyle title;
  title.bold = true;
  title.font_size = 14;
  ws.set(1, 1, CellValue::of_text(property_name + " \xE2\x80\x94 Unit Mix"), &title);
  ws.set(3, 1, CellValue::of_text("Total Units"));
  ws.set(3, 2, cell_of(total));
  ws.set(4, 1, CellValue::of_text("Occupancy"));
  ws.set(4, 2, percent_cell(&occupancy));
  ws.set(5, 1, CellValue::of_text("Avg In-Place Rent"));
  ws.set(5, 2, s_inp ? cell_of(*s_inp) : CellValue::of_number(_safe_avg(in_place)));
  ws.set(6, 1, CellValue::of_text("Avg Market Rent"));
  ws.set(6, 2, s_mkt ? cell_of(*s_mkt) : CellValue::of_number(_safe_avg(market)));
  header_row(ws, 8, {"Unit Type", "Count", "% of Total", "Avg Sqft", "Avg In-Place Rent", "Avg Market Rent",
                     "Loss to Lease"});

  // Grouped by type text; std::map orders UTF-8 bytewise, which is code
  // point order. A null type forms its own group with an empty type.
  struct Group {
    std::vector<const json::value*> sqft, inp, mkt;
    bool null_type = false;
  };
  std::map<std::string, Group> groups;
  for (const auto& u : units) {
    const json::value* t = field(u, "unit_type");
    // An absent type goes under "Unknown", apart from a null one; any other value is grouped by
    // its py_str text.
    std::string key = !t ? "Unknown" : t->is_null() ? "" : py_str(*t);
    Group& g = groups[key];
    // Set again for each unit added, so the last unit in a group decides whether its label cell is
    // left empty.
    g.null_type = t && t->is_null();
    g.sqft.push_back(field(u, "sqft"));
    g.inp.push_back(field(u, "in_place_rent"));
    g.mkt.push_back(field(u, "market_rent"));
  }
  unsigned row = 9;
  for (const auto& [type, g] : groups) {
    double count = static_cast<double>(g.sqft.size());
    // The share is taken against the headline total, which may come from the summary: 5 units of a
    // type out of 20 give 25.
    double share = total_n && *total_n != 0 ? count / *total_n * 100 : 0.0;
    double inp = _safe_avg(g.inp), mkt = _safe_avg(g.mkt);
    ws.set(row, 1, g.null_type ? CellValue::empty() : CellValue::of_text(type));
    ws.set(row, 2, CellValue::of_integer(static_cast<std::int64_t>(g.sqft.size())));
    ws.set(row, 3, CellValue::of_text(percent_text(share)));
    ws.set(row, 4, CellValue::of_integer(round_half_even(_safe_avg(g.sqft))));
    ws.set(row, 5, CellValue::of_integer(round_half_even(inp)));
    ws.set(row, 6, CellValue::of_integer(round_half_even(mkt)));
    // The gap is taken between the unrounded averages and rounded once: averages 1250.4 and 1300.2
    // give round(49.8) = 50.
    ws.set(row, 7, CellValue::of_integer(round_half_even(mkt - inp)));
    ++row;
  }
}

void _build_loss_to_lease(Worksheet& ws, const json::array& units) {
  header_row(ws, 1, {"Unit", "Type", "In-Place Rent", "Market Rent", "Gap ($)", "Below Market (%)"});
  struct Row {
    const json::value* unit;
    double inp, mkt, gap;
  };
  std::vector<Row> rows;
  for (const auto& u : units) {
    if (!occupied(u)) continue;
    // A missing market rent reads as 0, so that unit's gap is minus its in-place rent and it sorts
    // toward the bottom.
    double inp = rent_of(u, "in_place_rent"), mkt = rent_of(u, "market_rent");
    rows.push_back({&u, inp, mkt, mkt - inp});
  }
  // stable_sort keeps units with equal gaps in their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.gap > b.gap; });
  unsigned r = 2;
  for (const Row& x : rows) {
    const json::value* num = field(*x.unit, "unit_number");
    const json::value* type = field(*x.unit, "unit_type");
    ws.set(r, 1, num ? cell_of(*num) : CellValue::of_text(""));
    ws.set(r, 2, type ? cell_of(*type) : CellValue::of_text(""));
    ws.set(r, 3, CellValue::of_number(x.inp));
    ws.set(r, 4, CellValue::of_number(x.mkt));
    ws.set(r, 5, CellValue::of_number(x.gap));
    // Below-market share is gap over market rent: in-place 1200 and market 1300 give 100 / 1300 *
    // 100 ≈ 7.69; a zero market rent gives 0.
    ws.set(r, 6, CellValue::of_text(percent_text(x.mkt != 0 ? x.gap / x.mkt * 100 : 0.0)));
    ++r;
  }
}

// Counts occupied leases per month in ascending order of the month text, each as a share of all
// occupied units, including those with no lease_end.
void _build_lease_expirations(Worksheet& ws, const json::array& units) {
  header_row(ws, 1, {"Month", "Expiring Leases", "% of Occupied"});
  std::size_t n_occupied = 0;
  std::map<std::string, std::int64_t> by_month;
  for (const auto& u : units) {
    if (!occupied(u)) continue;
    ++n_occupied;
    const json::value* end = field(u, "lease_end");
    if (!end || !end->is_string() || end->get_string().empty()) continue;
    std::u32string cps = to_u32(end->get_string());
    // The month key is the first seven code points, so a YYYY-MM-DD value gives its YYYY-MM part;
    // cutting by code points keeps a multibyte character whole.
    ++by_month[to_utf8(std::u32string_view(cps).substr(0, 7))];
  }
  unsigned r = 2;
  for (const auto& [month, count] : by_month) {
    ws.set(r, 1, CellValue::of_text(month));
    ws.set(r, 2, CellValue::of_integer(count));
    // n_occupied is at least 1 whenever by_month holds an entry, since only occupied units are
    // counted into it.
    ws.set(r, 3, CellValue::of_text(percent_text(static_cast<double>(count) / static_cast<double>(n_occupied) * 100)));
    ++r;
  }
}

// Creates output_dir first, fills sheet 0 and two appended sheets in that order, then writes the
// workbook as <stem>_Rent_Roll_Summary.xlsx under output_dir and returns that path.
fs::path generate_rent_roll_summary(const json::object& analysis, const fs::path& output_dir,
                                    const json::array* parsed_data) {
  fs::create_directories(output_dir);
  std::string name = property_name_or(analysis, "Property");
  const json::array& units = _get_units(parsed_data);
  const json::object& summary = _get_summary(parsed_data);

  XlsxWriter wb = XlsxWriter::create_new();
  wb.rename_sheet(0, "Unit Mix");
  _build_unit_mix(wb.sheet(0), name, units, summary);
  _build_loss_to_lease(wb.sheet(wb.append_sheet("Loss to Lease")), units);
  _build_lease_expirations(wb.sheet(wb.append_sheet("Lease Expirations")), units);

  fs::path out = output_dir / (file_stem(name, /*keep_blanks=*/true) + "_Rent_Roll_Summary.xlsx");
  write_output(out, wb.to_bytes());
  return out;
}

}  // namespace tolvane
