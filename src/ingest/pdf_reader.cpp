// PDF extraction with poppler: page text, and tables found from how the
// page's words line up (rows share a baseline, columns share x ranges).
//
// Words come straight from poppler's text layout (TextOutputDev), set up as
// poppler's C++ wrapper sets it up for its word list. The wrapper hands each
// word over as UTF-16 through iconv, one converter per word, which cost more
// than the layout itself; the text it gave is kept exactly (see word_text).
#include "ingest/file_io.hpp"
#include "ingest/pdf_tables.hpp"
#include "ingest/raw_extract.hpp"
#include "text/text.hpp"

#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <UnicodeMap.h>
#include <goo/GooString.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace tolvane {

namespace {

// Damaged files make poppler report errors; the failure, if any, is
// reported by the exception instead.
void quiet(ErrorCategory, Goffset, const char*) {}

void init_poppler() {
  static std::once_flag once;
  static std::unique_ptr<GlobalParamsIniter> params;
  std::call_once(once, [] { params = std::make_unique<GlobalParamsIniter>(quiet); });
}

// A word's text as the C++ wrapper gave it: cut at the first NUL byte, then
// the longest prefix that is well-formed UTF-8 (its UTF-16 conversion stops
// at the first ill-formed sequence: overlong forms, surrogates, values past
// U+10FFFF, a sequence cut short).
std::string word_text(std::string_view bytes) {
  std::string_view in = bytes.substr(0, bytes.find('\0'));
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
    const unsigned char c = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      break;
    }
    if (i + n > in.size()) break;
    bool ok = n == 1 || (b(1) >= lo && b(1) <= hi);
    for (std::size_t k = 2; ok && k < n; ++k) ok = b(k) >= 0x80 && b(k) <= 0xBF;
    if (!ok) break;
    i += n;
  }
  return std::string(in.substr(0, i));
}

}  // namespace

json::value _extract_pdf(const std::string& file_path, const std::optional<std::string>& page_range) {
  return _extract_pdf_slice(file_path, page_range, 0, 1);
}

json::value _extract_pdf_slice(const std::string& file_path, const std::optional<std::string>& page_range,
                               std::size_t slice, std::size_t slices) {
  require_regular_file(file_path);
  init_poppler();
  // Empty owner and user passwords, as the wrapper opens a file.
  auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(file_path), GooString(""), GooString(""));
  if (!doc->isOk() && doc->getErrorCode() != errEncrypted)
    throw UnreadableFile("Cannot open PDF: damaged or not a PDF file");
  if (doc->getErrorCode() == errEncrypted) throw UnreadableFile("Cannot open PDF: it is encrypted with a password");
  const int count = doc->getNumPages();
  if (count < 0) throw UnreadableFile("Cannot open PDF: damaged page tree");
  json::array tables, text_pages;
  const std::vector<std::size_t> pages = _resolve_pages(static_cast<std::size_t>(count), page_range);
  const std::size_t from = pages.size() * slice / slices, to = pages.size() * (slice + 1) / slices;
  for (std::size_t at = from; at < to; ++at) {
    const std::size_t number = pages[at];
    if (!doc->getPage(static_cast<int>(number))) throw UnreadableFile("Cannot read PDF page " + std::to_string(number));
    TextOutputDev dev(nullptr, false, 0, false, false);
    doc->displayPageSlice(&dev, static_cast<int>(number), 72, 72, 0, false, false, false, -1, -1, -1, -1, nullptr,
                          nullptr, nullptr, nullptr, true);
    std::unique_ptr<TextWordList> words = dev.makeWordList();
    // A word's text in the text encoding (UTF-8), as TextWord::getText
    // writes it, without a string object per word.
    const UnicodeMap* encoding = globalParams->getTextEncoding();
    std::string bytes;
    // One pass of poppler's text analysis serves both the tables and the
    // page text: words come in reading order, and a word whose middle lies
    // outside the previous word's height starts a new line.
    std::vector<TextBox> boxes;
    std::string text;
    double prev_y0 = 0, prev_y1 = 0;
    bool prev_space = false, first = true;
    for (int i = 0, n = words ? words->getLength() : 0; i < n; ++i) {
      TextWord* w = words->get(i);
      bytes.clear();
      for (int k = 0; encoding && k < w->getLength(); ++k) {
        char buf[8];
        int len = encoding->mapUnicode(*w->getChar(k), buf, sizeof buf);
        bytes.append(buf, static_cast<std::size_t>(len));
      }
      std::string word = word_text(bytes);
      double x0, y0, x1, y1;
      w->getBBox(&x0, &y0, &x1, &y1);
      // The wrapper's box is origin and size; its edges come back as sums.
      const double left = x0, top = y0, right = x0 + (x1 - x0), bottom = y0 + (y1 - y0);
      double mid = (top + bottom) / 2;
      if (!first) {
        if (mid < prev_y0 || mid > prev_y1) text += '\n';
        else if (prev_space) text += ' ';
      }
      text += word;
      first = false;
      prev_y0 = top;
      prev_y1 = bottom;
      prev_space = w->hasSpaceAfter();
      if (w->getRotation() == 0) boxes.push_back({left, right, top, bottom, std::move(word)});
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
