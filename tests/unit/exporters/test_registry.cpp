// Export catalogue, lookups, review statuses and the request logic.
#include "exporters/registry.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Each test gets its own temporary tree, named from the process id and the test name, so reruns
// and parallel processes do not share files. Inside it, deal is a session folder and templates is
// a context templates folder, matching the layout that generate_exports and export_deal receive.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("tolvane-reg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // This clears anything left by an earlier crashed run with the same process id and test name
    // before the folders are made again.
    fs::remove_all(root);
    deal = root / "sessions" / "d1";
    templates = root / "context" / "templates";
    fs::create_directories(deal);
    fs::create_directories(templates);
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The stage and the single stage_history entry always carry the same stage. That lets tests tell
  // a stage move, where history goes from 1 to 2 entries, from no move, where it stays at 1.
  // Calling it again overwrites both files.
  void with_analysis(const std::string& stage = "reviewed") {
    write(deal / "analysis.json",
          R"({"deal_data": {"property_name": "Oak Park"}, "sections": {"Red Flags": "1. a"}})");
    write(deal / "deal_info.json", R"({"id": "d1", "mode": "multifamily", "stage": ")" + stage +
                                       R"(", "stage_history": [{"stage": ")" + stage + R"(", "entered": "t"}]})");
  }
  // It re-reads deal_info.json from disk on every call, so checks see what the export functions
  // wrote rather than a cached copy.
  json::object deal_info() { return read_json(deal / "deal_info.json").as_object(); }

  // It counts loader calls. The tests expect 1 for a whole generate_exports run and 0 when
  // deal_info.json is absent.
  int loads = 0;
  // It ignores the deal record it is given and always returns the same single vacancy_rate
  // assumption.
  AssumptionLoader loader = [this](const json::object&) {
    ++loads;
    return parse_json(R"({"vacancy_rate": {"value": 0.05, "source": "mode", "mode_default": 0.05,
                          "firm_default": 0.05}})")
        .as_object();
  };
  fs::path root, deal, templates;
};

// It passes only when f throws ExportRequestError with exactly this status and message. A normal
// return is recorded as a failure, and any other exception type escapes and fails the test.
template <class F>
void expect_error(F f, int status, const std::string& detail) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << detail;
  } catch (const ExportRequestError& e) {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(std::string(e.what()), detail);
  }
}

}  // namespace

// The catalogue order is checked: EXPORT_META iterates as the five EXPORT_TYPES in their order,
// followed by ic-package. Later index checks on list_exports rely on this order.
TEST(ExportCatalogue, OrderPatternsAndRegistry) {
  std::vector<std::string> keys;
  for (auto& [k, m] : EXPORT_META) keys.push_back(k);
  // The IC package follows the five of the default set, which stays as it was.
  std::vector<std::string> listed = EXPORT_TYPES;
  listed.push_back("ic-package");
  EXPECT_EQ(keys, listed);
  EXPECT_EQ(EXPORT_TYPES.size(), 5u);
  EXPECT_EQ(find_export_meta("ic-package")->pattern, "IC_Package");
  // An empty alt_pattern means the type can be found only through its main pattern.
  EXPECT_EQ(find_export_meta("ic-package")->alt_pattern, "");
  EXPECT_NO_THROW(get_generator("ic-package"));
  EXPECT_EQ(find_export_meta("model")->alt_pattern, "_analysis");
  EXPECT_EQ(find_export_meta("ic-memo")->alt_pattern, "_memo");
  EXPECT_EQ(find_export_meta("dd-checklist")->alt_pattern, "");
  // Format names map to export types, while a name that is already a type passes through
  // unchanged, as with dd-checklist.
  EXPECT_EQ(fmt_to_type("excel"), "model");
  EXPECT_EQ(fmt_to_type("word"), "ic-memo");
  EXPECT_EQ(fmt_to_type("dd-checklist"), "dd-checklist");
  for (auto& k : EXPORT_TYPES) EXPECT_NO_THROW(get_generator(k));
  // An unknown type throws std::invalid_argument, whose message the registry functions reuse in
  // their 400 errors.
  try {
    get_generator("pdf");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown export type: pdf");
  }
}

