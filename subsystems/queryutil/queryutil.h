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
#include "foundation/status.h"
#include "foundation/valuesarray.h"

// Query types held in m_currentQueryType.
enum : int {
  QUERY_NONE = 0,
  GET_MANAGED_SYSTEM_INFO = 1,
  GET_MANAGED_OS_INFO = 2,
  GET_NODE_HOSTNAME = 4,
  GET_AGENT_MANAGED_SYSTEM_INFO = 6,
  GET_SYSTEMS_MANAGED_BY_AGENT = 7,
};

// Results of the builders and processors: STATUS_OK and STATUS_FAILED
// (foundation/status.h), and these of their own, which the driving command
// reads.
enum : int {
  QUERY_REFUSED = 2,    // the session is not authorized
  QUERY_PARTIAL = 5,    // the parser gave a truncated answer (its own 5, passed on)
  QUERY_NO_ROWS = 6,    // no row came back where one is needed
  QUERY_NOT_FOUND = 9,  // the system is not online, or its host name is not in the answer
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

// The OS-agent product codes the node-hostname and managed-OS queries ask for.
extern const char* const kOsAgentProductTypes;  // "QA,QB,QC"

extern "C" {

// The record the utilities work on; null at load, set by the driving command.
// REQUIRES: it points at a record before any utility below is called.
TZN_EXPORT extern AgentInfo* m_currentAgentInfo;

// --- agent context ---

// Resets the record: every text field empty (zero-filled), online 'N'.
TZN_EXPORT void initAgentInfoStruct(void);
// The parsed rows are released with deleteValuesArray
// (foundation/valuesarray.h).

// --- builders ---
//
// Each builder replaces the buffer's text with its query (appendProductTypesQuery
// only appends). Values from the record and the arguments are inserted as
// SQL literals of the query language: each ' is doubled, then & < > become
// &amp; &lt; &gt; (the host puts the text into the XML body unescaped, and
// the server decodes the XML before it reads the SQL). Record fields are read
// up to their width even when a field lacks its terminator.

// "SELECT RETVAL, RETMSGID, RETMSGPARM FROM TZN.TZNDPLY WHERE TARGETMSN = '<msn>'
// AND NODEID = '<nodeId>' AND PRODUCT = '<product>' AND COMMAND = <command>".
// command is a complete literal supplied by the caller; only the XML escaping
// is applied to it. Sets no flag and no query type.
TZN_EXPORT void createDeployTableQuery(char** pSelectRequest, const char* command);
// Returns STATUS_OK with the HOSTADDR query for nodeId and the OS-agent
// products in the buffer, m_currentQueryType GET_NODE_HOSTNAME and
// *sendSoapReq 'Y'; or, when the session is not authorized, QUERY_REFUSED
// with "001E@S" in the buffer and *processed 'Y' (*sendSoapReq and the query
// type unchanged).
TZN_EXPORT int setupGetNodeHostnameQuery(char** pSelectRequest, char* sendSoapReq, char* processed);
// As setupGetNodeHostnameQuery for the PRODUCT, HOSTADDR, Q7ONLINE, VERSION,
// RESERVED query of msn (GET_MANAGED_SYSTEM_INFO, no product clause). On
// refusal *sendSoapReq is left untouched too.
TZN_EXPORT int setupGetManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq, char* processed);
// The NODE, Q7ONLINE, VERSION query of the agent for the upper-cased product
// on hostname; sets GET_AGENT_MANAGED_SYSTEM_INFO and *sendSoapReq 'Y'.
TZN_EXPORT void setupGetAgentManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq);
// The NODE query of the systems managed through thruNode; sets
// GET_SYSTEMS_MANAGED_BY_AGENT and *sendSoapReq 'Y'.
TZN_EXPORT void setupGetSystemsManagedByAgent(char** pSelectRequest, char* sendSoapReq, const char* thruNode);
// Appends " AND (PRODUCT = 'A' OR PRODUCT = 'B' ...)" for the codes of the
// comma-separated productTypes (empty codes skipped, blanks kept); appends
// nothing when there is no code.
TZN_EXPORT void appendProductTypesQuery(const char* productTypes, char** pSelectRequest);

