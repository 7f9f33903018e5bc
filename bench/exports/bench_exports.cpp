// Times the five export generators on a large synthetic deal.
// Built and run by run.sh; figures go to bench/RESULTS.md by hand.
#include "exporters/exporter.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

using namespace tolvane;

// Reads the whole file into one string before parsing, so the parse sees the full text at once.
static json::value load(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str());
}

// Runs f the given number of times and prints the fastest and the median. The median is the
// element at size/2 after sorting: for the default 5 runs that is index 2, the third fastest, and
// for 4 runs it is also index 2, the upper of the two middle times.
static void measure(const char* label, int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: min %.1f ms, median %.1f ms over %d runs\n", label, ms.front(), ms[ms.size() / 2], runs);
}

int main(int argc, char** argv) {
  // With no deal folder given, the program exits with status 2 and prints nothing.
  if (argc < 2) return 2;
  fs::path d = argv[1];
  // Without a second argument each measurement runs 5 times.
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  json::object analysis = load(d / "analysis.json").as_object();
  json::array parsed = load(d / "parsed.json").as_array();
  json::object assumptions = load(d / "assumptions.json").as_object();
  fs::path out = d / "exports";

  // The lambdas capture the loaded records by reference, so each run reuses the same parsed inputs
  // and writes into the same exports folder.
  measure("model workbook", runs, [&] { generate_model(analysis, out, std::nullopt, &parsed, &assumptions); });
  measure("all five exports", runs, [&] {
    generate_ic_memo(analysis, out);
    generate_model(analysis, out, std::nullopt, &parsed, &assumptions);
    generate_rent_roll_summary(analysis, out, &parsed);
    generate_exec_summary(analysis, out);
    generate_dd_checklist(analysis, out);
  });
  measure("memo PDF", runs, [&] { export_pdf(analysis, out); });
  // The figure covers the whole process, including loading the three records and every run above.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
  std::printf("peak RSS %.0f MB\n", ru.ru_maxrss / 1024.0);
  // Lists whatever the runs left in the exports folder, with each file's size.
  for (auto& e : fs::directory_iterator(out))
    std::printf("  %s %ju bytes\n", e.path().filename().c_str(), static_cast<std::uintmax_t>(e.file_size()));
}
