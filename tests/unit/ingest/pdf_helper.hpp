#pragma once
// A stand-in for the isolated PDF reader: a shell script the server runs in
// its place, removed again with the object.
#include "ingest/pdf_isolation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing_support {

struct Helper {
  std::filesystem::path dir;
  explicit Helper(const std::string& body) {
    char tmpl[] = "/tmp/tolvane-pdfhelper-XXXXXX";
    dir = mkdtemp(tmpl);
    auto p = dir / "helper";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    set_pdf_helper(p.string());
  }
  ~Helper() {
    set_pdf_helper("");
    std::filesystem::remove_all(dir);
  }
};

}  // namespace tolvane::testing_support
