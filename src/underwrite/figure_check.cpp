/*
 * Checks the figures stated in a memo's prose against computed bases and reports each stated
 * figure that matches none of them. sentences_of cuts the text into sentences and tags each with
 * the section heading in force at that point. figure_check then decides, for each sentence, which
 * of five figure kinds it names and pulls out its dollar or percent numbers. It drops any sentence
 * where the number cannot surely be tied to the figure. A surviving number that is not within
 * tolerance of any basis becomes a FigureFinding carrying the nearest basis.
 */
#include "underwrite/figure_check.hpp"

#include "text/text.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

namespace tolvane::uw {

namespace {

// A sentence, or a whole table row, along with the heading it sits under; text before any heading
// falls under "General".
struct Sentence {
  std::string text;
  std::string section;
};

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Lowering keeps every character at its index, so a position found in the original text
// (Stated::start) stays valid in the lowered copy that after_comparison reads.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `word` occurs in `s` with no letter or digit on either side.
bool has_word(std::string_view s, std::string_view word) {
  // Each search resumes at p + 1, so a later whole-word hit still counts: "cap" fails in "capex"
  // but then matches in "capex cap".
  for (std::size_t p = s.find(word); p != std::string_view::npos; p = s.find(word, p + 1)) {
    bool left = p == 0 || !is_alnum(s[p - 1]);
    bool right = p + word.size() >= s.size() || !is_alnum(s[p + word.size()]);
    if (left && right) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The underlined-heading form of the section split: a line of capitals
// (and space & / - ( )) of two characters or more.
bool capital_title(std::string_view t) {
  // "RISK FACTORS" and "TAXES & FEES" pass, while "Risks" and "PHASE 2" fail.
  if (t.size() < 2 || t[0] < 'A' || t[0] > 'Z') return false;
  for (char c : t.substr(1))
    if (!((c >= 'A' && c <= 'Z') || c == ' ' || c == '&' || c == '/' || c == '-' || c == '(' || c == ')'))
      return false;
  return true;
}

// Only the leading run of '=' or '-' is counted, so "---" and "=-=" pass, "--" fails, and text
// after the run is ignored.
bool rule_line(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && (t[n] == '=' || t[n] == '-')) ++n;
  return n >= 3;
}

// A sentence ends at '.', '!' or '?' only when whitespace or the line's end follows, so "$1.2M"
// and "5.64%" stay whole. Sentences never cross lines.
void split_line(std::string_view line, const std::string& section, std::vector<Sentence>& out) {
  std::string t = trim(line);
  if (t.empty()) return;
  if (t[0] == '|') {  // a table row reads as one sentence
    out.push_back({t, section});
    return;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if ((c == '.' || c == '!' || c == '?') &&
        (i + 1 == t.size() || std::isspace(static_cast<unsigned char>(t[i + 1])))) {
      std::string s = trim(std::string_view(t).substr(start, i + 1 - start));
      if (!s.empty()) out.push_back({s, section});
      start = i + 1;
    }
  }
  std::string rest = trim(std::string_view(t).substr(start));
  if (!rest.empty()) out.push_back({rest, section});
}

// A trailing newline leaves an empty last line, which split_line drops.
std::vector<Sentence> sentences_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<Sentence> out;
  std::string section = "General";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A "## " heading is only recognised at column 0 of the untrimmed line.
    if (line.substr(0, 3) == "## ") {
      section = trim(line.substr(3));
      continue;
    }
    std::string t = trim(line);
    // An underlined heading needs two lines, and ++i skips the underline so it is never read as a
    // sentence.
    if (i + 1 < lines.size() && capital_title(t) && rule_line(trim(lines[i + 1]))) {
      section = title_case(t);
      ++i;
      continue;
    }
    split_line(line, section, out);
  }
  return out;
}

struct Stated {
  double value;
  // after_comparison uses start to look at the words just before the number.
  std::size_t start;  // where the number's text begins (its "$" for money)
};

// Amounts written with a dollar sign: $349,447, $1.2M, $387.5k, $5 million.
std::vector<Stated> money_numbers(std::string_view s) {
  std::vector<Stated> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') continue;
    std::size_t j = i + 1;
    while (j < s.size() && s[j] == ' ') ++j;
    std::string digits;
    bool seen_digit = false;
    while (j < s.size()) {
      char c = s[j];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits += c;
        seen_digit = true;
      } else if (c == ',' && seen_digit && j + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        // thousands separator
      } else if (c == '.' && seen_digit && j + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[j + 1])) &&
                 digits.find('.') == std::string::npos) {
        digits += c;
      } else {
        break;
      }
      ++j;
    }
    if (!seen_digit) continue;
    double value = std::strtod(digits.c_str(), nullptr);
    // A scale word or letter right after the digits.
    std::size_t k = j;
    std::string word;
    while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k++])));
    if (word.empty() && j < s.size() && s[j] == ' ') {
      k = j + 1;
      while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k++])));
      if (word != "million" && word != "thousand" && word != "billion") word.clear();
    }
    if (word == "k" || word == "thousand") value *= 1e3;
    else if (word == "m" || word == "mm" || word == "mn" || word == "million") value *= 1e6;
    else if (word == "b" || word == "bn" || word == "billion") value *= 1e9;
    out.push_back({value, i});
    // The scan resumes just past the digits, so a '$' inside them is never re-read.
    i = j > i ? j - 1 : i;
  }
  return out;
}

