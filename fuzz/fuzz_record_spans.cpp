// The record file's span reader against the parser: a text it accepts is a
// list the parser reads, element for element and member for member.
#include "json/json.hpp"
#include "json/spans.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tolvane;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "span reader and parser disagree: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // An empty result means the span reader refused the text. Only accepted texts are checked
  // against the parser.
  auto spans = record_list_spans(text);
  if (!spans) return 0;
  json::value whole;
  try {
    whole = parse_json(text);
  } catch (const std::exception&) {
    fail("accepted text the parser refuses");
  }
  // An accepted text must parse as an array with exactly one span per element.
  if (!whole.is_array() || whole.get_array().size() != spans->size()) fail("element count");
  for (std::size_t e = 0; e < spans->size(); ++e) {
    const json::value& v = whole.get_array()[e];
    const ElementSpan& span = (*spans)[e];
    // Each span's text, parsed on its own, must equal the element the whole parse produced.
    if (parse_json(span.text) != v) fail("element text");
    if (span.object != v.is_object()) fail("object flag");
    if (!span.object) continue;
    const json::object& o = v.get_object();
    // Comparing member counts catches a key the span reader lists twice while the parsed object
    // holds it once.
    if (span.members.size() != o.size()) fail("member count (a repeated key accepted?)");
    for (const auto& m : span.members) {
      // The key is wrapped in quotes and parsed so that any escapes in it are decoded before it is
      // looked up.
      json::value key = parse_json("\"" + std::string(m.key) + "\"");
      const json::value* found = find_key(o, key.get_string());
      if (!found || parse_json(m.value) != *found) fail("member value");
    }
  }
  return 0;
}
