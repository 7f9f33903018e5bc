// The board's selective readers and its per-deal cache, held against the
// plain board builder on whole files.
#include "assess/board_cache.hpp"
#include "assess/board_reader.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace tolvane;

namespace {

// The mode catalogue for these tests: multifamily has document types, office has none, and any
// other mode throws, which is how a test makes one card fail.
ModeDocTypes lookup(const std::string& mode) {
  if (mode == "multifamily") return {{"t12", "rent_roll", "om"}, {"t12", "rent_roll"}};
  if (mode == "office") return {};
  throw std::invalid_argument("Unknown mode: " + mode);
}

// One fixed record shared by both card builders, so the cards can differ only through how the
// parsed and analysis files are read.
const char* INFO = R"({"id": "d1", "property_name": "Maple", "asking_price": 1000000, "units": null,
  "mode": "multifamily", "stage": "reviewed", "documents": [{"doc_type": "om"}],
  "stage_history": [{"stage": "reviewed", "entered": "2026-01-02T00:00:00+00:00"}]})";

// The card as the plain builder makes it from whole files, or its failure.
std::optional<std::string> plain_card(const char* parsed, const char* analysis) {
  // Any exception becomes nullopt, so two builders that both fail compare equal.
  try {
    DealFolder d;
    d.deal_info = parse_json(INFO).as_object();
    if (parsed) d.parsed = parse_json(parsed);
    if (analysis) d.analysis = parse_json(analysis);
    return dump_answer(build_pipeline_card(d, lookup));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds the same card as plain_card but takes the parsed and analysis texts through the board
// readers.
std::optional<std::string> reduced_card(const char* parsed, const char* analysis) {
  try {
    DealFolder d;
    d.deal_info = parse_json(INFO).as_object();
    // The board readers take the raw text and keep only what the card needs, where the plain path
    // parses the whole document.
    if (parsed) d.parsed = read_parsed_for_board(parsed);
    if (analysis) d.analysis = read_analysis_for_board(analysis);
    return dump_answer(build_pipeline_card(d, lookup));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

TEST(BoardReader, CardsFromReducedRecordsEqualCardsFromWholeFiles) {
  // Content the card never reads; the reduced reader must still check it as JSON, as the invalid
  // cases further on show.
  const char* big_raw = R"("raw": {"file_type": "xlsx", "sheets": [{"name": "S", "rows": [["a", 1, 2.5, true, null]]}]})";
  // A rent roll with raw content and a unit list, then a memorandum whose doc_type follows its
  // parsed member, which holds nested values.
  std::string with_raw = std::string(R"([{"doc_type": "rent_roll", )") + big_raw +
                         R"(, "parsed": {"units": [{"u": 1}], "summary": {"total_units": 12, "occupancy_rate": 0.95}}},
      {"parsed": {"broker_cap_rate": 0.061, "unit_count": 40, "x": [1, {"y": 2}]}, "doc_type": "om"}])";
  struct Case {
    const char* label;
    const char* parsed;
    const char* analysis;
  } cases[] = {
      {"raw content and units skipped", with_raw.c_str(), R"({"full_text": "We BUY it", "sections": {"a": "b"}})"},
      {"doc_type after parsed, repeated keys keep the last value",
       R"([{"parsed": {"summary": {"total_units": 5}}, "doc_type": "om", "doc_type": "rent_roll",
           "parsed": {"summary": {"total_units": 7, "total_units": 9, "occupancy_rate": [1, {"a": null}]}}}])",
       nullptr},
      {"leaves that are containers", R"([{"doc_type": "om", "parsed": {"broker_cap_rate": {"low": 5, "high": [6.5, "x"]}, "unit_count": "12"}}])",
       R"({"full_text": null})"},
      {"a summary that is no object fails", R"([{"doc_type": "rent_roll", "parsed": {"summary": [1, 2]}}])", nullptr},
      {"parsed that is no object fails for a rent roll", R"([{"doc_type": "rent_roll", "parsed": "text"}])", nullptr},
      {"parsed that is no object is passed over for a T12", R"([{"doc_type": "t12", "parsed": [1]}])", nullptr},
      {"a result that is no object fails", R"([{"doc_type": "om"}, ["om"]])", nullptr},
      {"a list that is no list fails", R"({"doc_type": "om"})", nullptr},
      {"a scalar document fails", "12", R"("text")"},
      {"full text that is no text fails", nullptr, R"({"full_text": ["BUY"]})"},
      {"escapes and non-ASCII", R"([{"doc_type": "r\u0065nt_roll", "parsed": {"summary": {"occupancy_rate": "9\u00e9\n"}}}])",
       R"({"full_text": "\u00dfe PASS \ud83d\ude00"})"},
      {"numbers of every kind", R"([{"doc_type": "om", "parsed": {"unit_count": 18446744073709551615, "broker_cap_rate": -0.0}},
           {"doc_type": "rent_roll", "parsed": {"summary": {"total_units": 1e2, "occupancy_rate": 1.7976931348623157e308}}}])",
       nullptr},
      {"units from the memorandum and a price per unit", R"([{"doc_type": "om", "parsed": {"unit_count": 3}}])", nullptr},
      {"trailing white space", "[] \n\t", "{} "},
      {"invalid: trailing text", "[] x", nullptr},
      {"invalid: trailing comma", R"([{"doc_type": "om",}])", nullptr},
      {"invalid: comment", "[/* c */]", nullptr},
      {"invalid: bad UTF-8 in a skipped string", "[{\"raw\": \"\xC3\x28\"}]", nullptr},
      {"invalid: lone surrogate in a skipped string", R"([{"raw": "\ud800"}])", nullptr},
      {"invalid: nesting deeper than the parser allows",
       "[{\"raw\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]", nullptr},
      {"invalid: cut off", R"([{"doc_type": "om", "parsed": {)", nullptr},
      {"invalid analysis", nullptr, R"({"full_text": "x")"},
  };
  // Each case must give the same card text from both paths, or fail in both.
  for (const auto& c : cases) {
    EXPECT_EQ(reduced_card(c.parsed, c.analysis), plain_card(c.parsed, c.analysis)) << c.label;
  }
  // Both readers refuse what parse_json refuses, with its kind of error.
  EXPECT_THROW(read_parsed_for_board("[1,]"), std::runtime_error);
  // Empty text is no JSON document.
  EXPECT_THROW(read_analysis_for_board(""), std::runtime_error);
}

