// The response processors: SOAP responses of the server queries into the
// agent record, the chained managed-OS query, and the message keys that end
// a sequence.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "queryutil/internal.h"
#include "queryutil/queryutil.h"
#include "tzn/soap.h"
#include "tzn/tznstring.h"

// Turns SOAP answers into fields of the record at m_currentAgentInfo, the state the processors
// share. A processor parses the answer into a ParsedRows array, copies cells through the bounded
// copyField and returns a status. When an answer is unusable, the processors that drive a query
// sequence replace the request text with a message key and set processed to 'Y'; on success they
// leave processed alone. isManagedSystemOnline and doesEntityExist only answer a question and do
// not touch the record.
TZN_TRACE_UNIT();

namespace {

using tzn::query::copyField;
using tzn::query::fieldText;

// The fixed second parameter of the processors' two-parameter keys.
const char* const kKeyOrigin = "HP";

// Lets a null text reach %s, strlen and string building as an empty one; a null pointer there is
// undefined behaviour.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

void setFlag(char* flag) {
  if (flag != nullptr) *flag = 'Y';
}

// One parse of a response into a values array, released exactly once: by
// release() or when the owner goes away. A parser that hands back an array
// together with a failure (a partial answer where only a full one is
// accepted) has it released too.
class ParsedRows {
 public:
  // columns is both the row width asked of the parser and the stride of at(): with 5 columns, row
  // 1 column 2 is values_[7].
  explicit ParsedRows(int columns) : columns_(columns) {}
  ~ParsedRows() { release(); }
  ParsedRows(const ParsedRows&) = delete;
  ParsedRows& operator=(const ParsedRows&) = delete;

  // Resets the members first, so a parser that fails without touching them leaves rows() at 0. An
  // array from an earlier parse is not freed here: call release() before parsing into the same
  // object again.
  int parse(const char* response) {
    rows_ = 0;
    values_ = nullptr;
    return parseSoapResponseIntoArray(response, &rows_, columns_, &values_);
  }
  // The number of rows the parser reported (0 without an array).
  int rows() const { return values_ != nullptr && rows_ > 0 ? rows_ : 0; }
  // The cell at row, column; null for a null cell.
  const char* at(int row, int column) const { return values_[row * columns_ + column]; }
  // The count handed over is in cells, so 2 rows of 3 columns pass 6. Clearing the members makes a
  // second call, such as the destructor's after an explicit one, do nothing. Cell pointers from
  // at() are dead afterwards.
  void release() {
    if (values_ != nullptr) deleteValuesArray(values_, rows_ > 0 ? rows_ * columns_ : 0);
    values_ = nullptr;
    rows_ = 0;
  }

 private:
  int columns_;
  int rows_ = 0;
  char** values_ = nullptr;
};

// A malloc'ed text owned until the end of the scope.
class HeapText {
 public:
  HeapText() = default;
  ~HeapText() { std::free(text_); }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  // For functions that store a malloc'ed text through the pointer. A text already held would be
  // overwritten and not freed, so use it only while get() is null.
  char** out() { return &text_; }
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

// The first character of a column value: NUL for an empty or null value.
char firstChar(const char* value) { return value != nullptr ? value[0] : '\0'; }

// Joins the message number, the record's nodeId and kKeyOrigin: "007E" with nodeId "web01:QA"
// gives "007E@S@2@web01:QA@HP". A null number counts as empty.
void writeNodeKey(char** pSelectRequest, const char* msgNumber) {
  const TZN::String prefix = TZN::String(orEmpty(msgNumber)) + "@S@2@";
  tzn::writeMessageKey(pSelectRequest, prefix.data(), TZN::String(fieldText(m_currentAgentInfo->nodeId)),
                       kKeyOrigin);
}

}  // namespace

namespace tzn {
namespace query {

void copyField(char* field, std::size_t width, const char* value, const char* fieldName) {
  TZN_TRACE_LINES();
  const char* text = orEmpty(value);
  std::size_t n = std::strlen(text);
  // For a width of 33, 32 characters fit and a longer text is cut to 32, leaving the last byte for
  // the terminator. A width of 0 would make width - 1 wrap around.
  if (n >= width) {
    TZN_TRACE_ERROR("ERROR - %s value of %d characters cut at %d", fieldName, static_cast<int>(n),
                    static_cast<int>(width - 1));
    n = width - 1;
  }
  std::memmove(field, text, n);
  field[n] = '\0';
  TZN_RETURN_VOID();
}

}  // namespace query
}  // namespace tzn

// Cuts the text between "<NM>" and "</NM>" out of hostaddr, stores it in the record's hostname and
// hands the caller a malloc'ed copy to free. It returns STATUS_OK on every path, so success shows
// only in *parsedHostname, which stays as it was when no name is found; start it at null.
int getHostnameFromHostaddrResponse(const char* hostaddr, char** parsedHostname) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("hostaddr string = [%s]", orEmpty(hostaddr));
  if (hostaddr == nullptr || parsedHostname == nullptr) TZN_RETURN(STATUS_OK);
  static const char kOpen[] = "<NM>";
  const char* open = std::strstr(hostaddr, kOpen);
  // Searched from the start as well: a "</NM>" before the first "<NM>"
  // means there is no well-placed name.
  const char* close = std::strstr(hostaddr, "</NM>");
  if (open == nullptr || close == nullptr || close < open + (sizeof kOpen - 1)) TZN_RETURN(STATUS_OK);
  const char* name = open + (sizeof kOpen - 1);
  const std::size_t length = static_cast<std::size_t>(close - name);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    TZN_TRACE_ERROR("ERROR - no memory for the host name");
    TZN_RETURN(STATUS_OK);
  }
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  *parsedHostname = copy;
  copyField(m_currentAgentInfo->hostname, copy, "hostname");
  TZN_TRACE_DETAIL("Hostname = [%s]", copy);
  TZN_RETURN(STATUS_OK);
}

