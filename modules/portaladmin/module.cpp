// The module record of portaladmin.so and its registration with the host's
// loader.
#include <cstdint>

#include "portaladmin/portaladmin.h"
#include "foundation/requestbuffer.h"
#include "tzn/cnt1.h"

namespace padmin {

// Ties the commands to the host's loader and gives them one shared call protocol. The loader calls
// cnt1entd, which hands over a static record whose table maps each command name to its entry
// function. Each entry function only forwards its arguments to runEntry with its own body, so
// buffer, flag and word handling stay in one place. zqbld00 separately hands out static build
// information.
const char* const kListCommand = "listportaldatasources";
const char* const kTestCommand = "testportaldatasource";
const char* const kListCatalog = "rvblistportaldatasourcesErr.xml";
const char* const kTestCatalog = "rvbtestportaldatasourceErr.xml";
const char* const kRotateCommand = "rotateportalkey";
const char* const kRotateCatalog = "rvbrotateportalkeyErr.xml";

}  // namespace padmin

namespace {

// The names repeat the constants above as literals, so a renamed command must change in both
// places and in kBuildInfo.
CNT1_CommandEntry gEntries[] = {
    {"listportaldatasources", &listportaldatasources},
    {"testportaldatasource", &testportaldatasource},
    {"rotateportalkey", &rotateportalkey},
};

CNT1_ModuleRecord gModule = {
    "portaladmin",
    gEntries,
    static_cast<std::int32_t>(sizeof gEntries / sizeof gEntries[0]),
};

}  // namespace

extern "C" int cnt1entd(void) { return wuxcnmnt(&gModule, 0); }

#ifndef TZN_BUILD_VERSION
// Must expand to a string literal, since kBuildInfo joins it to its label by literal
// concatenation.
#define TZN_BUILD_VERSION "unknown"
#endif
#ifndef TZN_BUILD_COMMIT
#define TZN_BUILD_COMMIT "unknown"
#endif

namespace {

const char* const kBuildInfo[] = {
    "module: portaladmin",
    "commands: listportaldatasources testportaldatasource rotateportalkey",
    "version: " TZN_BUILD_VERSION,
    "commit: " TZN_BUILD_COMMIT,
    nullptr,
};
const char* const kBuildComments[] = {nullptr};
// The 4 and 0 match the strings before each nullptr; a line added to kBuildInfo must raise the 4
// by hand.
CNT1_BuildInfo gBuildInfo = {4, 0, kBuildInfo, kBuildComments};

}  // namespace

// The module's build information, for tavren --version (tzn/cnt1.h).
extern "C" void zqbld00(void** out) {
  if (out != nullptr) *out = &gBuildInfo;
}

namespace padmin {

int runEntry(int argc, char** argv, char** pSelectRequest, int* currentRequest, char* processed,
             char* sendSoapReq, int (*body)(const std::vector<std::string>& words, char** pSelectRequest)) {
  // Cleared before the check below, so even an unanswered call leaves no old text behind.
  tzn::requestClear(pSelectRequest);
  // Returns with *processed and *sendSoapReq untouched.
  if (currentRequest != nullptr && *currentRequest != 0) return STATUS_OK;
  std::vector<std::string> words;
  // With argc 4, argv[2] and argv[3] become words[0] and words[1]; a null argument becomes an
  // empty word, so later ones keep their positions.
  for (int i = 2; argv != nullptr && i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const int status = body(words, pSelectRequest);
  // Set after a failed body too, whereas *sendSoapReq changes only on success.
  if (processed != nullptr) *processed = 'Y';
  if (status == STATUS_OK && sendSoapReq != nullptr) *sendSoapReq = 'N';
  return status;
}

}  // namespace padmin

extern "C" int listportaldatasources(int argc, char** argv, char** pSelectRequest, void* /*reserved4*/,
                                     int /*reserved5*/, int* currentRequest, char* processed,
                                     char* sendSoapReq) {
  return padmin::runEntry(argc, argv, pSelectRequest, currentRequest, processed, sendSoapReq,
                          &padmin::listDatasources);
}

extern "C" int testportaldatasource(int argc, char** argv, char** pSelectRequest, void* /*reserved4*/,
                                    int /*reserved5*/, int* currentRequest, char* processed,
                                    char* sendSoapReq) {
  return padmin::runEntry(argc, argv, pSelectRequest, currentRequest, processed, sendSoapReq,
                          &padmin::testDatasources);
}

extern "C" int rotateportalkey(int argc, char** argv, char** pSelectRequest, void* /*reserved4*/,
                               int /*reserved5*/, int* currentRequest, char* processed, char* sendSoapReq) {
  return padmin::runEntry(argc, argv, pSelectRequest, currentRequest, processed, sendSoapReq,
                          &padmin::rotateKey);
}
