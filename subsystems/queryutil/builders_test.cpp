// Tests of the query builders: the exact texts, the refusal path, and what
// each text selects when run (XML decoded, "*" read as "%") on a small
// node-status and deployment database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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

// Points m_currentAgentInfo at a fresh record for the scope of a test.
class Agent {
 public:
  // The old pointer is saved first, and the global is redirected before the reset, because
  // initAgentInfoStruct works on whatever record the global points at.
  Agent() : saved_(m_currentAgentInfo) {
    m_currentAgentInfo = &record_;
    initAgentInfoStruct();
  }
  // Puts the earlier record back, so the global does not point into this object after the test's
  // scope ends.
  ~Agent() { m_currentAgentInfo = saved_; }
  // Gives the test the same record that the builders read through the global.
  AgentInfo& operator*() { return record_; }
  AgentInfo* operator->() { return &record_; }

 private:
  AgentInfo record_;
  AgentInfo* saved_;
};

// Copies at most width - 1 characters and terminates the field, cutting a longer value. strncpy
// fills the rest with zeros, so nothing of a longer earlier value stays behind. The width must be
// at least 1.
void put(char* field, std::size_t width, const char* value) {
  std::strncpy(field, value, width - 1);
  field[width - 1] = '\0';
}
// The field must be a true array: for a char pointer, sizeof would give the pointer's size instead
// of the field's width.
#define PUT(field, value) put((field), sizeof(field), (value))

// Lets one table name builders whose signatures differ; build() maps each value to its call.
enum class Builder { kMsi, kNodeHostname, kAgentMsi, kByAgent, kOsInfo, kDeploy };

// Rows fill these members by position and leave the rest "". So {"", "web01:QA"} sets nodeId
// alone, and {} describes a record just reset. Reordering the members would silently shift the
// rows' values.
struct Inputs {
  const char* msn = "";
  const char* nodeId = "";
  const char* hostname = "";
  const char* product = "";
  const char* arg = "";  // thruNode or command
};

// Runs one builder on a record holding in; returns its result (0 for the
// builders without one).
int build(Builder b, const Inputs& in, Buffer& buf, char* send, char* processed) {
  // Writes through the global pointer, so an Agent must be in scope. The four fields are written
  // on every call, also with "", which removes the values of the case before.
  PUT(m_currentAgentInfo->msn, in.msn);
  PUT(m_currentAgentInfo->nodeId, in.nodeId);
  PUT(m_currentAgentInfo->hostname, in.hostname);
  PUT(m_currentAgentInfo->product, in.product);
  switch (b) {
    case Builder::kMsi:
      return setupGetManagedSystemInfoQuery(buf.req(), send, processed);
    case Builder::kNodeHostname:
      return setupGetNodeHostnameQuery(buf.req(), send, processed);
    case Builder::kAgentMsi:
      setupGetAgentManagedSystemInfoQuery(buf.req(), send);
      return 0;
    case Builder::kByAgent:
      setupGetSystemsManagedByAgent(buf.req(), send, in.arg);
      return 0;
    case Builder::kOsInfo:
      buildManagedOSInfoQuery(buf.req(), send);
      return 0;
    case Builder::kDeploy:
      createDeployTableQuery(buf.req(), in.arg);
      return 0;
  }
  // Reached only for a value outside the enumeration; -1 then fails the check for 0 in the
  // exact-text test.
  return -1;
}

// Written out in full instead of being built from kOsAgentProductTypes, so a change to that list
// or to the clause's form shows up as a failed comparison.
const char* const kOsClause = " AND (PRODUCT = 'QA' OR PRODUCT = 'QB' OR PRODUCT = 'QC')";
// Builders that set a query type overwrite this value; the deployment builder and a refused build
// must leave it in place.
constexpr int kUntouched = 99;  // query type before each build

