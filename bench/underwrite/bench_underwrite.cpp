// Times the underwriting engine on the 5,000-unit deal of make_deal.py:
// the whole answer (year 1, pro forma, returns, debt, four scenarios, both
// sensitivity grids, document checks, figure check); the document checks
// alone; and what a GET does besides file reads: parse the three records,
// compute, write the answer text.
// Usage: bench_underwrite <deal folder> [benchmark flags]
#include "modes/assumptions.hpp"
#include "underwrite/checks.hpp"
#include "underwrite/documents.hpp"
#include "underwrite/underwrite.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace tolvane;

namespace {

std::string g_dir;

std::string slurp(const std::string& name) {
  std::ifstream in(g_dir + "/" + name);
  if (!in) throw std::runtime_error("cannot read " + g_dir + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Deal {
  std::string deal_text = slurp("deal_info.json"), parsed_text = slurp("parsed.json"),
              analysis_text = slurp("analysis.json");
  json::object deal = parse_json(deal_text).as_object();
  json::array parsed = parse_json(parsed_text).as_array();
  json::object analysis = parse_json(analysis_text).as_object();
  json::object assumptions = deal_effective_assumptions(deal, {});
  json::object none;
};

const Deal& deal() {
  static const Deal d;
  return d;
}

json::object answer(const json::object& deal_info, const json::array& parsed, const json::object& assumptions,
                    const json::object& analysis) {
  static const json::object none;
  return uw::underwrite(
      uw::UnderwriteIn{deal_info, parsed, assumptions, none, none, &analysis, std::nullopt, uw::Date{2025, 6, 1}});
}

void BM_Engine(benchmark::State& state) {
  const Deal& d = deal();
  for (auto _ : state) {
    json::object r = answer(d.deal, d.parsed, d.assumptions, d.analysis);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DocumentChecks(benchmark::State& state) {
  const Deal& d = deal();
  for (auto _ : state) {
    uw::Documents docs = uw::read_documents(d.parsed);
    auto checks = uw::document_checks(docs, uw::Date{2024, 12, 31}, 5000.0);
    benchmark::DoNotOptimize(checks);
  }
}

void BM_ParseComputeAnswer(benchmark::State& state) {
  const Deal& d = deal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // As the route reads them: the two large records into one monotonic resource.
    json::monotonic_resource arena;
    json::storage_ptr sp(&arena);
    json::object deal_info = parse_json(d.deal_text).as_object();
    json::value parsed = parse_json(d.parsed_text, sp);
    json::value analysis = parse_json(d.analysis_text, sp);
    json::object assumptions = deal_effective_assumptions(deal_info, {});
    std::string text = dump_answer(answer(deal_info, parsed.as_array(), assumptions, analysis.as_object()));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["parsed_json_bytes"] = static_cast<double>(d.parsed_text.size());
}

}  // namespace

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentChecks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseComputeAnswer)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <deal folder> [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  argv[1] = argv[0];
  ++argv;
  --argc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
