// Tests of the query services: the response format, the refusals of
// malformed and hostile documents, the child-value search and the
// session's authorization.
#include "tzn/soap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The envelope without the XML declaration (so a DOCTYPE can go before it).
std::string bareEnvelope(const std::string& body) {
  // Declares both prefixes the tests use, SOAP-ENV and xsi, so that a body can carry an attribute
  // such as xsi:nil without declaring it itself.
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "  <SOAP-ENV:Body>\n" +
         body + "\n  </SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
}

// An XML declaration may stand only at the very start of a document, so it is added here,
// outermost, and bareEnvelope() leaves it out.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + bareEnvelope(body);
}

// attrs is pasted directly behind the element name, so it must bring its own leading space, as in
// " truncated=\"true\"". rows goes in unescaped and may be any markup, which the malformed cases
// rely on.
std::string result(const std::string& rows, const std::string& attrs = "") {
  return envelope("<QueryResult" + attrs + ">" + rows + "</QueryResult>");
}

// The outcome of one parse, with the array copied out and released.
struct Parsed {
  // The -1 values are placeholders that parse() overwrites; -1 can never be a row count.
  int rc = -1;
  int rows = -1;
  bool valuesNull = true;
  std::vector<std::string> cells;  // "(null)" for a null entry
};

// Runs the array parser and takes over what it allocated, so tests compare plain strings and have
// nothing to release. columns must be the count handed to the parser, because the array carries
// neither a length nor an end marker.
Parsed parse(const std::string& response, int columns) {
  Parsed p;
  char** values = nullptr;
  int rows = 0;
  p.rc = parseSoapResponseIntoArray(response.c_str(), &rows, columns, &values);
  p.rows = rows;
  p.valuesNull = values == nullptr;
  if (values != nullptr) {
    // Entries are row-major: with 3 columns, row 1, column 2 (both from 0) is entry 1 * 3 + 2 = 5.
    // Each non-null entry is its own malloc block, so the entries are freed before the array that
    // points to them.
    for (int i = 0; i < rows * columns; ++i) {
      p.cells.push_back(values[i] != nullptr ? values[i] : "(null)");
      std::free(values[i]);
    }
    std::free(values);
  }
  return p;
}

// Covers the three cell outcomes side by side: text with references and CDATA decoded, a null
// entry for nil="true", and an empty string for an element without content. The line breaks and
// the comment between rows must not count as rows, and blanks inside a cell must survive.
TEST(SoapParseTest, RowsComeBackRowMajorWithDecodedTextNullAndEmptyCells) {
  const std::string response = result(
      "\n<ROW><NODE>web01:QA</NODE><Q7ONLINE>Y</Q7ONLINE><HOSTADDR>ip:#10.0.0.1[1918]&lt;NM&gt;web01&lt;/"
      "NM&gt;"
      "</HOSTADDR></ROW>\n"
      "<!-- second row -->\n"
      "<ROW><NODE>a&lt;b&amp;c</NODE><Q7ONLINE xsi:nil=\"true\"/><HOSTADDR><![CDATA[x<y]]></HOSTADDR></ROW>\n"
      "<ROW><NODE> spaced </NODE><Q7ONLINE></Q7ONLINE><HOSTADDR>&#65;</HOSTADDR></ROW>\n");
  const Parsed p = parse(response, 3);
  ASSERT_EQ(SOAP_OK, p.rc);
  ASSERT_EQ(3, p.rows);
  const std::vector<std::string> expected = {
      "web01:QA", "Y",      "ip:#10.0.0.1[1918]<NM>web01</NM>",  // row 0
      "a<b&c",    "(null)", "x<y",                               // row 1
      " spaced ", "",       "A"};                                // row 2
  EXPECT_EQ(expected, p.cells);
  // Row 2, column 3 of a three-column result is entry 5.
  EXPECT_EQ("x<y", p.cells[5]);
}

