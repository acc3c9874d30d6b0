// The calls of the encryption service (tzn/cry.h): encryptString and
// decryptString with its status turned into the module's status and message
// key, and the key store's steps that the rotation unit orders, with the
// service's codes turned into the answers cipher/cipher.h names and its
// buffers into strings.
#include "cipher/cipher.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <cstring>
#include <memory>
#include <utility>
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
  explicit ServiceBuffer(char* buffer = nullptr) : buffer_(buffer) {}
  ~ServiceBuffer() { release(); }
  ServiceBuffer(const ServiceBuffer&) = delete;
  ServiceBuffer& operator=(const ServiceBuffer&) = delete;
  const char* get() const { return buffer_; }
  // For the service to hand a buffer out into; the object must not hold
  // one yet.
  char** out() { return &buffer_; }
  // The service's text of length bytes, "" for none.
  std::string text(std::uint32_t length) const {
    return buffer_ != nullptr ? std::string(buffer_, length) : std::string();
  }
  void release() {
    if (!released_ && buffer_ != nullptr) CRY_Free(buffer_);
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

namespace {

DecryptFailure failureOf(int serviceStatus) {
  switch (serviceStatus) {
    case CRY_OK:
      return DecryptFailure::kNone;
    case CRY_E_KEY:
      return DecryptFailure::kNoKey;
    case CRY_E_FORMAT:
      return DecryptFailure::kDamagedText;
    case CRY_E_AUTH:
      return DecryptFailure::kAuthentication;
    default:
      return DecryptFailure::kOther;
  }
}

DecryptingKey keyOf(int keyState) {
  switch (keyState) {
    case CRY_KEY_CURRENT:
      return DecryptingKey::kCurrent;
    case CRY_KEY_PENDING:
      return DecryptingKey::kPending;
    case CRY_KEY_RETIRED:
      return DecryptingKey::kRetired;
    default:
      return DecryptingKey::kNone;
  }
}

}  // namespace

int decryptStringStatus(const TZN::String& encrypted, TZN::String& plain, DecryptFailure* failure,
                        char** pSelectRequest, DecryptingKey* key) {
  TZN_TRACE_FUNCTION_NAMED("decryptString");
  TZN::CharStar copy = encrypted.c_str();
  const auto length = static_cast<std::uint32_t>(std::strlen(copy.get()));
  char* out = nullptr;
  std::uint32_t outLength = 0;
  int keyState = CRY_KEY_NONE;
  // The service's plain call, unless the caller asks which key fitted.
  const int status = key == nullptr ? CRY_Decrypt(copy.get(), length, &out, &outLength)
                                    : CRY_DecryptTellingKey(copy.get(), length, &out, &outLength, &keyState);
  if (failure != nullptr) *failure = failureOf(status);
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
  if (key != nullptr) *key = keyOf(keyState);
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

void clearTemporaryKeys() { CRY_ClearTemporaryKeys(); }

std::string keyFilePath() {
  ServiceBuffer path;
  std::uint32_t length = 0;
  if (CRY_KeyFilePath(kCryptoKeyName, path.out(), &length) != CRY_OK) return std::string();
  return path.text(length);
}

KeyRotationLock::KeyRotationLock(bool wait) {
  held_ = CRY_LockKeyRotation(kCryptoKeyName, wait ? 1 : 0, &handle_) == CRY_OK;
}

KeyRotationLock::~KeyRotationLock() {
  if (held_) CRY_UnlockKeyRotation(handle_);
}

PendingRotation keyRotationPending(const TZN::String& path, std::string* owner) {
  int state = CRY_PENDING_NONE;
  ServiceBuffer who;
  std::uint32_t length = 0;
  if (CRY_KeyRotationPending(kCryptoKeyName, path.data(), &state, who.out(), &length) != CRY_OK) {
    return PendingRotation::kNone;
  }
  if (owner != nullptr) *owner = who.text(length);
  switch (state) {
    case CRY_PENDING_THIS:
      return PendingRotation::kThis;
    case CRY_PENDING_OTHER:
      return PendingRotation::kOther;
    case CRY_PENDING_UNOWNED:
      return PendingRotation::kUnowned;
    default:
      return PendingRotation::kNone;
  }
}

RotationBegin beginKeyRotation(const TZN::String& path) {
  const int status = CRY_BeginKeyRotation(kCryptoKeyName, path.data());
  return status == CRY_OK          ? RotationBegin::kBegun
         : status == CRY_E_PENDING ? RotationBegin::kPendingElsewhere
                                   : RotationBegin::kFailed;
}

bool finishKeyRotation(const std::string& stamp, std::string* retiredKey) {
  ServiceBuffer retired;
  std::uint32_t length = 0;
  if (CRY_FinishKeyRotation(kCryptoKeyName, stamp.c_str(), retired.out(), &length) != CRY_OK) return false;
  if (retiredKey != nullptr) *retiredKey = retired.text(length);
  return true;
}

bool keyFileOf(const std::string& encrypted, std::string* file) {
  ServiceBuffer name;
  std::uint32_t length = 0;
  if (CRY_KeyFileOf(encrypted.data(), static_cast<std::uint32_t>(encrypted.size()), name.out(), &length) !=
      CRY_OK) {
    return false;
  }
  if (file != nullptr) *file = name.text(length);
  return true;
}

bool retiredKeys(std::vector<std::string>* files) {
  ServiceBuffer list;
  std::uint32_t length = 0;
  if (CRY_RetiredKeys(kCryptoKeyName, list.out(), &length) != CRY_OK) return false;
  // One name per line, each ended by a line feed.
  const std::string names = list.text(length);
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(names.substr(at, end - at));
  }
  if (files != nullptr) *files = std::move(out);
  return true;
}

bool removeRetiredKey(const std::string& file) {
  return CRY_RemoveRetiredKey(kCryptoKeyName, file.c_str()) == CRY_OK;
}
