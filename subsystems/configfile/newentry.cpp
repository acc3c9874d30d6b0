// New datasource entries: choosing the entry number while the listed
// entries are walked, and building and inserting the new DSUSER line.
//
// The walk keeps newUserIndex on the chain 1, 2, 3...: it moves past a
// number only when a listed entry with exactly that number is met, and only
// onto numbers the list names. 0 means a listed entry's number is not a
// number, -1 that the number after the last one in use is not listed.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "configfile/configfile.h"
#include "cipher/cipher.h"
#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

const char* const kEntryPrefix = "DSUSER";

// "DSUSER<n>"; a 16-byte buffer holds numbers of up to nine digits. The
// number grows by one per listed entry, so it never gets near that; a
// longer one would be cut and so name no listed entry.
TZN::String entryKeyName(int number) {
  char name[32];
  const std::size_t prefixLength = std::strlen(kEntryPrefix);
  std::memcpy(name, kEntryPrefix, prefixLength);
  // std::to_chars rather than snprintf: the walk makes one name per listed
  // entry. The cut to 15 bytes is the one the 16-byte buffer always made.
  const std::to_chars_result end = std::to_chars(name + prefixLength, name + sizeof name, number);
  const std::size_t length = static_cast<std::size_t>(end.ptr - name);
  return TZN::String(name, static_cast<unsigned int>(length < 15 ? length : 15));
}

// The names of one ZEL_ODBC_DSN_LIST text as a set. The walk asks about the
// same list once per listed entry, so the set is built once per distinct
// text and each question costs a comparison of the text and one look-up.
// The set keeps a copy of the text, which shares the caller's block: while
// both hold it neither can change it in place, so the same bytes at the same
// place are the same text, and the walk's questions are answered without
// comparing it byte by byte.
class ListNames {
 public:
  bool contains(const TZN::String& dsnList, const TZN::String& keyName) {
    const bool sameText = built_ && ((dsnList.data() == text_.data() && dsnList.length() == text_.length()) ||
                                     dsnList.view() == text_.view());
    if (!sameText) rebuild(dsnList);
    return names_.count(keyName.view()) != 0;
  }

 private:
  // Splits the text at " " as the platform tokenizer does: no empty names.
  void rebuild(const TZN::String& dsnList) {
    built_ = false;
    names_.clear();
    text_ = dsnList;
    const std::string_view text = text_.view();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t stop = text.find(' ', pos);
      if (stop == std::string_view::npos) stop = text.size();
      if (stop > pos) names_.insert(text.substr(pos, stop - pos));
      pos = stop + 1;
    }
    built_ = true;
  }

  bool built_ = false;
  TZN::String text_;
  std::unordered_set<std::string_view> names_;  // views into text_
};

// The module runs on the host's calling thread; each thread keeps its own set.
bool listNames(const TZN::String& dsnList, const TZN::String& keyName) {
  thread_local ListNames names;
  return names.contains(dsnList, keyName);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when a non-comment line of the store has keyName before its first
// "=", whatever its value and with blanks around the key ignored: a second
// line with that key would be hidden by the first, and "DSUSER1 = ..." is
// what a person means by DSUSER1.
bool storeHasKey(const TZN::Array<TZN::String>& lines, const TZN::String& keyName) {
  const std::string_view wanted = keyName.view();
  if (wanted.empty() || wanted.find('=') != std::string_view::npos) return false;
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    const EnvLine line = readStoreLine(lines, i);
    if (line.comment()) continue;
    std::string_view key = line.key();
    while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (key == wanted) return true;
  }
  return false;
}

// The line end a line inserted at `at` takes: that of the line before it
// (the last listed entry, as the run inserts), else of the line after it;
// a store of CR LF lines gets one more.
bool insertedLineNeedsCarriageReturn(const TZN::Array<TZN::String>& lines, unsigned int at) {
  if (lines.getSize() == 0) return false;
  const unsigned int neighbour = at > 0 ? at - 1 : 0;
  return storeLineEndsInCarriageReturn(lines, neighbour < lines.getSize() ? neighbour : lines.getSize() - 1);
}

}  // namespace

