// The commands' catalogues: every message the module says exists, places
// each of its parameters, and every usage names the options and statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portaladmin/portaladmin.h"
#include "tzn/msg.h"

namespace {

// Takes params by value because the array holds pointers into these strings, which must stay alive
// and in place until the message text has been built.
std::string textOf(const char* number, std::vector<std::string> params, const char* catalog) {
  std::vector<char*> array;
  // The loop variable must be a reference: with a copy, each pointer would dangle once its turn of
  // the loop ended.
  for (std::string& p : params) array.push_back(&p[0]);
  return tznMessageText(number, array.empty() ? nullptr : array.data(), catalog, static_cast<int>(array.size()));
}

TEST(AdminCatalogues, EveryMessagePlacesItsParameters) {
  struct Case {
    const char* catalog;
    const char* number;
    // How many parameters the message takes; with 0, as for 213E, the placement loop below does
    // not run.
    int params;
  };
  const char* list = padmin::kListCatalog;
  const char* test = padmin::kTestCatalog;
  const char* rot = padmin::kRotateCatalog;
  const Case cases[] = {
      {list, "018E", 1}, {list, "020E", 1}, {list, "400E", 1}, {list, "401E", 1}, {list, "402E", 2},
      {list, "100I", 5}, {list, "101E", 4}, {list, "051E", 1}, {list, "052E", 3}, {list, "053E", 2}, {list, "103I", 2},
      {test, "018E", 1}, {test, "020E", 1}, {test, "400E", 1}, {test, "401E", 1}, {test, "402E", 2},
      {test, "212E", 1}, {test, "213E", 0}, {test, "214E", 0}, {test, "051E", 1}, {test, "052E", 3}, {test, "053E", 2}, {test, "201I", 6},
      {test, "202E", 7}, {test, "203E", 7}, {test, "204E", 7}, {test, "205E", 2}, {test, "206E", 1},
      {test, "207E", 3}, {test, "208E", 4}, {test, "209I", 5}, {test, "210E", 2}, {test, "211E", 1},
      {rot, "018E", 1}, {rot, "020E", 1}, {rot, "400E", 1}, {rot, "401E", 1}, {rot, "402E", 2},
      {rot, "300I", 1}, {rot, "301E", 1}, {rot, "302I", 4}, {rot, "303I", 3}, {rot, "304E", 3},
      {rot, "305E", 2}, {rot, "306E", 1}, {rot, "307I", 0}, {rot, "308E", 0}, {rot, "309E", 3}, {rot, "063I", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> params;
    // The markers hold no percent sign, so one found in the finished line cannot have come from a
    // parameter.
    for (int i = 1; i <= c.params; ++i) params.push_back("<P" + std::to_string(i) + ">");
    const std::string line = textOf(c.number, params, c.catalog);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(0u, line.rfind(std::string(c.number) + " ", 0)) << c.catalog << " " << line;
    EXPECT_GT(line.size(), 30u) << c.catalog << " " << c.number << " has no text";
    // With the full count given, a leftover "%" means the text uses a higher parameter number than
    // the table lists.
    EXPECT_EQ(std::string::npos, line.find('%')) << c.catalog << " " << line;
    // Each parameter placed in the text, not appended after it.
    for (int k = 1; k <= c.params; ++k) {
      // Leaves out parameter k and those after it, so its placeholder must still show. For 402E
      // with 2 parameters, k = 1 passes none and looks for "%1"; k = 2 passes "<P1>" and looks for
      // "%2". From ten parameters on, "%1" would also match "%10".
      const std::vector<std::string> fewer(params.begin(), params.begin() + (k - 1));
      EXPECT_NE(std::string::npos, textOf(c.number, fewer, c.catalog).find("%" + std::to_string(k)))
          << c.catalog << " " << c.number << " does not place parameter " << k;
    }
  }
}

TEST(AdminCatalogues, UsageNamesEveryOptionAndStatus) {
  struct Case {
    const char* catalog;
    const char* command;
    // Matched as exact substrings, case and blanks included: the blanks around a status such as "
    // 8 " keep it from matching a digit inside a longer number.
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {padmin::kListCatalog, padmin::kListCommand, {"-d, --directory", "--json", "defined", "free", "damaged",
                                                    "exit status", "  8 "}},
      {padmin::kTestCatalog, padmin::kTestCommand, {"-s, --datasource", "--all", "-d, --directory", "--timeout",
                                                    "--json", "exit status", "  4 ", "  8 ", "  9 ",
                                                    "refused", "reached"}},
      {padmin::kRotateCatalog, padmin::kRotateCommand, {"-d, --directory", "-f, --force", "--backup", "--json",
                                                        "exit status", "  1 ", "  5 ", "  8 ", "retired"}},
  };
  for (const Case& c : cases) {
    std::string usage;
    // A failure here ends the whole test, so later commands go unchecked, whereas a missing word
    // below is reported and the loop goes on.
    ASSERT_TRUE(tznCatalogUsage(c.catalog, c.command, &usage)) << c.catalog;
    for (const char* word : c.words) EXPECT_NE(std::string::npos, usage.find(word)) << c.command << " lacks " << word;
  }
}

}  // namespace
