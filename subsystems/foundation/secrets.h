// Masking of credentials in trace texts and messages.
//
// No password or user name reaches a trace line in the clear, and no
// password reaches a message. The maskers take a text that holds one
// KEY=VALUE pair or a ';'-separated list of them (a property word, a
// property list or a summary) and return it with the non-empty value of
// every secret pair replaced by "*". A key counts whatever its letter case
// and with blanks around it (" pwd " is the password, as the driver manager
// reads it). A value in ODBC's braced form ("{...}" right after the "=",
// "}}" standing for "}") is one value, ";" inside it included; a password
// whose brace is never closed is masked to the end of the text. Other text
// is kept byte for byte.
#ifndef TZN_FOUNDATION_SECRETS_H
#define TZN_FOUNDATION_SECRETS_H

#include "tzn/tznstring.h"

namespace tzn {

// Masks the values of PWD and UID pairs: for trace lines.
TZN::String maskSecrets(const TZN::String& text);
// Masks the values of PWD pairs only: for what the user is shown.
TZN::String maskPasswords(const TZN::String& text);
// True when key, blanks around it ignored, is PWD or UID in any letter case.
bool isSecretKey(const TZN::String& key);
// True when key, blanks around it ignored, is PWD in any letter case.
bool isPasswordKey(const TZN::String& key);

}  // namespace tzn

#endif  // TZN_FOUNDATION_SECRETS_H
