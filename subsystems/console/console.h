// Messages and console interaction: showing message keys, the confirmation
// prompts and the property summary, the property listing, and the plain and
// deployment message outputs for the tool's other commands.
//
// Keys are written into the request buffer with tzn::writeMessageKey
// (foundation/requestbuffer.h); displayMessage shows the pending key from the
// command's catalogue and empties the buffer. Prompts read answers as
// lines from standard input; the listing writes standard output. Nothing here
// keeps state between calls.
#ifndef TZN_CONSOLE_CONSOLE_H
#define TZN_CONSOLE_CONSOLE_H

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "configfile/configfile.h"
#include "foundation/export.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"

// The command's message catalogue.
extern const char* const kCommandCatalog;  // "rvbconfigureportalserverErr.xml"
// The deployment control catalogue.
extern const char* const kDeploymentCatalog;  // "tzn_ctrl_msg.xml"

// --- message keys and their display ---

// Shows the key pending in the buffer (2, 4, 5 or 6 "@"-separated fields;
// any other count is traced "can't parse [%s]" and not shown) and empties
// the buffer. An empty buffer shows nothing.
TZN_EXPORT void displayMessage(char** pSelectRequest);

// Show message msgNumber of catalogFile with one, two or three parameters;
// flag is passed to the host unchanged.
TZN_EXPORT void displayOneParamMessage(const char* p1, const char* msgNumber, const char* catalogFile,
                                       bool flag);
TZN_EXPORT void displayTwoParamMessage(const char* p1, const char* p2, const char* msgNumber,
                                       const char* catalogFile, bool flag);
TZN_EXPORT void displayThreeParamMessage(const char* p1, const char* p2, const char* p3,
                                         const char* msgNumber, const char* catalogFile, bool flag);

// --- confirmation prompts ---

// The kinds of change (updateMode, UPDATE_MODE_) are the commit's
// (configfile/configfile.h).

// What a prompt read. An answer is one line: "y" or "yes" confirms, "n"
// or "no" refuses, in any letter case, blanks around it ignored. Any other
// line is shown back with the invalid-answer message and the prompt reads
// again; after kMaxInvalidAnswers such lines, or when standard input ends
// first, there is no answer. A line is read up to kMaxAnswerLineBytes
// bytes; a longer stretch without a line feed is an invalid answer.
enum : int {
  ANSWER_NO = 0,
  ANSWER_YES = 1,
  ANSWER_NONE = 2,  // input ended, or too many invalid answers: refuse
};
constexpr int kMaxInvalidAnswers = 3;
constexpr unsigned int kMaxAnswerLineBytes = 256;
// Blank lines the command's prompt passes over before it gives up.
constexpr int kMaxBlankAnswerLines = 16;

// Asks whether the change may be written: ANSWER_YES at once when force is
// set (nothing shown, nothing read); otherwise shows the question for
// updateMode (009I remove, 015I add, 012I update, none for another mode)
// and reads an answer. Blank lines are passed over without a complaint;
// each other invalid line shows 016E with the line.
int askUserConfirmation(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                        bool force);

// The command's confirmation prompt: true when askUserConfirmation answers
// ANSWER_YES; no answer refuses. With answer, *answer is set to what
// askUserConfirmation answered (the commit tells no answer from a no).
TZN_EXPORT bool getUserConfirmation(int updateMode, const TZN::String& path,
                                    const TZN::String& datasourceName, bool force, int* answer = nullptr);

// The property summary the questions show, getPropertiesListForDisplay,
// is foundation/modulestate.h's.

// Reads an answer after the caller's own question: ANSWER_YES, ANSWER_NO
// or ANSWER_NONE. Every invalid line, a blank one included, shows msgNumber
// of catalogFile with the line as its one parameter. The caller says what
// no answer means for its change.
int readConfirmation(const char* msgNumber, const char* catalogFile);

// True when readConfirmation answers ANSWER_YES; false for a refusal and
// for no answer.
TZN_EXPORT bool confirmCommandExection(const char* msgNumber, const char* catalogFile);

// --- property listing ---

// Prints each KEY=VALUE part of definition as "\tKEY=VALUE\n", the password
// value encrypted afresh. Returns 0, or 8 when a password could not be
// encrypted ("099E@S" in the buffer, the line printed without a value).
TZN_EXPORT int displayDatasourceProperties(const TZN::String& definition, char** pSelectRequest);

// --- machine output: masked definitions and message texts ---

// How maskDefinition shows a password.
enum : int {
  PASSWORD_ENCRYPTED = 0,  // encrypted afresh, as the property listing shows it
  PASSWORD_MASKED = 1,     // "*"
};

// The definition (a decrypted DSN=...;KEY=VALUE... text) with the value of
// every password part (the definition grammar's, foundation/definition.h)
// replaced as passwordDisplay says; every other byte is kept. Returns 0
// with masked set; or 8 when a password could not be encrypted ("099E@S"
// in the buffer), masked then holding "*" for it, so no caller ever holds
// the password in the clear.
int maskDefinition(const TZN::String& definition, int passwordDisplay, TZN::String& masked,
                   char** pSelectRequest);

// The line a message key would show with catalogFile ("NNNX text", no line
// feed), without showing it; "" for a key that cannot be shown. The
// buffer is not touched.
TZN::String messageKeyText(const char* key, const char* catalogFile);

// --- machine output: the one JSON object of a run (docs/json.md) ---
//
// Every command's --json prints one object on one line: command, status,
// number and message (the run's outcome), changed, dry_run, file, messages
// (every catalogue line of the run in order, causes before the outcome
// among them, recorded with tznRecordShownMessages of tzn/msg.h), then the
// command's own fields, all keys in snake_case.

// The object with the fields every command's object begins with; outcome
// null gives null number and message (a declined question, a view), file
// "" a null file. The command adds its own fields after these.
nlohmann::ordered_json machineObject(const char* command, int status, const TznShownMessage* outcome,
                                     bool changed, bool dryRun, const std::string& file,
                                     const std::vector<TznShownMessage>& messages);

// The parts of a masked definition (maskDefinition) as an array of
// {"key": K, "value": V} in definition order, read by the definition
// grammar (foundation/definition.h: braced values whole, key as written);
// a part without a key is {"key": its text, "value": null}.
nlohmann::ordered_json definitionPairs(const TZN::String& masked);

// The object as one line of plain ASCII with its line feed. A string that
// is not UTF-8 is kept exactly: each byte that starts no UTF-8 sequence
// stands as the character of the same number (U+0080..U+00FF, written
// \u00XX), and a member "<name>_bytes" right after it holds the string's
// bytes in base64 (for an array of strings: an array of the same length,
// base64 for such strings and null for the others).
std::string machineJsonLine(const nlohmann::ordered_json& object);

// --- plain text and deployment messages ---

// Writes a copy of text (null counts as empty) unindented through the host's
// vOutputResourceData; outputSelector is passed through unchanged. The host
// keeps none of the texts.
TZN_EXPORT void displayUnindentedMessage(const char* text, int outputSelector);
// Shows msgId of the deployment catalogue with up to five parameters taken
// from the comma-separated list, which is split in place: empty fields are
// skipped, the comma that ends each field taken becomes a terminator, and a
// sixth and later field are ignored. With no field (or a null list) the
// message is shown with a null parameter array and a count of 0.
TZN_EXPORT void displayDeploymentErrorMessage(const char* msgId, char* params);

#endif  // TZN_CONSOLE_CONSOLE_H
