// IC package (Word): the engine's underwriting and the analysis, formatted
// for a committee that reads it on paper.
#include "exporters/exporter.hpp"
#include "ooxml/docx_writer.hpp"
#include "ooxml/markdown_docx.hpp"
#include "underwrite/checks.hpp"
#include "underwrite/figures_text.hpp"

#include "exporters/memo_pdf.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tolvane {

namespace {

using Opt = std::optional<double>;

// Walks nested objects one key at a time and returns the value at the last key. It returns nullptr
// when any key is absent or when a value before the last key is not an object. For {"debt",
// "dscr"} it finds "debt" in o and then "dscr" inside it; if "debt" held a number, the next step
// would find no object and return nullptr. An empty key list also yields nullptr.
const json::value* path_of(const json::object& o, std::initializer_list<std::string_view> keys) {
  const json::object* at = &o;
  const json::value* v = nullptr;
  for (std::string_view k : keys) {
    if (!at) return nullptr;
    v = find_key(*at, k);
    if (!v) return nullptr;
    // Only objects can be searched further, so a non-object stops the walk at the next key; the
    // last value may be of any kind.
    at = v->is_object() ? &v->get_object() : nullptr;
  }
  return v;
}

// True only for a string equal to text; a null pointer or a non-string value gives false.
bool text_is(const json::value* v, std::string_view text) {
  return v && v->is_string() && std::string_view(v->get_string()) == text;
}

// std::nullopt when the path is missing, otherwise whatever get_number makes of the value found.
Opt number_at(const json::object& o, std::initializer_list<std::string_view> keys) {
  const json::value* v = path_of(o, keys);
  return v ? get_number(*v) : std::nullopt;
}

// One entry per array element, with non-numbers kept as empty entries so positions still line up
// with years. A null pointer or a non-array gives an empty vector.
std::vector<Opt> numbers_of(const json::value* v) {
  std::vector<Opt> out;
  if (v && v->is_array())
    for (const auto& x : v->get_array()) out.push_back(get_number(x));
  return out;
}

constexpr const char* NA = "n/a";

// Moves the minus sign ahead of the dollar sign, so a formatted "-1,234" becomes "-$1,234" rather
// than "$-1,234".
std::string money(Opt v) {
  if (!v) return NA;
  std::string t = thousands(*v);
  return t[0] == '-' ? "-$" + t.substr(1) : "$" + t;
}

// printf precision taken from the argument: fixed(12.34, 1) gives "12.3", and fixed(0.9 * 100, 0)
// gives "90".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A fraction as a rate: 0.0564 -> 5.64%.
std::string rate(Opt v) { return v ? uw::rate_text(*v) : NA; }
// The multiple's text comes from uw::multiple_text; an empty value shows as n/a.
std::string times(Opt v) { return v ? uw::multiple_text(*v) : NA; }
// Divides before formatting, so 1,250,000 is shown as thousands(1250); pro forma cells use this
// under a "$ thousands" header.
std::string in_thousands(Opt v) {
  if (!v) return NA;
  return thousands(*v / 1000);
}

// One-run cells; bold() sets only the first of the three flags.
DocxRuns plain(const std::string& text) { return {{text, false, false, false}}; }
DocxRuns bold(const std::string& text) { return {{text, true, false, false}}; }

// Turns a year-month-day string into "Month D, YYYY". The day is read as an integer, so a leading
// zero drops. Input that does not parse into three numbers, or whose month is outside 1 to 12,
// comes back unchanged; the day is not range-checked.
std::string long_date(const std::string& iso) {
  static const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  int y = 0, m = 0, d = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || m < 1 || m > 12) return iso;
  return std::string(MONTHS[m - 1]) + " " + std::to_string(d) + ", " + std::to_string(y);
}

// ---- the chart --------------------------------------------------------

