// Editing of the portal server's environment file (config/vx.ini under the
// installation directory): locating it, the line store, the datasource
// merge, new entries and the commit.
//
// Calling sequence of one run: constructConfigFilePath once; readFile and
// parseFileContentsIntoArray into an empty store; getKeyValueFromFileLines
// for ZEL_ODBC_DSN_LIST, then for each listed name through a KeyLineIndex
// of the store (findNewDSUSERindex while walking them);
// processDatasourceLines per listed entry; insertNewDSUSERentry when nothing
// matched; updateConfigFile to commit.
//
// The store holds the file's non-empty lines without their line feeds. A
// recorded line index stays valid only until a line is inserted or removed
// before it. Statuses are foundation/status.h's (see below); keys go into the
// request buffer through tzn::writeMessageKey.
#ifndef TZN_CONFIGFILE_CONFIGFILE_H
#define TZN_CONFIGFILE_CONFIGFILE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/definition.h"
#include "foundation/status.h"
#include "foundation/tznarryi.h"
#include "tzn/tznstring.h"

// Statuses (foundation/status.h): STATUS_NO_ANSWER when the prompt got no
// answer (nothing was written), STATUS_BAD_PROPERTY when there is no usable
// DSUSER number for a new entry, STATUS_FAILED when the file cannot be
// located (neither -d nor TAVRENHOME) or the commit could not write it.

extern const char* const kInstallHomeVariable;  // "TAVRENHOME"
extern const char* const kDsnListKey;           // "ZEL_ODBC_DSN_LIST"

// --- location and line store ---

// Appends directory (or $TAVRENHOME when directory is empty) + "/config/vx.ini"
// to configFiles and returns 0; returns 8 with "018E@S@1@TAVRENHOME" in the
// buffer when neither is known (a TAVRENHOME that is set but empty is
// unset).
int constructConfigFilePath(TZN::Array<TZN::String>& configFiles, const TZN::String& directory,
                            char** pSelectRequest);

// --- the line grammar ---
//
// How a line of the environment file reads, for every reader of the file
// (the store's lookups, the diagnosis, the listings, a key rotation working
// on the file's text):
//   - Lines end at "\n". A "\r" before it belongs to the line end (a CR LF
//     file keeps its line ends), and a UTF-8 byte order mark before the
//     first line belongs to the file: neither is part of a key or a value.
//   - Empty lines are no lines of the store, but count in file line numbers.
//   - A line whose text begins with "#" is a comment.
//   - Any other line is KEY=VALUE, split at its first "=", nothing trimmed.
//     A lookup finds it by its key when key and value are both non-empty.
// The file is read once: parseFileContentsIntoArray records the file line
// number of every store line as it splits the text (FileLineNumbers), so
// nothing reads the file again to name a line.

// One line as the grammar reads it: views into the line's own bytes.
struct EnvLine {
  std::string_view text;                    // without "\r" line end and byte order mark
  std::size_t eq = std::string_view::npos;  // position of the first "=" in text

  bool comment() const { return !text.empty() && text[0] == '#'; }
  // A lookup of key() finds this line.
  bool findable() const { return !comment() && eq != std::string_view::npos && eq > 0 && eq + 1 < text.size(); }
  // The text before the first "="; empty when there is none or it is first.
  std::string_view key() const {
    return eq != std::string_view::npos && eq > 0 ? text.substr(0, eq) : std::string_view();
  }
  // The text after the first "="; empty when the line has no key.
  std::string_view value() const {
    return eq != std::string_view::npos && eq > 0 ? text.substr(eq + 1) : std::string_view();
  }
};

// Reads one line (its bytes as the store keeps them, without the "\n");
// firstLine: it is the file's first non-empty line, which may open with a
// byte order mark.
EnvLine readEnvLine(std::string_view line, bool firstLine);

