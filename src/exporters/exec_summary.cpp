// Executive summary: property details, the executive summary text and the
// head of the key metrics table.
#include "exporters/exporter.hpp"
#include "ooxml/docx_writer.hpp"
#include "text/text.hpp"

#include <stdexcept>

namespace tolvane {

// Each deal detail appears only when truthy, so a zero unit count or an empty address is left out.
// All details share one paragraph separated by line feeds.
fs::path generate_exec_summary(const json::object& analysis, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  const json::object& deal = deal_data_of(analysis);
  const json::object& sections = sections_of(analysis);
  std::string name = property_name_or(analysis, "deal");

  DocxWriter doc = DocxWriter::create_new();
  doc.add_heading(name + " \xE2\x80\x94 Executive Summary", 0);

  std::vector<std::string> details;
  if (const json::value* v = find_key(deal, "address"); truthy(v)) details.push_back("Address: " + py_str(*v));
  if (const json::value* v = find_key(deal, "units"); truthy(v)) details.push_back("Units: " + py_str(*v));
  if (const json::value* v = find_key(deal, "asking_price"); truthy(v)) {
    auto price = get_number(*v);
    // A boolean asking_price is refused explicitly, whatever get_number makes of it.
    if (!price || v->is_bool()) throw std::runtime_error("asking_price is not a number");
    details.push_back("Asking Price: $" + thousands(*price));
  }
  if (!details.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < details.size(); ++i) joined += (i ? "\n" : "") + details[i];
    doc.add_paragraph(joined);
  }

  auto text_of = [](const json::value& v) { return v.is_string() ? std::string(v.get_string()) : py_str(v); };
  // A present section gets its heading even when its text is empty.
  if (const json::value* v = find_key(sections, "Executive Summary")) {
    doc.add_heading("Executive Summary", 1);
    doc.add_paragraph(text_of(*v));
  }
  if (const json::value* v = find_key(sections, "Key Metrics Table")) {
    doc.add_heading("Key Metrics", 1);
    std::vector<std::string> lines = split_lines(text_of(*v));
    std::string head;
    for (std::size_t i = 0; i < lines.size() && i < 30; ++i) head += (i ? "\n" : "") + lines[i];
    doc.add_paragraph(head);
  }

  fs::path out = output_dir / (file_stem(name) + "_Executive_Summary.docx");
  write_output(out, doc.to_bytes());
  return out;
}

}  // namespace tolvane
