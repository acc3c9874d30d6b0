// The commit: the write and the outcome's message key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "configfile/test_doubles.h"
#include "foundation/modulestate.h"
#include "tests/support/testsupport.h"

namespace {

using Request = tzntest::RequestBuffer;

TZN::Array<TZN::String> sampleStore() {
  TZN::Array<TZN::String> lines;
  lines.append("# env");
  lines.append("ZEL_ODBC_DSN_LIST=DSUSER1");
  return lines;
}

TEST(Commit, WritesTheStoreAndLeavesTheOutcomeKey) {
  struct Case {
    int mode;
    bool writable;
    int status;
    const char* key;  // "%p" stands for the path
  };
  const Case cases[] = {
      {UPDATE_MODE_REMOVE, true, STATUS_OK, "007I@S@2@%p@sales"},
      {UPDATE_MODE_REMOVE, false, STATUS_FAILED, "019E@S@2@sales@%p"},
      {UPDATE_MODE_ADD, true, STATUS_OK, "013I@S@3@sales@%p@UID=amy;PWD=*"},
      {UPDATE_MODE_ADD, false, STATUS_FAILED, "014E@S@2@sales@%p"},
      {UPDATE_MODE_UPDATE, true, STATUS_OK, "010I@S@3@sales@%p@UID=amy;PWD=*"},
      {UPDATE_MODE_UPDATE, false, STATUS_FAILED, "011E@S@2@sales@%p"},
  };
  m_propsArray.clear();
  m_propsArray.append("UID=amy");
  m_propsArray.append("OLD=");
  m_propsArray.append("PWD=secret");
  m_propsArraySize = 3;
  for (const Case& c : cases) {
    const std::string name = "mode " + std::to_string(c.mode) + (c.writable ? " written" : " failed");
    tzntest::TempDir dir;
    const std::string path = c.writable ? dir.file("vx.ini") : dir.file("missing/vx.ini");
    Request request;
    tzntest::g_shownMessages.clear();
    CommitOutcome outcome = CommitOutcome::NothingToChange;
    EXPECT_EQ(c.status, updateConfigFile(c.mode, TZN::String(path), sampleStore(), "sales", true, request.req(),
                                         nullptr, nullptr, &outcome))
        << name;
    EXPECT_EQ(c.writable ? CommitOutcome::Written : CommitOutcome::Failed, outcome) << name;
    std::string key = c.key;
    key.replace(key.find("%p"), 2, path);
    EXPECT_EQ(key, request.data()) << name;
    EXPECT_TRUE(tzntest::g_shownMessages.empty()) << name;
    if (c.writable) {
      EXPECT_EQ("# env\nZEL_ODBC_DSN_LIST=DSUSER1\n", tzntest::readWholeFile(path)) << name;
    } else {
      EXPECT_FALSE(tzntest::fileExists(path)) << name;
    }
  }
}

// Not confirmed (the user said no, or nothing): no key, nothing written,
// nothing shown.
TEST(Commit, UnconfirmedChangeWritesNothing) {
  m_propsArray.clear();
  m_propsArraySize = 0;
  const int modes[] = {UPDATE_MODE_REMOVE, UPDATE_MODE_ADD, UPDATE_MODE_UPDATE};
  for (const int mode : modes) {
    tzntest::TempDir dir;
    const std::string path = dir.file("vx.ini");
    tzntest::writeWholeFile(path, "OLD=1\n");
    Request request;
    std::strcpy(request.data(), "kept");
    tzntest::g_shownMessages.clear();
    CommitOutcome outcome = CommitOutcome::Written;
    EXPECT_EQ(STATUS_OK, updateConfigFile(mode, TZN::String(path), sampleStore(), "sales", false, request.req(),
                                          nullptr, nullptr, &outcome))
        << mode;
    EXPECT_EQ(CommitOutcome::Declined, outcome) << mode;
    EXPECT_STREQ("kept", request.data()) << mode;
    EXPECT_EQ("OLD=1\n", tzntest::readWholeFile(path)) << mode;
    EXPECT_TRUE(tzntest::g_shownMessages.empty()) << mode;
  }
}

}  // namespace
