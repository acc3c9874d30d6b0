// The datasource merge: tells whether a stored property list is the named
// datasource's and folds the user's property words into it.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

const char* const kDeleteMarker = "DELETE";

const char* flagText(bool flag) { return flag ? "true" : "false"; }

constexpr unsigned int kNone = ~0u;

// ODBC keywords ignore letter case and the blanks around them (the
// definition grammar's sameDefinitionKey): " PWD " names the password as
// "PWD" does, and must replace it rather than be stored beside it.
struct FoldedHash {
  std::size_t operator()(std::string_view key) const { return tzn::definitionKeyHash(key); }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return tzn::sameDefinitionKey(a, b); }
};

// A text split at its first "=" in place, as the definition grammar splits
// a part: a text with no "=", or with "=" first, has no key of its own.
tzn::DefinitionPart pairOf(std::string_view text) { return tzn::readDefinitionPart(text); }

int width(std::string_view text) { return static_cast<int>(text.size()); }

// The user's property words, split once, with what the merge asks of them
// answered from a table of their keys rather than by a scan of every word.
// The views point into m_propsArray, which nothing changes during a merge.
class UserProperties {
 public:
  explicit UserProperties(unsigned int count) {
    words_.reserve(count);
    groups_.reserve(count);
    for (unsigned int u = 0; u < count; ++u) {
      words_.push_back(pairOf(m_propsArray[u].view()));
      const tzn::DefinitionPart& word = words_.back();
      if (!word.hasKey()) continue;
      auto found = groups_.find(word.key());
      if (found == groups_.end()) {
        groups_.emplace(word.key(), Group{u, kNone});
      } else if (found->second.firstOther == kNone && word.value() != words_[found->second.first].value()) {
        found->second.firstOther = u;
      }
    }
  }

  const tzn::DefinitionPart& word(unsigned int u) const { return words_[u]; }
  bool sameKey(std::string_view a, std::string_view b) const { return FoldedEqual()(a, b); }

  // The first word, in command-line order, whose key is key (letter case
  // ignored) and whose value differs from storedValue; kNone when there is
  // none. Among the words with that key it is the first one, or, when the
  // first one holds storedValue, the first one whose value differs from
  // the first one's.
  unsigned int decidingWord(std::string_view key, std::string_view storedValue) const {
    const auto found = groups_.find(key);
    if (found == groups_.end()) return kNone;
    const Group& group = found->second;
    return words_[group.first].value() != storedValue ? group.first : group.firstOther;
  }

 private:
  struct Group {
    unsigned int first;       // the first word with the key
    unsigned int firstOther;  // the first word with the key whose value differs from first's
  };
  std::vector<tzn::DefinitionPart> words_;
  std::unordered_map<std::string_view, Group, FoldedHash, FoldedEqual> groups_;
};

}  // namespace

bool assertDatasourceMatches(const TZN::String& pair, const TZN::String& datasourceName) {
  TZN_TRACE_FUNCTION();
  // The key and value as tokenizeKeyValuePair splits them (at the first
  // "=", none for a pair without a key), read in place: every pair of every
  // listed entry comes here, and only the DSN pair needs its value.
  const std::string_view text = pair.view();
  const std::size_t eq = text.find('=');
  if (eq != std::string_view::npos && eq > 0 && text.substr(0, eq) == "DSN") {
    const std::string_view value = text.substr(eq + 1);
    TZN_TRACE_DETAIL("Datasource name = [%.*s]", static_cast<int>(value.size()), value.data());
    if (value == datasourceName.view()) {
      TZN_TRACE_DETAIL("match found!");
      TZN_RETURN_VALUE(true);
    }
  }
  TZN_RETURN_VALUE(false);
}