// readEnvLine(line, firstLine).text alone, without looking for the "=".
// Inline: the lookups call it once for every line of the file.
inline std::string_view envLineText(std::string_view line, bool firstLine) {
  if (firstLine && line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) line.remove_prefix(3);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// True when the line whose text (EnvLine::text) is given is found by a
// lookup of key, which holds no "=": readEnvLine's findable() with key()
// equal to key, answered in place without looking for the "=".
inline bool envLineHasKey(std::string_view text, std::string_view key) {
  return text.size() > key.size() + 1 && text[0] != '#' && text[key.size()] == '=' &&
         std::memcmp(text.data(), key.data(), key.size()) == 0;
}

// Calls f(number, line) for each non-empty line of a file's text, in order,
// number being its file line number (from 1) and line's views pointing into
// contents.
template <typename F>
void forEachEnvLine(std::string_view contents, F f) {
  std::size_t start = 0;
  unsigned int number = 1;
  bool first = true;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    if (end > start) {
      f(number, readEnvLine(contents.substr(start, end - start), first));
      first = false;
    }
    start = end + 1;
    ++number;
  }
}

// The file line numbers of a store's lines, recorded by
// parseFileContentsIntoArray as it split the file. Valid until a line is
// inserted into or removed from the store before the line asked about.
class FileLineNumbers {
 public:
  // The file line number (from 1) of store line index, the blank lines the
  // store dropped counted; 0 for a line the parse did not read.
  unsigned int of(unsigned int index) const;

  // Used by the parse: the store's first recorded line is store line
  // firstIndex; each later call of addLine names the file line number of
  // the next store line.
  void start(unsigned int firstIndex);
  // Inline: the parse calls it once for every line of the file, and only
  // a line after blank lines takes the slow way.
  void addLine(unsigned int fileLine) {
    if (fileLine != next_) jumps_.emplace_back(count_, fileLine);
    ++count_;
    next_ = fileLine + 1;
  }

 private:
  unsigned int first_ = 0;
  unsigned int count_ = 0;
  unsigned int next_ = 1;  // the file line a line without a jump before it has
  // (store line, its file line) for each line after which the numbers jump
  // (blank lines before it): files without blank lines need none.
  std::vector<std::pair<unsigned int, unsigned int>> jumps_;
};

// Appends the non-empty "\n"-separated lines of contents to lines.
void parseFileContentsIntoArray(const TZN::String& contents, TZN::Array<TZN::String>& lines);
// The same, taking the text over: the lines then share the text's own
// buffer instead of a copy of it (contents is left empty). With numbers,
// the file line number of every line appended is recorded there.
void parseFileContentsIntoArray(TZN::String&& contents, TZN::Array<TZN::String>& lines,
                                FileLineNumbers* numbers = nullptr);

// Finds the first non-comment line KEY=VALUE (both non-empty) whose key is
// keyName. True with value (and *lineIndex when not null) set; false with
// both unchanged.
bool getKeyValueFromFileLines(const TZN::Array<TZN::String>& lines, const TZN::String& keyName,
                              TZN::String& value, int* lineIndex);

// The line getKeyValueFromFileLines would find for each key of a store,
// found in one pass over it: the first line that is no comment, has a key
// before its first "=" and a non-empty value after it. The index refers to
// the store's lines and is valid until a line of the store is inserted,
// removed or changed; the store must outlive it. Building it is not traced.
class KeyLineIndex {
 public:
  explicit KeyLineIndex(const TZN::Array<TZN::String>& lines);
  // The same for the keys named in keyList only (names separated by
  // blanks, as in ZEL_ODBC_DSN_LIST): lineOf gives -1 for any other key.
  // Cheaper than indexing every key when few are wanted from a large store.
  KeyLineIndex(const TZN::Array<TZN::String>& lines, const TZN::String& keyList);
  KeyLineIndex(const KeyLineIndex&) = delete;
  KeyLineIndex& operator=(const KeyLineIndex&) = delete;

  // The position of keyName's line in the store, or -1 when it has none.
  int lineOf(const TZN::String& keyName) const;
  const TZN::Array<TZN::String>& lines() const { return lines_; }

 private:
  // Enters line (whose key, keyLength bytes long, hashes to hash) unless
  // its key is already there.
  void add(unsigned int line, std::size_t hash, unsigned int keyLength);
  // The line's text as readStoreLine gives it.
  std::string_view body(unsigned int line) const;

  const TZN::Array<TZN::String>& lines_;
  std::vector<std::uint64_t> slots_;  // open addressing: key hash and line position + 1, 0 when free
  unsigned int mask_;                // slots_.size() - 1, a power of two less one
};

