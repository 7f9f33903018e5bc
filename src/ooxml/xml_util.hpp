#pragma once
// XML helpers for package parts: a DOM loader that refuses document type
// declarations, namespace-blind name matching, relationship parts, and a
// small pull parser for parts too large to hold as a DOM.
#include "ooxml/zip_reader.hpp"

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The name after any "prefix:", so transitional and strict namespaces (and
// any prefix a writer chose) match alike.
std::string_view local_name(std::string_view qname);
inline std::string_view local_name(const pugi::xml_node& n) { return local_name(n.name()); }

// First child element / attribute with the given local name (empty when none).
pugi::xml_node child_local(const pugi::xml_node& n, std::string_view local);
pugi::xml_attribute attr_local(const pugi::xml_node& n, std::string_view local);

// A parsed part. Parts never carry a DOCTYPE, so one is refused outright:
// no entity of any kind is ever defined or expanded. Throws OoxmlError.
struct XmlPart {
  std::string data;  // parsed in place; owned here for the document's lifetime
  pugi::xml_document doc;
};
void load_xml(XmlPart& part, std::string data, std::string_view part_name);

// One relationship, its target resolved to a part name (no leading "/").
struct Relationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;
};
// Relationships of `part_name` ("" for the package itself); empty when the
// package has no relationship part for it.
std::vector<Relationship> read_relationships(ZipReader& zip, std::string_view part_name);
// Resolves a relationship target against the part that holds it.
std::string resolve_target(std::string_view source_part, std::string_view target);
// True when `type` ends in "/" + `suffix` (the namespace differs between
// transitional and strict packages).
bool rel_type_is(std::string_view type, std::string_view suffix);

// Decodes the five predefined entities and character references; anything
// else is kept as written.
void append_xml_text(std::string& out, std::string_view raw);

// Forward-only reader over one XML text, for large parts (worksheets):
// nothing is kept beyond the current tag. A self-closing tag gives Start then
// End. Comments and processing instructions are skipped; a DOCTYPE, a tag
// cut off by the end of the text or an element left open throws OoxmlError.
class XmlPull {
 public:
  enum class Event { Start, End, Text, Eof };
  explicit XmlPull(std::string_view text) : s_(text) {}

  Event next();
  // Local name of the current element (Start and End).
  std::string_view name() const { return name_; }
  // Raw value of the current start tag's attribute with this local name.
  bool attr(std::string_view local, std::string_view& raw) const;
  // Current text, entity-decoded (Text: character data or CDATA).
  void append_text(std::string& out) const;

  // Offset just past the current tag or text, and whether the current
  // Start was a self-closing tag (its End comes next).
  std::size_t offset() const { return pos_; }
  bool self_closing() const { return pending_end_; }
  // Resumes reading at `offset`, at the same depth: a reader that went
  // through the inside of the current element by other means hands it back
  // at that element's end tag.
  void resume_at(std::size_t offset) { pos_ = offset; }
  // Goes on over another text holding, from `offset`, what is still to read
  // (the same depth): for a text read in pieces (XmlStreamPull).
  void rebase(std::string_view text, std::size_t offset) {
    s_ = text;
    pos_ = offset;
  }

 private:
  struct Attr {
    std::string_view name, value;
  };
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string_view name_;
  std::string_view text_;
  bool cdata_ = false;
  bool pending_end_ = false;
  std::size_t depth_ = 0;
  std::vector<Attr> attrs_;
};

// XmlPull over a text that arrives in pieces (a worksheet inflated as it is
// read), so the whole part is never held: before each event the window is
// filled until it holds the next tag, text run, comment, CDATA section or
// declaration whole, or the text has ended. Events, names, attributes and
// texts are XmlPull's over the whole text; each stays valid until the next
// call of next().
class XmlStreamPull {
 public:
  // `more` appends the next piece (at most `piece` bytes) to its argument
  // and returns how many it appended; 0 means the text has ended.
  using Source = std::function<std::size_t(std::string&, std::size_t piece)>;
  explicit XmlStreamPull(Source more, std::size_t piece = 64 * 1024)
      : more_(std::move(more)), piece_(piece ? piece : 1), pull_(std::string_view()) {}

  XmlPull::Event next();
  std::string_view name() const { return pull_.name(); }
  bool attr(std::string_view local, std::string_view& raw) const { return pull_.attr(local, raw); }
  void append_text(std::string& out) const { pull_.append_text(out); }
  bool self_closing() const { return pull_.self_closing(); }

  // For a reader that goes through an element's inside by other means,
  // after its Start (not self-closing): take_rest() hands over the text read
  // past the start tag (the source gives the rest), and give_back() takes
  // what that reader read past the inside, from the element's end tag on.
  std::string take_rest();
  void give_back(std::string text);

 private:
  // Whether window_[pos..] holds the whole next token (or the text ended).
  bool token_whole(std::size_t pos);
  Source more_;
  std::size_t piece_;
  std::string window_;
  bool ended_ = false;
  // How far the current token's end has been looked for, and the quote a
  // tag's scan stopped in: so a long token is not scanned again per piece.
  std::size_t scan_token_ = std::string::npos;  // the token scanned_ is about
  std::size_t scanned_ = 0;
  char quote_ = 0;
  XmlPull pull_;
};

}  // namespace tolvane
