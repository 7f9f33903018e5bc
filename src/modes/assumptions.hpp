#pragma once
// Three-layer assumption merge: the deal's override wins over the firm's,
// the firm's over the mode's default. A null value is no override; anything
// else (zero, false, "") is one and passes through unchanged.
#include "json/json.hpp"
#include "modes/modes.hpp"

namespace tolvane {

// Key -> EffectiveAssumption object with the members `value`, `source`
// ("deal", "firm" or "mode"), `mode_default` and `firm_default`, in that
// order, for exactly the mode's default keys in their order. Override keys
// the mode does not know are ignored. A mode outside the catalogue has no
// defaults: its list is the firm's override keys, then the deal's own, with
// a null `mode_default`.
json::object get_effective(const ModeConfig& mode, const json::object& firm_overrides,
                           const json::object& deal_overrides);

// Key -> the value in force, same keys and order as get_effective.
json::object get_flat(const ModeConfig& mode, const json::object& firm_overrides,
                      const json::object& deal_overrides);

// The merged assumptions of one deal record: its `mode` ("multifamily" when
// absent) looked up with mode_for_record, its `deal_assumptions` ({} when
// absent) layered over the firm's overrides. Availability of the mode plays
// no part. Throws std::runtime_error for a `deal_assumptions` member that is
// not an object.
json::object deal_effective_assumptions(const json::object& deal_info,
                                        const json::object& firm_overrides);

// Merges a change request into the deal record's `deal_assumptions`: the
// body's `overrides` member when it has one, else the whole body. Existing
// keys keep their place, new keys go to the end, null is stored as null and
// nothing is removed; `deal_assumptions` is appended when absent.
// Throws std::invalid_argument, leaving `deal_info` untouched, when the
// chosen overrides or the stored map are not objects.
void apply_assumption_overrides(json::object& deal_info, const json::object& body);

}  // namespace tolvane
