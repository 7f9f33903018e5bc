/*
 * Turns a deal folder's files into the JSON the pipeline board and the comparison view show.
 * build_pipeline_card draws a card from deal_info, fills units, occupancy and broker cap rate from
 * parse results, a recommendation word from the analysis text, a grade from the scorecard cache,
 * and a document status per type from the mode's document types; add_to_pipeline and
 * build_pipeline file cards under their stage. The comparison side builds one entry per deal with
 * its own precedence, then keeps only metric rows where some deal has a value.
 */
#include "assess/portfolio.hpp"

#include "assess/values.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolvane {

using namespace assess_detail;

namespace {

bool is_stage(const json::value* v) {
  if (!v || !v->is_string()) return false;
  std::string_view s = v->get_string();
  return std::find(VALID_STAGES.begin(), VALID_STAGES.end(), s) != VALID_STAGES.end();
}

// An empty view when doc_type is missing or not text.
std::string_view doc_type_of(const json::object& result) {
  const json::value* t = find_key(result, "doc_type");
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

// Sets price_per_unit when both figures are set (neither null nor zero):
// rounded to a whole number when it fits one, else as it is; left out when
// either is not a number or the quotient is not finite.
void set_price_per_unit(json::object& out, const json::value& price, const json::value& units) {
  if (!truthy(price) || !truthy(units)) return;
  auto p = get_number(price);
  auto u = get_number(units);
  if (!p || !u) return;
  // For an asking price of 1000000 over 3 units the quotient 333333.33 is stored rounded to a
  // whole number; the 9.0e18 bound keeps rounding within a signed 64-bit integer, whose top is
  // near 9.22e18.
  double q = *p / *u;
  if (!std::isfinite(q)) return;
  if (std::fabs(q) < 9.0e18) out["price_per_unit"] = round_to_int(q);
  else out["price_per_unit"] = q;
}

}  // namespace

json::object empty_pipeline() {
  json::object board;
  // One empty list per stage, in VALID_STAGES order, which the object's keys keep.
  for (const auto& s : VALID_STAGES) board[s] = json::array();
  return board;
}

std::optional<std::string> recommendation_word(std::string_view full_text) {
  // Upper-case first: full case mapping can lengthen the text ("ß" -> "SS").
  // It maps each character on its own (the root locale has no context
  // rules) to one or more characters, so the first 500 characters of the
  // upper-cased text come from the first 500 of the text: only those are
  // mapped, not a whole analysis.
  std::size_t cut = 0;
  // Counts lead bytes only; on the first byte of the 501st character the loop stops, so cut is the
  // byte length of the first 500 characters, or the whole text when shorter.
  for (std::size_t chars = 0; cut < full_text.size(); ++cut) {
    if ((static_cast<unsigned char>(full_text[cut]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars++ == 500) break;
  }
  std::string_view start = full_text.substr(0, cut);
  std::string head;
  if (std::all_of(start.begin(), start.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII maps to ASCII, one for one: no need for the Unicode tables.
    head.assign(start);
    for (char& c : head)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else {
    std::u32string upper = to_u32(to_upper(start));
    // The upper-cased text can be longer than its input, so it is cut back to 500 code points.
    head = to_utf8(std::u32string_view(upper).substr(0, 500));
  }
  // The words are tried in this order, not by position: a head holding both PASS and BUY gives
  // BUY. The search is for substrings, so a word inside a longer one also counts.
  for (const char* w : {"BUY", "PASS", "FLAG"})
    if (head.find(w) != std::string::npos) return std::string(w);
  return std::nullopt;
}

json::object build_pipeline_card(const DealFolder& deal, const ModeDocTypesLookup& mode_doc_types) {
  const json::object& info = deal.deal_info;
  json::object card;
  card["id"] = value_or_null(info, "id");
  const json::value* v = find_key(info, "property_name");
  card["property_name"] = v ? *v : json::value("");
  v = find_key(info, "address");
  card["address"] = v ? *v : json::value("");
  card["asking_price"] = value_or_null(info, "asking_price");
  card["units"] = value_or_null(info, "units");
  v = find_key(info, "mode");
  // Defaults apply only when a key is absent; a key set to null keeps its null, and for mode that
  // makes the text check below throw.
  card["mode"] = v ? *v : json::value("multifamily");
  const json::value* stage = find_key(info, "stage");
  // The stage is always one of VALID_STAGES: anything else, present or not, becomes screening.
  card["stage"] = is_stage(stage) ? *stage : json::value("screening");
  card["created"] = value_or_null(info, "created");
  v = find_key(info, "documents");
  card["documents"] = v ? *v : json::value(json::array());

  if (deal.parsed) {
    // Results are taken in file order: a later occupancy rate or broker cap rate replaces an
    // earlier one, while units keep the first value that is set.
    for (const auto& r : as_array(*deal.parsed, "parsed.json")) {
      const auto& result = as_object(r, "parse result");
      std::string_view type = doc_type_of(result);
      if (type == "rent_roll") {
        const auto& summary = object_or_empty(object_or_empty(result, "parsed"), "summary");
        // Units entered by the analyst win; documents only fill a gap.
        if (!truthy(card["units"])) card["units"] = value_or_null(summary, "total_units");
        card["occupancy_rate"] = value_or_null(summary, "occupancy_rate");
      } else if (type == "om") {
        const auto& data = object_or_empty(result, "parsed");
        card["broker_cap_rate"] = value_or_null(data, "broker_cap_rate");
        if (!truthy(card["units"])) card["units"] = value_or_null(data, "unit_count");
      }
    }
  }

  // Runs after the parse results, so a unit count taken from a document also yields a price per
  // unit.
  set_price_per_unit(card, card["asking_price"], card["units"]);

  // True whenever analysis.json was read, even when no recommendation word is found in it.
  card["has_analysis"] = deal.analysis.has_value();
  if (deal.analysis) {
    const auto& analysis = as_object(*deal.analysis, "analysis.json");
    if (auto word = recommendation_word(string_or(analysis, "full_text", "")))
      card["recommendation"] = *word;
  }

  card["grade"] = deal.scorecard_cache
                      ? value_or_null(as_object(*deal.scorecard_cache, "scorecard_cache.json"), "grade")
                      : json::value(nullptr);

  const json::value& mode = card["mode"];
  if (!mode.is_string()) throw std::runtime_error("mode is not text");
  ModeDocTypes types = mode_doc_types(std::string(mode.get_string()));
  json::object doc_status;
  // With no supported types doc_status is an empty object and documents is never examined. A type
  // is parsed when any listed document carries it, else missing when the mode requires it, else
  // optional.
  for (const auto& type : types.supported) {
    const auto& docs = as_array(card["documents"], "documents");
    bool registered = std::any_of(docs.begin(), docs.end(), [&](const json::value& d) {
      return doc_type_of(as_object(d, "document")) == type;
    });
    bool required =
        std::find(types.required.begin(), types.required.end(), type) != types.required.end();
    doc_status[type] = registered ? "parsed" : required ? "missing" : "optional";
  }
  card["doc_status"] = std::move(doc_status);

  const json::value* history = find_key(info, "stage_history");
  // An absent, null or empty history leaves stage_entered out; otherwise it comes from the last
  // entry.
  if (history && !history->is_null()) {
    const auto& entries = as_array(*history, "stage_history");
    if (!entries.empty())
      card["stage_entered"] = value_or_null(as_object(entries.back(), "stage entry"), "entered");
  }
  return card;
}

void add_to_pipeline(json::object& board, const DealFolder& deal,
                     const ModeDocTypesLookup& mode_doc_types) {
  // A record without an id key gets no card; an id set to null still counts.
  if (!find_key(deal.deal_info, "id")) return;
  json::object card = build_pipeline_card(deal, mode_doc_types);
  std::string stage(card["stage"].get_string());
  // The card's stage is always a VALID_STAGES name, so on a board from empty_pipeline its list
  // exists.
  board[stage].as_array().push_back(std::move(card));
}

json::object build_pipeline(const std::vector<DealFolder>& deals,
                            const ModeDocTypesLookup& mode_doc_types) {
  json::object board = empty_pipeline();
  for (const auto& d : deals) add_to_pipeline(board, d, mode_doc_types);
  return board;
}

void check_compare_count(size_t count) {
  if (count < 2 || count > 4) throw AssessError(400, "Must compare 2-4 deals");
}

AssessError compare_deal_not_found(std::string_view deal_id) {
  return AssessError(404, "Deal " + std::string(deal_id) + " not found");
}

json::object build_comparison_entry(std::string_view deal_id, const json::object& deal_info,
                                    const std::optional<json::value>& parsed, bool has_analysis) {
  json::object e;
  e["id"] = deal_id;
  const json::value* v = find_key(deal_info, "property_name");
  e["property_name"] = v ? *v : json::value("");
  e["asking_price"] = value_or_null(deal_info, "asking_price");
  // Unlike the board card, mode and stage have no defaults here and are null when absent.
  e["mode"] = value_or_null(deal_info, "mode");
  e["stage"] = value_or_null(deal_info, "stage");

  if (parsed) {
    for (const auto& r : as_array(*parsed, "parsed.json")) {
      const auto& result = as_object(r, "parse result");
      std::string_view type = doc_type_of(result);
      if (type == "rent_roll") {
        const auto& summary = object_or_empty(object_or_empty(result, "parsed"), "summary");
        // A rent roll sets units unconditionally, even to null, and an OM only while units is
        // absent: with an OM first and a rent roll after, the rent roll's count replaces the OM's.
        e["units"] = value_or_null(summary, "total_units");
        e["occupancy_rate"] = value_or_null(summary, "occupancy_rate");
        e["avg_rent"] = value_or_null(summary, "avg_in_place_rent");
      } else if (type == "om") {
        const auto& data = object_or_empty(result, "parsed");
        e["broker_cap_rate"] = value_or_null(data, "broker_cap_rate");
        e["broker_noi"] = value_or_null(data, "broker_noi");
        // A rent roll's count (even a null one) outranks the memorandum's.
        if (!find_key(e, "units")) e["units"] = value_or_null(data, "unit_count");
      }
    }
  }

  const json::value* units = find_key(e, "units");
  set_price_per_unit(e, e["asking_price"], units ? *units : json::value(nullptr));
  e["has_analysis"] = has_analysis;
  return e;
}

const std::vector<ComparisonMetricDef> COMPARISON_METRICS = {
    {"Asking Price", "asking_price", false},
    {"Units", "units", true},
    {"Price / Unit", "price_per_unit", false},
    {"Broker Cap Rate", "broker_cap_rate", true},
    {"Broker NOI", "broker_noi", true},
    {"Occupancy", "occupancy_rate", true},
    {"Avg Rent", "avg_rent", true},
    {"Stage", "stage", std::nullopt},
};

json::object build_comparison(json::array entries) {
  json::array metrics;
  for (const auto& def : COMPARISON_METRICS) {
    json::array values;
    bool any = false;
    for (const auto& e : entries) {
      json::value val = value_or_null(as_object(e, "comparison entry"), def.key);
      any = any || !val.is_null();
      values.push_back(std::move(val));
    }
    // A row is left out when every deal's value for it is null or absent; Stage has no
    // higher_is_better, so that key is omitted from its row.
    if (!any) continue;
    json::object m;
    m["label"] = def.label;
    m["values"] = std::move(values);
    if (def.higher_is_better) m["higher_is_better"] = *def.higher_is_better;
    metrics.push_back(std::move(m));
  }
  json::object out;
  out["deals"] = std::move(entries);
  out["metrics"] = std::move(metrics);
  return out;
}

}  // namespace tolvane
