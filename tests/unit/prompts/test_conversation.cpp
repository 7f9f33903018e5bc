/*
 * Pins the exact text produced by the rewrite, follow-up, document-chat and screening prompt
 * builders, and by the `_format_parsed` helper that renders a parsed document as indented lines.
 * Each test compares the whole string, so any change to wording, blank lines or section order in a
 * builder must be mirrored here. Values placed inside the prompts use the Python-like display
 * forms that the display tests pin down, such as None, True and single-quoted lists. The inputs
 * are written as JSON literals and parsed by two small helpers.
 */
#include "prompts/conversation.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// Shorthands that turn a JSON literal into the array or object a builder takes, so each test input
// reads as plain JSON.
json::array arr(const char* text) { return parse_json(text).as_array(); }
json::object obj(const char* text) { return parse_json(text).as_object(); }

// The fixed ending of every rewrite prompt after "Rewrite <target>". Both rewrite tests append it,
// so the only part they vary is the rewrite target.
const std::string TASK_TAIL =
    " to incorporate the analyst's corrections. Ensure numerical consistency throughout — if a "
    "value was changed, update all references to it. Maintain the same markdown structure (## "
    "section headers). Match the firm's style and tone.\n\nReturn ONLY the rewritten sections as "
    "markdown. Keep ## headers.";

}  // namespace

// With no section names, no edits and a default FirmContext, every section falls back to
// placeholder text: a generic firm name, a default style line, "No example outputs provided.", "No
// prior corrections.", "No specific edits." and "entire analysis" as the rewrite target.
TEST(RewritePrompt, EmptyContextFallbacks) {
  EXPECT_EQ(build_rewrite_prompt("## Executive Summary\nBuy.", {}, {}, FirmContext{}),
            R"(You are a senior CRE analyst at a CRE underwriting firm.

## Style
Use clear, professional tone.

## Example outputs from this firm
No example outputs provided.

## Prior corrections to learn from
No prior corrections.

## Current analysis
## Executive Summary
Buy.

## Analyst corrections
The analyst made the following edits:
No specific edits.

## Task
Rewrite the entire analysis)" + TASK_TAIL);
}

TEST(RewritePrompt, FullContextAndEdits) {
  // The style text keeps its surrounding spaces in the output. Examples appear as "[filename]"
  // followed by the text and are separated by "---". Duplicate lessons are each listed.
  FirmContext ctx;
  ctx.firm_name = "Veltra";
  ctx.style_instructions = " Terse. ";
  ctx.example_excerpts = {{"a.txt", "Example A"}, {"b.txt", "Example B"}};
  Lesson l;
  l.correction = "Insurance from T12";
  ctx.lessons = {l, l};
  // The template files are set only to show that they do not appear anywhere in the expected text.
  ctx.template_files = {{"memo.docx", "docx"}};  // not part of this prompt
  // Each object edit becomes "- field: changed old → new". A missing field shows as "text", and a
  // missing old or new value shows as "?". Null shows as None, and a non-string field or value
  // uses the nested form, e.g. ['a', 1]. A section is added in parentheses only when it is a
  // non-empty string, and the entry that is not an object yields no line. Numbers keep their
  // written form: 1200.0 stays 1200.0 and 1100 stays 1100.
  json::array edits = arr(R"([
      {"new_value": 5},
      {"field": "noi", "old_value": 1200.0, "new_value": 1100, "section": "Red Flags"},
      {"field": "vacancy", "old_value": null, "new_value": "it's", "section": ""},
      {"field": ["a", 1], "old_value": {"k": true}, "section": null},
      "not an edit"
  ])");
  // The given section names are joined with ", " to form the rewrite target, replacing "entire
  // analysis".
  EXPECT_EQ(build_rewrite_prompt("Text", {"Executive Summary", "Red Flags"}, edits, ctx),
            R"(You are a senior CRE analyst at Veltra.

## Style
 Terse. 

## Example outputs from this firm
[a.txt]
Example A
---
[b.txt]
Example B

## Prior corrections to learn from
- Insurance from T12
- Insurance from T12

## Current analysis
Text

## Analyst corrections
The analyst made the following edits:
- text: changed ? → 5
- noi: changed 1200.0 → 1100 (in Red Flags)
- vacancy: changed None → it's
- ['a', 1]: changed {'k': True} → ?

## Task
Rewrite Executive Summary, Red Flags)" + TASK_TAIL);
}

