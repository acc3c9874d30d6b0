// The query builders: SELECT texts against the node-status table and the
// deployment table, written into the host's request buffer.
#include <string>

#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "queryutil/internal.h"
#include "queryutil/queryutil.h"
#include "tzn/soap.h"
#include "tzn/tznstring.h"

TZN_TRACE_UNIT();

const char* const kOsAgentProductTypes = "QA,QB,QC";

namespace {

using tzn::query::fieldText;

// & < > as XML entities: the host places the query text into the XML body
// of its request as it stands.
std::string xmlEscaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A value for the inside of a '...' literal. The quotes are doubled first
// and the XML escaping comes second: the server undoes the XML escaping
// before it reads the SQL, so it must find the doubled quotes in the
// decoded text. Neither step produces a character the other rewrites, so
// the decoded text is exactly the doubled-quote literal.
std::string quoted(const std::string& value) {
  std::string doubled;
  doubled.reserve(value.size());
  for (char c : value) {
    doubled += c;
    if (c == '\'') doubled += '\'';
  }
  return xmlEscaped(doubled);
}

std::string quoted(const char* value) { return quoted(std::string(value != nullptr ? value : "")); }

void setFlag(char* flag) {
  if (flag != nullptr) *flag = 'Y';
}

// The host-address pattern for a host name: "*<NM>name</NM>*" with the
// markers written as entities, so it matches the marked name anywhere.
void appendHostPattern(char** pSelectRequest, const std::string& hostname) {
  tzn::requestAppend(pSelectRequest, "*&lt;NM&gt;");
  tzn::requestAppend(pSelectRequest, quoted(hostname).c_str());
  tzn::requestAppend(pSelectRequest, "&lt;/NM&gt;*'");
}

}  // namespace

void appendProductTypesQuery(const char* productTypes, char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  if (productTypes == nullptr) TZN_RETURN_VOID();
  // The tokenizer works on its own copy and yields no empty pieces.
  StringTokenizer codes(TZN::String(productTypes), ",");
  bool first = true;
  while (codes.hasMoreTokens()) {
    const TZN::String code = codes.nextToken();
    tzn::requestAppend(pSelectRequest, first ? " AND (PRODUCT = '" : " OR PRODUCT = '");
    tzn::requestAppend(pSelectRequest, quoted(code.str()).c_str());
    tzn::requestAppend(pSelectRequest, "'");
    first = false;
  }
  if (!first) tzn::requestAppend(pSelectRequest, ")");
  TZN_RETURN_VOID();
}

void createDeployTableQuery(char** pSelectRequest, const char* command) {
  TZN_TRACE_FUNCTION();
  const AgentInfo& agent = *m_currentAgentInfo;
  tzn::requestSet(pSelectRequest, "SELECT RETVAL, RETMSGID, RETMSGPARM FROM TZN.TZNDPLY WHERE ");
  tzn::requestAppend(pSelectRequest, "TARGETMSN = '");
  tzn::requestAppend(pSelectRequest, quoted(fieldText(agent.msn)).c_str());
  tzn::requestAppend(pSelectRequest, "' AND NODEID = '");
  tzn::requestAppend(pSelectRequest, quoted(fieldText(agent.nodeId)).c_str());
  tzn::requestAppend(pSelectRequest, "' AND PRODUCT = '");
  tzn::requestAppend(pSelectRequest, quoted(fieldText(agent.product)).c_str());
  tzn::requestAppend(pSelectRequest, "' AND COMMAND = ");
  tzn::requestAppend(pSelectRequest, xmlEscaped(command != nullptr ? command : "").c_str());
  TZN_RETURN_VOID();
}

