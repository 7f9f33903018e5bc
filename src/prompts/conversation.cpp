/*
 * Assembles the smaller prompts as plain strings. Each builder turns the firm context, the edits,
 * the parsed documents or the pins into text blocks, uses a fixed sentence in place of any empty
 * block, and then concatenates the blocks around the caller's text. Single JSON values are printed
 * with display_form. Parsed objects are printed with _format_parsed, which recurses one
 * indentation level per nested object. An absent member falls back to a placeholder such as "?" or
 * "Unknown" rather than failing.
 */
#include "prompts/conversation.hpp"

#include "prompts/display.hpp"
#include "text/text.hpp"

namespace tolvane {

namespace {

// The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty vector
// gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Display form of a member, or `missing` when the key is absent.
std::string member_or(const json::object& o, std::string_view key, std::string_view missing) {
  // A key that is present but null is not treated as missing: display_form prints it as "None".
  const json::value* v = find_key(o, key);
  return v ? display_form(*v) : std::string(missing);
}

}  // namespace

std::string build_rewrite_prompt(std::string_view full_text, const std::vector<std::string>& sections,
                                 const json::array& edits, const FirmContext& context,
                                 std::string_view computed_figures) {
  const std::string firm_name =
      context.firm_name.empty() ? "a CRE underwriting firm" : context.firm_name;
  const std::string style =
      context.style_instructions.empty() ? "Use clear, professional tone." : context.style_instructions;

  // One vector, parts, is reused for the excerpts, the lessons and the edits. Each block is joined
  // into its own string before parts is cleared.
  std::vector<std::string> parts;
  for (const auto& e : context.example_excerpts) parts.push_back("[" + e.filename + "]\n" + e.excerpt);
  const std::string excerpt_text = parts.empty() ? "No example outputs provided." : join(parts, "\n---\n");

  parts.clear();
  for (const auto& l : context.lessons) parts.push_back("- " + l.correction);
  const std::string lessons_text = parts.empty() ? "No prior corrections." : join(parts, "\n");

  parts.clear();
  for (const auto& item : edits) {
    if (!item.is_object()) continue;
    const json::object& e = item.as_object();
    // Each edit becomes one line, such as "- rent: changed 1200 → 1250 (in Income)". A missing
    // field reads "text", and a missing old or new value reads "?".
    std::string line = "- " + member_or(e, "field", "text") + ": changed " +
                       member_or(e, "old_value", "?") + " \u2192 " + member_or(e, "new_value", "?");
    const json::value* section = find_key(e, "section");
    // The suffix is added only when section is truthy, so null, "" or 0 leave the line without it.
    if (section && truthy(*section)) line += " (in " + display_form(*section) + ")";
    parts.push_back(std::move(line));
  }
  const std::string edits_text = parts.empty() ? "No specific edits." : join(parts, "\n");

  const std::string scope = sections.empty() ? "the entire analysis" : join(sections, ", ");

  std::string out;
  out += "You are a senior CRE analyst at " + firm_name + ".\n\n";
  out += "## Style\n" + style + "\n\n";
  out += "## Example outputs from this firm\n" + excerpt_text + "\n\n";
  out += "## Prior corrections to learn from\n" + lessons_text + "\n\n";
  out += "## Current analysis\n";
  out += full_text;
  out += "\n\n";
  // When computed_figures is empty the whole section is left out, so an ungrounded rewrite has no
  // empty heading.
  if (!computed_figures.empty()) {
    out += "## Computed figures\n";
    out += computed_figures;
    out += "\n\n";
  }
  out += "## Analyst corrections\nThe analyst made the following edits:\n" + edits_text + "\n\n";
  out += "## Task\nRewrite " + scope +
         " to incorporate the analyst's corrections. Ensure numerical consistency throughout "
         "\u2014 if a value was changed, update all references to it. Maintain the same markdown "
         "structure (## section headers). Match the firm's style and tone.\n\n"
         "Return ONLY the rewritten sections as markdown. Keep ## headers.";
  return out;
}

// prior_text is inserted even when it is empty, which leaves the "Prior analysis:" heading
// followed directly by the blank lines.
std::string build_followup_prompt(std::string_view prior_text, std::string_view message) {
  std::string out = "Prior analysis:\n";
  out += prior_text;
  out += "\n\nFollow-up question:\n";
  out += message;
  return out;
}

// A nested object adds its already-joined block as a single entry of lines, and the final join
// still puts each of its lines on a row of its own. An empty nested object adds "", which becomes
// a blank line after its key.
std::string _format_parsed(const json::object& parsed, int indent) {
  const std::string prefix(static_cast<std::size_t>(indent) * 2, ' ');
  std::vector<std::string> lines;
  for (const auto& [key, value] : parsed) {
    if (value.is_object()) {
      lines.push_back(prefix + std::string(key) + ":");
      lines.push_back(_format_parsed(value.as_object(), indent + 1));
    } else if (value.is_array() && !value.as_array().empty() && value.as_array()[0].is_object()) {
      const json::array& list = value.as_array();
      lines.push_back(prefix + std::string(key) + ": (" + std::to_string(list.size()) + " items)");
      // At most five elements are printed. A list of 8 shows five, then "... and 3 more".
      for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
        if (list[i].is_object())
          lines.push_back(_format_parsed(list[i].as_object(), indent + 1));
        else  // a stray non-object element: shown on its own line, one level deeper
          lines.push_back(prefix + "  " + display_form(list[i]));
      }
      if (list.size() > 5)
        lines.push_back(prefix + "  ... and " + std::to_string(list.size() - 5) + " more");
    } else {
      lines.push_back(prefix + std::string(key) + ": " + display_form(value));
    }
  }
  return join(lines, "\n");
}

