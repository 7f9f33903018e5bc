#pragma once
// The JSON value type of the whole program and its three text forms.
#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

namespace json = boost::json;

enum class JsonForm {
  Answer,  // compact, non-ASCII as is: HTTP answers
  Event,   // ", " and ": " separators, ASCII only: event-stream payloads
  File,    // two-space indentation, ASCII only, no final line feed: records
};

// Writes `v` in one of the three forms.
std::string dump(const json::value& v, JsonForm form);
inline std::string dump_answer(const json::value& v) { return dump(v, JsonForm::Answer); }
inline std::string dump_event(const json::value& v) { return dump(v, JsonForm::Event); }
// Appends the answer form of `v` to `out` (as dump_answer, without a new string).
void append_answer(std::string& out, const json::value& v);
inline std::string dump_file(const json::value& v) { return dump(v, JsonForm::File); }
// The file form of `v` as it stands at `depth` inside a record (its inner
// lines indented 2 * depth spaces more), handed to `sink` in pieces of about
// 64 KB rather than held whole: for large records written straight to disk.
void dump_file_pieces(const json::value& v, int depth, const std::function<void(std::string_view)>& sink);
// The same text appended to `out`, for values small enough to hold.
void append_file(std::string& out, const json::value& v, int depth);

// Shortest text that reads back as `d`, the way Python prints floats:
// 750.0, 0.05, 1e-07, 1e+16 (NaN and Infinity as Python's json writes them).
std::string real_text(double d);

// Writes a JSON string literal (quotes included) with the usual escapes;
// `ascii_only` escapes every non-ASCII character as \uXXXX (surrogate pairs
// beyond U+FFFF). Invalid UTF-8 bytes become U+FFFD.
void write_string(std::string& out, std::string_view s, bool ascii_only);

// Decodes the UTF-8 sequence at s[i] and advances i past it. An invalid or
// cut sequence yields U+FFFD, consumes one byte and sets ok to false.
char32_t decode_utf8(std::string_view s, size_t& i, bool& ok);

// Parses exactly one JSON value; throws std::runtime_error with the parser's
// message otherwise. A repeated key keeps its first place and its last value.
json::value parse_json(std::string_view text);
// The same, with the value's memory drawn from `sp`: a monotonic resource
// makes reading a large record that is dropped after one request cheap.
json::value parse_json(std::string_view text, json::storage_ptr sp);

// A record written before non-finite numbers were refused may hold the bare
// tokens NaN, Infinity or -Infinity, which are not JSON. Returns the text
// with each such token outside strings replaced by null, or nullopt when the
// text holds none.
std::optional<std::string> null_non_finite_tokens(std::string_view text);

// Parses a stored record as parse_json does; a record that fails only
// because of bare non-finite tokens is read with null in their place, and
// one warning line naming `what` is logged. The next write repairs it.
json::value parse_record(std::string_view text, const std::string& what, json::storage_ptr sp = {});

// Numbers written as literals too large for a double (1e400, a 400-digit
// integer) read as an infinity. Lists each such literal of `text` (valid
// JSON) with where it sits: the member names and list positions from the
// root.
struct NonFiniteLiteral {
  json::array loc;
  std::string literal;
};
std::vector<NonFiniteLiteral> non_finite_literals(std::string_view text);

// One line on the server's console, "WARNING:  <text>".
void log_warning(std::string_view text);

// Small readers that apply a default for an absent or mistyped key.
std::string get_string(const json::object& o, std::string_view key, std::string_view def = "");
const json::value* find_key(const json::object& o, std::string_view key);
// A number of either kind as a double; nullopt when absent, null or not a number.
std::optional<double> get_number(const json::value& v);

}  // namespace tolvane
