// Showing message keys and numbered messages through the host's message
// service.
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "foundation/requestbuffer.h"
#include "foundation/definition.h"
#include "foundation/trace.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"

TZN_TRACE_UNIT();

const char* const kCommandCatalog = "rvbconfigureportalserverErr.xml";
const char* const kDeploymentCatalog = "tzn_ctrl_msg.xml";

namespace {

constexpr int kMaxParams = 3;

// Hands the host its own copy of each parameter, released once it returns.
void showWithParams(const char* msgNumber, const char* catalogFile, bool flag,
                    const char* const* params, int count) {
  std::unique_ptr<char[]> copies[kMaxParams];
  char* array[kMaxParams] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < count; ++i) {
    const char* text = params[i] != nullptr ? params[i] : "";
    const std::size_t n = std::strlen(text);
    copies[i].reset(new char[n + 1]);
    std::memcpy(copies[i].get(), text, n + 1);
    array[i] = copies[i].get();
  }
  displayMsg(msgNumber, array, catalogFile, 1, count, flag);
}

// The key for a trace line: each "@" field that is a property pair or list
// has its user name and password values masked.
TZN::String maskedKey(const std::string& key) {
  TZN::String out;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type at = key.find('@', start);
    const std::string field = key.substr(start, at == std::string::npos ? std::string::npos : at - start);
    out.append(tzn::maskCredentials(field, tzn::MASK_TRACE));
    if (at == std::string::npos) break;
    out.append('@');
    start = at + 1;
  }
  return out;
}

}  // namespace

void displayMessage(char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  if (tzn::requestIsEmpty(pSelectRequest)) TZN_RETURN_VOID();

  const TZN::String key(tzn::requestText(pSelectRequest));
  StringTokenizer tokens(key, "@");
  const int count = tokens.countTokens();
  // Fields 1 to 3 are the number, "S" and the parameter count; the
  // parameters follow, each decoded in case the writer had to encode an "@".
  std::string fields[6];
  if (count >= 2 && count <= 6) {
    for (int i = 0; i < count; ++i) {
      const std::string field = tokens.nextToken().str();
      fields[i] = i >= 3 ? tznDecodeKeyParam(field) : field;
    }
  }

  switch (count) {
    case 2:
      TZN_TRACE_DETAIL("no params, msgkey=[%s]", fields[0].c_str());
      displayMsg(fields[0].c_str(), nullptr, kCommandCatalog, 1, 0, false);
      break;
    case 4:
      displayOneParamMessage(fields[3].c_str(), fields[0].c_str(), kCommandCatalog, true);
      break;
    case 5:
      displayTwoParamMessage(fields[3].c_str(), fields[4].c_str(), fields[0].c_str(), kCommandCatalog,
                             true);
      break;
    case 6:
      displayThreeParamMessage(fields[3].c_str(), fields[4].c_str(), fields[5].c_str(),
                               fields[0].c_str(), kCommandCatalog, true);
      break;
    default:
      // The key may carry a property summary; its user name stays out of the trace.
      TZN_TRACE_ERROR("can't parse [%s]", maskedKey(key.str()).data());
      break;
  }
  tzn::requestClear(pSelectRequest);
  TZN_RETURN_VOID();
}

void displayOneParamMessage(const char* p1, const char* msgNumber, const char* catalogFile,
                            bool flag) {
  TZN_TRACE_FUNCTION();
  const char* params[] = {p1};
  showWithParams(msgNumber, catalogFile, flag, params, 1);
  TZN_RETURN_VOID();
}

void displayTwoParamMessage(const char* p1, const char* p2, const char* msgNumber,
                            const char* catalogFile, bool flag) {
  TZN_TRACE_FUNCTION();
  const char* params[] = {p1, p2};
  showWithParams(msgNumber, catalogFile, flag, params, 2);
  TZN_RETURN_VOID();
}

void displayThreeParamMessage(const char* p1, const char* p2, const char* p3,
                              const char* msgNumber, const char* catalogFile, bool flag) {
  TZN_TRACE_FUNCTION();
  const char* params[] = {p1, p2, p3};
  showWithParams(msgNumber, catalogFile, flag, params, 3);
  TZN_RETURN_VOID();
}