// Authorization must be recorded first, or the managed-system and node-hostname builders would
// write the refusal key instead of a query. The texts are compared whole, so spacing and escaping
// count. For example, the thruNode value ' OR '1'='1 has its four quotes doubled to '' OR
// ''1''=''1, and the enclosing quotes make it ''' OR ''1''=''1', a single literal.
TEST(QueryBuilderTest, ExactTexts) {
  recordUserAuthorization(1);
  Agent agent;
  struct Case {
    const char* name;
    Builder builder;
    Inputs in;
    std::string text;
    int queryType;
    // Expected send flag: 'N' for the deployment builder, which takes no flag to set, and 'Y' for
    // the others.
    char send;
  } cases[] = {
      {"managed system",
       Builder::kMsi,
       {"web01:QA"},
       "SELECT PRODUCT, HOSTADDR, Q7ONLINE, VERSION, RESERVED FROM Q7SRV.INODESTS WHERE NODE='web01:QA'",
       GET_MANAGED_SYSTEM_INFO,
       'Y'},
      {"managed system, reset record",
       Builder::kMsi,
       {},
       "SELECT PRODUCT, HOSTADDR, Q7ONLINE, VERSION, RESERVED FROM Q7SRV.INODESTS WHERE NODE=''",
       GET_MANAGED_SYSTEM_INFO,
       'Y'},
      {"managed system, quote and markup",
       Builder::kMsi,
       {"O'Brien & <co>"},
       "SELECT PRODUCT, HOSTADDR, Q7ONLINE, VERSION, RESERVED FROM Q7SRV.INODESTS WHERE NODE='O''Brien &amp; "
       "&lt;co&gt;'",
       GET_MANAGED_SYSTEM_INFO,
       'Y'},
      {"node hostname",
       Builder::kNodeHostname,
       {"", "web01:QA"},
       std::string("SELECT HOSTADDR FROM Q7SRV.INODESTS WHERE NODE='web01:QA'") + kOsClause,
       GET_NODE_HOSTNAME,
       'Y'},
      {"node hostname, reset record",
       Builder::kNodeHostname,
       {},
       std::string("SELECT HOSTADDR FROM Q7SRV.INODESTS WHERE NODE=''") + kOsClause,
       GET_NODE_HOSTNAME,
       'Y'},
      {"agent managed system",
       Builder::kAgentMsi,
       {"", "", "web01", "ud"},
       "SELECT NODE, Q7ONLINE, VERSION FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE "
       "'*&lt;NM&gt;web01&lt;/NM&gt;*' AND "
       "PRODUCT = 'UD'",
       GET_AGENT_MANAGED_SYSTEM_INFO,
       'Y'},
      {"agent managed system, escaped product keeps lower-case entities",
       Builder::kAgentMsi,
       {"", "", "o'h", "a&b'c"},
       "SELECT NODE, Q7ONLINE, VERSION FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;o''h&lt;/NM&gt;*' "
       "AND "
       "PRODUCT = 'A&amp;B''C'",
       GET_AGENT_MANAGED_SYSTEM_INFO,
       'Y'},
      {"agent managed system, reset record",
       Builder::kAgentMsi,
       {},
       "SELECT NODE, Q7ONLINE, VERSION FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;&lt;/NM&gt;*' AND "
       "PRODUCT = ''",
       GET_AGENT_MANAGED_SYSTEM_INFO,
       'Y'},
      {"systems by agent",
       Builder::kByAgent,
       {"", "", "", "", "web01:QA"},
       "SELECT NODE FROM Q7SRV.INODESTS WHERE THRUNODE='web01:QA'",
       GET_SYSTEMS_MANAGED_BY_AGENT,
       'Y'},
      {"systems by agent, injection attempt",
       Builder::kByAgent,
       {"", "", "", "", "' OR '1'='1"},
       "SELECT NODE FROM Q7SRV.INODESTS WHERE THRUNODE=''' OR ''1''=''1'",
       GET_SYSTEMS_MANAGED_BY_AGENT,
       'Y'},
      {"systems by agent, empty",
       Builder::kByAgent,
       {},
       "SELECT NODE FROM Q7SRV.INODESTS WHERE THRUNODE=''",
       GET_SYSTEMS_MANAGED_BY_AGENT,
       'Y'},
      {"managed OS",
       Builder::kOsInfo,
       {"", "", "web01"},
       std::string("SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*'") +
           kOsClause,
       GET_MANAGED_OS_INFO,
       'Y'},
      {"managed OS, reset record",
       Builder::kOsInfo,
       {},
       std::string("SELECT NODE FROM Q7SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;&lt;/NM&gt;*'") +
           kOsClause,
       GET_MANAGED_OS_INFO,
       'Y'},
      {"deploy table",
       Builder::kDeploy,
       {"db:web01:UD", "web01:QA", "", "UD", "'START'"},
       "SELECT RETVAL, RETMSGID, RETMSGPARM FROM TZN.TZNDPLY WHERE TARGETMSN = 'db:web01:UD' AND NODEID = "
       "'web01:QA' AND PRODUCT = 'UD' AND COMMAND = 'START'",
       kUntouched,
       'N'},
      {"deploy table, command only XML-escaped",
       Builder::kDeploy,
       {"O'B", "n", "", "p", "'it''s a<b&c'"},
       "SELECT RETVAL, RETMSGID, RETMSGPARM FROM TZN.TZNDPLY WHERE TARGETMSN = 'O''B' AND NODEID = 'n' AND "
       "PRODUCT = 'p' AND COMMAND = 'it''s a&lt;b&amp;c'",
       kUntouched,
       'N'},
      {"deploy table, reset record",
       Builder::kDeploy,
       {"", "", "", "", "'X'"},
       "SELECT RETVAL, RETMSGID, RETMSGPARM FROM TZN.TZNDPLY WHERE TARGETMSN = '' AND NODEID = '' AND "
       "PRODUCT = "
       "'' AND COMMAND = 'X'",
       kUntouched,
       'N'},
  };
  for (const Case& c : cases) {
    // The cases share one record, so each starts from a reset one.
    initAgentInfoStruct();
    Buffer buf;
    tzn::requestSet(buf.req(), "old text");  // a builder replaces it
    char send = 'N';
    char processed = 'N';
    m_currentQueryType = kUntouched;
    // 0 is the status of a granted build, and also what build() gives for builders that return
    // nothing.
    EXPECT_EQ(0, build(c.builder, c.in, buf, &send, &processed)) << c.name;
    EXPECT_EQ(c.text, buf.text()) << c.name;
    EXPECT_EQ(c.queryType, m_currentQueryType) << c.name;
    EXPECT_EQ(c.send, send) << c.name;
    EXPECT_EQ('N', processed) << c.name;
    // The upper-cased product goes into the text only.
    EXPECT_STREQ(c.in.product, agent->product) << c.name;
  }
  // The query type is global; resetting it keeps the last case's value out of later tests.
  m_currentQueryType = 0;
}

