// The agent record pointer and its reset.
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
