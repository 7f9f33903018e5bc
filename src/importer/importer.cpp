/*
 * Turns the raw content of an uploaded file into an import record and reports on it. import_record
 * picks the rent-roll or T12 reader, trying a rent roll first when no type is given, then
 * assembles the record from the reader's parse result, the raw content and the import diagnostics
 * (ties, exclusions, unmapped columns, warnings). A rent roll's units stay in a compact UnitList:
 * filled() puts their objects into parsed.units, and write_file streams them without building
 * them. import_summary and compare_readings read a finished record through lenient lookups
 * (object_at, number_or_zero, annual), so an absent or mistyped member counts as empty or zero.
 */
#include "importer/importer.hpp"

#include "importer/readers.hpp"
#include "importer/values.hpp"

#include <cmath>

namespace tolvane::importer {

namespace {

// A null pointer, anything get_number does not read, NaN and infinity all give 0, so no sum can
// become non-finite.
double number_or_zero(const json::value* v) {
  if (!v) return 0;
  auto x = get_number(*v);
  return x && std::isfinite(*x) ? *x : 0;
}

// Sums a monthly series and rounds it to cents. A missing member or a non-array gives 0, and each
// bad item counts as 0. For example, [100.1, 200.204] sums to 300.304 and returns 300.3.
double annual(const json::value* series) {
  double s = 0;
  if (series && series->is_array())
    for (const auto& x : series->get_array()) s += number_or_zero(&x);
  return cents(s);
}

// Returns a static empty object when the key is absent or is not an object. Callers can chain
// lookups without checks, and the returned reference outlives the call.
const json::object& object_at(const json::object& o, std::string_view key) {
  static const json::object none;
  const json::value* v = find_key(o, key);
  return v && v->is_object() ? v->get_object() : none;
}

}  // namespace

// For example, -0.004 rounds to -0.0, which compares equal to 0 and is replaced by 0.0.
double cents(double x) {
  double r = std::round(x * 100.0) / 100.0;
  return r == 0 ? 0.0 : r;  // no "-0.0"
}

// Counts must match exactly. Money is rounded to cents first and passes within one dollar
// inclusive: report 3100 against computed 3099.2 is ok, but against 3098.5 it fails.
json::object tie(std::string what, double report, double computed, bool count) {
  report = count ? report : cents(report);
  computed = count ? computed : cents(computed);
  bool ok = count ? report == computed : std::fabs(report - computed) <= 1.0;
  return json::object{{"what", std::move(what)}, {"report", report}, {"computed", computed}, {"ok", ok}};
}

// Reads "what", "report" and "computed" back as tie() stored them, so ties should hold only tie()
// objects. Only ties whose ok is false produce a warning.
void Reading::warn_failed_ties(const char* whose, const char* computed_from) {
  for (const auto& t : ties) {
    const json::object& o = t.as_object();
    if (o.at("ok").as_bool()) continue;
    warn("The " + std::string(whose) + "'s " + std::string(o.at("what").as_string()) + " does not tie: " + whose +
         " " + real_text(o.at("report").to_number<double>()) + ", " + computed_from + " " +
         real_text(o.at("computed").to_number<double>()));
  }
}

json::object import_document(json::value raw, std::string_view doc_type, std::string_view filename) {
  return import_record(std::move(raw), doc_type, filename).filled();
}

ImportedRecord import_record(json::value raw, std::string_view doc_type, std::string_view filename) {
  std::string file_type = raw.is_object() ? get_string(raw.get_object(), "file_type") : "";
  std::vector<Table> tables = tables_of(raw);
  // Refused before any reader runs, so neither reader sees an empty table list.
  if (tables.empty()) throw ImportRefused("the file holds no table");
  Reading reading;
  std::string type(doc_type);
  if (type == "rent_roll") {
    reading = read_rent_roll_tables(tables, file_type);
  } else if (type == "t12") {
    reading = read_t12_tables(tables, file_type);
  } else if (type.empty()) {
    // The rent-roll refusal text is kept for the combined message. A T12 refusal's own text is
    // replaced by the fixed wording below.
    try {
      reading = read_rent_roll_tables(tables, file_type);
      type = "rent_roll";
    } catch (const ImportRefused& rent_roll_refusal) {
      try {
        reading = read_t12_tables(tables, file_type);
        type = "t12";
      } catch (const ImportRefused&) {
        throw ImportRefused("neither a rent roll (" + rent_roll_refusal.text() +
                            ") nor a T12 (no month header row with at least three month columns found)");
      }
    }
  } else {
    // Any other doc_type is refused without reading the tables.
    throw ImportRefused("only rent rolls and T12 statements can be imported, not " + type);
  }
  json::object record(raw.storage());  // raw, the bulk of it, is then moved in, not copied
  record["doc_type"] = type;
  record["parsed"] = std::move(reading.parsed);
  record["source_refs"] = std::move(reading.source_refs);
  record["raw"] = std::move(raw);
  // No tokens are counted for a table import, so both counts are zero.
  record["tokens"] = json::object{{"input", 0}, {"output", 0}};
  record["filename"] = std::string(filename);
  record["import"] = json::object{{"method", "import"},
                                  {"layout", std::move(reading.layout)},
                                  {"ties", std::move(reading.ties)},
                                  {"excluded", std::move(reading.excluded)},
                                  {"unmapped", std::move(reading.unmapped)},
                                  {"warnings", std::move(reading.warnings)}};
  // parsed.units is still the empty array set by the reader. The units travel beside the record
  // until filled() or write_file().
  return ImportedRecord{.record = std::move(record), .units = std::move(reading.units)};
}

// Consumes the record. A T12, whose unit list is empty, comes back unchanged; otherwise
// parsed.units is replaced by every unit's object.
json::object ImportedRecord::filled() && {
  json::object out = std::move(record);
  if (units.size() > 0) out["parsed"].as_object()["units"] = units.objects();
  return out;
}

void ImportedRecord::write_file(int depth, const std::function<void(std::string_view)>& sink) const {
  if (units.size() == 0) return dump_file_pieces(record, depth, sink);
  // The file form written member by member down to parsed.units, whose
  // objects are made one at a time; everything else as dump_file_pieces
  // writes it, so the text is what the filled record's would be.
  std::string text;
  // Indents two spaces per depth level, as the unit writer does.
  auto newline = [&](int d) {
    text += '\n';
    text.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  // Writes a comma before every member except the first.
  auto key = [&](std::string_view k, int d, bool first) {
    if (!first) text += ',';
    newline(d);
    write_string(text, k, true);
    text += ": ";
  };
  auto flush = [&] {
    sink(text);
    text.clear();
  };
  text += '{';
  bool first = true;
  for (const auto& [k, v] : record) {
    key(k, depth + 1, first);
    first = false;
    // Before dump_file_pieces writes to the sink directly, the pending text is flushed so the sink
    // receives the pieces in order.
    if (k != "parsed" || !v.is_object()) {
      flush();
      dump_file_pieces(v, depth + 1, sink);
      continue;
    }
    text += '{';
    bool first_in_parsed = true;
    for (const auto& [pk, pv] : v.get_object()) {
      key(pk, depth + 2, first_in_parsed);
      first_in_parsed = false;
      if (pk != "units") {
        flush();
        dump_file_pieces(pv, depth + 2, sink);
        continue;
      }
      // Units are written one at a time from the compact list; only the text buffer grows, never a
      // JSON array.
      text += '[';
      for (std::size_t i = 0; i < units.size(); ++i) {
        if (i > 0) text += ',';
        newline(depth + 3);
        units.append_file_form(text, i, depth + 3);
        // Flushing at 64 KiB keeps the buffer bounded on rolls with thousands of units.
        if (text.size() >= 64 * 1024) flush();
      }
      newline(depth + 2);
      text += ']';
    }
    // The newline before the brace is written only when there was a member, so an empty object
    // stays "{}".
    if (!first_in_parsed) newline(depth + 1);
    text += '}';
  }
  if (!first) newline(depth);
  text += '}';
  flush();
}

namespace {

// The summary, its rent-roll unit counts from `each_unit`, which calls back
// with (status, in-place rent, market rent) for every unit.
using UnitVisitor = std::function<void(std::string_view, double, double)>;

// Declared ahead so that both import_summary overloads can use it.
json::object summary_of(const json::object& record, const std::function<void(const UnitVisitor&)>& each_unit);

}  // namespace

json::object import_summary(const ImportedRecord& r) {
  // An empty unit list falls back to the record's own parsed.units.
  if (r.units.size() == 0) return import_summary(r.record);
  return summary_of(r.record, [&](const UnitVisitor& visit) {
    for (std::size_t i = 0; i < r.units.size(); ++i)
      visit(r.units.status(i), r.units.in_place_rent(i), r.units.market_rent(i));
  });
}

json::object import_summary(const json::object& record) {
  const json::object& parsed = object_at(record, "parsed");
  return summary_of(record, [&](const UnitVisitor& visit) {
    if (const json::value* list = find_key(parsed, "units"); list && list->is_array())
      for (const auto& u : list->get_array()) {
        // Entries that are not objects are skipped, and missing rents count as 0.
        if (!u.is_object()) continue;
        const json::object& o = u.get_object();
        visit(get_string(o, "status"), number_or_zero(find_key(o, "in_place_rent")),
              number_or_zero(find_key(o, "market_rent")));
      }
  });
}

namespace {

json::object summary_of(const json::object& record, const std::function<void(const UnitVisitor&)>& each_unit) {
  const json::object& parsed = object_at(record, "parsed");
  const json::object& imp = object_at(record, "import");
  std::string type = get_string(record, "doc_type");
  json::object s;
  s["filename"] = get_string(record, "filename");
  s["doc_type"] = type;
  if (type == "rent_roll") {
    double units = 0, occupied = 0, in_place = 0, market = 0;
    each_unit([&](std::string_view status, double unit_in_place, double unit_market) {
      ++units;
      // Month-to-month units count as occupied. Vacant and unknown statuses do not.
      if (status == "occupied" || status == "month_to_month") ++occupied;
      in_place += unit_in_place;
      market += unit_market;
    });
    s["units"] = static_cast<std::int64_t>(units);
    s["occupied_units"] = static_cast<std::int64_t>(occupied);
    s["monthly_in_place_rent"] = cents(in_place);
    s["monthly_market_rent"] = cents(market);
  } else {
    const json::object& inc = object_at(parsed, "income");
    const json::object& exp = object_at(parsed, "expenses");
    json::object ai, ae;
    double total_expenses = 0;
    for (const auto& [k, v] : inc) ai[k] = annual(&v);
    for (const auto& [k, v] : exp) {
      ae[k] = annual(&v);
      total_expenses += annual(&v);
    }
    const json::value* months = find_key(parsed, "months");
    s["months"] = months ? *months : json::array();
    s["annual"] = json::object{{"income", std::move(ai)}, {"expenses", std::move(ae)}, {"total_expenses", cents(total_expenses)}};
    s["noi"] = annual(find_key(parsed, "noi"));
  }
  // A missing ties or warnings member becomes an empty array.
  const json::value* ties = find_key(imp, "ties");
  s["ties"] = ties ? *ties : json::array();
  // Only array members are counted; anything else counts as 0.
  auto count = [&](std::string_view key) {
    const json::value* v = find_key(imp, key);
    return v && v->is_array() ? v->get_array().size() : 0;
  };
  s["excluded_count"] = count("excluded");
  s["unmapped_count"] = count("unmapped");
  const json::value* warnings = find_key(imp, "warnings");
  s["warnings"] = warnings ? *warnings : json::array();
  return s;
}

}  // namespace

json::object compare_readings(const json::object& model_record, const json::object& import_record) {
  const json::object& mp = object_at(model_record, "parsed");
  const json::object& ip = object_at(import_record, "parsed");
  json::object out;
  json::array units, categories;
  // Stays null unless the two unit lists differ in length.
  out["unit_count"] = nullptr;
  // The import's doc_type decides the comparison. Anything other than a rent roll is compared by
  // its categories.
  if (get_string(import_record, "doc_type") == "rent_roll") {
    auto list = [](const json::object& p) {
      const json::value* v = find_key(p, "units");
      static const json::array none;
      return v && v->is_array() ? &v->get_array() : &none;
    };
    const json::array* mu = list(mp);
    const json::array* iu = list(ip);
    if (mu->size() != iu->size())
      out["unit_count"] = json::object{{"model", mu->size()}, {"import", iu->size()}};
    // A string number is used as it stands, and other kinds are compared by their dumped text. A
    // unit without a number gets the empty string, so units without numbers pair off with each
    // other in order.
    auto number_of = [](const json::object& u) {
      const json::value* n = find_key(u, "unit_number");
      if (!n) return std::string();
      return n->is_string() ? std::string(n->get_string()) : dump_answer(*n);
    };
    // Units are matched by number, each model unit used once, in order.
    std::vector<bool> used(mu->size(), false);
    // An import unit with no matching model unit adds no entry. Leftover model units show only
    // through unit_count.
    for (const auto& iv : *iu) {
      if (!iv.is_object()) continue;
      const json::object& io = iv.get_object();
      std::string num = number_of(io);
      for (std::size_t k = 0; k < mu->size(); ++k) {
        if (used[k] || !(*mu)[k].is_object() || number_of((*mu)[k].get_object()) != num) continue;
        used[k] = true;
        const json::object& mo = (*mu)[k].get_object();
        if (get_string(mo, "status") != get_string(io, "status"))
          units.emplace_back(json::object{{"unit_number", num},
                                          {"field", "status"},
                                          {"model", find_key(mo, "status") ? *find_key(mo, "status") : json::value(nullptr)},
                                          {"import", get_string(io, "status")}});
        for (std::string_view f : {"in_place_rent", "market_rent"}) {
          const json::value* a = find_key(mo, f);
          double m = number_or_zero(a), i = number_or_zero(find_key(io, f));
          // A difference over half a cent is reported, and so is a model unit lacking the field.
          // Model 1200.00 against import 1200.004 adds nothing, but a missing model rent against
          // an import rent of 0 is still listed.
          if (std::fabs(m - i) > 0.005 || !a)
            units.emplace_back(json::object{{"unit_number", num},
                                            {"field", f},
                                            {"model", a ? *a : json::value(nullptr)},
                                            {"import", i}});
        }
        // Each import unit is paired with the first unused model unit bearing its number, then the
        // search stops.
        break;
      }
    }
  } else {
    // Only categories present in the import are checked; a model category missing from the import
    // is never listed. A category the model lacks counts as 0. Annual values must differ by more
    // than a dollar: 12000 against 12001 is not reported.
    for (std::string_view group : {"income", "expenses"}) {
      const json::object& mg = object_at(mp, group);
      const json::object& ig = object_at(ip, group);
      for (const auto& [k, v] : ig) {
        double i = annual(&v), m = annual(find_key(mg, k));
        if (std::fabs(i - m) > 1.0)
          categories.emplace_back(json::object{{"category", std::string(group) + "." + std::string(k)}, {"model", m}, {"import", i}});
      }
    }
    // NOI uses the same one-dollar threshold, with an absent series counting as 0.
    double i = annual(find_key(ip, "noi")), m = annual(find_key(mp, "noi"));
    if (std::fabs(i - m) > 1.0) categories.emplace_back(json::object{{"category", "noi"}, {"model", m}, {"import", i}});
  }
  out["units"] = std::move(units);
  out["categories"] = std::move(categories);
  return out;
}

}  // namespace tolvane::importer
