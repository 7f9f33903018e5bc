/*
 * Tests the pipeline board, its cards and the deal comparison against fixed records. Each test
 * builds DealFolder values in memory from JSON text and passes them, with a fixed mode lookup, to
 * build_pipeline, build_pipeline_card or build_comparison_entry. Results are checked as values or
 * as the compact text dump_answer writes, so key order counts as well as values. The mode lookup
 * is the only outside input, and an unknown mode makes it throw.
 */
#include "assess/portfolio.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tolvane;

namespace {

json::object obj(const char* text) { return parse_json(text).as_object(); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Keys in the object's own order, for checking the card's key sequence.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// All multifamily document types, then the required ones; the rest show as optional in doc_status.
ModeDocTypes multifamily_types() {
  return {{"t12", "rent_roll", "om", "pro_forma", "lease_abstracts", "pcr"},
          {"t12", "rent_roll", "om"}};
}

// Stands in for the mode catalogue: multifamily has document types, the
// unavailable modes have none, anything else is unknown.
ModeDocTypes lookup(const std::string& mode) {
  if (mode == "multifamily") return multifamily_types();
  if (mode == "industrial" || mode == "office" || mode == "retail") return {};
  throw std::invalid_argument("Unknown mode: " + mode);
}

// Files left as nullptr stay absent from the folder, as when a deal has no such file.
DealFolder folder(const char* deal_info, const char* parsed = nullptr,
                  const char* analysis = nullptr, const char* cache = nullptr) {
  DealFolder f;
  f.deal_info = obj(deal_info);
  if (parsed) f.parsed = parse_json(parsed);
  if (analysis) f.analysis = parse_json(analysis);
  if (cache) f.scorecard_cache = parse_json(cache);
  return f;
}

// ---- pipeline board ------------------------------------------------------------

TEST(Pipeline, EmptyBoardHasEveryStageInOrder) {
  // No folders still give all four columns, in stage order.
  auto board = build_pipeline({}, lookup);
  EXPECT_EQ(dump_answer(board),
            R"({"screening":[],"underwriting":[],"reviewed":[],"exported":[]})");
}

TEST(Pipeline, FullCardKeysAndValues) {
  auto f = folder(
      R"({"id": "d1", "property_name": "Elm", "address": "1 Elm St", "asking_price": 5.0,
          "units": 2, "notes": "", "mode": "multifamily", "created": "2025-01-01T00:00:00+00:00",
          "documents": [{"filename": "t.xlsx", "doc_type": "t12"}, {"filename": "om.pdf", "doc_type": "om"}],
          "stage": "reviewed",
          "stage_history": [{"stage": "screening", "entered": "t0"}, {"stage": "underwriting", "entered": "t1"}]})",
      R"([{"doc_type": "om", "parsed": {"broker_cap_rate": 5.5}},
          {"doc_type": "t12", "parsed": {}},
          {"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 94.5}}}])",
      R"({"full_text": "## Executive Summary\nWe recommend to PASS on this deal."})",
      R"({"grade": "B", "numeric_score": 2.5})");
  auto board = build_pipeline({f}, lookup);
  // The record's stage is reviewed, so the card sits in that column.
  const auto& card = board.at("reviewed").as_array().at(0).as_object();
  EXPECT_EQ(keys_of(card),
            (std::vector<std::string>{"id", "property_name", "address", "asking_price", "units",
                                      "mode", "stage", "created", "documents", "broker_cap_rate",
                                      "occupancy_rate", "price_per_unit", "has_analysis",
                                      "recommendation", "grade", "doc_status", "stage_entered"}));
  EXPECT_EQ(card.at("price_per_unit"), 2);  // 2.5 to the even neighbour
  EXPECT_EQ(card.at("recommendation"), "PASS");
  EXPECT_EQ(card.at("grade"), "B");
  EXPECT_EQ(card.at("broker_cap_rate"), 5.5);
  EXPECT_EQ(card.at("occupancy_rate"), 94.5);
  // has_analysis follows whether the analysis file is present, not its content.
  EXPECT_EQ(card.at("has_analysis"), true);
  // The last history entry, whatever stage it names.
  EXPECT_EQ(card.at("stage_entered"), "t1");
  // rent_roll shows as missing although a rent roll parse result is present; the record's
  // documents name only t12 and om.
  EXPECT_EQ(dump_answer(card.at("doc_status")),
            R"({"t12":"parsed","rent_roll":"missing","om":"parsed","pro_forma":"optional",)"
            R"("lease_abstracts":"optional","pcr":"optional"})");
  // documents are passed through from the record unchanged.
  EXPECT_EQ(card.at("documents"), f.deal_info.at("documents"));
}

TEST(Pipeline, DefaultsForASparseRecord) {
  auto board = build_pipeline({folder(R"({"id": "d2", "mode": "office"})")}, lookup);
  const auto& card = board.at("screening").as_array().at(0).as_object();
  // A sparse record gets empty strings, nulls and an empty list, and figures with nothing behind
  // them are left out entirely; office has no document types, so doc_status is empty.
  EXPECT_EQ(dump_answer(card),
            R"({"id":"d2","property_name":"","address":"","asking_price":null,"units":null,)"
            R"("mode":"office","stage":"screening","created":null,"documents":[],)"
            R"("has_analysis":false,"grade":null,"doc_status":{}})");
}

TEST(Pipeline, StageOfTheCard) {
  struct Case {
    const char* record;
    const char* column;
  };
  // Only the exact lower-case names of the four columns are kept; any other stage, null or absent,
  // lands in screening, and the card's stage is set to match.
  const std::vector<Case> cases = {
      {R"({"id": "a", "stage": "archived"})", "screening"},
      {R"({"id": "a", "stage": null})", "screening"},
      {R"({"id": "a", "stage": "Reviewed"})", "screening"},
      {R"({"id": "a"})", "screening"},
      {R"({"id": "a", "stage": "exported"})", "exported"},
      {R"({"id": "a", "stage": "underwriting"})", "underwriting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto board = build_pipeline({folder(c.record)}, lookup);
    const auto& list = board.at(c.column).as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("stage"), c.column);
  }
}

TEST(Pipeline, RecordsWithoutIdAreSkippedAndOrderIsKept) {
  // The record without an id is dropped and b stays ahead of a, so no sorting takes place.
  auto board = build_pipeline({folder(R"({"id": "b"})"), folder(R"({"property_name": "x"})"),
                               folder(R"({"id": "a"})")},
                              lookup);
  const auto& list = board.at("screening").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "b");
  EXPECT_EQ(list[1].at("id"), "a");
}

