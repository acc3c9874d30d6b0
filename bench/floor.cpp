// The floor of the tool's own stack for one forced update: what the limit
// program (limit.c) does, plus the cipher work a run cannot avoid, in C++ with
// nettle's AES-256-GCM, as the tool is built. Reads FILE whole, decrypts the
// value of every line whose key starts with DSUSER and whose value is an
// encrypted text ({AES256:KEYNAME} + base64 of IV, ciphertext and tag, the
// header as additional data; key files KEYSTORE/KEYNAME.key of 64 hex
// digits), encrypts the plain text of KEY's line again under a fresh IV from
// getrandom(2), and replaces KEY's value with it durably (temporary file
// created exclusively with the original's mode, flushed, renamed over FILE,
// folder flushed). No option parsing, no merge, no locking, no catalogue, no
// module: whatever the tool costs above this is its own overhead.
//
// usage: tzn_bench_floor FILE KEYSTORE KEY
// Exit status 0 on success, 1 on any failure (with a line on stderr).
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = GCM_DIGEST_SIZE;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNameLength = 7;
constexpr std::string_view kHeaderStart = "{AES256:";
constexpr std::size_t kHeaderLength = kHeaderStart.size() + kNameLength + 1;
constexpr std::string_view kEntryPrefix = "DSUSER";

int fail(const char* what, const std::string& subject) {
  std::fprintf(stderr, "tzn_bench_floor: %s '%s': %s\n", what, subject.c_str(), std::strerror(errno));
  return 1;
}

