/*
 * Builds the underwriting analysis prompt by filling a map of eight named text values and
 * substituting them into the mode's template with fill_template, which throws on a brace it cannot
 * pair or a name that is not in the map. Empty parts of the firm context are replaced by fixed
 * default sentences, so all eight keys are always set. compact_parsed_documents works on its own,
 * on the parsed-document records: it drops `raw` and folds a long unit list into a unit mix before
 * the records are sent as deal data.
 */
#include "prompts/analysis_prompt.hpp"

#include "underwrite/figures_text.hpp"

#include <map>
#include <stdexcept>

namespace tolvane {

// build_analysis_prompt appends this to the style value whether or not the firm gave style text,
// and before any list of export templates.
const std::string_view DOCUMENT_FORMATTING_SKILLS =
    "\n"
    "DOCUMENT FORMATTING REQUIREMENTS:\n"
    "- Use ## headers for each major section. Do not use # (reserved for title) or ### (too "
    "granular).\n"
    "- Tables: Use consistent column widths with column headers. Separate columns with at least 4 "
    "spaces for alignment. Always include Per Unit columns alongside totals.\n"
    "- Numbers: All dollar amounts must have $ prefix and comma separators ($1,234,567). "
    "Percentages to one decimal (5.8%). Cap rates and yields to two decimals (5.09%). Multiples "
    "with x suffix (1.25x).\n"
    "- Bold key findings: Use **bold** for recommendations (e.g., **BUY**, **PASS**, **FLAG**), "
    "red flag labels (e.g., **INSURANCE STALE:**), and critical metrics.\n"
    "- Lists: Use numbered lists (1. 2. 3.) for red flags and broker questions. Use bullet lists "
    "(- ) for supporting details within a section.\n"
    "- Comparisons: When comparing broker vs underwritten figures, always show both side by side "
    "with the delta: \"Broker: $1,966,785 vs Veltra UW: $1,787,086 \u2014 a $179,699 (10.1%) "
    "gap\"\n"
    "- Whitespace: Add a blank line between paragraphs. Keep paragraphs under 4 sentences for "
    "readability.\n"
    "- Tables must be formatted consistently \u2014 use this column structure for income/expense "
    "tables:\n"
    "  Category                    T12 Actual      Broker PF       Veltra UW\n"
    "  Gross Potential Rent        $X,XXX,XXX      $X,XXX,XXX      $X,XXX,XXX\n";

namespace {

// Replaces each {name} of `tmpl` once, left to right, without looking into
// the inserted values.
std::string fill_template(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  // The template's size is only a floor: inserted values usually make the result longer, so the
  // string may still grow.
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    // A doubled brace is tested before a single one, so "{{x}}" gives the literal "{x}" and not a
    // substitution: i steps past both characters each time.
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == '{') {
      // The name runs to the first '}' after the opening brace, so placeholders cannot nest. For
      // "{a{b}" the name is "a{b", the lookup fails and the call throws.
      std::size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos)
        throw std::runtime_error("prompt template has an unmatched '{'");
      std::string name(tmpl.substr(i + 1, close - i - 1));
      auto it = values.find(name);
      if (it == values.end())
        throw std::runtime_error("prompt template names an unknown placeholder: {" + name + "}");
      out += it->second;
      i = close + 1;
    } else if (c == '}') {
      throw std::runtime_error("prompt template has an unmatched '}'");
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

// Each value goes into v independently, so the order of the steps below does not matter. Only the
// template decides where each value appears, and whether it appears at all.
std::string build_analysis_prompt(const ModeConfig& mode, const FirmContext& context,
                                  const json::object& deal_data, std::string_view after_deal_data) {
  std::map<std::string, std::string> v;

  v["firm_name"] = context.firm_name.empty() ? "a CRE underwriting firm" : context.firm_name;

  v["assumption_overrides"] = context.assumption_overrides.empty()
                                  ? "No firm-specific overrides. Use mode defaults."
                                  : dump_file(context.assumption_overrides);

  std::string examples;
  // Each excerpt is headed by its filename in brackets, and excerpts are separated by a "---"
  // line. Two excerpts give "[a.md]\n…\n---\n[b.md]\n…".
  for (std::size_t i = 0; i < context.example_excerpts.size(); ++i) {
    if (i) examples += "\n---\n";
    examples += "[" + context.example_excerpts[i].filename + "]\n" + context.example_excerpts[i].excerpt;
  }
  v["example_output_excerpt"] =
      context.example_excerpts.empty()
          ? "No example outputs provided. Use standard professional format."
          : examples;

  std::string style = context.style_instructions.empty()
                          ? "No specific style instructions. Use clear, professional tone."
                          : context.style_instructions;
  // The fixed formatting rules come after the firm's own style text (or its default), and any
  // template list comes after those rules.
  style += DOCUMENT_FORMATTING_SKILLS;
  if (!context.template_files.empty()) {
    style += "\nAvailable export templates: ";
    for (std::size_t i = 0; i < context.template_files.size(); ++i) {
      if (i) style += ", ";
      style += context.template_files[i].filename + " (" + context.template_files[i].type + ")";
    }
    style += ". Match the structure and conventions of these templates in your output.";
  }
  v["style_instructions"] = std::move(style);

  std::string lessons;
  for (std::size_t i = 0; i < context.lessons.size(); ++i) {
    if (i) lessons += "\n";
    lessons += "- " + context.lessons[i].correction;
  }
  v["lessons"] = context.lessons.empty() ? "No prior corrections recorded." : lessons;

  v["deal_data_json"] = dump_file(deal_data);
  // after_deal_data joins the same value rather than getting its own placeholder. It therefore
  // lands wherever the template puts {deal_data_json}, right after the JSON.
  v["deal_data_json"] += after_deal_data;

  std::string checklist;
  // Items are numbered from 1. Unlike the firm-context values, an empty checklist gives an empty
  // string, not a default sentence; the section list below behaves the same way.
  for (std::size_t i = 0; i < mode.red_flag_checklist.size(); ++i) {
    if (i) checklist += "\n";
    checklist += std::to_string(i + 1) + ". " + mode.red_flag_checklist[i];
  }
  v["red_flag_checklist"] = std::move(checklist);

  std::string sections;
  for (std::size_t i = 0; i < mode.output_sections.size(); ++i) {
    if (i) sections += ", ";
    sections += mode.output_sections[i];
  }
  v["output_sections"] = std::move(sections);

  return fill_template(mode.system_prompt_template, v);
}

// The array is taken by value and its records are rewritten in place. Non-object records pass
// through unchanged.
json::array compact_parsed_documents(json::array parsed) {
  for (auto& rec : parsed) {
    if (!rec.is_object()) continue;
    // Rebuilt member by member (moved, not copied) so the order stays.
    json::object compact;
    // Members are moved out of rec while it is iterated. rec is replaced as a whole afterwards, so
    // the moved-from values are never read.
    for (auto& kv : rec.get_object()) {
      if (kv.key() == "raw") continue;
      const json::array* units = nullptr;
      if (kv.key() == "parsed" && kv.value().is_object())
        if (const json::value* u = find_key(kv.value().get_object(), "units"); u && u->is_array())
          units = &u->get_array();
      // units is set only for a "parsed" member that is an object holding a "units" array. Every
      // other member, and a unit list of at most UNIT_MIX_ABOVE entries (150 units, for example),
      // is moved across unchanged.
      if (!units || units->size() <= UNIT_MIX_ABOVE) {
        compact[kv.key()] = std::move(kv.value());
        continue;
      }
      json::object parsed_doc;
      for (auto& p : kv.value().get_object()) {
        if (p.key() != "units") {
          parsed_doc[p.key()] = std::move(p.value());
          continue;
        }
        // units still points into the parsed object being iterated. This loop never moves the
        // "units" member, so the array stays valid while the mix is computed from it, at the
        // position units held.
        parsed_doc["unit_mix"] = uw::unit_mix(*units);
        // This is the full count of units, so a roll of 200 units records 200.
        parsed_doc["units_omitted"] = units->size();
      }
      compact[kv.key()] = std::move(parsed_doc);
    }
    rec = std::move(compact);
  }
  return parsed;
}

}  // namespace tolvane