// getKeyValueFromFileLines(index.lines(), keyName, value, lineIndex)
// answered from the index: the same result, outputs and trace lines,
// without scanning the store.
bool getKeyValueFromFileLines(const KeyLineIndex& index, const TZN::String& keyName, TZN::String& value,
                              int* lineIndex);

// Store line index as the line grammar reads it (readEnvLine, the first
// line of the store being the file's first). Valid while the line is
// unchanged. REQUIRES: index < lines.getSize().
EnvLine readStoreLine(const TZN::Array<TZN::String>& lines, unsigned int index);

// The key and value of store line index, as tokenizeKeyValuePair splits
// readStoreLine's text.
void splitStoreLine(const TZN::Array<TZN::String>& lines, unsigned int index, TZN::String& key,
                    TZN::String& value);

// Replaces the value of line index (everything after its first "=") by
// value, keeping its key, a byte order mark before it and its "\r" line
// end. False, with the line unchanged, when the line has no key before an
// "=".
bool replaceStoreLineValue(TZN::Array<TZN::String>& lines, unsigned int index, const TZN::String& value);

// Removes line index; a byte order mark that opened the store's first line
// moves to the line that becomes the first.
void removeStoreLine(TZN::Array<TZN::String>& lines, unsigned int index);

// The position of the line that a lookup of line index's key would find
// once line index is gone: a second line with the same key (compared
// exactly, as lookups compare) that line index hides. -1 when there is
// none, or when line index has no key a lookup could find.
int findHiddenDuplicateLine(const TZN::Array<TZN::String>& lines, unsigned int index);

// True when line index ends in "\r" (its file uses CR LF line ends).
bool storeLineEndsInCarriageReturn(const TZN::Array<TZN::String>& lines, unsigned int index);

// Splits text at its first "=". No "=", or "=" first: value cleared, key
// unchanged. Otherwise key = text before, value = text after (maybe empty).
void tokenizeKeyValuePair(const TZN::String& text, TZN::String& key, TZN::String& value);

// Writes every line followed by "\n" with writeFile, streamed from the
// store; returns its result (nonzero on success). With backupPath, the
// file being replaced is kept beside it under a timestamped name (see
// FileWriteOptions::keepBackup) and *backupPath gets that name (empty when
// there was no file to keep). With newValues (the encrypted texts the
// change puts in the file), each is checked under the file's lock, just
// before the file is replaced, to be still under the key new values are
// written under (checkWritingKey): one encrypted before a key rotation ran
// (while a person was asked, say) is under a key that is retired or being
// retired, which no run decrypts with, so then nothing is written and
// lastFileError() says to run the command again.
int writeConfigFile(const TZN::String& path, const TZN::Array<TZN::String>& lines,
                    TZN::String* backupPath = nullptr, const std::vector<TZN::String>* newValues = nullptr);

// --- telling what is wrong ---

// The position in lines of the first line that is no comment and whose key
// (the text before its first "="), with blanks around it and a byte order
// mark before it left out, equals keyName ignoring letter case: the line
// meant to be keyName's when getKeyValueFromFileLines does not find it
// (written in other letters, with blanks, or with an empty value). -1 when
// there is none.
int findLookAlikeKeyLine(const TZN::Array<TZN::String>& lines, const TZN::String& keyName);

// Why lines hold no ZEL_ODBC_DSN_LIST that getKeyValueFromFileLines finds,
// as every command that reads the list says it (the same numbers and texts
// in each catalogue): "051E" when no line is meant to be it; "053E" when its
// line has nothing after the "="; "052E" when the line meant to be it
// writes the key otherwise (other letters, blanks). For the last two,
// fileLine is that line's number in the file and key its key as written
// (without a byte order mark before it).
struct MissingList {
  const char* number = "051E";
  unsigned int fileLine = 0;
  TZN::String key;
};
MissingList whyNoList(const TZN::Array<TZN::String>& lines, const FileLineNumbers& numbers);


// --- datasource merge ---

// True when pair is DSN=<datasourceName>.
bool assertDatasourceMatches(const TZN::String& pair, const TZN::String& datasourceName);

// Decides whether propertyList is datasourceName's definition (*matchFound)
// and, unless remove or view is set, merges the user's property words
// (m_propsArray) into it, rebuilding the text in place (*updateLine).
// Always returns 0.
int processDatasourceLines(TZN::String& propertyList, const TZN::String& datasourceName, bool remove,
                           bool view, bool* matchFound, bool* updateLine);

