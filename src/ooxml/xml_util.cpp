/*
 * Helpers for reading OOXML parts. Elements and attributes are looked up by local name, so the
 * namespace prefix does not matter. A part can be loaded into a DOM that refuses a DOCTYPE, and
 * relationship targets are read and resolved. Entity references are decoded by hand. XmlPull steps
 * through a string view one event at a time. XmlStreamPull holds a growing window of input and
 * refills it until the next token is whole, then lets XmlPull step; the scan progress it caches is
 * reset after every event.
 */
#include "ooxml/xml_util.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cstring>

namespace tolvane {

// Strips any prefix: "x:row" and "row" both give "row".
std::string_view local_name(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Only element children count; the first match in document order wins, and an empty node comes
// back when none matches.
pugi::xml_node child_local(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  return {};
}

pugi::xml_attribute attr_local(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == local) return a;
  return {};
}

// The buffer is parsed in place, so the DOM's strings point into part.data, which must stay
// unchanged while part.doc is in use.
void load_xml(XmlPart& part, std::string data, std::string_view part_name) {
  part.data = std::move(data);
  // parse_doctype keeps a DOCTYPE as a node so it can be seen and refused;
  // parse_ws_pcdata keeps runs that are only a space.
  const unsigned opts = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r =
      part.doc.load_buffer_inplace(part.data.data(), part.data.size(), opts, pugi::encoding_auto);
  if (!r)
    throw OoxmlError("Malformed XML in " + std::string(part_name) + ": " + r.description());
  // Only top-level nodes are checked, since a DOCTYPE can only stand before the root element.
  for (pugi::xml_node n = part.doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype)
      throw OoxmlError("XML document type declarations are not allowed: " + std::string(part_name));
}

// The suffix must be the whole last path segment: "a/styles" matches "styles", but "a/xstyles"
// does not, and neither does "styles" alone, since the size must be greater.
bool rel_type_is(std::string_view type, std::string_view suffix) {
  return type.size() > suffix.size() && type.ends_with(suffix) &&
         type[type.size() - suffix.size() - 1] == '/';
}

// A leading "/" makes the target package-absolute; otherwise it is joined to the source's folder.
// Then "." and empty segments are dropped and ".." pops one. Example: "xl/worksheets/sheet1.xml"
// with "../drawings/d1.xml" gives "xl/drawings/d1.xml". A ".." above the root is ignored, and the
// result never starts with "/".
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    auto slash = source_part.rfind('/');
    joined = slash == std::string_view::npos ? std::string()
                                             : std::string(source_part.substr(0, slash + 1));
    joined += target;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "<=" lets the segment after the last slash, or a string with no slash at all, be handled too.
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// "xl/workbook.xml" reads "xl/_rels/workbook.xml.rels", and "a.xml" reads "_rels/a.xml.rels". A
// missing rels part gives an empty list.
std::vector<Relationship> read_relationships(ZipReader& zip, std::string_view part_name) {
  std::string rels_name;
  auto slash = part_name.rfind('/');
  if (slash == std::string_view::npos)
    rels_name = "_rels/" + std::string(part_name) + ".rels";
  else
    rels_name = std::string(part_name.substr(0, slash + 1)) + "_rels/" +
                std::string(part_name.substr(slash + 1)) + ".rels";
  std::vector<Relationship> out;
  auto data = zip.read_if_exists(rels_name);
  if (!data) return out;
  XmlPart part;
  load_xml(part, std::move(*data), rels_name);
  pugi::xml_node root = part.doc.document_element();
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
    Relationship rel;
    rel.id = r.attribute("Id").value();
    rel.type = r.attribute("Type").value();
    // External targets such as URLs are kept as written; only internal ones are resolved against
    // the part.
    rel.external = std::string_view(r.attribute("TargetMode").value()) == "External";
    std::string_view target = r.attribute("Target").value();
    rel.target = rel.external ? std::string(target) : resolve_target(part_name, target);
    out.push_back(std::move(rel));
  }
  return out;
}

// Appends raw to out, decoding the five named entities and numeric references; anything it cannot
// decode is copied literally.
void append_xml_text(std::string& out, std::string_view raw) {
  // Cell texts are mostly short and plain: looked through in line first.
  std::size_t first_amp = 0;
  while (first_amp < raw.size() && raw[first_amp] != '&') ++first_amp;
  if (first_amp == raw.size()) {
    out.append(raw);
    return;
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    auto semi = raw.find(';', amp);
    // A '&' with no ';' within 12 characters is kept as a plain '&', and the scan resumes right
    // after it.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out += '&';
      i = amp + 1;
      continue;
    }
    std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
    bool done = true;
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() >= 2 && ent[0] == '#') {
      unsigned long cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = (c >= '0' && c <= '9')                ? c - '0'
                : hex && (c >= 'a' && c <= 'f')       ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F')       ? c - 'A' + 10
                                                      : -1;
        // Checking the bound before each multiply keeps cp from growing past the range, so it
        // cannot overflow.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      // Zero, surrogates and values above U+10FFFF are kept as text. Example: "&#x41;" gives "A",
      // while "&#0;" stays "&#0;".
      if (ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0)
        append_utf8(out, static_cast<char32_t>(cp));
      else
        done = false;
    } else {
      done = false;
    }
    if (done) {
      i = semi + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
}