// The clause is added to what the buffer already holds, so the prefix must survive. The first code
// opens " AND (", later ones add " OR ", and the parenthesis closes only if a code was written;
// hence null, "" and ",,," add nothing. The parentheses matter because AND binds tighter than OR:
// without them, the later products would match whatever the WHERE clause before them says.
TEST(QueryBuilderTest, ProductClause) {
  struct Case {
    const char* name;
    const char* codes;
    const char* appended;
  } cases[] = {
      {"three codes", "QA,QB,QC", " AND (PRODUCT = 'QA' OR PRODUCT = 'QB' OR PRODUCT = 'QC')"},
      {"single code", "QA", " AND (PRODUCT = 'QA')"},
      {"empty list", "", ""},
      {"only commas", ",,,", ""},
      {"null list", nullptr, ""},
      {"empty pieces skipped", ",QA,,QB,", " AND (PRODUCT = 'QA' OR PRODUCT = 'QB')"},
      {"blank after comma kept", "QA, QB", " AND (PRODUCT = 'QA' OR PRODUCT = ' QB')"},
      {"codes escaped", "O'X,a<b", " AND (PRODUCT = 'O''X' OR PRODUCT = 'a&lt;b')"},
  };
  for (const Case& c : cases) {
    Buffer buf;
    tzn::requestSet(buf.req(), "SELECT X");
    appendProductTypesQuery(c.codes, buf.req());
    EXPECT_EQ(std::string("SELECT X") + c.appended, buf.text()) << c.name;
  }
}

