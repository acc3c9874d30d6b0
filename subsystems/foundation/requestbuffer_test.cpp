// Tests of the bounded request-buffer writer and the credential masking.
#include "foundation/requestbuffer.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

#include <string>
#include <vector>

#include "tzn/msg.h"

namespace {

using Buffer = tzntest::RequestBuffer;

// Checks the writer through a buffer fixture: exact key bytes, the encoding round trip of
// parameters, and cutting at the capacity. Each test reuses one buffer for several writes, so a
// later expectation also shows that the earlier text was replaced. An empty parameter still keeps
// its place, seen as two adjacent separators.
TEST(RequestBufferTest, KeysAreThePrefixAndParametersByteForByte) {
  Buffer b;
  tzn::writeMessageKey(b.req(), "003E@S");
  EXPECT_EQ("003E@S", b.text());
  tzn::writeMessageKey(b.req(), "008E@S@2@", "sales", "/opt/x/config/vx.ini");
  EXPECT_EQ("008E@S@2@sales@/opt/x/config/vx.ini", b.text());
  tzn::writeMessageKey(b.req(), "010I@S@3@", "s", "/p", "UID=bob;PWD=*");
  EXPECT_EQ("010I@S@3@s@/p@UID=bob;PWD=*", b.text());
  tzn::writeMessageKey(b.req(), "013E@S@2@", "", "HP");
  EXPECT_EQ("013E@S@2@@HP", b.text());
}

TEST(RequestBufferTest, ParametersHoldingTheSeparatorAreEncodedAndDecodeBack) {
  Buffer b;
  tzn::writeMessageKey(b.req(), "010I@S@3@", "sales", "/p", "UID=bob@corp;PWD=*");
  const std::string key = b.text();
  // Still six fields.
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (start <= key.size()) {
    std::string::size_type at = key.find('@', start);
    if (at == std::string::npos) at = key.size();
    // Empty pieces are skipped, so the count below covers non-empty fields only; an unencoded "@"
    // in the last parameter would make seven.
    if (at > start) fields.push_back(key.substr(start, at - start));
    start = at + 1;
  }
  ASSERT_EQ(6u, fields.size()) << key;
  EXPECT_EQ("UID=bob@corp;PWD=*", tznDecodeKeyParam(fields[5]));
  EXPECT_EQ("sales", tznDecodeKeyParam(fields[3]));
  // Texts that hold percent signs, a control byte or repeated separators must also survive
  // encoding and decoding unchanged.
  const char* awkward[] = {"a%40b", "%", "\x01x", "@", "x@@y%25"};
  for (const char* p : awkward) EXPECT_EQ(p, tznDecodeKeyParam(tznEncodeKeyParam(p))) << p;
}

TEST(RequestBufferTest, NothingIsWrittenPastTheCapacity) {
  Buffer b;
  const std::string big(TZN_REQUEST_CAPACITY * 2, 'x');
  tzn::requestSet(b.req(), big.c_str());
  EXPECT_EQ(TZN_REQUEST_CAPACITY - 1, b.text().size());
  // The buffer is already full here, so the append must leave the length as it was.
  tzn::requestAppend(b.req(), "more");
  EXPECT_EQ(TZN_REQUEST_CAPACITY - 1, b.text().size());
  EXPECT_TRUE(b.guardIntact());
  tzn::requestSet(b.req(), "SELECT ");
  tzn::requestAppend(b.req(), TZN::String("A"));
  EXPECT_EQ("SELECT A", b.text());
  tzn::requestClear(b.req());
  EXPECT_TRUE(tzn::requestIsEmpty(b.req()));
  // A null address must be accepted by the writer and must read as empty.
  char** none = nullptr;
  tzn::writeMessageKey(none, "003E@S");  // no crash
  EXPECT_TRUE(tzn::requestIsEmpty(none));
}

}  // namespace
