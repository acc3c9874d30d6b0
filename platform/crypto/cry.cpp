// The encryption service: AES-256-GCM and base64 through nettle, random
// bytes from getrandom(2), with per-name keys kept as files in the keystore
// folder.
#include "tzn/cry.h"

#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNameLength = 7;
constexpr char kMarker[] = "{AES";
constexpr std::size_t kMarkerLength = sizeof(kMarker) - 1;
constexpr char kHeaderStart[] = "{AES256:";
constexpr std::size_t kHeaderStartLength = sizeof(kHeaderStart) - 1;
constexpr std::size_t kHeaderLength = kHeaderStartLength + kNameLength + 1;  // ... "}"

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The name becomes part of a file name, so it is checked before any file is
// looked at: exactly seven characters of a set without '/' and '.'.
bool validKeyName(const char* name, std::size_t length) {
  if (name == nullptr || length != kNameLength) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (!isNameChar(name[i])) return false;
  }
  return true;
}

bool validKeyName(const char* name) {
  return name != nullptr && validKeyName(name, strnlen(name, kNameLength + 1));
}

// ---- Key material -------------------------------------------------------

// 32 key bytes that are zeroed whenever they are let go.
struct KeyBytes {
  unsigned char bytes[kKeyBytes] = {};
  KeyBytes() = default;
  KeyBytes(const KeyBytes& other) { std::memcpy(bytes, other.bytes, kKeyBytes); }
  KeyBytes& operator=(const KeyBytes& other) {
    std::memcpy(bytes, other.bytes, kKeyBytes);
    return *this;
  }
  ~KeyBytes() { explicit_bzero(bytes, kKeyBytes); }
};

// A text buffer for hex digits of a key, zeroed when it goes away.
struct SecretText {
  char text[160] = {};
  ~SecretText() { explicit_bzero(text, sizeof text); }
};

// One key of the cache with the cipher context made for it: the key
// schedule and the GCM hash tables are worked out once, when the key is
// read; a call copies the context and sets only its IV, so the per-call cost
// is the cipher work itself. The context is never changed after it is set
// up, so calls share it without a lock; it is zeroed with the entry.
struct KeyEntry {
  KeyBytes key;
  gcm_aes256_ctx context;
  KeyEntry() { explicit_bzero(&context, sizeof context); }
  ~KeyEntry() { explicit_bzero(&context, sizeof context); }
  KeyEntry(const KeyEntry&) = delete;
  KeyEntry& operator=(const KeyEntry&) = delete;
};
using KeyHandle = std::shared_ptr<KeyEntry>;

