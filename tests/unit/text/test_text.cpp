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
  EXPECT_EQ(trim("\u00a0\t x y \u2003\n"), "x y");
  EXPECT_EQ(trim_left("  a "), "a ");
  EXPECT_EQ(trim_right("  a "), "  a");
}

TEST(SplitLines, PythonBoundaries) {
  auto v = split_lines("a\r\nb\rc\nd\u2028e\n");
  std::vector<std::string> want = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(v, want);
  EXPECT_EQ(split_lines("x\n\ny").size(), 3u);
}
