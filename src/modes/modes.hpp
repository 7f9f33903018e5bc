#pragma once
// The catalogue of underwriting modes. Each mode is plain data built afresh
// by its factory; nothing changes a mode at run time.
#include "json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class ModeConfig {
 public:
  std::string name;
  std::string display_name;
  bool available = false;
  std::vector<std::string> supported_doc_types;
  std::vector<std::string> required_doc_types;
  // Ordered maps from key to number; integers stay integers (300), reals stay
  // reals (0.0), so the JSON forms keep each value's kind.
  json::object default_assumptions;
  std::vector<std::string> red_flag_checklist;
  std::string system_prompt_template;
  std::vector<std::string> output_sections;
  json::object stress_test_params;
  // False for a mode named in a deal record that the catalogue does not
  // know: it has no defaults and no document types.
  bool in_catalogue = true;

  // Throws std::runtime_error "<display_name> mode is coming in a future
  // release." when the mode cannot be analysed yet.
  void validate_available() const;
};

ModeConfig get_multifamily_mode();
ModeConfig get_industrial_mode();
ModeConfig get_office_mode();
ModeConfig get_retail_mode();

// Exact, case-sensitive lookup; throws std::runtime_error "Unknown mode: <name>".
ModeConfig get_mode(std::string_view name);
// For reading records: the catalogue's mode of that name, else a mode of
// that name without defaults (in_catalogue false, not available). A deal
// keeps whatever mode text it was created with, and its reads still answer.
ModeConfig mode_for_record(std::string_view name);
// Every mode, available or not, in catalogue order.
std::vector<ModeConfig> list_modes();

// The listing entry of one mode: name, display_name, available,
// supported_doc_types, required_doc_types, in that order.
json::object mode_summary(const ModeConfig& mode);
// The modes listing: one summary per mode in catalogue order.
json::array modes_listing();

}  // namespace tolvane
