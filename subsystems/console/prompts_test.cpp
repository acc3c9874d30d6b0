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

// Fills the global property list that the prompts and the summary are built from. m_propsArraySize
// is a separate count and must be set to match the array.
void setUserProperties(const std::vector<std::string>& words) {
  m_propsArray.clear();
  for (const std::string& w : words) m_propsArray.append(TZN::String(w));
  m_propsArraySize = static_cast<int>(words.size());
}

// Flattens the recorded messages into one text a table can hold: 009I with two parameters becomes
// "009I(sales,/i/vx.ini) ", trailing blank included. A message whose flag is set ends in ")! ", so
// an expected text without "!" also demands that the flag is unset.
std::string shown() {
  std::string out;
  for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
    out += m.number + "(";
    for (std::size_t i = 0; i < m.params.size(); ++i) out += (i > 0 ? "," : "") + m.params[i];
    out += m.flag ? ")! " : ") ";
  }
  return out;
}

// Reads stdin to its end, so a call uses up the input. c stays an int because a byte 0xff held in
// a char could be mistaken for EOF.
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
    int answer;
    const char* messages;
    const char* rest;  // what the prompt left unread
  };
  // An answer counts only as a whole line: "sorry" and "yeah" draw 016E and the next line decides.
  // The third bad line ends the prompt, so the "y" after "okay" stays unread. Blank lines are
  // skipped without a complaint.
  const Case cases[] = {
      {"y", UPDATE_MODE_REMOVE, "y\n", ANSWER_YES, "009I(sales,/i/vx.ini) ", ""},
      {"N", UPDATE_MODE_ADD, "N\nnext\n", ANSWER_NO, "015I(sales,/i/vx.ini,UID=amy) ", "next\n"},
      {"yes with blanks and CR LF", UPDATE_MODE_REMOVE, " \tYeS \r\n", ANSWER_YES, "009I(sales,/i/vx.ini) ", ""},
      {"blank lines then Y", UPDATE_MODE_UPDATE, "\n\r\n  \nY\nnext", ANSWER_YES,
       "012I(sales,/i/vx.ini,UID=amy) ", "next"},
      {"a word that holds a y", UPDATE_MODE_REMOVE, "sorry\nn\n", ANSWER_NO, "009I(sales,/i/vx.ini) 016E(sorry) ",
       ""},
      {"a word that starts with y", UPDATE_MODE_REMOVE, "yeah\nn\n", ANSWER_NO, "009I(sales,/i/vx.ini) 016E(yeah) ",
       ""},
      {"a word that starts with n", UPDATE_MODE_UPDATE, "nope\ny\n", ANSWER_YES,
       "012I(sales,/i/vx.ini,UID=amy) 016E(nope) ", ""},
      {"three bad lines give up", UPDATE_MODE_REMOVE, "a\nmaybe\nokay\ny\n", ANSWER_NONE,
       "009I(sales,/i/vx.ini) 016E(a) 016E(maybe) 016E(okay) ", "y\n"},
      {"unknown mode asks nothing", 3, "Y", ANSWER_YES, "", ""},
      {"empty input is no answer", UPDATE_MODE_REMOVE, "", ANSWER_NONE, "009I(sales,/i/vx.ini) ", ""},
      {"input ends after garbage", UPDATE_MODE_UPDATE, "q\n", ANSWER_NONE,
       "012I(sales,/i/vx.ini,UID=amy) 016E(q) ", ""},
      // The message service escapes them for the terminal.
      {"control bytes go to the message service as typed", UPDATE_MODE_REMOVE, "a\x1b[2Jb\nno\n", ANSWER_NO,
       "009I(sales,/i/vx.ini) 016E(a\x1b[2Jb) ", ""},
  };
  // "OLD=" has no value; beside a pair that has one the summary leaves it out, hence UID=amy alone
  // in the questions.
  setUserProperties({"UID=amy", "OLD="});
  for (const Case& c : cases) {
    // The record is global; without this, shown() would repeat the earlier cases.
    tzntest::g_shownMessages.clear();
    tzntest::StdinFeed feed(c.input);
    EXPECT_EQ(c.answer, askUserConfirmation(c.mode, "/i/vx.ini", "sales", false)) << c.name;
    EXPECT_EQ(c.messages, shown()) << c.name;
    for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
      EXPECT_EQ(kCommandCatalog, m.catalog) << c.name;
    }
    EXPECT_EQ(c.rest, restOfInput()) << c.name;
  }
}

