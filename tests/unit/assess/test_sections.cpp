/*
 * Table-driven tests for _split_sections. Each case pairs an input text with the ordered (title,
 * body) pairs the split should produce. The cases cover '## ' headings, all-capital lines
 * underlined by a rule of '=' or '-', the 'General' bucket for text before any heading, trimming
 * and repeated titles. as_pairs flattens the returned SectionMap into plain string pairs, so order
 * and content are checked in one EXPECT_EQ. The instantiator turns each case name into a gtest
 * parameter name.
 */
#include "assess/sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace tolvane;

namespace {

using Sections = std::vector<std::pair<std::string, std::string>>;

// Copies each entry's key and string value in the map's own iteration order. The repeated-title
// case expects that order to be first insertion, with later bodies replacing earlier ones in
// place.
Sections as_pairs(const SectionMap& m) {
  Sections out;
  for (const auto& kv : m) out.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
  return out;
}

// An empty expected list means the split stores no section at all, not even General.
struct SplitCase {
  const char* name;
  std::string text;
  Sections expected;
};

// The rules by example: '## A' alone stores nothing, while '## A\n' stores A with an empty body. A
// single capital or a two-character rule stays body, but 'NOI' over '---' becomes the heading
// 'Noi'. A colon, a digit or lower case in the line above the rule makes it body again.
const std::vector<SplitCase> kCases = {
    {"hash headings only", "## Executive Summary\nLine one\n## Red Flags\nLine two",
     {{"Executive Summary", "Line one"}, {"Red Flags", "Line two"}}},
    {"text before first heading is General", "Intro line\n## A\nbody",
     {{"General", "Intro line"}, {"A", "body"}}},
    {"heading followed by heading stores nothing", "## A\n## B\nbody", {{"B", "body"}}},
    {"empty line between headings gives empty body", "## A\n\n## B\nbody",
     {{"A", ""}, {"B", "body"}}},
    {"lone heading without line feed", "## A", {}},
    {"lone heading with line feed", "## A\n", {{"A", ""}}},
    {"repeated title keeps first place, last body", "## A\none\n## B\ntwo\n## A\nthree",
     {{"A", "three"}, {"B", "two"}}},
    {"empty text", "", {{"General", ""}}},
    {"empty line then heading", "\n## A\nx", {{"General", ""}, {"A", "x"}}},
    {"no heading keeps inner blank lines and indentation",
     "  first\n    indented\n\nlast  \n", {{"General", "first\n    indented\n\nlast"}}},
    {"empty hash title", "## \nx", {{"", "x"}}},
    {"hash title keeps numbering, bold and colon", "## **1. Deal Overview:**\nx",
     {{"**1. Deal Overview:**", "x"}}},
    {"indented hash is body", "  ## Indented\nx", {{"General", "## Indented\nx"}}},
    {"no space after hashes is body", "##Tight\nx", {{"General", "##Tight\nx"}}},
    {"three hashes is body", "### Deep\nx", {{"General", "### Deep\nx"}}},
    {"underlined with equals", "RED FLAGS\n=========\nx", {{"Red Flags", "x"}}},
    {"colon disqualifies underline", "RED FLAGS:\n=====\nx",
     {{"General", "RED FLAGS:\n=====\nx"}}},
    {"digits disqualify underline", "T12 REVIEW\n------\nx",
     {{"General", "T12 REVIEW\n------\nx"}}},
    {"three letters over three hyphens", "NOI\n---\nx", {{"Noi", "x"}}},
    {"single capital is body", "A\n---\nx", {{"General", "A\n---\nx"}}},
    {"two-character rule is body", "NOI\n--\nx", {{"General", "NOI\n--\nx"}}},
    {"title-casing keeps punctuation and inner spaces",
     "QUESTIONS FOR BROKER / SELLER\n===\nq\nO&M\n-=-= trailing\nm\nSTRESS-TEST  (BEAR)\n---\ns",
     {{"Questions For Broker / Seller", "q"}, {"O&M", "m"}, {"Stress-Test  (Bear)", "s"}}},
    {"underline lines are trimmed before matching", "  RED FLAGS \t\n   ====  \nx",
     {{"Red Flags", "x"}}},
    {"fixed-width table header is read as a heading",
     "Rents:\nUNIT TYPE   COUNT\n----------  -----\n1BR         10",
     {{"General", "Rents:"}, {"Unit Type   Count", "1BR         10"}}},
    {"last line is never an underlined heading", "x\nRED FLAGS", {{"General", "x\nRED FLAGS"}}},
    {"underlined heading over a final rule stores nothing", "RED FLAGS\n===", {}},
    {"carriage returns stay on body lines but the last",
     "## Income Analysis\r\nline1\r\nline2\r\n", {{"Income Analysis", "line1\r\nline2"}}},
    {"Unicode white space trimmed",
     "## \u00a0Title\u2003\n\u3000body\u00a0\n", {{"Title", "body"}}},
    {"lower case underlined line is body", "Red Flags\n===\nx",
     {{"General", "Red Flags\n===\nx"}}},
};

class SplitSections : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSections, GivesTitlesInOrderWithTrimmedBodies) {
  const auto& c = GetParam();
  EXPECT_EQ(as_pairs(_split_sections(c.text)), c.expected);
}

// gtest accepts only letters, digits and '_' in parameter names, so every other character becomes
// '_'; 'lone heading without line feed' gives 'lone_heading_without_line_feed'.
INSTANTIATE_TEST_SUITE_P(Cases, SplitSections, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
