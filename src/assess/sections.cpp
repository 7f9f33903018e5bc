#include "assess/sections.hpp"

#include "text/text.hpp"

#include <string>
#include <vector>

namespace tolvane {

namespace {

// ^[A-Z][A-Z &/\-\(\)]+$ on the trimmed line.
bool is_caps_heading(std::string_view s) {
  if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z') return false;
  for (char c : s.substr(1)) {
    bool ok = (c >= 'A' && c <= 'Z') || c == ' ' || c == '&' || c == '/' || c == '-' ||
              c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

// ^[=\-]{3,} on the trimmed line; anything may follow the rule.
bool is_rule(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == '=' || s[n] == '-')) ++n;
  return n >= 3;
}

std::vector<std::string_view> split_at_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace

SectionMap _split_sections(std::string_view text) {
  SectionMap sections;
  std::string title = "General";
  std::vector<std::string_view> collected;

  // A section with no collected line (not even an empty one) is not stored;
  // a repeated title replaces the body but keeps its first position.
  auto close = [&] {
    if (collected.empty()) return;
    std::string body;
    for (size_t k = 0; k < collected.size(); ++k) {
      if (k) body += '\n';
      body += collected[k];
    }
    sections[title] = json::string(trim(body));
  };

  const auto lines = split_at_lf(text);
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (line.substr(0, 3) == "## ") {
      close();
      title = trim(line.substr(3));
      collected.clear();
      ++i;
      continue;
    }
    if (i + 1 < lines.size()) {
      std::string stripped = trim(line);
      if (is_caps_heading(stripped) && is_rule(trim(lines[i + 1]))) {
        close();
        title = title_case(stripped);
        collected.clear();
        i += 2;  // the rule line belongs to no section
        continue;
      }
    }
    collected.push_back(line);
    ++i;
  }
  close();
  return sections;
}

}  // namespace tolvane