namespace {
bool is_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '=';
}
}  // namespace

// The first attribute with that local name wins. raw is the undecoded value, and it is set only
// when the attribute is found.
bool XmlPull::attr(std::string_view local, std::string_view& raw) const {
  for (const auto& a : attrs_)
    if (local_name(a.name) == local) {
      raw = a.value;
      return true;
    }
  return false;
}

// CDATA text is literal; any other text still holds entity references and is decoded here.
void XmlPull::append_text(std::string& out) const {
  if (cdata_) out.append(text_);
  else append_xml_text(out, text_);
}

// A self-closing tag gives Start, then End on the next call without reading, and name_ is kept for
// both. Declarations and comments are skipped. depth_ counts open elements, so input that ends
// with elements still open throws instead of giving Eof.
XmlPull::Event XmlPull::next() {
  if (pending_end_) {
    pending_end_ = false;
    attrs_.clear();
    --depth_;
    return Event::End;
  }
  for (;;) {
    if (pos_ >= s_.size()) {
      // A part cut short must not pass for a complete one.
      if (depth_ != 0) throw OoxmlError("Malformed XML: element left open at the end");
      return Event::Eof;
    }
    if (s_[pos_] != '<') {
      auto lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) lt = s_.size();
      // Text between tags is returned raw; it is decoded by append_text.
      text_ = s_.substr(pos_, lt - pos_);
      cdata_ = false;
      pos_ = lt;
      return Event::Text;
    }
    std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<?")) {
      auto e = s_.find("?>", pos_ + 2);
      if (e == std::string_view::npos) throw OoxmlError("Malformed XML: unterminated declaration");
      pos_ = e + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      auto e = s_.find("-->", pos_ + 4);
      if (e == std::string_view::npos) throw OoxmlError("Malformed XML: unterminated comment");
      pos_ = e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      auto e = s_.find("]]>", pos_ + 9);
      if (e == std::string_view::npos) throw OoxmlError("Malformed XML: unterminated CDATA");
      text_ = s_.substr(pos_ + 9, e - pos_ - 9);
      cdata_ = true;
      pos_ = e + 3;
      return Event::Text;
    }
    // Any other "<!" form is a DOCTYPE or similar markup, and it is refused.
    if (rest.starts_with("<!"))
      throw OoxmlError("XML document type declarations are not allowed");
    bool closing = rest.starts_with("</");
    std::size_t p = pos_ + (closing ? 2 : 1);
    std::size_t ns = p;
    while (p < s_.size() && !is_name_end(s_[p])) ++p;
    if (p >= s_.size() || p == ns) throw OoxmlError("Malformed XML: broken tag");
    name_ = local_name(s_.substr(ns, p - ns));
    attrs_.clear();
    if (closing) {
      auto gt = s_.find('>', p);
      if (gt == std::string_view::npos) throw OoxmlError("Malformed XML: broken tag");
      pos_ = gt + 1;
      // An end tag is checked only against the depth, not against the name of the start tag.
      if (depth_ == 0) throw OoxmlError("Malformed XML: unbalanced end tag");
      --depth_;
      return Event::End;
    }
    // Attributes are read as name, '=', and a quoted value, with whitespace allowed around '='. An
    // unquoted value throws, and a '>' inside quotes does not end the tag.
    for (;;) {
      while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
      if (p >= s_.size()) throw OoxmlError("Malformed XML: broken tag");
      if (s_[p] == '>') {
        pos_ = p + 1;
        ++depth_;
        return Event::Start;
      }
      if (s_[p] == '/') {
        if (p + 1 >= s_.size() || s_[p + 1] != '>') throw OoxmlError("Malformed XML: broken tag");
        pos_ = p + 2;
        // Depth goes up now and comes back down when the pending End is returned.
        pending_end_ = true;
        ++depth_;
        return Event::Start;
      }
      std::size_t an = p;
      while (p < s_.size() && !is_name_end(s_[p])) ++p;
      std::string_view aname = s_.substr(an, p - an);
      while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
      if (aname.empty() || p >= s_.size() || s_[p] != '=') throw OoxmlError("Malformed XML: broken attribute");
      ++p;
      while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
      if (p >= s_.size() || (s_[p] != '"' && s_[p] != '\'')) throw OoxmlError("Malformed XML: broken attribute");
      char q = s_[p];
      auto e = s_.find(q, p + 1);
      if (e == std::string_view::npos) throw OoxmlError("Malformed XML: broken attribute");
      attrs_.push_back({aname, s_.substr(p + 1, e - p - 1)});
      p = e + 1;
    }
  }
}

