// Location of the environment file and its line store: reading the lines,
// looking keys up, splitting KEY=VALUE texts and writing the store back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configfile/configfile.h"
#include "cipher/cipher.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

const char* const kInstallHomeVariable = "TAVRENHOME";
const char* const kDsnListKey = "ZEL_ODBC_DSN_LIST";

int constructConfigFilePath(TZN::Array<TZN::String>& configFiles, const TZN::String& directory,
                            char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  TZN::String base;
  if (!directory.empty()) {
    base = directory;
  } else {
    // A variable that is set but empty names no folder: it counts as unset
    // (the message says so), never as the file system's root.
    const char* home = std::getenv(kInstallHomeVariable);
    if (home == nullptr || home[0] == '\0') {
      TZN_TRACE_ERROR("No value for %s - can't find path to tolv env file", kInstallHomeVariable);
      tzn::writeMessageKey(pSelectRequest, "018E@S@1@", kInstallHomeVariable);
      TZN_RETURN(STATUS_FAILED);
    }
    base = home;
  }
  TZN::String path(base);
  path.append("/").append("config").append("/").append("vx.ini");
  configFiles.append(path);
  TZN_RETURN(STATUS_OK);
}

namespace {

// True when keyName can be a line's key: keys are not empty and end at the
// line's first "=".
bool usableKey(const TZN::String& keyName) {
  return !keyName.empty() && std::memchr(keyName.data(), '=', keyName.length()) == nullptr;
}

bool lineHasKey(std::string_view body, const char* key, unsigned int keyLength) {
  return envLineHasKey(body, std::string_view(key, keyLength));
}

// The text of store line index (envLineText): the lookups need no "=" found.
inline std::string_view bodyOf(const TZN::Array<TZN::String>& lines, unsigned int index) {
  return envLineText(lines[index].view(), index == 0);
}

std::size_t hashKey(const char* key, unsigned int length) {
  return std::hash<std::string_view>()(std::string_view(key, length));
}

}  // namespace

bool getKeyValueFromFileLines(const TZN::Array<TZN::String>& lines, const TZN::String& keyName,
                              TZN::String& value, int* lineIndex) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("searching for keyname %s", keyName.data());
  // Compared in place: a line matches when it would split into keyName and
  // a non-empty value.
  if (!usableKey(keyName)) TZN_RETURN_VALUE(false);
  const unsigned int keyLength = keyName.length();
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    const std::string_view body = bodyOf(lines, i);
    if (!lineHasKey(body, keyName.data(), keyLength)) continue;
    value.assign(body.data() + keyLength + 1, static_cast<unsigned int>(body.size() - keyLength - 1));
    if (lineIndex != nullptr) *lineIndex = static_cast<int>(i);
    TZN_RETURN_VALUE(true);
  }
  TZN_RETURN_VALUE(false);
}

namespace {

// A slot holds the key's hash in its upper half and its line position + 1
// in the lower one: most probes are settled by the hash without touching
// the line.
constexpr std::uint64_t slotOf(std::size_t hash, unsigned int line) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) << 32) | (line + 1u);
}
constexpr unsigned int slotLine(std::uint64_t slot) { return static_cast<unsigned int>(slot) - 1u; }
constexpr bool sameHash(std::uint64_t slot, std::size_t hash) {
  return static_cast<std::uint32_t>(slot >> 32) == static_cast<std::uint32_t>(hash);
}

// The key of a line that can be found at all (EnvLine::findable). False
// for any other line.
bool usableLineKey(std::string_view body, unsigned int* keyLength) {
  const EnvLine line = readEnvLine(body, false);
  if (!line.findable()) return false;
  *keyLength = static_cast<unsigned int>(line.eq);
  return true;
}

unsigned int slotCountFor(std::size_t keys) {
  // At most half the slots are taken, so probe runs stay short.
  unsigned int slotCount = 16;
  while (slotCount / 2 < keys && slotCount < 0x80000000u) slotCount *= 2;
  return slotCount;
}

}  // namespace

std::string_view KeyLineIndex::body(unsigned int line) const { return bodyOf(lines_, line); }

