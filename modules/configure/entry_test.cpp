// Tests of the entry function's protocol with the host: the one-shot guard,
// the flags and the buffer after each kind of outcome, null host pointers,
// and the command-line trace with its masking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "configure/configure.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

// The configure run, scripted: records that it ran and ends with the
// status (and key) the test asks for.
namespace {
// Shared between the tests and the stub below, whose fixed signature leaves no other way to pass a
// script in; SetUp resets all three before each test.
int g_runCalls = 0;
int g_runStatus = 0;
const char* g_runKey = nullptr;
}  // namespace

// Stands in for the real run. The entry calls it only when the host is idle and parseCommandLine
// returned STATUS_OK, so g_runCalls also shows whether the words were accepted. With g_runKey null
// the request buffer stays as the entry left it.
int runConfigure(RunState& state, char** pSelectRequest) {
  ++g_runCalls;
  if (g_runKey != nullptr) tzn::requestSet(pSelectRequest, g_runKey);
  state.retVal = g_runStatus;
  return state.retVal;
}

namespace {

// Builds a host-style argument vector from the words under test. The two leading words fill
// indexes 0 and 1, which the entry's trace skips, and the closing null pointer is not counted by
// argc().
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& words) : words_{"tavren", "configureportalserver"} {
    words_.insert(words_.end(), words.begin(), words.end());
    // Pointers are taken only once words_ is complete, since a later insertion could move the
    // strings. A copied Argv would still point into the original's words.
    for (std::string& w : words_) ptrs_.push_back(&w[0]);
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// One call as the host makes it, with the flags and the buffer it leaves.
struct Call {
  // Declared before bufferPtr, which is initialised from it; members are initialised in
  // declaration order. Copying a Call would leave the copy's bufferPtr on the original's buffer.
  std::vector<char> buffer = std::vector<char>(TZN_REQUEST_CAPACITY, '\0');
  char* bufferPtr = buffer.data();
  int currentRequest = 0;
  char processed = 'N';
  char sendSoapReq = 'N';
  int status = -1;

  int run(const std::vector<std::string>& words) {
    Argv args(words);
    status = configureportalserver(args.argc(), args.argv(), &bufferPtr, nullptr, 0, &currentRequest,
                                   &processed, &sendSoapReq);
    return status;
  }
  std::string key() const { return buffer.data(); }
};

// m_currentQueryType is global state that the entry reads for its guard. A value left nonzero
// would make later calls skip parsing and the run, so it is cleared on both sides of each test.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runCalls = 0;
    g_runStatus = 0;
    g_runKey = nullptr;
    m_currentQueryType = 0;
  }
  void TearDown() override { m_currentQueryType = 0; }
};

