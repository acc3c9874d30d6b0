// Definitions and messages for machine output: passwords replaced, message
// keys turned into their text without being shown.
#include <string>

#include "configfile/configfile.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/secrets.h"
#include "tzn/msg.h"

int maskDefinition(const TZN::String& definition, int passwordDisplay, TZN::String& masked,
                   char** pSelectRequest) {
  int status = STATUS_OK;
  TZN::Array<TZN::String> parts;
  splitPropertyList(definition, parts);
  TZN::String out;
  for (unsigned int i = 0; i < parts.getSize(); ++i) {
    const TZN::String& part = parts[i];
    if (!out.empty()) out.append(';');
    const unsigned int eq = part.find('=');
    if (eq == TZN::String::npos || eq + 1 >= part.length() || !tzn::isPasswordKey(part.substr(0, eq))) {
      out.append(part);
      continue;
    }
    out.append(TZN::String(part.data(), eq + 1));
    if (passwordDisplay == PASSWORD_ENCRYPTED) {
      TZN::String encrypted;
      const int rc = encryptString(part.substr(eq + 1), encrypted, pSelectRequest);
      if (rc == STATUS_OK) {
        out.append(encrypted);
        continue;
      }
      status = rc;
    }
    out.append('*');
  }
  masked = out;
  return status;
}

TZN::String messageKeyText(const char* key, const char* catalogFile) {
  std::string text;
  if (!tznMessageKeyText(key, catalogFile, &text)) return TZN::String();
  return TZN::String(text);
}
