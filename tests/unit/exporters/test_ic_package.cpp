// IC package: its chart as a PNG, and the package without the engine's
// figures (one line naming what is missing; the analysis still comes).
#include "exporters/exporter.hpp"
#include "unit/exporters/ooxml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Reads four bytes at 'at' as a big-endian number, PNG's byte order. The unsigned char casts stop
// bytes above 0x7F from sign-extending.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

}  // namespace

// Layout checked: an 8-byte signature, then the IHDR chunk's 4-byte length and its 4-byte type at
// offset 12, width at 16 and height at 20. So 24 bytes is the least that holds both sizes.
TEST(IcPackageChart, PngOfTheAskedSizeForAnyFigures) {
  using V = std::vector<std::optional<double>>;
  struct Case {
    const char* name;
    V noi, ds, cf;
  };
  // Series of unequal length, nullopt gaps and no years at all must each still give an 800 by 400
  // image.
  const std::vector<Case> cases = {
      {"a deal", {344221, 351512, 358946}, {305668, 305668, 305668}, {38553, 45844, 53277}},
      {"negative cash flow", {200000, 210000}, {250000, 250000}, {-50000, -40000}},
      {"figures missing", {std::nullopt, 100}, {}, {std::nullopt}},
      {"no years", {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::string png = cash_flow_chart_png(c.noi, c.ds, c.cf, 800, 400);
    ASSERT_GE(png.size(), 24u) << c.name;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << c.name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << c.name;
    EXPECT_EQ(be32(png, 16), 800u) << c.name;
    EXPECT_EQ(be32(png, 20), 400u) << c.name;
  }
  // More bars draw more: the image of a deal differs from an empty one.
  EXPECT_NE(cash_flow_chart_png(cases[0].noi, cases[0].ds, cases[0].cf, 800, 400),
            cash_flow_chart_png({}, {}, {}, 800, 400));
}

// With a null T12 and a null purchase price, one line names both as missing and the analysis
// sections still follow. The '**' and '- ' markers are gone from the paragraph text.
TEST(IcPackage, WithoutTheEngineFiguresOneLineSaysWhatIsMissing) {
  // The process id keeps concurrent test runs from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("tolvane-package-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  json::object analysis = parse_json(R"({"deal_data": {"property_name": "Oak Park / West", "units": 12},
      "sections": {"Executive Summary": "**Pass** for now.\n\nMore later.", "Red Flags": "- No T12"}})")
                              .as_object();
  json::object underwriting = parse_json(R"({"documents": {"t12": null}, "returns": {"purchase_price": null},
      "year_1": {"noi": {"value": null}}, "figure_check": []})")
                                  .as_object();
  fs::path out = generate_ic_package(analysis, dir, std::nullopt, underwriting, "2026-03-01");
  // In the file name, '/' becomes '-' and spaces become '_': 'Oak Park / West' gives
  // 'Oak_Park_-_West'.
  EXPECT_EQ(out, dir / "Oak_Park_-_West_IC_Package.docx");
  readback::Document d = readback::read_docx(out.string());
  std::vector<std::string> texts;
  for (const auto& p : d.paragraphs) texts.push_back(p.text);
  const std::vector<std::string> expected = {
      "Oak Park / West",
      "12 units \u00B7 March 1, 2026",
      "Recommendation",
      "Pass for now.",
      "The computed underwriting is left out of this package: no T12 operating statement and no purchase price.",
      "Executive Summary",
      "Pass for now.",
      "More later.",
      "Red Flags",
      "No T12",
      "Figure check",
      "The analysis was not grounded: it was written without the computed figures.",
      "The figure check found no stated figure that differs from the computed ones.",
  };
  // Compares the whole paragraph list, so an extra, missing or reordered paragraph fails.
  EXPECT_EQ(texts, expected);
  fs::remove_all(dir);
}
