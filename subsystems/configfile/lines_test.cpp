// The line grammar: what a line's key and value are, and the file line
// number of each line of the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configfile/configfile.h"

namespace {

TEST(LineGrammar, KeysValuesCommentsAndLineEnds) {
  struct Case {
    const char* line;
    bool first;
    const char* text;
    const char* key;
    const char* value;
    bool findable;
  };
  const Case cases[] = {
      {"A=1", false, "A=1", "A", "1", true},
      {"K=a=b", false, "K=a=b", "K", "a=b", true},  // the first "=" splits
      {"K=1\r", false, "K=1", "K", "1", true},      // the CR belongs to the line end
      {"\xEF\xBB\xBFK=1\r", true, "K=1", "K", "1", true},
      {"B =x", false, "B =x", "B ", "x", true},  // nothing is trimmed
      // Near misses.
      {"\xEF\xBB\xBFK=1", false, "\xEF\xBB\xBFK=1", "\xEF\xBB\xBFK", "1", true},  // only the first line's mark
      {"#K=1", false, "#K=1", "#K", "1", false},
      {" #K=1", false, " #K=1", " #K", "1", true},  // a blank before "#": no comment
      {"K=", false, "K=", "K", "", false},
      {"=v", false, "=v", "", "", false},
      {"NOEQUALS", false, "NOEQUALS", "", "", false},
      {"K=1\r\r", false, "K=1\r", "K", "1\r", true},
  };
  for (const Case& c : cases) {
    const EnvLine line = readEnvLine(c.line, c.first);
    EXPECT_EQ(c.text, std::string(line.text)) << c.line;
    EXPECT_EQ(c.key, std::string(line.key())) << c.line;
    EXPECT_EQ(c.value, std::string(line.value())) << c.line;
    EXPECT_EQ(c.findable, line.findable()) << c.line;
    EXPECT_EQ(std::string(line.text), std::string(envLineText(c.line, c.first))) << c.line;
  }
}

// The store, its recorded line numbers, and the walk over the file's text
// must agree line for line: a rotation names lines by the walk, the run and
// the listing by the store.
TEST(LineGrammar, StoreNumbersAndTextWalkAgree) {
  struct Case {
    const char* text;
    std::vector<unsigned int> numbers;
  };
  const Case cases[] = {
      {"A=1\nB=2\n", {1, 2}},
      {"\n\nA=1\n\nB=2", {3, 5}},
      {"A=1\r\n\r\nB=2\r\n", {1, 2, 3}},  // a CR alone is a line
      {"A=1\n\n\n\nB=2\nC=3\n\nD=4", {1, 5, 6, 8}},
      {"\xEF\xBB\xBF\nA=1", {1, 2}},
      {"\n\n\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    TZN::Array<TZN::String> lines;
    FileLineNumbers numbers;
    parseFileContentsIntoArray(TZN::String(c.text), lines, &numbers);
    ASSERT_EQ(c.numbers.size(), lines.getSize()) << c.text;
    std::vector<unsigned int> walked;
    std::vector<std::string> walkedText;
    forEachEnvLine(c.text, [&](unsigned int number, const EnvLine& line) {
      walked.push_back(number);
      walkedText.emplace_back(line.text);
    });
    EXPECT_EQ(c.numbers, walked) << c.text;
    for (unsigned int i = 0; i < lines.getSize(); ++i) {
      EXPECT_EQ(c.numbers[i], numbers.of(i)) << c.text << " line " << i;
      EXPECT_EQ(walkedText[i], std::string(readStoreLine(lines, i).text)) << c.text << " line " << i;
    }
    EXPECT_EQ(0u, numbers.of(lines.getSize())) << c.text;
  }
}

TEST(LineGrammar, NumbersOfLinesAppendedToAStore) {
  TZN::Array<TZN::String> lines;
  lines.append("KEPT=1");
  FileLineNumbers numbers;
  parseFileContentsIntoArray(TZN::String("\nA=1\n\nB=2\n"), lines, &numbers);
  ASSERT_EQ(3u, lines.getSize());
  EXPECT_EQ(0u, numbers.of(0));  // not read by this parse
  EXPECT_EQ(2u, numbers.of(1));
  EXPECT_EQ(4u, numbers.of(2));
}

}  // namespace