// A step of 1, 2, 2.5 or 5 times a power of ten that cuts `span` into
// about five parts.
double nice_step(double span) {
  // A zero or negative span would send log10 to minus infinity, so a fixed step of 1 is used
  // instead.
  if (span <= 0) return 1;
  // p is the power of ten at or below a fifth of the span. For a span of 2,300,000, raw is 460,000
  // and p is 100,000; 1, 2 and 2.5 times p fall short, so 5 times p gives a step of 500,000.
  double raw = span / 5, p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

// Compact axis labels built from the absolute value, with the sign put back in front: 2,500,000
// gives "$2.5M", 15,000,000 gives "$15M" (no decimals at ten million and up), 45,000 gives "$45k"
// and -800 gives "-$800".
std::string axis_money(double v) {
  double a = std::fabs(v);
  std::string sign = v < 0 ? "-" : "";
  if (a >= 1e6) return sign + "$" + fixed(a / 1e6, a >= 1e7 ? 0 : 1) + "M";
  if (a >= 1e3) return sign + "$" + fixed(a / 1e3, 0) + "k";
  return sign + "$" + fixed(a, 0);
}

// The chart's face: DejaVu Sans loaded straight through FreeType, once for
// the process, so no font configuration is read per chart; the toy font
// face when the file is not there.
cairo_font_face_t* chart_font() {
  // A function-local static, so the lambda runs once, on first use, and later calls reuse its
  // result. A failed FreeType start or font load yields nullptr, which the chart treats as the cue
  // to use cairo's toy font.
  static cairo_font_face_t* face = [] {
    FT_Library lib = nullptr;
    FT_Face ft = nullptr;
    std::string path = (fs::path(memo_font_dir()) / "DejaVuSans.ttf").string();
    if (FT_Init_FreeType(&lib) != 0) return static_cast<cairo_font_face_t*>(nullptr);
    if (FT_New_Face(lib, path.c_str(), 0, &ft) != 0) return static_cast<cairo_font_face_t*>(nullptr);
    return cairo_ft_font_face_create_for_ft_face(ft, 0);
  }();
  return face;
}

// PNG write callback for cairo: the closure is the std::string that collects the encoded bytes,
// and each chunk is appended in order.
cairo_status_t to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Draws grouped bars, three per year in the order NOI, debt service, cash flow, under a legend and
// over a dollar grid, and returns the PNG bytes. Missing values leave gaps. The value range always
// takes in zero, so every bar grows from the zero line.
std::string cash_flow_chart_png(const std::vector<Opt>& noi, const std::vector<Opt>& debt_service,
                                const std::vector<Opt>& cash_flow, int width_px, int height_px) {
  // Both handles are released by their cairo destroy functions on every exit, including the throw
  // when PNG encoding fails.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_px, height_px), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  cairo_t* c = cr.get();
  // Every size below is given for an 800-pixel-wide chart; at 1600 pixels s is 2, so margins,
  // fonts and bars all double.
  const double s = width_px / 800.0;  // drawn for 800 px, scaled
  cairo_set_source_rgb(c, 1, 1, 1);
  cairo_paint(c);
  if (cairo_font_face_t* face = chart_font())
    cairo_set_font_face(c, face);
  else
    cairo_select_font_face(c, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  struct Series {
    const char* name;
    const std::vector<Opt>* values;
    double r, g, b;
  } series[] = {{"NOI", &noi, 0.18, 0.33, 0.59},
                {"Debt service", &debt_service, 0.60, 0.60, 0.60},
                {"Cash flow after debt service", &cash_flow, 0.35, 0.62, 0.28}};
  // The longest series sets the year count; shorter series simply have no bars in the later years.
  std::size_t years = std::max({noi.size(), debt_service.size(), cash_flow.size()});
  // Starting both ends at zero keeps the zero line inside the axis even when every value is
  // positive.
  double lo = 0, hi = 0;
  for (const auto& sr : series)
    for (Opt v : *sr.values)
      if (v) {
        lo = std::min(lo, *v);
        hi = std::max(hi, *v);
      }
  // With no values, or all values equal to zero, hi == lo would make y_of divide by zero, so the
  // range is widened by one.
  if (hi == lo) hi = lo + 1;
  double step = nice_step(hi - lo);
  // The range is widened out to whole steps. For values from -120,000 to 980,000 the span is
  // 1,100,000 and the step is 250,000, so the axis runs from -250,000 to 1,000,000.
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;

  // Plot box in device pixels; the wide left margin holds the value labels, the top holds the
  // legend and the bottom holds the year labels.
  const double left = 80 * s, right = width_px - 16 * s, top = 44 * s, bottom = height_px - 36 * s;
  // Linear map from value to pixel row: lo lands on bottom and hi on top, since y grows downward.
  auto y_of = [&](double v) { return bottom - (v - lo) / (hi - lo) * (bottom - top); };

  // Grid and value axis.
  cairo_set_font_size(c, 12 * s);
  cairo_set_line_width(c, 1 * s);
  // Repeated additions of step drift slightly, so the bound is hi plus half a step to keep the top
  // gridline from being lost to rounding.
  for (double v = lo; v <= hi + step / 2; v += step) {
    // Rounds to a whole row and adds half a pixel so the horizontal stroke sits on pixel centres.
    double y = std::round(y_of(v)) + 0.5;
    // The zero line is drawn darker than the other gridlines.
    cairo_set_source_rgb(c, v == 0 ? 0.3 : 0.85, v == 0 ? 0.3 : 0.85, v == 0 ? 0.3 : 0.85);
    cairo_move_to(c, left, y);
    cairo_line_to(c, right, y);
    cairo_stroke(c);
    // A value that should be zero but has drifted to something like -1e-10 would print as "-$0",
    // so anything below a millionth of a step is shown as 0.
    std::string label = axis_money(std::fabs(v) < step / 1e6 ? 0 : v);
    cairo_text_extents_t ext;
    cairo_text_extents(c, label.c_str(), &ext);
    cairo_set_source_rgb(c, 0.25, 0.25, 0.25);
    // Right-aligns each label eight units left of the plot using its advance width.
    cairo_move_to(c, left - 8 * s - ext.x_advance, y + 4 * s);
    cairo_show_text(c, label.c_str());
  }

  // Three bars per year.
  if (years > 0) {
    // Each year gets an equal slot; the three bars share 80% of it, and no bar is wider than 40
    // units.
    double slot = (right - left) / static_cast<double>(years);
    double bar = std::min(slot * 0.8 / 3, 40 * s);
    for (std::size_t t = 0; t < years; ++t) {
      // Left edge of the year's group, centred within its slot.
      double x0 = left + slot * static_cast<double>(t) + (slot - 3 * bar) / 2;
      for (int k = 0; k < 3; ++k) {
        const auto& vals = *series[k].values;
        // A series that is shorter, or has no value for this year, is skipped, but the other bars
        // keep their column position.
        if (t >= vals.size() || !vals[t]) continue;
        double y1 = y_of(*vals[t]), y0 = y_of(0);
        cairo_set_source_rgb(c, series[k].r, series[k].g, series[k].b);
        // The rectangle spans from the zero line to the value, upward for positive values and
        // downward for negative ones; 0.92 of the width leaves a thin gap between neighbouring
        // bars.
        cairo_rectangle(c, x0 + k * bar, std::min(y0, y1), bar * 0.92, std::fabs(y0 - y1));
        cairo_fill(c);
      }
      std::string label = "Year " + std::to_string(t + 1);
      cairo_text_extents_t ext;
      cairo_text_extents(c, label.c_str(), &ext);
      cairo_set_source_rgb(c, 0.25, 0.25, 0.25);
      // Centres the year label under its slot, 20 units below the plot.
      cairo_move_to(c, left + slot * (static_cast<double>(t) + 0.5) - ext.x_advance / 2, bottom + 20 * s);
      cairo_show_text(c, label.c_str());
    }
  }

  // Legend across the top.
  double x = left;
  cairo_set_font_size(c, 13 * s);
  for (const auto& sr : series) {
    cairo_set_source_rgb(c, sr.r, sr.g, sr.b);
    cairo_rectangle(c, x, 14 * s, 14 * s, 14 * s);
    cairo_fill(c);
    cairo_set_source_rgb(c, 0.15, 0.15, 0.15);
    cairo_move_to(c, x + 20 * s, 26 * s);
    cairo_show_text(c, sr.name);
    cairo_text_extents_t ext;
    cairo_text_extents(c, sr.name, &ext);
    // Moves past the swatch, its gap, the name's width and the spacing before the next entry.
    x += 20 * s + ext.x_advance + 24 * s;
  }

  // Finishes pending drawing on the surface before its pixels are encoded.
  cairo_surface_flush(surface.get());
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), to_string, &png) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("Cannot draw the cash flow chart");
  return png;
}

