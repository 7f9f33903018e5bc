/*
 * Pins the text forms used when JSON values go into prompts: `display_form` prints a top-level
 * string raw, while `nested_form` quotes it the way it would appear inside a list or dict. For
 * non-strings the two forms agree, using Python-like True, False and None. `truthy` is checked
 * against which values count as empty.
 */
#include "prompts/display.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(DisplayForm, ValuesAndNestedText) {
  struct Case {
    const char* json;
    const char* display;
    const char* nested;
  } cases[] = {
      {R"("abc")", "abc", "'abc'"},
      {R"("it's")", "it's", R"("it's")"},
      {R"("say \"hi\" it's")", R"(say "hi" it's)", R"('say "hi" it\'s')"},
      {R"("say \"hi\"")", R"(say "hi")", R"('say "hi"')"},
      {R"("a\\b\n\t\r")", "a\\b\n\t\r", R"('a\\b\n\t\r')"},
      {R"("\u0001\u007f\u00a0")", "\x01\x7f\u00a0", R"('\x01\x7f\xa0')"},
      {R"("Café 😀")", "Café 😀", "'Café 😀'"},
      {R"("\u2028\u200b\ue000")", "\u2028\u200b\ue000", R"('\u2028\u200b\ue000')"},
      {R"("\udb80\udc00")", "\U000f0000", R"('\U000f0000')"},
      {"5", "5", "5"},
      {"-3", "-3", "-3"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"1200.0", "1200.0", "1200.0"},
      {"2.5", "2.5", "2.5"},
      {"1e-05", "1e-05", "1e-05"},
      {"15000000000000000", "15000000000000000", "15000000000000000"},
      {"1.5e16", "1.5e+16", "1.5e+16"},
      {"true", "True", "True"},
      {"false", "False", "False"},
      {"null", "None", "None"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"(["Jan", "Feb"])", "['Jan', 'Feb']", "['Jan', 'Feb']"},
      {"[2.5, null, true]", "[2.5, None, True]", "[2.5, None, True]"},
      {R"({"a": {"b": [1, "x's"]}, "c": "d"})", R"({'a': {'b': [1, "x's"]}, 'c': 'd'})",
       R"({'a': {'b': [1, "x's"]}, 'c': 'd'})"},
  };
  for (const auto& c : cases) {
    json::value v = parse_json(c.json);
    EXPECT_EQ(display_form(v), c.display) << c.json;
    EXPECT_EQ(nested_form(v), c.nested) << c.json;
  }
}

// Null, false, zero and any empty string, array or object are falsy. A string holding a space, [0]
// and an object whose only value is null are all truthy.
TEST(DisplayForm, Truthiness) {
  for (const char* t : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(truthy(parse_json(t))) << t;
  for (const char* t : {"true", "1", "-0.5", "\" \"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(truthy(parse_json(t))) << t;
}