namespace {

// A temporary data root with a sessions folder, unique per process and per instance through the
// counter, removed again at destruction.
class Workspace {
 public:
  Workspace() {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("tolvane-board-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root_ / "sessions");
  }
  ~Workspace() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(root_, ec);
  }
  std::string sessions() const { return (root_ / "sessions").string(); }
  fs::path file(const std::string& deal, const std::string& name) const { return root_ / "sessions" / deal / name; }
  void write(const std::string& deal, const std::string& name, const std::string& text) const {
    fs::create_directories(root_ / "sessions" / deal);
    // Binary and truncating, so the file holds exactly the given text.
    std::ofstream(file(deal, name), std::ios::binary | std::ios::trunc) << text;
  }

  // The board as the plain builder gives it from whole files.
  std::string plain_board() const {
    // Folder names are sorted, so the expected board lists deals in name order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sessions()))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    json::object board = empty_pipeline();
    for (const auto& n : names) {
      // A folder without a regular deal_info.json gives no card.
      if (!fs::is_regular_file(file(n, "deal_info.json"))) continue;
      DealFolder d;
      d.deal_info = read_json(file(n, "deal_info.json")).as_object();
      if (fs::exists(file(n, "parsed.json"))) d.parsed = read_json(file(n, "parsed.json"));
      if (fs::exists(file(n, "analysis.json"))) d.analysis = read_json(file(n, "analysis.json"));
      if (fs::exists(file(n, "scorecard_cache.json"))) d.scorecard_cache = read_json(file(n, "scorecard_cache.json"));
      add_to_pipeline(board, d, lookup);
    }
    return dump_answer(board);
  }

