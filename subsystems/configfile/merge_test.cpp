// The datasource merge: matching a stored list and folding the user's
// property words into it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "tests/support/testsupport.h"

namespace {

// Replaces the module-wide word list that the merge reads. It outlives a test, so each test that
// merges fills it first, and the count is set along with the array to keep the two in step.
void setUserProperties(const std::vector<std::string>& words) {
  m_propsArray.clear();
  for (const std::string& w : words) m_propsArray.append(TZN::String(w));
  m_propsArraySize = static_cast<int>(words.size());
}

// Labels a failing case only; the merge itself gets the words one by one from the array.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(Merge, FoldsUserPropertiesIntoTheMatchingList) {
  struct Case {
    const char* stored;
    // Order matters: for a stored pair the first word with its key whose value differs decides,
    // and new pairs are appended in this order.
    std::vector<std::string> user;
    // The whole text after the call. Without an update it equals the stored text byte for byte,
    // stray semicolons included, since the list is rebuilt only when something changed.
    const char* list;
    bool match;
    bool update;
  };
  const char* kSales = "DSN=sales;UID=amy;SRV=db1";
  // Two rows show how repeated words work. With UID=amy stored, the words UID=amy and UID=cal give
  // UID=cal: the first equals the stored value, so the next differing one decides. With SRV=db1
  // stored, the words SRV= and SRV=db9 delete the pair first, as the empty value differs from db1;
  // SRV then no longer counts as present, so SRV=db9 is appended as a new pair at the end.
  const Case cases[] = {
      {kSales, {"UID=bob"}, "DSN=sales;UID=bob;SRV=db1", true, true},
      {kSales, {"UID=amy"}, kSales, true, false},
      {kSales, {"SRV="}, "DSN=sales;UID=amy", true, true},
      {kSales, {"FOO=1"}, "DSN=sales;UID=amy;SRV=db1;FOO=1", true, true},
      {kSales, {"FOO="}, kSales, true, false},
      {kSales, {"UID=bob", "UID=cal"}, "DSN=sales;UID=bob;SRV=db1", true, true},
      {kSales, {"UID=amy", "UID=cal"}, "DSN=sales;UID=cal;SRV=db1", true, true},
      {kSales, {"FOO=1", "FOO=2"}, "DSN=sales;UID=amy;SRV=db1;FOO=1;FOO=2", true, true},
      {kSales, {"SRV=", "SRV=db9"}, "DSN=sales;UID=amy;SRV=db9", true, true},
      {kSales, {"DSN="}, "UID=amy;SRV=db1", true, true},
      {kSales, {"DSN=", "UID=", "SRV="}, "", true, true},
      {kSales, {}, kSales, true, false},
      {"DSN=other;UID=amy", {"UID=bob"}, "DSN=other;UID=amy", false, false},
      {"UID=amy;DSN=sales", {"UID=bob"}, "UID=bob;DSN=sales", true, true},
      {"DSN=sales;;UID=amy;", {"UID=bob"}, "DSN=sales;UID=bob", true, true},
      {"DSN=sales;;UID=amy;", {"UID=amy"}, "DSN=sales;;UID=amy;", true, false},
      {"DSN=sales;K=", {"K=v"}, "DSN=sales;K=v", true, true},
      {"DSN=sales;K=", {"K="}, "DSN=sales;K=", true, false},
      // Texts without a usable "=" have no key: they are kept as stored and
      // are never compared under the key of the text before them.
      {"DSN=sales;UID=amy;junk", {"UID=bob"}, "DSN=sales;UID=bob;junk", true, true},
      {"DSN=sales;UID=amy;=x", {"UID=bob"}, "DSN=sales;UID=bob;=x", true, true},
      {"junk;DSN=sales", {"FOO=1"}, "junk;DSN=sales;FOO=1", true, true},
      {"DSN=sales;DELETE;UID=amy", {"UID=bob"}, "DSN=sales;UID=bob", true, true},  // a stored marker goes
      {"DSN=sales;;DELETE;UID=a;", {"UID=b"}, "DSN=sales;UID=b", true, true},
      {"DSN=sales;DELETE;UID=amy", {"UID=amy"}, "DSN=sales;DELETE;UID=amy", true, false},  // not rebuilt
      {kSales, {"SRV=db1", "=x"}, kSales, true, false},
      {kSales, {"=x=y"}, kSales, true, false},
      // Keys match in any letter case; the stored spelling stays.
      {"DSN=sales;PWD=old", {"pwd=new"}, "DSN=sales;PWD=new", true, true},
      {"DSN=sales;Pwd=old", {"PWD=old"}, "DSN=sales;Pwd=old", true, false},
      {"DSN=sales;PWD=old", {"pwd="}, "DSN=sales", true, true},
      // ... and with blanks around them: " PWD" replaces PWD, not beside it.
      {"DSN=sales;PWD=old", {" PWD=new"}, "DSN=sales;PWD=new", true, true},
      {"DSN=sales;PWD=old", {"Pwd =new"}, "DSN=sales;PWD=new", true, true},
      {"DSN=sales; PWD =old", {"PWD=new"}, "DSN=sales; PWD =new", true, true},
      {kSales, {"uid=amy", "Uid=cal"}, "DSN=sales;UID=cal;SRV=db1", true, true},
      {kSales, {"srv=db1", "foo=1", "FOO=2"}, "DSN=sales;UID=amy;SRV=db1;foo=1;FOO=2", true, true},
      // A value may hold "=" and, braced, ";".
      {kSales, {"UID=a=b"}, "DSN=sales;UID=a=b;SRV=db1", true, true},
      {"DSN=sales;PWD={a;b};SRV=db1", {"PWD={c;d}}e}"}, "DSN=sales;PWD={c;d}}e};SRV=db1", true, true},
      {"DSN=sales;PWD={a;b};SRV=db1", {"PWD={a;b}"}, "DSN=sales;PWD={a;b};SRV=db1", true, false},
      {"DSN=sales;PWD={a;DSN=x};SRV=db1", {"SRV="}, "DSN=sales;PWD={a;DSN=x}", true, true},
      {"DSN={sa;les};UID=amy", {"UID=bob"}, "DSN={sa;les};UID=amy", false, false},
      // A brace that is never closed braces nothing, except a password's.
      {"DSN=sales;SRV={db1;PWD=old", {"PWD=new"}, "DSN=sales;SRV={db1;PWD=new", true, true},
      {"DSN=sales;PWD={old;UID=amy", {"PWD=new"}, "DSN=sales;PWD=new", true, true},
  };
  for (const Case& c : cases) {
    setUserProperties(c.user);
    const std::string name = std::string(c.stored) + " <- " + joined(c.user);
    TZN::String list(c.stored);
    // Both flags start as the opposite of what is expected, so a call that left one unwritten
    // would fail the checks below.
    bool match = !c.match;
    bool update = !c.update;
    // With remove and view both false, a matching list goes on to the folding; either flag set
    // would stop after the match. The list is passed by reference and changed in place.
    EXPECT_EQ(STATUS_OK, processDatasourceLines(list, "sales", false, false, &match, &update)) << name;
    EXPECT_EQ(c.list, list.str()) << name;
    EXPECT_EQ(c.match, match) << name;
    EXPECT_EQ(c.update, update) << name;
  }
}

