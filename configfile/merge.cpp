// The datasource merge: tells whether a stored property list is the named
// datasource's and folds the user's property words into it.
#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "foundation/secrets.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

const char* const kDeleteMarker = "DELETE";

// Splits text at its first "=" into fresh holders. False for a text with no
// "=" or with "=" first: such a text has no key of its own, and reusing the
// holders of a neighbouring text would let it stand in for that text's key.
bool splitPair(const TZN::String& text, TZN::String& key, TZN::String& value) {
  key.clear();
  value.clear();
  tokenizeKeyValuePair(text, key, value);
  return !key.empty();
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

bool assertDatasourceMatches(const TZN::String& pair, const TZN::String& datasourceName) {
  TZN_TRACE_FUNCTION();
  TZN::String key;
  TZN::String value;
  tokenizeKeyValuePair(pair, key, value);
  if (key == "DSN") {
    TZN_TRACE_DETAIL("Datasource name = [%s]", value.data());
    if (value == datasourceName) {
      TZN_TRACE_DETAIL("match found!");
      return true;
    }
  }
  return false;
}

int processDatasourceLines(TZN::String& propertyList, const TZN::String& datasourceName, bool remove,
                           bool view, bool* matchFound, bool* updateLine) {
  TZN_TRACE_FUNCTION();
  *matchFound = false;
  *updateLine = false;

  TZN::Array<TZN::String> stored;
  StringTokenizer items(propertyList, ";");
  const int itemCount = items.countTokens();
  if (itemCount > 0) stored.reserveCapacity(static_cast<unsigned int>(itemCount));
  while (items.hasMoreTokens()) {
    TZN::String pair = items.nextToken();
    if (!*matchFound && assertDatasourceMatches(pair, datasourceName)) *matchFound = true;
    stored.append(pair);
  }

  if (*matchFound && !remove && !view) {
    TZN_TRACE_DETAIL("determining if updates necessary for this line...");
    TZN::Array<TZN::String> working(stored);
    // Deletions are tracked beside the working list, so that a stored item
    // whose text happens to be the marker is kept like any other text.
    TZN::Array<int> deleted;
    deleted.reserveCapacity(stored.getSize());
    for (unsigned int i = 0; i < stored.getSize(); ++i) deleted.append(0);

    const unsigned int userCount = userPropertyCount();
    TZN::String fileKey;
    TZN::String fileValue;
    TZN::String userKey;
    TZN::String userValue;

    // Changed and deleted keys.
    for (unsigned int i = 0; i < stored.getSize(); ++i) {
      if (!splitPair(stored[i], fileKey, fileValue)) continue;
      TZN_TRACE_DETAIL("looking for user key matching [%s]", fileKey.data());
      for (unsigned int u = 0; u < userCount; ++u) {
        const TZN::String& property = m_propsArray[u];
        if (!splitPair(property, userKey, userValue)) continue;
        TZN_TRACE_DETAIL("user key = [%s]", userKey.data());
        if (userKey != fileKey) continue;
        TZN_TRACE_DETAIL("user key matches file key, comparing values ");
        if (userValue == fileValue) continue;
        TZN_TRACE_DETAIL("values differ, updating value for [%s]", fileKey.data());
        if (userValue.empty()) {
          TZN_TRACE_DETAIL("setting delete string for key pair [%s]", tzn::maskSecrets(stored[i]).data());
          working[i] = kDeleteMarker;
          deleted[i] = 1;
        } else {
          working[i] = property;
        }
        *updateLine = true;
        break;
      }
    }

    // New keys: only the items present before this phase are searched, so a
    // new key given twice is appended twice.
    const unsigned int known = working.getSize();
    for (unsigned int u = 0; u < userCount; ++u) {
      const TZN::String& property = m_propsArray[u];
      splitPair(property, userKey, userValue);
      if (userValue.empty()) {
        TZN_TRACE_DETAIL("ignoring empty value for key [%s] in search for new keys",
                         tzn::maskSecrets(property).data());
        continue;
      }
      TZN_TRACE_DETAIL("looking for file key matching [%s]", userKey.data());
      bool present = false;
      for (unsigned int i = 0; i < known && !present; ++i) {
        if (deleted[i] != 0) continue;
        if (splitPair(working[i], fileKey, fileValue) && fileKey == userKey) present = true;
      }
      if (present) {
        TZN_TRACE_DETAIL("match found, moving to next user key");
        continue;
      }
      working.append(property);
      *updateLine = true;
      TZN_TRACE_DETAIL("adding new pair [%s]", tzn::maskSecrets(property).data());
    }

    if (*updateLine) {
      TZN_TRACE_DETAIL("line contents changed, updating line in file");
      propertyList.clear();
      bool first = true;
      for (unsigned int i = 0; i < working.getSize(); ++i) {
        if (i < deleted.getSize() && deleted[i] != 0) continue;
        if (!first) propertyList.append(";");
        propertyList.append(working[i]);
        first = false;
      }
    }
  }

  TZN_TRACE_DETAIL("Exiting with values:");
  TZN_TRACE_DETAIL("    matchFound=[%s]", flagText(*matchFound));
  TZN_TRACE_DETAIL("    updateLine=[%s]", flagText(*updateLine));
  TZN_RETURN(CONFIG_OK);
}