// Tries the child-value parser first and the raw column second. A failure of the first ends at
// once with QUERY_NOT_FOUND; finding no name by either way ends with STATUS_FAILED. Both leave the
// same node key.
int processGetNodeHostnameQuery(const char* response, char** pSelectRequest, char* /*sendSoapReq*/,
                                char* processed, const char* msgNumber) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("GET_NODE_HOSTNAME QUERY RESPONSE = [%s]", orEmpty(response));
  HeapText hostname;
  const int childRc = parseChildValueFromSoapResponse("HOSTADDR", "NM", response, hostname.out());
  if (childRc != SOAP_OK) {
    TZN_TRACE_ERROR("parseChildValueFromSoapResponse failed, rc=%d", childRc);
    writeNodeKey(pSelectRequest, msgNumber);
    setFlag(processed);
    TZN_RETURN(QUERY_NOT_FOUND);
  }
  if (hostname.get() == nullptr) {
    ParsedRows rows(1);
    const int rc = rows.parse(response);
    if (rc != SOAP_OK) {
      TZN_TRACE_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    } else if (rows.rows() == 0) {
      TZN_TRACE_ERROR("parseSoapResponseIntoArray returned 0 rows");
    } else {
      getHostnameFromHostaddrResponse(rows.at(0, 0), hostname.out());
      if (hostname.get() == nullptr) TZN_TRACE_ERROR("parsed host name returned NULL");
    }
  }
  if (hostname.get() != nullptr) {
    copyField(m_currentAgentInfo->hostname, hostname.get(), "hostname");
    TZN_RETURN(STATUS_OK);
  }
  TZN_TRACE_DETAIL("hostname returned NULL");
  writeNodeKey(pSelectRequest, msgNumber);
  setFlag(processed);
  TZN_RETURN(STATUS_FAILED);
}

