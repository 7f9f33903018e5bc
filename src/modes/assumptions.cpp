/*
 * Resolves each assumption key through three layers (deal override, firm override, mode default)
 * and records which layer supplied the value. get_flat and deal_effective_assumptions are both
 * built on get_effective, and apply_assumption_overrides writes the deal layer back into a record.
 * override_of is the single place where a null counts as no override, so every path follows that
 * rule.
 */
#include "modes/assumptions.hpp"

#include <stdexcept>

namespace tolvane {

namespace {

// The layer's override for `key`, or nullptr when it has none.
const json::value* override_of(const json::object& layer, std::string_view key) {
  const json::value* v = find_key(layer, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

json::object get_effective(const ModeConfig& mode, const json::object& firm_overrides,
                           const json::object& deal_overrides) {
  json::object out;
  // For a mode outside the catalogue, firm keys come first and deal-only keys follow. A key
  // present in both layers appears once, at the firm's position.
  if (!mode.in_catalogue) {
    // No defaults to list keys by: the firm's keys, then the deal's own.
    for (const json::object* layer : {&firm_overrides, &deal_overrides}) {
      for (const auto& [key, v] : *layer) {
        if (v.is_null() || out.contains(key)) continue;
        const json::value* firm = override_of(firm_overrides, key);
        const json::value* deal = override_of(deal_overrides, key);
        json::object e;
        // The key came from a non-null value in one layer, so firm is dereferenced only when deal
        // is null and the key came from the firm. Example: firm {a:1}, deal {a:3} gives a value of
        // 3 from "deal" with a firm_default of 1.
        e["value"] = deal ? *deal : *firm;
        e["source"] = deal ? "deal" : "firm";
        e["mode_default"] = nullptr;
        e["firm_default"] = firm ? *firm : json::value(nullptr);
        out[key] = std::move(e);
      }
    }
    return out;
  }
  // Looping over the defaults fixes both the key set and their order. Override keys the mode lacks
  // are never read.
  for (const auto& [key, mode_default] : mode.default_assumptions) {
    const json::value* firm = override_of(firm_overrides, key);
    const json::value* deal = override_of(deal_overrides, key);
    json::object e;
    if (deal) {
      e["value"] = *deal;
      e["source"] = "deal";
    } else if (firm) {
      e["value"] = *firm;
      e["source"] = "firm";
    } else {
      e["value"] = mode_default;
      e["source"] = "mode";
    }
    e["mode_default"] = mode_default;
    // Falls back to the mode default, so it shows the value the deal would get without its own
    // override.
    e["firm_default"] = firm ? *firm : mode_default;
    out[key] = std::move(e);
  }
  return out;
}

json::object get_flat(const ModeConfig& mode, const json::object& firm_overrides,
                      const json::object& deal_overrides) {
  json::object out;
  for (auto& [key, e] : get_effective(mode, firm_overrides, deal_overrides))
    out[key] = e.as_object().at("value");
  return out;
}

json::object deal_effective_assumptions(const json::object& deal_info,
                                        const json::object& firm_overrides) {
  std::string mode_name = "multifamily";
  if (const json::value* m = find_key(deal_info, "mode"))
    mode_name = m->is_string() ? std::string(m->as_string()) : dump_answer(*m);
  ModeConfig mode = mode_for_record(mode_name);
  // A static object, so the pointer stays valid after the call when the record has no
  // deal_assumptions.
  static const json::object empty;
  const json::object* deal = &empty;
  if (const json::value* d = find_key(deal_info, "deal_assumptions")) {
    if (!d->is_object()) throw std::runtime_error("deal_assumptions is not an object");
    deal = &d->as_object();
  }
  return get_effective(mode, firm_overrides, *deal);
}

void apply_assumption_overrides(json::object& deal_info, const json::object& body) {
  const json::object* changes = &body;
  if (const json::value* o = find_key(body, "overrides")) {
    if (!o->is_object()) throw std::invalid_argument("overrides must be an object");
    changes = &o->as_object();
  }
  json::value* stored = deal_info.if_contains("deal_assumptions");
  // The stored map is checked before anything is written, so a failure leaves the record
  // unchanged.
  if (stored && !stored->is_object())
    throw std::invalid_argument("deal_assumptions is not an object");
  // Copy first so `changes` may alias the stored map without surprises.
  json::object merged = stored ? stored->as_object() : json::object{};
  // Assigning into the copy keeps existing keys in place and appends new ones.
  for (const auto& [key, value] : *changes) merged[key] = value;
  deal_info["deal_assumptions"] = std::move(merged);
}

}  // namespace tolvane
