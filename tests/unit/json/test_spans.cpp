#include "json/json.hpp"
#include "json/spans.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace tolvane;

namespace {

// dump_file of `v` as it stands at `depth` inside a record, joined.
std::string at_depth(const json::value& v, int depth) {
  std::string out;
  dump_file_pieces(v, depth, [&](std::string_view t) { out.append(t); });
  return out;
}

json::value random_value(std::mt19937_64& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 5 : 8);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng() % 2000001) - 1000000;
    case 3: {
      // Any finite double: short decimals, long fractions, tiny and huge ones.
      double d;
      switch (rng() % 4) {
        case 0: d = static_cast<double>(rng() % 10000000) / 100.0; break;
        case 1: d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng); break;
        case 2: d = std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 140) - 70); break;
        default: {
          std::uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
          if (!std::isfinite(d)) d = 1.5;
        }
      }
      return d;
    }
    case 4:
    case 5: {
      static const char* pieces[] = {"a", "Unit 204", "\"", "\\", "\n", "\t", "\x01", "/", "\xc3\xa9", "\xe2\x80\x94",
                                     "\xf0\x9f\x98\x80", "\x7f", " ", "{", "]", "\xef\xbf\xbd"};
      std::string s;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % std::size(pieces)];
      return json::string(s);
    }
    case 6:
    case 7: {
      json::object o;
      static const char* keys[] = {"filename", "import", "raw", "rows", "caf\xc3\xa9", "a\"b", "", "x/y"};
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) o[keys[rng() % std::size(keys)]] = random_value(rng, depth + 1);
      return o;
    }
    default: {
      json::array a;
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
  }
}

}  // namespace

TEST(RecordListSpans, ReadsWhatTheWriterWritesElementByElement) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 400; ++round) {
    json::array list;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) list.push_back(random_value(rng, 1));
    const std::string text = dump_file(list);
    auto spans = record_list_spans(text);
    ASSERT_TRUE(spans) << text;
    ASSERT_EQ(spans->size(), list.size());
    for (std::size_t e = 0; e < list.size(); ++e) {
      // Each element's text is the writer's text for it at a record's depth,
      // so the list can be written again from kept texts and new values.
      EXPECT_EQ((*spans)[e].text, at_depth(list[e], 1));
      EXPECT_EQ((*spans)[e].object, list[e].is_object());
      if (!list[e].is_object()) continue;
      const json::object& o = list[e].get_object();
      ASSERT_EQ((*spans)[e].members.size(), o.size());
      std::size_t m = 0;
      for (const auto& kv : o) {
        const MemberSpan& span = (*spans)[e].members[m++];
        EXPECT_EQ(parse_json(std::string("\"") + std::string(span.key) + "\"").get_string(), kv.key());
        // Compared as text: the parser may read a 17-digit double one unit
        // in the last place off, and the text is what is copied.
        EXPECT_EQ(span.value, at_depth(kv.value(), 2));
      }
    }
  }
}

