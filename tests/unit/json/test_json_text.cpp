/*
 * Pins the text the JSON layer writes and reads. It checks the shortest real-number text, the
 * answer, event and file forms of dump, and that the fast paths for short strings and scalar lists
 * give the same text as the general writers. It then checks parse_json's duplicate keys and
 * refusals. The rest covers the non-finite handling: NaN and Infinity tokens become null, infinite
 * values are written as null, and number literals that overflow a double are reported with their
 * location.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tolvane;

// Integral values keep ".0"; exponent form starts at 1e16 and below 1e-4, with a sign and at least
// two exponent digits, as 1e-07 shows; 12345678901234567.0 rounds to 17 significant digits and so
// goes to exponent form.
TEST(RealText, PythonShortestForms) {
  struct Case { double d; const char* text; } cases[] = {
      {750.0, "750.0"},   {0.05, "0.05"},     {1e-07, "1e-07"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00012, "0.00012"},
      {1.5e-5, "1.5e-05"}, {123456.789, "123456.789"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "1e+22"},    {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {0.0, "0.0"},       {-0.0, "-0.0"},     {3.0, "3.0"},       {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  // The expected text also labels any failure.
  for (const auto& c : cases) EXPECT_EQ(real_text(c.d), c.text) << c.text;
}

TEST(Dump, ThreeForms) {
  json::value v = parse_json(R"({"a":[1,2.0,"é\n"],"b":{},"c":[],"d":null,"e":true,"f":"😀"})");
  // Answer form: no spaces, non-ASCII kept as raw UTF-8, and 2.0 keeps its fraction so it stays
  // distinct from the integer 1.
  EXPECT_EQ(dump_answer(v), "{\"a\":[1,2.0,\"é\\n\"],\"b\":{},\"c\":[],\"d\":null,\"e\":true,\"f\":\"😀\"}");
  EXPECT_EQ(dump_event(v),
            "{\"a\": [1, 2.0, \"\\u00e9\\n\"], \"b\": {}, \"c\": [], \"d\": null, \"e\": true, "
            "\"f\": \"\\ud83d\\ude00\"}");
  // File form: two-space indentation per level, while empty objects and arrays stay on one line as
  // {} and [].
  EXPECT_EQ(dump_file(v),
            "{\n  \"a\": [\n    1,\n    2.0,\n    \"\\u00e9\\n\"\n  ],\n  \"b\": {},\n  \"c\": [],\n"
            "  \"d\": null,\n  \"e\": true,\n  \"f\": \"\\ud83d\\ude00\"\n}");
}

TEST(Dump, ControlCharactersAndQuotes) {
  json::value v = json::string(std::string("q\"b\\s\x01\x1f\t\r\b\f\x7f", 12));
  EXPECT_EQ(dump_event(v), "\"q\\\"b\\\\s\\u0001\\u001f\\t\\r\\b\\f\x7f\"");
}

// Covers 8 awkward strings, 41 lengths, 3 insertion points and 3 forms; the boundary near 32 bytes
// is the one the scalar-list test below names.
TEST(Dump, StringsOfEveryShortLengthAsWriteStringWritesThem) {
  // Values take a shortcut for short plain strings; whatever the length and
  // wherever a character that needs care falls, the text is write_string's.
  for (std::string_view odd : {"", "\"", "\\", "\x01", "\x7f", "\xc3\xa9", "\n", "\xff"})
    for (std::size_t n = 0; n <= 40; ++n)
      for (std::size_t at : {std::size_t{0}, n / 2, n}) {
        std::string s(n, 'a');
        s.insert(std::min(at, s.size()), odd);
        for (JsonForm form : {JsonForm::Answer, JsonForm::Event, JsonForm::File}) {
          std::string expected;
          // The flag is false only for the answer form, the only form that keeps non-ASCII bytes
          // raw in the three-forms test.
          write_string(expected, s, form != JsonForm::Answer);
          EXPECT_EQ(dump(json::string(s), form), expected) << n << " " << at << " " << static_cast<int>(form);
        }
      }
}

TEST(Dump, ListsOfScalarsAsTheirItemsAreWritten) {
  // Lists of plain scalars (a sheet's rows) are written in one go; the text
  // must be each item's own text, one per line at the list's depth, at any
  // depth, with lists that hold anything else written item by item.
  const double inf = std::numeric_limits<double>::infinity();
  // The lists straddle the format switches: integer extremes, reals on each side of the exponent
  // cut-offs, non-finite values, and strings of 32 and 33 bytes; the last five lists each break
  // the fast path in one way.
  const std::vector<json::array> lists = {
      {1, -2, std::int64_t{-9223372036854775807LL - 1}, std::uint64_t{18446744073709551615ULL}},
      {0.0, -0.0, 1e16, -1.2345678901234567e-308, 1e15, 0.0001, 1e-5, 123456.789, -1e300, 5e-324},
      {inf, -inf, std::nan(""), 1.5},
      {"", "a", std::string(32, 'x'), "2024-01-03 00:00:00", nullptr, true, false},
      {std::string(33, 'x'), 1},   // too long for the shortcut
      {"q\"", 2.5},                // needs escaping
      {"\xc3\xa9", nullptr},       // not ASCII
      {json::array{1, 2}, 3},       // a list inside
      {json::object{{"a", 1}}, ""},
  };
  for (const auto& list : lists)
    for (int depth : {0, 1, 4, 40, 70}) {  // 70: deeper than the one-append indentation
      // The list, `depth` lists deep, and the text around it.
      json::value v = list;
      // Each wrap adds "[\n" plus 2*(d+1) spaces before and a closing bracket after; at depth 1
      // the text is "[\n  " + list + "\n]".
      std::string before, after;
      for (int d = 0; d < depth; ++d) {
        v = json::array{std::move(v)};
        before += "[\n" + std::string(2 * static_cast<std::size_t>(d + 1), ' ');
        after = "\n" + std::string(2 * static_cast<std::size_t>(d), ' ') + "]" + after;
      }
      // The list's own indentation; its items sit two spaces deeper.
      const std::string pad(2 * static_cast<std::size_t>(depth), ' ');
      std::string expected = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        // An item's own lines sit one level deeper than the list.
        std::string item;
        // A multi-line item has each newline re-indented to its place in the list.
        for (char c : dump_file(list[i])) item += c == '\n' ? "\n  " + pad : std::string(1, c);
        expected += (i ? ",\n  " : "\n  ") + pad + item;
      }
      expected += "\n" + pad + "]";
      EXPECT_EQ(dump_file(v), before + expected + after) << dump_answer(list) << " at depth " << depth;
    }
  // A single value appended to a text (a unit's member) is written as the
  // writer writes it inside a list.
  for (const auto& list : lists)
    for (const auto& item : list) {
      if (item.is_structured()) continue;
      std::string text = "{\"k\": ";
      // A scalar's text does not depend on the depth given: at depth 3 it must equal dump_file's
      // text for the item alone.
      append_file(text, item, 3);
      EXPECT_EQ(text, "{\"k\": " + dump_file(item)) << dump_answer(item);
    }
}

TEST(ParseJson, RepeatedKeyKeepsFirstPlaceLastValue) {
  // The first occurrence fixes the key's place, and the last occurrence fixes its value.
  json::value v = parse_json(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(dump_answer(v), R"({"a":3,"b":2})");
}

TEST(ParseJson, RejectsTrailingGarbageAndInvalidUtf8) {
  // A second document after the first, a 0xff byte inside a string and empty input are all refused
  // with std::runtime_error.
  EXPECT_THROW(parse_json("{} {}"), std::runtime_error);
  EXPECT_THROW(parse_json("\"\xff\""), std::runtime_error);
  EXPECT_THROW(parse_json(""), std::runtime_error);
}

TEST(Dump, NonFiniteNumbersAreWrittenAsNull) {
  json::value v = json::object{{"a", std::numeric_limits<double>::infinity()},
                               {"b", json::array{-std::numeric_limits<double>::infinity(), std::nan("")}},
                               {"c", 1.5}};
  EXPECT_EQ(dump_answer(v), R"({"a":null,"b":[null,null],"c":1.5})");
  EXPECT_EQ(dump_file(v), "{\n  \"a\": null,\n  \"b\": [\n    null,\n    null\n  ],\n  \"c\": 1.5\n}");
  // append_answer appends to the existing text, so the leading "[" is kept.
  std::string out = "[";
  append_answer(out, v);
  EXPECT_EQ(out, R"([{"a":null,"b":[null,null],"c":1.5})");
}

TEST(NonFiniteTokens, ReplacedOutsideStringsOnly) {
  struct Case {
    const char* text;
    // The result is an optional; when nothing is replaced it is empty rather than a copy of the
    // input.
    const char* expected;  // nullptr: nothing to replace
  } cases[] = {
      {R"({"a": Infinity, "b": -Infinity, "c": [NaN,NaN]})", R"({"a": null, "b": null, "c": [null,null]})"},
      {R"({"Infinity": "NaN -Infinity", "q\"NaN": 1})", nullptr},
      {R"(["\\", NaN])", R"(["\\", null])"},
      {"NaN", "null"},
      {R"({"a": 1e400})", nullptr},
      {"[NaNa]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Tokens inside strings, even after an escaped quote or a string ending in a backslash, stay
    // as they are; 1e400 is a number rather than a token, and NaNa is not a token.
    auto got = null_non_finite_tokens(c.text);
    if (!c.expected) EXPECT_FALSE(got) << c.text;
    else if (got) EXPECT_EQ(*got, c.expected) << c.text;
    else ADD_FAILURE() << "nothing replaced in " << c.text;
  }
}

TEST(ParseRecord, ReadsNonFiniteTokensAsNullAndRefusesOtherDamage) {
  EXPECT_EQ(dump_answer(parse_record(R"({"p": Infinity, "q": [1, -Infinity]})", "deal_info.json")),
            R"({"p":null,"q":[1,null]})");
  EXPECT_EQ(dump_answer(parse_record(R"({"p": 2})", "deal_info.json")), R"({"p":2})");
  EXPECT_THROW(parse_record("{", "deal_info.json"), std::runtime_error);
  // A trailing comma is still refused after the token is replaced, and "Infinite" is not a token,
  // so the damage remains.
  EXPECT_THROW(parse_record(R"({"p": Infinity,})", "deal_info.json"), std::runtime_error);
  EXPECT_THROW(parse_record("Infinite", "deal_info.json"), std::runtime_error);
}

TEST(NonFiniteLiterals, EachWithItsPlace) {
  // 400 nines overflow a double, as 1e400 and -1E+999 do.
  std::string big(400, '9');
  std::string text = R"({"a": 1e400, "b": [1, -1E+999, {"c\u0041": )" + big + R"(}], "d": 1e-400, "e": 1.5,
                        "f": "1e400", "g": -0.0})";
  // 1e-400 underflows to zero rather than to infinity, the string "1e400" is text and -0.0 is
  // finite, so only three are found, in document order.
  auto found = non_finite_literals(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(dump_answer(found[0].loc), R"(["a"])");
  EXPECT_EQ(found[0].literal, "1e400");
  EXPECT_EQ(dump_answer(found[1].loc), R"(["b",1])");
  EXPECT_EQ(found[1].literal, "-1E+999");
  EXPECT_EQ(dump_answer(found[2].loc), R"(["b",2,"cA"])");
  EXPECT_EQ(found[2].literal, big);
  EXPECT_TRUE(non_finite_literals("[1, 2.5e300, \"1e999\"]").empty());
  ASSERT_EQ(non_finite_literals("-1e999").size(), 1u);
  // A literal at the top level has an empty path.
  EXPECT_EQ(dump_answer(non_finite_literals("-1e999")[0].loc), "[]");
}