// A result without rows is a success with no array at all, so callers must not take null values
// for a failure. The column count is checked per row, hence any valid count passes here.
TEST(SoapParseTest, EmptyAndTruncatedResults) {
  Parsed p = parse(result(""), 1);
  EXPECT_EQ(SOAP_OK, p.rc);
  EXPECT_EQ(0, p.rows);
  EXPECT_TRUE(p.valuesNull);

  p = parse(envelope("<QueryResult/>"), 2);
  EXPECT_EQ(SOAP_OK, p.rc);
  EXPECT_EQ(0, p.rows);

  // Truncation changes only the return code; the rows that did arrive are still handed over and
  // must be freed as usual.
  p = parse(result("<ROW><NODE>a</NODE></ROW><ROW><NODE>b</NODE></ROW>", " truncated=\"true\""), 1);
  EXPECT_EQ(SOAP_PARTIAL, p.rc);
  EXPECT_EQ(2, p.rows);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), p.cells);

  // A header before the body is ignored.
  p = parse(
      "<Envelope><Header><x/></Header><Body><QueryResult><ROW><N>z</N></ROW></QueryResult></Body>"
      "</Envelope>",
      1);
  EXPECT_EQ(SOAP_OK, p.rc);
  EXPECT_EQ((std::vector<std::string>{"z"}), p.cells);
}

std::string deeplyNested(int depth);

// Envelope is level 1 and Header level 2, so 60 nested elements reach level 62, within the limit
// of 64. The refused case with 100 reaches 102.
TEST(SoapParseTest, NestingBelowTheLimitIsAccepted) {
  const Parsed p =
      parse("<Envelope><Header>" + deeplyNested(60) +
                "</Header><Body><QueryResult><ROW><N>z</N></ROW></QueryResult></Body></Envelope>",
            1);
  EXPECT_EQ(SOAP_OK, p.rc);
  EXPECT_EQ(1, p.rows);
}

std::string deeplyNested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<d>";
  for (int i = 0; i < depth; ++i) s += "</d>";
  return s;
}