 private:
  fs::path root_;
};

std::string info(const std::string& id, const std::string& stage, const std::string& mode = "multifamily") {
  // Builds a minimal record; the id and mode are placed into the JSON text as they are.
  return R"({"id": ")" + id + R"(", "property_name": "P )" + id + R"(", "asking_price": 900000, "units": null, "mode": ")" +
         mode + R"(", "stage": ")" + stage + R"(", "documents": []})";
}

std::string rent_roll(int units, double occupancy) {
  // std::to_string writes six decimals, so 0.9 becomes 0.900000 and 0.8 becomes 0.800000: the same
  // length, which the same-size rewrite below relies on.
  return R"([{"doc_type": "rent_roll", "raw": {"rows": [[1, 2, 3]]}, "parsed": {"summary": {"total_units": )" +
         std::to_string(units) + R"(, "occupancy_rate": )" + std::to_string(occupancy) + "}}}]";
}

// Lets the file system's coarse clock move on, so a change made next is
// stamped with a later time than what was written before.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(BoardCache, AnswerEqualsThePlainBoardThroughChanges) {
  Workspace ws;
  BoardCache cache(0);  // trust any file older than the card (the coarse-clock margin is tested below)
  EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board()) << "no deals";
  for (int i = 0; i < 40; ++i) {  // enough deals for the second thread to take part
    std::string id = "d" + std::to_string(100 + i);
    // Every third deal from the first on is reviewed and the rest are underwriting; analyses go to
    // every fourth deal and scorecard caches to every fifth.
    ws.write(id, "deal_info.json", info(id, i % 3 ? "underwriting" : "reviewed"));
    ws.write(id, "parsed.json", rent_roll(10 + i, 0.9));
    if (i % 4 == 0) ws.write(id, "analysis.json", R"({"full_text": "FLAG and BUY"})");
    if (i % 5 == 0) ws.write(id, "scorecard_cache.json", R"({"grade": "B"})");
  }
  ws.write("quickscreens", "other.json", "{}");  // a folder without a record has no card
  ws.write("noid", "deal_info.json", R"({"stage": "reviewed"})");
  // Lets the last writes age past the zero margin before the first build.
  tick();
  EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board()) << "cold";
  // The 40 deals plus the folder whose record has no id; the quickscreens folder has no record and
  // is not counted.
  EXPECT_EQ(cache.last_rebuilt(), 41u);
  EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board()) << "warm";
  // Nothing changed since the cold build, so no card is rebuilt.
  EXPECT_EQ(cache.last_rebuilt(), 0u);

  struct Change {
    const char* label;
    std::function<void()> apply;
  } changes[] = {
      {"same-size rewrite with its old modification time put back",
       [&] {
         fs::path p = ws.file("d100", "parsed.json");
         // Size and times are taken before the rewrite and both times put back after it, so only
         // the content differs; the cache must still rebuild this card.
         struct stat st {};
         ::stat(p.c_str(), &st);
         ws.write("d100", "parsed.json", rent_roll(10, 0.8));  // 0.9 -> 0.8: same length
         timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
      {"record replaced through a rename",
       [&] {
         // The new record is written beside the old one and renamed over it, as an atomic save
         // would do.
         ws.write("d101", "tmp", info("d101", "exported"));
         fs::rename(ws.file("d101", "tmp"), ws.file("d101", "deal_info.json"));
       }},
      {"analysis added", [&] { ws.write("d102", "analysis.json", R"({"full_text": "pass"})"); }},
      {"scorecard cache removed", [&] { fs::remove(ws.file("d105", "scorecard_cache.json")); }},
      {"deal folder removed", [&] { fs::remove_all(ws.file("d103", "")); }},
      {"deal added", [&] { ws.write("d000", "deal_info.json", info("d000", "screening")); }},
      {"record loses its id", [&] { ws.write("d104", "deal_info.json", R"({"stage": "reviewed"})"); }},
  };
  for (const auto& c : changes) {
    // Each change lands at least one tick after the previous build.
    tick();
    c.apply();
    // Each change must leave the cache's answer equal to a fresh plain board.
    EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board()) << c.label;
    // A removed folder leaves no card to rebuild; every other change rebuilds exactly one.
    EXPECT_EQ(cache.last_rebuilt(), c.label == std::string("deal folder removed") ? 0u : 1u) << c.label;
  }
}