// A refused build must leave the key in the buffer, set processed to tell the host to show it, and
// leave the send flag and the query type alone.
TEST(QueryBuilderTest, RefusedBuildsLeaveTheRefusalKeyAndNoQuery) {
  Agent agent;
  PUT(agent->msn, "web01:QA");
  PUT(agent->nodeId, "web01:QA");
  // This setting outlasts the test; the tests that need a grant record it themselves.
  recordUserAuthorization(0);
  // Set up before the builds, so the trace line of the refused node-hostname build is captured.
  tzntest::TraceCapture trace("DETAIL,ERROR");
  using BuildFn = int (*)(char**, char*, char*);
  struct Case {
    const char* name;
    // The two builders that check authorization share this signature, so a plain function pointer
    // can hold either.
    BuildFn fn;
  } cases[] = {{"node hostname", setupGetNodeHostnameQuery},
               {"managed system", setupGetManagedSystemInfoQuery}};
  for (const Case& c : cases) {
    Buffer buf;
    char send = 'N';
    char processed = 'N';
    m_currentQueryType = kUntouched;
    EXPECT_EQ(QUERY_REFUSED, c.fn(buf.req(), &send, &processed)) << c.name;
    EXPECT_EQ("001E@S", buf.text()) << c.name;
    EXPECT_EQ('Y', processed) << c.name;
    EXPECT_EQ('N', send) << c.name;
    EXPECT_EQ(kUntouched, m_currentQueryType) << c.name;
  }
  // The node-hostname builder's two branches meet before its trace line, so it traces the key on
  // refusal as well. The managed-system builder returns earlier and traces no text.
  EXPECT_NE(std::string::npos, trace.text().find("GET_NODE_HOSTNAME QUERY = [001E@S]")) << trace.text();
  m_currentQueryType = 0;
}

// --- the texts on a real database ---

struct NodeRow {
  const char* node;
  const char* product;
  // The host name stands between the NM markers, which is what the builders' LIKE pattern looks
  // for.
  const char* hostaddr;
  const char* online;
  const char* version;
  // The node through which this one is managed, matched by the systems-by-agent query.
  const char* thruNode;
};
// Rows are chosen so that dropping one condition changes a result. Three nodes share the host
// web01 and differ in product, web010 begins with web01 and so tests the closing marker, and two
// names hold a quote or markup characters to test the escaping.
const NodeRow kNodes[] = {
    {"web01:QA", "QA", "ip:#10.0.0.1[1918]<NM>web01</NM>", "Y", "06.30", "hub1"},
    {"db:web01:UD", "UD", "ip:#10.0.0.1[1920]<NM>web01</NM>", "Y", "06.20", "web01:QA"},
    {"x:web01:ZZ", "ZZ", "ip:#10.0.0.1[1921]<NM>web01</NM>", "Y", "01.00", "web01:QA"},
    {"web010:QB", "QB", "ip:#10.0.0.2[1918]<NM>web010</NM>", "N", "06.10", "hub1"},
    {"O'Brien:QC", "QC", "ip:#10.0.0.3[1918]<NM>O'Brien</NM>", "Y", "06.30", "hub2"},
    {"a<b&c:QA", "QA", "ip:#10.0.0.4[1918]<NM>a<b&c</NM>", "Y", "06.30", "hub2"},
};
struct DeployRow {
  // Stored as RETMSGID, which names the row in the results.
  const char* msgId;
  const char* msn;
  const char* nodeId;
  const char* product;
  const char* command;
};
// D1 and D2 differ only in their command, so the COMMAND condition alone tells them apart.
const DeployRow kDeploys[] = {
    {"D1", "db:web01:UD", "web01:QA", "UD", "START"},
    {"D2", "db:web01:UD", "web01:QA", "UD", "STOP"},
    {"D3", "O'Brien:QC", "O'Brien:QC", "QC", "START"},
    {"D4", "a<b&c:QA", "a<b&c:QA", "QA", "a<b&c"},
};

// The query text as the server reads it: XML entities decoded, the query
// language's "*" wildcard as SQL's "%".
std::string asSql(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoding is a single pass, so a decoded '&' is not read again: "&amp;lt;" becomes "&lt;" and
    // not "<". Here i moves on by 4 and the loop adds 1, which passes the five characters of the
    // entity; the other two branches do the same for four.
    if (text.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 4;
    } else if (text.compare(i, 4, "&lt;") == 0) {
      out += '<';
      i += 3;
    } else if (text.compare(i, 4, "&gt;") == 0) {
      out += '>';
      i += 3;
    } else {
      // Turns every '*' into '%', inside values too, so the names in the test rows must not
      // contain one.
      out += text[i] == '*' ? '%' : text[i];
    }
  }
  return out;
}

