// Fuzzes the environment file: each input becomes vx.ini, and a fixed set
// of forced commands (update, property delete, add, remove, view) runs on
// it, the file put back before each. The user name and the password the
// update gives must never reach the trace.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

const char* const kUser = "Hq3mW8rTnUser";
const char* const kPassword = "Fz7kQ2xv9LpSecret";

const std::vector<std::vector<std::string>>& commands() {
  static const std::vector<std::vector<std::string>> list = {
      {"-s", "sales", "-p", std::string("UID=") + kUser, std::string("PWD=") + kPassword, "-f"},
      {"-s", "sales", "-p", "SRV=", "-f"},
      {"-s", "newds", "-p", "UID=x", "-f"},
      {"-s", "sales", "-r", "-f"},
      {"-s", "sales", "-v"},
  };
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tznfuzz::Installation& inst = tznfuzz::installation();
  // A file that itself holds the texts may show them in its own lines.
  const bool secretsInFile = text.find(kUser) != std::string::npos || text.find(kPassword) != std::string::npos;
  tznfuzz::takeTrace();
  for (const std::vector<std::string>& words : commands()) {
    inst.writeIni(text);
    const int status = tznfuzz::runCommand(words);
    tznfuzz::checkAfterRun(inst, text, status);
    if (words.back() == "-v" && inst.readIni() != text) tznfuzz::fail("the listing changed the file");
    const std::string trace = tznfuzz::takeTrace();
    if (!secretsInFile && trace.find(kPassword) != std::string::npos) tznfuzz::fail("the password reached the trace");
    if (!secretsInFile && trace.find(kUser) != std::string::npos) tznfuzz::fail("the user name reached the trace");
  }
  return 0;
}