std::mutex g_keyMutex;
// Entries zero themselves when the last holder lets go; a call in progress
// keeps its entry alive across CRY_ResetKeyCache.
std::map<std::string, KeyHandle>& keyCache() {
  static std::map<std::string, KeyHandle> cache;
  return cache;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The keystore folder from the environment; empty when nothing names one.
std::string keystoreFolder() {
  const char* value = std::getenv("TAVREN_KEYSTORE");
  if (value != nullptr && *value != '\0') return stripTrailingSlashes(value);
  value = std::getenv("TAVRENHOME");
  if (value != nullptr && *value != '\0') return stripTrailingSlashes(value) + "/keyfiles";
  value = std::getenv("HOME");
  if (value != nullptr && *value != '\0') return stripTrailingSlashes(value) + "/.config/tavren/keyfiles";
  return std::string();
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

// Fills buffer with length bytes from the kernel's random source. Blocks
// only before the source is first seeded at boot.
bool randomBytes(unsigned char* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::getrandom(buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class ReadResult { kOk, kMissing, kFailed };

// Reads and checks one key file. A missing file is reported to the caller
// only; every other problem is also explained on standard error.
ReadResult readKeyFile(const std::string& path, KeyBytes& key) {
  // O_NONBLOCK: something other than a file at the key's name (a FIFO) must
  // be refused below, not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    std::fprintf(stderr, "tavren: could not open key file '%s': %s\n", path.c_str(), std::strerror(errno));
    return ReadResult::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "tavren: key file '%s' is not a regular file; remove or replace it\n", path.c_str());
    return ReadResult::kFailed;
  }
  // Checked before a byte is read: a key others could have copied is not
  // used, whatever it holds.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr,
                 "tavren: key file '%s' is readable by group or others (mode %04o); "
                 "restrict it with 'chmod 600 %s'\n",
                 path.c_str(), static_cast<unsigned int>(info.st_mode & 07777), path.c_str());
    return ReadResult::kFailed;
  }
  SecretText content;
  std::size_t used = 0;
  while (used < sizeof content.text) {
    const ssize_t n = ::read(fd.get(), content.text + used, sizeof content.text - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "tavren: could not read key file '%s': %s\n", path.c_str(), std::strerror(errno));
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // 64 hex digits, then nothing or one line feed.
  bool wellFormed = used == 2 * kKeyBytes || (used == 2 * kKeyBytes + 1 && content.text[used - 1] == '\n');
  for (std::size_t i = 0; wellFormed && i < kKeyBytes; ++i) {
    const int high = hexValue(content.text[2 * i]);
    const int low = hexValue(content.text[2 * i + 1]);
    if (high < 0 || low < 0) {
      wellFormed = false;
    } else {
      key.bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
  }
  if (!wellFormed) {
    explicit_bzero(key.bytes, kKeyBytes);
    std::fprintf(stderr,
                 "tavren: key file '%s' is malformed (it must hold 64 hex digits and a line feed); "
                 "restore it from a backup\n",
                 path.c_str());
    return ReadResult::kFailed;
  }
  return ReadResult::kOk;
}

// Creates the folder and its missing parents with mode 0700.
bool makeFolders(const std::string& folder) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "tavren: could not create key folder '%s': %s\n", part.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "tavren: key folder '%s' is not a folder; set TAVREN_KEYSTORE to a folder\n",
                 folder.c_str());
    return false;
  }
  return true;
}

bool writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class CreateResult { kCreated, kExists, kFailed };

// Makes a new key and publishes it as path. The key is written whole to a
// private temporary file first and then hard-linked to its name: link()
// never replaces an existing file, so of several racing processes exactly
// one wins, and nobody can read a half-written key.
CreateResult createKeyFile(const std::string& folder, const std::string& path, KeyBytes& key) {
  if (!makeFolders(folder)) return CreateResult::kFailed;
  if (!randomBytes(key.bytes, kKeyBytes)) {
    std::fprintf(stderr, "tavren: could not make a random key for '%s'\n", path.c_str());
    return CreateResult::kFailed;
  }
  SecretText hex;
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    hex.text[2 * i] = kDigits[key.bytes[i] >> 4];
    hex.text[2 * i + 1] = kDigits[key.bytes[i] & 0x0f];
  }
  hex.text[2 * kKeyBytes] = '\n';

  unsigned char tag[6];
  if (!randomBytes(tag, sizeof tag)) return CreateResult::kFailed;
  std::string temp = path + ".tmp." + std::to_string(static_cast<long>(::getpid())) + ".";
  for (unsigned char b : tag) {
    temp += kDigits[b >> 4];
    temp += kDigits[b & 0x0f];
  }

  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    std::fprintf(stderr, "tavren: could not create key file '%s': %s\n", temp.c_str(), std::strerror(errno));
    return CreateResult::kFailed;
  }
  // The umask may have taken bits away but never adds any; fchmod makes the
  // mode exactly 0600 either way.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), hex.text, 2 * kKeyBytes + 1) &&
            ::fsync(fd.get()) == 0;
  ok = fd.close() && ok;
  if (!ok) {
    std::fprintf(stderr, "tavren: could not write key file '%s': %s\n", temp.c_str(), std::strerror(errno));
    ::unlink(temp.c_str());
    return CreateResult::kFailed;
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (linkError == EEXIST) return CreateResult::kExists;
    std::fprintf(stderr, "tavren: could not create key file '%s': %s\n", path.c_str(),
                 std::strerror(linkError));
    return CreateResult::kFailed;
  }
  // Losing the key loses every text encrypted with it: make the new name
  // durable before the first text depends on it.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return CreateResult::kCreated;
}

