// Runs one piece of request work in-process, for instruction profiles
// (valgrind --tool=callgrind) of exactly what an endpoint does, without the
// event loop:
//   profile_driver export DATA_DIR DEAL_ID      generate-exports {"types": ["model"]}
//   profile_driver preview FILE [plain|fast]    raw-preview answer of a document
//   profile_driver board DATA_DIR [times]       GET /api/pipeline answer, `times` in a row
//   profile_driver board-plain DATA_DIR         the board with every file parsed whole
//   profile_driver read-only FILE times [pause_ms]
//                                               the file read `times` over, each after a
//                                               pause (an idle machine lets its CPUs sleep)
//   profile_driver import FILE DIR [times]      the import's stages, timed: reading the
//                                               file, the importer, and the rewrite of
//                                               DIR/parsed.json with the record
// Built with cmake -DTOLVANE_BENCH=ON, target profile_driver.
#include "assess/board_cache.hpp"
#include "exporters/registry.hpp"
#include "importer/importer.hpp"
#include "ingest/raw_extract.hpp"
#include "store/parsed_file.hpp"
#include "modes/assumptions.hpp"
#include "modes/modes.hpp"
#include "store/context.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>

using namespace tolvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: profile_driver export|preview|board|import|read-only|import-only|write-only ...\n");
    return 2;
  }
  std::string what = argv[1];
  if (what == "export" && argc >= 4) {
    AppPaths paths = AppPaths::from_base(argv[2]);
    fs::path folder = fs::path(paths.sessions_dir) / argv[3];
    json::object answer = generate_exports(folder, fs::path(paths.context_dir) / "templates", {"model"},
                                           [&](const json::object& deal) {
                                             FirmContext ctx = load_context(paths);
                                             return deal_effective_assumptions(deal, ctx.assumption_overrides);
                                           });
    std::printf("%s\n", dump_answer(answer).c_str());
    return 0;
  }
  if (what == "import-only") {
    // The importer alone, over a workbook read once.
    json::value raw = extract_table_source(argv[2]);
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      json::value copy = raw;
      auto t0 = std::chrono::steady_clock::now();
      importer::ImportedRecord record = importer::import_record(std::move(copy), "rent_roll", "x.xlsx");
      std::printf("import %.2f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return 0;
  }
  if (what == "write-only") {
    // The record's file form written to memory, over one import.
    importer::ImportedRecord record = importer::import_record(extract_table_source(argv[2]), "rent_roll", "x.xlsx");
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      std::size_t bytes = 0;
      auto t0 = std::chrono::steady_clock::now();
      record.write_file(1, [&](std::string_view t) { bytes += t.size(); });
      std::printf("write %.2f ms (%zu bytes)\n",
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), bytes);
    }
    return 0;
  }
  if (what == "read-only") {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const int pause_ms = argc > 4 ? std::atoi(argv[4]) : 0;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
      auto t0 = std::chrono::steady_clock::now();
      json::value raw = extract_table_source(argv[2]);
      std::printf("read %.2f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return 0;
  }
  if (what == "preview") {
    // With a mode word, the answer also goes to stderr: "plain" builds it
    // through JSON values (dump_answer(extract_raw)), "fast" as the route does.
    const bool plain = argc > 3 && std::strcmp(argv[3], "plain") == 0;
    std::string text = plain ? dump_answer(extract_raw(argv[2])) : extract_raw_answer(argv[2]);
    if (argc > 3) std::fwrite(text.data(), 1, text.size(), stderr);
    std::printf("%zu bytes\n", text.size());
    return 0;
  }
  if (what == "board-plain") {
    // The board as it was built before the per-deal cache: every file of
    // every deal parsed whole.
    AppPaths paths = AppPaths::from_base(argv[2]);
    ModeDocTypesLookup lookup = [](const std::string& name) {
      ModeConfig mode = get_mode(name);
      return ModeDocTypes{mode.supported_doc_types, mode.required_doc_types};
    };
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths.sessions_dir))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    json::object board = empty_pipeline();
    auto read_if = [](const fs::path& p) -> std::optional<json::value> {
      if (!file_exists(p)) return std::nullopt;
      return read_json(p);
    };
    for (const auto& n : names) {
      fs::path dir = fs::path(paths.sessions_dir) / n;
      if (!file_exists(dir / "deal_info.json")) continue;
      DealFolder d;
      d.deal_info = read_json(dir / "deal_info.json").as_object();
      d.parsed = read_if(dir / "parsed.json");
      d.analysis = read_if(dir / "analysis.json");
      d.scorecard_cache = read_if(dir / "scorecard_cache.json");
      add_to_pipeline(board, d, lookup);
    }
    std::printf("%zu bytes\n", dump_answer(board).size());
    return 0;
  }
  if (what == "import" && argc >= 4) {
    const std::string file = argv[2];
    const fs::path parsed_file = fs::path(argv[3]) / "parsed.json";
    const int times = argc > 4 ? std::atoi(argv[4]) : 5;
    // The server's allocator settings (src/http/server.cpp), so the stages
    // cost what they cost there.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::time_point a, clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    const std::string name = fs::path(file).filename().string();
    for (int i = 0; i < times; ++i) {
      // As the import route does it: parsed.json scanned first, the file
      // read and imported, then parsed.json replaced.
      auto t0 = clock::now();
      ParsedFile stored(parsed_file.parent_path().string(), {name});
      auto t1 = clock::now();
      json::value raw = extract_table_source(file);
      auto t2 = clock::now();
      importer::ImportedRecord record = importer::import_record(std::move(raw), "rent_roll", name);
      auto t3 = clock::now();
      std::move(stored).replace({{name, [&](const auto& sink) { record.write_file(1, sink); }}});
      auto t4 = clock::now();
      std::printf("scan old %.1f  read %.1f  import %.1f  write and flush %.1f (%ju bytes)  total %.1f ms\n", ms(t0, t1),
                  ms(t1, t2), ms(t2, t3), ms(t3, t4), static_cast<std::uintmax_t>(fs::file_size(parsed_file)),
                  ms(t0, t4));
    }
    return 0;
  }
  if (what == "board") {
    AppPaths paths = AppPaths::from_base(argv[2]);
    int times = argc > 3 ? std::atoi(argv[3]) : 1;
    BoardCache cache;
    ModeDocTypesLookup lookup = [](const std::string& name) {
      ModeConfig mode = get_mode(name);
      return ModeDocTypes{mode.supported_doc_types, mode.required_doc_types};
    };
    std::size_t bytes = 0;
    for (int i = 0; i < times; ++i) bytes = cache.answer(paths.sessions_dir, lookup, 1).size();
    std::printf("%zu bytes, %zu cards rebuilt by the last board\n", bytes, cache.last_rebuilt());
    return 0;
  }
  return 2;
}
