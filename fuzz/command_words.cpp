// Fuzzes the command's words: each input is a list of words, one a line,
// handed to the entry function after "tavren configureportalserver" and
// before a closing -f, on a scratch installation whose vx.ini is put back
// before every run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tzn/cry.h"

namespace {

constexpr std::size_t kMaxWords = 64;

std::string encrypted(const std::string& plain) {
  char* out = nullptr;
  std::uint32_t length = 0;
  if (CRY_Encrypt(plain.data(), static_cast<std::uint32_t>(plain.size()), &out, &length, tznfuzz::kKeyName,
                  tznfuzz::kKeyName) != CRY_OK) {
    tznfuzz::fail("cannot encrypt the starting file's entries");
  }
  std::string text(out, length);
  CRY_Free(out);
  return text;
}

std::string& startingFile() {
  static std::string text;
  return text;
}

// A word that could make -d leave the scratch installation.
bool leavesScratch(const std::string& word) {
  return (!word.empty() && word[0] == '/') || word.find("..") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(true);
  startingFile() = "# portal server environment\n"
                   "ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2 DSUSER3 DSUSER5\n"
                   "DSUSER1=" + encrypted("\"DSN=sales;UID=amy;PWD=s3cret\"") + "\n"
                   "KFW_OTHER=1\n"
                   "DSUSER2=\"DSN=hr;UID=bob\"\n"
                   "DSUSER5=" + encrypted("\"DSN=sales;UID=cal\"") + "\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = tznfuzz::splitWords(data, size, kMaxWords);
  for (const std::string& w : words) {
    if (leavesScratch(w)) return -1;  // not kept in the corpus
  }
  words.emplace_back("-f");  // never wait for an answer
  const tznfuzz::Installation& inst = tznfuzz::installation();
  inst.writeIni(startingFile());
  const int status = tznfuzz::runCommand(words);
  tznfuzz::checkAfterRun(inst, startingFile(), status);
  tznfuzz::takeTrace();  // keeps the trace file small
  return 0;
}
