// The definition grammar: how a data-source definition (the decrypted value
// of an entry, without its quotes: DSN=sales;UID=amy;PWD=...) divides into
// KEY=VALUE parts, which keys are passwords, and the one masker that hides
// their values. Every reader of a definition (the merge, the listings, the
// summaries, machine output, the connection test, traces) goes through
// here, so that all of them agree on where a password begins and ends.
//
// The rules:
//   - Parts are separated by ";"; empty parts are ignored.
//   - A part is split at its first "=": the key before it, the value after
//     it. A part with no "=", or with "=" first, has no key.
//   - A value whose first character is "{" is braced (ODBC's form): it
//     ends at the first "}" that is not doubled, so ";" and "=" inside it
//     belong to it and "}}" stands for "}". What follows the closing "}" up
//     to the next ";" still belongs to the part.
//   - A "{" that is never closed braces nothing: the value ends at the next
//     ";" as a bare one does, so the parts after it are read as parts. A
//     password is the exception: its value then runs to the end of the
//     text, since a driver may take all of it as the password. Such values
//     are refused when given (TEXT_FORM_UNCLOSED_BRACE); a hand-written
//     file may still hold one.
//   - Keys are compared ignoring letter case and the blanks (space, tab)
//     around them, as ODBC compares its keywords. PWD and PASSWORD are the
//     password keys, UID the user name.
#ifndef TZN_FOUNDATION_DEFINITION_H
#define TZN_FOUNDATION_DEFINITION_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/tznarryi.h"
#include "tzn/tznstring.h"

namespace tzn {

// One part of a definition, as views into the definition's text.
struct DefinitionPart {
  std::string_view text;                       // the whole part, without its ";"
  std::size_t eq = std::string_view::npos;     // position of the first "=" in text

  // The part has a key: an "=" that is not its first character.
  bool hasKey() const { return eq != std::string_view::npos && eq > 0; }
  // The text before the first "=" (blanks kept); empty without a key.
  std::string_view key() const { return hasKey() ? text.substr(0, eq) : std::string_view(); }
  // The text after the first "="; empty without a key.
  std::string_view value() const { return hasKey() ? text.substr(eq + 1) : std::string_view(); }
};

// One part's text (a property word, or a part of a definition) split at
// its first "=".
DefinitionPart readDefinitionPart(std::string_view part);

// What a braced value holds: true when value opens with "{" and the "}"
// that closes it is its last character; *text then gets the text between
// the braces with each "}}" read as "}". False, *text unchanged, for any
// other value.
bool unbracedValue(std::string_view value, std::string* text);

// The non-empty parts of definition, in order.
std::vector<DefinitionPart> definitionParts(std::string_view definition);

// True when the two keys are the same ODBC keyword: equal once the blanks
// around them are left out, letter case ignored.
bool sameDefinitionKey(std::string_view a, std::string_view b);
// key without the blanks (space, tab) around it.
std::string_view bareDefinitionKey(std::string_view key);
// A hash that agrees with sameDefinitionKey.
std::size_t definitionKeyHash(std::string_view key);

// True when key, blanks around it ignored, is PWD or PASSWORD in any letter
// case: the password of the definition, everywhere it is masked, encrypted
// for a listing or scrubbed from a driver's text.
bool isPasswordKey(std::string_view key);
bool isPasswordKey(const TZN::String& key);
bool isPasswordKey(const char* key);
// True for a password key, and for UID (the user name) in the same manner.
bool isSecretKey(std::string_view key);

// text with the non-empty value of every part whose key hide(key) accepts
// replaced by replace(value) (a std::string); separators, empty parts,
// parts without a key and every other value kept byte for byte. The walk
// under the masker, for a caller that shows a password otherwise than as
// "*" (the listing encrypts it).
template <typename Hide, typename Replace>
std::string replacePartValues(std::string_view text, Hide hide, Replace replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const DefinitionPart& part : definitionParts(text)) {
    if (!part.hasKey() || part.value().empty() || !hide(part.key())) continue;
    const std::size_t valueAt = static_cast<std::size_t>(part.text.data() - text.data()) + part.eq + 1;
    out.append(text.substr(copied, valueAt - copied));
    out.append(replace(part.value()));
    copied = valueAt + part.value().size();
  }
  out.append(text.substr(copied));
  return out;
}

// What the masker hides, and for whom.
enum MaskMode : int {
  MASK_TRACE = 0,    // trace lines: password and user-name values become "*"
  MASK_DISPLAY = 1,  // shown to a person (messages, summaries, a dry run's change): password values
                     // become "*", and control characters are escaped (terminalSafe)
  MASK_MACHINE = 2,  // machine output (JSON): password values become "*", every other byte kept
};

// text (a property word, a definition, a summary, or any text holding
// ";"-separated KEY=VALUE parts) with the non-empty values that mode hides
// replaced by "*". Parts are read by the grammar above; separators, empty
// parts, parts without a key and every other value are kept byte for byte
// (MASK_DISPLAY then escapes the whole text).
TZN::String maskCredentials(std::string_view text, MaskMode mode);
inline TZN::String maskCredentials(const TZN::String& text, MaskMode mode) {
  return maskCredentials(text.view(), mode);
}

}  // namespace tzn

// Appends the parts of definition (tzn::definitionParts) to parts, in
// order, each as its own text.
void splitPropertyList(const TZN::String& definition, TZN::Array<TZN::String>& parts);

// How a text would stand inside a stored definition. valueStart is where
// its value begins: after the first "=" of a KEY=VALUE word, 0 for a
// data-source name. A value that begins with "{" is braced and must be
// closed by a "}" that is not doubled; a ";" anywhere else would split the
// definition.
enum : int {
  TEXT_FORM_OK = 0,
  TEXT_FORM_BARE_SEPARATOR = 1,  // a ";" outside a braced value
  TEXT_FORM_UNCLOSED_BRACE = 2,  // a value that opens with "{" and never closes it
};
int definitionTextForm(const TZN::String& text, unsigned int valueStart);

#endif  // TZN_FOUNDATION_DEFINITION_H
