#pragma once
// The parsed documents as the engine reads them. Parsed data comes from a
// language model, so every reader takes what is there and notes what is
// not: money is a plain number, a T12 line is a list of per-month numbers.
#include "json/json.hpp"
#include "underwrite/dates.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::uw {

using Opt = std::optional<double>;

// One T12 line: the months it is read over (the last 12 values when there
// are more), non-numbers counted as 0.
struct T12Line {
  std::string key;
  std::vector<double> values;
  std::vector<std::string> labels;  // month label of each value ("month 3" when unlabelled)
  std::vector<std::string> bad;     // labels of the months that held no number
  bool is_list = true;              // false: the line was no list, and counts as 0
  double total = 0;                 // sum of the values read
  double annual = 0;                // total, annualised x12/n when n < 12
  std::size_t given = 0;            // how many values the document holds
};

// Where an imported document's figures came from, and the totals of its
// own that did not tie; empty for a reading by the model.
struct ImportTrace {
  bool imported = false;
  std::map<std::string, std::string> lines;  // "income.gross_potential_rent" -> "T12!B8 Gross Potential Rent"
  std::string units;                          // the rent roll's unit rows, "Rent Roll!A8:A55"
  std::vector<std::string> failed_ties;
  // " (from <file>: <lines>)" for a figure built from `key`, else "".
  std::string from(const std::string& filename, const std::string& key) const;
};

struct T12Doc {
  std::string filename;
  ImportTrace trace;
  std::vector<std::string> months;  // the `months` labels as text
  std::optional<T12Line> gpr, loss_to_vacancy, concessions, other_income, egi, noi;
  std::vector<T12Line> expenses;          // every expense line, in the document's order
  std::vector<std::string> unused_income;  // income lines the engine has no place for
  std::vector<std::string> empty_lines;    // lines given as an empty list: no months at all
  const T12Line* expense(std::string_view key) const;
};

enum class UnitStatus { Occupied, MonthToMonth, Vacant, Other };

struct Unit {
  std::string number;  // as text; "#<position>" when the unit has none
  bool has_number = false;
  std::string type;
  UnitStatus status = UnitStatus::Other;
  Opt in_place;  // a number, else absent
  Opt market;
  bool start_given = false, end_given = false;  // non-empty text (or any non-null value)
  std::optional<Date> start, end;               // when the text is a real YYYY-MM-DD date
  std::string ref;  // the cell of an imported unit's row ("Rent Roll!A24"), else empty
  bool occupied() const { return status == UnitStatus::Occupied || status == UnitStatus::MonthToMonth; }
  // How checks name the unit: "204", or "unit 204 (Rent Roll!A24)" when its cell is known.
  std::string check_ref() const { return ref.empty() ? number : "unit " + number + " (" + ref + ")"; }
};

// A rent roll's status text read as the engine reads it: "Occupied",
// "month-to-month", "MTM", "vacant - ready" ...
UnitStatus status_of(const json::value* v);

struct RentRollDoc {
  std::string filename;
  ImportTrace trace;
  std::vector<Unit> units;
  std::size_t skipped = 0;  // elements of `units` that were no object
};

struct OmDoc {
  std::string filename;
  Opt asking_price, broker_noi, broker_cap_rate, unit_count, vacancy;
};

struct Documents {
  std::optional<T12Doc> t12;
  std::optional<RentRollDoc> rent_roll;
  std::optional<OmDoc> om;
  std::vector<std::string> notes;  // e.g. a second T12 that was passed over
};

// Reads the first parse result of each core type from a parsed.json list.
Documents read_documents(const json::array& parsed);

// The T12 reader on its own, for one `parsed` object.
T12Doc read_t12(const json::object& parsed);
RentRollDoc read_rent_roll(const json::object& parsed);
OmDoc read_om(const json::object& parsed);

}  // namespace tolvane::uw