int findNewDSUSERindex(const TZN::String& dsuserNum, int* newUserIndex, const TZN::String& dsnList) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("dsuserNum=%s, newUserIndex=%d", dsuserNum.data(), *newUserIndex);
  const int number = std::atoi(dsuserNum.data());
  if (number == 0) {
    TZN_TRACE_ERROR("dsuserNum=%s can't be converted to integer", dsuserNum.data());
    *newUserIndex = 0;
    TZN_RETURN(*newUserIndex);
  }
  if (number != *newUserIndex) TZN_RETURN(*newUserIndex);

  *newUserIndex += 1;
  const TZN::String keyName = entryKeyName(*newUserIndex);
  TZN_TRACE_DETAIL("next key name = [%s]", keyName.data());
  if (!listNames(dsnList, keyName)) {
    TZN_TRACE_DETAIL(
        "key [%s] not found in ZEL_ODBC_DSN_LIST.  Add this key to the ZEL_ODBC_DSN_LIST if the "
        "command fails.",
        keyName.data());
    *newUserIndex = -1;
  }
  TZN_RETURN(*newUserIndex);
}

int insertNewDSUSERentry(TZN::Array<TZN::String>& lines, int newUserIndex, int insertAt,
                         const TZN::String& path, const TZN::String& datasourceName, char** pSelectRequest,
                         TZN::String* definition) {
  TZN_TRACE_FUNCTION();
  if (newUserIndex <= 0) {
    TZN_TRACE_ERROR("ERROR - no more DSUSER entries available.");
    tzn::writeMessageKey(pSelectRequest, "017E@S@2@", datasourceName, path);
    TZN_RETURN(STATUS_BAD_PROPERTY);
  }

  const TZN::String keyName = entryKeyName(newUserIndex);
  // The portal server reads only the entries its list names, and a second
  // line with a key already in the file would be hidden by the first: such a
  // number gives an entry nobody sees, so it is refused like no number.
  TZN::String dsnList;
  if (!getKeyValueFromFileLines(lines, kDsnListKey, dsnList, nullptr) || !listNames(dsnList, keyName)) {
    TZN_TRACE_ERROR("ERROR - key [%s] is not named in %s, no DSUSER entry available.", keyName.data(),
                    kDsnListKey);
    tzn::writeMessageKey(pSelectRequest, "017E@S@2@", datasourceName, path);
    TZN_RETURN(STATUS_BAD_PROPERTY);
  }
  if (storeHasKey(lines, keyName)) {
    TZN_TRACE_ERROR("ERROR - key [%s] is already used by a line of %s, no DSUSER entry available.",
                    keyName.data(), path.data());
    tzn::writeMessageKey(pSelectRequest, "017E@S@2@", datasourceName, path);
    TZN_RETURN(STATUS_BAD_PROPERTY);
  }

  TZN_TRACE_DETAIL("datasource not found, creating new entry %s", keyName.data());
  TZN::String newLine(keyName);
  newLine.append("=");

  TZN::String propertyList("DSN=");
  propertyList.append(datasourceName);
  const unsigned int userCount = userPropertyCount();
  for (unsigned int u = 0; u < userCount; ++u) {
    const TZN::String& property = m_propsArray[u];
    // A deletion request (KEY=) has nothing to give a new entry. The word
    // splits at its first "=", so a value may hold more of them.
    const unsigned int eq = property.find('=');
    if (eq != TZN::String::npos && eq > 0 && eq + 1 < property.length()) {
      propertyList.append(";").append(property);
    }
  }

  TZN::String quoted("\"");
  quoted.append(propertyList).append("\"");
  TZN::String encrypted;
  const int status = encryptString(quoted, encrypted, pSelectRequest);
  if (status != STATUS_OK) TZN_RETURN(status);
  newLine.append(encrypted);
  TZN_TRACE_DETAIL("\nadding new line [%s] at line %d\n", newLine.data(), insertAt);

  // In place: the store grows by one slot (the only step that can fail, and
  // then it is unchanged), the tail moves down one slot and the new line
  // takes its place. A position outside the store appends.
  const unsigned int size = lines.getSize();
  const unsigned int at =
      insertAt >= 0 && static_cast<unsigned int>(insertAt) < size ? static_cast<unsigned int>(insertAt) : size;
  if (insertedLineNeedsCarriageReturn(lines, at)) newLine.append('\r');
  lines.append(std::move(newLine));
  if (at < size) {
    TZN::String added = std::move(lines[size]);
    for (unsigned int i = size; i > at; --i) lines[i] = std::move(lines[i - 1]);
    lines[at] = std::move(added);
  }
  if (definition != nullptr) *definition = std::move(propertyList);
  TZN_RETURN(STATUS_OK);
}