TEST_F(Exports, TemplateAndExportFileLookup) {
  // A folder that does not exist gives nullopt rather than an error.
  EXPECT_EQ(_find_template(root / "missing", ".docx"), std::nullopt);
  write(templates / "letterhead.DOCX", "x");
  write(templates / "model.xlsx", "x");
  // The extension is matched without regard to case: the ".docx" lookup finds letterhead.DOCX.
  EXPECT_EQ(_find_template(templates, ".docx"), templates / "letterhead.DOCX");
  EXPECT_EQ(_find_template(templates, ".xlsx"), templates / "model.xlsx");
  EXPECT_EQ(_find_template(templates, ".pdf"), std::nullopt);

  fs::path ex = deal / "exports";
  // No exports folder exists yet, so the lookup yields nullopt instead of throwing.
  EXPECT_EQ(_find_export_file(ex, "model"), std::nullopt);
  write(ex / "Oak_analysis.xlsx", "x");
  write(ex / "Oak_memo.pdf", "x");
  write(ex / "Oak_dd_checklist.xlsx", "x");  // patterns are case-sensitive
  // The model is found through its alt_pattern "_analysis", and the memo through "_memo" even
  // though the stored file is a PDF. The extension plays no part in this lookup.
  EXPECT_EQ(_find_export_file(ex, "model"), ex / "Oak_analysis.xlsx");
  EXPECT_EQ(_find_export_file(ex, "ic-memo"), ex / "Oak_memo.pdf");
  // The generator names this file "DD_Checklist" (see the generated names below), so the
  // lower-case file on disk does not match.
  EXPECT_EQ(_find_export_file(ex, "dd-checklist"), std::nullopt);
  EXPECT_EQ(_find_export_file(ex, "unknown"), std::nullopt);
}

TEST_F(Exports, ListAndReviewStatus) {
  // A session folder that does not exist is reported as 404 before anything is read.
  expect_error([&] { list_exports(root / "sessions" / "nope"); }, 404, "Deal not found");
  json::array list = list_exports(deal);
  // There is one entry per EXPORT_META key, in catalogue order: index 0 is ic-memo and index 5 is
  // ic-package. Before any generation, each entry is not_generated and draft, with null time and
  // filename.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(dump_answer(list[0]),
            R"({"type":"ic-memo","title":"IC Memo","format":"docx","description":"Full investment committee memo with all analysis sections","status":"not_generated","review_status":"draft","generated_at":null,"filename":null})");
  EXPECT_EQ(dump_answer(list[5]),
            R"({"type":"ic-package","title":"IC Package","format":"docx","description":"Investment committee package: computed underwriting with the formatted analysis","status":"not_generated","review_status":"draft","generated_at":null,"filename":null})");

  expect_error([&] { update_export_status(deal, "pdf", "draft"); }, 400, "Unknown export type: pdf");
  // The allowed statuses appear in the message in alphabetical order.
  expect_error([&] { update_export_status(deal, "model", "approved"); }, 400,
               "Invalid status. Must be one of: analyst_reviewed, draft, ready_for_ic");
  expect_error([&] { update_export_status(root / "sessions" / "nope", "model", "draft"); }, 404, "Deal not found");

  EXPECT_EQ(dump_answer(update_export_status(deal, "dd-checklist", "ready_for_ic")),
            R"({"type":"dd-checklist","review_status":"ready_for_ic"})");
  update_export_status(deal, "ic-memo", "analyst_reviewed");
  // The second update is merged into the same file and does not replace the first. The file is
  // written with two-space indentation.
  EXPECT_EQ(read_file(deal / "export_status.json"),
            "{\n  \"dd-checklist\": \"ready_for_ic\",\n  \"ic-memo\": \"analyst_reviewed\"\n}");
  list = list_exports(deal);
  // Index 4 is dd-checklist. Its review status is kept apart from whether a file exists.
  EXPECT_EQ(list[4].at("review_status"), "ready_for_ic");
  EXPECT_EQ(list[4].at("status"), "not_generated");

  write(deal / "exports" / "Oak_memo.pdf", "x");
  list = list_exports(deal);
  // A stored file that matches the memo's alt pattern is enough to report ic-memo as generated,
  // with the file's name.
  EXPECT_EQ(list[0].at("status"), "generated");
  EXPECT_EQ(list[0].at("filename"), "Oak_memo.pdf");
  std::string at(list[0].at("generated_at").as_string());
  // generated_at is an ISO-8601 time in UTC, with "T" at index 10 and an explicit +00:00 offset.
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_EQ(at[10], 'T');
}