TEST(Pipeline, UnitsFillingAndPricePerUnit) {
  struct Case {
    const char* name;
    const char* record;
    const char* parsed;
    const char* units;           // JSON text of the card's units
    const char* price_per_unit;  // JSON text, or nullptr when absent
  };
  // Units from the record win when non-zero; otherwise the first non-zero count among rent roll
  // totals and memorandum unit counts in parse order is used. In the second case the null total is
  // passed over and the T12's count is not used, so the memorandum's 2 wins and 7 / 2 = 3.5 rounds
  // to the even 4; in the third, 5 / 2 = 2.5 rounds to 2. A zero or absent price gives no price
  // per unit.
  const std::vector<Case> cases = {
      {"analyst units win", R"({"id": "a", "asking_price": 1000000, "units": 100})",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 80}}}])", "100",
       "10000"},
      {"first non-zero count in parse order",
       R"({"id": "a", "asking_price": 7, "units": null})",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": null}}},
           {"doc_type": "t12", "parsed": {"unit_count": 9}},
           {"doc_type": "om", "parsed": {"unit_count": 2}},
           {"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 70}}}])",
       "2", "4"},
      {"zero units are filled", R"({"id": "a", "asking_price": 5, "units": 0})",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 2}}}])", "2", "2"},
      {"no count anywhere", R"({"id": "a", "asking_price": 5, "units": 0})",
       R"([{"doc_type": "om", "parsed": {}}])", "null", nullptr},
      {"no asking price", R"({"id": "a", "units": 10})", "[]", "10", nullptr},
      {"zero asking price", R"({"id": "a", "asking_price": 0.0, "units": 10})", "[]", "10",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build_pipeline_card gives one card without the board around it.
    auto card = build_pipeline_card(folder(c.record, c.parsed), lookup);
    EXPECT_EQ(dump_answer(card.at("units")), c.units);
    // The member is absent, not null, when there is nothing to divide.
    const json::value* ppu = card.if_contains("price_per_unit");
    if (c.price_per_unit) {
      ASSERT_NE(ppu, nullptr);
      EXPECT_EQ(dump_answer(*ppu), c.price_per_unit);
    } else {
      EXPECT_EQ(ppu, nullptr);
    }
  }
}

