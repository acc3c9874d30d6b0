// Definitions and messages for machine output: passwords replaced, message
// keys turned into their text without being shown.
#include <string>
#include <string_view>

#include "configfile/configfile.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/definition.h"
#include "tzn/msg.h"

// Replaces the password values of a definition with stars or encrypted text, and turns a message
// key into its text, empty when the lookup fails.
int maskDefinition(const TZN::String& definition, int passwordDisplay, TZN::String& masked,
                   char** pSelectRequest) {
  // Every mode except PASSWORD_ENCRYPTED ends here, without using pSelectRequest.
  if (passwordDisplay != PASSWORD_ENCRYPTED) {
    masked = tzn::maskCredentials(definition, tzn::MASK_MACHINE);
    return STATUS_OK;
  }
  int status = STATUS_OK;
  const std::string out = tzn::replacePartValues(
      definition.view(), [](std::string_view key) { return tzn::isPasswordKey(key); },
      [&](std::string_view value) {
        TZN::String encrypted;
        const int rc =
            encryptString(TZN::String(value.data(), static_cast<unsigned int>(value.size())), encrypted, pSelectRequest);
        if (rc == STATUS_OK) return encrypted.str();
        // A value that fails to encrypt is starred and the remaining ones are still handled; after
        // several failures the last code is returned, and masked is filled either way.
        status = rc;
        return std::string("*");
      });
  masked = TZN::String(out);
  return status;
}

TZN::String messageKeyText(const char* key, const char* catalogFile) {
  std::string text;
  if (!tznMessageKeyText(key, catalogFile, &text)) return TZN::String();
  return TZN::String(text);
}
