#pragma once
// A pull parser's events as text, for comparing readers in tests.
#include "ooxml/xml_util.hpp"

#include <string>
#include <vector>

namespace testutil {

// Every event: "<name a=v" for a start (attributes r, t, s and x when
// present), "/name" for an end, "'text'" for text; an error ends the list
// with its message.
template <class Pull>
std::vector<std::string> events(Pull& p) {
  using E = tolvane::XmlPull::Event;
  std::vector<std::string> seen;
  try {
    for (E e = p.next(); e != E::Eof; e = p.next()) {
      std::string_view a;
      if (e == E::Start) {
        std::string s = "<" + std::string(p.name());
        for (const char* k : {"r", "t", "s", "x"})
          if (p.attr(k, a)) s += " " + std::string(k) + "=" + std::string(a);
        seen.push_back(s);
      } else if (e == E::End) {
        seen.push_back("/" + std::string(p.name()));
      } else {
        std::string t;
        p.append_text(t);
        seen.push_back("'" + t + "'");
      }
    }
  } catch (const tolvane::OoxmlError& e) {
    seen.push_back("error: " + e.text());
  }
  return seen;
}

}  // namespace testutil