// Gives the key for name, from the cache or its key file; creates the file
// when create is set and it is missing.
int loadKey(const std::string& name, bool create, KeyHandle& handle) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  auto& cache = keyCache();
  const auto found = cache.find(name);
  if (found != cache.end()) {
    handle = found->second;
    return CRY_OK;
  }
  KeyHandle entry = std::make_shared<KeyEntry>();
  KeyBytes& key = entry->key;
  const std::string folder = keystoreFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "tavren: no key folder: set TAVREN_KEYSTORE, TAVRENHOME or HOME\n");
    return CRY_E_KEY;
  }
  const std::string path = folder + "/" + name + ".key";
  ReadResult read = readKeyFile(path, key);
  if (read == ReadResult::kMissing && create) {
    switch (createKeyFile(folder, path, key)) {
      case CreateResult::kCreated:
        read = ReadResult::kOk;
        break;
      case CreateResult::kExists:  // another process was first: use its key
        read = readKeyFile(path, key);
        break;
      case CreateResult::kFailed:
        read = ReadResult::kFailed;
        break;
    }
  }
  if (read == ReadResult::kMissing) {
    std::fprintf(stderr,
                 "tavren: key file '%s' is missing; texts encrypted with key %s cannot be decrypted "
                 "without it (check TAVREN_KEYSTORE)\n",
                 path.c_str(), name.c_str());
  }
  if (read != ReadResult::kOk) {
    explicit_bzero(key.bytes, kKeyBytes);
    return CRY_E_KEY;
  }
  gcm_aes256_set_key(&entry->context, key.bytes);
  cache[name] = entry;
  handle = std::move(entry);
  return CRY_OK;
}

// ---- Cipher -------------------------------------------------------------

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, MallocFree>;

// A service buffer of length bytes plus a terminator.
Buffer allocateOutput(std::size_t length) { return Buffer(static_cast<char*>(std::malloc(length + 1))); }

// A per-call copy of the entry's prepared context: the call sets its own IV
// and runs the cipher on the copy, which is zeroed when the call ends, so
// calls from several threads never share a running state.
class CallContext {
 public:
  explicit CallContext(const KeyEntry& entry) : ctx_(entry.context) {}
  ~CallContext() { explicit_bzero(&ctx_, sizeof ctx_); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  gcm_aes256_ctx* get() { return &ctx_; }

 private:
  gcm_aes256_ctx ctx_;
};

// Strict decoding: the library's decoder skips white space and forgives a
// missing padding or stray bits in the last quad, so a text is accepted only
// when it is whole quads and encoding what was decoded gives it back byte
// for byte. Every text then has one meaning, and any change to it is either
// refused here or by the tag check. out has room for
// BASE64_DECODE_LENGTH(length) bytes; *outLength is set to the bytes decoded.
bool decodeBase64(const char* in, std::size_t length, unsigned char* out, std::size_t* outLength) {
  if (length % 4 != 0) return false;
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t decoded = 0;
  if (base64_decode_update(&ctx, &decoded, out, length, in) != 1 || base64_decode_final(&ctx) != 1) {
    return false;
  }
  if (BASE64_ENCODE_RAW_LENGTH(decoded) != length) return false;
  std::unique_ptr<char[]> again(new (std::nothrow) char[length]);
  if (again == nullptr) return false;
  base64_encode_raw(again.get(), decoded, out);
  if (std::memcmp(again.get(), in, length) != 0) return false;
  *outLength = decoded;
  return true;
}

const unsigned char* bytesOf(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

}  // namespace

int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* keyName, const char* keyName2) {
  if (out == nullptr || outLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  if (!validKeyName(keyName)) return CRY_E_ARGUMENT;
  if (keyName2 != nullptr && std::strncmp(keyName, keyName2, kNameLength + 1) != 0) return CRY_E_ARGUMENT;

  const std::size_t length = inputLength;
  const std::size_t rawLength = kIvBytes + length + kTagBytes;
  const std::size_t textLength = kHeaderLength + (rawLength + 2) / 3 * 4;
  if (textLength >= std::numeric_limits<std::uint32_t>::max()) return CRY_E_ARGUMENT;

  const std::string name(keyName, kNameLength);
  KeyHandle entry;
  const int keyStatus = loadKey(name, true, entry);
  if (keyStatus != CRY_OK) return keyStatus;

  std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[rawLength]);
  if (raw == nullptr) return CRY_E_INTERNAL;
  unsigned char* iv = raw.get();
  unsigned char* body = iv + kIvBytes;
  unsigned char* tag = body + length;
  char header[kHeaderLength];
  std::memcpy(header, kHeaderStart, kHeaderStartLength);
  std::memcpy(header + kHeaderStartLength, keyName, kNameLength);
  header[kHeaderLength - 1] = '}';
  if (!randomBytes(iv, kIvBytes)) return CRY_E_INTERNAL;
  {
    CallContext ctx(*entry);
    gcm_aes256_set_iv(ctx.get(), kIvBytes, iv);
    gcm_aes256_update(ctx.get(), kHeaderLength, bytesOf(header));
    if (length > 0) gcm_aes256_encrypt(ctx.get(), length, body, bytesOf(input));
    gcm_aes256_digest(ctx.get(), kTagBytes, tag);
  }

  Buffer text = allocateOutput(textLength);
  if (text == nullptr) return CRY_E_INTERNAL;
  std::memcpy(text.get(), header, kHeaderLength);
  base64_encode_raw(text.get() + kHeaderLength, rawLength, raw.get());
  text.get()[textLength] = '\0';
  *outLength = static_cast<std::uint32_t>(textLength);
  *out = text.release();
  return CRY_OK;
}

