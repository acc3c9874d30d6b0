// The line machine output prints: strings that are not UTF-8 kept exactly,
// the fields every object begins with, and definition pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"

namespace {

using Json = nlohmann::ordered_json;

// Checks the machine JSON functions against literal expected text and by parsing the line back. A
// string that is not UTF-8 is followed both ways: its readable form must appear in the line, and
// the _bytes member beside it, decoded here, must give back the original bytes. The decoder shares
// no code with the encoder it checks and stops at the first padding sign.
std::string decodeBase64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Never cleared: bits already written out stay above the low count bits, where the 0xFF mask
  // cuts them off, and unsigned shifting drops them at the top.
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned int>(alphabet.find(c));
    count += 6;
    // For "/w==", the values 63 and 48 give bits 4080 with count 12, so 4080 >> 4 writes 0xFF; the
    // four zero bits left over are discarded.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(MachineJsonLine, KeepsEveryStringExactly) {
  struct Case {
    const char* name;
    std::string text;
    const char* written;  // the string as the line writes it
    bool bytes;           // a "_bytes" member follows
  };
  // The rejected cases fail at different checks: C0 is no lead byte, ED A0 80 decodes to U+D800,
  // F4 90 80 80 to 0x110000, and E2 82 lacks its third byte. One byte is then consumed at a time,
  // so a bad sequence becomes one character per byte.
  const Case cases[] = {
      {"ASCII", "sales", "\"sales\"", false},
      {"bytes that are no UTF-8", "bad\xff\xfe", "\"bad\\u00ff\\u00fe\"", true},
      {"UTF-8 beyond ASCII, escaped", "caf\xc3\xa9", "\"caf\\u00e9\"", false},
      {"four bytes", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\"", false},
      {"an overlong slash", "a\xc0\xaf", "\"a\\u00c0\\u00af\"", true},
      {"a surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\"", true},
      {"a sequence cut short", "\xe2\x82", "\"\\u00e2\\u0082\"", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\"", true},
      {"a stray continuation byte among valid ones", "\xc3\xa9\x80\xc3\xa9", "\"\\u00e9\\u0080\\u00e9\"", true},
      {"a control character", "a\tb", "\"a\\tb\"", false},
  };
  for (const Case& c : cases) {
    Json object;
    object["name"] = c.text;
    const std::string line = machineJsonLine(object);
    ASSERT_EQ('\n', line.back()) << c.name;
    EXPECT_EQ(line.size() - 1, line.find('\n')) << c.name;
    for (char ch : line) EXPECT_EQ(0, static_cast<unsigned char>(ch) & 0x80) << c.name << ": not ASCII";
    EXPECT_EQ(0u, line.rfind(std::string("{\"name\":") + c.written, 0)) << c.name << ": " << line;
    const Json back = Json::parse(line);
    EXPECT_EQ(c.bytes, back.contains("name_bytes")) << c.name << ": " << line;
    if (c.bytes) {
      EXPECT_EQ(c.text, decodeBase64(back["name_bytes"].get<std::string>())) << c.name;
    }
  }
}

TEST(MachineJsonLine, BytesOfNestedAndListedStrings) {
  Json object;
  object["entries"] = Json::array({{{"entry", "DSUSER1"}, {"datasource", "n\xff"}}});
  object["undecryptable"] = Json::array({"DSUSER2", "DSUSER\xfe"});
  const Json back = Json::parse(machineJsonLine(object));
  // The member's partner comes right after it.
  const Json& entry = back["entries"][0];
  // ordered_json iterates in insertion order, so the first three keys prove the position; entry is
  // valid UTF-8 and gets no partner.
  EXPECT_EQ((std::vector<std::string>{"entry", "datasource", "datasource_bytes"}),
            (std::vector<std::string>{entry.begin().key(), std::next(entry.begin()).key(),
                                      std::next(entry.begin(), 2).key()}));
  EXPECT_EQ("n\xff", decodeBase64(entry["datasource_bytes"].get<std::string>()));
  ASSERT_TRUE(back["undecryptable_bytes"].is_array());
  // A list's partner has one slot per element, null where the string was valid, so the indexes
  // match.
  EXPECT_TRUE(back["undecryptable_bytes"][0].is_null());
  EXPECT_EQ("DSUSER\xfe", decodeBase64(back["undecryptable_bytes"][1].get<std::string>()));
}

TEST(MachineObject, BeginsWithTheFieldsEveryCommandShares) {
  const TznShownMessage cause{"051E", "051E cause"};
  const TznShownMessage outcome{"099E", "099E outcome"};
  const Json failed = machineObject("cmd", 8, &outcome, false, true, "/f", {cause, outcome});
  EXPECT_EQ(R"({"command":"cmd","status":8,"number":"099E","message":"099E outcome","changed":false,)"
            R"("dry_run":true,"file":"/f","messages":[{"number":"051E","text":"051E cause"},)"
            R"({"number":"099E","text":"099E outcome"}]})",
            failed.dump());
  // Without an outcome or a file name the members are still written, as null; operator[] on a
  // const object needs the key to exist.
  const Json none = machineObject("cmd", 0, nullptr, false, false, "", {});
  EXPECT_TRUE(none["number"].is_null());
  EXPECT_TRUE(none["message"].is_null());
  EXPECT_TRUE(none["file"].is_null());
}

TEST(DefinitionPairs, SplitAsTheGrammarSplits) {
  struct Case {
    const char* masked;
    const char* pairs;
  };
  // A semicolon inside braces splits nothing, empty parts vanish, and a part without an equals
  // sign gets a null value. Only the first equals sign splits, so " UID =b=c" gives the value b=c
  // and a key that keeps its blanks.
  const Case cases[] = {
      {"DSN=a;UID=amy;PWD=*", R"([{"key":"DSN","value":"a"},{"key":"UID","value":"amy"},{"key":"PWD","value":"*"}])"},
      {"DSN=a;SRV={x;y}}=z};PWD=*", R"([{"key":"DSN","value":"a"},{"key":"SRV","value":"{x;y}}=z}"},{"key":"PWD","value":"*"}])"},
      {"DSN=a;;DELETE; UID =b=c", R"([{"key":"DSN","value":"a"},{"key":"DELETE","value":null},{"key":" UID ","value":"b=c"}])"},
      {"", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pairs, definitionPairs(TZN::String(c.masked)).dump()) << c.masked;
}

}  // namespace
