// Process entry: .env, command line, PORT/HOST, then serve.
#include "app/app.hpp"
#include "http/guard.hpp"
#include "http/multipart.hpp"
#include "importer/importer.hpp"
#include "ingest/pdf_isolation.hpp"
#include "ingest/raw_extract.hpp"
#include "json/error_text.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

// Any failure up to serve() ends the process with status 1, and a bad command line ends it with
// status 2. An import run exits before PORT, HOST or the guard settings are read, so those can
// never stop an import.
int main(int argc, char** argv) {
  using namespace tolvane;
  // The program folder is found once and used three times: for reading .env, for the PDF helper
  // path, and as create_app's second argument.
  std::string program_dir = program_folder();
  try {
    // This runs before the command line is parsed, so an unreadable .env stops even a --help run
    // with status 1.
    load_dotenv(program_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot read .env: %s\n", e.what());
    return 1;
  }

  CLI::App cli{"Tolvane CRE backend"};
  // It stays nullopt when --base-dir is absent, rather than holding an empty path.
  std::optional<std::string> base_dir;
  cli.add_option("--base-dir", base_dir, "Data directory for config/context/sessions");
  bool no_frontend = false;
  cli.add_flag("--no-frontend", no_frontend, "Serve the API alone, not the front end in the program folder");
  // `tolvane import FILE`: the importer's reading of one file, for odd exports.
  CLI::App* import_cmd = cli.add_subcommand("import", "Read a rent roll or T12 from its table and print the record as JSON");
  std::string import_file, import_type;
  import_cmd->add_option("FILE", import_file, "An xlsx, xlsm, csv or pdf file")->required();
  import_cmd->add_option("--type", import_type, "rent_roll or t12 (default: whichever the table reads as)")
      ->check(CLI::IsMember({"rent_roll", "t12"}));
  try {
    // A help request prints to stdout and exits 0. Any other parse error prints the help and the
    // reason to stderr and exits 2.
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << cli.help() << "error: " << e.what() << "\n";
    return 2;
  }

  // PDFs are read by the helper beside the executable when it is there.
  std::string pdf_helper_path = join_path(program_dir, "tolvane-pdf");
  // set_pdf_helper is called only when the file exists and this process may execute it.
  if (::access(pdf_helper_path.c_str(), X_OK) == 0) set_pdf_helper(pdf_helper_path);

  if (*import_cmd) {
    try {
      // A file whose name table_source_name rejects fails through the same catch as any later
      // import failure, before any extraction is tried.
      if (!table_source_name(import_file))
        throw importer::ImportRefused("only xlsx, xlsm, csv and pdf files are imported");
      json::value raw = extract_table_source(import_file);
      json::object record = importer::import_document(std::move(raw), import_type, stored_name(import_file));
      std::string out = dump_answer(record);
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    } catch (const std::exception& e) {
      // Line breaks become spaces so that each failure stays one "file: reason" line on stderr.
      std::string reason = error_text(e);
      for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
      std::fprintf(stderr, "%s: %s\n", import_file.c_str(), reason.c_str());
      return 1;
    }
  }

  const char* port_env = std::getenv("PORT");
  // Surrounding whitespace and one leading plus are dropped, so " +8080 " gives 8080. An empty
  // value, "80x", "-1" or "70000" stops the process with status 1.
  std::string port_text = port_env ? port_env : "8000";
  std::string_view pt = port_text;
  while (!pt.empty() && std::isspace(static_cast<unsigned char>(pt.front()))) pt.remove_prefix(1);
  while (!pt.empty() && std::isspace(static_cast<unsigned char>(pt.back()))) pt.remove_suffix(1);
  if (!pt.empty() && pt.front() == '+') pt.remove_prefix(1);
  long port = -1;
  auto [p, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), port);
  // The end-pointer check rejects trailing characters that from_chars would otherwise leave
  // unread.
  if (pt.empty() || ec != std::errc() || p != pt.data() + pt.size() || port < 0 || port > 65535) {
    std::fprintf(stderr, "error: PORT must be a whole number from 0 to 65535, got '%s'\n", port_text.c_str());
    return 1;
  }
  const char* host_env = std::getenv("HOST");
  std::string host = host_env ? host_env : "127.0.0.1";

  GuardSetup guard;
  if (const char* hosts = std::getenv("TOLVANE_ALLOWED_HOSTS")) guard.allowed_hosts = parse_allowed_hosts(hosts);
  // The character check below runs whether or not TOLVANE_TOKEN is set.
  if (const char* token = std::getenv("TOLVANE_TOKEN")) guard.token = token;
  // The token travels in an address, a header and a cookie; characters
  // that any of them would alter are refused rather than mangled.
  if (guard.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") !=
      std::string::npos) {
    std::fprintf(stderr, "error: TOLVANE_TOKEN may hold only letters, digits and - . _ ~\n");
    return 1;
  }

  std::unique_ptr<App> app;
  try {
    app = create_app(base_dir, program_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  // Clearing the folder is how --no-frontend takes effect, since app->site is what serve receives.
  if (no_frontend) app->site.folder.clear();
  // This can only be set after create_app, because the path comes from the app's state.
  guard.config_dir = app->state.paths.config_dir;
  try {
    // The cast cannot truncate, because port was checked above to lie within 0 to 65535.
    serve(host, static_cast<unsigned short>(port), app->router, app->site, guard);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot serve on %s:%ld: %s\n", host.c_str(), port, e.what());
    return 1;
  }
  return 0;
}
