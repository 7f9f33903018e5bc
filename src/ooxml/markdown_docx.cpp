/*
 * Reads Markdown into a flat list of blocks and writes them to a DocxWriter. parse_blocks splits
 * the text into lines and tests each line in a fixed order: blank, fence, heading, rule, table,
 * list item, list continuation, then paragraph or quote. Paragraph lines gather in a buffer that
 * becomes a block when another kind of line, or a blank line, ends it. Each block's text goes
 * through parse_inline, which recurses into emphasis and builds DocxRuns, merging neighbours of
 * equal style. render_markdown first scans the list items to fix each list's kind per level and
 * its start number, then highlights flagged sentences and emits each block, with any notes after
 * it.
 */
#include "ooxml/markdown_docx.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace tolvane::markdown {

namespace {

// An empty string counts as blank, since all_of holds on an empty range.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Only spaces and tabs are cut; a line feed or carriage return stays part of the text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Leading blanks, a tab counting as four.
int indent_of(std::string_view s) {
  // A tab adds four without rounding to a tab stop, so "  \tx" gives 2 + 4 = 6.
  int n = 0;
  for (char c : s) {
    if (c == ' ') ++n;
    else if (c == '\t') n += 4;
    else break;
  }
  return n;
}

// A line feed, a lone carriage return and a CR LF pair each end one line. A final terminator adds
// no empty last line, and empty text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Taking CR LF as one break keeps it from producing an empty line between the two
      // characters.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The last line is kept when the text does not end with a line break.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_punct(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Empty text is dropped. Text whose bold and italic flags match the last run is appended to that
// run rather than starting a new one. The highlight flag is not compared, and new runs start
// unhighlighted.
void push_run(DocxRuns& out, std::string text, bool bold, bool italic) {
  if (text.empty()) return;
  if (!out.empty() && out.back().bold == bold && out.back().italic == italic) {
    out.back().text += text;
    return;
  }
  out.push_back({std::move(text), bold, italic, false});
}

// The closing delimiter of an emphasis opened just before `from`: the
// delimiter preceded by something other than a blank, not escaped.
std::size_t find_close(std::string_view s, std::size_t from, std::string_view delim) {
  // A backslash skips the character after it, so an escaped mark never closes the emphasis.
  for (std::size_t j = from; j + delim.size() <= s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    // j == from means the closing mark would follow the opener directly; empty emphasis such as
    // "****" is refused.
    if (s.compare(j, delim.size(), delim) != 0 || j == from) continue;
    char before = s[j - 1];
    // A mark preceded by a blank cannot close. In "*a *b*", the second '*' is skipped and the
    // third closes.
    if (before == ' ' || before == '\t' || before == '\n') continue;
    if (delim.size() == 1) {
      // A single mark must not be half of a double one.
      if (j + 1 < s.size() && s[j + 1] == delim[0]) {
        // Both halves of the "**" are stepped over, so neither half is taken as the single closer.
        ++j;
        continue;
      }
      // An underscore followed by a letter or digit sits inside a word and does not close. For
      // "_a_b_" the middle '_' is skipped and the last one closes, which makes "a_b" italic.
      if (delim[0] == '_' && j + 1 < s.size() && is_word(s[j + 1])) continue;
    }
    return j;
  }
  return std::string_view::npos;
}

// Text gathers in buf under the current bold and italic flags. Each nested span flushes buf first,
// so the runs stay in reading order. The tests run in this order: escapes, code spans, <br>,
// links, then emphasis.
void parse_into(std::string_view s, bool bold, bool italic, DocxRuns& out) {
  std::string buf;
  auto flush = [&] {
    push_run(out, std::move(buf), bold, italic);
    buf.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A backslash before punctuation yields the punctuation as plain text. Before any other
    // character, the backslash is kept as text.
    if (c == '\\' && i + 1 < s.size() && is_punct(s[i + 1])) {
      buf += s[i + 1];
      i += 2;
      continue;
    }
    // The code span's content is copied verbatim with the current style, and its backticks are
    // dropped. A backtick with no partner falls through and stays as text.
    if (c == '`') {
      std::size_t j = s.find('`', i + 1);
      if (j != std::string_view::npos) {
        buf += s.substr(i + 1, j - i - 1);
        i = j + 1;
        continue;
      }
    }
    if (c == '<' && (s.compare(i, 3, "<br") == 0 || s.compare(i, 3, "<BR") == 0)) {
      std::size_t j = s.find('>', i);
      // The '>' must come within six bytes of '<', so "<br>", "<br/>" and "<BR />" pass (for
      // "<br/>", j - i is 4), while longer tags stay as text.
      if (j != std::string_view::npos && j - i <= 6) {
        buf += '\n';
        i = j + 1;
        continue;
      }
    }
    if (c == '[') {
      // [text](address): the text, then the address in brackets.
      std::size_t close = s.find("](", i + 1);
      std::size_t end = close == std::string_view::npos ? close : s.find(')', close + 2);
      if (close != std::string_view::npos && end != std::string_view::npos &&
          s.substr(i + 1, close - i - 1).find('\n') == std::string_view::npos) {
        flush();
        parse_into(s.substr(i + 1, close - i - 1), bold, italic, out);
        push_run(out, " (" + std::string(s.substr(close + 2, end - close - 2)) + ")", bold, italic);
        i = end + 1;
        continue;
      }
    }
    if (c == '*' || c == '_') {
      std::size_t k = 0;
      while (i + k < s.size() && s[i + k] == c) ++k;
      // Only '_' is refused inside a word; "a*b*" can still open.
      bool intraword = c == '_' && i > 0 && is_word(s[i - 1]);
      // The opener must be followed by something other than a blank or the end of the text.
      bool opens = i + k < s.size() && s[i + k] != ' ' && s[i + k] != '\t' && s[i + k] != '\n';
      // The widest match is tried first: three marks give bold italic, then two give bold, then
      // one gives italic. A run of three with no closer of three falls back to the tests of two
      // and one.
      if (!intraword && opens && k >= 3) {
        std::string delim(3, c);
        std::size_t j = find_close(s, i + 3, delim);
        if (j != std::string_view::npos) {
          flush();
          parse_into(s.substr(i + 3, j - i - 3), true, true, out);
          i = j + 3;
          continue;
        }
      }
      if (!intraword && opens && k >= 2) {
        std::string delim(2, c);
        std::size_t j = find_close(s, i + 2, delim);
        if (j != std::string_view::npos) {
          flush();
          parse_into(s.substr(i + 2, j - i - 2), true, italic, out);
          i = j + 2;
          continue;
        }
      }
      if (!intraword && opens && k == 1) {
        std::size_t j = find_close(s, i + 1, std::string(1, c));
        if (j != std::string_view::npos) {
          flush();
          parse_into(s.substr(i + 1, j - i - 1), bold, true, out);
          i = j + 1;
          continue;
        }
      }
      if (c == '*' && k >= 2) {
        // An unclosed "**" is a mark, never text.
        i += k;
        continue;
      }
      buf.append(k, c);
      i += k;
      continue;
    }
    buf += c;
    ++i;
  }
  flush();
}

// indent is the raw indent of the line, used to decide nesting. rest is the item's text, trimmed,
// after the marker.
struct ListMarker {
  int indent = 0;
  bool numbered = false;
  int number = 1;
  std::string_view rest;
};

std::optional<ListMarker> list_marker(std::string_view line) {
  ListMarker m;
  m.indent = indent_of(line);
  std::string_view s = trim(line);
  // A bullet marker needs a blank after it, so "-x" is not an item. The rule test runs earlier in
  // parse_blocks, so "- - -" is a rule.
  if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && (s[1] == ' ' || s[1] == '\t')) {
    m.rest = trim(s.substr(2));
    return m;
  }
  std::size_t d = 0;
  while (d < s.size() && d < 9 && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
  // A number must be followed by '.' or ')' and then a blank, as in "3) x". A line that is just
  // "1." is not an item.
  if (d > 0 && d + 1 < s.size() && (s[d] == '.' || s[d] == ')') && (s[d + 1] == ' ' || s[d + 1] == '\t')) {
    m.numbered = true;
    m.number = std::stoi(std::string(s.substr(0, d)));
    m.rest = trim(s.substr(d + 2));
    return m;
  }
  return std::nullopt;
}

// A rule is three or more of one of '-', '*' or '_', with only blanks between them, as in "* * *".
// The line may be indented at most three.
bool is_rule(std::string_view line) {
  if (indent_of(line) > 3) return false;
  std::string_view s = trim(line);
  if (s.empty()) return false;
  char c = s[0];
  if (c != '-' && c != '*' && c != '_') return false;
  int n = 0;
  for (char x : s) {
    if (x == c) ++n;
    else if (x != ' ' && x != '\t') return false;
  }
  return n >= 3;
}

std::optional<std::pair<int, std::string_view>> heading(std::string_view line) {
  if (indent_of(line) > 3) return std::nullopt;
  std::string_view s = trim(line);
  int n = 0;
  while (n < static_cast<int>(s.size()) && s[static_cast<std::size_t>(n)] == '#') ++n;
  // "#" alone passes with empty text and makes an empty level-1 heading. Seven or more hashes are
  // not a heading.
  if (n < 1 || n > 6) return std::nullopt;
  std::string_view rest = s.substr(static_cast<std::size_t>(n));
  // The hashes must be followed by a blank, so "#tag" is ordinary text.
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return std::nullopt;
  rest = trim(rest);
  // A closing run of #'s, when it stands apart, is a mark too.
  std::size_t end = rest.size();
  while (end > 0 && rest[end - 1] == '#') --end;
  // Trailing hashes are removed only when a space precedes them, or when they are all that is
  // left. "## Title ##" gives "Title", but "## C#" keeps "C#".
  if (end < rest.size() && (end == 0 || rest[end - 1] == ' ')) rest = trim(rest.substr(0, end));
  return std::make_pair(n, rest);
}

// Only the first three characters are checked, so an info string after them is ignored. A block
// opened by ``` also closes at ~~~.
bool is_fence(std::string_view line) {
  std::string_view s = trim(line);
  return indent_of(line) <= 3 && (s.substr(0, 3) == "```" || s.substr(0, 3) == "~~~");
}

// Cells of a table row, split at pipes that are not escaped; the pipes at
// either end are borders, not empty cells.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::string_view s = trim(line);
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escaped pipe stays inside its cell with its backslash. parse_inline later turns "\|" into
    // "|".
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '|') {
      cells.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  cells.push_back(s.substr(start));
  if (!s.empty() && s.front() == '|') cells.erase(cells.begin());
  // "| a | b |" first splits into "", " a ", " b " and ""; the border cells at each end are
  // removed, leaving "a" and "b". An escaped final pipe is not a border.
  if (cells.size() > 1 && s.size() > 1 && s.back() == '|' && s[s.size() - 2] != '\\') cells.pop_back();
  for (auto& c : cells) c = trim(c);
  return cells;
}

