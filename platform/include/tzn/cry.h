// The encryption service.
//
// CRY_Encrypt turns a text into "{AES256:KEYNAME}" + base64(IV + ciphertext +
// tag), AES-256-GCM with a fresh random 12-byte IV and the header as
// additional authenticated data. KEYNAME is the seven-character key-selecting
// text; the key lives in <keystore>/KEYNAME.key as 64 hex digits and a line
// feed (mode 0600, folder 0700), created on first use. The keystore is
// TAVREN_KEYSTORE, else $TAVRENHOME/keyfiles, else
// $HOME/.config/tavren/keyfiles. A key is read once per process.
//
// CRY_Decrypt reads KEYNAME from the text. A text without the "{AES" marker is
// returned unchanged. Anything else that is not a valid encryption under a
// readable key is a failure.
//
// Every call returns 0 on success, nonzero on failure (see the CRY_ codes).
// On success *out is a buffer the service allocated, holding *outLength bytes
// (also NUL-terminated, though callers must not rely on that); release it
// with CRY_Free exactly once. On failure *out and *outLength are not set and
// a one-line reason goes to standard error when it concerns the key file.
#ifndef TZN_CRY_H
#define TZN_CRY_H

#include <cstdint>

enum : int {
  CRY_OK = 0,
  CRY_E_ARGUMENT = 1,   // null pointers, unknown key name
  CRY_E_KEY = 2,        // key file missing, unreadable, malformed or unsafe
  CRY_E_FORMAT = 3,     // bad marker, base64 or length
  CRY_E_AUTH = 4,       // tag check failed
  CRY_E_INTERNAL = 5,   // OpenSSL or memory failure
};

int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* keyName, const char* keyName2);
int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength);
void CRY_Free(char* buffer);

#endif  // TZN_CRY_H