TEST_F(Exports, GenerateAllMovesReviewedDealOnce) {
  // Without analysis.json the call is a 404, even when no types are requested.
  expect_error([&] { generate_exports(deal, templates, {}, loader); }, 404, "No analysis found for deal");
  with_analysis("reviewed");
  expect_error([&] { generate_exports(deal, templates, {"ic-memo", "pdf"}, loader); }, 400,
               "Unknown export type: pdf");
  // The unknown type is rejected before any export is written, so the exports folder is never
  // created.
  EXPECT_FALSE(fs::exists(deal / "exports"));

  // An empty type list means all five EXPORT_TYPES. The assumption loader runs only once for the
  // whole run, not once per export.
  json::object answer = generate_exports(deal, templates, {}, loader);
  EXPECT_EQ(loads, 1);
  const json::array& gen = answer.at("generated").as_array();
  ASSERT_EQ(gen.size(), 5u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < gen.size(); ++i) {
    EXPECT_EQ(gen[i].at("type").as_string(), EXPORT_TYPES[i]);
    std::string name(gen[i].at("filename").as_string());
    names.push_back(name);
    EXPECT_EQ(gen[i].at("size").as_int64(), static_cast<std::int64_t>(fs::file_size(deal / "exports" / name)));
  }
  // Every name replaces the space in "Oak Park" with "_" except the rent roll summary, whose name
  // keeps the space.
  EXPECT_EQ(names, (std::vector<std::string>{"Oak_Park_memo.docx", "Oak_Park_Underwriting_Model.xlsx",
                                             "Oak Park_Rent_Roll_Summary.xlsx", "Oak_Park_Executive_Summary.docx",
                                             "Oak_Park_DD_Checklist.xlsx"}));
  // A deal at stage reviewed moves to exported, and exactly one history entry is appended.
  json::object info = deal_info();
  EXPECT_EQ(info.at("stage"), "exported");
  ASSERT_EQ(info.at("stage_history").as_array().size(), 2u);
  EXPECT_EQ(info.at("stage_history").as_array()[1].at("stage"), "exported");

  // Generating again: the model twice, no new history entry.
  answer = generate_exports(deal, templates, {"model", "model"}, loader);
  // A repeated type is generated twice and listed twice. Because the deal is already exported, no
  // history entry is added.
  EXPECT_EQ(answer.at("generated").as_array().size(), 2u);
  EXPECT_EQ(deal_info().at("stage_history").as_array().size(), 2u);
  // After the writes, no dot-prefixed file may remain in exports.
  for (auto& e : fs::directory_iterator(deal / "exports"))
    EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left behind";
}

TEST_F(Exports, StagesOtherThanReviewedStay) {
  // Only a reviewed deal moves. underwriting and exported stay as they are, each with its single
  // history entry. with_analysis rewrites deal_info.json on every pass.
  for (const char* stage : {"underwriting", "exported"}) {
    SCOPED_TRACE(stage);
    with_analysis(stage);
    generate_exports(deal, templates, {"dd-checklist"}, loader);
    EXPECT_EQ(deal_info().at("stage").as_string(), stage);
    EXPECT_EQ(deal_info().at("stage_history").as_array().size(), 1u);
  }
}

