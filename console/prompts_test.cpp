// The confirmation prompts and the property summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "configfile/test_doubles.h"
#include "console/console.h"
#include "foundation/modulestate.h"
#include "tests/support/testsupport.h"

namespace {

// The property list and its size are module globals that outlive a test, so both are replaced
// together and nothing from an earlier case remains.
void setUserProperties(const std::vector<std::string>& words) {
  m_propsArray.clear();
  for (const std::string& w : words) m_propsArray.append(TZN::String(w));
  m_propsArraySize = static_cast<int>(words.size());
}

// Renders the recorded messages in order, so one string comparison covers number, parameters and
// flag. A set flag ends a message with ")! ", so the expected texts ending in ") " also require
// the flag to be false.
std::string shown() {
  std::string out;
  for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
    out += m.number + "(";
    for (std::size_t i = 0; i < m.params.size(); ++i) out += (i > 0 ? "," : "") + m.params[i];
    out += m.flag ? ")! " : ") ";
  }
  return out;
}

// Drains standard input to its end, so it has to run after the prompt under test.
std::string restOfInput() {
  std::string rest;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) rest.push_back(static_cast<char>(c));
  return rest;
}

TEST(Prompts, AsksAndReadsOneAnswer) {
  struct Case {
    const char* name;
    int mode;
    const char* input;
    bool confirmed;
    const char* messages;
    const char* rest;  // what the prompt left unread
  };
  // An invalid character is reported by itself while line ends are skipped silently: "abc\ny"
  // gives three 016E messages, then confirms. Mode 3 shows no question, yet an answer is still
  // read.
  const Case cases[] = {
      {"y", UPDATE_MODE_REMOVE, "y\n", true, "009I(sales,/i/vx.ini) ", "\n"},
      {"N", UPDATE_MODE_ADD, "N\n", false, "015I(sales,/i/vx.ini,UID=amy) ", "\n"},
      {"blank lines then Y", UPDATE_MODE_UPDATE, "\n\r\nY\nnext", true, "012I(sales,/i/vx.ini,UID=amy) ",
       "\nnext"},
      {"letter, Enter, n", UPDATE_MODE_REMOVE, "x\nn\n", false, "009I(sales,/i/vx.ini) 016E(x) ", "\n"},
      {"three letters", UPDATE_MODE_REMOVE, "abc\ny", true, "009I(sales,/i/vx.ini) 016E(a) 016E(b) 016E(c) ",
       ""},
      {"unknown mode asks nothing", 3, "Y", true, "", ""},
      {"empty input refuses", UPDATE_MODE_REMOVE, "", false, "009I(sales,/i/vx.ini) ", ""},
      {"input ends after garbage", UPDATE_MODE_UPDATE, "q\n", false, "012I(sales,/i/vx.ini,UID=amy) 016E(q) ",
       ""},
      {"only y confirms", UPDATE_MODE_REMOVE, "1\n", false, "009I(sales,/i/vx.ini) 016E(1) ", ""},
  };
  // "OLD=" has no value, so the summary inside 015I and 012I shows only UID=amy.
  setUserProperties({"UID=amy", "OLD="});
  for (const Case& c : cases) {
    tzntest::g_shownMessages.clear();
    tzntest::StdinFeed feed(c.input);
    EXPECT_EQ(c.confirmed, getUserConfirmation(c.mode, "/i/vx.ini", "sales", false)) << c.name;
    EXPECT_EQ(c.messages, shown()) << c.name;
    for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
      EXPECT_EQ(kCommandCatalog, m.catalog) << c.name;
    }
    EXPECT_EQ(c.rest, restOfInput()) << c.name;
  }
}

TEST(Prompts, ForceConfirmsWithoutAsking) {
  const int modes[] = {UPDATE_MODE_REMOVE, UPDATE_MODE_ADD, UPDATE_MODE_UPDATE, 3};
  for (const int mode : modes) {
    tzntest::g_shownMessages.clear();
    // The waiting "n" would refuse if it were read, so a true result with the input intact shows
    // that force returns before any read.
    tzntest::StdinFeed feed("n\n");
    EXPECT_TRUE(getUserConfirmation(mode, "/i/vx.ini", "sales", true)) << mode;
    EXPECT_EQ("", shown()) << mode;
    EXPECT_EQ("n\n", restOfInput()) << mode;
  }
}

TEST(Prompts, GeneralPromptDiscardsTheRestOfAnInvalidLine) {
  struct Case {
    const char* input;
    bool confirmed;
    const char* messages;
    const char* rest;
  };
  // Only the first character of an invalid line is reported, so "xyz\nn" gives one 777E. A lone
  // line end counts as an invalid answer here, but nothing after it is dropped, which leaves the
  // "y" of "\ny" to confirm.
  const Case cases[] = {
      {"y", true, "", ""},
      {"n\nmore", false, "", "\nmore"},
      {"x\ny\n", true, "777E(x) ", "\n"},
      {"xyz\nn\nmore", false, "777E(x) ", "\nmore"},
      {"\ny", true, "777E(\n) ", ""},
      {"x\n", false, "777E(x) ", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    tzntest::g_shownMessages.clear();
    tzntest::StdinFeed feed(c.input);
    EXPECT_EQ(c.confirmed, confirmCommandExection("777E", "other.xml")) << c.input;
    EXPECT_EQ(c.messages, shown()) << c.input;
    for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
      EXPECT_EQ("other.xml", m.catalog) << c.input;
    }
    EXPECT_EQ(c.rest, restOfInput()) << c.input;
  }
}

TEST(Prompts, SummaryListsPairsWithValuesAndHidesPasswords) {
  struct Case {
    std::vector<std::string> user;
    const char* summary;
  };
  // The summary takes only words that split into exactly two parts, so "K=a=b" is left out. In
  // "=PWD=secret" the leading "=" yields no part: the key PWD is found at 1 and ends at 4, giving
  // "=PWD" plus "=*".
  const Case cases[] = {
      {{}, " "},
      {{"OLD=", "GONE="}, " "},
      {{"UID=amy", "OLD=", "SRV=db1"}, "UID=amy;SRV=db1"},
      {{"OLD=", "UID=amy"}, "UID=amy"},
      {{"K=a=b", "UID=amy"}, "UID=amy"},
      {{"PWD=secret", "UID=amy"}, "PWD=*;UID=amy"},
      {{"pwd=secret"}, "pwd=*"},
      {{"Pwd=secret", "PWDX=y"}, "Pwd=*;PWDX=y"},
      {{"=PWD=secret"}, "=PWD=*"},
  };
  for (const Case& c : cases) {
    setUserProperties(c.user);
    EXPECT_EQ(c.summary, getPropertiesListForDisplay().str()) << c.summary;
  }
}

}  // namespace
