// Password protection: encryptString and decryptString, the module's
// wrappers around the platform encryption service (tzn/cry.h), and
// useInstallationKeys, which points the service at the installation's keys.
//
// Calling sequence of a run: useInstallationKeys once the environment file
// is located, then any number of encryptString / decryptString; before a
// text encryptString made is written, checkWritingKey says whether a key
// rotation has replaced its key since.
//
// Both return STATUS_OK (0, foundation/status.h) with the result assigned to the output, or
// STATUS_FAILED (8) with the output unchanged and the key "099E@S" in the
// request buffer. The service's own status is only traced. Every buffer the
// service returns is released with CRY_Free exactly once.
#ifndef TZN_CRYPTO_CRYPTO_H
#define TZN_CRYPTO_CRYPTO_H

#include "foundation/export.h"
#include "foundation/status.h"
#include "tzn/tznstring.h"

// The seven-character key-selecting text passed to the service.
extern const char* const kCryptoKeyName;

// Encrypts plain (its bytes up to the first zero byte) into encrypted, with
// kCryptoKeyName as both key-selecting texts. On success encrypted holds the
// service's text (a single printable line beginning with "{AES") and the
// request buffer is untouched.
TZN_EXPORT int encryptString(const TZN::String& plain, TZN::String& encrypted, char** pSelectRequest);

// Decrypts encrypted into plain; the service's output is cut at its first
// zero byte. A text without the "{AES" marker comes back unchanged (the
// service's rule); the caller decides what to decrypt. On success the
// request buffer is untouched.
TZN_EXPORT int decryptString(const TZN::String& encrypted, TZN::String& plain, char** pSelectRequest);

// Tells the encryption service which installation the run works on:
// configFile is its environment file (INSTALLATION/config/vx.ini). The key
// store becomes INSTALLATION/keyfiles (unless TAVREN_KEYSTORE names
// another), and the installation owner, the owner and group of configFile
// (of its folder while it does not exist), is trusted with the keys and
// gets the key files a root run creates.
void useInstallationKeys(const TZN::String& configFile);

// decryptString, also handing out the service's own status (CRY_OK or a
// CRY_E_ code of tzn/cry.h) in *serviceStatus when it is not null, for a
// caller that says why a text could not be decrypted, and in *keyState
// (when not null) which key decrypted it: CRY_KEY_CURRENT, CRY_KEY_PENDING,
// CRY_KEY_RETIRED, or CRY_KEY_NONE for a text in the clear.
int decryptStringStatus(const TZN::String& encrypted, TZN::String& plain, int* serviceStatus,
                        char** pSelectRequest, int* keyState = nullptr);

// For a run that only shows what it reads (a listing, a connection test, a
// view): while an object of this class lives, no key file is made and
// encryptions (of passwords for display) use the keys the run read once,
// without looking at the key files before each text. The store's keys
// serve again once the last such object is gone.
class ShownTextsOnly {
 public:
  ShownTextsOnly();
  ~ShownTextsOnly();
  ShownTextsOnly(const ShownTextsOnly&) = delete;
  ShownTextsOnly& operator=(const ShownTextsOnly&) = delete;
};

// Whether a text encryptString gave may still be written as it is, checked
// against the key files as they are now (see CRY_UnderWritingKey): a key
// rotation begun or finished since the text was made means it is under a
// key that is being or has been retired, which no later run decrypts with.
enum : int {
  WRITING_KEY_SAME = 0,      // under the key new texts are written under now
  WRITING_KEY_REPLACED = 1,  // under another key (or no encrypted text at all)
  WRITING_KEY_UNKNOWN = 2,   // the keys could not be read (the service said why on standard error)
};
int checkWritingKey(const TZN::String& encrypted);

#endif  // TZN_CRYPTO_CRYPTO_H