int processDatasourceLines(TZN::String& propertyList, const TZN::String& datasourceName, bool remove,
                           bool view, bool* matchFound, bool* updateLine) {
  TZN_TRACE_FUNCTION();
  *matchFound = false;
  *updateLine = false;

  // Braced values ({...}) are one pair, ";" inside them included.
  TZN::Array<TZN::String> stored;
  splitPropertyList(propertyList, stored);
  for (unsigned int i = 0; i < stored.getSize() && !*matchFound; ++i) {
    if (assertDatasourceMatches(stored[i], datasourceName)) *matchFound = true;
  }

  if (*matchFound && !remove && !view) {
    TZN_TRACE_DETAIL("determining if updates necessary for this line...");
    const unsigned int userCount = userPropertyCount();
    const UserProperties user(userCount);

    TZN::Array<TZN::String> working(stored);
    working.reserveCapacity(stored.getSize() + userCount);
    // The stored pairs the user deletes, whose keys are then no longer
    // present for the search of new keys.
    std::vector<char> deleted(stored.getSize(), 0);

    // Changed and deleted keys. Each stored pair asks the user's words for
    // its key once, however many words there are.
    for (unsigned int i = 0; i < stored.getSize(); ++i) {
      const tzn::DefinitionPart file = pairOf(stored[i].view());
      if (!file.hasKey()) continue;
      TZN_TRACE_DETAIL("looking for user key matching [%.*s]", width(file.key()), file.key().data());
      const unsigned int decider = user.decidingWord(file.key(), file.value());
      if (tzn_trace_.detail()) {
        // The words the stored pair is compared with, up to the one that
        // decides: as long as the trace itself, and only while it is on.
        const unsigned int last = decider != kNone ? decider : userCount - 1;
        for (unsigned int u = 0; userCount > 0 && u <= last; ++u) {
          const tzn::DefinitionPart& word = user.word(u);
          if (!word.hasKey()) continue;
          TZN_TRACE_DETAIL("user key = [%.*s]", width(word.key()), word.key().data());
          if (user.sameKey(word.key(), file.key())) TZN_TRACE_DETAIL("user key matches file key, comparing values ");
        }
      }
      if (decider == kNone) continue;
      const tzn::DefinitionPart& word = user.word(decider);
      TZN_TRACE_DETAIL("values differ, updating value for [%.*s]", width(file.key()), file.key().data());
      if (word.value().empty()) {
        TZN_TRACE_DETAIL("setting delete string for key pair [%s]", tzn::maskCredentials(stored[i], tzn::MASK_TRACE).data());
        working[i] = kDeleteMarker;
        deleted[i] = 1;
      } else {
        // ODBC keywords ignore letter case: the stored spelling stays.
        TZN::String changed;
        changed.reserve(static_cast<unsigned int>(file.key().size() + 1 + word.value().size()));
        changed.append(file.key().data(), static_cast<unsigned int>(file.key().size()))
            .append('=')
            .append(word.value().data(), static_cast<unsigned int>(word.value().size()));
        working[i] = std::move(changed);
      }
      *updateLine = true;
    }

    // New keys: only the items present before this phase are searched, so a
    // new key given twice is appended twice. A changed item keeps its
    // stored key, so the stored pairs that were not deleted give the keys.
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> present;
    present.reserve(stored.getSize());
    for (unsigned int i = 0; i < stored.getSize(); ++i) {
      const tzn::DefinitionPart file = pairOf(stored[i].view());
      if (deleted[i] == 0 && file.hasKey()) present.insert(file.key());
    }
    for (unsigned int u = 0; u < userCount; ++u) {
      const tzn::DefinitionPart& word = user.word(u);
      const TZN::String& property = m_propsArray[u];
      if (word.value().empty()) {
        TZN_TRACE_DETAIL("ignoring empty value for key [%s] in search for new keys",
                         tzn::maskCredentials(property, tzn::MASK_TRACE).data());
        continue;
      }
      TZN_TRACE_DETAIL("looking for file key matching [%.*s]", width(word.key()), word.key().data());
      if (present.count(word.key()) != 0) {
        TZN_TRACE_DETAIL("match found, moving to next user key");
        continue;
      }
      working.append(property);
      *updateLine = true;
      TZN_TRACE_DETAIL("adding new pair [%s]", tzn::maskCredentials(property, tzn::MASK_TRACE).data());
    }

    if (*updateLine) {
      TZN_TRACE_DETAIL("line contents changed, updating line in file");
      std::size_t length = 0;
      for (unsigned int i = 0; i < working.getSize(); ++i) length += working[i].length() + 1u;
      propertyList.clear();
      propertyList.reserve(static_cast<unsigned int>(length));
      bool first = true;
      for (unsigned int i = 0; i < working.getSize(); ++i) {
        // Every item that is the marker is left out: the deleted pairs, and
        // a stored pair whose whole text is DELETE.
        if (working[i] == kDeleteMarker) continue;
        if (!first) propertyList.append(";");
        propertyList.append(working[i]);
        first = false;
      }
    }
  }

  TZN_TRACE_DETAIL("Exiting with values:");
  TZN_TRACE_DETAIL("    matchFound=[%s]", flagText(*matchFound));
  TZN_TRACE_DETAIL("    updateLine=[%s]", flagText(*updateLine));
  TZN_RETURN(STATUS_OK);
}
