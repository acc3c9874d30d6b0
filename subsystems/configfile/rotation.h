// Key rotation: the one unit that owns the protocol by which an
// environment file's entries move to a new key, and the rules for runs that
// meet a rotation left unfinished. The key store's calls (the key rotation
// steps of cipher/cipher.h) only keep the files; rotateportalkey (portaladmin) only asks and reports.
//
// Files in the key store, for the key name TVPORTL:
//   TVPORTL.key                    the current key
//   TVPORTL.key.next               the pending key of a rotation under way
//   TVPORTL.key.next.for           the environment file it was made for:
//                                  "DEVICE INODE PATH", the path canonical
//   TVPORTL.key.retired-STAMP      a key a rotation retired; STAMP is
//                                  YYYYMMDDTHHMMSS.ffffffZ (UTC), "-N"
//                                  after it when that name was taken
//   .TVPORTL.rotation.lock         one rotation at a time per key store
// A backup a rotation keeps (--backup) is vx.ini.STAMP.bak beside the file,
// with the STAMP of the key it retires: the backup names the key it needs.
//
// The protocol. Every value decrypts with the key files present at every
// instant, and a rotation stopped anywhere (SIGKILL) leaves nothing that a
// later run cannot read:
//   1. Take the key store's rotation lock, then hold the environment file's
//      lock (holdFileLock) to the end, so that its writers queue behind.
//   2. Read the file; decrypt every encrypted value (with any key that
//      ever encrypted: current, pending, retired) and take every entry
//      ZEL_ODBC_DSN_LIST names that is still in the clear. A value that does
//      not decrypt, or holds a zero byte, stops the rotation here, named,
//      with nothing made or written.
//   3. Make the pending key for this file: its record first, then the key.
//      A pending key of this file (or of one that is no more) is taken
//      over; one of another existing file stops the rotation (nothing
//      written: that installation's own next change or rotation finishes
//      it). From now on every process writes new values under the pending
//      key and reads values under either key.
//   4. Encrypt the values under the pending key and commit the file
//      atomically (with a backup, the replaced file kept as vx.ini.STAMP.bak).
//      Should another writer that does not take the lock have changed the
//      file since step 2, go back to step 2 on the file as it is now.
//   5. Keep the current key as TVPORTL.key.retired-STAMP (a second link),
//      rename the pending key to TVPORTL.key and remove the record.
// Stopped before 5, the pending key and its record remain. Only a writing
// run on the recorded file (a change, or a rotation) finishes the rotation:
// it carries out steps 2 to 5 with the pending key it found. Reads (a view,
// a listing, a connection test, a dry run) never finish a rotation, never
// write the file and never rename a key: they decrypt with whatever keys
// exist. Runs on another file that shares the key store decrypt with the
// current, pending and retired keys alike and say that another
// installation's rotation is pending. Their entries stay under the keys
// they were written with, which stay readable as retired keys; each is
// written under the current key at its file's next write.
//
// A run that encrypted its new values before a rotation began and commits
// after it (a prompted run answered later) would put them under a key
// being or already retired: its commit checks them under the file's lock
// (writeConfigFile) and then writes nothing.
//
// Retired keys are removed only by pruneRetiredKeys, and only those that
// no entry of the file and no backup beside it needs.
#ifndef TZN_CONFIGFILE_ROTATION_H
#define TZN_CONFIGFILE_ROTATION_H

#include <string>
#include <vector>

#include "tzn/tznstring.h"

// What a rotation did, or why it stopped.
enum RotationFailure {
  ROTATION_DONE = 0,
  ROTATION_FILE_UNREADABLE,    // 020E in the buffer
  ROTATION_UNDECRYPTABLE,      // undecryptable names the values
  ROTATION_ZERO_BYTE,          // zeroByte names the values
  ROTATION_PENDING_ELSEWHERE,  // pendingFor names the file whose rotation is pending
  ROTATION_KEY_FAILED,         // the key store refused before anything was written
                               // (its message is on standard error)
  ROTATION_WRITE_FAILED,       // reason says why; nothing was written
  ROTATION_NOT_FINISHED,       // the file was written under the new key, which could
                               // not be made current (the key store said why)
};

struct KeyRotation {
  RotationFailure failure = ROTATION_DONE;
  unsigned int reencrypted = 0;            // values written under the new key
  std::string retiredKey;                  // the retired key file ("" when there was no key)
  std::vector<std::string> undecryptable;  // "KEY (line N)" of each value that did not decrypt
  std::vector<std::string> zeroByte;       // "KEY (line N)" of each value holding a zero byte
  std::string reason;                      // of a failed write
  std::string backup;                      // the kept previous file ("" without one)
  std::string pendingFor;                  // ROTATION_PENDING_ELSEWHERE: that file
};

// Rotates the key of the environment file at path (the key store being the
// one useInstallation chose). Returns STATUS_OK, or STATUS_FAILED with
// result.failure saying why. With backup, the file being replaced is kept
// beside it as NAME.STAMP.bak, named in result.backup, STAMP being the one
// the retired key gets.
int rotateEnvironmentKey(const TZN::String& path, bool backup, KeyRotation& result, char** pSelectRequest);

// Whether the key store the run uses is shared: named by TAVREN_KEYSTORE
// and not the installation's own keyfiles folder. *folder gets its path.
bool keyStoreShared(const TZN::String& path, std::string* folder);

// What a run does with the keys once it has located the environment file
// at path: points the encryption service at the installation's keys
// (useInstallationKeys), then, for a writing run, finishes a rotation that
// a stopped run left for this file (or for a file that is no more), saying
// so on standard error. A read finishes nothing; it says on standard error
// that a rotation is pending. Either says when another installation's
// rotation is pending on the shared key store. The request buffer is left
// empty.
enum class KeyUse { kRead, kWrite };
void useInstallation(const TZN::String& path, KeyUse use, char** pSelectRequest);

// What pruneRetiredKeys did.
struct RetiredKeyPrune {
  std::vector<std::string> removed;                           // key files removed
  std::vector<std::pair<std::string, std::string>> kept;      // key file, what needs it
  std::vector<std::string> undecryptable;                     // "KEY (line N) of FILE"
  std::string sharedStore;                                    // the shared key store refused
};

// Removes the retired keys that no encrypted value of the file at path and
// of the backups beside it (NAME.*.bak) needs, under the rotation lock.
// Refuses (STATUS_FAILED, removing nothing) on a shared key store, whose
// other installations may need them, and when a value decrypts with no key
// present (it may need a key that could not be read). STATUS_OK otherwise.
int pruneRetiredKeys(const TZN::String& path, RetiredKeyPrune& result, char** pSelectRequest);

#endif  // TZN_CONFIGFILE_ROTATION_H
