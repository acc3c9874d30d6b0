// Tests of the plain-text output and the deployment messages, with
// recording doubles of the host's output services (defined here, they take
// the place of the host's own), and of the deployment catalogue they name.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

// Replaces the host's two output services with doubles that append each call to a global list,
// then checks what the console functions handed over. The doubles copy every string during the
// call, because the callers release their arrays as soon as it returns. A test that reads a list
// clears it first, since the lists outlive a single test. The last test leaves the doubles aside
// and reads the deployment catalogue itself, checking its message numbers and parameter marks.
struct CliCall {
  std::string msgId;
  bool nullParams = false;
  std::vector<std::string> params;
  std::string catalog;
  int count = -1;
};
std::vector<CliCall> g_cliCalls;

// The -1 defaults match none of the numbers the tests expect, so an argument that was not recorded
// shows up.
struct OutputCall {
  std::string text;
  int selector = -1;
  int one = -1;
  int one2 = -1;
  std::string fill;
  int zero = -1;
};
std::vector<OutputCall> g_outputCalls;

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage to be the function
// displayDeploymentErrorMessage calls.
void displayCliXmlMsg(const char* msgId, char** params, const char* catalogFile, int count) {
  CliCall call;
  call.msgId = msgId != nullptr ? msgId : "(null)";
  call.nullParams = params == nullptr;
  // params is null when the list gave no field, so it is tested before any entry is read.
  for (int i = 0; params != nullptr && i < count; ++i) call.params.push_back(params[i]);
  call.catalog = catalogFile != nullptr ? catalogFile : "(null)";
  call.count = count;
  g_cliCalls.push_back(call);
}

void vOutputResourceData(char*** texts, int selector, int one, int one2, char*** fill, int zero) {
  OutputCall call;
  // texts points to the caller's array pointer; the array has a single entry, so only index 0 may
  // be read.
  call.text = (*texts)[0];
  call.selector = selector;
  call.one = one;
  call.one2 = one2;
  call.fill = (*fill)[0];
  call.zero = zero;
  g_outputCalls.push_back(call);
}