// Escaped pipes do not count.
bool has_pipe(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') ++i;
    else if (line[i] == '|') return true;
  }
  return false;
}

// A delimiter row holds at least one '-' and one pipe, and nothing but pipes, colons, dashes and
// blanks, as in "|---|--:|".
bool is_delimiter_row(std::string_view line) {
  std::string_view s = trim(line);
  if (s.find('-') == std::string_view::npos || !has_pipe(s)) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '|' || c == ':' || c == '-' || c == ' ' || c == '\t'; });
}

}  // namespace

// Parsing starts with no bold and no italic.
DocxRuns parse_inline(std::string_view text) {
  DocxRuns out;
  parse_into(text, false, false, out);
  return out;
}

// Run texts are joined without separators, so an offset into this string is also an offset across
// the runs, which highlight_range relies on.
std::string plain_text(const DocxRuns& runs) {
  std::string out;
  for (const DocxRun& r : runs) out += r.text;
  return out;
}

// Blocks come out in document order.
std::vector<Block> parse_blocks(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<Block> blocks;
  // para holds the pending paragraph's lines joined by '\n', and para_quote says whether they were
  // quoted.
  std::string para;
  bool para_quote = false;
  // list is the id of the open list, 0 when none is open; lists counts the ids handed out, so ids
  // start at 1.
  int list = 0, lists = 0;
  bool list_numbered = false;  // the kind of the open list's first level
  std::vector<int> indents;    // indent of each open list level

  // Turns the pending lines into one Paragraph or Quote block. Nothing happens when no lines are
  // pending.
  auto flush = [&] {
    if (para.empty()) return;
    Block b;
    b.kind = para_quote ? BlockKind::Quote : BlockKind::Paragraph;
    b.runs = parse_inline(para);
    blocks.push_back(std::move(b));
    para.clear();
  };
  // list_numbered is left as it is, because it is set again whenever a new list opens.
  auto end_list = [&] {
    list = 0;
    indents.clear();
  };

  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    // A blank line ends a paragraph but not a list, so items separated by blank lines stay in one
    // list.
    if (is_blank(line)) {
      flush();
      ++i;
      continue;
    }
    // A fence closes any paragraph and list. Each non-blank line inside it becomes its own
    // unstyled paragraph, trimmed of its indent; blank lines inside are dropped.
    if (is_fence(line)) {
      // Code stays as written, line by line, without its fences.
      flush();
      end_list();
      std::size_t j = i + 1;
      for (; j < lines.size() && !is_fence(lines[j]); ++j) {
        if (is_blank(lines[j])) continue;
        Block b;
        b.kind = BlockKind::Paragraph;
        b.runs.push_back({std::string(trim(lines[j])), false, false, false});
        blocks.push_back(std::move(b));
      }
      // A fence that is never closed runs to the end of the text.
      i = j < lines.size() ? j + 1 : j;
      continue;
    }
    if (auto h = heading(line)) {
      flush();
      end_list();
      Block b;
      b.kind = BlockKind::Heading;
      b.level = h->first;
      b.runs = parse_inline(h->second);
      blocks.push_back(std::move(b));
      ++i;
      continue;
    }
    if (is_rule(line)) {
      flush();
      end_list();
      Block b;
      b.kind = BlockKind::Rule;
      blocks.push_back(std::move(b));
      ++i;
      continue;
    }
    // A line that starts with '|' and splits into at least two cells opens a table by itself. "| a
    // |" splits into only one cell, so it opens a table only when a delimiter row follows it.
    bool pipe_led = trim(line).substr(0, 1) == "|" && split_cells(line).size() >= 2;
    if (has_pipe(line) && (pipe_led || (i + 1 < lines.size() && is_delimiter_row(lines[i + 1])))) {
      flush();
      end_list();
      Block b;
      b.kind = BlockKind::Table;
      std::vector<std::vector<std::string_view>> cells;
      std::vector<bool> right;
      // The table goes on until a blank line or a line without an unescaped pipe.
      for (; i < lines.size() && !is_blank(lines[i]) && has_pipe(lines[i]); ++i) {
        if (is_delimiter_row(lines[i])) {
          // Only the first delimiter row sets alignment. A column is right-aligned when its cell
          // ends in ':' and does not start with one, so ":--:" is not right-aligned.
          if (right.empty())
            for (std::string_view d : split_cells(lines[i])) right.push_back(d.size() > 1 && d.back() == ':' && d.front() != ':');
          continue;
        }
        cells.push_back(split_cells(lines[i]));
      }
      std::size_t width = 0;
      for (const auto& row : cells) width = std::max(width, row.size());
      for (const auto& row : cells) {
        std::vector<DocxRuns> r;
        for (std::string_view c : row) r.push_back(parse_inline(c));
        // Short rows are padded with empty cells to the widest row, so every row has the same
        // width.
        r.resize(width);
        b.rows.push_back(std::move(r));
      }
      // Alignment flags are padded with false, or cut, to the table's width.
      right.resize(width, false);
      b.right_aligned = std::move(right);
      blocks.push_back(std::move(b));
      continue;
    }
    if (auto m = list_marker(line)) {
      flush();
      if (list) {
        while (indents.size() > 1 && m->indent < indents.back()) indents.pop_back();
        // A new level opens only when the item is indented at least two more than the current
        // level, and nine levels at most. With levels {0}, an item at 2 makes {0, 2}, which is
        // level 1. An item at 1 after that closes level 2 and stays at level 0, since 1 is not
        // more than 0 + 1.
        if (m->indent > indents.back() + 1 && indents.size() < 9) indents.push_back(m->indent);
        // Bullets after numbers (or the reverse) at the outer level start a new list.
        if (indents.size() == 1 && m->numbered != list_numbered) list = 0;
      }
      if (!list) {
        list = ++lists;
        list_numbered = m->numbered;
        // A new list's first item is always at level 0, whatever its indent.
        indents = {m->indent};
      }
      Block b;
      b.kind = BlockKind::ListItem;
      b.level = static_cast<int>(indents.size()) - 1;
      b.numbered = m->numbered;
      b.number = m->number;
      b.list = list;
      b.runs = parse_inline(m->rest);
      blocks.push_back(std::move(b));
      ++i;
      continue;
    }
    // Only the last block is checked, so the continuation joins the last item, even when a blank
    // line came between them.
    if (list && para.empty() && indent_of(line) >= 2 && !blocks.empty() && blocks.back().kind == BlockKind::ListItem) {
      // An indented line under an item continues it.
      DocxRuns more = parse_inline(trim(line));
      // The continued text starts on a new line inside the same item.
      push_run(blocks.back().runs, "\n", false, false);
      for (auto& r : more) push_run(blocks.back().runs, std::move(r.text), r.bold, r.italic);
      ++i;
      continue;
    }
    // Any other text line ends the open list.
    end_list();
    std::string_view s = trim(line);
    // One leading '>' is stripped, and the text after it is trimmed.
    bool quote = !s.empty() && s[0] == '>';
    if (quote) {
      s.remove_prefix(1);
      s = trim(s);
    }
    // A switch between quoted and unquoted lines closes the pending paragraph, so the two never
    // share a block.
    if (!para.empty() && quote != para_quote) flush();
    para_quote = quote;
    if (!para.empty()) para += '\n';
    para += s;
    ++i;
  }
  flush();
  return blocks;
}

