/*
 * Turns the parsed.json list into the typed documents the engine reads. read_documents keeps the
 * first entry of each doc_type (t12, rent_roll, om) and passes its `parsed` object to read_t12,
 * read_rent_roll or read_om. It then sets the filename and, for the T12 and rent roll, the import
 * trace. Each reader takes whatever fields are present: a T12 value that is not a finite number
 * becomes 0 with its month label recorded, a missing OM figure stays nullopt, and a units element
 * that is no object is only counted. ImportTrace::from later turns the trace into "(from file:
 * location)" suffixes.
 */
#include "underwrite/documents.hpp"

#include <cctype>
#include <cmath>

namespace tolvane::uw {

namespace {

// read_t12 matches these by index, from 0 for gross potential rent to 4 for effective gross
// income, so reordering the array sends a line to the wrong slot.
const char* const INCOME_KEYS[] = {"gross_potential_rent", "loss_to_vacancy", "concessions", "other_income",
                                   "effective_gross_income"};

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Null becomes "" so that month_label falls back to "month N". Numbers and other values become
// their JSON text.
std::string value_label(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  return dump_answer(v);
}

// i indexes the whole value list. When only the last 12 of 14 values are read, they take the
// labels months[2] to months[13].
std::string month_label(const std::vector<std::string>& months, std::size_t i) {
  if (i < months.size() && !months[i].empty()) return months[i];
  return "month " + std::to_string(i + 1);
}

T12Line read_line(std::string key, const json::value& v, const std::vector<std::string>& months) {
  T12Line line;
  line.key = std::move(key);
  // A line that is no list keeps is_list false and has no values, with total, annual and given all
  // 0.
  if (!v.is_array()) {
    line.is_list = false;
    return line;
  }
  const json::array& a = v.get_array();
  line.given = a.size();
  // 15 values give first = 3, so indices 3 to 14 are read.
  std::size_t first = a.size() > 12 ? a.size() - 12 : 0;
  for (std::size_t i = first; i < a.size(); ++i) {
    std::string label = month_label(months, i);
    Opt x = get_number(a[i]);
    // A non-number, NaN or infinity counts as 0 and its label goes to `bad`. The line still sums,
    // and a check can name the month.
    if (!x || !std::isfinite(*x)) {
      line.bad.push_back(label);
      x = 0.0;
    }
    line.values.push_back(*x);
    line.labels.push_back(std::move(label));
    line.total += *x;
  }
  std::size_t n = line.values.size();
  // Fewer than 12 months are scaled to a year: 9 months totalling 90,000 give 120,000. Zero or
  // twelve months keep the plain total.
  line.annual = n > 0 && n < 12 ? line.total * 12.0 / static_cast<double>(n) : line.total;
  return line;
}

// A field's text when it holds something: non-empty text, or any other
// non-null value.
bool given(const json::value* v) {
  // A null pointer means the field is absent. Whitespace-only text counts as not given, while a
  // number or any other non-null value counts as given.
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !trim_view(v->get_string()).empty();
  return true;
}


// Non-finite numbers become nullopt, so NaN or infinity never reaches the engine's arithmetic.
Opt finite_number(const json::value& v) {
  Opt x = get_number(v);
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

Opt number_at(const json::object& o, std::string_view key) {
  const json::value* v = find_key(o, key);
  return v ? finite_number(*v) : std::nullopt;
}


std::string filename_of(const json::object& result) { return get_string(result, "filename"); }

// The importer's record of where each figure came from and which of the
// document's own totals failed to tie.
ImportTrace trace_of(const json::object& result) {
  // Without an "import" object the trace stays empty, and ImportTrace::from returns "" for every
  // key.
  ImportTrace t;
  const json::value* imp = find_key(result, "import");
  if (!imp || !imp->is_object()) return t;
  t.imported = true;
  // source_refs is read from the result itself, beside "import" rather than inside it.
  if (const json::value* refs = find_key(result, "source_refs"); refs && refs->is_object())
    for (const auto& [k, v] : refs->get_object()) {
      if (!v.is_object()) continue;
      std::string location = get_string(v.get_object(), "location");
      std::string snippet = get_string(v.get_object(), "text_snippet");
      // The unit_number ref locates the unit rows. Every other ref is stored under its key as
      // "snippet (location)", for example "Gross Potential Rent (T12!B8)", or as the bare location
      // when there is no snippet.
      if (k == "unit_number") t.units = location;
      else t.lines[std::string(k)] = snippet.empty() ? location : snippet + " (" + location + ")";
    }
  if (const json::value* ties = find_key(imp->get_object(), "ties"); ties && ties->is_array())
    for (const auto& tie : ties->get_array()) {
      if (!tie.is_object()) continue;
      const json::value* ok = find_key(tie.get_object(), "ok");
      // Only a tie whose ok is the boolean false counts as failed; a missing or non-boolean ok
      // does not.
      if (ok && ok->is_bool() && !ok->get_bool()) t.failed_ties.push_back(get_string(tie.get_object(), "what"));
    }
  return t;
}

}  // namespace

// Lowercases the text, turns spaces and hyphens into underscores, then matches prefixes.
// "Month-to-Month" becomes month_to_month, and "vacant - ready" becomes "vacant___ready", which is
// Vacant. Month-to-month is tested first, "mtm" must match exactly, and anything unmatched, such
// as "Notice" or a non-string, is Other.
UnitStatus status_of(const json::value* v) {
  if (!v || !v->is_string()) return UnitStatus::Other;
  std::string s;
  for (char c : trim_view(v->get_string())) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s += (l == ' ' || l == '-') ? '_' : l;
  }
  auto starts = [&](std::string_view p) { return s.compare(0, p.size(), p) == 0; };
  if (starts("month_to_month") || s == "mtm") return UnitStatus::MonthToMonth;
  if (starts("occupied")) return UnitStatus::Occupied;
  if (starts("vacant")) return UnitStatus::Vacant;
  return UnitStatus::Other;
}

std::string ImportTrace::from(const std::string& filename, const std::string& key) const {
  if (!imported) return "";
  // "units" reads the unit-row range; every other key looks in the line map, so an unknown key
  // yields "".
  if (key == "units") return units.empty() ? "" : " (from " + filename + ": " + units + ")";
  auto it = lines.find(key);
  return it == lines.end() ? "" : " (from " + filename + ": " + it->second + ")";
}

// Returns the first line with the key, found by a linear search. The pointer points into
// `expenses` and is valid only while that vector is unchanged.
const T12Line* T12Doc::expense(std::string_view key) const {
  for (const auto& e : expenses)
    if (e.key == key) return &e;
  return nullptr;
}

T12Doc read_t12(const json::object& parsed) {
  T12Doc doc;
  if (const json::value* m = find_key(parsed, "months"); m && m->is_array())
    for (const auto& label : m->get_array()) doc.months.push_back(value_label(label));

  auto take = [&](const std::string& key, const json::value& v, std::optional<T12Line>& slot) {
    // Months were read before any line because read_line labels values from them. An empty list
    // leaves the slot nullopt and is recorded in empty_lines, so the engine treats it as no line
    // at all. Any other non-list still fills the slot, with is_list false.
    if (v.is_array() && v.get_array().empty()) {
      doc.empty_lines.push_back(key);
      return;
    }
    slot = read_line(key, v, doc.months);
  };
  if (const json::value* inc = find_key(parsed, "income"); inc && inc->is_object()) {
    // Keys outside INCOME_KEYS go to unused_income, which becomes a warning instead of vanishing.
    for (const auto& [k, v] : inc->get_object()) {
      std::string key(k);
      if (!key.empty() && key[0] == '_') continue;  // the model's source notes
      if (key == INCOME_KEYS[0]) take(key, v, doc.gpr);
      else if (key == INCOME_KEYS[1]) take(key, v, doc.loss_to_vacancy);
      else if (key == INCOME_KEYS[2]) take(key, v, doc.concessions);
      else if (key == INCOME_KEYS[3]) take(key, v, doc.other_income);
      else if (key == INCOME_KEYS[4]) take(key, v, doc.egi);
      else doc.unused_income.push_back(key);
    }
  }
  if (const json::value* exp = find_key(parsed, "expenses"); exp && exp->is_object()) {
    for (const auto& [k, v] : exp->get_object()) {
      std::string key(k);
      if (!key.empty() && key[0] == '_') continue;
      if (v.is_array() && v.get_array().empty()) {
        doc.empty_lines.push_back(key);
        continue;
      }
      // Every non-empty expense line is kept in document order, management_fee included. The
      // engine decides which lines enter operating expenses.
      doc.expenses.push_back(read_line(key, v, doc.months));
    }
  }
  // NOI is read from the top level only, not from under income or expenses.
  if (const json::value* noi = find_key(parsed, "noi")) take("noi", *noi, doc.noi);
  return doc;
}

RentRollDoc read_rent_roll(const json::object& parsed) {
  RentRollDoc doc;
  const json::value* units = find_key(parsed, "units");
  if (!units || !units->is_array()) return doc;
  doc.units.reserve(units->get_array().size());
  // position counts every element, skipped ones too, so "#5" names the fifth element of the list.
  std::size_t position = 0;
  for (const auto& v : units->get_array()) {
    ++position;
    if (!v.is_object()) {
      ++doc.skipped;
      continue;
    }
    Unit u;
    const json::value *num = nullptr, *start = nullptr, *end = nullptr;
    // One pass over the unit's members: rent rolls run to thousands of units.
    for (const auto& [key, value] : v.get_object()) {
      std::string_view k = key;
      if (k == "unit_number") num = &value;
      else if (k == "unit_type") {
        if (value.is_string()) u.type = trim_view(value.get_string());
      } else if (k == "status") u.status = status_of(&value);
      else if (k == "in_place_rent") u.in_place = finite_number(value);
      else if (k == "market_rent") u.market = finite_number(value);
      else if (k == "lease_start") start = &value;
      else if (k == "lease_end") end = &value;
      else if (k == "ref" && value.is_string()) u.ref = value.get_string();
    }
    // A numeric unit_number such as 204 is kept as its JSON text. A missing, null or blank one
    // gives "#<position>" with has_number false.
    std::string number = num ? std::string(trim_view(value_label(*num))) : "";
    u.has_number = !number.empty();
    u.number = u.has_number ? std::move(number) : "#" + std::to_string(position);
    u.start_given = given(start);
    u.end_given = given(end);
    // Only text is parsed as a date. A lease_end given as a number sets end_given but leaves end
    // nullopt, which lets checks tell an unreadable date from a missing one.
    if (u.start_given && start->is_string()) u.start = parse_iso_date(trim_view(start->get_string()));
    if (u.end_given && end->is_string()) u.end = parse_iso_date(trim_view(end->get_string()));
    doc.units.push_back(std::move(u));
  }
  return doc;
}

OmDoc read_om(const json::object& parsed) {
  OmDoc doc;
  // Each figure is nullopt when its key is missing or holds no finite number. Vacancy is read only
  // from pro_forma_assumptions.
  doc.asking_price = number_at(parsed, "asking_price");
  doc.broker_noi = number_at(parsed, "broker_noi");
  doc.broker_cap_rate = number_at(parsed, "broker_cap_rate");
  doc.unit_count = number_at(parsed, "unit_count");
  if (const json::value* pf = find_key(parsed, "pro_forma_assumptions"); pf && pf->is_object())
    doc.vacancy = number_at(pf->get_object(), "vacancy");
  return doc;
}

Documents read_documents(const json::array& parsed) {
  Documents docs;
  auto label = [](std::string_view type) -> std::string {
    if (type == "t12") return "T12";
    if (type == "rent_roll") return "rent roll";
    return "OM";
  };
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    const json::object& r = entry.get_object();
    const json::value* type = find_key(r, "doc_type");
    const json::value* p = find_key(r, "parsed");
    // Entries without a string doc_type or an object `parsed` are skipped without a note, as are
    // other doc types just below.
    if (!type || !type->is_string() || !p || !p->is_object()) continue;
    std::string_view t = type->get_string();
    if (t != "t12" && t != "rent_roll" && t != "om") continue;
    // A second document of a type already read is noted and skipped, so the first in list order
    // wins.
    bool taken = (t == "t12" && docs.t12) || (t == "rent_roll" && docs.rent_roll) || (t == "om" && docs.om);
    if (taken) {
      docs.notes.push_back("More than one " + label(t) + " is parsed; the first is used and " +
                           (filename_of(r).empty() ? std::string("a later one") : filename_of(r)) +
                           " is left out.");
      continue;
    }
    if (t == "t12") {
      docs.t12 = read_t12(p->get_object());
      docs.t12->filename = filename_of(r);
      docs.t12->trace = trace_of(r);
    } else if (t == "rent_roll") {
      docs.rent_roll = read_rent_roll(p->get_object());
      docs.rent_roll->filename = filename_of(r);
      docs.rent_roll->trace = trace_of(r);
      // Only the importer's cell refs are trusted to point at a unit's row.
      if (!docs.rent_roll->trace.imported)
        for (auto& u : docs.rent_roll->units) u.ref.clear();
    } else {
      // The OM gets a filename but no import trace.
      docs.om = read_om(p->get_object());
      docs.om->filename = filename_of(r);
    }
  }
  return docs;
}

}  // namespace tolvane::uw