TEST(Prompts, LongLinesAndEndlessBlankLinesEndInNoAnswer) {
  struct Case {
    const char* name;
    // A std::string, since a C string would end at the first of the zero bytes.
    std::string input;
    int answer;
    int complaints;
  };
  // A line is cut at kMaxAnswerLineBytes and each piece counts as a bad answer: ten bytes over the
  // limit cost two of the three tries, and the y takes the third. One blank line more than
  // kMaxBlankAnswerLines ends the prompt without a complaint.
  const Case cases[] = {
      {"a line without end", std::string(3 * kMaxAnswerLineBytes, 'y'), ANSWER_NONE, 3},
      {"zero bytes", std::string(5 * kMaxAnswerLineBytes, '\0'), ANSWER_NONE, 3},
      {"a long line, then yes", std::string(kMaxAnswerLineBytes + 10, 'x') + "\ny\n", ANSWER_YES, 2},
      {"blank lines without end", std::string(kMaxBlankAnswerLines + 1, '\n') + "y\n", ANSWER_NONE, 0},
      {"as many blank lines as allowed", std::string(kMaxBlankAnswerLines, '\n') + "y\n", ANSWER_YES, 0},
  };
  for (const Case& c : cases) {
    tzntest::g_shownMessages.clear();
    tzntest::StdinFeed feed(c.input);
    // Mode 3 asks no question, so the recorded messages are the complaints alone.
    EXPECT_EQ(c.answer, askUserConfirmation(3, "/i/vx.ini", "sales", false)) << c.name;
    ASSERT_EQ(static_cast<std::size_t>(c.complaints), tzntest::g_shownMessages.size()) << c.name;
    for (const tzntest::ShownMessage& m : tzntest::g_shownMessages) {
      ASSERT_EQ(1u, m.params.size()) << c.name;
      EXPECT_GE(43u, m.params[0].size()) << c.name;  // 40 bytes and "..."
    }
    // Reads off what the prompt left, such as the y after too many blank lines; the amount is not
    // checked.
    restOfInput();
  }
}

TEST(Prompts, ForceConfirmsWithoutAsking) {
  const int modes[] = {UPDATE_MODE_REMOVE, UPDATE_MODE_ADD, UPDATE_MODE_UPDATE, 3};
  for (const int mode : modes) {
    tzntest::g_shownMessages.clear();
    // "n" would refuse if it were read; with force set it must still be in stdin afterwards.
    tzntest::StdinFeed feed("n\n");
    EXPECT_TRUE(getUserConfirmation(mode, "/i/vx.ini", "sales", true)) << mode;
    EXPECT_EQ("", shown()) << mode;
    EXPECT_EQ("n\n", restOfInput()) << mode;
  }
}

TEST(Prompts, GeneralPromptReadsWholeLines) {
  struct Case {
    const char* input;
    int answer;
    const char* messages;
    const char* rest;
  };
  // Here an empty line is a bad answer too: a newline before the y gives 777E with an empty
  // parameter, and "a", an empty line and "b" use up the three tries.
  const Case cases[] = {
      {"y", ANSWER_YES, "", ""},
      {"n\nmore", ANSWER_NO, "", "more"},
      {"No\n", ANSWER_NO, "", ""},
      {"x\ny\n", ANSWER_YES, "777E(x) ", ""},
      {"xyz\nn\nmore", ANSWER_NO, "777E(xyz) ", "more"},
      {"\ny", ANSWER_YES, "777E() ", ""},
      {"x\n", ANSWER_NONE, "777E(x) ", ""},
      {"a\n\nb\ny\n", ANSWER_NONE, "777E(a) 777E() 777E(b) ", "y\n"},
      {"", ANSWER_NONE, "", ""},
  };
  for (const Case& c : cases) {
    tzntest::g_shownMessages.clear();
    tzntest::StdinFeed feed(c.input);
    EXPECT_EQ(c.answer, readConfirmation("777E", "other.xml")) << c.input;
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
  // Deletions are listed only when no pair has a value: "OLD=" alone shows as deleted but vanishes
  // beside UID=amy. A word that begins with "=" has no key and adds nothing, so the result is the
  // single blank of an empty list.
  const Case cases[] = {
      {{}, " "},
      {{"OLD="}, "OLD= (deleted)"},
      {{"OLD=", "GONE="}, "OLD= (deleted);GONE= (deleted)"},
      {{"UID=amy", "OLD=", "SRV=db1"}, "UID=amy;SRV=db1"},
      {{"OLD=", "UID=amy"}, "UID=amy"},
      {{"K=a=b", "UID=amy"}, "K=a=b;UID=amy"},
      {{"PWD={a;b}", "SRV={x;y}"}, "PWD=*;SRV={x;y}"},
      {{" pwd =x"}, " pwd =*"},
      {{"PWD=secret", "UID=amy"}, "PWD=*;UID=amy"},
      {{"pwd=secret"}, "pwd=*"},
      {{"Pwd=secret", "PWDX=y"}, "Pwd=*;PWDX=y"},
      {{"=PWD=secret"}, " "},
  };
  for (const Case& c : cases) {
    setUserProperties(c.user);
    EXPECT_EQ(c.summary, getPropertiesListForDisplay().str()) << c.summary;
  }
}

}  // namespace