// Each run is cut into up to three pieces: before, inside and after the range. Each piece keeps
// the run's style, and an existing highlight stays. Runs "ab" and "cd" with from 1 and length 2
// give "a", "b" (marked), "c" (marked) and "d". A range past the end leaves the runs unchanged.
DocxRuns highlight_range(const DocxRuns& runs, std::size_t from, std::size_t length) {
  DocxRuns out;
  const std::size_t to = from + length;
  std::size_t at = 0;
  for (const DocxRun& r : runs) {
    const std::size_t start = at, end = at + r.text.size();
    at = end;
    // Clamping maps the range into this run's span, so a run the range misses gives a == b and has
    // no marked piece.
    const std::size_t a = std::clamp(from, start, end), b = std::clamp(to, start, end);
    auto piece = [&](std::size_t x, std::size_t y, bool mark) {
      if (y <= x) return;
      DocxRun p = r;
      p.text = r.text.substr(x - start, y - x);
      p.highlight = r.highlight || mark;
      out.push_back(std::move(p));
    };
    piece(start, a, false);
    piece(a, b, true);
    piece(b, end, false);
  }
  return out;
}

void render_markdown(DocxWriter& doc, std::string_view text, const RenderOptions& options) {
  std::vector<Block> blocks = parse_blocks(text);
  // Each list's kind per level is that of its first item at the level.
  std::map<int, std::vector<int>> kinds;
  std::map<int, int> starts;
  for (const Block& b : blocks) {
    if (b.kind != BlockKind::ListItem) continue;
    auto& k = kinds[b.list];
    if (k.size() <= static_cast<std::size_t>(b.level)) k.resize(static_cast<std::size_t>(b.level) + 1, -1);
    if (k[static_cast<std::size_t>(b.level)] < 0) k[static_cast<std::size_t>(b.level)] = b.numbered ? 1 : 0;
    // Only the first item of a list sets its start. That item is always at level 0, so a numbered
    // list starting at "3." starts at 3, and a bulleted one at 1.
    if (!starts.count(b.list)) starts[b.list] = b.level == 0 && b.numbered ? b.number : 1;
  }
  // Each Markdown list becomes one Word list, created when its first item is rendered.
  std::map<int, int> num_ids;
  for (const Block& block : blocks) {
    // A copy, so that highlighting changes only what is written and not the parsed blocks.
    Block b = block;
    std::vector<std::string> notes;
    if (options.flags && (b.kind == BlockKind::Paragraph || b.kind == BlockKind::Quote || b.kind == BlockKind::ListItem)) {
      for (Flag& f : *options.flags) {
        // Each flag is placed at most once, at the first text block that holds its sentence.
        // Headings and tables are not searched.
        if (f.placed || f.sentence.empty()) continue;
        std::size_t at = plain_text(b.runs).find(f.sentence);
        if (at == std::string::npos) continue;
        // The search and the highlight both use plain-text offsets. Highlighting leaves that text
        // unchanged, so offsets for later flags in the same block still hold.
        b.runs = highlight_range(b.runs, at, f.sentence.size());
        notes.push_back(f.note);
        f.placed = true;
      }
    }
    switch (b.kind) {
      case BlockKind::Heading:
        // The offset is applied, and the level is capped at 9.
        doc.add_heading(b.runs, std::min(b.level + options.heading_offset, 9));
        break;
      case BlockKind::Paragraph:
        doc.add_paragraph(b.runs);
        break;
      case BlockKind::Quote:
        doc.add_paragraph(b.runs, 567);
        break;
      case BlockKind::ListItem: {
        auto it = num_ids.find(b.list);
        if (it == num_ids.end()) {
          std::vector<bool> numbered;
          for (int k : kinds[b.list]) numbered.push_back(k == 1);
          // The per-level kinds and the start gathered above go to the writer together, once per
          // list.
          it = num_ids.emplace(b.list, doc.new_list(numbered, starts[b.list])).first;
        }
        doc.add_list_item(b.runs, it->second, b.level);
        break;
      }
      case BlockKind::Table: {
        DocxTable t;
        t.rows = b.rows;
        t.right_aligned = b.right_aligned;
        t.font_half_points = options.table_half_points;
        doc.add_table(t);
        break;
      }
      case BlockKind::Rule:
        doc.add_rule();
        break;
    }
    // Each note is an italic paragraph with the same indent as a quote, placed after the block
    // that holds its sentence.
    for (const std::string& note : notes) doc.add_paragraph(DocxRuns{{note, false, true, false}}, 567);
  }
}

}  // namespace tolvane::markdown
