// Tests of the response processors with canned SOAP responses through the
// real parser: a driven query sequence, the message keys and flags of every
// outcome, the host-name extraction, and the bounded copies into the record.
// Run under AddressSanitizer, every array and host name must be released
// exactly once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/requestbuffer.h"
#include "queryutil/queryutil.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"
#include "tzn/soap.h"

namespace {

using Buffer = tzntest::RequestBuffer;

// Gives a test its own agent record: the constructor points m_currentAgentInfo at it and the
// destructor puts the earlier pointer back, so a test that stops early leaves no dangling global.
// The pointer is switched before initAgentInfoStruct(), which takes no argument and works on the
// current record.
class Agent {
 public:
  Agent() : saved_(m_currentAgentInfo) {
    m_currentAgentInfo = &record_;
    initAgentInfoStruct();
  }
  ~Agent() { m_currentAgentInfo = saved_; }
  AgentInfo* operator->() { return &record_; }

 private:
  AgentInfo record_;
  AgentInfo* saved_;
};

// Sets a record field as test input. strncpy fills the bytes after a short value with NULs, and
// the last byte is set separately because a value of width - 1 or more characters gets no
// terminator from strncpy.
void put(char* field, std::size_t width, const char* value) {
  std::strncpy(field, value, width - 1);
  field[width - 1] = '\0';
}
// field must be an array: on a pointer, sizeof would give the pointer's size and not the field's
// width.
#define PUT(field, value) put((field), sizeof(field), (value))

// A response of rows, each row a list of cells; a cell "~nil" is a nil cell.
std::string response(const std::vector<std::string>& columns,
                     const std::vector<std::vector<std::string>>& rows, bool truncated = false) {
  // The answer is pasted together as text, so cells must come already escaped, and a row may not
  // have more cells than columns has names. Column names appear only inside rows; with no rows
  // they do not show up at all.
  std::string s =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body><QueryResult";
  // The truncated attribute makes the parser report a partial answer, which among the processors
  // only processGetManagedOSInfoQuery accepts.
  s += truncated ? " truncated=\"true\">" : ">";
  for (const auto& row : rows) {
    s += "<ROW>";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& col = columns[i];
      // A nil cell reaches the processors as a null pointer, whereas an empty string gives an
      // element with empty text; a missing host name and an empty one therefore end differently.
      if (row[i] == "~nil") {
        s += "<" + col + " xsi:nil=\"true\"/>";
      } else {
        s += "<" + col + ">" + row[i] + "</" + col + ">";
      }
    }
    s += "</ROW>";
  }
  return s + "</QueryResult></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A well-formed SOAP fault: the parser fails on it with code 2, as the trace test expects.
const std::string kFault =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>no "
    "table</faultstring></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
const std::string kMalformed = "<SOAP-ENV:Envelope><SOAP-ENV:Body>";

// Five names, the column count processGetManagedSystemInfoQuery parses with; it never reads the
// last. With a different count its parse fails, as the column mismatch case shows.
const std::vector<std::string> kMsiColumns = {"PRODUCT", "HOSTADDR", "Q7ONLINE", "VERSION", "RESERVED"};
const std::vector<std::string> kAgentColumns = {"NODE", "Q7ONLINE", "VERSION"};

// The markers are escaped so that the parsed cell holds the literal text "<NM>name</NM>" and not a
// child element.
std::string hostaddr(const std::string& name) {
  return "ip:#10.0.0.1[1918]&lt;NM&gt;" + name + "&lt;/NM&gt;";
}

// Preset into m_currentQueryType before a case. It has to differ from the query types a processor
// may set, or a change could not be seen.
constexpr int kUntouched = 99;

// Plays the host of a query sequence: a setup call builds the text, the test hands back a canned
// answer, and the processor either stores it or chains the next query. One record and one buffer
// serve all steps, so each step starts from what the one before left.
TEST(QueryProcessorTest, DrivenSequenceFillsTheRecordStepByStep) {
  recordUserAuthorization(1);
  Agent agent;
  PUT(agent->msn, "db:web01:UD");
  Buffer buf;
  char send = 'N';
  char processed = 'N';

  ASSERT_EQ(STATUS_OK, setupGetManagedSystemInfoQuery(buf.req(), &send, &processed));
  EXPECT_EQ(GET_MANAGED_SYSTEM_INFO, m_currentQueryType);
  EXPECT_EQ('Y', send);

  // The host sends it and hands back the answer.
  send = 'N';
  const std::string msi = response(kMsiColumns, {{"UD", hostaddr("web01"), "Y", "06.20", "r"}});
  ASSERT_EQ(STATUS_OK, processGetManagedSystemInfoQuery(msi.c_str(), buf.req(), &send, &processed));
  EXPECT_STREQ("UD", agent->product);
  EXPECT_EQ('Y', agent->online);
  EXPECT_STREQ("06.20", agent->version);
  EXPECT_STREQ("web01", agent->hostname);
  // The managed-system answer has itself led to the next query, so the type moves on, send is 'Y'
  // again, and processed stays 'N' because the sequence is not over.
  EXPECT_EQ(GET_MANAGED_OS_INFO, m_currentQueryType);
  EXPECT_EQ('Y', send);
  EXPECT_EQ('N', processed);
  EXPECT_EQ(
      "SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*' AND (PRODUCT = "
      "'QA' OR "
      "PRODUCT = 'QB' OR PRODUCT = 'QC')",
      buf.text());

  send = 'N';
  const std::string os = response({"NODE"}, {{"web01:QA"}});
  ASSERT_EQ(STATUS_OK, processGetManagedOSInfoQuery(os.c_str(), buf.req(), &send, &processed, "007E"));
  EXPECT_STREQ("web01:QA", agent->nodeId);
  EXPECT_EQ(GET_MANAGED_OS_INFO, m_currentQueryType);
  EXPECT_EQ('N', send);

  // Cleared so that the name checked below can only come from the node host name answer.
  PUT(agent->hostname, "");
  ASSERT_EQ(STATUS_OK, setupGetNodeHostnameQuery(buf.req(), &send, &processed));
  EXPECT_EQ(GET_NODE_HOSTNAME, m_currentQueryType);
  send = 'N';
  const std::string node = response({"HOSTADDR"}, {{hostaddr("web01.example.com")}});
  ASSERT_EQ(STATUS_OK, processGetNodeHostnameQuery(node.c_str(), buf.req(), &send, &processed, "007E"));
  EXPECT_STREQ("web01.example.com", agent->hostname);
  EXPECT_EQ(GET_NODE_HOSTNAME, m_currentQueryType);
  EXPECT_EQ('N', send);
  EXPECT_EQ('N', processed);
  // The query type is global and Agent restores only the record pointer; 0 keeps the last value
  // from reaching the next test.
  m_currentQueryType = 0;
}

using Processor = std::function<int(const char*, char**, char*, char*)>;

// Binds the message number so that a five-parameter processor fits Processor. Only the pointer is
// captured, so the text must outlive the returned function; the string literals used here do.
Processor nodeHostname(const char* msgNumber) {
  return [msgNumber](const char* r, char** b, char* s, char* p) {
    return processGetNodeHostnameQuery(r, b, s, p, msgNumber);
  };
}
Processor managedOs(const char* msgNumber) {
  return [msgNumber](const char* r, char** b, char* s, char* p) {
    return processGetManagedOSInfoQuery(r, b, s, p, msgNumber);
  };
}

// Runs one answer per row of the table and checks the result, the request text, both flags and the
// query type. Failures leave a message key and processed 'Y'; a stored answer leaves the old text
// and both flags alone; the one chaining case leaves a new query, send 'Y' and a new type. An
// empty host name belongs to the last kind, a nil one to the failures.
TEST(QueryProcessorTest, KeysFlagsAndResultsOfEveryOutcome) {
  Agent agent;
  const Processor msi = processGetManagedSystemInfoQuery;
  const Processor agentMsi = processGetAgentManagedSystemInfoQuery;
  const std::string kOld = "old text";
  struct Case {
    const char* name;
    Processor run;
    const char* product;  // record's product before the call
    std::string response;
    int result;
    std::string buffer;  // kOld: untouched
    char send;
    char processed;
    int queryType;
  } cases[] = {
      {"node hostname, child parser fails", nodeHostname("007E"), "", kMalformed, QUERY_NOT_FOUND,
       "007E@S@2@web01:QA@HP", 'N', 'Y', kUntouched},
      {"node hostname, fault", nodeHostname("007E"), "", kFault, QUERY_NOT_FOUND, "007E@S@2@web01:QA@HP", 'N',
       'Y', kUntouched},
      {"node hostname, no markers", nodeHostname("007E"), "", response({"HOSTADDR"}, {{"ip:#10.0.0.1"}}),
       STATUS_FAILED, "007E@S@2@web01:QA@HP", 'N', 'Y', kUntouched},
      {"node hostname, no row", nodeHostname("007E"), "", response({"HOSTADDR"}, {}), STATUS_FAILED,
       "007E@S@2@web01:QA@HP", 'N', 'Y', kUntouched},
      {"node hostname, empty message number", nodeHostname(""), "", response({"HOSTADDR"}, {}), STATUS_FAILED,
       "@S@2@web01:QA@HP", 'N', 'Y', kUntouched},
      {"node hostname, found", nodeHostname("007E"), "", response({"HOSTADDR"}, {{hostaddr("h1")}}), STATUS_OK,
       kOld, 'N', 'N', kUntouched},
      {"managed system, fault", msi, "", kFault, QUERY_NOT_FOUND, "005E@S@2@db:web01:UD@HP", 'N', 'Y',
       kUntouched},
      {"managed system, column mismatch", msi, "", response({"PRODUCT"}, {{"UD"}}), QUERY_NOT_FOUND,
       "005E@S@2@db:web01:UD@HP", 'N', 'Y', kUntouched},
      {"managed system, truncated answer is a failure", msi, "",
       response(kMsiColumns, {{"UD", hostaddr("h1"), "Y", "1", "r"}}, true), QUERY_NOT_FOUND,
       "005E@S@2@db:web01:UD@HP", 'N', 'Y', kUntouched},
      {"managed system, no row", msi, "", response(kMsiColumns, {}), QUERY_NOT_FOUND,
       "005E@S@2@db:web01:UD@HP", 'N', 'Y', kUntouched},
      {"managed system, no host name", msi, "", response(kMsiColumns, {{"UD", "~nil", "Y", "~nil", "~nil"}}),
       STATUS_FAILED, "099E@S", 'N', 'Y', kUntouched},
      {"managed system, empty host name chains", msi, "",
       response(kMsiColumns, {{"UD", hostaddr(""), "N", "", ""}}), STATUS_OK,
       "SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;&lt;/NM&gt;*' AND (PRODUCT = 'QA' OR "
       "PRODUCT = 'QB' OR PRODUCT = 'QC')",
       'Y', 'N', GET_MANAGED_OS_INFO},
      {"managed OS, no row", managedOs("007E"), "", response({"NODE"}, {}), QUERY_NO_ROWS, "007E@S", 'N', 'Y',
       kUntouched},
      {"managed OS, truncated without row", managedOs("007E"), "", response({"NODE"}, {}, true),
       QUERY_NO_ROWS, "007E@S", 'N', 'Y', kUntouched},
      {"managed OS, fault", managedOs("007E"), "", kFault, STATUS_FAILED, "099E@S", 'N', 'Y', kUntouched},
      {"managed OS, truncated with a row", managedOs("007E"), "", response({"NODE"}, {{"web09:QA"}}, true),
       QUERY_PARTIAL, kOld, 'N', 'N', kUntouched},
      {"agent, fault", agentMsi, "UD", kFault, QUERY_NOT_FOUND, "013E@S@2@UD@HP", 'N', 'Y', kUntouched},
      {"agent, no row, empty product", agentMsi, "", response(kAgentColumns, {}), QUERY_NOT_FOUND,
       "013E@S@2@@HP", 'N', 'Y', kUntouched},
      {"agent, found", agentMsi, "ud", response(kAgentColumns, {{"db:web01:UD", "Y", "06.20"}}), STATUS_OK,
       kOld, 'N', 'N', kUntouched},
  };
  for (const Case& c : cases) {
    // The record is reset and refilled per case, since an answer stored by the row before would
    // change the keys: they are built from msn, nodeId and product.
    initAgentInfoStruct();
    PUT(agent->msn, "db:web01:UD");
    PUT(agent->nodeId, "web01:QA");
    PUT(agent->product, c.product);
    Buffer buf;
    // Known text in the buffer tells a processor that wrote nothing from one that wrote an empty
    // request.
    tzn::requestSet(buf.req(), kOld.c_str());
    char send = 'N';
    char processed = 'N';
    m_currentQueryType = kUntouched;
    EXPECT_EQ(c.result, c.run(c.response.c_str(), buf.req(), &send, &processed)) << c.name;
    EXPECT_EQ(c.buffer, buf.text()) << c.name;
    EXPECT_EQ(c.send, send) << c.name;
    EXPECT_EQ(c.processed, processed) << c.name;
    EXPECT_EQ(c.queryType, m_currentQueryType) << c.name;
  }
  m_currentQueryType = 0;
}

// Three processors get a fault and one an answer without rows; in each the failure is found before
// the first write to the record. A managed-system answer that has a row but no host name is
// different, because product, online and version are stored before the name is looked for.
TEST(QueryProcessorTest, FailedProcessorsKeepTheRecord) {
  Agent agent;
  PUT(agent->product, "P0");
  PUT(agent->version, "V0");
  PUT(agent->hostname, "H0");
  PUT(agent->nodeId, "N0");
  PUT(agent->msn, "M0");
  agent->online = 'N';
  Buffer buf;
  char send = 'N';
  char processed = 'N';
  processGetManagedSystemInfoQuery(kFault.c_str(), buf.req(), &send, &processed);
  processGetManagedOSInfoQuery(kFault.c_str(), buf.req(), &send, &processed, "007E");
  processGetAgentManagedSystemInfoQuery(kFault.c_str(), buf.req(), &send, &processed);
  processGetNodeHostnameQuery(response({"HOSTADDR"}, {}).c_str(), buf.req(), &send, &processed, "007E");
  EXPECT_STREQ("P0", agent->product);
  EXPECT_STREQ("V0", agent->version);
  EXPECT_STREQ("H0", agent->hostname);
  EXPECT_STREQ("N0", agent->nodeId);
  EXPECT_STREQ("M0", agent->msn);
  EXPECT_EQ('N', agent->online);
}

// Each answer carries a second row with other values, so a processor that took the last row or
// mixed rows would be caught.
TEST(QueryProcessorTest, MultiRowAnswersUseTheFirstRow) {
  Agent agent;
  Buffer buf;
  char send = 'N';
  char processed = 'N';
  const std::string msi = response(kMsiColumns, {{"UD", hostaddr("first"), "Y", "1.1", "r"},
                                                 {"ZZ", hostaddr("second"), "N", "2.2", "~nil"}});
  EXPECT_EQ(STATUS_OK, processGetManagedSystemInfoQuery(msi.c_str(), buf.req(), &send, &processed));
  EXPECT_STREQ("UD", agent->product);
  EXPECT_EQ('Y', agent->online);
  EXPECT_STREQ("1.1", agent->version);
  EXPECT_STREQ("first", agent->hostname);

  const std::string agents =
      response(kAgentColumns, {{"a:first:UD", "N", "3.3"}, {"b:second:UD", "Y", "~nil"}});
  EXPECT_EQ(STATUS_OK, processGetAgentManagedSystemInfoQuery(agents.c_str(), buf.req(), &send, &processed));
  EXPECT_STREQ("a:first:UD", agent->msn);
  EXPECT_EQ('N', agent->online);
  EXPECT_STREQ("3.3", agent->version);

  // The nil cell comes first and the usable node second: nodeId becomes empty, which shows that no
  // later row is searched for a better value.
  const std::string oses = response({"NODE"}, {{"~nil"}, {"web02:QA"}});
  PUT(agent->nodeId, "old");
  EXPECT_EQ(STATUS_OK, processGetManagedOSInfoQuery(oses.c_str(), buf.req(), &send, &processed, "007E"));
  EXPECT_STREQ("", agent->nodeId);  // a nil cell is copied as empty text
}

// Calls the extraction directly on unescaped text. A found name must be in the pointer and the
// record alike; without a name both must stay as they were.
TEST(QueryProcessorTest, HostnameExtraction) {
  Agent agent;
  struct Case {
    const char* name;
    const char* hostaddr;
    const char* hostname;  // null: none
  } cases[] = {
      {"text around the markers", "ip:#10.0.0.1[1918]<NM>abc</NM><P>x</P>", "abc"},
      {"empty name", "<NM></NM>", ""},
      {"closing marker first", "</NM><NM>abc</NM>", nullptr},
      {"no closing marker", "<NM>abc", nullptr},
      {"no opening marker", "abc</NM>", nullptr},
      {"null text", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    PUT(agent->hostname, "before");
    // The address of a local is a start value that cannot be mistaken for a result: it shows
    // whether the function left the pointer alone, which a null start could not tell from writing
    // null.
    char keep = 0;
    char* parsed = &keep;
    EXPECT_EQ(0, getHostnameFromHostaddrResponse(c.hostaddr, &parsed)) << c.name;
    if (c.hostname == nullptr) {
      EXPECT_EQ(&keep, parsed) << c.name;
      EXPECT_STREQ("before", agent->hostname) << c.name;
    } else {
      // ASSERT and not EXPECT: it leaves the test before free() below could be given the address
      // of keep.
      ASSERT_NE(&keep, parsed) << c.name;
      EXPECT_STREQ(c.hostname, parsed) << c.name;
      EXPECT_STREQ(c.hostname, agent->hostname) << c.name;
      std::free(parsed);
    }
  }
}

// Covers the two yes-or-no functions. For the online test only a capital 'Y' as first character of
// the first row counts: "YES" passes and "y" does not. With 3 columns, indexes 3 and -1 lie just
// outside the range 0 to 2 and are refused before any parsing.
TEST(QueryProcessorTest, OnlineTestAndExistenceTest) {
  struct OnlineCase {
    const char* name;
    std::string response;
    int onlineColumn;
    int result;
    int online;
  } onlineCases[] = {
      {"Y", response(kAgentColumns, {{"n", "Y", "1"}}), 1, STATUS_OK, 1},
      {"YES", response(kAgentColumns, {{"n", "YES", "1"}}), 1, STATUS_OK, 1},
      {"lower-case y", response(kAgentColumns, {{"n", "y", "1"}}), 1, STATUS_OK, 0},
      {"N", response(kAgentColumns, {{"n", "N", "1"}}), 1, STATUS_OK, 0},
      {"empty", response(kAgentColumns, {{"n", "", "1"}}), 1, STATUS_OK, 0},
      {"nil", response(kAgentColumns, {{"n", "~nil", "1"}}), 1, STATUS_OK, 0},
      {"first row counts", response(kAgentColumns, {{"n", "N", "1"}, {"m", "Y", "2"}}), 1, STATUS_OK, 0},
      {"no row", response(kAgentColumns, {}), 1, STATUS_FAILED, 0},
      {"fault", kFault, 1, STATUS_FAILED, 0},
      {"column past the row", response(kAgentColumns, {{"Y", "Y", "Y"}}), 3, STATUS_FAILED, 0},
      {"negative column", response(kAgentColumns, {{"Y", "Y", "Y"}}), -1, STATUS_FAILED, 0},
  };
  for (const OnlineCase& c : onlineCases) {
    // Neither 0 nor 1, so the check also proves that the failure paths write a 0 of their own.
    int online = 7;
    EXPECT_EQ(c.result, isManagedSystemOnline(c.response.c_str(), &online, 3, c.onlineColumn)) << c.name;
    EXPECT_EQ(c.online, online) << c.name;
  }

  // A truncated answer gives 0 although it has a row, because the function takes only a full one;
  // the mismatch case has three cells per row where one is expected.
  struct ExistsCase {
    const char* name;
    std::string response;
    int exists;
  } existsCases[] = {
      {"two rows", response({"NODE"}, {{"a"}, {"b"}}), 1},
      {"no row", response({"NODE"}, {}), 0},
      {"fault", kFault, 0},
      {"truncated answer", response({"NODE"}, {{"a"}}, true), 0},
      {"column mismatch", response(kAgentColumns, {{"a", "b", "c"}}), 0},
  };
  for (const ExistsCase& c : existsCases) EXPECT_EQ(c.exists, doesEntityExist(c.response.c_str())) << c.name;
}

// The list starts with msn and gets ", " plus the name for each row. A nil name adds an empty
// entry: "M" becomes "M, " and then "M, , B". A fault is no error for the caller, who still gets
// STATUS_OK and the list "M".
TEST(QueryProcessorTest, SystemsManagedByAgentList) {
  Agent agent;
  struct Case {
    const char* name;
    std::string response;
    const char* list;
  } cases[] = {
      {"two rows", response({"NODE"}, {{"A"}, {"B"}}), "M, A, B"},
      {"no row", response({"NODE"}, {}), "M"},
      {"fault", kFault, "M"},
      {"nil name", response({"NODE"}, {{"~nil"}, {"B"}}), "M, , B"},
  };
  for (const Case& c : cases) {
    PUT(agent->managedSystemList, "stale, names");
    PUT(agent->msn, "M");
    Buffer buf;
    tzn::requestSet(buf.req(), "old text");
    char send = 'N';
    char processed = 'N';
    EXPECT_EQ(STATUS_OK, processGetSystemsManagedByAgent(c.response.c_str(), buf.req(), &send, &processed))
        << c.name;
    EXPECT_STREQ(c.list, agent->managedSystemList) << c.name;
    EXPECT_EQ("old text", buf.text()) << c.name;
    EXPECT_EQ('N', send) << c.name;
    EXPECT_EQ('N', processed) << c.name;
  }
}

// Feeds values longer than the fields and checks the cut length, the field the text would run
// into, and the traced error. Host name and product keep 32 characters, version 12, nodeId and msn
// 64; one more byte per field holds the terminator.
TEST(QueryProcessorTest, LongValuesAreCutAtTheFieldWidth) {
  Agent agent;
  tzntest::TraceCapture trace("ERROR");
  Buffer buf;
  char send = 'N';
  char processed = 'N';
  const std::string longHost(40, 'h');
  const std::string longVersion(20, 'v');
  const std::string longProduct(50, 'p');
  const std::string msi = response(kMsiColumns, {{longProduct, hostaddr(longHost), "Y", longVersion, ""}});
  EXPECT_EQ(STATUS_OK, processGetManagedSystemInfoQuery(msi.c_str(), buf.req(), &send, &processed));
  EXPECT_EQ(std::string(32, 'h'), agent->hostname);
  EXPECT_EQ(std::string(12, 'v'), agent->version);
  EXPECT_EQ(std::string(32, 'p'), agent->product);
  for (char c : agent->auxText) ASSERT_EQ('\0', c) << "auxText after the host name";
  EXPECT_EQ('Y', agent->online);

  const std::string longNode(100, 'n');
  EXPECT_EQ(STATUS_OK, processGetManagedOSInfoQuery(response({"NODE"}, {{longNode}}).c_str(), buf.req(), &send,
                                                   &processed, "007E"));
  EXPECT_EQ(std::string(64, 'n'), agent->nodeId);
  EXPECT_EQ(std::string(32, 'h'), agent->hostname) << "hostname after nodeId";

  EXPECT_EQ(STATUS_OK,
            processGetAgentManagedSystemInfoQuery(response(kAgentColumns, {{longNode, "Y", "1"}}).c_str(),
                                                  buf.req(), &send, &processed));
  EXPECT_EQ(std::string(64, 'n'), agent->msn);
  // Both fields hold the same letter, yet an overrun would show: 100 characters and a terminator
  // written into msn would end inside nodeId and cut it short.
  EXPECT_EQ(std::string(64, 'n'), agent->nodeId) << "nodeId after msn";

  // 200 names of 60 characters do not fit the list: it keeps whole names
  // and never reaches product.
  PUT(agent->msn, "M");
  PUT(agent->product, "PRODUCT");
  std::vector<std::vector<std::string>> rows;
  // 57 letters and a number from 100 to 299 make 60 characters each, and no two names are alike,
  // so the last one kept can be identified.
  for (int i = 0; i < 200; ++i) rows.push_back({std::string(57, 'a') + std::to_string(100 + i)});
  EXPECT_EQ(STATUS_OK,
            processGetSystemsManagedByAgent(response({"NODE"}, rows).c_str(), buf.req(), &send, &processed));
  const std::string list = agent->managedSystemList;
  EXPECT_LE(list.size(), 6400u);
  // The list is "M" plus 62 characters per name, 2 of them for ", ". With 103 names it would be 1
  // + 103 * 62 = 6387 long; a name cut in the middle would leave a remainder.
  EXPECT_EQ(0u, (list.size() - 1) % 62) << "whole names only";
  // With n names kept the last is number 100 + n - 1, so a list of 103 names has to end in 202. A
  // skipped name would shift that number.
  EXPECT_EQ(std::string(57, 'a') + std::to_string(100 + static_cast<int>((list.size() - 1) / 62) - 1),
            list.substr(list.size() - 60));
  EXPECT_STREQ("PRODUCT", agent->product);

  const std::string lines = trace.text();
  EXPECT_NE(std::string::npos, lines.find("hostname value of 40 characters cut at 32")) << lines;
  EXPECT_NE(std::string::npos, lines.find("version value of 20 characters cut at 12")) << lines;
  EXPECT_NE(std::string::npos, lines.find("managed system list full")) << lines;
}

// The trace lines of each outcome, at their levels: a run with only DETAIL
// on shows the detail lines and none of the error lines, a run with only
// ERROR on the reverse. absent lists texts no level may show.
TEST(QueryProcessorTest, TraceLinesAndTheirLevels) {
  recordUserAuthorization(1);
  Agent agent;
  using Lines = std::vector<std::string>;
  const std::string noMarkers = response({"HOSTADDR"}, {{"ip:#10.0.0.1"}});
  const std::string msiRow = response(kMsiColumns, {{"UD", hostaddr("web01"), "Y", "1", ""}});
  const std::string msiNoHost = response(kMsiColumns, {{"UD", "ip:#10.0.0.1", "Y", "1", ""}});
  const std::string noNode = response({"NODE"}, {});
  // One call and the texts expected of it. detail and error are checked in both runs, as present
  // in their own and missing in the other. Return values are dropped, as only the trace matters
  // here.
  struct Case {
    const char* name;
    std::function<void(char**, char*, char*)> run;
    Lines detail;
    Lines error;
    Lines absent;
  } cases[] = {
      {"node hostname, child parser fails",
       [](char** b, char* s, char* p) { processGetNodeHostnameQuery(kMalformed.c_str(), b, s, p, "007E"); },
       {"GET_NODE_HOSTNAME QUERY RESPONSE = [<SOAP-ENV:Envelope>"},
       {"parseChildValueFromSoapResponse failed, rc="},
       {"hostname returned NULL"}},
      {"node hostname, no row",
       [](char** b, char* s, char* p) {
         processGetNodeHostnameQuery(response({"HOSTADDR"}, {}).c_str(), b, s, p, "007E");
       },
       {"hostname returned NULL"},
       {"parseSoapResponseIntoArray returned 0 rows"},
       {}},
      {"node hostname, no markers",
       [&](char** b, char* s, char* p) { processGetNodeHostnameQuery(noMarkers.c_str(), b, s, p, "007E"); },
       {"hostaddr string = [ip:#10.0.0.1]", "hostname returned NULL", "arraySize [1] elements",
        "freed [1] elements", "array ptr freed"},
       {"parsed host name returned NULL"},
       {"Hostname = ["}},
      {"managed system, fault",
       [](char** b, char* s, char* p) { processGetManagedSystemInfoQuery(kFault.c_str(), b, s, p); },
       {"GET_MANAGED_SYSTEM_INFO QUERY RESPONSE = [<SOAP-ENV:Envelope"},
       {"parseSoapResponseIntoArray failed, retCode = [2]"},
       {}},
      {"managed system, no row",
       [](char** b, char* s, char* p) {
         processGetManagedSystemInfoQuery(response(kMsiColumns, {}).c_str(), b, s, p);
       },
       {},
       {"parseSoapResponseIntoArray returned 0 rows"},
       {}},
      {"managed system, chains",
       [&](char** b, char* s, char* p) { processGetManagedSystemInfoQuery(msiRow.c_str(), b, s, p); },
       {"GET_MANAGED_OS_INFO QUERY = [SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE "
        "'*&lt;NM&gt;web01&lt;/NM&gt;*' AND (PRODUCT = 'QA' OR PRODUCT = 'QB' OR PRODUCT = 'QC')]",
        "freed [5] elements"},
       {},
       {"hostname returned NULL"}},
      {"managed system, no host name",
       [&](char** b, char* s, char* p) { processGetManagedSystemInfoQuery(msiNoHost.c_str(), b, s, p); },
       {"hostname returned NULL", "hostaddr string = [ip:#10.0.0.1]"},
       {},
       {"GET_MANAGED_OS_INFO QUERY"}},
      {"online test, no row",
       [&](char**, char*, char*) {
         int online = 0;
         isManagedSystemOnline(noNode.c_str(), &online, 1, 0);
       },
       {"SOAP RESPONSE = [<?xml"},
       {"NO SYSTEMS RETURNED"},
       {}},
      {"managed OS, no row",
       [&](char** b, char* s, char* p) { processGetManagedOSInfoQuery(noNode.c_str(), b, s, p, "007E"); },
       {"SOAP RESPONSE = [<?xml"},
       {"NO OS AGENT RETURNED"},
       {"parseSoapResponseIntoArray failed"}},
      {"managed OS, fault",
       [](char** b, char* s, char* p) { processGetManagedOSInfoQuery(kFault.c_str(), b, s, p, "007E"); },
       {},
       {"parseSoapResponseIntoArray failed, retCode = [2]"},
       {"NO OS AGENT RETURNED"}},
      {"agent, fault",
       [](char** b, char* s, char* p) { processGetAgentManagedSystemInfoQuery(kFault.c_str(), b, s, p); },
       {"SOAP RESPONSE = [<SOAP-ENV:Envelope"},
       {"parseSoapResponseIntoArray failed, retCode = [2]", "NO AGENT RETURNED"},
       {}},
      {"agent, no row",
       [](char** b, char* s, char* p) {
         processGetAgentManagedSystemInfoQuery(response(kAgentColumns, {}).c_str(), b, s, p);
       },
       {},
       {"NO AGENT RETURNED"},
       {"parseSoapResponseIntoArray failed"}},
      {"systems by agent, two rows",
       [](char** b, char* s, char* p) {
         processGetSystemsManagedByAgent(response({"NODE"}, {{"A"}, {"B"}}).c_str(), b, s, p);
       },
       {"GET_SYSTEMS_MANAGED_BY_AGENT QUERY RESPONSE = [<?xml", "msn = [M]", "appending managed system [M]",
        "appending managed system [A]", "appending managed system [B]", "managed system list for [M] = [M, A, B]"},
       {},
       {"No managed systems returned"}},
      {"systems by agent, fault (detail only)",
       [](char** b, char* s, char* p) { processGetSystemsManagedByAgent(kFault.c_str(), b, s, p); },
       {"parseSoapResponseIntoArray failed, retCode = [2]", "No managed systems returned for [M]"},
       {},
       {"managed system list for"}},
      {"systems by agent, no row",
       [&](char** b, char* s, char* p) { processGetSystemsManagedByAgent(noNode.c_str(), b, s, p); },
       {"No managed systems returned for [M]"},
       {},
       {"managed system list for"}},
      {"existence, fault",
       [](char**, char*, char*) { doesEntityExist(kFault.c_str()); },
       {"RESPONSE = [<SOAP-ENV:Envelope", "freeing memory allocated for value array"},
       {"parseSoapResponseIntoArray failed!"},
       {}},
      {"existence, no row",
       [&](char**, char*, char*) { doesEntityExist(noNode.c_str()); },
       {"freeing memory allocated for value array"},
       {},
       {"parseSoapResponseIntoArray failed!"}},
      {"agent builder",
       [](char** b, char* s, char*) { setupGetAgentManagedSystemInfoQuery(b, s); },
       {"GET_AGENT_MANAGED_SYSTEM_INFO QUERY = [SELECT NODE, Q7ONLINE, VERSION FROM Q7SRV.INODESTS WHERE "
        "HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*' AND PRODUCT = 'UD']"},
       {},
       {}},
      {"node hostname builder",
       [](char** b, char* s, char* p) { setupGetNodeHostnameQuery(b, s, p); },
       {"GET_NODE_HOSTNAME QUERY = [SELECT HOSTADDR FROM Q7SRV.INODESTS WHERE NODE='web01:QA' AND (PRODUCT = "
        "'QA' OR PRODUCT = 'QB' OR PRODUCT = 'QC')]"},
       {},
       {}},
      // These three write no trace of their text.
      {"builders without a text trace",
       [](char** b, char* s, char* p) {
         // They run one after another into the same buffer; a single "SELECT" in the trace would
         // mean that one of them had logged its query.
         setupGetManagedSystemInfoQuery(b, s, p);
         setupGetSystemsManagedByAgent(b, s, "hub1");
         createDeployTableQuery(b, "'START'");
       },
       {},
       {},
       {"SELECT"}},
  };
  for (const Case& c : cases) {
    // Two runs per case, since a captured level shows only its own lines: checking both catches a
    // line written at the wrong level.
    for (const bool detailRun : {true, false}) {
      // The first run may have changed the record, as the managed-system case does by storing a
      // new product, so the second one starts from the same values again.
      initAgentInfoStruct();
      PUT(agent->msn, "M");
      PUT(agent->nodeId, "web01:QA");
      PUT(agent->hostname, "web01");
      // The agent builder's expected text has 'UD', so this lower-case value also shows that the
      // query gets it in upper case.
      PUT(agent->product, "ud");
      Buffer buf;
      char send = 'N';
      char processed = 'N';
      std::string lines;
      {
        tzntest::TraceCapture trace(detailRun ? "DETAIL" : "ERROR");
        c.run(buf.req(), &send, &processed);
        // Taken before the capture goes out of scope; lines is declared outside the block to
        // outlast it.
        lines = trace.text();
      }
      const std::string what = std::string(c.name) + (detailRun ? " (DETAIL run)" : " (ERROR run)");
      for (const std::string& line : c.detail) {
        // Compares presence with the run: in the DETAIL run the line must be there, in the ERROR
        // run it must not.
        EXPECT_EQ(detailRun, lines.find(line) != std::string::npos) << what << ": " << line << "\n" << lines;
      }
      for (const std::string& line : c.error) {
        EXPECT_EQ(!detailRun, lines.find(line) != std::string::npos) << what << ": " << line << "\n" << lines;
      }
      for (const std::string& line : c.absent) {
        EXPECT_EQ(std::string::npos, lines.find(line)) << what << ": " << line << "\n" << lines;
      }
    }
  }
  // Clears the query type left by the chaining case and the setup calls, which Agent does not
  // restore.
  m_currentQueryType = 0;
}

}  // namespace
