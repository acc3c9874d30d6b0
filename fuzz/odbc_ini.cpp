// Fuzzes the reading of the ODBC configuration that the root connection
// test checks: each input becomes both odbc.ini and odbcinst.ini of a
// scratch ODBCSYSINI folder, and the files that decide the driver of a data
// source are listed. Every listed file must exist and be one of the two
// configuration files or a path the input itself names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tzn/trust.h"

namespace {

std::string g_folder;

void writeFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  g_folder = tznfuzz::installation().home + "/odbc";
  ::mkdir(g_folder.c_str(), 0700);
  setenv("ODBCSYSINI", g_folder.c_str(), 1);
  setenv("ODBCINI", (g_folder + "/odbc.ini").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string odbcIni = g_folder + "/odbc.ini";
  const std::string odbcinst = g_folder + "/odbcinst.ini";
  writeFile(odbcIni, text);
  writeFile(odbcinst, text);
  for (const char* driver : {"", "Fake"}) {
    for (const std::string& file : TZN::odbcConfigurationFiles("missing", driver)) {
      if (::access(file.c_str(), F_OK) != 0) std::abort();
      if (file != odbcIni && file != odbcinst && text.find(file) == std::string::npos) std::abort();
    }
    (void)TZN::odbcConfigurationProblem("missing", driver);
  }
  return 0;
}