// --- new entries ---

// One step of the walk over the listed entries that have a line; dsuserNum
// is the entry name after "DSUSER", dsnList the value of ZEL_ODBC_DSN_LIST.
// A dsuserNum that reads (as atoi does) as 0 sets *newUserIndex to 0; one
// equal to *newUserIndex moves it to the next number when dsnList names
// that entry, else to -1; any other leaves it unchanged. Once 0 or -1 it
// never becomes usable again. Returns *newUserIndex.
int findNewDSUSERindex(const TZN::String& dsuserNum, int* newUserIndex, const TZN::String& dsnList);

// Builds DSUSER<newUserIndex>="<DSN=name;props>" (encrypted) and inserts it
// at insertAt. Returns 0; 6 with "017E@S@2@" when no number is usable, or
// when the chosen key is not named in the store's ZEL_ODBC_DSN_LIST or a
// line of the store already has it; otherwise the encryption status. The
// store is unchanged on failure. With definition, a success also gives the
// new entry's definition in the clear (DSN=name;props, no quotes), so a
// caller that shows it need not decrypt what was just encrypted.
int insertNewDSUSERentry(TZN::Array<TZN::String>& lines, int newUserIndex, int insertAt,
                         const TZN::String& path, const TZN::String& datasourceName,
                         char** pSelectRequest, TZN::String* definition = nullptr);

// --- commit ---

// Holds the environment file's lock (holdFileLock) for as long as it lives
// when hold is set: a change that nobody confirms keeps the file from its
// read to its commit, so concurrent forced runs queue instead of failing
// the change check. A prompted run must not hold it while a person answers.
// A lock that cannot be taken now is not reported here: the commit takes it
// again and reports why it could not.
class FileTurn {
 public:
  FileTurn(const TZN::String& path, bool hold);
  ~FileTurn();
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

 private:
  TZN::String path_;
  bool held_ = false;
};

// For a run that shows a change instead of writing it (--dry-run): checks,
// writing nothing, that writeConfigFile of path would find what it needs
// (checkFileWrite). Returns 0; or STATUS_FAILED with the reason shown
// (showFileFailureReason) and the commit's write-failure key for
// updateMode in the buffer ("019E@S@2@", "014E@S@2@" or "011E@S@2@"), as
// the real run's commit would leave them.
int checkConfigFileWrite(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                         char** pSelectRequest);

// Shows why the last read or write of a file failed (lastFileError) on
// standard error, as one line beside the outcome's message; nothing when
// no reason is known.
void showFileFailureReason();

// What a commit did: the change was written, the user declined it (answered
// N, or gave no answer), or writing failed. NothingToChange is no commit's
// result: it is what a run that needed none records.
enum class CommitOutcome { NothingToChange, Written, Declined, Failed };

// Kinds of change (updateMode).
enum : int {
  UPDATE_MODE_REMOVE = 0,
  UPDATE_MODE_ADD = 1,
  UPDATE_MODE_UPDATE = 2,
};

// Writes the store and leaves the outcome's key, when confirmed: the
// command asked first (getUserConfirmation, console/console.h; -f agrees
// without asking). Not confirmed: returns 0 with no key and nothing
// written. Returns 0, or 8 when writing failed. With backupPath, the file
// being replaced is kept beside it under a timestamped name, and
// *backupPath gets that name (empty when nothing was kept). newValues, the
// encrypted texts the change puts in the file, are checked at the write as
// writeConfigFile says; a key replaced meanwhile fails the write (8).
// *outcome, when given, gets what the commit did.
int updateConfigFile(int updateMode, const TZN::String& path, const TZN::Array<TZN::String>& lines,
                     const TZN::String& datasourceName, bool confirmed, char** pSelectRequest,
                     TZN::String* backupPath = nullptr, const std::vector<TZN::String>* newValues = nullptr,
                     CommitOutcome* outcome = nullptr);

// --- key rotation ---
//
// The key rotation of an environment file, and what runs do with a
// rotation left unfinished, are configfile/rotation.h's.

#endif  // TZN_CONFIGFILE_CONFIGFILE_H