namespace {

TEST(PlainOutputTest, PassesACopyOfTheTextAndABlankFill) {
  g_outputCalls.clear();
  displayUnindentedMessage("  Deployment status:\n\tdone", 0);
  displayUnindentedMessage("to the other stream", 2);
  displayUnindentedMessage(nullptr, 0);
  ASSERT_EQ(3u, g_outputCalls.size());
  const OutputCall& first = g_outputCalls[0];
  EXPECT_EQ("  Deployment status:\n\tdone", first.text);
  EXPECT_EQ(0, first.selector);
  EXPECT_EQ(1, first.one);
  EXPECT_EQ(1, first.one2);
  EXPECT_EQ(" ", first.fill);
  EXPECT_EQ(0, first.zero);
  EXPECT_EQ(2, g_outputCalls[1].selector);
  // A null text still makes a call, with an empty string in its place.
  EXPECT_EQ("", g_outputCalls[2].text);
}

// With "UD,,web01" the comma that ends UD becomes a terminator, while the second one is only
// skipped and stays in the buffer. With seven fields the loop stops after five, so "6,7" is left
// unsplit.
TEST(DeploymentMessageTest, ListsSplitInPlaceIntoAtMostFiveParameters) {
  struct Case {
    const char* name;
    const char* list;  // null: no list
    std::vector<std::string> params;
    // Built with an explicit length, since the embedded terminators would otherwise end the string
    // early. The seven-field literal is written in pieces because "\02" would be read as one octal
    // escape.
    std::string after;  // the list's bytes afterwards, up to its old length
  } cases[] = {
      {"two values", "UD,web01", {"UD", "web01"}, std::string("UD\0web01", 8)},
      {"empty field between values", "UD,,web01", {"UD", "web01"}, std::string("UD\0,web01", 9)},
      {"seven fields",
       "1,2,3,4,5,6,7",
       {"1", "2", "3", "4", "5"},
       std::string("1\0"
                   "2\0"
                   "3\0"
                   "4\0"
                   "5\0"
                   "6,7",
                   13)},
      {"leading and trailing commas", ",a,", {"a"}, std::string(",a\0", 3)},
      {"blanks are kept", " a , b", {" a ", " b"}, std::string(" a \0 b", 6)},
      {"empty list", "", {}, ""},
      {"only commas", ",,,", {}, ",,,"},
      {"no list", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    g_cliCalls.clear();
    std::vector<char> list;
    // The split writes into the list, so each case gets a writable copy; the + 1 takes the
    // terminator along, without which nextField would run past the end.
    if (c.list != nullptr) list.assign(c.list, c.list + std::strlen(c.list) + 1);
    displayDeploymentErrorMessage("901E", c.list != nullptr ? list.data() : nullptr);
    ASSERT_EQ(1u, g_cliCalls.size()) << c.name;
    const CliCall& call = g_cliCalls[0];
    EXPECT_EQ("901E", call.msgId) << c.name;
    EXPECT_EQ("tzn_ctrl_msg.xml", call.catalog) << c.name;
    EXPECT_EQ(static_cast<int>(c.params.size()), call.count) << c.name;
    // With no parameters the array pointer itself is null, not an array of zero entries.
    EXPECT_EQ(c.params.empty(), call.nullParams) << c.name;
    EXPECT_EQ(c.params, call.params) << c.name;
    if (c.list != nullptr) {
      // The size less one leaves out the final terminator but keeps those written over commas.
      EXPECT_EQ(c.after, std::string(list.data(), list.size() - 1)) << c.name;
    }
  }
}

TEST(DeploymentMessageTest, EachParameterTakenIsTraced) {
  // Must exist before the call, whose trace lines it collects.
  tzntest::TraceCapture capture("DETAIL");
  char list[] = "UD,,web01,3,4,5,6";
  displayDeploymentErrorMessage("905E", list);
  const std::string lines = capture.text();
  for (const char* line :
       {"param 1 = [UD]", "param 2 = [web01]", "param 3 = [3]", "param 4 = [4]", "param 5 = [5]"}) {
    EXPECT_NE(std::string::npos, lines.find(line)) << line << "\n" << lines;
  }
  // The list holds six non-empty fields, so this shows that the sixth is not taken.
  EXPECT_EQ(std::string::npos, lines.find("param 6")) << lines;
}

// The messages the tests name exist in the catalogue, and no message places
// a parameter beyond the five it can be given.
TEST(DeploymentMessageTest, CatalogueHoldsTheMessages) {
  // The folder comes from the environment; without the variable the test fails here instead of
  // building a path from null.
  const char* folder = std::getenv("TAVREN_CATALOGS");
  ASSERT_NE(nullptr, folder);
  const std::string path = std::string(folder) + "/tzn_ctrl_msg.xml";
  xmlDocPtr doc =
      xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(nullptr, doc) << path;
  std::vector<std::string> numbers;
  for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n != nullptr; n = n->next) {
    // The root's children also include text nodes for the white space between elements, so those
    // are passed over.
    if (n->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(n->name), "message") != 0)
      continue;
    // xmlGetProp returns null when the attribute is absent, and otherwise an allocated string, as
    // xmlNodeGetContent does; both are copied into std::string before xmlFree.
    xmlChar* number = xmlGetProp(n, reinterpret_cast<const xmlChar*>("number"));
    xmlChar* content = xmlNodeGetContent(n);
    const std::string id = number != nullptr ? reinterpret_cast<const char*>(number) : "";
    const std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    numbers.push_back(id);
    EXPECT_FALSE(text.empty()) << id;
    // Stepping by two passes the whole mark, so the second sign of "%%" is not taken for the start
    // of another. In "100%% of %1" the search finds index 3, resumes at 5 and finds index 9. A
    // percent sign at the very end reads as '\0' and fails the check.
    for (std::size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 2)) {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      EXPECT_TRUE(next == '%' || (next >= '1' && next <= '5')) << id << ": " << text;
    }
    xmlFree(number);
    xmlFree(content);
  }
  xmlFreeDoc(doc);
  for (const char* id : {"901E", "902E", "903E", "904I", "905E", "906E"}) {
    EXPECT_NE(numbers.end(), std::find(numbers.begin(), numbers.end(), id)) << id;
  }
}

}  // namespace