TEST_F(Exports, NoDealRecordMeansNoAssumptions) {
  write(deal / "analysis.json", R"({"deal_data": {"property_name": "Oak"}, "sections": {}})");
  // With analysis.json present but no deal_info.json, the model is still written, and the loader
  // is never called.
  generate_exports(deal, templates, {"model"}, loader);
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(fs::exists(deal / "exports" / "Oak_Underwriting_Model.xlsx"));
}

TEST_F(Exports, DownloadServesStoredFileOrGenerates) {
  // The format is checked before the analysis, so an unknown format is a 400 even on a deal with
  // no analysis.
  expect_error([&] { export_deal(deal, templates, "pdf", loader); }, 400, "Unknown export format: pdf");
  expect_error([&] { export_deal(deal, templates, "word", loader); }, 404, "No analysis found for deal");
  with_analysis("reviewed");
  // "word" resolves to ic-memo. Generating it moves the reviewed deal to exported, just as
  // generate_exports does.
  ExportFile f = export_deal(deal, templates, "word", loader);
  EXPECT_EQ(f.path, deal / "exports" / "Oak_Park_memo.docx");
  EXPECT_EQ(f.media_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(deal_info().at("stage"), "exported");

  // A stored file is served as it is, even the PDF for the memo.
  fs::remove(f.path);
  write(deal / "exports" / "Oak_Park_memo.pdf", "stored");
  f = export_deal(deal, templates, "word", loader);
  EXPECT_EQ(f.path.filename(), "Oak_Park_memo.pdf");
  // The media type follows the requested format, not the stored file's extension.
  EXPECT_EQ(f.media_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(read_file(f.path), "stored");

  // "excel" resolves to the model, which is generated because no stored file matches it.
  f = export_deal(deal, templates, "excel", loader);
  EXPECT_EQ(f.media_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(f.path.filename(), "Oak_Park_Underwriting_Model.xlsx");
}

TEST_F(Exports, PdfAndPreview) {
  // The checks run in this order: type known (400), document type (400), analysis present (404).
  expect_error([&] { export_deal_pdf(deal, "nope"); }, 400, "Unknown export type: nope");
  expect_error([&] { export_deal_pdf(deal, "model"); }, 400, "PDF export only available for document types");
  expect_error([&] { export_deal_pdf(deal, "ic-memo"); }, 404, "No analysis found for deal");
  with_analysis("reviewed");
  ExportFile f = export_deal_pdf(deal, "exec-summary");
  // The exec-summary request produces the memo-named PDF.
  EXPECT_EQ(f.path, deal / "exports" / "Oak_Park_memo.pdf");
  EXPECT_EQ(f.media_type, "application/pdf");
  // A PDF export leaves the stage at reviewed.
  EXPECT_EQ(deal_info().at("stage"), "reviewed");

  expect_error([&] { export_preview_file(deal, "nope"); }, 400, "Unknown export type: nope");
  // A type with no stored file is a 404. Preview never generates anything.
  expect_error([&] { export_preview_file(deal, "model"); }, 404, "Export file not found. Generate it first.");
  // ic-memo finds the PDF just written, through the "_memo" alt pattern.
  EXPECT_EQ(export_preview_file(deal, "ic-memo"), f.path);
}

TEST_F(Exports, WordTemplateFromTheTemplatesFolder) {
  with_analysis("reviewed");
  fs::copy_file(fs::path(TOLVANE_FIXTURES) / "exporters" / "python-docx-blk-paras-and-tables.docx",
                templates / "firm.docx");
  // The third argument is the templates folder. A folder that does not exist yields a document
  // built without a template.
  fs::path plain = get_generator("ic-memo")(gather_inputs(deal, loader), deal / "exports", root / "none");
  auto plain_size = fs::file_size(plain);
  fs::path with_tpl = get_generator("ic-memo")(gather_inputs(deal, loader), deal / "exports", templates);
  // Both runs write the same path, so the second overwrites the first.
  EXPECT_EQ(plain, with_tpl);
  EXPECT_GT(fs::file_size(with_tpl), plain_size + 2000);  // carries the template's content
}
