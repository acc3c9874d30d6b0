// The property listing of one datasource definition on standard output,
// with the password shown only in its encrypted form.
#include <cstdio>

#include "configfile/configfile.h"
#include "console/console.h"
#include "cipher/cipher.h"
#include "foundation/definition.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

int displayDatasourceProperties(const TZN::String& definition, char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  int status = STATUS_OK;
  // A braced value is one value, ";" inside it included; the password is
  // encrypted with its braces, so the text handed back as PWD= restores it
  // exactly.
  TZN::Array<TZN::String> parts;
  splitPropertyList(definition, parts);
  for (unsigned int i = 0; i < parts.getSize(); ++i) {
    const TZN::String& part = parts[i];
    TZN::String key;
    TZN::String value;
    tokenizeKeyValuePair(part, key, value);
    if (key.empty() || value.empty()) continue;
    // Control characters of a hand-written value must not reach the
    // terminal as they are.
    std::printf("\t%s=", TZN::terminalSafe(key.view()).c_str());
    if (tzn::isPasswordKey(key)) {
      TZN::String encrypted;
      const int rc = encryptString(value, encrypted, pSelectRequest);
      // A failure stays the result even when a later password encrypts.
      if (rc != STATUS_OK) {
        status = rc;
        encrypted.clear();
      }
      value = encrypted;
    }
    std::fputs(TZN::terminalSafe(value.view()).c_str(), stdout);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
  TZN_RETURN(status);
}
