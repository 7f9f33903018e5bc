/*
 * Runs Boost.JSON's validating basic_parser with a handler that builds only the members a fixed
 * shape tree names, so a large record is checked in full but mostly dropped. Filter keeps a stack
 * of frames for the kept containers it is building, a depth count while it passes through a
 * dropped container, and a second depth count while a kept leaf that is a container is built whole
 * on a value_stack. read_filtered runs the strict parse and, when that fails, retries once on text
 * whose non-finite number tokens are replaced.
 */
#include "assess/board_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane {

namespace {

// Which members to keep: a tree of object and list shapes with whole values
// at its leaves.
struct Keep {
  enum Kind { Leaf, Object, Array } kind;
  std::vector<std::pair<std::string_view, const Keep*>> members;  // Object
  const Keep* element = nullptr;                                  // Array
  // A linear search; a key not listed gives nullptr, and its value is dropped.
  const Keep* member(std::string_view key) const {
    for (const auto& [k, shape] : members)
      if (k == key) return shape;
    return nullptr;
  }
};

const Keep LEAF{Keep::Leaf, {}, nullptr};
const Keep SUMMARY{Keep::Object, {{"total_units", &LEAF}, {"occupancy_rate", &LEAF}}, nullptr};
// For a result such as {"doc_type":"om","raw":"…","parsed":{"unit_count":10,"units":[…]}} only
// doc_type and parsed.unit_count survive: "raw" and "units" are not listed, so they are checked
// and skipped.
const Keep PARSED{Keep::Object,
                  {{"summary", &SUMMARY}, {"broker_cap_rate", &LEAF}, {"unit_count", &LEAF}},
                  nullptr};
const Keep RESULT{Keep::Object, {{"doc_type", &LEAF}, {"parsed", &PARSED}}, nullptr};
const Keep PARSE_RESULTS{Keep::Array, {}, &RESULT};
const Keep ANALYSIS{Keep::Object, {{"full_text", &LEAF}}, nullptr};

// A basic_parser handler that builds only the kept members. Skipped values
// cost a depth count; a kept leaf that is itself a container is built on a
// value_stack, like the full parser builds everything.
class Filter {
 public:
  // basic_parser reads these limits from its handler; they are the full container and string
  // sizes, so filtering adds no limit of its own.
  constexpr static std::size_t max_object_size = json::object::max_size();
  constexpr static std::size_t max_array_size = json::array::max_size();
  constexpr static std::size_t max_key_size = json::string::max_size();
  constexpr static std::size_t max_string_size = json::string::max_size();

  explicit Filter(const Keep* root) : root_(root) {}

  json::value result() { return std::move(result_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return begin(true); }
  bool on_array_begin(json::error_code&) { return begin(false); }
  bool on_object_end(std::size_t n, json::error_code&) { return end(true, n); }
  bool on_array_end(std::size_t n, json::error_code&) { return end(false, n); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  // With no skip or capture running, a key can only come inside a kept object frame; its text and
  // member shape are kept there for the value that follows.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    key_.append(s.data(), s.size());
    if (capture_ > 0) {
      stack_.push_key(key_);
    } else {
      Frame& f = frames_.back();
      f.key = key_;
      f.child = f.shape ? f.shape->member(key_) : nullptr;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0 && wanted()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0 || !wanted()) return true;
    text_.append(s.data(), s.size());
    if (capture_ > 0) stack_.push_string(text_);
    else store(json::string(text_));
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) { return scalar(v); }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) { return scalar(v); }
  bool on_double(double v, json::string_view, json::error_code&) { return scalar(v); }
  bool on_bool(bool v, json::error_code&) { return scalar(v); }
  bool on_null(json::error_code&) { return scalar(nullptr); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    const Keep* shape;  // nullptr: a container of another shape than expected, kept empty
    json::value value;
    std::string key;
    const Keep* child = nullptr;
  };

