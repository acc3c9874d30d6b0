// Server query utilities for the tool's other commands: the agent record and
// query state, the builders of SELECT texts against the node-status and
// deployment tables, and the processors of the SOAP responses.
//
// One exchange: a builder writes a SELECT text into the request buffer, sets
// m_currentQueryType to the response it expects and *sendSoapReq to 'Y'; the
// host sends it and hands back the response; the driving command calls the
// processor for m_currentQueryType, which fills the agent record and either
// returns, chains the next query, or leaves a message key and sets
// *processed 'Y'. The driving command points m_currentAgentInfo at a record
// it owns before the first call. Every text goes through the bounded
// request writer; every value inserted into a query is XML-escaped and, in
// quotes, has its single quotes doubled. Values wider than a record field
// are cut at the field width less one (and traced as an error).
#ifndef TZN_QUERYUTIL_QUERYUTIL_H
#define TZN_QUERYUTIL_QUERYUTIL_H

#include <cstddef>

#include "foundation/export.h"
#include "foundation/modulestate.h"

// Query types held in m_currentQueryType.
enum : int {
  QUERY_NONE = 0,
  GET_MANAGED_SYSTEM_INFO = 1,
  GET_MANAGED_OS_INFO = 2,
  GET_NODE_HOSTNAME = 4,
  GET_AGENT_MANAGED_SYSTEM_INFO = 6,
  GET_SYSTEMS_MANAGED_BY_AGENT = 7,
};

// Results of the builders and processors.
enum : int {
  QUERY_OK = 0,
  QUERY_REFUSED = 2,
  QUERY_PARTIAL = 5,
  QUERY_NO_ROWS = 6,
  QUERY_FAILED = 8,
  QUERY_NOT_FOUND = 9,
};

// The agent record; the layout is fixed (the driving command allocates it).
struct AgentInfo {
  char msn[65];
  char nodeId[65];
  char hostname[33];
  char auxText[3073];
  char version[13];
  char managedSystemList[6401];
  char product[33];
  char online;
};
static_assert(sizeof(AgentInfo) == 9684, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, nodeId) == 65, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, hostname) == 130, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, auxText) == 163, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, version) == 3236, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, managedSystemList) == 3249, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, product) == 9650, "AgentInfo layout is fixed");
static_assert(offsetof(AgentInfo, online) == 9683, "AgentInfo layout is fixed");

extern "C" {

// The record the utilities work on; null at load, set by the driving command.
TZN_EXPORT extern AgentInfo* m_currentAgentInfo;

// --- agent context ---
TZN_EXPORT void initAgentInfoStruct(void);
TZN_EXPORT int deleteValuesArray(char** values, int count);

// --- builders ---
TZN_EXPORT void createDeployTableQuery(char** pSelectRequest, const char* command);
TZN_EXPORT int setupGetNodeHostnameQuery(char** pSelectRequest, char* sendSoapReq, char* processed);
TZN_EXPORT int setupGetManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq, char* processed);
TZN_EXPORT void setupGetAgentManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq);
TZN_EXPORT void setupGetSystemsManagedByAgent(char** pSelectRequest, char* sendSoapReq,
                                              const char* thruNode);
TZN_EXPORT void appendProductTypesQuery(const char* productTypes, char** pSelectRequest);

// --- processors ---
TZN_EXPORT int getHostnameFromHostaddrResponse(const char* hostaddr, char** parsedHostname);
TZN_EXPORT int processGetNodeHostnameQuery(const char* response, char** pSelectRequest, char* sendSoapReq,
                                           char* processed, const char* msgNumber);
TZN_EXPORT int processGetManagedSystemInfoQuery(const char* response, char** pSelectRequest,
                                                char* sendSoapReq, char* processed);
TZN_EXPORT int isManagedSystemOnline(const char* response, int* isOnline, int columnCount,
                                     int onlineColumn);
TZN_EXPORT int processGetManagedOSInfoQuery(const char* response, char** pSelectRequest,
                                            char* sendSoapReq, char* processed, const char* msgNumber);
TZN_EXPORT int processGetAgentManagedSystemInfoQuery(const char* response, char** pSelectRequest,
                                                     char* sendSoapReq, char* processed);
TZN_EXPORT int processGetSystemsManagedByAgent(const char* response, char** pSelectRequest,
                                               char* sendSoapReq, char* processed);
TZN_EXPORT int doesEntityExist(const char* response);
}

#endif  // TZN_QUERYUTIL_QUERYUTIL_H
