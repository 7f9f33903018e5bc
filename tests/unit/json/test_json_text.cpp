#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvane;

TEST(RealText, PythonShortestForms) {
  struct Case { double d; const char* text; } cases[] = {
      {750.0, "750.0"},   {0.05, "0.05"},     {1e-07, "1e-07"},   {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00012, "0.00012"},
      {1.5e-5, "1.5e-05"}, {123456.789, "123456.789"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "1e+22"},    {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {0.0, "0.0"},       {-0.0, "-0.0"},     {3.0, "3.0"},       {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_text(c.d), c.text) << c.text;
}

TEST(Dump, ThreeForms) {
  json::value v = parse_json(R"({"a":[1,2.0,"é\n"],"b":{},"c":[],"d":null,"e":true,"f":"😀"})");
  EXPECT_EQ(dump_answer(v), "{\"a\":[1,2.0,\"é\\n\"],\"b\":{},\"c\":[],\"d\":null,\"e\":true,\"f\":\"😀\"}");
  EXPECT_EQ(dump_event(v),
            "{\"a\": [1, 2.0, \"\\u00e9\\n\"], \"b\": {}, \"c\": [], \"d\": null, \"e\": true, "
            "\"f\": \"\\ud83d\\ude00\"}");
  EXPECT_EQ(dump_file(v),
            "{\n  \"a\": [\n    1,\n    2.0,\n    \"\\u00e9\\n\"\n  ],\n  \"b\": {},\n  \"c\": [],\n"
            "  \"d\": null,\n  \"e\": true,\n  \"f\": \"\\ud83d\\ude00\"\n}");
}

TEST(Dump, ControlCharactersAndQuotes) {
  json::value v = json::string(std::string("q\"b\\s\x01\x1f\t\r\b\f\x7f", 12));
  EXPECT_EQ(dump_event(v), "\"q\\\"b\\\\s\\u0001\\u001f\\t\\r\\b\\f\x7f\"");
}

TEST(ParseJson, RepeatedKeyKeepsFirstPlaceLastValue) {
  json::value v = parse_json(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(dump_answer(v), R"({"a":3,"b":2})");
}

TEST(ParseJson, RejectsTrailingGarbageAndInvalidUtf8) {
  EXPECT_THROW(parse_json("{} {}"), std::runtime_error);
  EXPECT_THROW(parse_json("\"\xff\""), std::runtime_error);
  EXPECT_THROW(parse_json(""), std::runtime_error);
}