namespace {

// Appends the computed-underwriting sections to doc, reading figures from uw. Each method adds its
// own heading and content, so the order of calls sets the order in the document. Both members are
// references, so the writer and the JSON must outlive the Package.
struct Package {
  DocxWriter& doc;
  const json::object& uw;

  // Every table uses 18 half-points, that is 9 pt. right holds one alignment flag per column, and
  // each shaded pair is (row, column), with the header as row 0.
  void table(std::vector<std::vector<DocxRuns>> rows, std::vector<bool> right,
             std::vector<std::pair<std::size_t, std::size_t>> shaded = {}) {
    DocxTable t;
    t.rows = std::move(rows);
    t.right_aligned = std::move(right);
    t.shaded = std::move(shaded);
    t.font_half_points = 18;
    doc.add_table(t);
  }

  void key_figures() {
    doc.add_heading("Key figures", 1);
    // Year-1 DSCR is the first element of debt.dscr; an empty or missing array shows as n/a.
    std::vector<Opt> dscr = numbers_of(path_of(uw, {"debt", "dscr"}));
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Purchase price", money(number_at(uw, {"returns", "purchase_price"}))},
        {"Price per unit", money(number_at(uw, {"returns", "price_per_unit"}))},
        {"Going-in cap rate", rate(number_at(uw, {"returns", "going_in_cap_rate"}))},
        {"T12 cap rate", rate(number_at(uw, {"returns", "t12_cap_rate"}))},
        {"Broker cap rate", rate(number_at(uw, {"returns", "broker_cap_rate"}))},
        {"Exit cap rate", rate(number_at(uw, {"returns", "exit_cap_rate"}))},
        {"Unlevered IRR", rate(number_at(uw, {"returns", "unlevered_irr"}))},
        {"Levered IRR", rate(number_at(uw, {"returns", "levered_irr"}))},
        {"Equity multiple", times(number_at(uw, {"returns", "levered_equity_multiple"}))},
        {"Year-1 DSCR", times(dscr.empty() ? std::nullopt : dscr[0])},
        {"Minimum DSCR", times(number_at(uw, {"debt", "min_dscr"}))},
        {"Debt yield", rate(number_at(uw, {"debt", "debt_yield"}))},
        {"Cash-on-cash (year 1)", rate(number_at(uw, {"debt", "cash_on_cash_year_1"}))},
        {"Break-even occupancy", rate(number_at(uw, {"debt", "break_even_occupancy"}))},
    };
    std::vector<std::vector<DocxRuns>> cells = {{plain("Figure"), plain("Value")}};
    for (const auto& [label, value] : rows) cells.push_back({plain(label), plain(value)});
    table(std::move(cells), {false, true});
  }