bool readAll(const std::string& path, std::string& text, mode_t* mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    while (ok && filled < text.size()) {
      const ssize_t n = ::read(fd, &text[filled], text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        filled += static_cast<std::size_t>(n);
    }
    if (mode != nullptr) *mode = st.st_mode;
  }
  ::close(fd);
  return ok;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One key context per key name, read from its file the first time.
class Keys {
 public:
  explicit Keys(std::string folder) : folder_(std::move(folder)) {}
  const gcm_aes256_ctx* get(std::string_view name) {
    auto it = keys_.find(std::string(name));
    if (it != keys_.end()) return &it->second;
    std::string hex;
    if (!readAll(folder_ + "/" + std::string(name) + ".key", hex, nullptr) || hex.size() < 2 * kKeyBytes)
      return nullptr;
    std::uint8_t key[kKeyBytes];
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      const int hi = hexDigit(hex[2 * i]);
      const int lo = hexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return nullptr;
      key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    gcm_aes256_ctx& ctx = keys_[std::string(name)];
    gcm_aes256_set_key(&ctx, key);
    std::memset(key, 0, sizeof key);
    return &ctx;
  }

 private:
  std::string folder_;
  std::map<std::string, gcm_aes256_ctx> keys_;
};

// Decrypts an encrypted text into plain; false on any fault.
bool decrypt(Keys& keys, std::string_view text, std::string& plain) {
  if (text.size() <= kHeaderLength || text.substr(0, kHeaderStart.size()) != kHeaderStart ||
      text[kHeaderLength - 1] != '}')
    return false;
  const gcm_aes256_ctx* key = keys.get(text.substr(kHeaderStart.size(), kNameLength));
  if (key == nullptr) return false;
  const std::string_view encoded = text.substr(kHeaderLength);
  std::vector<std::uint8_t> raw(BASE64_DECODE_LENGTH(encoded.size()));
  base64_decode_ctx b64;
  base64_decode_init(&b64);
  std::size_t rawLength = raw.size();
  if (base64_decode_update(&b64, &rawLength, raw.data(), encoded.size(), encoded.data()) != 1 ||
      base64_decode_final(&b64) != 1 || rawLength < kIvBytes + kTagBytes)
    return false;
  gcm_aes256_ctx ctx = *key;
  gcm_aes256_set_iv(&ctx, kIvBytes, raw.data());
  gcm_aes256_update(&ctx, kHeaderLength, reinterpret_cast<const std::uint8_t*>(text.data()));
  const std::size_t bodyLength = rawLength - kIvBytes - kTagBytes;
  plain.resize(bodyLength);
  gcm_aes256_decrypt(&ctx, bodyLength, reinterpret_cast<std::uint8_t*>(&plain[0]), raw.data() + kIvBytes);
  std::uint8_t tag[kTagBytes];
  gcm_aes256_digest(&ctx, kTagBytes, tag);
  return memeql_sec(tag, raw.data() + kIvBytes + bodyLength, kTagBytes) != 0;
}

// Encrypts plain under the key named in header (an encrypted text's first
// kHeaderLength bytes) with a fresh IV; false on any fault.
bool encrypt(Keys& keys, std::string_view header, const std::string& plain, std::string& text) {
  const gcm_aes256_ctx* key = keys.get(header.substr(kHeaderStart.size(), kNameLength));
  if (key == nullptr) return false;
  std::uint8_t iv[kIvBytes];
  if (::getrandom(iv, kIvBytes, 0) != static_cast<ssize_t>(kIvBytes)) return false;
  std::vector<std::uint8_t> raw(kIvBytes + plain.size() + kTagBytes);
  std::memcpy(raw.data(), iv, kIvBytes);
  gcm_aes256_ctx ctx = *key;
  gcm_aes256_set_iv(&ctx, kIvBytes, iv);
  gcm_aes256_update(&ctx, header.size(), reinterpret_cast<const std::uint8_t*>(header.data()));
  gcm_aes256_encrypt(&ctx, plain.size(), raw.data() + kIvBytes,
                     reinterpret_cast<const std::uint8_t*>(plain.data()));
  gcm_aes256_digest(&ctx, kTagBytes, raw.data() + kIvBytes + plain.size());
  text.assign(header);
  const std::size_t start = text.size();
  text.resize(start + BASE64_ENCODE_RAW_LENGTH(raw.size()));
  base64_encode_raw(&text[start], raw.size(), raw.data());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tzn_bench_floor FILE KEYSTORE KEY\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string wanted = std::string(argv[3]) + "=";
  Keys keys(argv[2]);

  std::string text;
  mode_t mode = 0600;
  if (!readAll(path, text, &mode)) return fail("cannot read", path);

  // Every entry is decrypted, as a run decrypts every listed definition.
  std::size_t valueStart = std::string::npos;
  std::size_t valueEnd = 0;
  std::string plain;
  std::string target;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::string_view view(text.data() + line, end - line);
    if (view.substr(0, kEntryPrefix.size()) == kEntryPrefix) {
      const std::size_t eq = view.find('=');
      if (eq != std::string_view::npos && view.substr(eq + 1, kHeaderStart.size()) == kHeaderStart) {
        if (!decrypt(keys, view.substr(eq + 1), plain)) {
          errno = EBADMSG;
          return fail("cannot decrypt the entry of", std::string(view.substr(0, eq)));
        }
        if (valueStart == std::string::npos && view.substr(0, eq + 1) == wanted) {
          valueStart = line + eq + 1;
          valueEnd = end;
          target = plain;
        }
      }
    }
    line = end + 1;
  }
  if (valueStart == std::string::npos) {
    errno = ENOENT;
    return fail("no encrypted line for key in", path);
  }
  std::string value;
  if (!encrypt(keys, std::string_view(text).substr(valueStart, kHeaderLength), target, value)) {
    errno = EIO;
    return fail("cannot encrypt the entry of", argv[3]);
  }

  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string temp = folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-" +
                           std::to_string(::getpid());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) return fail("cannot create", temp);
  const char* failure = nullptr;
  if (!writeAll(out, text.data(), valueStart) || !writeAll(out, value.data(), value.size()) ||
      !writeAll(out, text.data() + valueEnd, text.size() - valueEnd)) {
    failure = "cannot write";
  } else if (::fsync(out) != 0) {
    failure = "cannot flush";
  }
  if (::close(out) != 0 && failure == nullptr) failure = "cannot close";
  if (failure == nullptr && ::rename(temp.c_str(), path.c_str()) != 0) failure = "cannot rename over";
  if (failure != nullptr) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail(failure, temp);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open folder", folder);
  const int synced = ::fsync(dir);
  ::close(dir);
  return synced == 0 ? 0 : fail("cannot flush folder", folder);
}
