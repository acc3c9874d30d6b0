// Tests of the agent record's reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "queryutil/queryutil.h"

namespace {

// Fills a record with 'x', resets it through the global pointer and puts the pointer back before
// the checks, so a failed assertion cannot leave it on a dead local. Widths come from sizeof, so
// bytes behind the first terminator are checked too, and the online mark must be 'N' rather than
// zero.
TEST(AgentInfoTest, ResetEmptiesEveryTextFieldAndMarksOffline) {
  AgentInfo* const saved = m_currentAgentInfo;
  AgentInfo agent;
  std::memset(&agent, 'x', sizeof agent);
  m_currentAgentInfo = &agent;
  initAgentInfoStruct();
  m_currentAgentInfo = saved;

  struct Field {
    const char* name;
    const char* bytes;
    std::size_t width;
  } fields[] = {
      {"msn", agent.msn, sizeof agent.msn},
      {"nodeId", agent.nodeId, sizeof agent.nodeId},
      {"hostname", agent.hostname, sizeof agent.hostname},
      {"auxText", agent.auxText, sizeof agent.auxText},
      {"version", agent.version, sizeof agent.version},
      {"managedSystemList", agent.managedSystemList, sizeof agent.managedSystemList},
      {"product", agent.product, sizeof agent.product},
  };
  for (const Field& f : fields) {
    for (std::size_t i = 0; i < f.width; ++i) ASSERT_EQ('\0', f.bytes[i]) << f.name << " byte " << i;
  }
  EXPECT_EQ('N', agent.online);
}

}  // namespace
