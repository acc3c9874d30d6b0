// The portal server's data-source administration: the module portaladmin.so
// with the commands listportaldatasources (every entry that
// ZEL_ODBC_DSN_LIST names, and the DSUSERn lines it does not, with their
// state) and testportaldatasource (a real connection to one or every
// defined data source through the ODBC driver manager). The module reuses
// the first module's subsystems (configfile's store, crypto's wrappers,
// console's masking and message texts). The ODBC driver manager (unixODBC's
// libodbc and libodbcinst) is not linked by the module: only its
// connection library odbcconnect.so (odbcconnect/odbcconnect.h) calls it,
// and the module opens that library the first time a command connects
// (openDriverManager), so that every other run of the tool (each one loads
// both modules) never loads the driver manager.
//
// rotateportalkey replaces the key of the installation's entries, or with
// --prune-retired removes the retired keys nothing needs: it asks, calls
// the rotation unit (configfile/rotation.h, which holds the protocol and
// the rules for runs that meet an unfinished rotation) and reports. The
// listing and the connection test are reads: they finish no rotation and
// write nothing.
//
// Calling sequence of one command: the host calls the entry function
// (tzn/cnt1.h); it parses the words (parseAdminWords), reads the file into
// an Inventory (readInventory: decrypts every entry once, in this thread),
// then lists it (renderTable, or one JSON object) or opens the driver
// manager (openDriverManager) and tests the chosen entries (testConnection,
// several at a time for --all), and reports through a
// Reporter, which shows numbered messages of the command's catalogue
// (rvb<command>Err.xml) or, with --json, gathers them into the one JSON
// object the run prints.
//
// Error convention: functions return a STATUS_ status; a failure's message
// is either left in the request buffer as a key (the configfile and crypto
// calls do so: 018E, 020E, 099E) or handed to the Reporter. A decrypted
// definition holds the password in the clear: it is passed only to the
// driver manager, never to output, trace or a message, and every text that
// comes back from a driver is scrubbed of the password before it is kept.
#ifndef TZN_PORTALADMIN_PORTALADMIN_H
#define TZN_PORTALADMIN_PORTALADMIN_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/export.h"
#include "tzn/msg.h"
#include "foundation/status.h"

namespace padmin {

// Command statuses (the process's exit status) are foundation/status.h's:
// STATUS_OPTION_ERROR for a word the command does not take,
// STATUS_NOT_DEFINED when the named data source (or, for --all, any) is not
// defined, STATUS_NO_ANSWER when standard input ended before an answer,
// STATUS_FAILED when the file cannot be read, has no list, or an entry
// cannot be decrypted, STATUS_NOT_CONNECTED when a tested data source did
// not connect.

extern const char* const kListCommand;  // "listportaldatasources"
extern const char* const kTestCommand;  // "testportaldatasource"
extern const char* const kListCatalog;  // "rvblistportaldatasourcesErr.xml"
extern const char* const kTestCatalog;  // "rvbtestportaldatasourceErr.xml"
extern const char* const kRotateCommand;  // "rotateportalkey"
extern const char* const kRotateCatalog;  // "rvbrotateportalkeyErr.xml"

// --- words ---

struct AdminOptions {
  std::string directory;   // -d, --directory
  std::string datasource;  // -s, --datasource
  bool all = false;        // --all
  bool json = false;       // --json
  int timeoutSeconds = 10; // --timeout, 1..3600
  int parallel = 4;        // --parallel, 1..64: connection tests at once
  bool force = false;      // -f, --force
  bool backup = false;     // --backup
  bool pruneRetired = false;  // --prune-retired
};

// A message number with its parameters, as the catalogue places them.
struct Message {
  std::string number;
  std::vector<std::string> params;
};

// Which options a command takes.
enum : unsigned {
  TAKES_DIRECTORY = 1u,
  TAKES_JSON = 2u,
  TAKES_DATASOURCE = 4u,
  TAKES_ALL = 8u,
  TAKES_TIMEOUT = 16u,
  TAKES_FORCE = 32u,
  TAKES_BACKUP = 64u,
  TAKES_PARALLEL = 128u,
  TAKES_PRUNE = 256u,
};

// Reads words[0..] (the words after the command name) into options. Option
// names ignore letter case (-S, --DATASOURCE). A long option takes its value
// as the next word or GNU's way, --name=value; "--" ends the options, and
// as the commands take no other words, any word after it is refused like
// an unknown option. Returns STATUS_OK, or
// STATUS_OPTION_ERROR with *error set to the message that names the word:
// an option the command does not take, one given twice, one without its
// value, a timeout that is not a whole number of seconds from 1 to 3600.
// --json is noted in options.json before any error, so an error can be
// reported in the form asked for.
int parseAdminWords(const std::vector<std::string>& words, unsigned accepted, AdminOptions& options,
                    Message* error);

// The messages of one run: shown at once from the command's catalogue, or,
// with --json, only gathered (number and text) for the run's JSON object,
// together with every line the message service shows meanwhile (an answer
// that is no answer, say), in the order they came.
class Reporter {
 public:
  Reporter(const char* catalog, bool json);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Shows message (unless json) and keeps its number and text. outcome
  // marks it as the run's outcome (see outcome()).
  void say(const Message& message, bool outcome = false);
  // A question: shown as say shows it, or with --json on standard error
  // (standard output holds the object alone) and kept.
  void ask(const Message& question);
  // The same for the key left in the request buffer, which is emptied; an
  // empty buffer says nothing.
  void sayKey(char** pSelectRequest);

