// Rent rolls: find the header row, map its columns, walk the rows below it
// (units, their charge rows, totals, sections that repeat units) and build
// the units with the cell each came from.
#include "importer/importer.hpp"
#include "importer/readers.hpp"
#include "importer/values.hpp"

#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <optional>

namespace tolvane::importer {

namespace {

enum Field {
  F_UNIT,
  F_UNIT_TYPE,
  F_SQFT,
  F_STATUS,
  F_TENANT,
  F_MARKET,
  F_IN_PLACE,
  F_LEASE_START,
  F_LEASE_END,
  F_MOVE_IN,
  F_MOVE_OUT,
  F_CHARGE_CODE,
  F_AMOUNT,
  F_OTHER_CHARGES,
  FIELD_COUNT
};

const std::array<const char*, FIELD_COUNT> FIELD_NAMES = {
    "unit",         "unit_type", "sqft",     "status",      "tenant", "market_rent", "in_place_rent",
    "lease_start",  "lease_end", "move_in",  "move_out",    "charge_code", "amount", "other_charges"};

struct Synonyms {
  Field field;
  std::vector<std::string_view> keys;  // header_key forms
};

// Headers as property-management systems print them, reduced by header_key.
const std::vector<Synonyms> RENT_ROLL_COLUMNS = {
    {F_UNIT, {"unit", "unitno", "unitnumber", "unitnum", "unitid", "apt", "aptno", "apartment", "bldgunit", "space",
              "suite"}},
    {F_UNIT_TYPE, {"unittype", "type", "floorplan", "plan", "bdba", "bedbath", "bedsbaths", "bdrmsbath", "unitplan"}},
    {F_SQFT, {"sqft", "squarefeet", "squarefootage", "sf", "area", "unitsqft", "rentablesf", "rentablesqft", "unitsf",
              "sqfeet", "size"}},
    {F_STATUS, {"status", "unitstatus", "unitleasestatus", "leasestatus", "occupancy", "occupancystatus"}},
    {F_TENANT, {"resident", "tenant", "name", "lessee", "residentname", "tenantname", "residents", "tenants"}},
    {F_MARKET, {"marketrent", "market", "mktrent", "marketaddl", "grossmarketrent", "askingrent", "marketrate"}},
    {F_IN_PLACE, {"rent", "actualrent", "leaserent", "contractrent", "currentrent", "scheduledrent", "inplacerent",
                  "effectiverent", "monthlyrent", "baserent"}},
    {F_LEASE_START, {"leasestart", "leasefrom", "leasebegin", "start", "leasestartdate", "startdate", "leasebegindate"}},
    {F_LEASE_END, {"leaseend", "leaseto", "leaseexpiration", "expiration", "leaseexp", "end", "leaseenddate",
                   "leaseexpirationdate", "expirationdate", "leaseexpires", "enddate", "expires"}},
    {F_MOVE_IN, {"movein", "moveindate"}},
    {F_MOVE_OUT, {"moveout", "moveoutdate"}},
    {F_CHARGE_CODE, {"chargecode", "code", "charge", "description", "chargedescription"}},
    {F_AMOUNT, {"amount", "chargeamount"}},
    {F_OTHER_CHARGES, {"othercharges", "other"}},
};

// Of two columns for the tenant, the one with the name.
const std::vector<std::string_view> TENANT_PREFERENCE = {"name", "tenantname", "residentname", "tenant", "tenants",
                                                         "lessee", "resident", "residents"};

std::optional<Field> field_of(std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (const auto& s : RENT_ROLL_COLUMNS)
    for (auto k : s.keys)
      if (k == key) return s.field;
  return std::nullopt;
}

bool key_has(std::string_view key, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (key.find(p) != std::string_view::npos) return true;
  return false;
}

enum class Charge { Rent, Concession, Other };

// A charge code or column: base rent, a concession, or anything else.
Charge charge_kind_of(std::string_view text) {
  std::string key = header_key(text);
  if (key_has(key, {"conc", "special", "freerent", "discount"})) return Charge::Concession;
  bool names_other = key_has(key, {"pet", "park", "garage", "carport", "storage", "water", "sewer", "trash", "util",
                                   "fee", "cable", "internet", "rubs", "electric", "gas"});
  if (!names_other && key_has(key, {"rent", "rnt"})) return Charge::Rent;
  return Charge::Other;
}

// What `read` makes of a short text, remembered per thread: a roll names
// a handful of charge codes (one per charge row) and statuses over and over.
template <class T, T (*read)(std::string_view)>
T remembered(std::string_view text) {
  constexpr std::size_t KEPT = 64, KEPT_TEXT = 40;  // how many, and the longest kept
  thread_local std::vector<std::pair<std::string, T>> seen;
  for (const auto& [t, v] : seen)
    if (t == text) return v;
  T v = read(text);
  if (seen.size() < KEPT && text.size() <= KEPT_TEXT) seen.emplace_back(std::string(text), v);
  return v;
}

Charge charge_kind(std::string_view text) { return remembered<Charge, charge_kind_of>(text); }

// An unmapped column that holds a monthly charge (Pet Rent, Parking...).
bool charge_column(std::string_view key) {
  if (key_has(key, {"total", "deposit", "dep", "balance", "due", "paid", "credit", "prepaid", "bal"})) return false;
  return key_has(key, {"pet", "park", "garage", "carport", "storage", "water", "sewer", "trash", "util", "fee",
                       "conc", "rent", "rnt", "special", "cable", "internet", "rubs"});
}

struct Header {
  std::size_t row = 0, rows = 1;  // first row and how many rows it spans
  std::vector<std::string> texts;  // joined header text per column
  std::array<std::optional<std::size_t>, FIELD_COUNT> col;
  std::vector<std::pair<std::size_t, Charge>> charges;  // charge columns beside the mapped ones
  std::size_t width = 0;
  int recognised = 0;
  bool usable() const {
    return col[F_UNIT] && recognised >= 3 && (col[F_MARKET] || col[F_IN_PLACE] || col[F_AMOUNT]);
  }
};

std::vector<std::string> row_texts(const json::array& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& c : row) out.push_back(c.is_string() ? cell_string(c) : std::string());
  return out;
}

Header map_header(std::vector<std::string> upper, const std::vector<std::string>* lower) {
  Header h;
  std::size_t width = upper.size();
  if (lower) width = std::max(width, lower->size());
  upper.resize(width);
  std::vector<std::string> low = lower ? *lower : std::vector<std::string>(width);
  low.resize(width);
  // A merged cell over the second row's columns is written once, at its
  // left; it counts for every column it spans.
  if (lower)
    for (std::size_t c = 1; c < width; ++c)
      if (upper[c].empty() && !low[c].empty() && !upper[c - 1].empty()) upper[c] = upper[c - 1];
  h.width = width;
  h.texts.resize(width);
  std::vector<std::string> keys(width);
  for (std::size_t c = 0; c < width; ++c) {
    std::string text = upper[c];
    if (!low[c].empty()) text = text.empty() ? low[c] : text + " " + low[c];
    h.texts[c] = text;
    keys[c] = header_key(text);
    std::optional<Field> f = field_of(keys[c]);
    if (!f && lower) {
      if ((f = field_of(header_key(low[c])))) keys[c] = header_key(low[c]);
      else if ((f = field_of(header_key(upper[c])))) keys[c] = header_key(upper[c]);
    }
    if (!f) continue;
    if (*f == F_TENANT && h.col[F_TENANT]) {
      auto rank = [](std::string_view k) {
        for (std::size_t i = 0; i < TENANT_PREFERENCE.size(); ++i)
          if (TENANT_PREFERENCE[i] == k) return i;
        return TENANT_PREFERENCE.size();
      };
      if (rank(keys[c]) < rank(keys[*h.col[F_TENANT]])) h.col[F_TENANT] = c;
      continue;
    }
    if (!h.col[*f]) h.col[*f] = c;
  }
  for (std::size_t f = 0; f < FIELD_COUNT; ++f)
    if (h.col[f]) ++h.recognised;
  for (std::size_t c = 0; c < width; ++c) {
    bool mapped = false;
    for (const auto& m : h.col)
      if (m && *m == c) mapped = true;
    if (!mapped && !keys[c].empty() && charge_column(keys[c])) h.charges.emplace_back(c, charge_kind(h.texts[c]));
  }
  return h;
}

bool text_only(const json::array& row) {
  // A number anywhere settles it before any text is read as an amount.
  for (const auto& c : row)
    if (c.is_number()) return false;
  bool any = false;
  for (const auto& c : row) {
    if (cell_blank(c)) continue;
    if (!c.is_string() || holds_amount(c)) return false;
    any = true;
  }
  return any;
}

// The header that starts at row r, over one row or joined with the next.
std::optional<Header> header_at(const Table& t, std::size_t r) {
  const json::array& row = t.row(r);
  // A header is words only; most rows are turned away here, cheaply.
  if (!filled_at_least(row, 2) || !text_only(row)) return std::nullopt;
  Header single = map_header(row_texts(row), nullptr);
  single.row = r;
  // Two header rows are both words; a data row under a header is not.
  if (r + 1 < t.size() && text_only(t.row(r + 1))) {
    std::vector<std::string> low = row_texts(t.row(r + 1));
    Header joined = map_header(row_texts(row), &low);
    joined.row = r;
    joined.rows = 2;
    if (joined.recognised > single.recognised && joined.usable()) return joined;
  }
  if (single.usable()) return single;
  return std::nullopt;
}

std::optional<Header> find_header(const Table& t, std::size_t from = 0) {
  for (std::size_t r = from; r < t.size() && r < from + 40; ++r)
    if (auto h = header_at(t, r)) return h;
  return std::nullopt;
}

enum class Status { Occupied, Vacant, MonthToMonth, Excluded, Unknown };

struct StatusWord {
  std::string_view words;
  Status status;
  bool non_revenue;
};

const std::vector<StatusWord> STATUS_TABLE = {
    {"occupied", Status::Occupied, false},          {"current", Status::Occupied, false},
    {"occ", Status::Occupied, false},               {"vac", Status::Vacant, false},
    {"notice", Status::Occupied, false},            {"ntv", Status::Occupied, false},
    {"occupied ntv", Status::Occupied, false},      {"occupied ntvl", Status::Occupied, false},
    {"occupied ntvr", Status::Occupied, false},     {"on notice", Status::Occupied, false},
    {"notice unrented", Status::Occupied, false},   {"notice rented", Status::Occupied, false},
    {"eviction", Status::Occupied, false},          {"under eviction", Status::Occupied, false},
    {"employee", Status::Occupied, true},           {"vacant", Status::Vacant, false},
    {"vacant unrented", Status::Vacant, false},     {"vacant leased", Status::Vacant, false},
    {"vacant rented", Status::Vacant, false},       {"model", Status::Vacant, true},
    {"down", Status::Vacant, true},                 {"admin", Status::Vacant, true},
    {"office", Status::Vacant, true},               {"offline", Status::Vacant, false},
    {"non revenue", Status::Vacant, true},          {"mtm", Status::MonthToMonth, false},
    {"month to month", Status::MonthToMonth, false}, {"applicant", Status::Excluded, false},
    {"future", Status::Excluded, false},            {"pending", Status::Excluded, false},
    {"cancelled", Status::Excluded, false},         {"canceled", Status::Excluded, false},
};

struct StatusReading {
  Status status = Status::Unknown;
  bool non_revenue = false;
};

StatusReading read_status_of(std::string_view text) {
  std::string words = label_words(text);
  for (const auto& s : STATUS_TABLE)
    if (words == s.words) return {s.status, s.non_revenue};
  // "Vacant - Ready", "Occupied (Renewed)", "Future Resident": the leading word decides.
  std::string first = words.substr(0, words.find(' '));
  for (const auto& s : STATUS_TABLE)
    if (first == s.words) return {s.status, s.non_revenue};
  return {};
}

StatusReading read_status(std::string_view text) { return remembered<StatusReading, read_status_of>(text); }

bool reads_mtm(std::string_view text) {
  // Most lease ends are dates: no digit is in any of the words below.
  for (char c : text)
    if (c >= '0' && c <= '9') return false;
  std::string w = label_words(text);
  return w == "mtm" || w == "month to month" || w == "m t m";
}

// A unit id: short, no more than two spaces, not a sentence.
bool unit_like(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  std::size_t spaces = 0;
  for (char c : id)
    if (c == ' ') ++spaces;
  return spaces <= 2;
}

bool starts_total(std::string_view words) {
  const char first = words.empty() ? '\0' : words[0];
  if (first == 't' || first == 'g' || first == 's')  // what the phrases below start with
    for (std::string_view p : {"total", "totals", "grand total", "subtotal", "sub total", "summary"})
      if (words.compare(0, p.size(), p) == 0 && (words.size() == p.size() || words[p.size()] == ' ')) return true;
  // "Building 100 Total"
  return words.ends_with(" total") || words.ends_with(" totals");
}

// Titles after which rows repeat units already counted, or summarise them.
bool starts_skipped_section(std::string_view words) {
  return has_phrase(words, "future residents") || has_phrase(words, "future resident") ||
         has_phrase(words, "applicants") || has_phrase(words, "applicant") ||
         has_phrase(words, "summary groups") || words.compare(0, 7, "summary") == 0;
}

}  // namespace

