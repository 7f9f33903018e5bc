// Reads one PDF for the server, in a process of its own with CPU and
// memory limits (see ingest/pdf_isolation.hpp).
#include "ingest/pdf_isolation.hpp"

int main(int argc, char** argv) { return tolvane::pdf_helper_main(argc, argv); }
