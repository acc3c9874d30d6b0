// Tests of the agent record's reset and the release of values arrays
// (run under AddressSanitizer, a wrong free or a leak fails the run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "queryutil/queryutil.h"

namespace {

char* heapText(const char* s) {
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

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

TEST(AgentInfoTest, ReleaseHandlesNullArraysNullEntriesAndEmptyCounts) {
  EXPECT_EQ(0, deleteValuesArray(nullptr, 6));

  // count 0: the array goes, no entry is touched.
  char** empty = static_cast<char**>(std::malloc(sizeof(char*)));
  empty[0] = nullptr;
  EXPECT_EQ(0, deleteValuesArray(empty, 0));

  // Two rows of three columns with null cells: entry 5 is row 2, column 3.
  char** values = static_cast<char**>(std::calloc(6, sizeof(char*)));
  values[0] = heapText("web01:QA");
  values[2] = heapText("06.30");
  values[5] = heapText("row 2, column 3");
  EXPECT_EQ(0, deleteValuesArray(values, 6));

  char** allNull = static_cast<char**>(std::calloc(4, sizeof(char*)));
  EXPECT_EQ(0, deleteValuesArray(allNull, 4));
}

}  // namespace
