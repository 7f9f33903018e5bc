#include "store/context.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

using namespace tolvane;

namespace {

// A fresh data directory with the folders the server creates at start.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tolvane-context-" + new_id());
    paths = AppPaths::from_base(root.string());
    fs::create_directories(paths.config_dir);
    for (const char* d : {"examples", "templates", "lessons"})
      fs::create_directories(fs::path(paths.context_dir) / d);
    unsetenv("ANTHROPIC_API_KEY");
  }
  void TearDown() override {
    unsetenv("ANTHROPIC_API_KEY");
    fs::remove_all(root);
  }
  void put(const std::string& rel, const std::string& data) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  unsigned mode_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat((root / rel).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path root;
  AppPaths paths;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(MaskApiKey, KeepsLastFourCharacters) {
  struct Case { const char* key; const char* masked; } cases[] = {
      {"", ""},           {"a", "*"},          {"abcd", "****"},
      {"abcde", "*bcde"}, {"sk-ant-123456", "*********3456"},
      {"ééééé", "*éééé"},  // counted in characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(UploadBaseName, LastComponent) {
  struct Case { const char* client; const char* stored; } cases[] = {
      {"memo.txt", "memo.txt"}, {"reports/q3/memo.txt", "memo.txt"}, {"a/./b.txt/", "b.txt"},
      {"a/.", "a"},             {"../../evil.txt", "evil.txt"},       {"x/..", ".."},
      {"//", ""},               {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_base_name(c.client), c.stored) << c.client;
}

TEST_F(ContextTest, EmptyDataDirectoryWithEnvironmentKey) {
  setenv("ANTHROPIC_API_KEY", "sk-env-key-9876", 1);
  FirmContext ctx = load_context(paths);
  EXPECT_EQ(ctx.api_key, "sk-env-key-9876");
  EXPECT_EQ(dump_answer(config_answer(ctx)),
            "{\"firm_name\":\"\",\"api_key\":\"***********9876\",\"model\":\"claude-sonnet-4-5\","
            "\"assumption_overrides\":{},\"example_excerpts\":[],\"style_instructions\":\"\","
            "\"lessons\":[],\"has_context_files\":false,\"scorecard_weights\":{\"income_quality\":3,"
            "\"expense_risk\":3,\"market_conditions\":3,\"capex_burden\":3,\"returns_profile\":3,"
            "\"broker_reliability\":3},\"template_files\":[]}");
}

TEST_F(ContextTest, ProfileKeyModelAndEnvironmentFallback) {
  setenv("ANTHROPIC_API_KEY", "env-key", 1);
  struct Case {
    const char* profile;
    const char* firm_name;
    const char* key;
    const char* model;
  } cases[] = {
      {R"({"firm_name":"Veltra","api_key":"sk-file","model":"claude-opus-4-5"})", "Veltra", "sk-file",
       "claude-opus-4-5"},
      {R"({"firm_name":"Veltra","api_key":"","model":""})", "Veltra", "env-key", ""},
      {R"({"api_key":"sk-file"})", "", "sk-file", "claude-sonnet-4-5"},
  };
  for (const auto& c : cases) {
    put("config/firm_profile.json", c.profile);
    FirmContext ctx = load_context(paths);
    EXPECT_EQ(ctx.firm_name, c.firm_name) << c.profile;
    EXPECT_EQ(ctx.api_key, c.key) << c.profile;
    EXPECT_EQ(ctx.model, c.model) << c.profile;
  }
  // The environment is read again on every load.
  unsetenv("ANTHROPIC_API_KEY");
  put("config/firm_profile.json", R"({"api_key":""})");
  EXPECT_EQ(load_context(paths).api_key, "");
}

TEST_F(ContextTest, ExamplesStyleTemplatesAndWeights) {
  put("context/examples/b.txt", repeat("é", 10005));
  put("context/examples/a.txt", "");
  put("context/examples/notes.TXT", "upper-case suffix");
  put("context/examples/notes.md", "markdown");
  put("context/style_instructions.txt", "  \n\n ");
  put("context/templates/memo.docx", "x");
  put("context/templates/model.xlsx", "x");
  put("context/templates/book.pdf", "x");
  put("context/templates/old.DOCX", "x");
  put("context/templates/old.doc", "x");
  put("config/assumptions.json", R"({"vacancy_rate":0.07})");
  put("config/scorecard_weights.json", R"({"income_quality":5})");

  FirmContext ctx = load_context(paths);
  ASSERT_EQ(ctx.example_excerpts.size(), 2u);
  EXPECT_EQ(ctx.example_excerpts[0].filename, "a.txt");
  EXPECT_EQ(ctx.example_excerpts[0].excerpt, "");
  EXPECT_EQ(ctx.example_excerpts[1].filename, "b.txt");
  EXPECT_EQ(ctx.example_excerpts[1].excerpt, repeat("é", 10000));
  EXPECT_EQ(ctx.style_instructions, "  \n\n ");
  EXPECT_TRUE(ctx.has_context_files);  // from the empty a.txt alone
  ASSERT_EQ(ctx.template_files.size(), 3u);
  EXPECT_EQ(ctx.template_files[0].filename, "book.pdf");
  EXPECT_EQ(ctx.template_files[0].type, "pdf");
  EXPECT_EQ(ctx.template_files[1].filename, "memo.docx");
  EXPECT_EQ(ctx.template_files[2].type, "xlsx");
  EXPECT_EQ(dump_answer(ctx.assumption_overrides), R"({"vacancy_rate":0.07})");
  EXPECT_EQ(dump_answer(ctx.scorecard_weights), R"({"income_quality":5})");
}

TEST_F(ContextTest, HasContextFilesSources) {
  EXPECT_FALSE(load_context(paths).has_context_files);
  put("context/style_instructions.txt", " \n\t ");
  EXPECT_FALSE(load_context(paths).has_context_files);
  put("context/style_instructions.txt", " terse ");
  EXPECT_TRUE(load_context(paths).has_context_files);
  fs::remove(root / "context/style_instructions.txt");
  save_lesson(join_path(paths.context_dir, "lessons"), "general", "c", "o", "n");
  EXPECT_TRUE(load_context(paths).has_context_files);
}

TEST_F(ContextTest, LessonsSavedAndLoadedInFileNameOrder) {
  const std::string dir = join_path(root.string(), "context/new/lessons");  // created on demand
  Lesson saved = save_lesson(dir, "Red Flags", "Always check insurance", "old", "new");
  EXPECT_EQ(saved.id.size(), 8u);
  json::value stored = read_json(fs::path(dir) / (saved.id + ".json"));
  EXPECT_EQ(dump_answer(stored), dump_answer(saved.to_json()));
  EXPECT_EQ(stored.as_object().begin()->key(), "id");

  put("context/new/lessons/00000000.json", R"({"id":"00000000","correction":"first"})");
  put("context/new/lessons/ffffffff.json", R"({"id":"ffffffff","correction":"last"})");
  put("context/new/lessons/readme.txt", "not a lesson");
  auto lessons = load_lessons(dir);
  ASSERT_EQ(lessons.size(), 3u);
  EXPECT_EQ(lessons[0].correction, "first");
  EXPECT_EQ(lessons[1].correction, "Always check insurance");
  EXPECT_EQ(lessons[1].category, "Red Flags");
  EXPECT_EQ(lessons[2].correction, "last");
  EXPECT_TRUE(load_lessons(join_path(root.string(), "missing")).empty());
}

TEST_F(ContextTest, MalformedFilesFailTheLoadAndStayUntouched) {
  struct Case { const char* rel; const char* content; } cases[] = {
      {"config/firm_profile.json", "{\"firm_name\": "},
      {"config/assumptions.json", "[1, 2]"},
      {"config/scorecard_weights.json", "not json"},
      {"config/firm_profile.json", R"({"api_key": 12})"},
      {"context/lessons/a.json", "{"},
  };
  for (const auto& c : cases) {
    put(c.rel, c.content);
    EXPECT_THROW(load_context(paths), std::runtime_error) << c.rel;
    EXPECT_THROW(save_profile(paths, "F", "k", "m", std::nullopt), std::runtime_error) << c.rel;
    EXPECT_EQ(read_file(root / c.rel), c.content);
    fs::remove(root / c.rel);
  }
  EXPECT_FALSE(file_exists(root / "config/firm_profile.json"));
  // A folder where a text example or a lesson file is expected.
  for (const char* rel : {"context/examples/dir.txt", "context/lessons/dir.json"}) {
    fs::create_directories(root / rel);
    EXPECT_THROW(load_context(paths), std::runtime_error) << rel;
    fs::remove(root / rel);
  }
  EXPECT_NO_THROW(load_context(paths));
}

// An example saved in another encoding is read, its stray bytes as U+FFFD
// (counted as characters for the excerpt's cap), and left as it is on disk.
TEST_F(ContextTest, ExampleTextThatIsNotUtf8IsReadWithReplacementCharacters) {
  const std::string bytes = "caf\xe9 \xff\xfe ok";
  put("context/examples/legacy.txt", bytes);
  put("context/style_instructions.txt", "Plain \x97 style");
  FirmContext ctx = load_context(paths);
  ASSERT_EQ(ctx.example_excerpts.size(), 1u);
  EXPECT_EQ(ctx.example_excerpts[0].excerpt, "caf\uFFFD \uFFFD\uFFFD ok");
  EXPECT_EQ(ctx.style_instructions, "Plain \uFFFD style");
  EXPECT_EQ(read_file(root / "context/examples/legacy.txt"), bytes);
  put("context/examples/legacy.txt", std::string(10005, '\xff'));
  EXPECT_EQ(load_context(paths).example_excerpts[0].excerpt, repeat("\uFFFD", 10000));
}

TEST_F(ContextTest, SaveProfileKeepsMaskedKeyAndWritesOwnerOnly) {
  put("config/firm_profile.json", R"({"firm_name":"Old","api_key":"sk-secret-1234","model":"m"})");
  ::chmod((root / "config/firm_profile.json").c_str(), 0644);
  put("config/assumptions.json", R"({"vacancy_rate":0.07})");

  // Posting back what the configuration answer shows keeps the stored key.
  std::string shown = get_string(config_answer(load_context(paths)), "api_key");
  EXPECT_EQ(shown, "**********1234");
  save_profile(paths, "Veltra", shown, "claude-opus-4-5", std::nullopt);
  EXPECT_EQ(read_file(root / "config/firm_profile.json"),
            "{\n  \"firm_name\": \"Veltra\",\n  \"api_key\": \"sk-secret-1234\",\n"
            "  \"model\": \"claude-opus-4-5\"\n}");
  EXPECT_EQ(mode_of("config/firm_profile.json"), 0600u);
  EXPECT_EQ(read_file(root / "config/assumptions.json"), R"({"vacancy_rate":0.07})");

  // An empty key is stored as empty, and the environment takes over.
  setenv("ANTHROPIC_API_KEY", "env-key-5555", 1);
  save_profile(paths, "Veltra", "", "m", json::object{});
  EXPECT_EQ(get_string(read_json(root / "config/firm_profile.json").as_object(), "api_key"), "");
  EXPECT_EQ(load_context(paths).api_key, "env-key-5555");
  EXPECT_EQ(read_file(root / "config/assumptions.json"), "{}");

  // The masked environment key posted back keeps the stored key empty.
  save_profile(paths, "Veltra", mask_api_key("env-key-5555"), "m", std::nullopt);
  EXPECT_EQ(get_string(read_json(root / "config/firm_profile.json").as_object(), "api_key"), "");

  // A new key replaces the old one; the file stays owner-only.
  save_profile(paths, "Veltra", "sk-new-0000", "m", json::object{{"hold_period_years", 7}});
  EXPECT_EQ(load_context(paths).api_key, "sk-new-0000");
  EXPECT_EQ(mode_of("config/firm_profile.json"), 0600u);
  EXPECT_EQ(read_file(root / "config/assumptions.json"), "{\n  \"hold_period_years\": 7\n}");
  // No temporary file is left beside it.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(paths.config_dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"assumptions.json", "firm_profile.json"}));
}

TEST_F(ContextTest, ContextFileUploads) {
  EXPECT_EQ(save_context_file(paths, "examples", "reports/q3/memo.txt", "hello"), "memo.txt");
  EXPECT_EQ(read_file(root / "context/examples/memo.txt"), "hello");
  EXPECT_EQ(save_context_file(paths, "templates", "../../../evil.docx", "t"), "evil.docx");
  EXPECT_TRUE(file_exists(root / "context/templates/evil.docx"));
  EXPECT_EQ(save_context_file(paths, "examples", "memo.txt", "again"), "memo.txt");
  EXPECT_EQ(read_file(root / "context/examples/memo.txt"), "again");

  try {
    save_context_file(paths, "lessons", "x.json", "{}");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "context_type must be 'examples' or 'templates'");
  }
  for (const char* bad : {"", "/", "a/..", "./."})
    EXPECT_THROW(save_context_file(paths, "examples", bad, "x"), std::runtime_error) << bad;
  EXPECT_FALSE(file_exists(root / "context/lessons/x.json"));
  EXPECT_FALSE(file_exists(root / "context/examples/.."));

  save_style(paths, "");
  EXPECT_EQ(read_file(root / "context/style_instructions.txt"), "");
  save_scorecard_weights(paths, json::object{{"anything", 9}});
  EXPECT_EQ(dump_answer(load_context(paths).scorecard_weights), R"({"anything":9})");
}