  void sources_and_uses() {
    doc.add_heading("Sources and uses", 1);
    Opt loan = number_at(uw, {"debt", "loan_amount"}), equity = number_at(uw, {"debt", "equity"});
    Opt price = number_at(uw, {"returns", "purchase_price"}), costs = number_at(uw, {"returns", "acquisition_costs"});
    Opt fee = number_at(uw, {"debt", "loan_fee"});
    // Any missing part makes the total n/a rather than a partial sum that would look complete.
    auto sum = [](std::initializer_list<Opt> xs) -> Opt {
      double t = 0;
      for (Opt x : xs) {
        if (!x) return std::nullopt;
        t += *x;
      }
      return t;
    };
    table({{plain("Sources"), plain("Amount"), plain("Uses"), plain("Amount")},
           {plain("Loan"), plain(money(loan)), plain("Purchase price"), plain(money(price))},
           {plain("Equity"), plain(money(equity)), plain("Acquisition costs"), plain(money(costs))},
           {plain(""), plain(""), plain("Loan fee"), plain(money(fee))},
           {bold("Total sources"), bold(money(sum({loan, equity}))), bold("Total uses"), bold(money(sum({price, costs, fee})))}},
          {false, true, false, true});
  }

  // nullptr when pro_forma.rows is absent or is not an array.
  const json::array* pro_forma_rows() const {
    const json::value* rows = path_of(uw, {"pro_forma", "rows"});
    return rows && rows->is_array() ? &rows->get_array() : nullptr;
  }

  // Values of the first row whose "key" string equals key, one entry per year; with no such row
  // the result is empty.
  std::vector<Opt> pro_forma_row(std::string_view key) const {
    if (const json::array* rows = pro_forma_rows())
      for (const auto& r : *rows)
        if (r.is_object() && text_is(path_of(r.get_object(), {"key"}), key))
          return numbers_of(find_key(r.get_object(), "values"));
    return {};
  }

