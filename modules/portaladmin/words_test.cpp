// The words of the module's commands: what each takes, and what it refuses
// with which message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portaladmin/portaladmin.h"

namespace {

using padmin::AdminOptions;
using padmin::Message;

// The smaller set: directory and JSON only, so `-s` under it is refused with 400E although the
// same word is fine under kTest.
constexpr unsigned kList = padmin::TAKES_DIRECTORY | padmin::TAKES_JSON;
// Builds on kList, so a word added there is accepted here too. With this set a data source or
// `--all` must be given: neither ends in 214E, both in 213E.
constexpr unsigned kTest = kList | padmin::TAKES_DATASOURCE | padmin::TAKES_ALL | padmin::TAKES_TIMEOUT;

// Brackets keep word boundaries visible in a failure message: {"-d", ""} prints as [-d][], which a
// plain join with spaces would blur.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

// Long and short names match in any letter case, while values keep theirs.
TEST(AdminWords, AcceptedWordsSetTheirOptions) {
  struct Case {
    unsigned accepted;
    std::vector<std::string> words;
    std::string directory;
    std::string datasource;
    bool all;
    bool json;
    // 10 is what a case expects when its words give no timeout, also under kList, which does not
    // take one.
    int timeout;
  };
  const Case cases[] = {
      {kList, {}, "", "", false, false, 10},
      {kList, {"-d", "/opt/t", "--json"}, "/opt/t", "", false, true, 10},
      {kList, {"--DIRECTORY", "/x", "--JSON"}, "/x", "", false, true, 10},
      {kTest, {"-s", "sales"}, "", "sales", false, false, 10},
      {kTest, {"-S", "-x-"}, "", "-x-", false, false, 10},  // a value that merely starts with "-"
      {kTest, {"--all", "--timeout", "3", "-d", "d"}, "d", "", true, false, 3},
      {kTest, {"--datasource", "a b", "--timeout", "3600", "--json"}, "", "a b", false, true, 3600},
      // GNU's forms: --name=value (the value may look like an option or
      // hold "="), and "--" closing the options.
      {kTest, {"--timeout=5", "--datasource=-odd=x", "-d", "d", "--"}, "d", "-odd=x", false, false, 5},
      {kTest, {"--DATASOURCE=--json", "--Timeout=7"}, "", "--json", false, false, 7},
      {kList, {"--directory=/opt/t", "--json", "--"}, "/opt/t", "", false, true, 10},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an option left unset shows its default and not the value of the case
    // before.
    AdminOptions o;
    Message error;
    // ASSERT, not EXPECT: after a refusal the options below mean nothing, so the test ends at the
    // first refused case.
    ASSERT_EQ(STATUS_OK, padmin::parseAdminWords(c.words, c.accepted, o, &error))
        << joined(c.words) << " -> " << error.number;
    EXPECT_EQ(c.directory, o.directory) << joined(c.words);
    EXPECT_EQ(c.datasource, o.datasource) << joined(c.words);
    EXPECT_EQ(c.all, o.all) << joined(c.words);
    EXPECT_EQ(c.json, o.json) << joined(c.words);
    EXPECT_EQ(c.timeout, o.timeoutSeconds) << joined(c.words);
  }
}

TEST(AdminWords, RefusedWordsNameTheWordInTheirMessage) {
  struct Case {
    unsigned accepted;
    std::vector<std::string> words;
    const char* number;
    // The words filled into the message, spelled as typed: a data source given as `-s` and again
    // as `--datasource` reports the second spelling.
    std::vector<std::string> params;
    bool json;
  };
  // The timeout cases fix the range from outside: 0 and 3601 are refused here, while 3600 passes
  // in the table above. 99999999999 does not fit a 32-bit int and must be refused, not wrapped.
  const Case cases[] = {
      {kList, {"-s", "sales"}, "400E", {"-s"}, false},  // the listing takes no data source
      {kList, {"-d"}, "402E", {"-d", "DIR"}, false},
      {kList, {"-d", "--json"}, "402E", {"-d", "DIR"}, true},  // the next option is no value
      {kList, {"-d", ""}, "402E", {"-d", "DIR"}, false},
      {kList, {"extra"}, "400E", {"extra"}, false},
      {kList, {"--json", "--json"}, "401E", {"--json"}, true},
      {kTest, {"-s", "a", "--datasource", "b"}, "401E", {"--datasource"}, false},
      {kTest, {}, "214E", {}, false},
      {kTest, {"--json"}, "214E", {}, true},
      {kTest, {"-s", "a", "--all"}, "213E", {}, false},
      {kTest, {"--all", "--timeout", "0"}, "212E", {"0"}, false},
      {kTest, {"--all", "--timeout", "3601"}, "212E", {"3601"}, false},
      {kTest, {"--all", "--timeout", "1.5"}, "212E", {"1.5"}, false},
      {kTest, {"--all", "--timeout", "99999999999"}, "212E", {"99999999999"}, false},
      {kTest, {"--all", "--timeout"}, "402E", {"--timeout", "SECONDS"}, false},
      {kTest, {"--all", "--timeout="}, "402E", {"--timeout", "SECONDS"}, false},
      {kTest, {"--all", "--timeout=x"}, "212E", {"x"}, false},
      {kTest, {"-s", "--"}, "402E", {"-s", "NAME"}, false},
      {kTest, {"--all=yes"}, "400E", {"--all=yes"}, false},     // a switch takes no value
      {kTest, {"-s=a"}, "400E", {"-s=a"}, false},              // only long options take "="
      {kTest, {"--all", "--", "-d", "x"}, "400E", {"-d"}, false},  // no option after "--"
      {kList, {"--", "--json"}, "400E", {"--json"}, false},
  };
  for (const Case& c : cases) {
    AdminOptions o;
    Message error;
    EXPECT_EQ(STATUS_OPTION_ERROR, padmin::parseAdminWords(c.words, c.accepted, o, &error))
        << joined(c.words);
    EXPECT_EQ(c.number, error.number) << joined(c.words);
    EXPECT_EQ(c.params, error.params) << joined(c.words);
    // JSON is checked even after a refusal: {"-d", "--json"} fails at `-d` yet still sets it, but
    // a `--json` after `--` does not.
    EXPECT_EQ(c.json, o.json) << joined(c.words);
  }
}

}  // namespace
