/*
 * Turns one stored document into parsed JSON with a single model call. The steps are raw
 * extraction, flattening to text, the prompt, and a completion within a budget chosen by type and
 * effort. The answer is then cleaned of a code fence and decoded, repairing a cut-off end if
 * needed. Only a JSON object is accepted. Its `_source_refs` key is moved out beside the parsed
 * data, and the raw extract and token counts go into the result too.
 */
#include "ingest/parse_document.hpp"

#include "ingest/raw_extract.hpp"
#include "prompts/parse_prompt.hpp"
#include "text/text.hpp"

#include <stdexcept>

namespace tolvane {

long long parse_budget(std::string_view doc_type, std::string_view effort) {
  // The rent-roll case is checked first, so it applies only to full effort: ("rent_roll","quick")
  // gives 8192, and ("invoice","full") gives 16384.
  if (doc_type == "rent_roll" && effort == "full") return 32768;
  if (effort == "quick") return 8192;
  return 16384;
}

std::string clean_model_answer(std::string_view text) {
  std::string t = trim(text);
  if (t.rfind("```", 0) != 0) return t;
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n' and keeps empty lines; text without a line feed yields one line.
  for (;;) {
    size_t nl = t.find('\n', start);
    lines.emplace_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The text starts with ```, so `lines` holds at least the fence line here. For example,
  // "```json\n{\"a\":1}\n```" leaves just "{\"a\":1}".
  lines.erase(lines.begin());  // opening fence with its language tag
  if (!lines.empty() && trim(lines.back()) == "```") lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

std::optional<json::value> try_decode(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.allow_invalid_utf8 = false;
  // Extraction answers nest deeper than the parser's default limit of 32.
  opt.max_depth = 1000;
  // Any parse error, invalid UTF-8 included, becomes nullopt instead of an exception.
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// once.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<json::value> decode_model_json(std::string_view cleaned) {
  if (auto v = try_decode(cleaned)) return v;
  // An answer cut off at the budget is rescued only at these boundaries:
  // inside a list element object, inside a list, or at the top level.
  for (std::string_view suffix : {"}]}", "]}", "}"}) {
    std::string attempt(cleaned);
    attempt += suffix;
    // For example, '{"units":[{"id":1' decodes only with "}]}" appended, and '{"units":[{"id":1}'
    // only with "]}". A cut inside a string or after a comma is not rescued.
    if (auto v = try_decode(attempt)) return v;
  }
  return std::nullopt;
}

json::object parse_document(const std::string& file_path, const std::string& doc_type,
                            ClaudeClient& claude_client, const std::optional<std::string>& page_range,
                            const std::optional<std::vector<std::string>>& custom_fields,
                            const std::optional<std::string>& instructions, const std::string& effort,
                            const std::atomic<bool>* cancel) {
  json::value raw = extract_raw(file_path, page_range);
  std::string flat = raw_to_text(raw);
  std::string prompt = build_parse_prompt(doc_type, flat, custom_fields.value_or(std::vector<std::string>{}),
                                          instructions.value_or(""), effort);
  Completion answer = claude_client.complete(prompt, parse_budget(doc_type, effort), cancel);

  std::string cleaned = clean_model_answer(answer.text);
  std::optional<json::value> decoded = decode_model_json(cleaned);
  // An array or scalar answer is rejected just like undecodable text.
  if (!decoded || !decoded->is_object()) {
    throw std::runtime_error("Failed to parse " + doc_type + " output as JSON (got " +
                             std::to_string(char_count(cleaned)) + " chars, " +
                             std::to_string(answer.output_tokens) +
                             " tokens). The document may be too large for a single parse call.");
  }
  json::object parsed = std::move(decoded->get_object());
  // When `_source_refs` is absent, the result still carries the key, holding an empty object.
  json::value source_refs = json::object();
  if (auto it = parsed.find("_source_refs"); it != parsed.end()) {
    source_refs = it->value();
    parsed.stable_erase(it);  // the remaining keys keep their order
  }
  json::object result;
  result["doc_type"] = doc_type;
  result["parsed"] = std::move(parsed);
  result["source_refs"] = std::move(source_refs);
  result["raw"] = std::move(raw);
  result["tokens"] = json::object{{"input", answer.input_tokens}, {"output", answer.output_tokens}};
  return result;
}

}  // namespace tolvane