TEST(Pipeline, LaterResultsOverwriteOccupancyAndCapRate) {
  // The second rent roll has no summary and resets occupancy to null; the last memorandum's 6.25
  // replaces 5.0.
  auto card = build_pipeline_card(
      folder(R"({"id": "a"})",
             R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 90}}},
                 {"doc_type": "om", "parsed": {"broker_cap_rate": 5.0}},
                 {"doc_type": "rent_roll", "parsed": {}},
                 {"doc_type": "om", "parsed": {"broker_cap_rate": 6.25}}])"),
      lookup);
  // Keys keep the position where they were first set, so with the rent roll first, occupancy comes
  // before the cap rate, the reverse of the full card.
  EXPECT_EQ(keys_of(card)[9], "occupancy_rate");
  EXPECT_EQ(keys_of(card)[10], "broker_cap_rate");
  EXPECT_TRUE(card.at("occupancy_rate").is_null());
  EXPECT_EQ(card.at("broker_cap_rate"), 6.25);
}

TEST(Pipeline, RecommendationWord) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: no recommendation
  };
  // BUY is looked for before PASS, words match inside longer ones, and only the first 500
  // characters of the upper-cased text count: 496 x plus FLAG ends exactly at 500.
  const std::vector<Case> cases = {
      {"pass after a heading", "## Executive Summary\nRecommendation: PASS", "PASS"},
      {"buy is tested before pass", "we would pass. or buy?", "BUY"},
      {"inside longer words", "The buyer flagged it", "BUY"},
      {"flag", "Flagged items", "FLAG"},
      {"nothing", "Hold for now", nullptr},
      {"flag beyond 500 characters", std::string(600, 'x') + "FLAG", nullptr},
      {"flag just inside 500 characters", std::string(496, 'x') + "FLAG", "FLAG"},
      // Upper-casing comes first: 300 sharp s become 600 letters.
      {"upper-casing lengthens the text", repeat("\u00df", 300) + "buy", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto word = recommendation_word(c.text);
    if (c.want) {
      ASSERT_TRUE(word.has_value());
      EXPECT_EQ(*word, c.want);
    } else {
      EXPECT_FALSE(word.has_value());
    }
  }
  // No analysis: no key; analysis without full_text: no key either.
  auto card = build_pipeline_card(folder(R"({"id": "a"})", nullptr, R"({"sections": {}})"), lookup);
  EXPECT_EQ(card.at("has_analysis"), true);
  EXPECT_EQ(card.if_contains("recommendation"), nullptr);
}

TEST(Pipeline, GradeFromCache) {
  // grade comes only from the cache's grade; a numeric score alone leaves it null.
  EXPECT_EQ(build_pipeline_card(folder(R"({"id": "a"})", nullptr, nullptr, R"({"grade": "D"})"),
                                lookup)
                .at("grade"),
            "D");
  EXPECT_TRUE(build_pipeline_card(folder(R"({"id": "a"})", nullptr, nullptr, R"({"numeric_score": 2})"),
                                  lookup)
                  .at("grade")
                  .is_null());
}

TEST(Pipeline, StageEnteredAbsentForEmptyHistory) {
  // An empty history leaves stage_entered out rather than null.
  auto card = build_pipeline_card(folder(R"({"id": "a", "stage_history": []})"), lookup);
  EXPECT_EQ(card.if_contains("stage_entered"), nullptr);
}