void KeyLineIndex::add(unsigned int line, std::size_t hash, unsigned int keyLength) {
  const std::string_view text = body(line);
  unsigned int slot = static_cast<unsigned int>(hash) & mask_;
  while (slots_[slot] != 0) {
    // A key already indexed keeps its first line.
    if (sameHash(slots_[slot], hash) && lineHasKey(body(slotLine(slots_[slot])), text.data(), keyLength))
      return;
    slot = (slot + 1) & mask_;
  }
  slots_[slot] = slotOf(hash, line);
}

KeyLineIndex::KeyLineIndex(const TZN::Array<TZN::String>& lines) : lines_(lines), mask_(0) {
  slots_.assign(slotCountFor(lines.getSize()), 0);
  mask_ = static_cast<unsigned int>(slots_.size()) - 1;
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    unsigned int keyLength = 0;
    const std::string_view text = body(i);
    if (usableLineKey(text, &keyLength)) add(i, hashKey(text.data(), keyLength), keyLength);
  }
}

KeyLineIndex::KeyLineIndex(const TZN::Array<TZN::String>& lines, const TZN::String& keyList)
    : lines_(lines), mask_(0) {
  // The wanted names (views into keyList, used only here) in a set of their
  // own, and their lengths, which turn most other lines away before any
  // hashing.
  const std::string_view list = keyList.view();
  std::vector<std::string_view> wanted;
  std::uint64_t shortLengths = 0;  // bit n: a wanted name is n bytes long (n < 64)
  bool longName = false;
  std::uint64_t firstBytes[4] = {0, 0, 0, 0};  // bit b: a wanted name starts with byte b
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t stop = list.find(' ', pos);
    if (stop == std::string_view::npos) stop = list.size();
    const std::string_view name = list.substr(pos, stop - pos);
    if (!name.empty() && name.find('=') == std::string_view::npos) {
      wanted.push_back(name);
      const unsigned int first = static_cast<unsigned char>(name[0]);
      firstBytes[first >> 6] |= std::uint64_t{1} << (first & 63u);
      if (name.size() < 64) {
        shortLengths |= std::uint64_t{1} << name.size();
      } else {
        longName = true;
      }
    }
    pos = stop + 1;
  }
  const unsigned int slotCount = slotCountFor(wanted.size());
  const unsigned int wantedMask = slotCount - 1;
  std::vector<std::uint64_t> wantedSlots(slotCount, 0);  // hash and name position + 1
  for (unsigned int w = 0; w < wanted.size(); ++w) {
    const std::size_t hash = hashKey(wanted[w].data(), static_cast<unsigned int>(wanted[w].size()));
    unsigned int slot = static_cast<unsigned int>(hash) & wantedMask;
    while (wantedSlots[slot] != 0 && wanted[slotLine(wantedSlots[slot])] != wanted[w])
      slot = (slot + 1) & wantedMask;
    if (wantedSlots[slot] == 0) wantedSlots[slot] = slotOf(hash, w);
  }
  slots_.assign(slotCount, 0);
  mask_ = wantedMask;
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    unsigned int keyLength = 0;
    const std::string_view text = body(i);
    // A line whose first byte starts no wanted name is passed over before
    // its "=" is looked for.
    if (text.empty()) continue;
    const unsigned int first = static_cast<unsigned char>(text[0]);
    if (((firstBytes[first >> 6] >> (first & 63u)) & 1u) == 0) continue;
    if (!usableLineKey(text, &keyLength)) continue;
    if (keyLength < 64 ? ((shortLengths >> keyLength) & 1u) == 0 : !longName) continue;
    const std::string_view key(text.data(), keyLength);
    const std::size_t hash = hashKey(key.data(), keyLength);
    unsigned int slot = static_cast<unsigned int>(hash) & wantedMask;
    bool isWanted = false;
    while (wantedSlots[slot] != 0 && !isWanted) {
      isWanted = sameHash(wantedSlots[slot], hash) && wanted[slotLine(wantedSlots[slot])] == key;
      slot = (slot + 1) & wantedMask;
    }
    if (isWanted) add(i, hash, keyLength);
  }
}