// The ids of all cards, column by column in the board's order.
std::vector<std::string> ids_in(const std::string& board_text) {
  std::vector<std::string> ids;
  json::value board = parse_json(board_text);
  for (const auto& [stage, cards] : board.as_object())
    for (const auto& c : cards.as_array()) ids.emplace_back(c.as_object().at("id").as_string());
  return ids;
}

TEST(BoardCache, OneDamagedDealNeverTakesTheBoardDown) {
  Workspace ws;
  BoardCache cache(0);
  ws.write("a", "deal_info.json", info("a", "reviewed"));
  ws.write("b", "deal_info.json", info("b", "reviewed", "spaceship"));
  ws.write("c", "deal_info.json", R"({"id": "c", "stage": )");
  // b's card cannot be built (the lookup refuses its mode), c's record is
  // not JSON: both are left off, a is shown.
  EXPECT_EQ(ids_in(cache.answer(ws.sessions(), lookup)), std::vector<std::string>{"a"});
  tick();
  // b gets a mode the lookup accepts and c a whole record, so both appear in the next answer,
  // while a's parse result is damaged at the same time.
  ws.write("b", "deal_info.json", info("b", "reviewed", "office"));
  ws.write("c", "deal_info.json", info("c", "screening"));
  ws.write("a", "parsed.json", "[{\"doc_type\": \"om\",]");
  // a's parse result is damaged: a is shown from its record alone.
  std::string board = cache.answer(ws.sessions(), lookup);
  // The plain builder reads whole files, so the damaged file is set aside while it builds the
  // expected board from a's record alone, then put back.
  fs::rename(ws.file("a", "parsed.json"), ws.file("a", "parsed.json.aside"));
  EXPECT_EQ(board, ws.plain_board());
  fs::rename(ws.file("a", "parsed.json.aside"), ws.file("a", "parsed.json"));
  // A later stamp, so the repaired file is read again.
  tick();
  ws.write("a", "parsed.json", "[]");
  EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board());
}

TEST(BoardCache, RecordsHoldingNonFiniteTokensAreReadWithNull) {
  Workspace ws;
  BoardCache cache(0);
  // Infinity, NaN and -Infinity appear as bare tokens in these files.
  ws.write("a", "deal_info.json", R"({"id": "a", "asking_price": Infinity, "units": 4, "stage": "reviewed"})");
  ws.write("a", "parsed.json", R"([{"doc_type": "om", "parsed": {"broker_cap_rate": NaN, "unit_count": -Infinity}}])");
  // The cache answers from the files that hold the bare tokens.
  std::string board = cache.answer(ws.sessions(), lookup);
  // The files are rewritten with null in those places and the plain board is built from them; the
  // cache's earlier answer must equal it.
  ws.write("a", "deal_info.json", R"({"id": "a", "asking_price": null, "units": 4, "stage": "reviewed"})");
  ws.write("a", "parsed.json", R"([{"doc_type": "om", "parsed": {"broker_cap_rate": null, "unit_count": null}}])");
  EXPECT_EQ(board, ws.plain_board());
  // The cap rate is written out as null rather than left out.
  EXPECT_NE(board.find(R"("broker_cap_rate":null)"), std::string::npos);
}

TEST(BoardCache, RecentlyChangedFilesAreReadAgain) {
  // Two writes within one tick of the file system's clock can leave every
  // stamp alike; files changed just before a card was built are not trusted.
  Workspace ws;
  BoardCache cache;  // the default margin
  ws.write("a", "deal_info.json", info("a", "reviewed"));
  // The first answer builds the card right after the file was written, within the default margin.
  cache.answer(ws.sessions(), lookup);
  EXPECT_EQ(cache.answer(ws.sessions(), lookup), ws.plain_board());
  // The second answer reads the too-recent file again instead of trusting the card.
  EXPECT_EQ(cache.last_rebuilt(), 1u);
}
