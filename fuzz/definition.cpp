// Fuzzes the definition grammar and its masker. The oracle is that the
// masker never lets a password through: in every mode the masked text reads
// as the same parts, each password's value "*" and every other part as it
// stood; and a password appended to the text, whatever came before it,
// never appears in what any mode makes of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/definition.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr tzn::MaskMode kModes[] = {tzn::MASK_TRACE, tzn::MASK_DISPLAY, tzn::MASK_MACHINE};

bool hidden(tzn::MaskMode mode, std::string_view key) {
  return mode == tzn::MASK_TRACE ? tzn::isSecretKey(key) : tzn::isPasswordKey(key);
}

// What part's text must become in mode.
std::string expectedPart(const tzn::DefinitionPart& part, tzn::MaskMode mode) {
  std::string text(part.text);
  if (part.hasKey() && !part.value().empty() && hidden(mode, part.key())) {
    text = std::string(part.text.substr(0, part.eq + 1)) + "*";
  }
  return mode == tzn::MASK_DISPLAY ? TZN::terminalSafe(text) : text;
}

void checkPartsKept(std::string_view text) {
  const std::vector<tzn::DefinitionPart> parts = tzn::definitionParts(text);
  for (tzn::MaskMode mode : kModes) {
    const TZN::String masked = tzn::maskCredentials(text, mode);
    const std::vector<tzn::DefinitionPart> after = tzn::definitionParts(masked.view());
    if (after.size() != parts.size()) tznfuzz::fail("the masked text has other parts than the text");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (std::string(after[i].text) != expectedPart(parts[i], mode)) {
        tznfuzz::fail("a part was masked other than the grammar reads it");
      }
    }
  }
}

void checkAppendedPasswordHidden(const std::string& text) {
  static const char kCanary[] = "Qz8canaryXw";
  if (text.find("Qz8") != std::string::npos) return;
  for (const char* key : {"PWD=", " pwd =", "Password=", "\tPASSWORD\t="}) {
    for (const char* form : {"", "{", "{x}}"}) {
      const std::string definition = text + ";" + key + form + kCanary;
      for (tzn::MaskMode mode : kModes) {
        const TZN::String masked = tzn::maskCredentials(definition, mode);
        if (masked.view().find("Qz8") != std::string_view::npos) tznfuzz::fail("the masker let a password through");
      }
      TZN::Array<TZN::String> split;
      splitPropertyList(TZN::String(definition), split);
      bool asPassword = false;
      for (unsigned int i = 0; i < split.getSize(); ++i) {
        const tzn::DefinitionPart part = tzn::readDefinitionPart(split[i].view());
        if (part.value().find("Qz8") != std::string_view::npos) asPassword = tzn::isPasswordKey(part.key());
      }
      if (!asPassword) tznfuzz::fail("the split reads an appended password as another key's value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkPartsKept(text);
  checkAppendedPasswordHidden(text);
  return 0;
}
