// Tests of encryptString and decryptString against a scripted encryption
// service: this executable's CRY_Encrypt, CRY_Decrypt and CRY_Free take the
// place of the platform's, fail on a chosen call and account for every
// buffer they hand out.
#include "cipher/cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tzn/cry.h"
#include "tzn/msg.h"
#include "tzn/ras1.h"

namespace {

struct Call {
  std::string input;            // the bytes the service was given
  std::uint32_t inputLength;    // the length it was given
  std::uint32_t outLengthSeen;  // *outLength on entry
  std::string keyName, keyName2;
};

struct ScriptedService {
  int failOn = 0;  // number of the call (1-based, both kinds counted) that fails; 0: none
  int failStatus = CRY_E_AUTH;
  std::string output;  // what a successful call hands out
  std::vector<Call> calls;
  std::set<char*> live;  // buffers handed out and not yet freed
  int frees = 0;
  int strayFrees = 0;  // CRY_Free of a pointer not handed out (or freed twice)
};
ScriptedService g_service;

int answer(Call call, char** out, std::uint32_t* outLength) {
  call.outLengthSeen = *outLength;
  g_service.calls.push_back(call);
  if (static_cast<int>(g_service.calls.size()) == g_service.failOn) return g_service.failStatus;
  // Exactly the output's size and no terminator, so a wrapper that reads past
  // the given length is caught by the sanitizer build.
  char* buffer =
      static_cast<char*>(std::malloc(g_service.output.size() + (g_service.output.empty() ? 1 : 0)));
  if (!g_service.output.empty()) std::memcpy(buffer, g_service.output.data(), g_service.output.size());
  g_service.live.insert(buffer);
  *out = buffer;
  *outLength = static_cast<std::uint32_t>(g_service.output.size());
  return CRY_OK;
}

}  // namespace

int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* keyName, const char* keyName2) {
  return answer({std::string(input, inputLength), inputLength, 0, keyName ? keyName : "(null)",
                 keyName2 ? keyName2 : "(null)"},
                out, outLength);
}

int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength) {
  return answer({std::string(input, inputLength), inputLength, 0, "", ""}, out, outLength);
}

void CRY_Free(char* buffer) {
  ++g_service.frees;
  if (g_service.live.erase(buffer) == 0) {
    ++g_service.strayFrees;
    return;
  }
  std::free(buffer);
}

namespace {

enum Op { kEncrypt, kDecrypt };
const char* opName(Op op) { return op == kEncrypt ? "encryptString" : "decryptString"; }

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_service = ScriptedService();
    requestBytes_.assign(TZN_REQUEST_CAPACITY, '\0');
    std::strcpy(requestBytes_.data(), "earlier key");
    request_ = requestBytes_.data();
    traceFile_ = dir_.file("trace.log");
    setenv("TAVREN_TRACE", "ERROR", 1);
    setenv("TAVREN_TRACE_FILE", traceFile_.c_str(), 1);
    RAS1_Reconfigure();
  }
  void TearDown() override {
    unsetenv("TAVREN_TRACE");
    unsetenv("TAVREN_TRACE_FILE");
    RAS1_Reconfigure();
    EXPECT_TRUE(g_service.live.empty()) << g_service.live.size() << " service buffers not freed";
    EXPECT_EQ(0, g_service.strayFrees);
  }
  int call(Op op, const TZN::String& in, TZN::String& out) {
    return op == kEncrypt ? encryptString(in, out, &request_) : decryptString(in, out, &request_);
  }
  std::string requestText() const { return std::string(requestBytes_.data()); }
  std::string trace() const {
    return tzntest::fileExists(traceFile_) ? tzntest::readWholeFile(traceFile_) : std::string();
  }

  tzntest::TempDir dir_;
  std::vector<char> requestBytes_;
  char* request_ = nullptr;
  std::string traceFile_;
};

TEST_F(CryptoTest, ServiceFailureGivesTheKeyAndStatusAndLeavesTheOutput) {
  const int statuses[] = {CRY_E_ARGUMENT, CRY_E_KEY, CRY_E_AUTH, CRY_E_INTERNAL, -1, 99};
  for (Op op : {kEncrypt, kDecrypt}) {
    for (int status : statuses) {
      g_service = ScriptedService();
      g_service.failOn = 1;
      g_service.failStatus = status;
      std::strcpy(requestBytes_.data(), "earlier key");
      tzntest::writeWholeFile(traceFile_, "");
      TZN::String out("previous contents");
      const std::string what = std::string(opName(op)) + " status " + std::to_string(status);

      EXPECT_EQ(STATUS_FAILED, call(op, "{AES256:TVPORTL}abcd", out)) << what;
      EXPECT_EQ("previous contents", out.str()) << what;
      EXPECT_EQ("099E@S", requestText()) << what;
      EXPECT_EQ(0, g_service.frees) << what;
      const std::string line = std::string("ERROR - ") + (op == kEncrypt ? "CRY_Encrypt" : "CRY_Decrypt") +
                               " returned [" + std::to_string(status) + "]";
      EXPECT_NE(std::string::npos, trace().find(line)) << what << "\n" << trace();
    }
  }
}