  const std::vector<TznShownMessage>& said() const { return said_; }
  bool json() const { return json_; }
  // The run's outcome for its status: the message marked as the outcome;
  // else, for a failure, the last error said; else the last message said;
  // null when nothing was said.
  const TznShownMessage* outcome(int status) const;
  // Prints object (begun with machineObject, console/console.h) as the
  // run's one line on standard output.
  static void printJson(const nlohmann::ordered_json& object);

 private:
  const char* catalog_;
  bool json_;
  std::vector<TznShownMessage> said_;
  std::vector<TznShownMessage>* previousRecorder_ = nullptr;
  long outcome_ = -1;  // index into said_ of the marked outcome
};

// --- the file's entries ---

enum class EntryState { Defined, Free, Damaged };

struct Entry {
  std::string key;         // DSUSERn
  int line = 0;            // line number in the file (1 = first), 0 when the entry has no line
  bool listed = true;      // named in ZEL_ODBC_DSN_LIST
  EntryState state = EntryState::Free;
  std::string datasource;  // the DSN value of a defined entry ("" when it names none)
  std::string definition;  // the decrypted definition, password in the clear: never shown
  std::string shown;       // the definition as shown: passwords encrypted afresh
  std::string masked;      // the definition with every password "*"
  std::string why;         // a damaged entry: what is wrong
  bool underRetiredKey = false;  // a defined entry written under a key a rotation retired
};

struct Inventory {
  std::string path;             // the environment file
  bool hasList = false;         // the file has a ZEL_ODBC_DSN_LIST line
  std::string list;             // its value
  Message noList;               // without a list: what the commands say (051E, 052E or 053E)
  std::vector<Entry> listed;    // the names of the list, in list order (each once)
  std::vector<Entry> unlisted;  // DSUSERn lines the list does not name, in file order
};

// Locates and reads the environment file of directory (or $TAVRENHOME) and
// decrypts every DSUSERn line. An entry that cannot be decrypted is
// Damaged with its reason and never stops the reading. Returns STATUS_OK
// (also when entries are damaged or the list is missing: the caller
// decides), or STATUS_FAILED with 018E or 020E in the buffer. Entry::shown
// is filled only when forDisplay is set (it encrypts every password afresh).
int readInventory(const std::string& directory, bool forDisplay, Inventory& inventory, char** pSelectRequest);

// The first listed, defined entry whose data source is name, or null.
const Entry* findDefined(const Inventory& inventory, const std::string& name);

// --- the commands ---

// The call protocol both entry functions share: empties the buffer, leaves a
// call that finds the host in the middle of a request unanswered, else runs
// body on the words after the command name, sets *processed 'Y' and, when
// the status is 0, *sendSoapReq 'N'. Returns body's status.
int runEntry(int argc, char** argv, char** pSelectRequest, int* currentRequest, char* processed,
             char* sendSoapReq, int (*body)(const std::vector<std::string>& words, char** pSelectRequest));

// The bodies of the two commands.
int listDatasources(const std::vector<std::string>& words, char** pSelectRequest);
int testDatasources(const std::vector<std::string>& words, char** pSelectRequest);
// rotateportalkey: the key rotation of configfile/rotation.h
// (rotateEnvironmentKey), asked for first unless -f, or pruneRetiredKeys.
int rotateKey(const std::vector<std::string>& words, char** pSelectRequest);

// --- listing ---

// The listing as the terminal shows it (see listing.cpp for the layout).
std::string renderTable(const Inventory& inventory);

// --- connection test ---

enum class Outcome { Connected, LoginRefused, Unreachable, NotConnected };

struct Diagnostic {
  std::string sqlstate;
  long nativeError = 0;
  std::string text;  // scrubbed of the password
};

struct ConnectResult {
  Outcome outcome = Outcome::NotConnected;
  std::string dbmsName;
  std::string dbmsVersion;
  long milliseconds = 0;
  std::vector<Diagnostic> diagnostics;  // of a failed connection, in the driver's order
};

// Opens the connection library, and with it the driver manager, on the
// first call; later calls give the first call's answer. Returns true, or
// false with *failure set to the message naming what is missing and what to
// do: 211E (the connection library is not beside the module folder) or 210E
// (it cannot be loaded: the driver manager is missing or broken, or the
// file is damaged; the loader's reason is in the message). Safe to call from
// several threads at once.
bool openDriverManager(Message* failure);

// Connection tests, each in a child process of its own: the child connects
// with connectionString through SQLDriverConnect (no prompt, the login
// timeout set to timeoutSeconds), reads SQL_DBMS_NAME and SQL_DBMS_VER and
// disconnects, through the connection library (when it cannot be opened,
// the result is NotConnected with one IM003 diagnostic: callers ask
// openDriverManager first, for its message). The child cannot dump core;
// it scrubs the driver's texts and the database's name and version of every
// form of the connection string's passwords (scrubPasswords) before
// anything else is done with them, then folds them to one line, and hands
// the result to the parent through a pipe. The parent kills a child still
// running kKillGraceMs after its timeout (the result: HYT00, "timeout
// expired"), and a child that ends without a result (a driver that
// crashed) is a failure of that test alone. Single-threaded: one object
// drives its children from the calling thread.
class ConnectionTests {
 public:
  static constexpr int kKillGraceMs = 500;

