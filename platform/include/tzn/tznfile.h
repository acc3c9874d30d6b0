// Whole-file services of the platform string library.
//
// readFile returns a file's contents whole; an empty result counts as a
// failed read. writeFile replaces a file's contents atomically and refuses
// to overwrite a change made by somebody else since this process read it.
//
// Calling sequence for an edit: contents = readFile(path); change them;
// writeFile(path, newContents). Between the two, readFile remembers the size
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
// Files beside a target named NAME: the lock ".NAME.lock" (mode 0600, kept
// for good, so every writer locks the same file) and, during a write only,
// the temporary ".NAME.tmp-PID-N". A writer waits up to 5 seconds for
// another writer's lock, then fails. A file that writeFile creates gets mode
// 0600 whatever the umask, since the environment file holds credentials.
// Once the rename has replaced the file, a failure to flush the folder is
// not reported: the file already holds the new contents.
#ifndef TZN_TZNFILE_H
#define TZN_TZNFILE_H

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

// A one-line description of the last failure of readFile or writeFile in
// this process, naming the file ("could not write '...': ..."); empty when
// the last call succeeded.
TZN::String lastFileError();

#endif  // TZN_TZNFILE_H
