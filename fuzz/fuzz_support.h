// Shared pieces of the fuzz targets: a scratch installation that lives as
// long as the fuzzing process, a call of the command's entry function the
// way the host makes it, and the checks every run must pass.
//
// Calling sequence in a target:
//   LLVMFuzzerInitialize: tznfuzz::setUpProcess();      // once
//   LLVMFuzzerTestOneInput:
//     tznfuzz::Installation& inst = tznfuzz::installation();
//     inst.writeIni(text);                              // the file as the run finds it
//     const int status = tznfuzz::runCommand(words);
//     tznfuzz::checkAfterRun(inst, text, status);       // aborts on a broken promise
//
// Everything lives under one folder made below $TMPDIR (else /tmp) and is
// removed at exit; a crashed run leaves it for the fuzz script's own
// temporary folder to take away.
#ifndef TZN_FUZZ_FUZZ_SUPPORT_H
#define TZN_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tznfuzz {

// The key name the module encrypts under.
extern const char* const kKeyName;  // "TVPORTL"

// Prepares the process: standard input from /dev/null, standard output to
// /dev/null, TAVRENHOME and TAVREN_KEYSTORE pointing into the scratch
// installation (whose key file holds the fixed fuzzing key, so the seed
// corpus's encrypted entries decrypt), the catalogue folder of the build,
// and, when trace is true, every trace level on with the lines going to a
// scratch file (so hostile text goes through the trace formatting too, and
// takeTrace can check what reached it).
// Standard error is left alone: the fuzzer reports there (run with
// -close_fd_mask=2 to drop the command's error messages).
void setUpProcess(bool trace);

// The scratch installation: <home>/config/vx.ini and <home>/keys.
struct Installation {
  std::string home;
  std::string configDir;
  std::string ini;

  // Replaces vx.ini with text (plain writes, not the file services, so the
  // run under test is the only user of those).
  void writeIni(const std::string& text) const;
  std::string readIni() const;
};

// The trace lines written since the last call (empty without trace).
std::string takeTrace();

// The process's installation (made by setUpProcess).
Installation& installation();

// Calls configureportalserver with argv {"tavren", "configureportalserver",
// words...} as the host does: a request buffer of the host's capacity,
// current request 0, both flags 'N'. A key left in the buffer is shown the
// way the host shows it. Aborts when the entry breaks its protocol
// (processed not 'Y', sendSoapReq not 'N' after success) or lets the
// array's bounds exception out. Returns the status.
int runCommand(const std::vector<std::string>& words);

// The promises of a run on the scratch installation: the config folder
// holds nothing but vx.ini and the writer's lock file (no temporary file
// left) and, after a successful run with --backup, backups that hold the
// file as it was before (they are removed here); a run that failed (status
// not 0) left vx.ini byte-identical to before and kept no backup. Aborts
// with a description when one is broken.
void checkAfterRun(const Installation& inst, const std::string& before, int status);

// Aborts with the message on standard error.
[[noreturn]] void fail(const std::string& what);

// Splits the fuzz input into words at line feeds (empty words kept: the
// host passes whatever the shell gives it).
std::vector<std::string> splitWords(const std::uint8_t* data, std::size_t size, std::size_t maxWords);

}  // namespace tznfuzz

#endif  // TZN_FUZZ_FUZZ_SUPPORT_H
