#include "ingest/pdf_tables.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {

struct Word {
  double x0, x1;
  std::string text;
};

struct Segment {
  double x0, x1;
  std::string text;
  std::vector<Word> words;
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
          s.words.push_back({b.x0, b.x1, b.text});
          continue;
        }
      }
      l.segments.push_back({b.x0, b.x1, b.text, {{b.x0, b.x1, b.text}}});
    }
  }
  return lines;
}

// The x ranges covered by the cells of at least `need` lines: the columns
// most rows agree on.
std::vector<std::pair<double, double>> common_columns(const std::vector<Line>& lines, std::size_t from,
                                                       std::size_t to, std::size_t need) {
  std::vector<std::pair<double, int>> events;
  for (std::size_t i = from; i < to; ++i) {
    if (lines[i].segments.size() < 2) continue;
    for (const auto& s : lines[i].segments) {
      events.emplace_back(s.x0, 1);
      events.emplace_back(s.x1, -1);
    }
  }
  std::sort(events.begin(), events.end());
  std::vector<std::pair<double, double>> out;
  int depth = 0;
  double start = 0;
  for (const auto& [x, d] : events) {
    int before = depth;
    depth += d;
    if (before < static_cast<int>(need) && depth >= static_cast<int>(need)) start = x;
    if (before >= static_cast<int>(need) && depth < static_cast<int>(need)) out.emplace_back(start, x);
  }
  return out;
}

bool overlaps(double a0, double a1, const std::pair<double, double>& c) { return a0 < c.second && a1 > c.first; }

// The cells of a table's lines of several cells, for counting which of them
// end before, start after or run across a place: their left and right
// edges, each sorted.
struct Edges {
  std::vector<double> starts, ends;
  Edges(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (lines[i].segments.size() < 2) continue;
      for (const auto& s : lines[i].segments) {
        starts.push_back(s.x0);
        ends.push_back(s.x1);
      }
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
  }
  std::size_t starts_before(double x) const {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), x) - starts.begin());
  }
  std::size_t ends_by(double x) const {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), x) - ends.begin());
  }
};

// Where the other rows' cells show a column boundary between two of the
// segment's words: a place in the gap between them that none of those cells
// cross, with cells on both sides under the segment. Gives the index of each
// word a boundary follows. A two-word header printed close to its neighbour
// ("Deposit Lease From", a word space apart) is one segment, though the
// values under it keep the two columns apart; the boundary is where the
// values are, not where the header's own spacing suggests, and a column
// need not be full to show it (deposits, move-outs).
std::vector<std::size_t> value_boundaries(const Segment& s, const Edges& e) {
  std::vector<std::size_t> after;
  std::vector<double> points;
  for (std::size_t k = 0; k + 1 < s.words.size(); ++k) {
    const double a = s.words[k].x1, b = s.words[k + 1].x0;
    if (!(b > a)) continue;
    // The places between the edges of cells within the gap.
    points.assign({a, b});
    for (auto it = std::upper_bound(e.starts.begin(), e.starts.end(), a); it != e.starts.end() && *it < b; ++it)
      points.push_back(*it);
    for (auto it = std::upper_bound(e.ends.begin(), e.ends.end(), a); it != e.ends.end() && *it < b; ++it)
      points.push_back(*it);
    std::sort(points.begin(), points.end());
    for (std::size_t p = 0; p + 1 < points.size(); ++p) {
      if (!(points[p + 1] > points[p])) continue;
      const double x = (points[p] + points[p + 1]) / 2;
      // The segment itself runs across x; the cells of its own line do not
      // reach into it.
      const std::size_t cross = e.starts_before(x) - e.ends_by(x) - 1;
      const std::size_t left = e.ends_by(x) - e.ends_by(s.x0);
      const std::size_t right = e.starts_before(s.x1) - e.starts_before(x);
      if (cross == 0 && left > 0 && right > 0) {
        after.push_back(k);
        break;
      }
    }
  }
  return after;
}

