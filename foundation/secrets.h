// Masking of credentials in trace texts.
//
// No password or user name reaches a trace line in the clear. maskSecrets
// takes a text that holds one KEY=VALUE pair or a ';'-separated list of them
// (a property list or summary) and returns it with the non-empty value of every PWD
// and UID pair (key compared ignoring letter case) replaced by "*". Other
// text is kept byte for byte. isSecretKey tells whether a key is one of them.
#ifndef TZN_FOUNDATION_SECRETS_H
#define TZN_FOUNDATION_SECRETS_H

#include "tzn/tznstring.h"

namespace tzn {

TZN::String maskSecrets(const TZN::String& text);
bool isSecretKey(const TZN::String& key);
// True when key is PWD in any letter case.
bool isPasswordKey(const TZN::String& key);

}  // namespace tzn

#endif  // TZN_FOUNDATION_SECRETS_H
