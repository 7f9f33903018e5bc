#include "ingest/pdf_tables.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

struct Segment {
  double x0, x1;
  std::string text;
};

struct Line {
  double y0, y1;
  std::vector<TextBox> boxes;
  std::vector<Segment> segments;
};

// Characters in UTF-8 text: every byte that does not continue a sequence
// (what decoding would count, without building the decoded text).
std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

double char_width(const TextBox& b) {
  std::size_t n = chars_in(b.text);
  return n ? (b.x1 - b.x0) / static_cast<double>(n) : 0.0;
}

std::vector<Line> group_lines(std::vector<TextBox> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const TextBox& a, const TextBox& b) {
    return a.y0 + a.y1 < b.y0 + b.y1 || (a.y0 + a.y1 == b.y0 + b.y1 && a.x0 < b.x0);
  });
  std::vector<Line> lines;
  for (auto& b : boxes) {
    double mid = (b.y0 + b.y1) / 2;
    if (!lines.empty() && mid >= lines.back().y0 && mid <= lines.back().y1) {
      lines.back().boxes.push_back(std::move(b));
    } else {
      lines.push_back({b.y0, b.y1, {}, {}});
      lines.back().boxes.push_back(std::move(b));
    }
  }
  for (auto& l : lines) {
    std::sort(l.boxes.begin(), l.boxes.end(), [](const TextBox& a, const TextBox& b) { return a.x0 < b.x0; });
    double h = l.y1 - l.y0;
    for (auto& b : l.boxes) {
      if (!l.segments.empty()) {
        Segment& s = l.segments.back();
        double gap = b.x0 - s.x1;
        double cw = std::max(char_width(b), char_width(l.boxes.front()));
        // A word space is a fraction of the type size; a column gap is wider.
        if (gap < std::max(2.0 * cw, 0.6 * h)) {
          s.text += ' ';
          s.text += b.text;
          s.x1 = std::max(s.x1, b.x1);
          continue;
        }
      }
      l.segments.push_back({b.x0, b.x1, std::move(b.text)});
    }
  }
  return lines;
}

bool build_table(const std::vector<Line>& lines, std::size_t from, std::size_t to, json::array& out) {
  std::vector<std::pair<double, double>> spans;
  std::vector<std::size_t> lengths;
  for (std::size_t i = from; i < to; ++i)
    for (const auto& s : lines[i].segments) {
      spans.emplace_back(s.x0, s.x1);
      lengths.push_back(chars_in(s.text));
    }
  // Columns of running text have long cells; table cells are mostly short.
  if (lengths.empty()) return false;
  std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
  if (lengths[lengths.size() / 2] > 25) return false;
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> cols;
  for (auto& sp : spans) {
    if (!cols.empty() && sp.first <= cols.back().second) cols.back().second = std::max(cols.back().second, sp.second);
    else cols.push_back(sp);
  }
  if (cols.size() < 2) return false;
  for (std::size_t i = from; i < to; ++i) {
    std::vector<std::string> cells(cols.size());
    std::vector<bool> filled(cols.size(), false);
    for (const auto& s : lines[i].segments) {
      std::size_t c = 0;
      while (c + 1 < cols.size() && s.x0 > cols[c].second) ++c;
      if (filled[c]) cells[c] += ' ';
      cells[c] += s.text;
      filled[c] = true;
    }
    json::array row;
    for (std::size_t c = 0; c < cols.size(); ++c)
      row.emplace_back(filled[c] ? json::value(json::string(cells[c])) : json::value(nullptr));
    out.emplace_back(std::move(row));
  }
  return true;
}

}  // namespace

std::vector<json::array> find_tables(std::vector<TextBox> boxes) {
  std::vector<json::array> tables;
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [](const TextBox& b) { return trim(b.text).empty() || !(b.y1 > b.y0); }),
              boxes.end());
  std::vector<Line> lines = group_lines(std::move(boxes));
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].segments.size() < 2) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].segments.size() >= 2) {
      double h = lines[j - 1].y1 - lines[j - 1].y0;
      if (lines[j].y0 - lines[j - 1].y1 > 2.0 * h) break;  // a wide vertical gap ends the table
      ++j;
    }
    if (j - i >= 2) {
      json::array t;
      if (build_table(lines, i, j, t)) tables.push_back(std::move(t));
    }
    i = j;
  }
  return tables;
}

}  // namespace tolvane