  // The shape expected for the value that starts now.
  const Keep* shape_here() const {
    // At the top the root shape applies; inside a frame whose shape did not match, nothing is
    // expected, so every member is dropped.
    if (frames_.empty()) return root_;
    const Frame& f = frames_.back();
    if (!f.shape) return nullptr;
    // In an object the shape comes from the last key; in a list every element shares the element
    // shape.
    return f.value.is_object() ? f.child : f.shape->element;
  }
  // Whether the value that starts now is kept at all.
  bool wanted() const {
    if (capture_ > 0) return true;
    // A top-level value is always kept, so a file that is a bare scalar comes back as that scalar.
    if (frames_.empty()) return true;
    const Frame& f = frames_.back();
    return f.shape && shape_here();
  }

  template <class T>
  bool scalar(T v) {
    if (skip_ > 0) return true;
    if (capture_ > 0) {
      push(v);
      return true;
    }
    if (wanted()) store(json::value(v));
    return true;
  }
  void push(std::int64_t v) { stack_.push_int64(v); }
  void push(std::uint64_t v) { stack_.push_uint64(v); }
  void push(double v) { stack_.push_double(v); }
  void push(bool v) { stack_.push_bool(v); }
  void push(std::nullptr_t) { stack_.push_null(); }

  void store(json::value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.value.is_object()) f.value.get_object()[f.key] = std::move(v);  // first place, last value
    else f.value.get_array().push_back(std::move(v));
  }

  bool begin(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (capture_ > 0) {
      ++capture_;
      return true;
    }
    // An unwanted container starts a skip that nested begins deepen and its matching end closes.
    if (!wanted()) {
      skip_ = 1;
      return true;
    }
    const Keep* shape = shape_here();
    // A leaf that is a container is built whole on the value_stack, reset here so each capture
    // starts empty.
    if (shape->kind == Keep::Leaf) {
      stack_.reset();
      capture_ = 1;
      return true;
    }
    // A list where an object was expected, or the reverse, gets a frame with no shape and is kept
    // as an empty container of the kind found.
    const bool shape_ok = (shape->kind == Keep::Object) == object;
    frames_.push_back({shape_ok ? shape : nullptr,
                       object ? json::value(json::object()) : json::value(json::array()), {}, nullptr});
    return true;
  }

  bool end(bool object, std::size_t n) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (capture_ > 0) {
      // n is the count basic_parser reports for this container, which is how many pushed values
      // the stack folds into it.
      if (object) stack_.push_object(n);
      else stack_.push_array(n);
      if (--capture_ == 0) store(stack_.release());
      return true;
    }
    json::value done = std::move(frames_.back().value);
    frames_.pop_back();
    store(std::move(done));
    return true;
  }

  const Keep* root_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;
  std::size_t capture_ = 0;
  json::value_stack stack_;
  std::string key_, text_;
  json::value result_;
};

json::value read_filtered_strict(std::string_view text, const Keep* root) {
  json::parse_options opt;  // as parse_json
  opt.allow_invalid_utf8 = false;
  json::basic_parser<Filter> p(opt, root);
  json::error_code ec;
  // more=false marks the text as complete, so a cut-off document fails; bytes left after a whole
  // document are reported as extra data.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) throw std::runtime_error("invalid JSON: " + ec.message());
  return p.handler().result();
}

json::value read_filtered(std::string_view text, const Keep* root, const std::string& what) {
  try {
    return read_filtered_strict(text, root);
  } catch (const std::runtime_error&) {
    auto fixed = null_non_finite_tokens(text);
    // When the helper yields no replacement text the first parse error is rethrown; a failure of
    // the second parse propagates as well.
    if (!fixed) throw;
    json::value v = read_filtered_strict(*fixed, root);
    log_warning(what + " holds a number that is not finite (NaN or Infinity); read as null until it is written again");
    return v;
  }
}

}  // namespace

json::value read_parsed_for_board(std::string_view text, const std::string& what) {
  return read_filtered(text, &PARSE_RESULTS, what);
}

json::value read_analysis_for_board(std::string_view text, const std::string& what) {
  return read_filtered(text, &ANALYSIS, what);
}

}  // namespace tolvane