TEST(Merge, RemoveOrViewOnlyMatches) {
  setUserProperties({"UID=bob"});
  // Passing !remove as the view flag sets exactly one of the two in each pass. The word UID=bob
  // would change this list if the folding ran, so an unchanged text shows that it was skipped.
  for (const bool remove : {true, false}) {
    TZN::String list("DSN=sales;UID=amy");
    bool match = false;
    bool update = true;
    processDatasourceLines(list, "sales", remove, !remove, &match, &update);
    EXPECT_TRUE(match) << "remove=" << remove;
    EXPECT_FALSE(update) << "remove=" << remove;
    EXPECT_EQ("DSN=sales;UID=amy", list.str()) << "remove=" << remove;
  }
}

// Unlike the folding of property words, the match compares the key DSN and the name byte for byte,
// with no folding of case or blanks. The value is all that follows the first "=", so "DSN=sales=x"
// yields "sales=x" and "DSN==sales" yields "=sales", and neither is the name.
TEST(Merge, DatasourcePairMatchesByExactName) {
  struct Case {
    const char* pair;
    bool match;
  };
  const Case cases[] = {{"DSN=sales", true},   {"DSN=Sales", false},  {"dsn=sales", false},
                        {"DSN =sales", false}, {"DSN=sales ", false}, {"sales", false},
                        {"=sales", false},     {"DSN=", false},       {"DSN=sales=x", false},
                        {"DSN==sales", false}, {"DSNX=sales", false}, {"XDSN=sales", false}};
  for (const Case& c : cases) EXPECT_EQ(c.match, assertDatasourceMatches(c.pair, "sales")) << c.pair;
}

