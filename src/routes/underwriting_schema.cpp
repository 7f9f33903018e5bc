// The underwriting result's schema, on its own: it follows the result record
// of the underwriting engine and changes with it.
#include "routes/answer_schemas.hpp"

namespace tolvane {

NamedSchema underwriting_result_schema() {
  return {"UnderwritingResult", parse_json(R"({
    "type": "object",
    "description": "The deal's underwriting: inputs in force, pro forma, returns, debt, scenarios, sensitivities, document checks and the figure check",
    "properties": {
      "inputs": {
        "type": "object",
        "description": "Each underwriting input with the value in force and where it comes from",
        "additionalProperties": {
          "type": "object",
          "properties": {
            "value": {"type": ["number", "null"]},
            "source": {"enum": ["deal", "firm", "built-in"]}
          },
          "required": ["value", "source"]
        }
      },
      "figure_check": {"type": "array", "items": {"type": "object"}}
    },
    "required": ["inputs", "figure_check"]
  })"), {}};
}

}  // namespace tolvane
