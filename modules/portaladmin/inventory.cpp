// Reading the environment file's entries: every name the list gives and
// every DSUSERn line it does not, each decrypted once.
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "configfile/configfile.h"
#include "configfile/rotation.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "portaladmin/portaladmin.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

namespace padmin {

namespace {

bool isEntryKey(const std::string& key) {
  return key.size() > 6 && key.compare(0, 6, "DSUSER") == 0;
}

// Why the service refused a text, in words for the listing.
const char* refusal(DecryptFailure failure) {
  switch (failure) {
    case DecryptFailure::kNoKey:
      return "the key it was written with is missing from the key store or cannot be used";
    case DecryptFailure::kDamagedText:
      return "the encrypted text is malformed (its header, base64 or length)";
    case DecryptFailure::kAuthentication:
      return "the encrypted text does not match the key (it was altered, or written with another key)";
    default:
      return "the encryption service failed";
  }
}

// The value of the first DSN part of a definition, "" without one.
std::string datasourceOf(const TZN::String& definition) {
  for (const tzn::DefinitionPart& part : tzn::definitionParts(definition.view())) {
    if (tzn::sameDefinitionKey(part.key(), "DSN")) return std::string(part.value());
  }
  return std::string();
}

// Decrypts one stored value into entry: Defined, or Damaged with why.
void readEntry(const TZN::String& stored, bool forDisplay, Entry& entry, char** pSelectRequest) {
  // Its text would end at the byte, and the definition shown or tested
  // would lack what follows.
  if (std::memchr(stored.data(), '\0', stored.length()) != nullptr) {
    entry.state = EntryState::Damaged;
    entry.why = "holds a zero byte (a damaged line): its definition would end there";
    return;
  }
  TZN::String plain;
  DecryptFailure failure = DecryptFailure::kNone;
  DecryptingKey key = DecryptingKey::kNone;
  if (decryptStringStatus(stored, plain, &failure, pSelectRequest, &key) != STATUS_OK) {
    // The failure is this entry's, reported with it; the listing goes on.
    tzn::requestClear(pSelectRequest);
    entry.state = EntryState::Damaged;
    entry.why = std::string("cannot be decrypted: ") + refusal(failure);
    return;
  }
  // The stored form is the definition in double quotes, as the first
  // module writes it; a hand-written entry may lack them.
  if (plain.length() >= 2 && plain.at(0) == '"' && plain.at(plain.length() - 1) == '"') {
    plain = TZN::String(plain.data() + 1, plain.length() - 2);
  }
  entry.definition = plain.str();
  entry.datasource = datasourceOf(plain);
  if (entry.datasource.empty()) {
    entry.state = EntryState::Damaged;
    entry.why = "names no data source (its definition has no DSN= property)";
    entry.definition.clear();
    return;
  }
  TZN::String shown;
  TZN::String masked;
  maskDefinition(plain, PASSWORD_MASKED, masked, pSelectRequest);
  if (forDisplay && maskDefinition(plain, PASSWORD_ENCRYPTED, shown, pSelectRequest) != STATUS_OK) {
    tzn::requestClear(pSelectRequest);
    entry.state = EntryState::Damaged;
    entry.why = "cannot be shown: its password could not be encrypted for display";
    entry.definition.clear();
    return;
  }
  entry.state = EntryState::Defined;
  entry.underRetiredKey = key == DecryptingKey::kRetired;
  entry.shown = shown.str();
  entry.masked = masked.str();
}

}  // namespace

int readInventory(const std::string& directory, bool forDisplay, Inventory& inventory, char** pSelectRequest) {
  TZN_TRACE_LINES();
  TZN::Array<TZN::String> files;
  if (constructConfigFilePath(files, TZN::String(directory), pSelectRequest) != STATUS_OK) {
    TZN_RETURN(STATUS_FAILED);
  }
  inventory.path = files[0].str();
  // The entries were written with the installation's own keys. Reading
  // them writes nothing: no rotation is finished, no key is made.
  useInstallation(files[0], KeyUse::kRead, pSelectRequest);
  const ShownTextsOnly readOnly;

  TZN::String contents = readFile(files[0]);
  if (contents.empty()) {
    TZN_TRACE_ERROR("%s", lastFileError().data());
    tzn::writeMessageKey(pSelectRequest, "020E@S@1@", files[0]);
    TZN_RETURN(STATUS_FAILED);
  }
  TZN::Array<TZN::String> lines;
  FileLineNumbers numbers;
  parseFileContentsIntoArray(std::move(contents), lines, &numbers);
  const KeyLineIndex index(lines);

  TZN::String list;
  inventory.hasList = getKeyValueFromFileLines(index, kDsnListKey, list, nullptr);
  inventory.list = list.str();
  if (!inventory.hasList) {
    // The line meant to be the list, when there is one, is named.
    const MissingList missing = whyNoList(lines, numbers);
    inventory.noList = {missing.number, {inventory.path}};
    if (missing.fileLine > 0) inventory.noList.params.push_back(std::to_string(missing.fileLine));
    if (std::strcmp(missing.number, "052E") == 0) inventory.noList.params.push_back(missing.key.str());
  }
  std::set<std::string> named;
  StringTokenizer names(list, " ");
  while (names.hasMoreTokens()) {
    const std::string name = names.nextToken().str();
    if (!isEntryKey(name) || !named.insert(name).second) continue;
    Entry entry;
    entry.key = name;
    TZN::String stored;
    int at = -1;
    if (getKeyValueFromFileLines(index, TZN::String(name), stored, &at)) {
      entry.line = at >= 0 ? static_cast<int>(numbers.of(static_cast<unsigned int>(at))) : 0;
      readEntry(stored, forDisplay, entry, pSelectRequest);
    }
    inventory.listed.push_back(std::move(entry));
  }

  // The lines the portal server ignores: entry keys the list leaves out,
  // each key once (its first line, as for a listed one).
  std::set<std::string> seen;
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    TZN::String key;
    TZN::String value;
    splitStoreLine(lines, i, key, value);
    const std::string name = key.str();
    if (!isEntryKey(name) || named.count(name) != 0 || !seen.insert(name).second) continue;
    if (index.lineOf(key) != static_cast<int>(i)) continue;  // a comment, or no value
    Entry entry;
    entry.key = name;
    entry.listed = false;
    entry.line = static_cast<int>(numbers.of(i));
    readEntry(value, forDisplay, entry, pSelectRequest);
    inventory.unlisted.push_back(std::move(entry));
  }
  TZN_TRACE_DETAIL("%d listed and %d unlisted entries in %s", static_cast<int>(inventory.listed.size()),
                   static_cast<int>(inventory.unlisted.size()), inventory.path.c_str());
  TZN_RETURN(STATUS_OK);
}

const Entry* findDefined(const Inventory& inventory, const std::string& name) {
  for (const Entry& e : inventory.listed) {
    if (e.state == EntryState::Defined && e.datasource == name) return &e;
  }
  return nullptr;
}

}  // namespace padmin