  void pro_forma() {
    doc.add_heading("Pro forma", 1);
    // The year count comes from pro_forma.years, not from the rows. A row with fewer values is
    // padded with n/a, and extra values are ignored.
    const json::value* years = path_of(uw, {"pro_forma", "years"});
    std::size_t n = years && years->is_array() ? years->get_array().size() : 0;
    std::vector<std::vector<DocxRuns>> cells;
    std::vector<DocxRuns> head = {plain("$ thousands")};
    for (std::size_t t = 1; t <= n; ++t) head.push_back(plain("Year " + std::to_string(t)));
    cells.push_back(std::move(head));
    if (const json::array* rows = pro_forma_rows())
      for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        const json::object& row = r.get_object();
        // A row without a key gets an empty key, which matches none of the special rows below.
        std::string key = path_of(row, {"key"}) ? py_str(*path_of(row, {"key"})) : "";
        // The NOI and cash-flow rows are set in bold, label and figures alike.
        bool strong = key == "noi" || key == "cash_flow_after_debt_service";
        // The row's label falls back to its key.
        std::string label = path_of(row, {"label"}) ? py_str(*path_of(row, {"label"})) : key;
        std::vector<DocxRuns> line = {DocxRuns{{label, strong, false, false}}};
        std::vector<Opt> values = numbers_of(find_key(row, "values"));
        for (std::size_t t = 0; t < n; ++t) {
          Opt v = t < values.size() ? values[t] : std::nullopt;
          // The dscr row holds multiples, not dollars, so it is formatted as a multiple; every
          // other row is shown in thousands.
          line.push_back(DocxRuns{{key == "dscr" ? times(v) : in_thousands(v), strong, false, false}});
        }
        cells.push_back(std::move(line));
      }
    // Figures are right-aligned and the label column is left-aligned.
    std::vector<bool> right(n + 1, true);
    right[0] = false;
    table(std::move(cells), right);
    std::vector<Opt> ds = pro_forma_row("debt_service");
    // The note appears only when the debt_service row has exactly one value per year, its last
    // value is missing and the year before has one. For n = 11, ds[10] is empty and ds[9] is
    // present, so the paragraph speaks of Year 11.
    if (n > 1 && ds.size() == n && !ds.back() && ds[n - 2])
      doc.add_paragraph("Year " + std::to_string(n) +
                        " is the year after the sale: its NOI sets the exit value, and the loan is repaid from the "
                        "sale, so it carries no debt service.");
  }

  void chart() {
    doc.add_heading("Cash flow by year", 1);
    std::vector<Opt> noi = pro_forma_row("noi"), ds = pro_forma_row("debt_service"),
                     cf = pro_forma_row("cash_flow_after_debt_service");
    // The size given to add_png is the same 1600 by 800 the chart is drawn at.
    std::string png = cash_flow_chart_png(noi, ds, cf, 1600, 800);
    std::string alt = "Bar chart of NOI, debt service and cash flow after debt service by year.";
    // The alt text spells out every figure year by year, following the NOI series' length; a debt
    // service or cash-flow value past its series' end reads n/a.
    for (std::size_t t = 0; t < noi.size(); ++t)
      alt += " Year " + std::to_string(t + 1) + ": NOI " + money(noi[t]) + ", debt service " +
             money(t < ds.size() ? ds[t] : std::nullopt) + ", cash flow " + money(t < cf.size() ? cf[t] : std::nullopt) + ".";
    doc.add_png(png, 1600, 800, 6.5, alt);
    std::vector<std::vector<DocxRuns>> cells = {
        {plain("Year"), plain("NOI"), plain("Debt service"), plain("Cash flow after debt service")}};
    // The same figures as a table, with one row per NOI value and gaps shown as n/a.
    for (std::size_t t = 0; t < noi.size(); ++t)
      cells.push_back({plain("Year " + std::to_string(t + 1)), plain(money(noi[t])),
                       plain(money(t < ds.size() ? ds[t] : std::nullopt)), plain(money(t < cf.size() ? cf[t] : std::nullopt))});
    table(std::move(cells), {false, true, true, true});
  }

  void scenarios() {
    doc.add_heading("Scenarios", 1);
    std::vector<std::vector<DocxRuns>> cells = {{plain("Scenario"), plain("Rent growth"), plain("Vacancy"),
                                                 plain("Year-1 NOI"), plain("Exit value"), plain("Unlevered IRR"),
                                                 plain("Levered IRR"), plain("Min DSCR")}};
    std::vector<std::pair<std::size_t, std::size_t>> shaded;
    // Each object in the scenarios array becomes a row; other elements are skipped, and a missing
    // list leaves only the header.
    if (const json::value* list = find_key(uw, "scenarios"); list && list->is_array())
      for (const auto& x : list->get_array()) {
        if (!x.is_object()) continue;
        const json::object& sc = x.get_object();
        // The scenario named "base" gets a bold label with "(base case)" added, and its row is
        // shaded.
        bool base = text_is(path_of(sc, {"name"}), "base");
        std::string label = path_of(sc, {"label"}) ? py_str(*path_of(sc, {"label"})) : "";
        if (base) label += " (base case)";
        cells.push_back({DocxRuns{{label, base, false, false}}, plain(rate(number_at(sc, {"rent_growth"}))),
                         plain(rate(number_at(sc, {"vacancy_rate"}))), plain(money(number_at(sc, {"noi_year_1"}))),
                         plain(money(number_at(sc, {"exit_value"}))), plain(rate(number_at(sc, {"unlevered_irr"}))),
                         plain(rate(number_at(sc, {"levered_irr"}))), plain(times(number_at(sc, {"min_dscr"})))});
        // The row just pushed is at cells.size() - 1 (the header is row 0), and all eight columns
        // of it are shaded.
        if (base)
          for (std::size_t c = 0; c < 8; ++c) shaded.emplace_back(cells.size() - 1, c);
      }
    table(std::move(cells), {false, true, true, true, true, true, true, true}, shaded);
  }

  // One grid of levered IRRs; the base case's cell says so in words.
  void grid(const std::string& title, const json::object& g, const std::vector<std::string>& row_labels,
            const std::vector<std::string>& col_labels, std::size_t base_row, std::size_t base_col,
            const std::string& corner) {
    // Level-2 heading, so each grid sits under the level-1 sensitivity heading.
    doc.add_heading(title, 2);
    std::vector<std::vector<DocxRuns>> cells;
    std::vector<DocxRuns> head = {plain(corner)};
    for (const auto& l : col_labels) head.push_back(plain(l));
    cells.push_back(std::move(head));
    // g.cells is an array of rows, each an array of IRRs. Row and column labels fix the grid's
    // size, so a missing row or cell shows as n/a and surplus cells are not shown.
    const json::value* rows = find_key(g, "cells");
    for (std::size_t r = 0; r < row_labels.size(); ++r) {
      std::vector<DocxRuns> line = {plain(row_labels[r])};
      std::vector<Opt> values;
      if (rows && rows->is_array() && r < rows->get_array().size()) values = numbers_of(&rows->get_array()[r]);
      for (std::size_t c = 0; c < col_labels.size(); ++c) {
        std::string v = rate(c < values.size() ? values[c] : std::nullopt);
        bool base = r == base_row && c == base_col;
        line.push_back(DocxRuns{{base ? v + " (base)" : v, base, false, false}});
      }
      cells.push_back(std::move(line));
    }
    std::vector<bool> right(col_labels.size() + 1, true);
    right[0] = false;
    // The base cell is shifted by one row for the header and one column for the row labels.
    table(std::move(cells), right, {{base_row + 1, base_col + 1}});
  }

  void sensitivities() {
    doc.add_heading("Sensitivity of the levered IRR", 1);
    // Offsets are rounded to whole basis points; positive ones gain a "+" sign and negative ones
    // keep their "-", so 50 gives "+50 bps", -25 gives "-25 bps" and 0 gives "0 bps".
    auto bps = [](Opt v) {
      if (!v) return std::string(NA);
      long b = std::lround(*v);
      return (b > 0 ? "+" : "") + std::to_string(b) + " bps";
    };
    if (const json::value* g = path_of(uw, {"sensitivities", "exit_cap_by_rent_growth"}); g && g->is_object()) {
      const json::object& o = g->get_object();
      std::vector<Opt> offsets = numbers_of(path_of(o, {"rows", "values"}));
      std::vector<Opt> caps = numbers_of(path_of(o, {"rows", "exit_cap_rates"}));
      std::vector<std::string> rows, cols;
      // Without a zero offset the base row stays 0, and without a column labelled "base" the base
      // column stays 1.
      std::size_t base_row = 0, base_col = 1;
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Each row label is the exit cap rate's rate text followed by its offset, such as " (+50
        // bps)".
        rows.push_back(rate(i < caps.size() ? caps[i] : std::nullopt) + " (" + bps(offsets[i]) + ")");
        // If several offsets are zero, the last one marks the base row.
        if (offsets[i] && *offsets[i] == 0) base_row = i;
      }
      const json::value* labels = path_of(o, {"columns", "labels"});
      std::vector<Opt> growth = numbers_of(path_of(o, {"columns", "values"}));
      if (labels && labels->is_array())
        for (std::size_t i = 0; i < labels->get_array().size(); ++i) {
          std::string l = py_str(labels->get_array()[i]);
          // The raw label is compared before capitalising, so "base" matches here and then reads
          // "Base".
          if (l == "base") base_col = i;
          if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
          cols.push_back(l + " " + rate(i < growth.size() ? growth[i] : std::nullopt));
        }
      grid("Exit cap rate by rent growth", o, rows, cols, base_row, base_col, "Exit cap rate");
    }
    if (const json::value* g = path_of(uw, {"sensitivities", "price_by_exit_cap"}); g && g->is_object()) {
      const json::object& o = g->get_object();
      std::vector<Opt> factors = numbers_of(path_of(o, {"rows", "values"}));
      std::vector<Opt> prices = numbers_of(path_of(o, {"rows", "prices"}));
      std::vector<Opt> offsets = numbers_of(path_of(o, {"columns", "values"}));
      std::vector<Opt> caps = numbers_of(path_of(o, {"columns", "exit_cap_rates"}));
      std::vector<std::string> rows, cols;
      std::size_t base_row = 0, base_col = 0;
      for (std::size_t i = 0; i < factors.size(); ++i) {
        // A factor of 0.9 shows as "90%", followed by a middle dot and that row's price.
        rows.push_back((factors[i] ? fixed(*factors[i] * 100, 0) + "%" : std::string(NA)) + " · " +
                       money(i < prices.size() ? prices[i] : std::nullopt));
        // Only a factor of exactly 1.0 marks the base price row.
        if (factors[i] && *factors[i] == 1.0) base_row = i;
      }
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        cols.push_back(rate(i < caps.size() ? caps[i] : std::nullopt) + " (" + bps(offsets[i]) + ")");
        if (offsets[i] && *offsets[i] == 0) base_col = i;
      }
      grid("Price by exit cap rate", o, rows, cols, base_row, base_col, "Purchase price");
    }
  }

  // Lists checks grouped by severity, in the order of uw::CHECK_SEVERITIES, by scanning the whole
  // list once per severity. A check whose severity is not in that list, or is not a string, is
  // never shown. Labels for the severity "critical" are bold.
  void checks() {
    doc.add_heading("Document checks", 1);
    const json::value* list = find_key(uw, "checks");
    std::vector<std::vector<DocxRuns>> cells = {{plain("Severity"), plain("Check"), plain("Refs")}};
    for (std::string_view severity : uw::CHECK_SEVERITIES) {
      // Without a checks array, only the header row remains, which leads to the sentence below
      // instead of a table.
      if (!list || !list->is_array()) break;
      for (const auto& x : list->get_array()) {
        if (!x.is_object()) continue;
        const json::object& c = x.get_object();
        const json::value* sv = find_key(c, "severity");
        if (!sv || !sv->is_string() || sv->get_string() != severity) continue;
        std::string refs;
        if (const json::value* r = find_key(c, "refs"); r && r->is_array())
          for (const auto& ref : r->get_array()) refs += (refs.empty() ? "" : "; ") + py_str(ref);
        std::string label(severity);
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        const json::value* msg = find_key(c, "message");
        cells.push_back({DocxRuns{{label, std::string_view(severity) == "critical", false, false}},
                         plain(msg ? py_str(*msg) : ""), plain(refs)});
      }
    }
    // Only the header row means nothing matched, so a sentence replaces an empty table.
    if (cells.size() == 1) {
      doc.add_paragraph("The document checks found nothing to report.");
      return;
    }
    table(std::move(cells), {false, false, false});
  }
};