class Database {
 public:
  Database() {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db_));
    // The attached names act as schemas, so "Q7SRV.INODESTS" and "TZN.TZNDPLY" resolve just as the
    // builders write them. They must exist before the tables are created.
    exec("ATTACH DATABASE ':memory:' AS Q7SRV");
    exec("ATTACH DATABASE ':memory:' AS TZN");
    // SQLite's LIKE ignores the case of ASCII letters by default; with this setting, a host name
    // of the wrong case does not match.
    exec("PRAGMA case_sensitive_like = ON");
    // Columns without a type convert nothing, so a version such as "06.30" stays text.
    exec("CREATE TABLE Q7SRV.INODESTS (NODE, PRODUCT, HOSTADDR, Q7ONLINE, VERSION, RESERVED, THRUNODE)");
    exec("CREATE TABLE TZN.TZNDPLY (RETVAL, RETMSGID, RETMSGPARM, TARGETMSN, NODEID, PRODUCT, COMMAND)");
    for (const NodeRow& r : kNodes) {
      // Seven columns take six bound values, with RESERVED fixed as ''. Binding stores quotes and
      // markup exactly as they stand in the table, independent of the escaping under test.
      insert("INSERT INTO Q7SRV.INODESTS VALUES (?, ?, ?, ?, ?, '', ?)",
             {r.node, r.product, r.hostaddr, r.online, r.version, r.thruNode});
    }
    for (const DeployRow& r : kDeploys) {
      insert("INSERT INTO TZN.TZNDPLY VALUES (0, ?, '', ?, ?, ?, ?)",
             {r.msgId, r.msn, r.nodeId, r.product, r.command});
    }
  }
  // sqlite3_close refuses while a statement is still open, which is why the methods below finalize
  // theirs.
  ~Database() { sqlite3_close(db_); }

  // Runs the query; names each result row by its NODE, by the node whose
  // HOSTADDR it holds, or by its RETMSGID. Sorted.
  std::vector<std::string> selected(const std::string& sql, std::string* error) {
    std::vector<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    // On failure, the message goes to error and no names are returned. On success error is not
    // touched, so the caller must pass it in empty.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return names;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Stays "?" when no column identifies the row, so an unexpected row still shows up in the
      // comparison.
      std::string name = "?";
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const std::string column = sqlite3_column_name(stmt, i);
        const char* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // Copied at once, because SQLite's text pointer does not outlive the next step or the
        // finalize; an SQL NULL comes back as a null pointer and is read as "".
        const std::string v = value != nullptr ? value : "";
        // These columns name the row directly, so the search ends here even if a HOSTADDR came
        // earlier.
        if (column == "NODE" || column == "RETMSGID") {
          name = v;
          break;
        }
        if (column == "HOSTADDR") {
          // The node-hostname and managed-system queries select no NODE, so the row is traced back
          // through its address. This works because the addresses in kNodes are all different.
          for (const NodeRow& r : kNodes) {
            if (v == r.hostaddr) name = r.node;
          }
        }
      }
      names.push_back(name);
    }
    sqlite3_finalize(stmt);
    // The queries have no ORDER BY, so the rows' order is not fixed. Sorting goes by character
    // code: "O'Brien:QC" comes before "a<b&c:QA", since capitals precede small letters.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  void exec(const char* sql) {
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) << sql;
  }
  void insert(const char* sql, const std::vector<const char*>& values) {
    sqlite3_stmt* stmt = nullptr;
    // A failed assertion leaves this function only; it keeps the binding below from running on a
    // null statement, while the constructor carries on.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite counts parameters from 1. SQLITE_STATIC means the text is not copied, so it must
      // live until the statement has run; the string literals in the row tables do.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i], -1, SQLITE_STATIC);
    }
    // An INSERT yields no rows, so success is DONE and not ROW.
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
    sqlite3_finalize(stmt);
  }
  sqlite3* db_ = nullptr;
};

