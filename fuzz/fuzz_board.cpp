// The board's selective readers against whole-file parsing: on any
// parsed.json or analysis.json text the card is the same, or both fail.
#include "assess/board_reader.hpp"
#include "assess/portfolio.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

using namespace tolvane;

namespace {

ModeDocTypes lookup(const std::string& mode) {
  if (mode == "multifamily") return {{"t12", "rent_roll", "om"}, {"t12", "rent_roll"}};
  throw std::invalid_argument("Unknown mode: " + mode);
}

std::optional<std::string> card(bool reduced, bool analysis, std::string_view text) {
  try {
    DealFolder d;
    d.deal_info = parse_json(R"({"id": "x", "asking_price": 1200000, "units": null, "documents": []})").as_object();
    // The whole-file side reads as the store does: a record holding the bare
    // tokens NaN or Infinity is read with null in their place.
    if (analysis) d.analysis = reduced ? read_analysis_for_board(text) : parse_record(text, "analysis.json");
    else d.parsed = reduced ? read_parsed_for_board(text) : parse_record(text, "parsed.json");
    return dump_answer(build_pipeline_card(d, lookup));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the file; the rest is its text.
  const bool analysis = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (card(true, analysis, text) != card(false, analysis, text)) {
    std::fprintf(stderr, "the reduced board reader differs from the whole parse\n");
    std::abort();
  }
  return 0;
}