// One unit as read from its row (and the charge rows under it), then as the
// record gives it. Kept small: a large roll holds thousands of these, beside
// the raw rows, until the record is written.
struct UnitRow {
  std::string number;
  std::uint32_t table = 0, row = 0;
  json::value unit_type, sqft, tenant;
  json::value start;  // the lease start; the move-in date without a lease-start column
  json::value end;
  double market = 0, in_place = 0;
  double rent_charges = 0, concession = 0, other = 0;
  StatusReading status_read;     // of the status column, when it holds something
  const char* status = nullptr;  // the schema's word, once the unit is complete
  bool in_place_read = false;    // the rent column held something
  bool has_charge_rows = false;
  bool has_status = false;
  bool mtm_end = false;
  bool non_revenue = false;
  // One charge of the unit's own row or of a charge row under it.
  void add_charge(const json::value& code, const json::value& amount) {
    has_charge_rows = true;
    double x = read_money(amount).value_or(0);
    Charge k = charge_kind(cell_string(code));
    if (k == Charge::Rent) rent_charges += x;
    else if (k == Charge::Concession) concession += x;
    else other += x;
  }
};

struct UnitList::Units {
  std::vector<Table> tables;  // for the refs: names and pages, no rows
  std::deque<UnitRow> rows;
};