std::string build_doc_chat_prompt(const json::object& deal_info, const json::array& parsed_docs,
                                  std::string_view message, const json::array& pins,
                                  std::string_view active_doc) {
  const std::string property_name = member_or(deal_info, "property_name", "Unknown");

  std::vector<std::string> blocks;
  for (const auto& item : parsed_docs) {
    if (!item.is_object()) continue;
    const json::object& doc = item.as_object();
    // Each document is a block headed by its upper-cased doc_type. A document with no "parsed"
    // member gets the heading alone.
    std::string block = "--- " + to_upper(member_or(doc, "doc_type", "unknown")) + " ---\n";
    const json::value* parsed = find_key(doc, "parsed");
    if (parsed && parsed->is_object())
      block += _format_parsed(parsed->as_object(), 0);
    else if (parsed)  // a document the model answered with a bare list or value
      block += display_form(*parsed);
    blocks.push_back(std::move(block));
  }
  const std::string docs_text = blocks.empty() ? "(No documents parsed yet)" : join(blocks, "\n\n");

  std::string active_text;
  if (!active_doc.empty()) active_text = "\nThe user is currently viewing: " + std::string(active_doc);

  std::string pin_text;
  if (!pins.empty()) {
    std::vector<std::string> lines;
    for (const auto& item : pins) {
      // A non-object pin is read through this shared empty object, so it still produces a line of
      // placeholders: "- ?.?: ?".
      static const json::object empty;
      const json::object& p = item.is_object() ? item.as_object() : empty;
      lines.push_back("- " + member_or(p, "doc_type", "?") + "." + member_or(p, "field", "?") + ": " +
                      member_or(p, "value", "?"));
    }
    pin_text = "\nThe user has pinned these values for reference:\n" + join(lines, "\n");
  }

  // docs_text is followed by a line break, then by active_text and pin_text, each of which brings
  // its own leading line break when present.
  std::string out = "You are a CRE due diligence analyst reviewing documents for: " + property_name +
                    ".\n\nDocuments on file:\n" + docs_text + "\n" + active_text + pin_text +
                    "\n\nUser question: ";
  out += message;
  out +=
      "\n\nAnswer concisely using specific numbers from the documents. If comparing values across "
      "documents, show both values and explain the difference. If the data is not available in the "
      "documents, say so clearly.";
  return out;
}

std::string build_screening_prompt(std::string_view om_text) {
  std::string out =
      "You are a CRE acquisitions analyst performing a quick screen of an Offering Memorandum.\n"
      "\n"
      "Extract the following from the OM and return a JSON object:\n"
      "\n"
      "{\n"
      "  \"property_name\": \"string\",\n"
      "  \"location\": \"city, state\",\n"
      "  \"unit_count\": number or null,\n"
      "  \"year_built\": number or null,\n"
      "  \"asking_price\": number or null,\n"
      "  \"price_per_unit\": number or null,\n"
      "  \"price_per_sf\": number or null,\n"
      "  \"broker_cap_rate\": number or null,\n"
      "  \"estimated_noi\": number or null,\n"
      "  \"going_in_cap\": number or null,\n"
      "  \"top_concerns\": [\"concern 1\", \"concern 2\", \"concern 3\"],\n"
      "  \"signal\": \"BUY\" or \"FLAG\" or \"PASS\",\n"
      "  \"thesis\": \"one sentence investment thesis\"\n"
      "}\n"
      "\n"
      "Rules:\n"
      "- Calculate going_in_cap = estimated_noi / asking_price if both values are available\n"
      "- Identify the top 3 risks or concerns based on the data\n"
      "- Be skeptical of broker assumptions\n"
      "- Give a clear BUY/FLAG/PASS signal\n"
      "- Return ONLY valid JSON. No commentary.\n"
      "\n"
      "OM Data:\n";
  // The OM text is appended after the fixed instructions with nothing after it, so it ends the
  // prompt.
  out += om_text;
  return out;
}

}  // namespace tolvane
