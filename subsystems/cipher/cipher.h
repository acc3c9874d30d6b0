// Password protection: encryptString and decryptString, the module's
// wrappers around the platform encryption service (tzn/cry.h), and
// useInstallationKeys, which points the service at the installation's keys.
// This subsystem is the one place that calls the service: the modules and
// the other subsystems ask for what they need here (why a text did not
// decrypt, which key did, runs that only show texts, the key rotation's
// steps), and a layout test keeps it so.
//
// Calling sequence of a run: useInstallationKeys once the environment file
// is located, then any number of encryptString / decryptString; before a
// text encryptString made is written, checkWritingKey says whether a key
// rotation has replaced its key since.
//
// Both return STATUS_OK (0, foundation/status.h) with the result assigned to the output, or
// STATUS_FAILED (8) with the output unchanged and the key "099E@S" in the
// request buffer. The service's own status is only traced. Every buffer the
// service returns is released with CRY_Free exactly once; the calls below
// that hand out texts give them as std::string.
#ifndef TZN_CRYPTO_CRYPTO_H
#define TZN_CRYPTO_CRYPTO_H

#include <string>
#include <vector>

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

// Why decryptStringStatus could not decrypt a text.
enum class DecryptFailure {
  kNone,            // it decrypted (or was in the clear)
  kNoKey,           // the key it names is missing from the key store, or the key
                    // file or the key store cannot be used (the service named the
                    // file and what to do on standard error)
  kDamagedText,     // after the "{AES" marker: a bad header, key name, base64 or length
  kAuthentication,  // the text does not match the key: altered, or written under another key
  kOther,           // the service failed otherwise (random source, memory, arguments)
};

// Which key decrypted a text.
enum class DecryptingKey {
  kNone,     // none: the text is in the clear (no "{AES" marker)
  kCurrent,  // the current key
  kPending,  // the pending key of a key rotation under way
  kRetired,  // a key a rotation retired: the text is written again under the
             // current key at the file's next write
};

// decryptString, also saying in *failure (when not null) why a text could
// not be decrypted (kNone on success), and in *key (when not null) which key
// decrypted it; *key is left as it is on failure. Returns and fills the
// request buffer as decryptString.
int decryptStringStatus(const TZN::String& encrypted, TZN::String& plain, DecryptFailure* failure,
                        char** pSelectRequest, DecryptingKey* key = nullptr);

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
// against the key files as they are now: a key
// rotation begun or finished since the text was made means it is under a
// key that is being or has been retired, which no later run decrypts with.
enum : int {
  WRITING_KEY_SAME = 0,      // under the key new texts are written under now
  WRITING_KEY_REPLACED = 1,  // under another key (or no encrypted text at all)
  WRITING_KEY_UNKNOWN = 2,   // the keys could not be read (the service said why on standard error)
};
int checkWritingKey(const TZN::String& encrypted);

// Removes the temporary key files that runs which ended left in the key
// store, once per key store and process: for a run that writes, once it
// knows its installation (useInstallationKeys). Errors are ignored.
void clearTemporaryKeys();

// The path of the key file the key store holds new texts' key in
// (KEYSTORE/TVPORTL.key, whether or not it exists yet), "" while no key
// store is known.
std::string keyFilePath();

// ---- Key rotation
//
// The key store's steps of a key rotation, for the one unit that orders
// them (configfile/rotation.h holds the protocol and the files' names):
// these calls only keep the files. Every path is the environment file's.

// Holds the key store's rotation lock (one rotation at a time per key
// store) while it lives. With wait it waits for a lock another process
// holds; without, it gives up at once. held() says whether it got the lock:
// false when another process holds it (without wait) or the key store
// cannot be used (the service said why on standard error).
class KeyRotationLock {
 public:
  explicit KeyRotationLock(bool wait);
  ~KeyRotationLock();
  KeyRotationLock(const KeyRotationLock&) = delete;
  KeyRotationLock& operator=(const KeyRotationLock&) = delete;
  bool held() const { return held_; }

 private:
  int handle_ = -1;
  bool held_ = false;
};

// Whose pending key (of a rotation begun and not finished) the key store
// holds, seen from the environment file at path.
enum class PendingRotation {
  kNone,     // no pending key, or the key store cannot say
  kThis,     // made for this file (the same path on the same device)
  kOther,    // made for another environment file that exists
  kUnowned,  // no record, or its file is gone or on another device
};
// Creates nothing. *owner (when not null) gets the recorded file ("" when
// there is none), and is left as it is when the answer is kNone because
// the key store cannot say.
PendingRotation keyRotationPending(const TZN::String& path, std::string* owner);

// What beginKeyRotation did.
enum class RotationBegin {
  kBegun,             // the pending key is this file's: made now, or taken over
  kPendingElsewhere,  // another existing file's rotation is pending: nothing changed
  kFailed,            // the key store refused (the service said why on standard error)
};
// Makes the pending key for the environment file at path (its record
// first, then the key), or takes over the one that exists when it is this
// file's or nobody's. From then on texts are written under the pending key.
// REQUIRES: a KeyRotationLock is held.
RotationBegin beginKeyRotation(const TZN::String& path);

// Retires the current key as KEYSTORE/TVPORTL.key.retired-STAMP (stamp as
// utcTimeStamp of tzn/tznfile.h gives) and makes the pending key current.
// True on success, *retiredKey (when not null) then being the retired key
// file's path ("" when there was no current key); false, *retiredKey left
// as it is, when no rotation is under way or the key store refused.
// REQUIRES: a KeyRotationLock is held.
bool finishKeyRotation(const std::string& stamp, std::string* retiredKey);

// The file name in the key store (without the folder) of the key that
// decrypts encrypted, "" for a text in the clear. False, *file left as it
// is, when no key present decrypts it (as decryptString would fail).
bool keyFileOf(const std::string& encrypted, std::string* file);

// The file names of the retired keys, newest first. False, *files left as
// it is, when the key store cannot be read.
bool retiredKeys(std::vector<std::string>* files);

// Removes the retired key file (a name retiredKeys gave). False when it
// could not be removed.
// REQUIRES: a KeyRotationLock is held, and no text needs the key.
bool removeRetiredKey(const std::string& file);

#endif  // TZN_CRYPTO_CRYPTO_H
