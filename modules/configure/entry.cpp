// The command's entry function: the call protocol with the host around one
// configure run.
#include <cctype>
#include <cstring>

#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "foundation/nodump.h"
#include "foundation/trace.h"
#include "configure/configure.h"

TZN_TRACE_UNIT();

namespace {

// True when text holds the three letters of word anywhere, letter case ignored.
bool containsIgnoringCase(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (; *text != '\0'; ++text) {
    std::size_t i = 0;
    while (i < n && text[i] != '\0' &&
           std::toupper(static_cast<unsigned char>(text[i])) ==
               std::toupper(static_cast<unsigned char>(word[i]))) {
      ++i;
    }
    if (i == n) return true;
  }
  return false;
}

// What the trace shows for one command-line word or key parameter: a word
// that mentions a user name or a password is replaced as a whole, so no
// value of either reaches the trace whatever its form.
const char* traceableWord(const char* word) {
  if (containsIgnoringCase(word, "UID")) return "UID=*";
  if (containsIgnoringCase(word, "PWD")) return "PWD=*";
  // The other password keyword (tzn::isPasswordKey) is hidden the same way.
  if (containsIgnoringCase(word, "PASSWORD")) return "PASSWORD=*";
  return word;
}

// The buffer's key for the closing trace: fields 4 on are parameters (a
// malformed property word among them) and are masked like the words.
TZN::String traceableKey(const char* key) {
  TZN::String out;
  std::string field;
  int index = 0;
  for (const char* p = key;; ++p) {
    if (*p == '@' || *p == '\0') {
      ++index;
      out.append(index >= 4 ? traceableWord(field.c_str()) : field.c_str());
      field.clear();
      if (*p == '\0') break;
      out.append('@');
    } else {
      field.push_back(*p);
    }
  }
  return out;
}

}  // namespace

extern "C" int configureportalserver(int argc, char** argv, char** pSelectRequest, void* reserved4,
                                     int reserved5, int* currentRequest, char* processed,
                                     char* sendSoapReq) {
  TZN_TRACE_FUNCTION();
  (void)reserved4;
  (void)reserved5;

  RunState state;
  state.retVal = STATUS_OK;

  tzn::requestClear(pSelectRequest);

  // A host that is in the middle of a request, or a query sequence of the
  // utilities in progress, is not this command's call to answer.
  const bool busy = (currentRequest != nullptr && *currentRequest != 0) || m_currentQueryType != 0;
  if (!busy) {
    const int words = argv != nullptr ? argc : 0;
    TZN_TRACE_DETAIL("cmd line parms:");
    for (int i = 2; i < words; ++i) {
      TZN_TRACE_DETAIL("   arg = [%s]", traceableWord(argv[i]));
    }

    // The run reads a password and decrypts every entry: no core file may
    // hold them.
    tzn::refuseCoreDumps();
    state.retVal = parseCommandLine(words, argv, state, pSelectRequest);
    MachineOutputScope machine(state);
    if (state.retVal == STATUS_OK) state.retVal = runConfigure(state, pSelectRequest);
    if (processed != nullptr) *processed = 'Y';
    machine.finish(pSelectRequest);
  }

  const bool done = processed != nullptr && *processed == 'Y';
  if (done && state.retVal == STATUS_OK && sendSoapReq != nullptr) *sendSoapReq = 'N';
  TZN_TRACE_DETAIL("current request=[%d]", static_cast<int>(m_currentQueryType));
  TZN_TRACE_DETAIL("processed=[%c]", processed != nullptr ? *processed : '-');
  TZN_TRACE_DETAIL("sendSoapReq=[%c]", sendSoapReq != nullptr ? *sendSoapReq : '-');
  if (!tzn::requestIsEmpty(pSelectRequest)) {
    TZN_TRACE_DETAIL("pSelectRequest=[%s]", traceableKey(tzn::requestText(pSelectRequest)).data());
  }
  TZN_RETURN(state.retVal);
}