// What the callers pick their messages by: every status the service can
// give (and one it never gives) comes out as one of the named reasons.
TEST_F(CryptoTest, DecryptionFailureNamesTheServiceReason) {
  const struct {
    int status;
    DecryptFailure expected;
  } cases[] = {
      {CRY_E_KEY, DecryptFailure::kNoKey},           {CRY_E_FORMAT, DecryptFailure::kDamagedText},
      {CRY_E_AUTH, DecryptFailure::kAuthentication}, {CRY_E_ARGUMENT, DecryptFailure::kOther},
      {CRY_E_INTERNAL, DecryptFailure::kOther},      {CRY_E_BUSY, DecryptFailure::kOther},
      {CRY_E_PENDING, DecryptFailure::kOther},       {99, DecryptFailure::kOther},
  };
  for (const auto& c : cases) {
    g_service = ScriptedService();
    g_service.failOn = 1;
    g_service.failStatus = c.status;
    DecryptFailure failure = DecryptFailure::kNone;
    TZN::String out("previous contents");
    const std::string what = "status " + std::to_string(c.status);
    EXPECT_EQ(STATUS_FAILED, decryptStringStatus("{AES256:TVPORTL}abcd", out, &failure, &request_)) << what;
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(failure)) << what;
    EXPECT_EQ("previous contents", out.str()) << what;
    EXPECT_EQ("099E@S", requestText()) << what;
  }
  g_service = ScriptedService();
  g_service.output = "plain";
  DecryptFailure failure = DecryptFailure::kOther;
  TZN::String out;
  EXPECT_EQ(STATUS_OK, decryptStringStatus("{AES256:TVPORTL}abcd", out, &failure, &request_));
  EXPECT_EQ(static_cast<int>(DecryptFailure::kNone), static_cast<int>(failure));
}

TEST_F(CryptoTest, SuccessTakesTheServiceOutputUpToItsLengthOrFirstZeroByte) {
  struct Case {
    Op op;
    std::string serviceOutput;
    std::string expected;
  } cases[] = {
      {kEncrypt, "{AES256:TVPORTL}QUJDRA==", "{AES256:TVPORTL}QUJDRA=="},
      {kEncrypt, "", ""},
      {kEncrypt, std::string("{AES\0tail", 9), "{AES"},
      {kDecrypt, "\"DSN=sales;UID=bob;PWD=x\"", "\"DSN=sales;UID=bob;PWD=x\""},
      {kDecrypt, std::string("ab\0cd", 5), "ab"},
      {kDecrypt, std::string("\0abc", 4), ""},
      {kDecrypt, "", ""},
      {kDecrypt, std::string(3000, 'q'), std::string(3000, 'q')},
  };
  for (const Case& c : cases) {
    g_service = ScriptedService();
    g_service.output = c.serviceOutput;
    TZN::String out("previous contents");
    const std::string what = std::string(opName(c.op)) + " of service output [" + c.serviceOutput + "]";
    EXPECT_EQ(STATUS_OK, call(c.op, "text", out)) << what;
    EXPECT_EQ(c.expected, out.str()) << what;
    EXPECT_EQ(1, g_service.frees) << what;
    EXPECT_EQ("earlier key", requestText()) << what;
  }
}

TEST_F(CryptoTest, ServiceGetsTheTextUpToItsFirstZeroByteAndTheKeyName) {
  EXPECT_STREQ("TVPORTL", kCryptoKeyName);
  const TZN::String inputs[] = {TZN::String(""), TZN::String("\"DSN=a;PWD=b\""), TZN::String("ab\0cd", 5)};
  const std::string seen[] = {"", "\"DSN=a;PWD=b\"", "ab"};
  for (Op op : {kEncrypt, kDecrypt}) {
    for (std::size_t i = 0; i < 3; ++i) {
      g_service = ScriptedService();
      g_service.output = "x";
      TZN::String out;
      const std::string what = std::string(opName(op)) + " of [" + seen[i] + "]";
      ASSERT_EQ(STATUS_OK, call(op, inputs[i], out)) << what;
      ASSERT_EQ(1u, g_service.calls.size()) << what;
      const Call& c = g_service.calls[0];
      EXPECT_EQ(seen[i], c.input) << what;
      EXPECT_EQ(seen[i].size(), c.inputLength) << what;
      EXPECT_EQ(0u, c.outLengthSeen) << what;
      if (op == kEncrypt) {
        EXPECT_EQ("TVPORTL", c.keyName) << what;
        EXPECT_EQ("TVPORTL", c.keyName2) << what;
      }
    }
  }
}

TEST_F(CryptoTest, AFailingCallAmongOthersFreesEverySuccessOnce) {
  g_service.failOn = 3;
  g_service.output = "result";
  const Op ops[] = {kEncrypt, kDecrypt, kEncrypt, kDecrypt, kEncrypt};
  const int expected[] = {STATUS_OK, STATUS_OK, STATUS_FAILED, STATUS_OK, STATUS_OK};
  for (int i = 0; i < 5; ++i) {
    TZN::String out("before");
    EXPECT_EQ(expected[i], call(ops[i], "in", out)) << "call " << i + 1;
    EXPECT_EQ(expected[i] == STATUS_OK ? "result" : "before", out.str()) << "call " << i + 1;
  }
  EXPECT_EQ(4, g_service.frees);
}

}  // namespace