TEST(Merge, TracesNoCredentials) {
  // Must exist before the merge runs, as its text is what the checks below search.
  tzntest::TraceCapture capture("ALL");
  setUserProperties({"PWD=", "UID=bob7", "pwd=hunter42", "Uid=carl9"});
  TZN::String list("DSN=sales;PWD=oldpass1;UID=amy3");
  bool match = false;
  bool update = false;
  processDatasourceLines(list, "sales", false, false, &match, &update);

  // Keys match in any letter case: Uid=carl9 meets the UID pair that UID=bob7
  // already changed, and pwd=hunter42 is new once PWD= has deleted PWD.
  EXPECT_EQ("DSN=sales;UID=bob7;pwd=hunter42", list.str());
  const std::string trace = capture.text();
  // These two checks also prove that the masked messages were written at all; on an empty trace
  // the search for secrets below would pass without testing anything. The deletion names the
  // stored pair, the addition the user's word, hence PWD and then pwd.
  EXPECT_NE(std::string::npos, trace.find("setting delete string for key pair [PWD=*]")) << trace;
  EXPECT_NE(std::string::npos, trace.find("adding new pair [pwd=*]")) << trace;
  // Holds stored values as well as the user's, including carl9, which never reaches the list. The
  // datasource name is left out because matching it writes it to the trace in full.
  for (const char* secret : {"oldpass1", "amy3", "bob7", "hunter42", "carl9"}) {
    EXPECT_EQ(std::string::npos, trace.find(secret)) << secret << " in\n" << trace;
  }
}

}  // namespace

namespace {

// The trace lines the merge writes for one list, in order; each expected
// line must follow the one before it.
TEST(Merge, TracesEachComparisonUpToTheDecidingWord) {
  tzntest::TraceCapture capture("ALL");
  // Against the stored UID=amy, SRV=1 has another key, uid=amy has the same value, and UID=bob is
  // the first to differ, so it decides and UID=cal is not reached.
  setUserProperties({"SRV=1", "uid=amy", "UID=bob", "UID=cal"});
  TZN::String list("DSN=sales;UID=amy");
  bool match = false;
  bool update = false;
  processDatasourceLines(list, "sales", false, false, &match, &update);
  EXPECT_EQ("DSN=sales;UID=bob;SRV=1", list.str());
  const std::string trace = capture.text();
  // No word has the key DSN, so nothing decides for that pair and all four words are listed. For
  // UID the listing ends at the third word. The search for new keys then goes through all four
  // words again and adds only SRV=1.
  const char* const expected[] = {
      "determining if updates necessary for this line...",
      "looking for user key matching [DSN]",
      "user key = [SRV]", "user key = [uid]", "user key = [UID]", "user key = [UID]",
      "looking for user key matching [UID]",
      "user key = [SRV]", "user key = [uid]", "user key matches file key, comparing values ",
      "user key = [UID]", "user key matches file key, comparing values ",
      "values differ, updating value for [UID]",
      "looking for file key matching [SRV]", "adding new pair [SRV=1]",
      "looking for file key matching [uid]", "match found, moving to next user key",
      "looking for file key matching [UID]", "match found, moving to next user key",
      "looking for file key matching [UID]", "match found, moving to next user key",
      "line contents changed, updating line in file",
  };
  // Each search starts behind the previous hit, so the repeated "user key = [UID]" lines need
  // separate occurrences in the trace. Extra lines in between go unnoticed, which is why the
  // comparisons are counted separately below.
  std::string::size_type at = 0;
  for (const char* line : expected) {
    const std::string::size_type found = trace.find(line, at);
    // Has to end the test on a miss: adding a length to npos would wrap around and restart the
    // search near the beginning.
    ASSERT_NE(std::string::npos, found) << "missing after offset " << at << ": " << line << "\n" << trace;
    at = found + std::string(line).size();
  }
  // The UID pair's comparisons stop at the deciding word: UID=cal is not
  // compared with it.
  const std::string::size_type from = trace.find("looking for user key matching [UID]");
  // Both searches succeed here, since the loop above has already found these two texts in this
  // order. The cut leaves out the DSN pair's four comparisons.
  const std::string uidPart = trace.substr(from, trace.find("values differ", from) - from);
  int compared = 0;
  for (std::string::size_type p = uidPart.find("user key = ["); p != std::string::npos;
       p = uidPart.find("user key = [", p + 1)) {
    ++compared;
  }
  // SRV, uid and the first UID. The "user key matches file key" lines lack the " = [" and are not
  // counted; a fourth hit would mean that UID=cal was listed too.
  EXPECT_EQ(3, compared) << uidPart;
}

}  // namespace