// Fills product, online and version from the first row, then finds the host name and builds the
// managed-OS query into the same request buffer. The first three fields are already changed when a
// missing host name ends the call with STATUS_FAILED.
int processGetManagedSystemInfoQuery(const char* response, char** pSelectRequest, char* sendSoapReq,
                                     char* processed) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [%s]", orEmpty(response));
  AgentInfo& agent = *m_currentAgentInfo;
  // Columns in the order of the GET_MANAGED_SYSTEM_INFO select list.
  enum { kProduct = 0, kHostaddr = 1, kOnline = 2, kVersion = 3, kColumns = 5 };
  ParsedRows rows(kColumns);
  const int rc = rows.parse(response);
  if (rc != SOAP_OK || rows.rows() == 0) {
    if (rc != SOAP_OK) {
      TZN_TRACE_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    } else {
      TZN_TRACE_ERROR("parseSoapResponseIntoArray returned 0 rows");
    }
    tzn::writeMessageKey(pSelectRequest, "005E@S@2@", TZN::String(fieldText(agent.msn)), kKeyOrigin);
    setFlag(processed);
    TZN_RETURN(QUERY_NOT_FOUND);
  }
  copyField(agent.product, rows.at(0, kProduct), "product");
  agent.online = firstChar(rows.at(0, kOnline));
  copyField(agent.version, rows.at(0, kVersion), "version");

  HeapText hostname;
  // A failing child-value parser is not final here: the raw column follows.
  parseChildValueFromSoapResponse("HOSTADDR", "NM", response, hostname.out());
  if (hostname.get() == nullptr) getHostnameFromHostaddrResponse(rows.at(0, kHostaddr), hostname.out());

  int result = STATUS_OK;
  // Tests for null and not for empty text: "<NM></NM>" still chains, with an empty name in the
  // query. The builder is given no host name, so the record has to hold it first.
  if (hostname.get() != nullptr) {
    copyField(agent.hostname, hostname.get(), "hostname");
    buildManagedOSInfoQuery(pSelectRequest, sendSoapReq);
  } else {
    TZN_TRACE_DETAIL("hostname returned NULL");
    tzn::writeMessageKey(pSelectRequest, "099E@S");
    setFlag(processed);
    result = STATUS_FAILED;
  }
  rows.release();
  TZN_RETURN(result);
}

// The result says whether the answer was usable, *isOnline whether the first row's cell starts
// with 'Y'; an offline system is thus STATUS_OK with 0. A partial answer counts as failed.
int isManagedSystemOnline(const char* response, int* isOnline, int columnCount, int onlineColumn) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("SOAP RESPONSE = [%s]", orEmpty(response));
  int ignored = 0;
  // A null isOnline is replaced by a local, and zeroing at once gives the failure returns a
  // defined 0.
  int& online = isOnline != nullptr ? *isOnline : ignored;
  online = 0;
  // A column outside the row would be read from past its cells.
  if (onlineColumn < 0 || onlineColumn >= columnCount) {
    TZN_TRACE_ERROR("ERROR - online column %d is not one of the %d columns", onlineColumn, columnCount);
    TZN_RETURN(STATUS_FAILED);
  }
  ParsedRows rows(columnCount);
  const int rc = rows.parse(response);
  if (rc != SOAP_OK) {
    TZN_TRACE_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    TZN_RETURN(STATUS_FAILED);
  }
  if (rows.rows() == 0) {
    TZN_TRACE_ERROR("NO SYSTEMS RETURNED");
    TZN_RETURN(STATUS_FAILED);
  }
  online = firstChar(rows.at(0, onlineColumn)) == 'Y' ? 1 : 0;
  rows.release();
  TZN_RETURN(STATUS_OK);
}

// Stores the first node in nodeId and, unlike the other processors, accepts a partial answer too.
// No row and a failed parse end differently: "007E@S" with QUERY_NO_ROWS for message number
// "007E", against "099E@S" with STATUS_FAILED.
int processGetManagedOSInfoQuery(const char* response, char** pSelectRequest, char* /*sendSoapReq*/,
                                 char* processed, const char* msgNumber) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("SOAP RESPONSE = [%s]", orEmpty(response));
  ParsedRows rows(1);
  const int rc = rows.parse(response);
  if (rc == SOAP_OK || rc == SOAP_PARTIAL) {
    if (rows.rows() > 0) {
      copyField(m_currentAgentInfo->nodeId, rows.at(0, 0), "nodeId");
      rows.release();
      // The parser's code becomes the processor's result, so callers can tell a full answer from a
      // partial one. This relies on SOAP_OK and SOAP_PARTIAL agreeing with the matching result
      // codes.
      TZN_RETURN(rc);
    }
    TZN_TRACE_ERROR("NO OS AGENT RETURNED");
    tzn::writeMessageKey(pSelectRequest, (TZN::String(orEmpty(msgNumber)) + "@S").data());
    setFlag(processed);
    TZN_RETURN(QUERY_NO_ROWS);
  }
  TZN_TRACE_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
  tzn::writeMessageKey(pSelectRequest, "099E@S");
  setFlag(processed);
  TZN_RETURN(STATUS_FAILED);
}