// What keeps the engine from its figures, in a reader's words.
std::string missing_line(const json::object& uw) {
  std::vector<std::string> parts;
  const json::value* t12 = path_of(uw, {"documents", "t12"});
  // A t12 key that is present but null counts as missing.
  if (!t12 || t12->is_null()) parts.push_back("no T12 operating statement");
  if (!number_at(uw, {"returns", "purchase_price"})) parts.push_back("no purchase price");
  if (parts.empty())
    if (const json::value* m = find_key(uw, "missing"); m && m->is_array())
      for (const auto& x : m->get_array())
        if (x.is_object() && find_key(x.get_object(), "item")) parts.push_back("no " + label_text(py_str(*find_key(x.get_object(), "item"))));
  if (parts.empty()) parts.push_back("no year-1 NOI");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i)
    joined += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return "The computed underwriting is left out of this package: " + joined + ".";
}

// Known basis and figure codes become reader words, and unknown codes pass through unchanged:
// ("cap_rate", "t12") gives "T12 cap rate".
std::string basis_label(const std::string& figure, const std::string& basis) {
  static const std::vector<std::pair<std::string, std::string>> BASES = {
      {"t12", "T12"}, {"year_1", "year-1"}, {"broker", "broker"}, {"exit", "exit"},
      {"om_stated", "OM stated"}, {"rent_roll", "rent roll"}};
  static const std::vector<std::pair<std::string, std::string>> FIGURES = {
      {"noi", "NOI"}, {"egi", "EGI"}, {"cap_rate", "cap rate"}, {"occupancy", "occupancy"},
      {"price_per_unit", "price per unit"}};
  std::string b = basis, f = figure;
  for (const auto& [k, v] : BASES)
    if (k == basis) b = v;
  for (const auto& [k, v] : FIGURES)
    if (k == figure) f = v;
  return b + " " + f;
}

