// Whole-file services of the platform string library.
//
// readFile returns a file's contents whole; an empty result counts as a
// failed read. writeFile replaces a file's contents atomically and refuses
// to overwrite a change made by somebody else since this process read it.
//
// Calling sequence for an edit: contents = readFile(path); change them;
// writeFile(path, newContents). A writer that must not lose its turn
// between the two (a change nobody confirms) brackets them with
// holdFileLock(path) ... releaseFileLock(path). Between the two, readFile remembers the size
// and XXH3-128 hash of what it read (per path, in this process; not the text
// itself); writeFile takes an exclusive kernel lock on a sidecar file beside
// the target, checks that the target still holds what was read (a different
// size, or a different hash of the target read in fixed-size pieces, means
// it was changed), writes a temporary file in the same folder (created
// exclusively, with the original's mode and, where permitted, owner),
// flushes it, renames it over the target and flushes the folder. A symlink
// stays a symlink: its target is replaced. A lock dies with its process, so a
// killed run never blocks a later one.
//
// On any failure writeFile returns 0, the original file is byte-identical
// and no temporary file remains; lastFileError() then says why.
//
// Files beside a target named NAME: the lock ".NAME.lock" (kept once a
// write used it, so every writer locks the same file; a writer that finds
// it was removed while it waited takes the lock anew) and, during a write only, the
// temporary ".NAME.tmp-PID-N". Everything writeFile creates (the replaced
// file, the lock, a backup) belongs to the owner and group of the file it
// replaces, or of its folder when the file is new, also when root writes:
// the installation's owner keeps using its file after a root run. The lock
// gets the read and write bits of the file (at least owner read and write),
// so whoever may write the file may open its lock too. A lock that another
// writer holds is waited for as long as its holders keep changing (writers
// queue); one holder keeping it for 5 seconds fails the write, and the reason
// names that process when it can be found out. A file that writeFile creates
// gets mode 0600 whatever the umask, since the environment file holds
// credentials. Once the rename has replaced the file, a failure to flush the
// folder is not reported: the file already holds the new contents.
//
// Trust: a path is used only when every symbolic link on it belongs to root
// or to the owner of what it points to, and no folder it passes through may
// be written by others without the sticky bit (anyone could swap the file or
// a folder above it). Otherwise readFile, writeFile and holdFileLock refuse,
// and lastFileError() names the link or folder, what is wrong and the fix.
//
// While a write runs, SIGXFSZ is ignored: a file larger than the process may
// write is an ordinary write failure. Temporary files left by a killed writer
// are removed by the next write of the same file.
#ifndef TZN_TZNFILE_H
#define TZN_TZNFILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tzn/tznstring.h"

// Returns the whole contents of the file at path; empty when the file is
// missing, unreadable, not a regular file, or empty. Remembers, by the
// path with symlinks resolved, what it found (the size and hash of the
// contents, or that the file was missing) for the next writeFile of that file.
TZN::String readFile(const TZN::String& path);

// Replaces the contents of the file at path with contents.
// Returns nonzero on success, 0 on failure (see the header comment).
// Fails when this process read the file and it no longer holds what was
// read; a file this process never read is replaced without that check.
// After a success the new contents count as read (their hash is
// remembered), so a second write works.
// A missing folder, or a symlink to a missing file, fails.
int writeFile(const TZN::String& path, const TZN::String& contents);

// A file's new contents in pieces, so that a caller holding them as lines
// need not join them into one text first: head, then each of the count
// lines at lines followed by lineEnd. They are written through a bounded
// buffer, so a large file is never held twice in memory.
struct FileText {
  std::string_view head;
  const TZN::String* lines = nullptr;
  std::size_t count = 0;
  std::string_view lineEnd;
};

// What a writeFile does besides replacing the file.
struct FileWriteOptions {
  // Keeps the file being replaced beside it (beside the link's target for
  // a symlink) as NAME.STAMP.bak, STAMP as utcTimeStamp() gives it (or
  // backupStamp when set), with "-2", "-3"... before ".bak" when that name
  // is taken, holding the previous bytes with the previous mode, owner and
  // group. Nothing is kept for a new file. A backup that cannot be made
  // fails the write (nothing is replaced).
  bool keepBackup = false;
  std::string backupStamp;
  // The caller's last check, made with the lock held and the file found as
  // it was read, before anything is written: for new contents that are
  // sound only while something beside the file stays as it was (the key
  // their values were encrypted under), which other writers change only
  // under this lock. Returning false fails the write with the reason it
  // gives (nothing written); unset, nothing is checked.
  std::function<bool(std::string* reason)> beforeReplace;
};

// The moment, as backups and retired keys are named after it:
// YYYYMMDDTHHMMSS.ffffffZ, UTC to the microsecond (so the names sort as the
// moments do, and a name is taken at most once a microsecond).
std::string utcTimeStamp();

// writeFile(path, contents) with the contents in pieces and options; when
// a backup was kept, *backupPath (if not null) gets its path, else it is
// emptied.
int writeFile(const TZN::String& path, const FileText& text, const FileWriteOptions& options,
              TZN::String* backupPath);

// Checks, without writing or creating anything, what a writeFile of path
// would need: the path is trusted, names a regular file or a new file in an
// existing folder, the folder may be written by this process (and is not on
// a read-only file system), and the lock beside it can be taken now (when
// it exists; else the folder must let it be made). A held lock is waited
// for as writeFile waits, and let go at once. Returns nonzero when the
// write should go through (a full disk shows only when writing); 0 with
// lastFileError() saying why not, in the words writeFile would use.
int checkFileWrite(const TZN::String& path);

// Takes now the lock that writeFile takes for path, and keeps it, so that a
// read followed by a write is one step for other writers: they queue behind
// this process instead of failing the change check. Held until
// releaseFileLock(path) or the end of the process; a writeFile of that file
// in between uses it. Taking it again while held succeeds at once. When no
// write used it, releasing removes the lock file the hold created, so a run
// that changed nothing leaves nothing behind. Returns
// nonzero when held; 0 with lastFileError() saying why not (another process
// kept it too long, the lock file cannot be opened, the path is refused).
int holdFileLock(const TZN::String& path);

// Gives up a lock taken by holdFileLock for this path (the file it resolved
// to then, whatever the path names now); nothing when none is held.
void releaseFileLock(const TZN::String& path);

// A one-line description of the last failure of readFile or writeFile in
// this process, naming the file ("could not write '...': ..."); empty when
// the last call succeeded.
TZN::String lastFileError();

// Ignores SIGXFSZ while it lives, so a write beyond the file size limit
// (ulimit -f) fails with EFBIG and is reported like any other write failure
// instead of ending the process. A disposition somebody else set is left
// alone. For every writer of files the tool creates (environment file,
// keys).
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored();
  ~FileSizeSignalIgnored();
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  bool changed_ = false;  // it found SIG_DFL and set SIG_IGN
};

#endif  // TZN_TZNFILE_H