int KeyLineIndex::lineOf(const TZN::String& keyName) const {
  if (!usableKey(keyName)) return -1;
  const unsigned int keyLength = keyName.length();
  const std::size_t hash = hashKey(keyName.data(), keyLength);
  unsigned int slot = static_cast<unsigned int>(hash) & mask_;
  while (slots_[slot] != 0) {
    const unsigned int line = slotLine(slots_[slot]);
    if (sameHash(slots_[slot], hash) && lineHasKey(body(line), keyName.data(), keyLength)) {
      return static_cast<int>(line);
    }
    slot = (slot + 1) & mask_;
  }
  return -1;
}

bool getKeyValueFromFileLines(const KeyLineIndex& index, const TZN::String& keyName, TZN::String& value,
                              int* lineIndex) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("searching for keyname %s", keyName.data());
  const int found = index.lineOf(keyName);
  if (found < 0) TZN_RETURN_VALUE(false);
  const std::string_view body = bodyOf(index.lines(), static_cast<unsigned int>(found));
  const unsigned int keyLength = keyName.length();
  value.assign(body.data() + keyLength + 1, static_cast<unsigned int>(body.size() - keyLength - 1));
  if (lineIndex != nullptr) *lineIndex = found;
  TZN_RETURN_VALUE(true);
}

int findHiddenDuplicateLine(const TZN::Array<TZN::String>& lines, unsigned int index) {
  const std::string_view body = readStoreLine(lines, index).text;
  unsigned int keyLength = 0;
  if (!usableLineKey(body, &keyLength)) return -1;
  for (unsigned int i = index + 1; i < lines.getSize(); ++i) {
    if (lineHasKey(bodyOf(lines, i), body.data(), keyLength)) return static_cast<int>(i);
  }
  return -1;
}

void tokenizeKeyValuePair(const TZN::String& text, TZN::String& key, TZN::String& value) {
  const unsigned int eq = text.find('=');
  if (eq == TZN::String::npos || eq == 0) {
    value.clear();
    return;
  }
  key = text.substr(0, eq);
  if (eq + 1 >= text.length()) {
    value.clear();
  } else {
    value = text.substr(eq + 1);
  }
}

int writeConfigFile(const TZN::String& path, const TZN::Array<TZN::String>& lines, TZN::String* backupPath,
                    const std::vector<TZN::String>* newValues) {
  TZN_TRACE_FUNCTION();
  // The lines go to the file as they are, through the file service's
  // bounded buffer: no joined copy of the whole text is made.
  FileText text;
  text.lines = lines.getSize() > 0 ? &lines[0] : nullptr;
  text.count = lines.getSize();
  text.lineEnd = "\n";
  FileWriteOptions options;
  options.keepBackup = backupPath != nullptr;
  if (newValues != nullptr && !newValues->empty()) {
    // A key rotation of this file takes this lock before it makes a new key
    // and keeps it until the key is current, so with the lock held the key
    // checked here is the one the file keeps: a value encrypted before a
    // rotation that ran while the run waited is caught, and no rotation can
    // begin between this check and the write.
    options.beforeReplace = [newValues](std::string* reason) {
      for (const TZN::String& value : *newValues) {
        const int key = checkWritingKey(value);
        if (key == WRITING_KEY_SAME) continue;
        *reason = key == WRITING_KEY_REPLACED
                      ? "the installation's key was replaced by a key rotation while the command waited, so "
                        "its new values are under the retired key; nothing was written: run the command again"
                      : "the installation's key could not be read to check the new values against it; "
                        "nothing was written";
        return false;
      }
      return true;
    };
  }
  TZN_TRACE_DETAIL("writing %d lines to %s", static_cast<int>(lines.getSize()), path.data());
  const int written = writeFile(path, text, options, backupPath);
  if (written != 0 && backupPath != nullptr && !backupPath->empty()) {
    TZN_TRACE_DETAIL("previous file kept as %s", backupPath->data());
  }
  TZN_RETURN(written);
}