// Both the analysis and the question are inserted verbatim with no trimming. An empty analysis
// leaves three newlines in a row, and the question's trailing newline is kept.
TEST(FollowupPrompt, WithAndWithoutAnalysis) {
  EXPECT_EQ(build_followup_prompt("", "What is the DSCR?"),
            "Prior analysis:\n\n\nFollow-up question:\nWhat is the DSCR?");
  EXPECT_EQ(build_followup_prompt("## Summary\nBuy.", "Why?\n"),
            "Prior analysis:\n## Summary\nBuy.\n\nFollow-up question:\nWhy?\n");
}

// The layout is "key: value" with two spaces per indent level. Scalars and lists of scalars are
// written inline in display form. A nested object becomes "key:" with its fields one level deeper,
// and an empty object yields an empty line. A list of objects becomes "key: (N items)", with each
// object's fields one level deeper and a blank line for an empty object; "items" is used even when
// N is 1. A non-object element is printed at that same depth. Lines are joined with no trailing
// newline.
TEST(FormatParsed, Table) {
  struct Case {
    const char* parsed;
    int indent;
    const char* text;
  } cases[] = {
      {"{}", 0, ""},
      {R"({"months": ["Jan", "Feb"], "noi": [1.5, 2], "empty": [], "name": "it's"})", 0,
       "months: ['Jan', 'Feb']\nnoi: [1.5, 2]\nempty: []\nname: it's"},
      {R"({"summary": {"occupancy": 94.5, "vacant": null}, "x": {}, "y": 1})", 1,
       "  summary:\n    occupancy: 94.5\n    vacant: None\n  x:\n\n  y: 1"},
      // Five objects: all shown, no count line.
      {R"({"u": [{"n": 1}, {"n": 2}, {"n": 3}, {"n": 4}, {"n": 5}]})", 0,
       "u: (5 items)\n  n: 1\n  n: 2\n  n: 3\n  n: 4\n  n: 5"},
      // Six: five shown, then the rest counted at the list's indentation plus two.
      {R"({"u": [{"n": 1}, {"n": 2}, {"n": 3}, {"n": 4}, {"n": 5}, {"n": 6}]})", 0,
       "u: (6 items)\n  n: 1\n  n: 2\n  n: 3\n  n: 4\n  n: 5\n  ... and 1 more"},
      // A nested object inside a unit, and a list of objects at depth 1.
      {R"({"units": [{"unit": "101", "lease": {"start": "2024-01-01", "end": null}}],
           "summary": {"types": [{"t": "1BR"}, {"t": "2BR"}], "total": 2}})",
       0,
       "units: (1 items)\n  unit: 101\n  lease:\n    start: 2024-01-01\n    end: None\n"
       "summary:\n  types: (2 items)\n    t: 1BR\n    t: 2BR\n  total: 2"},
      // An empty object element and a stray non-object element.
      {R"({"u": [{"a": 1}, {}, 7]})", 0, "u: (3 items)\n  a: 1\n\n  7"},
  };
  // The parsed literal is streamed as the failure message, so a failing row can be told apart from
  // the others in the table.
  for (const auto& c : cases) EXPECT_EQ(_format_parsed(obj(c.parsed), c.indent), c.text) << c.parsed;
}

