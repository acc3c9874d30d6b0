// Tests of the option scan, the property collection, the validation order
// and the form check of the property words.
#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/modulestate.h"
#include "configure/configure.h"
#include "tzn/msg.h"

namespace {

// argv as the host builds it: "tavren", the command, then the words. No
// terminating null: under the address sanitizer a read past argc is caught.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& words) : words_{"tavren", "configureportalserver"} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (std::string& w : words_) ptrs_.push_back(&w[0]);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string::size_type pos = 0;
  while (pos < line.size()) {
    std::string::size_type end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string joined(const TZN::Array<TZN::String>& a) {
  std::string s;
  for (unsigned int i = 0; i < a.getSize(); ++i) s += (i != 0 ? "," : "") + a[i].str();
  return s;
}

using Buffer = tzntest::RequestBuffer;

TEST(ParseCommandLineTest, OptionTable) {
  struct Case {
    const char* words;
    int status;
    const char* key;  // what the buffer holds afterwards
    const char* directory;
    const char* name;
    const char* flags;  // r, v, f for remove, view, force
    const char* props;  // collected words joined by ","
  } cases[] = {
      {"-s ds -p DSN=x", 0, "stale", "", "ds", "", "DSN=x"},
      {"-d /opt/t -s ds -r", 0, "stale", "/opt/t", "ds", "r", ""},
      // Upper-case and long forms.
      {"-S ds -P A=1", 0, "stale", "", "ds", "", "A=1"},
      {"--DATASOURCE ds --Properties A=1 --FORCE", 0, "stale", "", "ds", "f", "A=1"},
      {"--Directory /x --datasource ds --REMOVE", 0, "stale", "/x", "ds", "r", ""},
      {"-s ds --VIEW", 0, "stale", "", "ds", "v", ""},
      // Values of -d and -s concatenate; a value is itself examined as an option.
      {"-s a -s b -r", 0, "stale", "", "ab", "r", ""},
      {"-d /a -d /b -s ds -r", 0, "stale", "/a/b", "ds", "r", ""},
      {"-s -v", 0, "stale", "", "-v", "v", ""},
      // Property collection: one group, up to the next option.
      {"-s ds -p DSN=x UID=u -f", 0, "stale", "", "ds", "f", "DSN=x,UID=u"},
      {"-p A=1 -s ds -p B=2", 0, "stale", "", "ds", "", "A=1"},
      {"-s ds --property A=1 B=2 --properties C=3", 0, "stale", "", "ds", "", "A=1,B=2"},
      {"-s ds -p -f", 1, "002E@S", "", "ds", "f", ""},
      {"-s ds -r -p", 0, "stale", "", "ds", "r", ""},  // -p as the last word is not looked at
      {"-s ds stray -r", 0, "stale", "", "ds", "r", ""},
      // The validation table, in its order.
      {"", 1, "003E@S", "", "", "", ""},
      {"-r -v -f -p A=1", 1, "003E@S", "", "", "rvf", "A=1"},
      {"-s ds -r -p A=1", 1, "001E@S", "", "ds", "r", "A=1"},
      {"-s ds -r -v -p A=1", 1, "001E@S", "", "ds", "rv", "A=1"},
      {"-s ds -v -f", 1, "036E@S", "", "ds", "vf", ""},
      {"-s ds -r -v", 1, "036E@S", "", "ds", "rv", ""},
      {"-s ds -v -p A=1", 1, "036E@S", "", "ds", "v", "A=1"},
      {"-s ds", 1, "002E@S", "", "ds", "", ""},
      {"-s ds -r -f", 0, "stale", "", "ds", "rf", ""},
      // Validation runs before the form check.
      {"-s ds -r -p =x", 1, "001E@S", "", "ds", "r", "=x"},
      // The form check.
      {"-s ds -p KEY=", 0, "stale", "", "ds", "", "KEY="},
      {"-s ds -p =VALUE", 6, "021E@S@1@=VALUE", "", "ds", "", "=VALUE"},
      {"-s ds -p KEY", 6, "021E@S@1@KEY", "", "ds", "", "KEY"},
      // A value may hold "=": the word splits at its first one.
      {"-s ds -p A=B=C PWD=a=b", 0, "stale", "", "ds", "", "A=B=C,PWD=a=b"},
      // Braced values hold anything; a bare ";" or an unclosed brace would
      // split the stored definition.
      {"-s ds -p PWD={a;b=c}}d} SRV={x}", 0, "stale", "", "ds", "", "PWD={a;b=c}}d},SRV={x}"},
      {"-s ds -p PWD={AES256:TVPORTL}QUJD==", 0, "stale", "", "ds", "", "PWD={AES256:TVPORTL}QUJD=="},
      {"-s ds -p SRV=a;b", 6, "021E@S@1@SRV=a;b", "", "ds", "", "SRV=a;b"},
      {"-s ds -p SRV={a;b", 6, "021E@S@1@SRV={a;b", "", "ds", "", "SRV={a;b"},
      {"-s ds -p SRV={a}b;c", 6, "021E@S@1@SRV={a}b;c", "", "ds", "", "SRV={a}b;c"},
      {"-s ds -p K;EY=1", 6, "021E@S@1@K;EY=1", "", "ds", "", "K;EY=1"},
      {"-s na;me -p A=1", 6, "021E@S@1@DSN=na;me", "", "na;me", "", "A=1"},
      {"-s na;me -r", 6, "021E@S@1@DSN=na;me", "", "na;me", "r", ""},
      {"-s {na;me} -p A=1", 0, "stale", "", "{na;me}", "", "A=1"},
      {"-s ds -p ==", 6, "021E@S@1@==", "", "ds", "", "=="},
      {"-s ds -p KEY A=1 =V B=2", 6, "021E@S@1@=V", "", "ds", "", "KEY,A=1,=V,B=2"},
      // A malformed password word is named without its value.
      {"-s ds -p PWD=a;b", 6, "021E@S@1@PWD=*", "", "ds", "", "PWD=a;b"},
      {"-s ds -p pwd={x;y", 6, "021E@S@1@pwd=*", "", "ds", "", "pwd={x;y"},
      {"-s ds -p SRV=x;PWD=y", 6, "021E@S@1@SRV=x;PWD=*", "", "ds", "", "SRV=x;PWD=y"},
      {"-s ds -p SRV=x;PWD=y;Z", 6, "021E@S@1@SRV=x;PWD=*;Z", "", "ds", "", "SRV=x;PWD=y;Z"},
      {"-s ds -p PWD={abc", 6, "021E@S@1@PWD=*", "", "ds", "", "PWD={abc"},
      {"-s ds -p Password=a;b", 6, "021E@S@1@Password=*", "", "ds", "", "Password=a;b"},
      {"-s ds -p SRV={db1;PWD=x", 6, "021E@S@1@SRV={db1;PWD=*", "", "ds", "", "SRV={db1;PWD=x"},
      {"-s ds -p PWD={{abc}", 0, "stale", "", "ds", "", "PWD={{abc}"},  // the braced way
      // A word that starts with "--" and is no option is an option error
      // that names it, with the option it likely meant, before anything
      // else is checked; the value after -d or -s is a value; single-dash
      // words keep the scan above.
      {"-s ds -p A=1 -f --dryrun", 1, "025E@S@2@--dryrun@--dry-run", "", "ds", "f", "A=1"},
      {"-s ds -p A=1 -f --dry_run", 1, "025E@S@2@--dry_run@--dry-run", "", "ds", "f", "A=1"},
      {"-s ds -p A=1 -f --dry-run=yes", 1, "025E@S@2@--dry-run=yes@--dry-run", "", "ds", "f", "A=1"},
      {"-s ds -r --froce", 1, "025E@S@2@--froce@--force", "", "ds", "r", ""},
      {"--jsno -r", 1, "025E@S@2@--jsno@--json", "", "", "r", ""},
      {"-s ds -r --frobnicate", 1, "024E@S@1@--frobnicate", "", "ds", "r", ""},
      {"-s ds -r --", 1, "024E@S@1@--", "", "ds", "r", ""},
      {"-s ds -r --pwd=s3cret", 1, "024E@S@1@--pwd=*", "", "ds", "r", ""},
      {"-s ds -p A=1 --DRY-RUN --Json", 0, "stale", "", "ds", "", "A=1"},
      {"-s --odd -r", 0, "stale", "", "--odd", "r", ""},
      {"-d --odd -s ds -r", 0, "stale", "--odd", "ds", "r", ""},
      {"-s ds -r --password-fiel x", 1, "025E@S@2@--password-fiel@--password-file", "", "ds", "r", ""},
      // An option without its value as the last word.
      {"-r -s", 1, "003E@S", "", "", "r", ""},
      {"-s ds -r -d", 0, "stale", "", "ds", "r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("words: [") + c.words + "]");
    Argv args(split(c.words));
    Buffer buf;
    std::snprintf(buf.data(), TZN_REQUEST_CAPACITY, "stale");
    RunState state;
    const int status = parseCommandLine(args.argc(), args.argv(), state, buf.req());
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.status, state.retVal);
    EXPECT_EQ(c.key, buf.text());
    EXPECT_EQ(c.directory, state.directory.str());
    EXPECT_EQ(c.name, state.datasourceName.str());
    const std::string flags = std::string(state.remove ? "r" : "") + (state.view ? "v" : "") +
                              (state.force ? "f" : "");
    EXPECT_EQ(c.flags, flags);
    EXPECT_EQ(c.props, joined(m_propsArray));
    EXPECT_EQ(static_cast<int>(m_propsArray.getSize()), m_propsArraySize);
  }
}

// The property list outlives a call; a later call must see only its own words.
TEST(ParseCommandLineTest, SecondCallStartsWithItsOwnProperties) {
  Buffer buf;
  {
    Argv args(split("-s ds -p DSN=ds UID=bob"));
    RunState state;
    ASSERT_EQ(0, parseCommandLine(args.argc(), args.argv(), state, buf.req()));
    ASSERT_EQ(2, m_propsArraySize);
  }
  Argv args(split("-s ds -r"));
  RunState state;
  EXPECT_EQ(0, parseCommandLine(args.argc(), args.argv(), state, buf.req())) << buf.text();
  EXPECT_EQ(0, m_propsArraySize);
  EXPECT_EQ("", joined(m_propsArray));
}

TEST(GetCmdLineArgsArrayTest, AppendsTheFirstGroupOptionallyUpperCased) {
  struct Case {
    const char* words;
    bool upperCase;
    const char* expected;  // the array's contents afterwards, starting from "old"
  } cases[] = {
      {"-x a=b C=d -y e=f", false, "old,a=b,C=d"},
      {"-X a=b C=d", true, "old,A=B,C=D"},
      {"--extra a -x b", false, "old,a"},
      {"-y a -x", false, "old"},  // a name in the last word is not looked at
      {"-x -y a", false, "old"},
      {"a b c", false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("words: [") + c.words + "]");
    Argv args(split(c.words));
    TZN::Array<TZN::String> names;
    names.append("-x");
    names.append("--extra");
    TZN::Array<TZN::String> words;
    words.append("old");
    getCmdLineArgsArray(args.argc(), args.argv(), names, words, c.upperCase);
    EXPECT_EQ(c.expected, joined(words));
  }
}

TEST(GetCmdLineArgsTest, HandsBackPointersIntoArgvOnAMatchOnly) {
  const char* names[] = {"-x", "--extra"};
  {
    Argv args(split("-s ds --EXTRA w1 w2 -f w3"));
    char** words = nullptr;
    int count = -1;
    getCmdLineArgs(args.argc(), args.argv(), names, 2, &words, &count);
    ASSERT_EQ(2, count);
    ASSERT_NE(nullptr, words);
    EXPECT_EQ(args.argv()[5], words[0]);  // the host's words, not copies
    EXPECT_EQ(args.argv()[6], words[1]);
    std::free(words);
  }
  {
    Argv args(split("-x -f"));
    char** words = nullptr;
    int count = -1;
    getCmdLineArgs(args.argc(), args.argv(), names, 2, &words, &count);
    EXPECT_EQ(0, count);
    EXPECT_NE(nullptr, words) << "a match hands back an array the caller frees";
    std::free(words);
  }
  for (const char* line : {"-s ds -p A=1", "-s ds -x", ""}) {
    SCOPED_TRACE(std::string("words: [") + line + "]");
    Argv args(split(line));
    char* sentinel[1] = {nullptr};
    char** words = sentinel;
    int count = -1;
    getCmdLineArgs(args.argc(), args.argv(), names, 2, &words, &count);
    EXPECT_EQ(0, count);
    EXPECT_EQ(sentinel, words) << "left as it was";
  }
}

}  // namespace
