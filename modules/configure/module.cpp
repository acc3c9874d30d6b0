// The module record handed to the host's loader, the registration call and
// the build-information record.
#include <cstdint>

#include "configure/configure.h"
#include "tzn/cnt1.h"
#include "tzn/msg.h"

// Texts that describe the build come from the build system (modules/configure/CMakeLists.txt);
// the fallbacks keep the file compilable on its own.
#ifndef TZN_BUILD_VERSION
#define TZN_BUILD_VERSION "unknown"
#endif
#ifndef TZN_BUILD_COMMIT
#define TZN_BUILD_COMMIT "unknown"
#endif
#ifndef TZN_BUILD_TYPE
#define TZN_BUILD_TYPE "unknown"
#endif
#ifndef TZN_BUILD_COMPILER_ID
#define TZN_BUILD_COMPILER_ID "unknown"
#endif
#ifndef TZN_BUILD_SYSTEM
#define TZN_BUILD_SYSTEM "unknown"
#endif
#ifndef TZN_BUILD_PROCESSOR
#define TZN_BUILD_PROCESSOR "unknown"
#endif
#ifndef TZN_BUILD_SANITIZE
#define TZN_BUILD_SANITIZE "off"
#endif
// The build's date is the commit's (or SOURCE_DATE_EPOCH), never the
// compiler's clock, so two builds of one commit are the same bytes.
#ifndef TZN_BUILD_DATE
#define TZN_BUILD_DATE "unknown"
#endif
#ifndef TZN_BUILD_TIME
#define TZN_BUILD_TIME "unknown"
#endif

#define TZN_STRINGIFY_(x) #x
#define TZN_STRINGIFY(x) TZN_STRINGIFY_(x)

CNT1_CommandEntry CNT1_entryList[] = {
    {"configureportalserver", &configureportalserver},
};

CNT1_ModuleRecord moduleData = {
    "configureportalserver",
    CNT1_entryList,
    static_cast<std::int32_t>(sizeof CNT1_entryList / sizeof CNT1_entryList[0]),
};

// Kept for the loader's layout; nothing in the module reads it.
void* CNT1_ContentsHeader = reinterpret_cast<void*>(&wuxcnt1h);

namespace {

constexpr const char* kInfoStrings[] = {
    "module: configureportalserver",
    "command: configureportalserver",
    "product: tavren",
    "version: " TZN_BUILD_VERSION,
    "commit: " TZN_BUILD_COMMIT,
    "build type: " TZN_BUILD_TYPE,
    "build date: " TZN_BUILD_DATE,
    "build time: " TZN_BUILD_TIME,
    "compiler: " TZN_BUILD_COMPILER_ID,
    "compiler version: " __VERSION__,
    "language standard: " TZN_STRINGIFY(__cplusplus),
    "system: " TZN_BUILD_SYSTEM,
    "processor: " TZN_BUILD_PROCESSOR,
    "sanitizers: " TZN_BUILD_SANITIZE,
    "entry count: 1",
    "message catalogue: rvbconfigureportalserverErr.xml",
    "deployment catalogue: tzn_ctrl_msg.xml",
    "request buffer: 32768 bytes",
    nullptr,
};

constexpr const char* kCommentStrings[] = {
    "Maintains the ODBC data-source definitions of the portal server in vx.ini.",
    "Options: -d/--directory, -s/--datasource, -r/--remove, -v/--view, -f/--force,",
    "-p/--property/--properties followed by KEY=VALUE words.",
    "Data-source definitions are stored encrypted; passwords are never shown in clear.",
    "Changes are written only after confirmation on the console, unless -f is given.",
    "Every outcome is reported as a numbered message of the command's catalogue.",
    "Also carries the server query utilities shared with the tool's other commands.",
    "Built from the tavren sources; see the commit above for the exact revision.",
    nullptr,
};

constexpr std::int32_t countTexts(const char* const* texts) {
  std::int32_t n = 0;
  while (texts[n] != nullptr) ++n;
  return n;
}

static_assert(countTexts(kInfoStrings) == 18, "the build record carries 18 information texts");
static_assert(countTexts(kCommentStrings) == 8, "the build record carries 8 comment texts");
static_assert(TZN_REQUEST_CAPACITY == 32768u, "the request buffer text above names the capacity");

values_list kBuildInfo = {
    countTexts(kInfoStrings),
    countTexts(kCommentStrings),
    kInfoStrings,
    kCommentStrings,
};

}  // namespace

extern "C" {

int cnt1entd(void) { return wuxcnmnt(&moduleData, 0); }

void zqbld00(void** out) {
  if (out != nullptr) *out = &kBuildInfo;
}

}  // extern "C"
