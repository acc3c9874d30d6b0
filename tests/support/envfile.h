// Helpers of the tests that run the built tool on an environment file:
// encrypting fixture entries and reading a file back with every entry
// decrypted, in the test process and with the key store the tool uses
// (TAVREN_KEYSTORE), and reading the message numbers off a stream.
#ifndef TZN_TESTS_SUPPORT_ENVFILE_H
#define TZN_TESTS_SUPPORT_ENVFILE_H

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tzn/cry.h"

namespace tzntest {

// The key name the module encrypts under.
inline const char* keyName() { return "TVPORTL"; }

inline std::string encrypt(const std::string& plain) {
  char* out = nullptr;
  std::uint32_t length = 0;
  if (CRY_Encrypt(plain.data(), static_cast<std::uint32_t>(plain.size()), &out, &length, keyName(), keyName()) !=
      CRY_OK) {
    return "<unencryptable>";
  }
  std::string text(out, length);
  CRY_Free(out);
  return text;
}

// Decrypts text; false when the service refuses it.
inline bool decrypt(const std::string& text, std::string* plain) {
  char* out = nullptr;
  std::uint32_t length = 0;
  if (CRY_Decrypt(text.data(), static_cast<std::uint32_t>(text.size()), &out, &length) != CRY_OK) return false;
  plain->assign(out, length);
  CRY_Free(out);
  return true;
}

// An entry line DSUSER<n>="<properties>" with the value encrypted.
inline std::string entry(int n, const std::string& properties) {
  return "DSUSER" + std::to_string(n) + "=" + encrypt("\"" + properties + "\"");
}

struct DecryptedFile {
  std::string text;                  // the file with every encrypted value decrypted
  std::vector<std::string> entries;  // KEY=plain value of every DSUSER line, in file order
  std::vector<std::string> failures; // keys whose value did not decrypt
};

// Reads an environment file's text back: every value that begins with the
// encryption marker decrypted in place.
inline DecryptedFile decryptFile(const std::string& contents) {
  DecryptedFile out;
  std::string::size_type start = 0;
  while (start < contents.size()) {
    std::string::size_type end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string line = contents.substr(start, end - start);
    const std::string::size_type eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      if (value.compare(0, 4, "{AES") == 0) {
        std::string plain;
        if (decrypt(value, &plain)) {
          value = plain;
        } else {
          out.failures.push_back(key);
        }
        line = key + "=" + value;
      }
      if (key.compare(0, 6, "DSUSER") == 0) out.entries.push_back(line);
    }
    out.text += line + (end < contents.size() ? "\n" : "");
    start = end + 1;
  }
  return out;
}

// Files in the config folder other than the environment file and the
// writer's lock file beside it: temporary files a write left behind.
inline std::vector<std::string> leftovers(const std::string& configDir) {
  std::vector<std::string> extra;
  for (const std::string& name : listDir(configDir)) {
    if (name != "vx.ini" && name != ".vx.ini.lock") extra.push_back(name);
  }
  return extra;
}

inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The message numbers (such as "013I") that begin the lines of a stream.
inline std::string messageNumbers(const std::string& stream) {
  std::string out;
  std::string::size_type start = 0;
  while (start < stream.size()) {
    std::string::size_type end = stream.find('\n', start);
    if (end == std::string::npos) end = stream.size();
    const std::string line = stream.substr(start, end - start);
    if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
        std::isupper(static_cast<unsigned char>(line[3]))) {
      out += (out.empty() ? "" : " ") + line.substr(0, 4);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace tzntest

#endif  // TZN_TESTS_SUPPORT_ENVFILE_H