int setupGetNodeHostnameQuery(char** pSelectRequest, char* sendSoapReq, char* processed) {
  TZN_TRACE_FUNCTION();
  int result = STATUS_OK;
  if (getUserAuthorization() == 0) {
    tzn::writeMessageKey(pSelectRequest, "001E@S");
    setFlag(processed);
    result = QUERY_REFUSED;
  } else {
    tzn::requestSet(pSelectRequest, "SELECT HOSTADDR FROM Q7SRV.INODESTS");
    tzn::requestAppend(pSelectRequest, " WHERE NODE='");
    tzn::requestAppend(pSelectRequest, quoted(fieldText(m_currentAgentInfo->nodeId)).c_str());
    tzn::requestAppend(pSelectRequest, "'");
    appendProductTypesQuery(kOsAgentProductTypes, pSelectRequest);
    m_currentQueryType = GET_NODE_HOSTNAME;
    setFlag(sendSoapReq);
  }
  TZN_TRACE_DETAIL("GET_NODE_HOSTNAME QUERY = [%s]", tzn::requestText(pSelectRequest));
  TZN_RETURN(result);
}

int setupGetManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq, char* processed) {
  TZN_TRACE_FUNCTION();
  if (getUserAuthorization() == 0) {
    // Like the node-hostname builder, a refusal asks the host only to show
    // the key: sendSoapReq stays as it was.
    tzn::writeMessageKey(pSelectRequest, "001E@S");
    setFlag(processed);
    TZN_RETURN(QUERY_REFUSED);
  }
  tzn::requestSet(pSelectRequest,
                  "SELECT PRODUCT, HOSTADDR, Q7ONLINE, VERSION, RESERVED FROM Q7SRV.INODESTS");
  tzn::requestAppend(pSelectRequest, " WHERE NODE='");
  tzn::requestAppend(pSelectRequest, quoted(fieldText(m_currentAgentInfo->msn)).c_str());
  tzn::requestAppend(pSelectRequest, "'");
  m_currentQueryType = GET_MANAGED_SYSTEM_INFO;
  setFlag(sendSoapReq);
  TZN_RETURN(STATUS_OK);
}

void setupGetAgentManagedSystemInfoQuery(char** pSelectRequest, char* sendSoapReq) {
  TZN_TRACE_FUNCTION();
  const AgentInfo& agent = *m_currentAgentInfo;
  // Upper-case before escaping, so the entities stay lower case.
  TZN::String product(fieldText(agent.product));
  product.toUpper();
  tzn::requestSet(pSelectRequest, "SELECT NODE, Q7ONLINE, VERSION FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '");
  appendHostPattern(pSelectRequest, fieldText(agent.hostname));
  tzn::requestAppend(pSelectRequest, " AND PRODUCT = '");
  tzn::requestAppend(pSelectRequest, quoted(product.str()).c_str());
  tzn::requestAppend(pSelectRequest, "'");
  m_currentQueryType = GET_AGENT_MANAGED_SYSTEM_INFO;
  TZN_TRACE_DETAIL("GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [%s]", tzn::requestText(pSelectRequest));
  setFlag(sendSoapReq);
  TZN_RETURN_VOID();
}

void setupGetSystemsManagedByAgent(char** pSelectRequest, char* sendSoapReq, const char* thruNode) {
  TZN_TRACE_FUNCTION();
  tzn::requestSet(pSelectRequest, "SELECT NODE FROM Q7SRV.INODESTS");
  tzn::requestAppend(pSelectRequest, " WHERE THRUNODE='");
  tzn::requestAppend(pSelectRequest, quoted(thruNode).c_str());
  tzn::requestAppend(pSelectRequest, "'");
  m_currentQueryType = GET_SYSTEMS_MANAGED_BY_AGENT;
  setFlag(sendSoapReq);
  TZN_RETURN_VOID();
}

void buildManagedOSInfoQuery(char** pSelectRequest, char* sendSoapReq) {
  TZN_TRACE_LINES();
  tzn::requestSet(pSelectRequest, "SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '");
  appendHostPattern(pSelectRequest, fieldText(m_currentAgentInfo->hostname));
  appendProductTypesQuery(kOsAgentProductTypes, pSelectRequest);
  m_currentQueryType = GET_MANAGED_OS_INFO;
  setFlag(sendSoapReq);
  TZN_TRACE_DETAIL("GET_MANAGED_OS_INFO QUERY = [%s]", tzn::requestText(pSelectRequest));
  TZN_RETURN_VOID();
}