UnitList::UnitList() = default;
UnitList::UnitList(std::shared_ptr<const Units> units) : units_(std::move(units)) {}

std::size_t UnitList::size() const { return units_ ? units_->rows.size() : 0; }

json::object UnitList::unit(std::size_t i) const {
  const UnitRow& u = units_->rows[i];
  json::object o(13);
  o["unit_number"] = u.number;
  o["unit_type"] = u.unit_type;
  o["sqft"] = u.sqft;
  o["in_place_rent"] = cents(u.in_place);
  o["market_rent"] = cents(u.market);
  o["lease_start"] = u.start;
  o["lease_end"] = u.end;
  o["status"] = u.status;
  o["tenant"] = u.tenant;
  o["concession"] = cents(u.concession);
  o["other_charges"] = cents(u.other);
  o["ref"] = units_->tables[u.table].row_ref(u.row);
  o["non_revenue"] = u.non_revenue;
  return o;
}

std::string_view UnitList::status(std::size_t i) const { return units_->rows[i].status; }
double UnitList::in_place_rent(std::size_t i) const { return cents(units_->rows[i].in_place); }
double UnitList::market_rent(std::size_t i) const { return cents(units_->rows[i].market); }

void UnitList::append_file_form(std::string& out, std::size_t i, int depth) const {
  const UnitRow& u = units_->rows[i];
  const std::size_t indent = static_cast<std::size_t>(depth + 1) * 2;
  // The members of unit(), in its order, each key written as write_string
  // writes it.
  auto key = [&](std::string_view quoted, bool first = false) {
    if (!first) out += ',';
    out += '\n';
    out.append(indent, ' ');
    out += quoted;
  };
  auto value = [&](const json::value& v) { append_file(out, v, depth + 1); };
  auto money = [&](double x) { append_file(out, json::value(cents(x)), depth + 1); };
  out += '{';
  key("\"unit_number\": ", true);
  write_string(out, u.number, true);
  key("\"unit_type\": ");
  value(u.unit_type);
  key("\"sqft\": ");
  value(u.sqft);
  key("\"in_place_rent\": ");
  money(u.in_place);
  key("\"market_rent\": ");
  money(u.market);
  key("\"lease_start\": ");
  value(u.start);
  key("\"lease_end\": ");
  value(u.end);
  key("\"status\": ");
  write_string(out, u.status, true);
  key("\"tenant\": ");
  value(u.tenant);
  key("\"concession\": ");
  money(u.concession);
  key("\"other_charges\": ");
  money(u.other);
  key("\"ref\": ");
  write_string(out, units_->tables[u.table].row_ref(u.row), true);
  key("\"non_revenue\": ");
  out += u.non_revenue ? "true" : "false";
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '}';
}

