// encryptString and decryptString: the module's two calls of the encryption
// service, with its status turned into the module's status and message key.
#include "cipher/cipher.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "tzn/cry.h"

TZN_TRACE_UNIT();

const char* const kCryptoKeyName = "TVPORTL";

namespace {

// Owns a buffer the service returned for one successful call, so that it is
// released with CRY_Free exactly once on every way out.
class ServiceBuffer {
 public:
  explicit ServiceBuffer(char* buffer) : buffer_(buffer) {}
  ~ServiceBuffer() { release(); }
  ServiceBuffer(const ServiceBuffer&) = delete;
  ServiceBuffer& operator=(const ServiceBuffer&) = delete;
  const char* get() const { return buffer_; }
  void release() {
    if (!released_) CRY_Free(buffer_);
    released_ = true;
  }

 private:
  char* buffer_;
  bool released_ = false;
};

}  // namespace

int encryptString(const TZN::String& plain, TZN::String& encrypted, char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  // The service gets the text up to its first zero byte.
  TZN::CharStar copy = plain.c_str();
  const auto length = static_cast<std::uint32_t>(std::strlen(copy.get()));
  char* out = nullptr;
  std::uint32_t outLength = 0;
  const int status = CRY_Encrypt(copy.get(), length, &out, &outLength, kCryptoKeyName, kCryptoKeyName);
  if (status != CRY_OK) {
    TZN_TRACE_ERROR("ERROR - CRY_Encrypt returned [%d]", status);
    tzn::writeMessageKey(pSelectRequest, "099E@S");
    TZN_RETURN(STATUS_FAILED);
  }
  ServiceBuffer result(out);
  if (result.get() == nullptr) outLength = 0;
  // The service's buffer need not be terminated: take exactly its length.
  // Not zero-filled: every byte is written before it is read.
  std::unique_ptr<char[]> text(new char[static_cast<std::size_t>(outLength) + 1u]);
  if (outLength > 0) std::memcpy(text.get(), result.get(), outLength);
  text[outLength] = '\0';
  result.release();
  // The text up to its first zero byte, without measuring it a second time.
  encrypted.assign(text.get(), static_cast<unsigned int>(strnlen(text.get(), outLength)));
  TZN_RETURN(STATUS_OK);
}

int decryptString(const TZN::String& encrypted, TZN::String& plain, char** pSelectRequest) {
  return decryptStringStatus(encrypted, plain, nullptr, pSelectRequest);
}

int decryptStringStatus(const TZN::String& encrypted, TZN::String& plain, int* serviceStatus,
                        char** pSelectRequest, int* keyState) {
  TZN_TRACE_FUNCTION_NAMED("decryptString");
  TZN::CharStar copy = encrypted.c_str();
  const auto length = static_cast<std::uint32_t>(std::strlen(copy.get()));
  char* out = nullptr;
  std::uint32_t outLength = 0;
  // The service's plain call, unless the caller asks which key fitted.
  const int status = keyState == nullptr ? CRY_Decrypt(copy.get(), length, &out, &outLength)
                                         : CRY_DecryptTellingKey(copy.get(), length, &out, &outLength, keyState);
  if (serviceStatus != nullptr) *serviceStatus = status;
  if (status != CRY_OK) {
    TZN_TRACE_ERROR("ERROR - CRY_Decrypt returned [%d]", status);
    tzn::writeMessageKey(pSelectRequest, "099E@S");
    TZN_RETURN(STATUS_FAILED);
  }
  ServiceBuffer result(out);
  if (result.get() == nullptr) outLength = 0;
  // Zero-filled with room to spare, so the text is terminated even when the
  // service's output holds no zero byte; a zero byte inside ends it early.
  std::vector<char> text(static_cast<std::size_t>(outLength) + 10u, '\0');
  const void* zero = outLength > 0 ? std::memchr(result.get(), '\0', outLength) : nullptr;
  const std::size_t take =
      zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - result.get()) : outLength;
  if (take > 0) std::memcpy(text.data(), result.get(), take);
  // The copy holds no zero byte before take: the text is its first take bytes.
  plain.assign(text.data(), static_cast<unsigned int>(take));
  result.release();
  TZN_RETURN(STATUS_OK);
}

namespace {
// How many ShownTextsOnly objects live (the module runs on one thread).
int g_shownTextsOnly = 0;
}  // namespace

ShownTextsOnly::ShownTextsOnly() {
  if (g_shownTextsOnly++ == 0) CRY_SetKeyCreation(0);
}

ShownTextsOnly::~ShownTextsOnly() {
  if (--g_shownTextsOnly == 0) CRY_SetKeyCreation(1);
}

int checkWritingKey(const TZN::String& encrypted) {
  TZN_TRACE_LINES();
  int under = 0;
  const int status =
      CRY_UnderWritingKey(encrypted.data(), static_cast<std::uint32_t>(encrypted.length()), &under);
  if (status != CRY_OK) {
    TZN_TRACE_ERROR("ERROR - CRY_UnderWritingKey returned [%d]", status);
    TZN_RETURN(WRITING_KEY_UNKNOWN);
  }
  TZN_RETURN(under != 0 ? WRITING_KEY_SAME : WRITING_KEY_REPLACED);
}

void useInstallationKeys(const TZN::String& configFile) {
  TZN_TRACE_LINES();
  std::string path(configFile.data(), configFile.length());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string::size_type slash = path.rfind('/');
  const std::string configFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string installation = configFolder + "/..";
  const std::string::size_type up = configFolder.rfind('/');
  if (up != std::string::npos && configFolder.substr(up + 1) != ".." && configFolder.substr(up + 1) != ".") {
    installation = up == 0 ? "/" : configFolder.substr(0, up);
  } else if (up == std::string::npos && configFolder != "." && configFolder != "..") {
    installation = ".";
  }
  struct stat info {};
  long uid = -1;
  long gid = -1;
  if (::stat(path.c_str(), &info) == 0 || ::stat(configFolder.c_str(), &info) == 0) {
    uid = static_cast<long>(info.st_uid);
    gid = static_cast<long>(info.st_gid);
  }
  TZN_TRACE_DETAIL("installation [%s] owner %ld:%ld", installation.c_str(), uid, gid);
  CRY_SetInstallation(installation.c_str(), uid, gid);
  TZN_RETURN_VOID();
}