// Tells whether the token at pos lies wholly inside the window, so that XmlPull::next cannot run
// off its end. scan_token_, scanned_ and quote_ record how far an earlier call got on the same
// token, so the search resumes after a refill instead of starting over.
bool XmlStreamPull::token_whole(std::size_t pos) {
  const std::string_view w = window_;
  // The parser passes over declarations and comments within one event, so
  // each of those must be whole too, and then the token after them.
  for (;;) {
    if (pos >= w.size()) return false;
    // Where the look for this token's end may start: past what an earlier
    // look at the same token covered.
    const std::size_t seen = pos == scan_token_ ? scanned_ : pos;
    scan_token_ = pos;
    auto end_of = [&](std::string_view end, std::size_t from) -> std::size_t {
      // Starts end.size()-1 back from where the last search stopped, so a terminator split across
      // the old window end is still found. Example: "-->" with seen=100 restarts at 98.
      std::size_t start = std::max(from, seen >= end.size() ? seen - end.size() + 1 : from);
      std::size_t at = w.find(end, start);
      if (at == std::string_view::npos) {
        scanned_ = w.size();
        return std::string_view::npos;
      }
      return at + end.size();
    };
    // A text run is whole only once a '<' follows it, since more text could arrive in the next
    // piece.
    if (w[pos] != '<') return end_of("<", pos) != std::string_view::npos;
    // Enough to tell the kinds of markup apart.
    if (w.size() - pos < 9) return false;
    std::string_view rest = w.substr(pos);
    std::size_t after;
    if (rest.starts_with("<?")) after = end_of("?>", pos + 2);
    else if (rest.starts_with("<!--")) after = end_of("-->", pos + 4);
    else if (rest.starts_with("<![CDATA[")) return end_of("]]>", pos + 9) != std::string_view::npos;
    else if (rest.starts_with("<!")) return true;  // refused by the parser as it stands
    else {
      // A tag ends at the first '>' outside a quoted value.
      char quote = pos == scan_token_ && seen > pos ? quote_ : 0;
      std::size_t i = std::max(pos + 1, seen);
      for (; i < w.size(); ++i) {
        char c = w[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          return true;
        }
      }
      scanned_ = i;
      quote_ = quote;
      return false;
    }
    if (after == std::string_view::npos) return false;
    // The parser skips declarations and comments within one call, so the token that follows must
    // be whole too.
    pos = after;  // the declaration or comment is whole: now what follows it
  }
}

// When the next token is not yet whole and input remains, the consumed prefix is dropped and the
// window is refilled through more_ until the token is whole. When more_ returns 0, the input has
// ended, so XmlPull then sees the cut-short input and throws on it. The cached scan state is reset
// after each event because the parser has moved on.
XmlPull::Event XmlStreamPull::next() {
  // A self-closing tag's End needs nothing more; its name stays in place.
  if (!pull_.self_closing()) {
    std::size_t pos = pull_.offset();
    if (!ended_ && !token_whole(pos)) {
      // Drop what has been read, then fill until the token is whole.
      window_.erase(0, pos);
      // The cached positions shift down by the number of bytes dropped, so that they stay valid in
      // the shortened window.
      scan_token_ -= std::min(scan_token_, pos);
      scanned_ -= std::min(scanned_, pos);
      pos = 0;
      while (!token_whole(pos)) {
        if (more_(window_, piece_) == 0) {
          ended_ = true;
          break;
        }
      }
      pull_.rebase(window_, pos);
    }
  }
  XmlPull::Event ev = pull_.next();
  scan_token_ = std::string::npos;
  scanned_ = 0;
  quote_ = 0;
  return ev;
}

// Returns the window's unread part and leaves the window empty, for parsing from offset 0.
std::string XmlStreamPull::take_rest() {
  std::string rest = window_.substr(pull_.offset());
  give_back(std::string());
  return rest;
}

// Makes text the new window and parses it from its start, clearing the cached scan state, which
// would not fit the new text.
void XmlStreamPull::give_back(std::string text) {
  window_ = std::move(text);
  pull_.rebase(window_, 0);
  scan_token_ = std::string::npos;
  scanned_ = 0;
  quote_ = 0;
}

}  // namespace tolvane