json::array UnitList::objects() const {
  json::array list;
  list.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) list.emplace_back(unit(i));
  return list;
}

namespace {

struct TotalRow {
  std::size_t table, row;
  std::size_t first_unit;  // units since the previous total row
  std::size_t end_unit;
  bool grand;
  std::optional<double> market, in_place, count;
};

std::optional<double> unit_count_in(const json::array& row, std::size_t unit_col) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (!row[c].is_string()) continue;
    std::string w = label_words(row[c].get_string());
    std::size_t at = w.find("unit");
    if (at == std::string::npos) continue;
    // the number next to "units": "48 units", "units: 48", "total (48 units)"
    auto number_near = [&](std::string_view s) -> std::optional<double> {
      std::optional<double> found;
      std::size_t i = 0;
      while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') {
          std::size_t j = i;
          while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
          found = std::stod(std::string(s.substr(i, j - i)));
          i = j;
        } else {
          ++i;
        }
      }
      return found;
    };
    if (auto n = number_near(w)) return n;
  }
  const json::value& u = cell_at(row, unit_col);
  if (u.is_int64() && u.get_int64() > 0) return static_cast<double>(u.get_int64());
  return std::nullopt;
}

}  // namespace

Reading read_rent_roll_tables(const std::vector<Table>& tables, const std::string& file_type) {
  Reading out;
  std::size_t first_table = tables.size();
  std::optional<Header> header;
  for (std::size_t t = 0; t < tables.size() && !header; ++t)
    if ((header = find_header(tables[t]))) first_table = t;
  if (!header) throw ImportRefused("no header row with a unit column and a rent column found");

  // A workbook's rent roll is one sheet; a PDF's runs over its page tables.
  std::size_t last_table = file_type == "pdf" ? tables.size() : first_table + 1;

  // A deque: no doubled copy of every unit read so far each time it grows.
  std::deque<UnitRow> units;
  std::map<std::size_t, std::string> unknown_statuses;  // by unit
  std::vector<TotalRow> totals;
  std::size_t segment_start = 0;
  json::array header_rows;
  const Header first_header = *header;

  // The unit whose charge rows may follow, across a page break too.
  std::optional<std::size_t> current;
  // The header of the move-in column, once a unit's lease start came from it.
  std::optional<std::string> move_in_header;
  for (std::size_t ti = first_table; ti < last_table; ++ti) {
    const Table& t = tables[ti];
    std::size_t start = 0;
    if (ti == first_table) {
      start = header->row + header->rows;
    } else if (auto h = find_header(t)) {
      for (std::size_t r = 0; r < h->row; ++r) out.exclude(t.row_ref(r), "title row above the header");
      header = h;
      start = h->row + h->rows;
    } else if (!t.rows->empty() && t.row(0).size() == header->width) {
      start = 0;  // a page without its header, in the columns of the last one
    } else {
      out.warn("The table at " + t.row_ref(0) + " has no header row and is left out.");
      continue;
    }
    if (ti == first_table || start > 0)
      for (std::size_t r = header->row; r < header->row + header->rows; ++r)
        header_rows.emplace_back(json::object{{"ref", t.row_ref(r)}, {"row", r + 1}});
    const Header& h = *header;
    auto col = [&](Field f) { return h.col[f]; };
    auto at = [&](const json::array& row, Field f) -> const json::value& {
      static const json::value none;
      return h.col[f] ? cell_at(row, *h.col[f]) : none;
    };
    bool skipping = false;
    std::string skip_title;

    for (std::size_t r = start; r < t.size(); ++r) {
      const json::array& row = t.row(r);
      // The row's ref, made only for the rows left out.
      auto ref = [&] { return t.row_ref(r); };
      if (!any_filled(row)) {
        out.exclude(ref(), "blank row");
        continue;
      }
      if (auto again = header_at(t, r)) {
        out.exclude(ref(), "repeated header row");
        if (again->rows == 2 && r + 1 < t.size()) out.exclude(t.row_ref(r + 1), "repeated header row");
        r += again->rows - 1;
        // A page break: the unit above may go on with its charges below.
        skipping = false;
        continue;
      }
      // The row's leading words, over two cells when a printed "Grand Total"
      // was cut into two.
      // (A text cell's words are those of its trimmed text.)
      auto words = [](const json::value& c) {
        return c.is_string() ? label_words(c.get_string()) : label_words(cell_string(c));
      };
      std::string first_text, lead_text;
      for (const auto& c : row) {
        if (cell_blank(c)) continue;
        if (first_text.empty()) {
          first_text = words(c);
          lead_text = first_text;
          continue;
        }
        if (c.is_string() && !holds_amount(c)) lead_text.append(" ").append(words(c));
        break;
      }
      if (skipping) {
        out.exclude(ref(), "in the section \"" + skip_title + "\"");
        continue;
      }
      std::string id = cell_string(at(row, F_UNIT));
      bool labelled_total = starts_total(first_text) || starts_total(lead_text);
      if (labelled_total) {
        out.exclude(ref(), "total row");
        TotalRow tr{ti, r, segment_start, units.size(), has_phrase(lead_text, "grand total"), {}, {}, {}};
        if (col(F_MARKET) && holds_amount(at(row, F_MARKET))) tr.market = read_money(at(row, F_MARKET));
        if (col(F_IN_PLACE) && holds_amount(at(row, F_IN_PLACE))) tr.in_place = read_money(at(row, F_IN_PLACE));
        tr.count = unit_count_in(row, *col(F_UNIT));
        if (tr.first_unit == tr.end_unit) tr.first_unit = 0;
        totals.push_back(tr);
        segment_start = units.size();
        current.reset();
        if (first_text.compare(0, 7, "summary") == 0) {
          skipping = true;
          skip_title = cell_string(row[0]).empty() ? first_text : cell_string(row[0]);
        }
        continue;
      }
      bool other_data = false;
      for (std::size_t f = 0; f < FIELD_COUNT && !other_data; ++f)
        if (f != F_UNIT && h.col[f] && !cell_blank(cell_at(row, *h.col[f]))) other_data = true;
      // A unit row shows something beside its id; an id alone is a group
      // row (a property code, a building).
      bool is_unit = !id.empty() && unit_like(id) && other_data;
      if (is_unit) {
        const std::string id_words = label_words(id);
        is_unit = !starts_total(id_words) && !starts_skipped_section(id_words);
      }

      const json::value& code = at(row, F_CHARGE_CODE);
      const json::value& amount = at(row, F_AMOUNT);
      bool charge = col(F_CHARGE_CODE) && col(F_AMOUNT) && !cell_blank(code) && holds_amount(amount);

      if (is_unit) {
        // The status is read once: to leave the row out, or for the unit.
        std::string status_text;
        StatusReading status_read;
        if (col(F_STATUS)) {
          status_text = cell_string(at(row, F_STATUS));
          status_read = read_status(status_text);
          if (status_read.status == Status::Excluded) {
            out.exclude(ref(), "status \"" + status_text + "\"");
            current.reset();
            continue;
          }
        }
        UnitRow u;
        u.number = id;
        u.table = static_cast<std::uint32_t>(ti);
        u.row = static_cast<std::uint32_t>(r);
        auto money = [&](Field f, double& slot) -> bool {
          if (!col(f)) return false;
          const json::value& v = at(row, f);
          auto x = read_money(v);
          if (!x) {
            out.warn(t.ref(r, *col(f)) + ": \"" + cell_string(v) + "\" is not an amount; read as null");
            return false;
          }
          slot = *x;
          return !cell_blank(v);
        };
        money(F_MARKET, u.market);
        u.in_place_read = money(F_IN_PLACE, u.in_place);
        {
          double other_col = 0;
          if (money(F_OTHER_CHARGES, other_col)) u.other += other_col;
        }
        for (const auto& [c, kind] : h.charges) {
          const json::value& v = cell_at(row, c);
          if (cell_blank(v)) continue;
          auto x = read_money(v);
          if (!x) {
            out.warn(t.ref(r, c) + ": \"" + cell_string(v) + "\" is not an amount; read as null");
            continue;
          }
          if (kind == Charge::Rent) u.in_place += *x;
          else if (kind == Charge::Concession) u.concession += *x;
          else u.other += *x;
        }
        if (col(F_UNIT_TYPE) && !cell_blank(at(row, F_UNIT_TYPE))) u.unit_type = json::value(cell_string(at(row, F_UNIT_TYPE)));
        if (col(F_SQFT) && !cell_blank(at(row, F_SQFT))) {
          auto x = read_money(at(row, F_SQFT));
          if (x) u.sqft = *x;
          else out.warn(t.ref(r, *col(F_SQFT)) + ": \"" + cell_string(at(row, F_SQFT)) + "\" is not a number; read as null");
        }
        if (col(F_TENANT) && !cell_blank(at(row, F_TENANT))) u.tenant = json::value(cell_string(at(row, F_TENANT)));
        if (col(F_STATUS)) {
          u.has_status = !status_text.empty();
          u.status_read = status_read;
          // Its text is kept only for the warning an unknown status gets.
          if (u.has_status && u.status_read.status == Status::Unknown)
            unknown_statuses[units.size()] = std::move(status_text);
        }
        auto date = [&](Field f, json::value& slot) {
          if (!col(f)) return;
          const json::value& v = at(row, f);
          if (f == F_LEASE_END && v.is_string() && reads_mtm(v.get_string())) {
            u.mtm_end = true;
            return;
          }
          bool ok = true;
          auto d = read_date(v, ok);
          if (d) slot = json::value(*d);
          else if (!ok) out.warn(t.ref(r, *col(f)) + ": \"" + cell_string(v) + "\" is not a date; read as null");
        };
        json::value move_in, move_out;  // move-out is checked, not kept
        date(F_LEASE_START, u.start);
        date(F_LEASE_END, u.end);
        date(F_MOVE_IN, move_in);
        date(F_MOVE_OUT, move_out);
        // A renewed lease starts years after its tenant moved in, so the
        // move-in date stands in only where the report has no lease-start
        // column at all, and the import says so.
        if (!col(F_LEASE_START) && !move_in.is_null()) {
          u.start = std::move(move_in);
          if (!move_in_header) move_in_header = h.texts[*col(F_MOVE_IN)];
        }
        if (charge) u.add_charge(code, amount);
        units.push_back(std::move(u));
        current = units.size() - 1;
        continue;
      }
      if (charge && id.empty()) {
        if (!current) {
          out.exclude(ref(), "charge row without a unit above it");
          continue;
        }
        units[*current].add_charge(code, amount);
        continue;
      }
      bool amounts = false;
      for (const auto& c : row)
        if (c.is_number() || (c.is_string() && holds_amount(c) && !cell_string(c).empty())) amounts = true;
      if (amounts && (id.empty() || !unit_like(id))) {
        out.exclude(ref(), "total row");
        current.reset();
        continue;
      }
      out.exclude(ref(), "title or group row");
      current.reset();
      if (starts_skipped_section(first_text)) {
        skipping = true;
        skip_title = first_text;
        for (const auto& c : row)
          if (!cell_blank(c)) {
            skip_title = cell_string(c);
            break;
          }
      }
    }
  }

  if (move_in_header) out.warn("Lease start taken from " + *move_in_header);

  // The units.
  bool charge_rows_layout = first_header.col[F_CHARGE_CODE] && first_header.col[F_AMOUNT];
  if (units.empty()) throw ImportRefused("the header row was found but no unit rows follow it");
  double sum_market = 0, sum_in_place = 0, sum_occ_in_place = 0;
  std::size_t occupied = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    UnitRow& u = units[i];
    // Charge rows, when the unit has them, say what its rent is; a unit
    // without any (a vacant one) keeps what its own row shows.
    if (charge_rows_layout && u.has_charge_rows) u.in_place = u.rent_charges;
    const char* status;
    if (u.has_status) {
      const StatusReading& s = u.status_read;
      u.non_revenue = s.non_revenue;
      switch (s.status) {
        case Status::Occupied: status = "occupied"; break;
        case Status::MonthToMonth: status = "month_to_month"; break;
        case Status::Vacant: status = "vacant"; break;
        default:
          status = "vacant";
          out.warn(tables[u.table].row_ref(u.row) + ": unknown status \"" + unknown_statuses[i] + "\"; read as vacant");
      }
    } else {
      std::string who = u.tenant.is_string() ? label_words(u.tenant.get_string()) : "";
      if (who.empty()) {
        // Neither a status nor a tenant column: rent being paid says occupied.
        bool no_tenant_column = !first_header.col[F_TENANT];
        status = no_tenant_column && u.in_place > 0 ? "occupied" : "vacant";
      } else if (who == "vacant" || who == "model" || who == "down" || who == "admin" ||
                 who.compare(0, 7, "vacant ") == 0) {
        status = "vacant";
        u.non_revenue = who == "model" || who == "down" || who == "admin";
      } else {
        status = "occupied";
      }
    }
    if (u.mtm_end && std::string_view(status) == "occupied") status = "month_to_month";
    u.status = status;
    if (u.concession > 0) u.concession = -u.concession;
    sum_market += u.market;
    sum_in_place += u.in_place;
    if (std::string_view(status) != "vacant") {
      ++occupied;
      sum_occ_in_place += u.in_place;
    }
  }

  std::size_t n = units.size();
  json::object summary;
  summary["total_units"] = n;
  summary["occupied_units"] = occupied;
  summary["occupancy_rate"] = std::round(static_cast<double>(occupied) * 10000.0 / static_cast<double>(n)) / 100.0;
  summary["avg_in_place_rent"] = occupied ? cents(sum_occ_in_place / static_cast<double>(occupied)) : 0.0;
  summary["avg_market_rent"] = cents(sum_market / static_cast<double>(n));
  // The units' objects are made when the record is written or filled in
  // (UnitList); the list stands empty in their place until then.
  out.parsed["units"] = json::array();
  out.parsed["summary"] = std::move(summary);

  // Ties against the report's own total rows.
  for (const auto& tr : totals) {
    std::size_t from = tr.grand ? 0 : tr.first_unit, to = tr.grand ? units.size() : tr.end_unit;
    if (from >= to) continue;
    std::string where = tables[tr.table].row_ref(tr.row);
    double m = 0, ip = 0;
    for (std::size_t i = from; i < to; ++i) {
      m += units[i].market;
      ip += units[i].in_place;
    }
    if (tr.count) out.ties.emplace_back(tie("unit count (" + where + ")", *tr.count, static_cast<double>(to - from), true));
    if (tr.market) out.ties.emplace_back(tie("market rent total (" + where + ")", *tr.market, m));
    if (tr.in_place && !charge_rows_layout)
      out.ties.emplace_back(tie("rent total (" + where + ")", *tr.in_place, ip));
  }
  out.warn_failed_ties("report", "units");

  // Layout and sources.
  const Table& ft = tables[first_table];
  json::object columns;
  for (std::size_t f = 0; f < FIELD_COUNT; ++f)
    if (first_header.col[f])
      columns[FIELD_NAMES[f]] = json::object{{"column", column_letter(*first_header.col[f])},
                                             {"header", first_header.texts[*first_header.col[f]]}};
  json::array charge_cols;
  for (const auto& [c, kind] : first_header.charges)
    charge_cols.emplace_back(json::object{{"column", column_letter(c)},
                                          {"header", first_header.texts[c]},
                                          {"kind", kind == Charge::Rent ? "rent" : kind == Charge::Concession ? "concession" : "other"}});
  for (std::size_t c = 0; c < first_header.width; ++c) {
    bool used = false;
    for (const auto& m : first_header.col)
      if (m && *m == c) used = true;
    for (const auto& ch : first_header.charges)
      if (ch.first == c) used = true;
    if (!used && !first_header.texts[c].empty())
      out.unmapped.emplace_back(json::object{{"ref", ft.ref(first_header.row, c)}, {"label", first_header.texts[c]}});
  }
  out.layout["sheet"] = ft.page || ft.sheet.empty() || file_type == "pdf" ? json::value(nullptr) : json::value(ft.sheet);
  out.layout["page"] = ft.page ? json::value(*ft.page) : json::value(nullptr);
  out.layout["header_rows"] = std::move(header_rows);
  out.layout["columns"] = std::move(columns);
  out.layout["charge_columns"] = std::move(charge_cols);

  auto range = [&](Field f) {
    std::size_t c = *first_header.col[f];
    return ft.ref(first_header.row + first_header.rows, c) + ":" + column_letter(c) +
           std::to_string(units.back().row + 1);
  };
  auto source = [&](Field f) {
    return json::object{{"type", file_type}, {"location", range(f)}, {"text_snippet", first_header.texts[*first_header.col[f]]}};
  };
  const std::pair<const char*, Field> SOURCES[] = {{"unit_number", F_UNIT},     {"unit_type", F_UNIT_TYPE},
                                                   {"sqft", F_SQFT},            {"in_place_rent", F_IN_PLACE},
                                                   {"market_rent", F_MARKET},   {"lease_start", F_LEASE_START},
                                                   {"lease_end", F_LEASE_END},  {"status", F_STATUS}};
  for (const auto& [name, f] : SOURCES) {
    Field g = f;
    if (g == F_LEASE_START && !first_header.col[g]) g = F_MOVE_IN;
    if (g == F_IN_PLACE && charge_rows_layout) g = F_AMOUNT;
    if (first_header.col[g]) out.source_refs[name] = source(g);
  }
  auto list = std::make_shared<UnitList::Units>();
  list->tables = tables;
  for (auto& t : list->tables) t.rows = nullptr;  // the refs need names and pages only
  list->rows = std::move(units);
  out.units = UnitList(std::move(list));
  return out;
}

}  // namespace tolvane::importer