// "Stated $X; computed $Y (basis)" for one finding of the figure check.
std::string finding_note(const json::object& f) {
  // A "%" unit shows values as they stand with two decimals, so 5.5 reads "5.50%"; these values
  // are not fractions passed through rate().
  bool pct = text_is(find_key(f, "unit"), "%");
  auto show = [&](Opt v) { return !v ? std::string(NA) : pct ? fixed(*v, 2) + "%" : money(v); };
  std::string figure = find_key(f, "figure") ? py_str(*find_key(f, "figure")) : "";
  std::string basis = find_key(f, "nearest_basis") ? py_str(*find_key(f, "nearest_basis")) : "";
  return "Stated " + show(number_at(f, {"stated"})) + "; computed " + show(number_at(f, {"nearest_value"})) + " (" +
         basis_label(figure, basis) + ")";
}

// The sentence as it reads once rendered: no list marker, heading marks or
// emphasis.
std::string rendered_sentence(std::string s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '#' || s[i] == '>' || s[i] == '-' || s[i] == '+')) ++i;
  std::size_t d = i;
  while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
  // The marker counts only when digits are followed by "." or ")" and then a space, so a sentence
  // that starts with a number such as "12.5%" keeps it.
  if (d > i && d + 1 < s.size() && (s[d] == '.' || s[d] == ')') && s[d + 1] == ' ') i = d + 2;
  // The asterisk is stripped only when a space follows, so a leading "*emphasis*" is left for the
  // inline parser.
  if (i + 1 < s.size() && s[i] == '*' && s[i + 1] == ' ') i += 2;
  return markdown::plain_text(markdown::parse_inline(std::string_view(s).substr(i)));
}

}  // namespace

