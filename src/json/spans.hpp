#pragma once
// The elements of a record file's list read as stretches of its text,
// without building their values: to replace some records of a large file
// and copy the others through as they stand.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane {

struct MemberSpan {
  std::string_view key;    // as written between its quotes
  std::string_view value;  // the member's value as written
};

struct ElementSpan {
  std::string_view text;            // the element as written
  bool object = false;              // an object...
  std::vector<MemberSpan> members;  // ...and its own members, in order
};

// The elements of `text` when it is a JSON list written exactly as
// dump_file writes the value parse_json reads from it: two-space
// indentation, ASCII only, the writer's escapes and number forms, no
// repeated key, nesting within the parser's limit. So an element's text
// placed at the same depth of a list written by dump_file is what dump_file
// would write for it. nullopt for any other text, valid JSON or not; its
// reading is then left to the parser.
std::optional<std::vector<ElementSpan>> record_list_spans(std::string_view text);

// The last member named `key` of an element (a key with no escape), if any.
const MemberSpan* member_named(const ElementSpan& e, std::string_view key);

}  // namespace tolvane
