#pragma once
// JSON Schemas of the answers whose shape is fixed, for the API description.
// Each is checked against real answers by the API tests.
#include "http/route_doc.hpp"

namespace tolvane {

NamedSchema deal_info_schema();       // DealInfo, with DocumentEntry and StageEntry
NamedSchema pipeline_board_schema();  // the board: stage -> list of PipelineCard
NamedSchema scorecard_schema();       // the scorecard with its six ScoreDimension
NamedSchema export_list_schema();     // one entry per export type

// The small fixed answers of writes and listings.
NamedSchema ok_schema();                    // {"ok": true}
NamedSchema stage_answer_schema();          // {ok, stage}
NamedSchema upload_answer_schema();         // {ok, filename, doc_type}
NamedSchema context_upload_answer_schema(); // {ok, filename}
NamedSchema demo_answer_schema();           // {dealId, success}
NamedSchema firm_inputs_schema();           // {inputs: {name: number}}
NamedSchema mode_summary_schema();          // one entry of the modes listing
NamedSchema lesson_schema();                // a lesson as stored
NamedSchema finish_review_schema();         // {ok, lessons_created}
NamedSchema export_status_schema();         // {type, review_status}
NamedSchema generated_exports_schema();     // {generated: [{type, filename, size}]}
NamedSchema comparison_schema();            // {deals, metrics}
NamedSchema effective_assumptions_schema(); // key -> {value, source, mode_default, firm_default}
NamedSchema firm_config_schema();           // the firm context, the key masked
NamedSchema parse_config_schema();          // any JSON, as stored
NamedSchema stored_analysis_schema();
NamedSchema import_answer_schema();         // {imported: [summary], skipped: [{filename, reason}]}
NamedSchema import_preview_schema();        // {record, summary}       // the stored analysis, or {"status": "not_found"}
NamedSchema documents_listing_schema();     // {documents, deal_info}
NamedSchema raw_content_schema();           // a file's raw content, keyed by file_type
NamedSchema quick_screen_schema();          // the quick-screen record
NamedSchema parse_doc_answer_schema();      // {ok, doc_type, tokens}
NamedSchema api_description_schema();       // the OpenAPI document itself

// The result of the underwriting engine (GET and PATCH of a deal's
// underwriting). Kept apart: it follows that engine's result record.
NamedSchema underwriting_result_schema();

}  // namespace tolvane