// Each document gets a "--- DOC_TYPE ---" header in upper case, with UNKNOWN when doc_type is
// absent, followed by its `_format_parsed` text and a blank line. Other keys such as tokens are
// not shown. Each pin becomes "- doc_type.field: value", where a missing field shows as "?" and
// null shows as None.
TEST(DocChatPrompt, DocumentsPinsAndActiveDocument) {
  json::array docs = arr(R"([
      {"doc_type": "rent_roll", "parsed": {"units": [{"unit": "101", "rent": 1200.0}],
                                           "summary": {"occupancy_rate": 94.5}}, "tokens": 5},
      {"doc_type": "t12", "parsed": {"months": ["Jan", "Feb"], "noi": [1, 2]}},
      {"parsed": {}}
  ])");
  json::array pins = arr(R"([
      {"doc_type": "t12", "field": "noi", "value": null},
      {"doc_type": "om", "value": 5.5}
  ])");
  // The property name is read from the first argument. A non-empty active document name adds the
  // "currently viewing" line.
  EXPECT_EQ(build_doc_chat_prompt(obj(R"({"property_name": "Maple Court"})"), docs, "Compare NOI.",
                                  pins, "rent_roll.xlsx"),
            R"(You are a CRE due diligence analyst reviewing documents for: Maple Court.

Documents on file:
--- RENT_ROLL ---
units: (1 items)
  unit: 101
  rent: 1200.0
summary:
  occupancy_rate: 94.5

--- T12 ---
months: ['Jan', 'Feb']
noi: [1, 2]

--- UNKNOWN ---


The user is currently viewing: rent_roll.xlsx
The user has pinned these values for reference:
- t12.noi: None
- om.?: 5.5

User question: Compare NOI.

Answer concisely using specific numbers from the documents. If comparing values across documents, show both values and explain the difference. If the data is not available in the documents, say so clearly.)");
}

// When no documents are given, the prompt uses the "(No documents parsed yet)" placeholder. The
// pins block and the viewing line are both dropped when they are empty.
TEST(DocChatPrompt, NothingParsedNoPinsNoActiveDocument) {
  const std::string tail =
      "\n\nUser question: Hi\n\nAnswer concisely using specific numbers from the documents. If "
      "comparing values across documents, show both values and explain the difference. If the data "
      "is not available in the documents, say so clearly.";
  // "Unknown" is used only when property_name is absent.
  EXPECT_EQ(build_doc_chat_prompt(obj("{}"), {}, "Hi", {}, ""),
            "You are a CRE due diligence analyst reviewing documents for: Unknown.\n\nDocuments on "
            "file:\n(No documents parsed yet)\n" + tail);
  // When property_name is present but empty, it is printed as empty rather than replaced by
  // "Unknown".
  EXPECT_EQ(build_doc_chat_prompt(obj(R"({"property_name": ""})"), {}, "Hi", {}, ""),
            "You are a CRE due diligence analyst reviewing documents for: .\n\nDocuments on "
            "file:\n(No documents parsed yet)\n" + tail);
}

// The OM text is appended verbatim after "OM Data:" with no trailing newline; everything before it
// is fixed.
TEST(ScreeningPrompt, WholeText) {
  EXPECT_EQ(build_screening_prompt("Maple Court, 120 units, Austin, TX"),
            R"(You are a CRE acquisitions analyst performing a quick screen of an Offering Memorandum.

Extract the following from the OM and return a JSON object:

{
  "property_name": "string",
  "location": "city, state",
  "unit_count": number or null,
  "year_built": number or null,
  "asking_price": number or null,
  "price_per_unit": number or null,
  "price_per_sf": number or null,
  "broker_cap_rate": number or null,
  "estimated_noi": number or null,
  "going_in_cap": number or null,
  "top_concerns": ["concern 1", "concern 2", "concern 3"],
  "signal": "BUY" or "FLAG" or "PASS",
  "thesis": "one sentence investment thesis"
}

Rules:
- Calculate going_in_cap = estimated_noi / asking_price if both values are available
- Identify the top 3 risks or concerns based on the data
- Be skeptical of broker assumptions
- Give a clear BUY/FLAG/PASS signal
- Return ONLY valid JSON. No commentary.

OM Data:
Maple Court, 120 units, Austin, TX)");
}