TEST(SoapParseTest, RefusedDocumentsAllocateNothing) {
  const std::string row = "<ROW><NODE>a</NODE></ROW>";
  std::string manyRows = "<QueryResult>";
  // One row more than kMaxRows. At 15 bytes a row this is about 1.5 million bytes, well under the
  // 4 MiB size limit, so it is the row limit that refuses it.
  for (int i = 0; i < 100001; ++i) manyRows += "<ROW><N/></ROW>";
  manyRows += "</QueryResult>";
  // The comment alone fills the 4 MiB allowance and the envelope pushes the text past it. The row
  // is valid and comments are ignorable, so size is the only ground for refusal.
  const std::string oversize = result(row + "<!--" + std::string(4u * 1024u * 1024u, 'x') + "-->");
  struct Case {
    const char* name;
    std::string response;
    int columns;
    int rc;
  } cases[] = {
      {"not XML", "this is not xml", 1, SOAP_E_MALFORMED},
      {"empty text", "", 1, SOAP_E_MALFORMED},
      {"unclosed element", "<Envelope><Body><QueryResult><ROW><NODE>a</NODE></ROW>", 1, SOAP_E_MALFORMED},
      {"no envelope", "<Body><QueryResult>" + row + "</QueryResult></Body>", 1, SOAP_E_MALFORMED},
      {"no body", "<Envelope><QueryResult>" + row + "</QueryResult></Envelope>", 1, SOAP_E_MALFORMED},
      {"body without result", envelope("<Other/>"), 1, SOAP_E_MALFORMED},
      {"two results", envelope("<QueryResult/><QueryResult/>"), 1, SOAP_E_MALFORMED},
      {"text beside the rows", result("stray" + row), 1, SOAP_E_MALFORMED},
      {"element that is not a row", result("<ITEM><NODE>a</NODE></ITEM>"), 1, SOAP_E_MALFORMED},
      {"markup inside a cell", result("<ROW><NODE><NM>a</NM></NODE></ROW>"), 1, SOAP_E_MALFORMED},
      {"fault",
       envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>no table</faultstring>"
                "</SOAP-ENV:Fault>"),
       1, SOAP_E_FAULT},
      {"too few columns", result(row), 2, SOAP_E_COLUMNS},
      {"too many columns", result("<ROW><A>1</A><B>2</B><C>3</C></ROW>"), 2, SOAP_E_COLUMNS},
      {"second row short", result("<ROW><A>1</A><B>2</B></ROW><ROW><A>1</A></ROW>"), 2, SOAP_E_COLUMNS},
      {"internal entities (expansion bomb)",
       "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;\">]>" +
           bareEnvelope("<QueryResult><ROW><N>&c;</N></ROW></QueryResult>"),
       1, SOAP_E_MALFORMED},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<Envelope><Body><QueryResult><ROW><N>&x;</N></ROW></QueryResult></Body></Envelope>",
       1, SOAP_E_MALFORMED},
      {"external DTD", "<!DOCTYPE Envelope SYSTEM \"/etc/passwd\"><Envelope/>", 1, SOAP_E_MALFORMED},
      {"deep nesting in a header",
       "<Envelope><Header>" + deeplyNested(100) +
           "</Header><Body><QueryResult/>"
           "</Body></Envelope>",
       1, SOAP_E_MALFORMED},
      {"huge nesting", "<Envelope>" + deeplyNested(200000) + "</Envelope>", 1, SOAP_E_MALFORMED},
      {"over the size limit", oversize, 1, SOAP_E_MALFORMED},
      {"over the row limit", envelope(manyRows), 1, SOAP_E_MALFORMED},
      {"no columns", result(row), 0, SOAP_E_ARGUMENT},
  };
  // Rows read before an error must not leak out: in "second row short" the first row parses, yet
  // the count stays 0, because the parser builds the caller's array only after every row has
  // passed.
  for (const Case& c : cases) {
    const Parsed p = parse(c.response, c.columns);
    EXPECT_EQ(c.rc, p.rc) << c.name;
    EXPECT_EQ(0, p.rows) << c.name;
    EXPECT_TRUE(p.valuesNull) << c.name;
  }
  // parse() starts its count at 0, so only this nonzero start shows that the parser resets the
  // count, even when it rejects its arguments.
  int rows = 7;
  char** values = nullptr;
  EXPECT_EQ(SOAP_E_ARGUMENT, parseSoapResponseIntoArray(nullptr, &rows, 1, &values));
  EXPECT_EQ(0, rows);
  EXPECT_EQ(SOAP_E_ARGUMENT, parseSoapResponseIntoArray(result(row).c_str(), nullptr, 1, &values));
}

// An external entity or DTD on a listening local port must never make the
// parser connect.
TEST(SoapParseTest, NoNetworkAccessForExternalReferences) {
  // Non-blocking, so that the accept() at the end returns at once when nobody has connected
  // instead of hanging the test.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the kernel choose a free one; getsockname() below
  // reads it back for the URL.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  const std::string responses[] = {
      "<!DOCTYPE Envelope SYSTEM \"" + url + "\"><Envelope><Body><QueryResult/></Body></Envelope>",
      "<!DOCTYPE Envelope [<!ENTITY x SYSTEM \"" + url +
          "\">]><Envelope><Body><QueryResult><ROW><N>&x;</N></ROW></QueryResult></Body></Envelope>",
  };
  // Both parsers get each document, and any refusal will do; what matters is that no connection is
  // made.
  for (const std::string& r : responses) {
    EXPECT_NE(SOAP_OK, parse(r, 1).rc) << r;
    char* value = nullptr;
    EXPECT_NE(SOAP_OK, parseChildValueFromSoapResponse("N", "NM", r.c_str(), &value)) << r;
    EXPECT_EQ(nullptr, value);
  }
  // The kernel queues connections on a listening socket before they are accepted, so checking once
  // after all the parsing catches any made earlier. errno is saved at once because later calls may
  // change it.
  const int accepted = accept(listener, nullptr, nullptr);
  const int acceptErrno = errno;
  EXPECT_EQ(-1, accepted);
  EXPECT_TRUE(acceptErrno == EAGAIN || acceptErrno == EWOULDBLOCK) << acceptErrno;
  if (accepted >= 0) close(accepted);
  close(listener);
}

