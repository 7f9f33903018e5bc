#pragma once
// JSON Schemas of the answers whose shape is fixed, for the API description.
// Each is checked against real answers by the API tests.
#include "http/route_doc.hpp"

namespace tolvane {

NamedSchema deal_info_schema();       // DealInfo, with DocumentEntry and StageEntry
NamedSchema pipeline_board_schema();  // the board: stage -> list of PipelineCard
NamedSchema scorecard_schema();       // the scorecard with its six ScoreDimension
NamedSchema export_list_schema();     // one entry per export type

// The result of the underwriting engine (GET and PATCH of a deal's
// underwriting). Kept apart: it follows that engine's result record.
NamedSchema underwriting_result_schema();

}  // namespace tolvane