// --- processors ---
//
// Each processor parses response with the host's parser, copies what it
// needs into the record and releases every array and text it obtained.
// A value longer than its field is cut at the field width less one (traced
// as an error). Fields keep their content on every path that does not reach
// their copy. Keys and flags as documented per function; every other
// outcome leaves the buffer and both flags untouched.

// Takes the text between the first "<NM>" and the first "</NM>" (which must
// come after it) of hostaddr: *parsedHostname then holds a malloc'ed copy
// (released by the caller with free) and the record's hostname the name.
// Otherwise nothing is changed. Always returns STATUS_OK.
TZN_EXPORT int getHostnameFromHostaddrResponse(const char* hostaddr, char** parsedHostname);
// GET_NODE_HOSTNAME: STATUS_OK with hostname set; QUERY_NOT_FOUND when the
// child-value parser fails and STATUS_FAILED when no host name is found, both
// with "<msgNumber>@S@2@<nodeId>@HP" in the buffer and *processed 'Y'.
TZN_EXPORT int processGetNodeHostnameQuery(const char* response, char** pSelectRequest, char* sendSoapReq,
                                           char* processed, const char* msgNumber);
// GET_MANAGED_SYSTEM_INFO: fills product, online, version and hostname from
// the first row and chains the GET_MANAGED_OS_INFO query (STATUS_OK,
// *sendSoapReq 'Y', query type GET_MANAGED_OS_INFO). QUERY_NOT_FOUND with
// "005E@S@2@<msn>@HP" when the parse fails or has no row; STATUS_FAILED with
// "099E@S" when no host name is found; both set *processed 'Y'.
TZN_EXPORT int processGetManagedSystemInfoQuery(const char* response, char** pSelectRequest,
                                                char* sendSoapReq, char* processed);
// *isOnline = 1 when the first row's onlineColumn (from 0) starts with 'Y',
// else 0. STATUS_FAILED (with *isOnline 0) when the parse fails, no row
// came, or onlineColumn is not below columnCount.
TZN_EXPORT int isManagedSystemOnline(const char* response, int* isOnline, int columnCount, int onlineColumn);
// GET_MANAGED_OS_INFO: nodeId from the first row and the parser's result
// (STATUS_OK, or QUERY_PARTIAL for a truncated answer). QUERY_NO_ROWS with
// "<msgNumber>@S", or STATUS_FAILED with "099E@S", and *processed 'Y'.
TZN_EXPORT int processGetManagedOSInfoQuery(const char* response, char** pSelectRequest, char* sendSoapReq,
                                            char* processed, const char* msgNumber);
// GET_AGENT_MANAGED_SYSTEM_INFO: msn, online and version from the first row
// (STATUS_OK); QUERY_NOT_FOUND with "013E@S@2@<product>@HP" and *processed 'Y'.
TZN_EXPORT int processGetAgentManagedSystemInfoQuery(const char* response, char** pSelectRequest,
                                                     char* sendSoapReq, char* processed);
// GET_SYSTEMS_MANAGED_BY_AGENT: managedSystemList becomes msn followed by
// ", " and each row's name; names that no longer fit are left off (traced
// as an error). Always STATUS_OK; writes no key and sets no flag.
TZN_EXPORT int processGetSystemsManagedByAgent(const char* response, char** pSelectRequest, char* sendSoapReq,
                                               char* processed);
// 1 when the parse succeeds with at least one row, else 0.
TZN_EXPORT int doesEntityExist(const char* response);
}

// Composes the GET_MANAGED_OS_INFO query for the record's hostname (the one
// processGetManagedSystemInfoQuery chains), sets the query type and
// *sendSoapReq 'Y'. Internal to the module.
void buildManagedOSInfoQuery(char** pSelectRequest, char* sendSoapReq);

#endif  // TZN_QUERYUTIL_QUERYUTIL_H