TEST(SoapChildValueTest, FindsTheChildOfTheFirstElement) {
  const std::string twoRows = result(
      "<ROW><HOSTADDR>ip:#10.0.0.1[1918]&lt;NM&gt;web01&lt;/NM&gt;&lt;P&gt;1&lt;/P&gt;</HOSTADDR></ROW>"
      "<ROW><HOSTADDR>&lt;NM&gt;web02&lt;/NM&gt;</HOSTADDR></ROW>");
  // SOAP_OK with a null value means nothing was found, while an empty string means the markers
  // were there with nothing between them. In the stray marker case the text is "</NM><NM>b</NM>";
  // the closing marker is searched for from offset 9, behind the opening one, so the one at 0 is
  // passed over.
  struct Case {
    const char* name;
    std::string response;
    int rc;
    const char* value;  // null: no value
  } cases[] = {
      {"first of two rows", twoRows, SOAP_OK, "web01"},
      {"empty name", result("<ROW><HOSTADDR>&lt;NM&gt;&lt;/NM&gt;</HOSTADDR></ROW>"), SOAP_OK, ""},
      {"closing marker after a stray one",
       result("<ROW><HOSTADDR>&lt;/NM&gt;&lt;NM&gt;b&lt;/NM&gt;</HOSTADDR></ROW>"), SOAP_OK, "b"},
      {"no markers", result("<ROW><HOSTADDR>ip:#10.0.0.1</HOSTADDR></ROW>"), SOAP_OK, nullptr},
      {"no closing marker", result("<ROW><HOSTADDR>&lt;NM&gt;web01</HOSTADDR></ROW>"), SOAP_OK, nullptr},
      {"no such element", result("<ROW><NODE>&lt;NM&gt;x&lt;/NM&gt;</NODE></ROW>"), SOAP_OK, nullptr},
      {"no rows", result(""), SOAP_OK, nullptr},
      {"fault", envelope("<Fault><faultstring>down</faultstring></Fault>"), SOAP_E_FAULT, nullptr},
      {"malformed", "<Envelope><Body>", SOAP_E_MALFORMED, nullptr},
      {"entity",
       "<!DOCTYPE Envelope [<!ENTITY h \"&lt;NM&gt;evil&lt;/NM&gt;\">]>" +
           bareEnvelope("<QueryResult><ROW><HOSTADDR>&h;</HOSTADDR></ROW></QueryResult>"),
       SOAP_E_MALFORMED, nullptr},
  };
  for (const Case& c : cases) {
    char sentinel = 0;
    char* value = &sentinel;  // the call must reset it
    const int rc = parseChildValueFromSoapResponse("HOSTADDR", "NM", c.response.c_str(), &value);
    EXPECT_EQ(c.rc, rc) << c.name;
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, value) << c.name;
    } else {
      ASSERT_NE(nullptr, value) << c.name;
      EXPECT_STREQ(c.value, value) << c.name;
    }
    // A found value is a malloc block owned by the caller, and freeing null does nothing. The
    // sentinel lives on the stack, so it must not reach free() if the call left the pointer
    // untouched.
    if (value != &sentinel) std::free(value);
  }
}

// The flag is global to the process and starts at 0, so the first check holds only while no
// earlier test has recorded a session. The test ends by recording 0 again, which leaves the flag
// as it was found.
TEST(SoapAuthorizationTest, RefusesUntilASessionIsRecorded) {
  EXPECT_EQ(0, getUserAuthorization());
  recordUserAuthorization(1);
  EXPECT_NE(0, getUserAuthorization());
  recordUserAuthorization(0);
  EXPECT_EQ(0, getUserAuthorization());
}

}  // namespace