// Either a nonzero current request or a nonzero query type is enough to skip the run. The buffer
// is emptied before that check, so the pending text disappears even though nothing else is done.
TEST_F(EntryTest, GuardEmptiesTheBufferAndLeavesProcessedAlone) {
  struct Case {
    int currentRequest;
    int queryType;
    char processedBefore;
    // The closing step runs for guarded calls too: with status still 0, a processed flag already
    // 'Y' turns '?' into 'N', while 'N' leaves '?' in place.
    char sendSoapReqAfter;
  } cases[] = {
      {1, 0, 'N', '?'},
      {0, 3, 'N', '?'},
      {7, 0, 'Y', 'N'},
      {0, 5, 'Y', 'N'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("currentRequest " + std::to_string(c.currentRequest) + ", query type " +
                 std::to_string(c.queryType) + ", processed " + c.processedBefore);
    g_runCalls = 0;
    m_currentQueryType = c.queryType;
    Call call;
    std::snprintf(call.bufferPtr, TZN_REQUEST_CAPACITY, "SELECT pending");
    call.currentRequest = c.currentRequest;
    call.processed = c.processedBefore;
    // The entry writes only 'N' here, so '?' tells an untouched flag from one that was set.
    call.sendSoapReq = '?';
    // No -s: the words would be an option error if they were looked at.
    EXPECT_EQ(0, call.run({"-p", "=bad"}));
    EXPECT_EQ("", call.key());
    EXPECT_EQ(c.processedBefore, call.processed);
    EXPECT_EQ(c.sendSoapReqAfter, call.sendSoapReq);
    EXPECT_EQ(0, g_runCalls);
  }
}

// Processed becomes 'Y' in every row, failures included, because the entry sets it after parsing
// whatever the status. Only status 0 also sets sendSoapReq to 'N'.
TEST_F(EntryTest, FlagsAndBufferAfterEachOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int runStatus;
    const char* runKey;
    int status;
    char sendSoapReq;  // '?' is what the host passed
    const char* key;
    // Stays 0 where parsing fails: the malformed property returns 6 from the parser, and the
    // scripted runStatus of 0 is never used.
    int runCalls;
  } cases[] = {
      {"success", {"-s", "ds", "-r"}, 0, nullptr, 0, 'N', "", 1},
      {"no words at all", {}, 0, nullptr, 1, '?', "003E@S", 0},
      {"option error", {"-p", "A=1"}, 0, nullptr, 1, '?', "003E@S", 0},
      {"malformed property", {"-s", "ds", "-p", "=x"}, 0, nullptr, 6, '?', "021E@S@1@=x", 0},
      {"run failure keeps its key", {"-s", "ds", "-r"}, 8, "018E@S@1@TAVRENHOME", 8, '?',
       "018E@S@1@TAVRENHOME", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_runCalls = 0;
    g_runStatus = c.runStatus;
    g_runKey = c.runKey;
    Call call;
    // In the success row the stub writes no key, so the expected empty buffer proves that the
    // entry cleared this text itself.
    std::snprintf(call.bufferPtr, TZN_REQUEST_CAPACITY, "stale");
    call.sendSoapReq = '?';
    EXPECT_EQ(c.status, call.run(c.words));
    EXPECT_EQ('Y', call.processed);
    EXPECT_EQ(c.sendSoapReq, call.sendSoapReq);
    EXPECT_EQ(c.key, call.key());
    EXPECT_EQ(c.runCalls, g_runCalls);
  }
}

TEST_F(EntryTest, NullHostPointersAreNotTouched) {
  Argv args({"-s", "ds", "-r"});
  EXPECT_EQ(0, configureportalserver(args.argc(), args.argv(), nullptr, nullptr, 0, nullptr, nullptr,
                                     nullptr));
  EXPECT_EQ(1, g_runCalls) << "a missing current request counts as none";

  // A second form of missing buffer: the first call passes a null char**, the later ones a valid
  // address that holds a null pointer.
  char* noBuffer = nullptr;
  int current = 0;
  char processed = 'N';
  char send = '?';
  Argv bad({"-r"});
  EXPECT_EQ(1, configureportalserver(bad.argc(), bad.argv(), &noBuffer, nullptr, 0, &current,
                                     &processed, &send));
  EXPECT_EQ('Y', processed);
  EXPECT_EQ('?', send);
  // With argv null the entry hands the parser zero words, which ends in the same status 1 as a
  // missing option.
  EXPECT_EQ(1, configureportalserver(0, nullptr, &noBuffer, nullptr, 0, &current, &processed, &send));
}

// Collects the entry's own detail lines from a trace file.
class TraceFile {
 public:
  std::string all() const { return capture_.text(); }
  // The texts of the entry function's DETAIL lines, in order.
  std::vector<std::string> entryDetails() const {
    std::vector<std::string> out;
    const std::string text = all();
    const std::string marker = " DETAIL: ";
    std::string::size_type pos = 0;
    while (pos < text.size()) {
      std::string::size_type end = text.find('\n', pos);
      // A last line without a newline runs to the end of the text; pos then passes the size and
      // the loop stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const std::string::size_type m = line.find(marker);
      if (m != std::string::npos && line.find(" configureportalserver:") != std::string::npos) {
        out.push_back(line.substr(m + marker.size()));
      }
      pos = end + 1;
    }
    return out;
  }

 private:
  tzntest::TraceCapture capture_{"DETAIL,ERROR,FLOW"};
};

// Joining the lines lets one comparison cover their text, number and order.
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// The keyword is sought in the whole word, value included, and UID is tried before PWD. So
// "Pwd=xUiD9" is traced as "UID=*", and "note=myuidx" is masked as well.
TEST_F(EntryTest, TracesTheCommandLineWithUserNamesAndPasswordsMasked) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // In the malformed case sendSoapReq shows 'N' because Call starts with it, not because the
    // entry set it.
    std::vector<std::string> expected;
    std::vector<std::string> secrets;  // must not appear anywhere in the trace
  } cases[] = {
      {"masked words",
       {"-s", "ds", "-p", "DSN=ds", "UID=bob", "PWD=s3cret", "pwd=lower", "Pwd=xUiD9", "uid=carol",
        "note=myuidx"},
       {"cmd line parms:", "   arg = [-s]", "   arg = [ds]", "   arg = [-p]", "   arg = [DSN=ds]",
        "   arg = [UID=*]", "   arg = [PWD=*]", "   arg = [PWD=*]", "   arg = [UID=*]",
        "   arg = [UID=*]", "   arg = [UID=*]", "current request=[0]", "processed=[Y]",
        "sendSoapReq=[N]"},
       {"bob", "s3cret", "lower", "xUiD9", "carol", "myuidx"}},
      {"no words of its own",
       {},
       {"cmd line parms:", "current request=[0]", "processed=[Y]", "sendSoapReq=[N]",
        "pSelectRequest=[003E@S]"},
       {}},
      {"a malformed password word in the key",
       {"-s", "ds", "-p", "PWD=xq7;zk9"},
       {"cmd line parms:", "   arg = [-s]", "   arg = [ds]", "   arg = [-p]", "   arg = [PWD=*]",
        "current request=[0]", "processed=[Y]", "sendSoapReq=[N]", "pSelectRequest=[021E@S@1@PWD=*]"},
       {"xq7;zk9", "zk9"}},
      {"the other password keyword",
       {"-s", "ds", "-p", "Password=Leak42", " password =Leak43"},
       {"cmd line parms:", "   arg = [-s]", "   arg = [ds]", "   arg = [-p]", "   arg = [PASSWORD=*]",
        "   arg = [PASSWORD=*]", "current request=[0]", "processed=[Y]", "sendSoapReq=[N]"},
       {"Leak42", "Leak43"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, as the entry's lines must equal the expected list exactly.
    TraceFile trace;
    Call call;
    call.run(c.words);
    EXPECT_EQ(lines(c.expected), lines(trace.entryDetails()));
    const std::string all = trace.all();
    for (const std::string& s : c.secrets) EXPECT_EQ(std::string::npos, all.find(s)) << s;
    EXPECT_NE(std::string::npos, all.find("Entry")) << all;
  }
}

// The guard skips the whole argument trace, so not even a masked "PWD=*" line appears. Both flags
// show Call's initial 'N', and the emptied buffer yields no pSelectRequest line.
TEST_F(EntryTest, GuardedCallTracesOnlyTheClosing) {
  TraceFile trace;
  m_currentQueryType = 4;
  Call call;
  call.run({"-s", "ds", "-p", "PWD=x"});
  EXPECT_EQ(lines({"current request=[4]", "processed=[N]", "sendSoapReq=[N]"}),
            lines(trace.entryDetails()));
}

}  // namespace