// Replaces msn, online and version with the first row's cells; the node column goes to msn, not
// nodeId. The failure key is built from product, which this call only reads.
int processGetAgentManagedSystemInfoQuery(const char* response, char** pSelectRequest, char* /*sendSoapReq*/,
                                          char* processed) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("SOAP RESPONSE = [%s]", orEmpty(response));
  AgentInfo& agent = *m_currentAgentInfo;
  enum { kNode = 0, kOnline = 1, kVersion = 2, kColumns = 3 };
  ParsedRows rows(kColumns);
  const int rc = rows.parse(response);
  if (rc != SOAP_OK || rows.rows() == 0) {
    if (rc != SOAP_OK) TZN_TRACE_ERROR("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    TZN_TRACE_ERROR("NO AGENT RETURNED");
    tzn::writeMessageKey(pSelectRequest, "013E@S@2@", TZN::String(fieldText(agent.product)), kKeyOrigin);
    setFlag(processed);
    TZN_RETURN(QUERY_NOT_FOUND);
  }
  copyField(agent.msn, rows.at(0, kNode), "msn");
  agent.online = firstChar(rows.at(0, kOnline));
  copyField(agent.version, rows.at(0, kVersion), "version");
  rows.release();
  TZN_RETURN(STATUS_OK);
}

// Builds a list such as "M, A, B": the agent's own msn, then one name per row. It returns
// STATUS_OK even if the parse fails, which leaves msn alone in the list, and writes neither a key
// nor a flag.
int processGetSystemsManagedByAgent(const char* response, char** /*pSelectRequest*/, char* /*sendSoapReq*/,
                                    char* /*processed*/) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [%s]", orEmpty(response));
  AgentInfo& agent = *m_currentAgentInfo;
  const std::string msn = fieldText(agent.msn);
  TZN_TRACE_DETAIL("msn = [%s]", msn.c_str());
  char* list = agent.managedSystemList;
  const std::size_t capacity = sizeof agent.managedSystemList - 1;
  copyField(agent.managedSystemList, msn.c_str(), "managedSystemList");
  std::size_t used = std::strlen(list);
  TZN_TRACE_DETAIL("appending managed system [%s]", list);

  ParsedRows rows(1);
  const int rc = rows.parse(response);
  if (rc != SOAP_OK) {
    TZN_TRACE_DETAIL("parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    TZN_TRACE_DETAIL("No managed systems returned for [%s]", msn.c_str());
    TZN_RETURN(STATUS_OK);
  }
  for (int row = 0; row < rows.rows(); ++row) {
    const char* name = orEmpty(rows.at(row, 0));
    TZN_TRACE_DETAIL("appending managed system [%s]", name);
    const std::size_t length = std::strlen(name);
    // The 2 is for ", ". With capacity 100 and 40 used, a 58-character name just fits and a
    // 59-character one does not. used never exceeds capacity, so the unsigned difference cannot
    // wrap.
    if (length + 2 > capacity - used) {
      // The list keeps whole names only; the rest is left off.
      TZN_TRACE_ERROR("ERROR - managed system list full at %d characters, [%s] and %d more left off",
                      static_cast<int>(used), name, rows.rows() - row - 1);
      break;
    }
    std::memcpy(list + used, ", ", 2);
    std::memcpy(list + used + 2, name, length);
    used += length + 2;
    list[used] = '\0';
  }
  if (rows.rows() == 0) {
    TZN_TRACE_DETAIL("No managed systems returned for [%s]", msn.c_str());
  } else {
    TZN_TRACE_DETAIL("managed system list for [%s] = [%s]", msn.c_str(), list);
    rows.release();
  }
  TZN_RETURN(STATUS_OK);
}

// Yields 1 only for a full answer with at least one row; a failed or partial parse gives 0, the
// same as no row, and only the trace tells them apart.
int doesEntityExist(const char* response) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("RESPONSE = [%s]", orEmpty(response));
  ParsedRows rows(1);
  const int rc = rows.parse(response);
  int exists = 0;
  if (rc != SOAP_OK) {
    TZN_TRACE_ERROR("parseSoapResponseIntoArray failed!");
  } else if (rows.rows() > 0) {
    exists = 1;
  }
  rows.release();
  TZN_TRACE_DETAIL("freeing memory allocated for value array");
  TZN_RETURN(exists);
}
