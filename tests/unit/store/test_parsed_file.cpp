#include "store/parsed_file.hpp"

#include "store/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tolvane;

namespace {

class ParsedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("tolvane-parsed-" + new_id())).string();
    fs::create_directories(dir);
    file = dir + "/parsed.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string text() const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static ParsedFile::NewRecord record(const std::string& name, json::object o) {
    o["filename"] = name;
    return {name, [o](const ParsedFile::Sink& sink) { dump_file_pieces(o, 1, sink); }};
  }
  static json::object with_name(const std::string& name, json::object o) {
    o["filename"] = name;
    return o;
  }
  std::string dir, file;
};

const json::object MODEL_RR{{"doc_type", "rent_roll"}, {"parsed", json::object{{"total_units", 2}}}, {"raw", "x"}};
const json::object IMPORTED_RR{{"doc_type", "rent_roll"},
                               {"parsed", json::object{{"total_units", 3}}},
                               {"import", json::object{{"method", "import"}}}};
const json::object OM{{"doc_type", "om"}, {"parsed", json::object{{"asking_price", 1.5}}}};

// Whatever form the stored file is in (the writer's own, which is copied
// through, or one the parser must read), the new file is what writing the
// merged list whole gives: the other files' records kept in order, each
// new record's file name dropped, the new records at the end, the last of a
// name only.
TEST_F(ParsedFileTest, TheNewFileIsTheMergedListWrittenWhole) {
  const json::array stored{with_name("om.pdf", OM), with_name("rr.xlsx", MODEL_RR), with_name("t12.csv", OM),
                           with_name("rr.xlsx", IMPORTED_RR)};
  const std::vector<ParsedFile::NewRecord> records{record("rr.xlsx", IMPORTED_RR), record("new.csv", OM),
                                                   record("rr.xlsx", MODEL_RR)};
  const json::array expected{with_name("om.pdf", OM), with_name("t12.csv", OM), with_name("new.csv", OM),
                             with_name("rr.xlsx", MODEL_RR)};
  struct Case {
    const char* what;
    std::optional<std::string> stored;
  } cases[] = {
      {"no file", std::nullopt},
      {"an empty list", "[]"},
      {"the writer's form, copied through", dump_file(stored)},
      // Compact: left to the parser.
      {"another form, read whole", dump_answer(stored)},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.stored) write_file_atomic(file, *c.stored);
    ParsedFile(dir, {}).replace(records);
    const bool had_records = c.stored && *c.stored != "[]";
    const json::array only_new{with_name("new.csv", OM), with_name("rr.xlsx", MODEL_RR)};
    EXPECT_EQ(text(), dump_file(had_records ? expected : only_new)) << c.what;
  }
  // No new record leaves the others as they were, an empty list as "[]".
  write_file_atomic(file, dump_file(stored));
  ParsedFile(dir, {}).replace({});
  EXPECT_EQ(text(), dump_file(stored));
  write_file_atomic(file, dump_file(json::array{with_name("rr.xlsx", MODEL_RR)}));
  ParsedFile(dir, {}).replace({record("rr.xlsx", MODEL_RR)});
  ParsedFile(dir, {}).replace({});
  EXPECT_EQ(text(), dump_file(json::array{with_name("rr.xlsx", MODEL_RR)}));
}

TEST_F(ParsedFileTest, TheModelReadingIsTheFirstRecordOfTheNameNoImportWrote) {
  const json::array stored{with_name("rr.xlsx", IMPORTED_RR), with_name("om.pdf", OM), with_name("rr.xlsx", MODEL_RR),
                           with_name("rr.xlsx", OM)};
  for (const std::string& form : {dump_file(stored), dump_answer(stored) + " "}) {
    write_file_atomic(file, form);
    ParsedFile f(dir, {"rr.xlsx", "none.csv"});
    const json::object* rr = f.model_reading("rr.xlsx");
    ASSERT_NE(rr, nullptr) << form.size();
    EXPECT_EQ(rr->at("parsed"), MODEL_RR.at("parsed"));
    EXPECT_EQ(f.model_reading("none.csv"), nullptr);
    EXPECT_EQ(f.model_reading("om.pdf"), nullptr) << "only the files asked for";
  }
}

TEST_F(ParsedFileTest, AFileChangedInPlaceByAnotherProgramIsNotCopiedFrom) {
  const std::string before = dump_file(json::array{with_name("om.pdf", OM), with_name("rr.xlsx", MODEL_RR)});
  write_file_atomic(file, before);
  ParsedFile f(dir, {});
  std::string changed = before;
  changed[changed.find("1.5")] = '7';
  changed += "\n";
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);  // in place, not replaced
    out << changed;
  }
  EXPECT_THROW(std::move(f).replace({record("rr.xlsx", IMPORTED_RR)}), std::runtime_error);
  EXPECT_EQ(text(), changed);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "parsed.json");
}

TEST_F(ParsedFileTest, AFileThatIsNoListIsRefused) {
  for (const char* stored : {"{}", "[1, ", "not json"}) {
    write_file_atomic(file, stored);
    EXPECT_THROW(ParsedFile(dir, {}), std::runtime_error) << stored;
    EXPECT_EQ(text(), stored);
  }
}

}  // namespace
