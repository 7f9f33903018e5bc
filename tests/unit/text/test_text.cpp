#include "text/text.hpp"

#include <gtest/gtest.h>

using namespace tolvane;

TEST(TitleCase, RunsOfLetters) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"t12", "T12"}, {"RED FLAGS", "Red Flags"}, {"rent_roll", "Rent_Roll"},
      {"o'neil", "O'Neil"}, {"élan vital", "Élan Vital"}, {"straße", "Straße"},
      {"ßa", "Ssa"}, {"", ""}, {"123 abc", "123 Abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.in), c.out) << c.in;
}

TEST(Case, FullMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÀB"), "àb");
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Case { std::string in, both, left, right; } cases[] = {
      {"\u00a0\t x y \u2003\n", "x y", "x y \u2003\n", "\u00a0\t x y"},
      {"  a ", "a", "a ", "  a"},
      {"\u3000caf\u00e9\u3000", "caf\u00e9", "caf\u00e9\u3000", "\u3000caf\u00e9"},
      {" \u2028 \u0085", "", "", ""},
      {"", "", "", ""},
      {"\u00e9", "\u00e9", "\u00e9", "\u00e9"},
      // Bytes that are not UTF-8 are kept as they are and end the trimming.
      {std::string(" a\xff "), std::string("a\xff"), std::string("a\xff "), std::string(" a\xff")},
      {std::string("\x80 x"), std::string("\x80 x"), std::string("\x80 x"), std::string("\x80 x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_left(c.in), c.left) << c.in;
    EXPECT_EQ(trim_right(c.in), c.right) << c.in;
  }
}

TEST(SplitLines, PythonBoundaries) {
  auto v = split_lines("a\r\nb\rc\nd\u2028e\n");
  std::vector<std::string> want = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(v, want);
  EXPECT_EQ(split_lines("x\n\ny").size(), 3u);
}
