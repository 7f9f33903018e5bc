#pragma once
// Normalising one document into JSON with the model: extraction, the
// extraction prompt, one completion, and decoding of the answer with repair
// of an answer cut off at the end of a list or object.
#include "json/json.hpp"
#include "model/claude_client.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Output budget for a parse: a full rent roll lists every unit and needs the
// most room; a quick parse asks for a short summary.
long long parse_budget(std::string_view doc_type, std::string_view effort);

// Strips surrounding white space and a Markdown code fence around the answer.
// Only a closing fence alone on the last line is dropped; anything after it
// stays, so commentary makes the answer undecodable.
std::string clean_model_answer(std::string_view text);

// Decodes exactly one JSON value, then retries with "}]}", "]}" and "}"
// appended in that order; nullopt when none of the four decodes.
std::optional<json::value> decode_model_json(std::string_view cleaned);

// Parses one stored document into a `ParseResult` (doc_type, parsed,
// source_refs, raw, tokens; the caller adds filename). Blocking: run it on
// a worker thread. Throws the extraction failures of raw_extract.hpp,
// ModelError, or std::runtime_error when the answer is not a JSON object.
json::object parse_document(const std::string& file_path, const std::string& doc_type,
                            ClaudeClient& claude_client,
                            const std::optional<std::string>& page_range = std::nullopt,
                            const std::optional<std::vector<std::string>>& custom_fields = std::nullopt,
                            const std::optional<std::string>& instructions = std::nullopt,
                            const std::string& effort = "full",
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace tolvane