TEST(Pipeline, FailuresFailTheWholeBoard) {
  // A mode that differs only in case makes the lookup throw; a summary that is text and a parse
  // result that is an object rather than a list are refused.
  const std::vector<DealFolder> bad = {
      folder(R"({"id": "a", "mode": "Multifamily"})"),
      folder(R"({"id": "a"})", R"([{"doc_type": "rent_roll", "parsed": {"summary": "x"}}])"),
      folder(R"({"id": "a"})", R"({"t12": {}})"),
  };
  // One bad folder behind a good one still makes the whole build throw, so no partial board is
  // returned.
  for (const auto& f : bad) EXPECT_ANY_THROW(build_pipeline({folder(R"({"id": "ok"})"), f}, lookup));
}

TEST(Pipeline, PricePerUnitNeverFailsOnSize) {
  // 1000000 / 3 = 333333.33 gives 333333; 1e19 / 1 is written in exponent form; 1e308 / 1e-308
  // exceeds the double range and leaves the member out, as do a text price or units given as a
  // list.
  struct Case {
    const char* record;
    const char* expected;  // the price_per_unit member's text, or nullptr when absent
  } cases[] = {
      {R"({"id": "a", "asking_price": 1000000, "units": 3})", "333333"},
      {R"({"id": "a", "asking_price": 1e19, "units": 1})", "1e+19"},
      {R"({"id": "a", "asking_price": -1e300, "units": 7})", "-1.4285714285714286e+299"},
      {R"({"id": "a", "asking_price": 1e308, "units": 1e-308})", nullptr},
      {R"({"id": "a", "asking_price": "1M", "units": 10})", nullptr},
      {R"({"id": "a", "asking_price": 1000000, "units": [10]})", nullptr},
  };
  for (const auto& c : cases) {
    json::object card = build_pipeline_card(folder(c.record), lookup);
    const json::value* ppu = card.if_contains("price_per_unit");
    if (!c.expected) EXPECT_EQ(ppu, nullptr) << c.record;
    else if (ppu) EXPECT_EQ(dump_answer(*ppu), c.expected) << c.record;
    else ADD_FAILURE() << "no price per unit for " << c.record;
  }
}

// ---- comparison ----------------------------------------------------------------

TEST(Compare, CountOfIds) {
  // Too few or too many ids fail with 400 and the same message; 2 to 4 pass.
  for (size_t n : {0u, 1u, 5u, 9u}) {
    try {
      check_compare_count(n);
      ADD_FAILURE() << n << " ids accepted";
    } catch (const AssessError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.detail(), "Must compare 2-4 deals");
    }
  }
  for (size_t n : {2u, 3u, 4u}) EXPECT_NO_THROW(check_compare_count(n));
  // The id goes into the message as given, path characters included.
  AssessError nf = compare_deal_not_found("../x");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.detail(), "Deal ../x not found");
  using namespace std::string_literals;
  EXPECT_EQ(compare_deal_not_found("a\0b"s).detail(), "Deal a\0b not found"s);  // kept whole past a NUL
}

