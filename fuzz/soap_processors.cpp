// Fuzzes the response processors of the query utilities. The first byte
// picks the processor, the next two the column arguments of the online
// check; the rest is the SOAP response. The agent record starts from the
// same contents each time; afterwards every field must still be terminated
// within its width and the request buffer within its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "queryutil/queryutil.h"
#include "tzn/msg.h"

namespace {

AgentInfo g_record;

void resetRecord() {
  m_currentAgentInfo = &g_record;
  initAgentInfoStruct();
  std::strcpy(g_record.msn, "web01:QA");
  std::strcpy(g_record.nodeId, "Primary:web01:NT");
  std::strcpy(g_record.hostname, "web01");
  std::strcpy(g_record.product, "qa");
  std::strcpy(g_record.version, "06.30.00");
}

template <std::size_t N>
void checkTerminated(const char (&field)[N], const char* name) {
  if (::strnlen(field, N) >= N) tznfuzz::fail(std::string("record field not terminated: ") + name);
}

void checkRecord() {
  checkTerminated(g_record.msn, "msn");
  checkTerminated(g_record.nodeId, "nodeId");
  checkTerminated(g_record.hostname, "hostname");
  checkTerminated(g_record.auxText, "auxText");
  checkTerminated(g_record.version, "version");
  checkTerminated(g_record.managedSystemList, "managedSystemList");
  checkTerminated(g_record.product, "product");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string response(reinterpret_cast<const char*>(data + 3), size - 3);
  resetRecord();
  m_currentQueryType = 0;
  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]);
  buffer[0] = '\0';
  char* request = buffer.get();
  char sendSoapReq = 'N';
  char processed = 'N';
  const char* r = response.c_str();

  switch (data[0] % 8) {
    case 0: {
      char* parsed = nullptr;
      getHostnameFromHostaddrResponse(r, &parsed);
      std::free(parsed);
      break;
    }
    case 1:
      processGetNodeHostnameQuery(r, &request, &sendSoapReq, &processed, "012E");
      break;
    case 2:
      processGetManagedSystemInfoQuery(r, &request, &sendSoapReq, &processed);
      break;
    case 3: {
      int online = -1;
      isManagedSystemOnline(r, &online, 1 + data[1] % 6, data[2] % 7);
      if (online != 0 && online != 1) tznfuzz::fail("isManagedSystemOnline gave neither 0 nor 1");
      break;
    }
    case 4:
      processGetManagedOSInfoQuery(r, &request, &sendSoapReq, &processed, "014E");
      break;
    case 5:
      processGetAgentManagedSystemInfoQuery(r, &request, &sendSoapReq, &processed);
      break;
    case 6:
      processGetSystemsManagedByAgent(r, &request, &sendSoapReq, &processed);
      break;
    default:
      doesEntityExist(r);
      break;
  }
  checkRecord();
  if (::strnlen(request, TZN_REQUEST_CAPACITY) >= TZN_REQUEST_CAPACITY) tznfuzz::fail("request buffer not terminated");
  m_currentQueryType = 0;
  return 0;
}
