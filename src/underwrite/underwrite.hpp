#pragma once
// The underwriting engine: from the parsed documents, the deal record, the
// effective assumptions and the underwriting inputs to one result record
// (year 1, the pro forma, price and caps, returns, debt, scenarios,
// sensitivities, document checks and the figure check of the stored
// analysis). Pure: it reads no file and no clock, so the HTTP answer and
// the exports compute the same figures from the same inputs.
#include "json/json.hpp"
#include "underwrite/dates.hpp"

#include <optional>

namespace tolvane::uw {

struct UnderwriteIn {
  const json::object& deal;         // deal_info.json
  const json::array& parsed;        // parsed.json (an empty list when there is none)
  const json::object& assumptions;  // key -> {value, source, ...} as get_effective gives it
                                    // (a bare value per key is taken as well)
  const json::object& deal_inputs;  // the deal's own inputs (sessions/<id>/underwriting.json)
  const json::object& firm_inputs;  // the firm's defaults (config/underwriting.json)
  const json::object* analysis = nullptr;  // analysis.json, for the figure check
  std::optional<Date> as_of;        // the date asked for, if any
  Date today;                       // the current UTC date: the last fallback for as_of
};

// The result record; its shape is described in the README. Every figure
// that cannot be computed is null (never NaN, an infinity or a made-up
// zero) and `missing` / `warnings` say why.
json::object underwrite(const UnderwriteIn& in);

}  // namespace tolvane::uw