// Numbers written with a percent sign: 5.64%, 93.75 %.
std::vector<Stated> percent_numbers(std::string_view s) {
  std::vector<Stated> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t end = i;
    if (end > 0 && s[end - 1] == ' ') --end;
    std::size_t b = end;
    while (b > 0 && (std::isdigit(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '.')) --b;
    if (b == end) continue;
    std::string digits(s.substr(b, end - b));
    if (digits.front() == '.') digits.erase(0, 1);
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) continue;
    out.push_back({std::strtod(digits.c_str(), nullptr), b});
  }
  return out;
}

// A number right after a comparison ("below 97%", "over $150") is a
// threshold the sentence measures against, not the figure itself.
bool after_comparison(std::string_view lower, std::size_t start) {
  std::string_view before = lower.substr(0, start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '(')) before.remove_suffix(1);
  if (before.empty()) return false;
  char c = before.back();
  if (c == '>' || c == '<' || c == '=') return true;
  std::size_t b = before.size();
  while (b > 0 && std::isalpha(static_cast<unsigned char>(before[b - 1]))) --b;
  std::string_view word = before.substr(b);
  static const char* const words[] = {"above",  "below",   "over",      "under",  "than",  "least",
                                      "most",   "exceed",  "exceeds",   "exceeding", "beyond", "within"};
  for (const char* w : words)
    if (word == w) return true;
  // "up to", but not "falls to" or "rises to".
  if (word == "to") {
    std::string_view rest = before.substr(0, b);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    // The character before "up" must not be a letter, so "setup to" does not count.
    return rest.size() >= 2 && rest.substr(rest.size() - 2) == "up" &&
           (rest.size() == 2 || !std::isalpha(static_cast<unsigned char>(rest[rest.size() - 3])));
  }
  return false;
}

// Blanks the figure's own words so what is left can be searched for the
// names of other quantities.
std::string without(std::string text, const std::vector<const char*>& phrases) {
  for (const char* p : phrases) {
    std::string_view ph(p);
    for (std::size_t at = text.find(ph); at != std::string::npos; at = text.find(ph, at + ph.size()))
      for (std::size_t k = 0; k < ph.size(); ++k) text[at + k] = ' ';
  }
  return text;
}

// Other money amounts a sentence may state: one dollar figure among them is
// not surely the figure named.
bool names_other_money(std::string_view masked) {
  static const char* const words[] = {"value",   "values",  "valuation", "price",   "priced",   "proceeds",
                                      "expense", "expenses", "cost",     "costs",   "rent",     "rents",
                                      "revenue", "budget",  "loan",      "debt",    "reserve",  "reserves",
                                      "tax",     "taxes",   "insurance", "fee",     "fees",     "capex",
                                      "income",  "gpr",     "payment",   "equity",  "basis",    "sale"};
  for (const char* w : words)
    if (has_word(masked, w)) return true;
  for (const char* p : {"per unit", "/unit", "per door", "per sf", "psf", "/sf", "per square foot"})
    if (contains(masked, p)) return true;
  return false;
}

bool names_other_rate(std::string_view masked) {
  static const char* const words[] = {"vacancy", "vacant",  "growth", "ratio",   "interest", "yield",
                                      "return",  "returns", "irr",    "spread",  "ltv",      "rate",
                                      "rates",   "increase", "decrease", "margin", "tax",     "fee",
                                      "expense", "expenses", "share",  "discount", "premium", "concessions"};
  for (const char* w : words)
    if (has_word(masked, w)) return true;
  for (const char* p : {"loss-to-lease", "loss to lease", "loan-to-value"})
    if (contains(masked, p)) return true;
  return false;
}

