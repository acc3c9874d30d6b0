// The encryption service.
//
// CRY_Encrypt turns a text into "{AES256:KEYNAME}" + base64(IV + ciphertext +
// tag): AES-256-GCM with a fresh random 12-byte IV, the 16-character header
// as additional authenticated data, standard base64 with padding and without
// line breaks. KEYNAME is the seven-character key-selecting text, made only
// of the characters A-Z, a-z, 0-9, '_' and '-' (it names a file).
//
// Keys: <keystore>/KEYNAME.key holds the 32-byte key as 64 lower-case hex
// digits and a line feed, mode 0600, in a folder of mode 0700. The keystore
// is TAVREN_KEYSTORE, else the installation's own "keyfiles" folder: the one
// CRY_SetInstallation named, else $TAVRENHOME/keyfiles; never a folder
// outside the installation otherwise. The first encryption under a name
// whose key file is missing creates the folder (with its parents) and the
// key from getrandom(2); the file appears whole and exclusively, so of two
// processes racing to create it one wins and both use the winner's key.
// Each key is read once per process and kept until CRY_ResetKeyCache, a
// change of key store or installation owner, or the end of the process.
// Before an encryption of a text to be stored the service checks (two
// fstatat calls) that the key files are still the ones it read, so a key
// replaced by a rotation is never used to write; it skips that check while
// key creation is off (the texts are only shown) and while this process
// holds the name's rotation lock (nobody else changes the files then), so
// a listing or a rotation looks at the key files once.
//
// Trust: before a key is read or made, the key folder must be a real folder
// (not a symbolic link) owned by the running user, root or the installation
// owner and not writable by group or others; the key file a regular file,
// not a link, owned likewise, with no group or other permission bits. A
// refusal names the path, what is wrong and the command that fixes it, and
// changes nothing. What the service creates (the key folder, key files)
// belongs to the installation owner and group when root creates it.
// Temporary key files (KEYNAME.key.tmp.PID.TAG) of runs that ended are
// removed by the next run that writes (CRY_ClearTemporaryKeys, and before a
// key is made); a read leaves the key store as it is. SIGXFSZ during a key
// write is a write failure.
//
// CRY_Decrypt reads KEYNAME from the text and tries the keys of that name
// that ever encrypted: the current key, the pending one, then the retired
// ones, newest first (the GCM tag tells which fits; the retired keys are
// read only when neither of the others fits). A text that does not begin
// with the "{AES" marker is returned unchanged. Anything else that is not
// a valid encryption under a readable key is a failure.
//
// Every call returns CRY_OK (0) on success, one of the nonzero CRY_E_ codes
// on failure. On success *out is a buffer the service allocated, holding
// *outLength bytes (also NUL-terminated, though callers must not rely on
// that); release it with CRY_Free exactly once. On failure *out and
// *outLength are not set, and when the failure concerns the key file (or
// the keystore) one line naming the file and what to do goes to standard
// error. The calls may be made from several threads.
#ifndef TZN_CRY_H
#define TZN_CRY_H

#include <cstdint>

enum : int {
  CRY_OK = 0,
  CRY_E_ARGUMENT = 1,  // null pointers, a key name that is not seven valid characters,
                       // two different key names, an input too long to encrypt
  CRY_E_KEY = 2,       // keystore unusable; key file missing (also: a text naming a
                       // key this keystore lacks), unreadable, malformed or unsafe
  CRY_E_FORMAT = 3,    // after the "{AES" marker: bad header, key name, base64 or length
  CRY_E_AUTH = 4,      // tag check failed: wrong key or altered text
  CRY_E_INTERNAL = 5,  // random source or memory failure
  CRY_E_BUSY = 6,      // another process holds the key rotation lock
  CRY_E_PENDING = 7,   // a key rotation of another environment file is pending
};

// Which key decrypted a text (CRY_DecryptTellingKey).
enum : int {
  CRY_KEY_NONE = 0,     // no key: the text has no "{AES" marker
  CRY_KEY_CURRENT = 1,  // KEYNAME.key
  CRY_KEY_PENDING = 2,  // KEYNAME.key.next, of a rotation under way
  CRY_KEY_RETIRED = 3,  // a KEYNAME.key.retired-STAMP
};

// Encrypts inputLength bytes of input (any byte values; input may be null
// when inputLength is 0) under the key keyName. keyName2 is either null or
// the same name as keyName: the text carries one name only.
int CRY_Encrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                const char* keyName, const char* keyName2);
// Decrypts inputLength bytes of input, or copies them unchanged when they do
// not begin with "{AES". Never creates a key.
int CRY_Decrypt(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength);
// CRY_Decrypt, setting *keyState (when not null) to the CRY_KEY_ value of
// the key that fitted.
int CRY_DecryptTellingKey(const char* input, std::uint32_t inputLength, char** out, std::uint32_t* outLength,
                          int* keyState);