// Runs the generated texts instead of comparing them, so it checks what they mean. Host "web0"
// selects nothing because its pattern %<NM>web0</NM>% needs the closing marker right after the 0,
// where the rows have "web01" or "web010". Node "db:web01:UD" exists but is no node-hostname
// result, as UD is not in the product clause. A value full of quotes stays one literal that equals
// no stored name.
TEST(QueryBuilderTest, TextsSelectExactlyTheIntendedRows) {
  recordUserAuthorization(1);
  Agent agent;
  // One database serves all the cases, since the queries only read it.
  Database db;
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Builder builder;
    Inputs in;
    // Expected names in the order selected() sorts them; an empty list means that the query runs
    // but matches nothing.
    Names rows;  // sorted
  } cases[] = {
      {"managed system", Builder::kMsi, {"web01:QA"}, {"web01:QA"}},
      {"managed system with a quote", Builder::kMsi, {"O'Brien:QC"}, {"O'Brien:QC"}},
      {"managed system with markup", Builder::kMsi, {"a<b&c:QA"}, {"a<b&c:QA"}},
      {"managed system, injection", Builder::kMsi, {"' OR '1'='1"}, {}},
      {"managed system, appended injection", Builder::kMsi, {"web01:QA' OR '1'='1"}, {}},
      {"managed system, reset record", Builder::kMsi, {}, {}},
      {"node hostname", Builder::kNodeHostname, {"", "web01:QA"}, {"web01:QA"}},
      {"node hostname of a non-OS agent", Builder::kNodeHostname, {"", "db:web01:UD"}, {}},
      {"node hostname, injection", Builder::kNodeHostname, {"", "x' OR PRODUCT='UD"}, {}},
      {"managed OS", Builder::kOsInfo, {"", "", "web01"}, {"web01:QA"}},
      {"managed OS, host with a quote", Builder::kOsInfo, {"", "", "O'Brien"}, {"O'Brien:QC"}},
      {"managed OS, host with markup", Builder::kOsInfo, {"", "", "a<b&c"}, {"a<b&c:QA"}},
      {"managed OS, host name prefix", Builder::kOsInfo, {"", "", "web0"}, {}},
      {"managed OS, injection", Builder::kOsInfo, {"", "", "' OR '1'='1"}, {}},
      {"agent managed system", Builder::kAgentMsi, {"", "", "web01", "ud"}, {"db:web01:UD"}},
      {"agent managed system, injection", Builder::kAgentMsi, {"", "", "web01", "ud' OR '1'='1"}, {}},
      {"systems by agent", Builder::kByAgent, {"", "", "", "", "web01:QA"}, {"db:web01:UD", "x:web01:ZZ"}},
      {"systems by agent, awkward names",
       Builder::kByAgent,
       {"", "", "", "", "hub2"},
       {"O'Brien:QC", "a<b&c:QA"}},
      {"systems by agent, injection", Builder::kByAgent, {"", "", "", "", "' OR '1'='1"}, {}},
      {"deploy table", Builder::kDeploy, {"db:web01:UD", "web01:QA", "", "UD", "'START'"}, {"D1"}},
      {"deploy table with quotes",
       Builder::kDeploy,
       {"O'Brien:QC", "O'Brien:QC", "", "QC", "'START'"},
       {"D3"}},
      {"deploy table with markup", Builder::kDeploy, {"a<b&c:QA", "a<b&c:QA", "", "QA", "'a<b&c'"}, {"D4"}},
      {"deploy table, injection", Builder::kDeploy, {"' OR '1'='1", "web01:QA", "", "UD", "'START'"}, {}},
  };
  for (const Case& c : cases) {
    initAgentInfoStruct();
    Buffer buf;
    char send = 'N';
    char processed = 'N';
    // The status is not checked here: a refusal would leave the key in the buffer, which is not
    // valid SQL and fails when prepared.
    build(c.builder, c.in, buf, &send, &processed);
    std::string error;
    const std::string sql = asSql(buf.text());
    EXPECT_EQ(c.rows, db.selected(sql, &error)) << c.name << ": " << sql;
    // Checked after selected() has run, because a query that fails to prepare also gives no rows
    // and would otherwise pass in the cases that expect none.
    EXPECT_EQ("", error) << c.name << ": " << sql;
  }
  m_currentQueryType = 0;
}

}  // namespace