TEST(Compare, EntryKeyOrderFollowsTheDocuments) {
  struct Case {
    const char* name;
    const char* parsed;  // nullptr: no parsed.json
    std::string want;
  };
  // Every entry starts from the requested id, not the record's stored one, and keeps the price
  // exactly as written.
  const char* head = R"({"id":"req-id","property_name":"Elm","asking_price":1000000.0,"mode":null,"stage":"reviewed",)";
  // Keys appear in the order the documents set them. First case: the memorandum sets 40 units and
  // the rent roll then 50, so 1000000 / 50 = 20000. Second: the rent roll's missing total leaves
  // units null and the later memorandum does not fill them, so there is no price per unit. Third:
  // 1000000 / 40 = 25000, and the T12 adds nothing.
  const std::vector<Case> cases = {
      {"memorandum first",
       R"([{"doc_type": "om", "parsed": {"broker_cap_rate": 5.5, "broker_noi": 55000, "unit_count": 40}},
           {"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 50, "occupancy_rate": 95,
             "avg_in_place_rent": 1000}}}])",
       std::string(head) +
           R"("broker_cap_rate":5.5,"broker_noi":55000,"units":50,"occupancy_rate":95,"avg_rent":1000,)"
           R"("price_per_unit":20000,"has_analysis":true})"},
      {"rent roll without total_units wins over the memorandum",
       R"([{"doc_type": "rent_roll", "parsed": {"summary": {"occupancy_rate": 95}}},
           {"doc_type": "om", "parsed": {"unit_count": 40}}])",
       std::string(head) +
           R"("units":null,"occupancy_rate":95,"avg_rent":null,"broker_cap_rate":null,"broker_noi":null,)"
           R"("has_analysis":true})"},
      {"memorandum alone sets units",
       R"([{"doc_type": "om", "parsed": {"unit_count": 40}}, {"doc_type": "t12", "parsed": {}}])",
       std::string(head) +
           R"("broker_cap_rate":null,"broker_noi":null,"units":40,"price_per_unit":25000,"has_analysis":true})"},
      {"no parsed documents", nullptr, std::string(head) + R"("has_analysis":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::value> parsed;
    // Without a parsed.json the optional stays empty.
    if (c.parsed) parsed = parse_json(c.parsed);
    // The record's own units are not used by the comparison.
    auto entry = build_comparison_entry(
        "req-id",
        obj(R"({"id": "stored", "property_name": "Elm", "asking_price": 1000000.0, "units": 7,
                "mode": null, "stage": "reviewed"})"),
        parsed, true);
    EXPECT_EQ(dump_answer(entry), c.want);
  }
  // With no documents and no analysis only the base keys remain, with empty text and nulls for the
  // absent fields.
  auto sparse = build_comparison_entry("x", obj("{}"), std::nullopt, false);
  EXPECT_EQ(dump_answer(sparse),
            R"({"id":"x","property_name":"","asking_price":null,"mode":null,"stage":null,"has_analysis":false})");
}

TEST(Compare, MetricsIncludedOnlyWithSomeValue) {
  auto a = build_comparison_entry(
      "a", obj(R"({"asking_price": 2000000.0, "mode": "multifamily", "stage": "reviewed"})"),
      parse_json(R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 20,
                    "occupancy_rate": 91.5, "avg_in_place_rent": 1200}}}])"),
      true);
  // b has no documents and a null price, so it contributes nulls.
  auto b = build_comparison_entry("b", obj(R"({"asking_price": null})"), std::nullopt, false);
  json::array entries{a, a, b};  // the same deal twice is allowed
  // A metric appears only when at least one entry has a value, so the broker figures are left out;
  // each values list follows entry order, with null for b.
  auto answer = build_comparison(entries);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"deals", "metrics"}));
  EXPECT_EQ(answer.at("deals").as_array().size(), 3u);
  // 2000000 / 20 = 100000 for Price / Unit; Stage carries no higher_is_better flag.
  EXPECT_EQ(dump_answer(answer.at("metrics")),
            R"([{"label":"Asking Price","values":[2000000.0,2000000.0,null],"higher_is_better":false},)"
            R"({"label":"Units","values":[20,20,null],"higher_is_better":true},)"
            R"({"label":"Price / Unit","values":[100000,100000,null],"higher_is_better":false},)"
            R"({"label":"Occupancy","values":[91.5,91.5,null],"higher_is_better":true},)"
            R"({"label":"Avg Rent","values":[1200,1200,null],"higher_is_better":true},)"
            R"({"label":"Stage","values":["reviewed","reviewed",null]}])");
}

TEST(Compare, MalformedFigures) {
  // A figure that is not a number costs the entry its price per unit only.
  json::object e = build_comparison_entry(
      "a", obj(R"({"asking_price": 100})"),
      parse_json(R"([{"doc_type": "rent_roll", "parsed": {"summary": {"total_units": "ten"}}}])"), false);
  // The malformed count is kept in the entry as given.
  EXPECT_EQ(e.at("units"), "ten");
  EXPECT_EQ(e.if_contains("price_per_unit"), nullptr);
  // A document of the wrong shape is still refused; the route then compares
  // the deal without its documents.
  EXPECT_ANY_THROW(build_comparison_entry(
      "a", obj("{}"), parse_json(R"([{"doc_type": "rent_roll", "parsed": {"summary": 3}}])"),
      false));
}

}  // namespace