// The file name (in the key store, without the folder) of the key that
// decrypts input, "" for a text without the marker, in a buffer to release
// with CRY_Free; fails as CRY_Decrypt.
int CRY_KeyFileOf(const char* input, std::uint32_t inputLength, char** keyFile, std::uint32_t* keyFileLength);
// Whether a text would be written as it is now: *under becomes 1 when
// input is an encryption under the key new texts of its key name are
// written under at this moment (the pending key while a key rotation is
// under way, else the current key), 0 for a text under any other key
// (one that a rotation has retired or is retiring), an altered text, or a
// text without the "{AES" marker. The key files are looked at again first,
// as before an encryption. Never creates a key. Returns CRY_OK, or as
// CRY_Decrypt for a malformed text or a key file that cannot be used
// (*under stays 0).
int CRY_UnderWritingKey(const char* input, std::uint32_t inputLength, int* under);
// Releases a buffer returned by CRY_Encrypt or CRY_Decrypt; null is ignored.
void CRY_Free(char* buffer);

// Names the installation the run works on, once its environment file is
// located: installationDir is the folder that holds config/vx.ini, and
// ownerUid/ownerGid its owner and group (of the environment file, or of its
// folder when the file is new; -1 when not known). Its keyfiles folder
// becomes the keystore unless TAVREN_KEYSTORE names one; the owner is
// trusted with the key files and gets what the service creates. Clears
// temporary key files left by runs that ended. Returns CRY_OK, or
// CRY_E_ARGUMENT for a null or empty folder.
int CRY_SetInstallation(const char* installationDir, long ownerUid, long ownerGid);

// Removes the temporary key files that runs which ended left in the key
// store (once per key store and process): for a run that writes, once it
// knows its installation. Errors are ignored.
void CRY_ClearTemporaryKeys();

// ---- Key rotation
//
// The key store's steps of a key rotation. The rotation unit
// (configfile/rotation.h) orders them and holds the protocol; these calls
// only keep the files: one rotation lock per name, the pending key
// KEYNAME.key.next with its record KEYNAME.key.next.for (the environment
// file it was made for: "DEVICE INODE PATH", the path canonical), the
// retired keys KEYNAME.key.retired-STAMP. A pending key is never thrown
// away, since texts may be written under it.

// Takes the key store's rotation lock for keyName (the file
// .KEYNAME.rotation.lock in the key store, made if missing): waits for it
// when wait is nonzero, else fails with CRY_E_BUSY when it is held. The
// lock lasts until CRY_UnlockKeyRotation or the end of the process.
int CRY_LockKeyRotation(const char* keyName, int wait, int* lockHandle);
void CRY_UnlockKeyRotation(int lockHandle);

// Whose pending key of keyName there is, seen from the environment file
// forFile.
enum : int {
  CRY_PENDING_NONE = 0,     // no pending key
  CRY_PENDING_THIS = 1,     // made for forFile (same path on the same device)
  CRY_PENDING_OTHER = 2,    // made for another environment file that exists
  CRY_PENDING_UNOWNED = 3,  // no record, or its file is gone or on another device
};
// Sets *state; *owner (when owner is not null) gets the recorded file ("" when
// there is none), a buffer to release with CRY_Free. Creates nothing.
int CRY_KeyRotationPending(const char* keyName, const char* forFile, int* state, char** owner,
                           std::uint32_t* ownerLength);

// Makes the pending key of keyName for the environment file forFile (its
// record first, then the key), or takes over the one that exists when it
// is forFile's or nobody's. CRY_E_PENDING, changing nothing, when it is
// another file's. The current key, when there is one, must be readable and
// trusted.
int CRY_BeginKeyRotation(const char* keyName, const char* forFile);

// Retires the current key as KEYNAME.key.retired-STAMP (stamp as
// utcTimeStamp of tzn/tznfile.h gives, null for now; "-2", "-3"... after
// it when that name is taken), makes the pending key current and removes
// its record. On success *retiredPath is the retired key file's path (""
// when there was no current key), a buffer to release with CRY_Free.
// CRY_E_KEY when no rotation is under way.
int CRY_FinishKeyRotation(const char* keyName, const char* stamp, char** retiredPath,
                          std::uint32_t* retiredLength);

// The file names of keyName's retired keys, newest first, each followed by
// a line feed, in a buffer to release with CRY_Free.
int CRY_RetiredKeys(const char* keyName, char** files, std::uint32_t* filesLength);
// Removes the retired key file (a name CRY_RetiredKeys gave); the caller
// holds the rotation lock and knows that no text needs it.
int CRY_RemoveRetiredKey(const char* keyName, const char* file);

// Whether an encryption that finds no key of its name creates the key file
// (the default, allowed nonzero). With creation off, such an encryption
// uses a random key kept in this process only, never stored (the same one
// for every call until the process ends), and encryption uses the keys read
// once instead of looking at the files before each text: for a run that
// only shows texts (a listing, a view, a dry run) and must leave the key
// store as it is. Every other key problem stays a failure. Changing the
// setting forgets the keys read so far.
void CRY_SetKeyCreation(int allowed);

// The path of keyName's key file in the key store the service would use now
// (whether or not it exists), in a buffer to release with CRY_Free;
// CRY_E_KEY when no key store is known.
int CRY_KeyFilePath(const char* keyName, char** out, std::uint32_t* outLength);

// Forgets (and zeroes) every key read so far, so the next call reads the key
// files of the then current keystore again. For tests.
void CRY_ResetKeyCache();

#endif  // TZN_CRY_H