TEST(RecordListSpans, LeavesEveryOtherFormToTheParser) {
  const char* texts[] = {
      "[{\"a\":1}]",                      // compact
      "[\n  {\n    \"a\": 1\n  }\n]\n",   // a final line feed
      "[\n\t{\n\t\t\"a\": 1\n\t}\n]",     // tabs
      "[\n   1\n]",                       // three spaces
      "[\n  \"a\\/b\"\n]",                // an escape the writer does not use
      "[\n  \"\\u00E9\"\n]",              // upper-case hex
      "[\n  \"\\u0041\"\n]",              // an escaped printable character
      "[\n  \"\\u000a\"\n]",              // \n written long
      "[\n  \"\\ud83d\"\n]",              // half a surrogate pair
      "[\n  \"caf\xc3\xa9\"\n]",          // UTF-8 as is
      "[\n  1.50\n]",                     // a spare zero
      "[\n  1e5\n]",                      // Python writes 100000.0
      "[\n  100000.00\n]",
      "[\n  0.00001\n]",                  // Python writes 1e-05
      "[\n  10000000000000000.0\n]",      // Python writes 1e+16
      "[\n  0.30000000000000004441\n]",   // more digits than the shortest form
      "[\n  -0\n]",
      "[\n  1e400\n]",                    // read as an infinity
      "[\n  123456789012345678901\n]",    // beyond int64
      "[\n  NaN\n]",
      "[\n  {\n    \"a\": 1,\n    \"a\": 2\n  }\n]",  // a repeated key
      "[\n  {\n    \"a\":1\n  }\n]",
      "[\n  {\n    \"a\" : 1\n  }\n]",
      "[\n  1,\n  2,\n]",
      "[\n  1\n]x",
      "[ ]",
      "",
      "[\n  \"unterminated\n]",
  };
  for (const char* t : texts) {
    EXPECT_FALSE(record_list_spans(t)) << t;
    // Each is either not JSON or not what the writer writes for its value.
    std::string again;
    try {
      again = dump_file(parse_json(t));
    } catch (const std::exception&) {
      continue;
    }
    EXPECT_NE(again, t);
  }
  EXPECT_FALSE(record_list_spans("{\n  \"a\": 1\n}"));  // the writer's form, but not a list
  // Nesting past the parser's limit is left to it as well.
  std::string deep = "[";
  for (int d = 1; d <= 40; ++d) deep += "\n" + std::string(2 * static_cast<std::size_t>(d), ' ') + "[";
  for (int d = 40; d >= 0; --d) deep += "\n" + std::string(2 * static_cast<std::size_t>(d), ' ') + "]";
  EXPECT_FALSE(record_list_spans(deep));
}

TEST(RecordListSpans, WrittenFormsThatAreAccepted) {
  const char* texts[] = {
      "[]",
      "[\n  {}\n]",
      "[\n  [],\n  {},\n  \"\",\n  null,\n  true,\n  false\n]",
      "[\n  0.0,\n  -0.0,\n  750.0,\n  0.05,\n  0.0001,\n  1e-05,\n  1e+16,\n  1000000000000000.0,\n"
      "  0.30000000000000004,\n  -2.5,\n  123456789012345678\n]",
      "[\n  \"\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u00e9\\ud83d\\ude00/\x7f\"\n]",
  };
  for (const char* t : texts) {
    EXPECT_TRUE(record_list_spans(t)) << t;
    EXPECT_EQ(dump_file(parse_json(t)), t);
  }
  auto spans = record_list_spans("[\n  {\n    \"filename\": \"a.csv\",\n    \"x\": [\n      1\n    ],\n"
                                 "    \"filename\": \"b.csv\"\n  }\n]");
  EXPECT_FALSE(spans);  // repeated key
  spans = record_list_spans("[\n  {\n    \"filename\": \"a.csv\",\n    \"x\": [\n      1\n    ]\n  }\n]");
  ASSERT_TRUE(spans);
  const MemberSpan* m = member_named((*spans)[0], "filename");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, "\"a.csv\"");
  EXPECT_EQ(member_named((*spans)[0], "x")->value, "[\n      1\n    ]");
  EXPECT_FALSE(member_named((*spans)[0], "import"));
}

TEST(DumpFilePieces, PiecesJoinToTheWholeText) {
  json::array rows;
  for (int r = 0; r < 5000; ++r) rows.push_back(json::array{r, "Unit " + std::to_string(r), 1234.5, nullptr});
  json::value v = json::object{{"raw", json::object{{"rows", rows}}}, {"filename", "rr.xlsx"}};
  std::vector<std::size_t> sizes;
  std::string joined;
  dump_file_pieces(v, 0, [&](std::string_view t) {
    sizes.push_back(t.size());
    joined.append(t);
  });
  EXPECT_EQ(joined, dump_file(v));
  EXPECT_GT(sizes.size(), 3u);
  for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_LT(sizes[k], 80u * 1024);
}
