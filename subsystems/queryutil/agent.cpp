// The agent record pointer, its reset, and the release of parsed rows.
#include <cstdlib>
#include <cstring>

#include "foundation/trace.h"
#include "queryutil/queryutil.h"

TZN_TRACE_UNIT();

AgentInfo* m_currentAgentInfo = nullptr;

void initAgentInfoStruct(void) {
  TZN_TRACE_FUNCTION();
  AgentInfo& agent = *m_currentAgentInfo;
  std::memset(agent.msn, 0, sizeof agent.msn);
  std::memset(agent.nodeId, 0, sizeof agent.nodeId);
  std::memset(agent.hostname, 0, sizeof agent.hostname);
  std::memset(agent.auxText, 0, sizeof agent.auxText);
  std::memset(agent.version, 0, sizeof agent.version);
  // Clearing the whole list costs little and leaves no old names behind
  // the terminator.
  std::memset(agent.managedSystemList, 0, sizeof agent.managedSystemList);
  std::memset(agent.product, 0, sizeof agent.product);
  agent.online = 'N';
  TZN_RETURN_VOID();
}

int deleteValuesArray(char** values, int count) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("arraySize [%d] elements", count);
  if (values == nullptr) TZN_RETURN(0);
  for (int i = 0; i < count; ++i) {
    if (values[i] != nullptr) {
      std::free(values[i]);
      values[i] = nullptr;
    }
  }
  TZN_TRACE_DETAIL("freed [%d] elements", count);
  std::free(values);
  TZN_TRACE_DETAIL("array ptr freed");
  TZN_RETURN(0);
}