bool names_noi(std::string_view l) { return has_word(l, "noi") || contains(l, "net operating income"); }
bool names_egi(std::string_view l) { return has_word(l, "egi") || contains(l, "effective gross income"); }
bool names_cap(std::string_view l) {
  return has_word(l, "cap") || contains(l, "cap rate") || contains(l, "cap-rate") || contains(l, "capitalization rate");
}
bool names_occupancy(std::string_view l) { return contains(l, "occupancy") || has_word(l, "occupied"); }
// has_word needs "price" as a whole word, so "priced at $150,000 per unit" is not named here.
bool names_price_per_unit(std::string_view l) {
  if (contains(l, "price per unit") || contains(l, "price/unit") || contains(l, "per-unit price") ||
      contains(l, "price per door"))
    return true;
  // "$946 per unit per year" is a cost, not a price.
  bool per_unit = contains(l, "per unit") || contains(l, "/unit") || contains(l, "per door");
  bool recurring = contains(l, "per unit per") || contains(l, "/unit/") || contains(l, "per unit a year") ||
                   contains(l, "per unit annually");
  return per_unit && !recurring && has_word(l, "price");
}

// money selects dollar extraction and a 1% relative tolerance; otherwise percent extraction and a
// 0.05-point absolute tolerance are used. own lists the words masked before the sentence is
// searched for other quantities.
struct FigureKind {
  const char* key;
  bool money;
  bool (*named)(std::string_view);
  const std::vector<Basis>* bases;
  std::vector<const char*> own;  // the words that name it
};

}  // namespace

std::vector<FigureFinding> figure_check(std::string_view full_text, const FigureBases& bases) {
  const FigureKind kinds[] = {
      {"noi", true, names_noi, &bases.noi, {"net operating income", "noi"}},
      {"egi", true, names_egi, &bases.egi, {"effective gross income", "egi"}},
      {"cap_rate", false, names_cap, &bases.cap_rate, {"capitalization rate", "cap rate", "cap-rate", "cap"}},
      {"occupancy", false, names_occupancy, &bases.occupancy, {"occupancy", "occupied"}},
      {"price_per_unit", true, names_price_per_unit, &bases.price_per_unit,
       {"price per unit", "price/unit", "per-unit price", "price per door", "per unit", "/unit", "per door",
        "price"}},
  };
  std::vector<FigureFinding> out;
  for (const Sentence& s : sentences_of(full_text)) {
    std::string l = lower_ascii(s.text);
    // The 5 here and in both loops must equal the number of entries in kinds.
    bool named[5];
    int money_named = 0, rate_named = 0;
    for (int k = 0; k < 5; ++k) {
      named[k] = kinds[k].named(l);
      if (named[k]) (kinds[k].money ? money_named : rate_named)++;
    }
    if (money_named + rate_named == 0) continue;
    // Each unit's numbers are extracted at most once per sentence and shared by the kinds that use
    // that unit.
    std::optional<std::vector<Stated>> money, rates;
    for (int k = 0; k < 5; ++k) {
      const FigureKind& kind = kinds[k];
      // Two figures of one unit in one sentence: which number is whose is a guess.
      if (!named[k] || kind.bases->empty() || (kind.money ? money_named : rate_named) > 1) continue;
      auto& numbers = kind.money ? money : rates;
      if (!numbers) numbers = kind.money ? money_numbers(s.text) : percent_numbers(s.text);
      // Zero numbers, or more than one, leave nothing sure to check.
      if (numbers->size() != 1 || after_comparison(l, numbers->front().start)) continue;
      std::string masked = without(l, kind.own);
      if (kind.money ? names_other_money(masked) : names_other_rate(masked)) continue;
      double stated = numbers->front().value;
      const Basis* nearest = nullptr;
      double best = std::numeric_limits<double>::infinity();
      bool matched = false;
      for (const Basis& b : *kind.bases) {
        // Money compares against the basis's absolute value, so a basis's sign never decides a
        // match. Rates compare directly, so a rate basis only matches when held in percent points,
        // such as 5.64 for 5.64%.
        double target = kind.money ? std::fabs(b.value) : b.value;
        double gap = std::fabs(stated - target);
        // Stated 1,200,000 against a basis of 1,210,000 gives a gap of 10,000, which is at most
        // 12,100, so it matches. For rates, 5.64 against 5.69 matches, since the 1e-9 absorbs
        // floating error in the 0.05 gap.
        if (kind.money ? gap <= 0.01 * std::fabs(target) : gap <= 0.05 + 1e-9) matched = true;
        if (gap < best) {
          best = gap;
          nearest = &b;
        }
      }
      // A match with any basis clears the figure; only an unmatched figure is reported, against
      // the closest basis.
      if (matched || !nearest) continue;
      out.push_back(FigureFinding{kind.key, s.section, s.text, stated, kind.money ? "$" : "%", nearest->name,
                                  kind.money ? std::fabs(nearest->value) : nearest->value});
    }
  }
  return out;
}

}  // namespace tolvane::uw