// Writes the committee package and returns its path. The document is built in a fixed order: title
// line, recommendation, the engine's figures or the reason they are absent, every analysis section
// with flagged sentences marked, then the figure check. Everything goes into one DocxWriter, and
// the file is written only at the end.
fs::path generate_ic_package(const json::object& analysis, const fs::path& output_dir,
                             const std::optional<fs::path>& template_path, const json::object& underwriting,
                             const std::string& date_iso) {
  fs::create_directories(output_dir);
  // A template is used only when the path names an existing regular file; otherwise a new document
  // is created.
  bool use_template = template_path && fs::is_regular_file(*template_path);
  DocxWriter doc = use_template ? DocxWriter::open(template_path->string()) : DocxWriter::create_new();
  const json::object& deal = deal_data_of(analysis);
  const json::object& sections = sections_of(analysis);

  // 1. Title and the deal in one line.
  doc.add_heading(property_name_or(analysis, "Deal Summary"), 0);
  {
    std::vector<std::string> parts;
    // Address, units and asking price each appear only when truthy; the date is always added.
    if (const json::value* a = find_key(deal, "address"); truthy(a)) parts.push_back(py_str(*a));
    if (const json::value* u = find_key(deal, "units"); truthy(u)) parts.push_back(py_str(*u) + " units");
    // The asking price also needs a numeric value, so a non-numeric asking price is left out.
    if (const json::value* p = find_key(deal, "asking_price"); truthy(p) && get_number(*p))
      parts.push_back("Asking " + money(get_number(*p)));
    parts.push_back(long_date(date_iso));
    std::string line;
    // Parts are joined with a middle dot.
    for (const auto& p : parts) line += (line.empty() ? "" : " \u00B7 ") + p;
    doc.add_paragraph(line);
  }

  // 2. The recommendation: the summary's first paragraph.
  doc.add_heading("Recommendation", 1);
  {
    const json::value* summary = find_key(sections, "Executive Summary");
    std::vector<markdown::Block> blocks;
    // A summary that is not a string is turned into text with py_str before parsing.
    if (summary) blocks = markdown::parse_blocks(summary->is_string() ? std::string(summary->get_string()) : py_str(*summary));
    // The recommendation is the first paragraph, quote or list item, which skips any headings or
    // tables before it.
    auto first = std::find_if(blocks.begin(), blocks.end(), [](const markdown::Block& b) {
      return b.kind == markdown::BlockKind::Paragraph || b.kind == markdown::BlockKind::Quote ||
             b.kind == markdown::BlockKind::ListItem;
    });
    if (first != blocks.end())
      doc.add_paragraph(first->runs);
    else
      doc.add_paragraph("The analysis has no Executive Summary to draw a recommendation from.");
  }

  // 3-8. The engine's figures, when it has them.
  bool computed = number_at(underwriting, {"year_1", "noi", "value"}) &&
                  number_at(underwriting, {"returns", "purchase_price"});
  if (computed) {
    Package pkg{doc, underwriting};
    pkg.key_figures();
    pkg.sources_and_uses();
    pkg.pro_forma();
    pkg.chart();
    pkg.scenarios();
    pkg.sensitivities();
    pkg.checks();
  } else {
    doc.add_paragraph(missing_line(underwriting));
  }

  // 9. Every analysis section, its Markdown as Word; flagged sentences
  // highlighted where they stand.
  std::vector<markdown::Flag> flags;
  std::vector<const json::object*> findings;
  // Each figure_check object becomes one flag, holding its sentence as rendered, its note and
  // placed set to false. findings grows in step with flags, so index i refers to the same finding
  // in both vectors, as the list below relies on.
  if (const json::value* list = find_key(underwriting, "figure_check"); list && list->is_array())
    for (const auto& x : list->get_array())
      if (x.is_object()) {
        const json::value* sentence = find_key(x.get_object(), "sentence");
        flags.push_back({rendered_sentence(sentence ? py_str(*sentence) : ""), finding_note(x.get_object()), false});
        findings.push_back(&x.get_object());
      }
  // flags is passed by pointer, and after rendering its placed marks are read to decide which
  // findings still need listing.
  markdown::RenderOptions options{1, 18, &flags};
  // Every section is rendered in the object's order, with its key as a level-1 heading.
  for (const auto& kv : sections) {
    doc.add_heading(std::string(kv.key()), 1);
    markdown::render_markdown(doc, kv.value().is_string() ? std::string(kv.value().get_string()) : py_str(kv.value()),
                              options);
  }

  // 10. The figure check and whether the analysis quoted the engine.
  doc.add_heading("Figure check", 1);
  const json::value* grounded = find_key(analysis, "grounded");
  doc.add_paragraph(grounded && grounded->is_bool() && grounded->get_bool()
                        ? "The analysis was grounded: it was written from the computed figures."
                        : "The analysis was not grounded: it was written without the computed figures.");
  if (flags.empty()) {
    doc.add_paragraph("The figure check found no stated figure that differs from the computed ones.");
  } else {
    std::size_t placed = static_cast<std::size_t>(
        std::count_if(flags.begin(), flags.end(), [](const markdown::Flag& f) { return f.placed; }));
    // With 3 flags of which 1 was placed, the line reads "3 sentences state a figure that matches
    // no computed basis." and then adds both follow-on sentences.
    std::string line = std::to_string(flags.size()) +
                       (flags.size() == 1 ? " sentence states a figure" : " sentences state a figure") +
                       " that matches no computed basis.";
    if (placed > 0) line += " In the sections above each is highlighted where it stands, with its note.";
    if (placed < flags.size()) line += placed > 0 ? " Those the text above does not hold as written follow." : " They follow.";
    doc.add_paragraph(line);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      // Flags highlighted in the text are not repeated here.
      if (flags[i].placed) continue;
      const json::value* section = find_key(*findings[i], "section");
      const json::value* sentence = find_key(*findings[i], "sentence");
      // A table row reads as its cells, without the pipes.
      std::string shown = flags[i].sentence.empty() && sentence ? py_str(*sentence) : flags[i].sentence;
      std::vector<markdown::Block> row = markdown::parse_blocks(shown);
      // A lone table block with at least one row is shown as its first row's cell texts, joined
      // with middle dots and skipping empty cells.
      if (row.size() == 1 && row[0].kind == markdown::BlockKind::Table && !row[0].rows.empty()) {
        shown.clear();
        for (const DocxRuns& cell : row[0].rows[0]) {
          std::string t = markdown::plain_text(cell);
          if (!t.empty()) shown += (shown.empty() ? "" : " \u00B7 ") + t;
        }
      }
      // The section name, or "General" when the finding has none, comes before the sentence, whose
      // run has its last flag set.
      doc.add_paragraph(DocxRuns{{(section ? py_str(*section) : std::string("General")) + ": ", false, false, false},
                                 {shown, false, false, true}});
      doc.add_paragraph(DocxRuns{{flags[i].note, false, true, false}}, 567);
    }
  }

  // The file name is the file_stem of the property name (or of "deal") followed by
  // "_IC_Package.docx".
  fs::path out = output_dir / (file_stem(property_name_or(analysis, "deal")) + "_IC_Package.docx");
  // The bytes are written only after every section has been added.
  write_output(out, doc.to_bytes());
  return out;
}

}  // namespace tolvane