  explicit ConnectionTests(int timeoutSeconds);
  // Kills and reaps every child still running.
  ~ConnectionTests();
  ConnectionTests(const ConnectionTests&) = delete;
  ConnectionTests& operator=(const ConnectionTests&) = delete;

  // Starts the test of connectionString; id comes back with its result.
  void start(std::size_t id, const std::string& connectionString);
  // The number of tests started whose results next has not yet returned
  // (not counting one that failed to start).
  std::size_t running() const;
  // Waits for the next test to end, in the order they end. False when no
  // test is left.
  bool next(std::size_t* id, ConnectResult* result);

  // A failed result with one diagnostic, classified.
  static ConnectResult failure(const char* sqlstate, const std::string& text);

 private:
  struct Child;
  ConnectResult ended(Child& child, bool killed);

  int timeoutSeconds_;
  std::vector<Child> children_;
  std::vector<std::pair<std::size_t, ConnectResult>> finished_;  // failed to start
};

// The result as a child hands it to its parent through the pipe, and read
// back. decodeConnectResult takes the bytes of an untrusted process: it
// returns false (r then partly filled) for anything but one whole result.
std::string encodeConnectResult(const ConnectResult& r);
bool decodeConnectResult(const std::string& bytes, ConnectResult& r);

// One connection test through ConnectionTests, waited for.
ConnectResult testConnection(const std::string& connectionString, int timeoutSeconds);

// The outcome of a failed connection from its diagnostics: LoginRefused for
// SQLSTATE class 28, or class 08 whose text says that authentication or the
// password failed; Unreachable for the rest of class 08 and for HYT00;
// NotConnected otherwise (the driver manager's IM class among them).
Outcome classifyFailure(const std::vector<Diagnostic>& diagnostics);

// text with the passwords of connectionString replaced by "*", wherever a
// driver may have echoed one: each password value as written, a braced one
// also without its braces (with "}}" kept, and read as "}"), each of these
// with its quotes doubled (' as '', " as ""), blanks as they are, in any
// letter case, and the first bytes of one (at least 4) where the text ends
// inside it (cut short). So that the scrub itself never tells a password,
// a form is replaced only where no word goes on across its edges (never
// letters inside a word), and a form that could be an ordinary word (fewer
// than 8 bytes, letters only) only where it stands as a quoted token ('x',
// "x", {x}) or as a value (=x followed by ";", a blank, "," or the end).
std::string scrubPasswords(const std::string& text, const std::string& connectionString);

// text folded to one line: runs of blanks and line ends become one blank,
// none at either end.
std::string foldedText(const std::string& text);

}  // namespace padmin

extern "C" {
// The module's registration with the host's loader.
TZN_EXPORT int cnt1entd(void);
// Stores the address of the module's build information (a CNT1_BuildInfo
// of tzn/cnt1.h: its version and commit) in *out.
TZN_EXPORT void zqbld00(void** out);
// The commands' entry functions (tzn/cnt1.h gives the protocol).
TZN_EXPORT int listportaldatasources(int argc, char** argv, char** pSelectRequest, void* reserved4,
                                     int reserved5, int* currentRequest, char* processed,
                                     char* sendSoapReq);
TZN_EXPORT int testportaldatasource(int argc, char** argv, char** pSelectRequest, void* reserved4,
                                    int reserved5, int* currentRequest, char* processed,
                                    char* sendSoapReq);
TZN_EXPORT int rotateportalkey(int argc, char** argv, char** pSelectRequest, void* reserved4, int reserved5,
                               int* currentRequest, char* processed, char* sendSoapReq);
}

#endif  // TZN_PORTALADMIN_PORTALADMIN_H