bool build_table(const std::vector<Line>& lines, std::size_t from, std::size_t to, json::array& out) {
  std::vector<std::pair<double, double>> spans;
  std::vector<std::size_t> lengths;
  // A header crowded over its columns ("Lease Rent Other Charges" in one
  // run of words), or a summary label running across them, would join the
  // columns it spans. Where most rows agree on two columns, such a run sets
  // no column; its words go to the columns they start in. Where the other
  // rows' cells show boundaries inside it, it sets no column either; the
  // pieces between the boundaries go to the columns they start in.
  std::size_t multi = 0;
  for (std::size_t i = from; i < to; ++i) multi += lines[i].segments.size() >= 2;
  auto common = common_columns(lines, from, to, std::max<std::size_t>(2, (multi + 2) / 4));
  struct Across {
    bool bridges = false;
    std::vector<std::size_t> cuts;  // the words boundaries follow
    bool sets_column() const { return !bridges && cuts.empty(); }
  };
  std::vector<std::vector<Across>> across(to - from);
  const Edges edges(lines, from, to);
  for (std::size_t i = from; i < to; ++i) {
    if (lines[i].segments.size() < 2) continue;
    for (const auto& s : lines[i].segments) {
      Across a;
      int n = 0;
      for (const auto& c : common) n += overlaps(s.x0, s.x1, c);
      a.bridges = n >= 2;
      if (!a.bridges && s.words.size() >= 2) a.cuts = value_boundaries(s, edges);
      across[i - from].push_back(std::move(a));
    }
  }
  // Lone lines inside the table (a section or group title) would join the
  // columns they run across, so only lines of several cells set the columns.
  for (std::size_t i = from; i < to; ++i)
    for (std::size_t si = 0; si < lines[i].segments.size(); ++si) {
      if (lines[i].segments.size() < 2) continue;
      const Segment& s = lines[i].segments[si];
      lengths.push_back(chars_in(s.text));
      if (across[i - from][si].sets_column()) spans.emplace_back(s.x0, s.x1);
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
    auto place = [&](double x0, const std::string& text) {
      std::size_t c = 0;
      while (c + 1 < cols.size() && x0 > cols[c].second) ++c;
      if (filled[c]) cells[c] += ' ';
      cells[c] += text;
      filled[c] = true;
    };
    for (std::size_t si = 0; si < lines[i].segments.size(); ++si) {
      const Segment& s = lines[i].segments[si];
      const Across* a = lines[i].segments.size() >= 2 ? &across[i - from][si] : nullptr;
      if (a && a->bridges) {
        for (const auto& w : s.words) place(w.x0, w.text);
      } else if (a && !a->cuts.empty()) {
        // Words [b, e) as one piece, where its first word starts.
        auto place_words = [&](std::size_t b, std::size_t e) {
          std::string piece = s.words[b].text;
          for (std::size_t w = b + 1; w < e; ++w) piece.append(" ").append(s.words[w].text);
          place(s.words[b].x0, piece);
        };
        std::size_t first = 0;
        for (std::size_t k : a->cuts) {
          place_words(first, k + 1);
          first = k + 1;
        }
        place_words(first, s.words.size());
      } else {
        place(s.x0, s.text);
      }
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
    // A table goes on through up to two lone lines between its rows: the
    // group, section and subtotal titles of a printed report.
    std::size_t j = i + 1, last = i, rows = 1;
    while (j < lines.size()) {
      double h = lines[j - 1].y1 - lines[j - 1].y0;
      if (lines[j].y0 - lines[j - 1].y1 > 2.0 * h) break;  // a wide vertical gap ends the table
      if (lines[j].segments.size() >= 2) {
        last = j;
        ++rows;
      } else if (j - last > 2) {
        break;
      }
      ++j;
    }
    j = last + 1;
    if (rows >= 2) {
      json::array t;
      if (build_table(lines, i, j, t)) tables.push_back(std::move(t));
    }
    i = j;
  }
  return tables;
}

}  // namespace tolvane
