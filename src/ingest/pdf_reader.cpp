// PDF extraction with poppler: page text, and tables found from how the
// page's words line up (rows share a baseline, columns share x ranges).
#include "ingest/file_io.hpp"
#include "ingest/pdf_tables.hpp"
#include "ingest/raw_extract.hpp"
#include "text/text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

namespace tolvane {

namespace {

std::string utf8_of(const poppler::ustring& s) {
  poppler::byte_array b = s.to_utf8();
  return std::string(b.begin(), b.end());
}

void quiet_poppler() {
  // Damaged files make poppler print to stderr; the failure, if any, is
  // reported by the exception instead.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

json::value _extract_pdf(const std::string& file_path, const std::optional<std::string>& page_range) {
  require_regular_file(file_path);
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file_path));
  if (!doc) throw UnreadableFile("Cannot open PDF: damaged or not a PDF file");
  if (doc->is_locked()) throw UnreadableFile("Cannot open PDF: it is encrypted with a password");
  const int count = doc->pages();
  if (count < 0) throw UnreadableFile("Cannot open PDF: damaged page tree");
  json::array tables, text_pages;
  for (std::size_t number : _resolve_pages(static_cast<std::size_t>(count), page_range)) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(number - 1)));
    if (!page) throw UnreadableFile("Cannot read PDF page " + std::to_string(number));
    // One pass of poppler's text analysis serves both the tables and the
    // page text: words come in reading order, and a word whose middle lies
    // outside the previous word's height starts a new line.
    std::vector<TextBox> boxes;
    std::string text;
    double prev_y0 = 0, prev_y1 = 0;
    bool prev_space = false, first = true;
    for (const auto& tb : page->text_list()) {
      auto r = tb.bbox();
      std::string word = utf8_of(tb.text());
      double mid = (r.top() + r.bottom()) / 2;
      if (!first) {
        if (mid < prev_y0 || mid > prev_y1) text += '\n';
        else if (prev_space) text += ' ';
      }
      text += word;
      first = false;
      prev_y0 = r.top();
      prev_y1 = r.bottom();
      prev_space = tb.has_space_after();
      if (tb.rotation() == 0) boxes.push_back({r.left(), r.right(), r.top(), r.bottom(), std::move(word)});
    }
    for (auto& t : find_tables(std::move(boxes))) tables.emplace_back(std::move(t));
    if (!trim(text).empty()) {
      json::object entry;
      entry["page"] = number;
      entry["text"] = std::move(text);
      text_pages.emplace_back(std::move(entry));
    }
  }
  json::object o;
  o["file_type"] = "pdf";
  o["tables"] = std::move(tables);
  o["text_pages"] = std::move(text_pages);
  return o;
}

}  // namespace tolvane