int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr || (input == nullptr && inputLength != 0)) return CRY_E_ARGUMENT;
  const std::size_t length = inputLength;

  // A text without the marker was never encrypted (a hand-written entry):
  // it passes through as it is.
  if (length < kMarkerLength || std::memcmp(input, kMarker, kMarkerLength) != 0) {
    Buffer copy = allocateOutput(length);
    if (copy == nullptr) return CRY_E_INTERNAL;
    if (length > 0) std::memcpy(copy.get(), input, length);
    copy.get()[length] = '\0';
    *outLength = inputLength;
    *out = copy.release();
    return CRY_OK;
  }

  if (length < kHeaderLength || std::memcmp(input, kHeaderStart, kHeaderStartLength) != 0 ||
      input[kHeaderLength - 1] != '}' || !validKeyName(input + kHeaderStartLength, kNameLength)) {
    return CRY_E_FORMAT;
  }
  const std::size_t encodedLength = length - kHeaderLength;
  std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[BASE64_DECODE_LENGTH(encodedLength) + 1]);
  if (raw == nullptr) return CRY_E_INTERNAL;
  std::size_t rawLength = 0;
  if (!decodeBase64(input + kHeaderLength, encodedLength, raw.get(), &rawLength) ||
      rawLength < kIvBytes + kTagBytes) {
    return CRY_E_FORMAT;
  }

  KeyHandle entry;
  const int keyStatus = loadKey(std::string(input + kHeaderStartLength, kNameLength), false, entry);
  if (keyStatus != CRY_OK) return keyStatus;

  const std::size_t plainLength = rawLength - kIvBytes - kTagBytes;
  unsigned char* iv = raw.get();
  unsigned char* body = iv + kIvBytes;
  unsigned char* tag = body + plainLength;
  Buffer plain = allocateOutput(plainLength);
  if (plain == nullptr) return CRY_E_INTERNAL;
  unsigned char* plainBytes = reinterpret_cast<unsigned char*>(plain.get());
  {
    CallContext ctx(*entry);
    unsigned char computed[kTagBytes];
    gcm_aes256_set_iv(ctx.get(), kIvBytes, iv);
    gcm_aes256_update(ctx.get(), kHeaderLength, bytesOf(input));
    if (plainLength > 0) gcm_aes256_decrypt(ctx.get(), plainLength, plainBytes, body);
    gcm_aes256_digest(ctx.get(), kTagBytes, computed);
    const bool authentic = memeql_sec(computed, tag, kTagBytes) != 0;
    explicit_bzero(computed, sizeof computed);
    if (!authentic) {
      // Unauthenticated bytes never leave the service.
      explicit_bzero(plain.get(), plainLength + 1);
      return CRY_E_AUTH;
    }
  }
  plain.get()[plainLength] = '\0';
  *outLength = static_cast<std::uint32_t>(plainLength);
  *out = plain.release();
  return CRY_OK;
}

void CRY_Free(char* buffer) { std::free(buffer); }

void CRY_ResetKeyCache() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  keyCache().clear();
}
