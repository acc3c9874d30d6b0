// The host's message services and the request-buffer contract.
//
// The request buffer a host hands to a command holds TZN_REQUEST_CAPACITY
// bytes; every writer stays within it (foundation/requestbuffer.h).
//
// Messages live in XML catalogues in the catalogue folder (TAVREN_CATALOGS,
// else share/tavren/catalogs beside the executable's bin folder):
//   <catalog name="..."><message number="003E">text</message>...
//     <usage command="name">usage text</usage></catalog>
// Showing a message prints one line: the message number (such as "003E"),
// one blank, the catalogue's text with its whitespace runs folded to one
// blank, "%1".."%9" replaced by parameters 1..9 and "%%" by "%", and "\n".
// A parameter the text does not place is appended after one blank, so none
// is lost; a "%n" beyond the parameters given stays as written. Numbers
// ending in "E" go to standard error (standard output is flushed first),
// all others to standard output, which is flushed after the line so a
// prompt shows before its answer is read. A catalogue that is missing,
// unreadable or not well-formed, or that lacks the number, still prints the
// number followed by each parameter after one blank. Catalogues are read
// once per process (by full path); XML is parsed without network access,
// DTD loading or entity substitution, and entity references in a text are
// dropped. The build compiles each NAME.xml into NAME.cat beside it; a run
// takes the texts from NAME.cat when it was compiled from the XML as it
// stands now (same size and hash), and parses the XML otherwise, so showing
// a message normally loads no XML parser.
//
// Message keys ("NNNX@S[@n@p1[@p2[@p3]]]") carry parameters between "@".
// A parameter that itself holds "@" is encoded by tznEncodeKeyParam so the key
// keeps its fields; every reader of keys decodes fields with
// tznDecodeKeyParam. A parameter without "@" (and not starting with
// TZN_KEY_PARAM_ESCAPE) is written unchanged.
#ifndef TZN_MSG_H
#define TZN_MSG_H

#include <string>
#include <vector>

constexpr unsigned int TZN_REQUEST_CAPACITY = 32u * 1024u;

// First byte of an encoded key parameter.
constexpr char TZN_KEY_PARAM_ESCAPE = '\x01';

// Returns param unchanged unless it holds '@' or starts with the escape
// byte; then the escape byte followed by param with '%' as "%25" and '@' as
// "%40".
std::string tznEncodeKeyParam(const std::string& param);
// Inverse of tznEncodeKeyParam; a field without the escape byte is returned
// unchanged.
std::string tznDecodeKeyParam(const std::string& field);

// Shows message msgNumber of catalogue catalogFile with count parameters
// (params may be null when count is 0). one is always 1; flag is passed
// through by callers and has no effect on the output. The host keeps none
// of the texts.
void displayMsg(const char* msgNumber, char** params, const char* catalogFile, int one, int count,
                bool flag);

// Shows message msgId of catalogFile with count parameters (params may be
// null when count is 0).
void displayCliXmlMsg(const char* msgId, char** params, const char* catalogFile, int count);

// Writes (*texts)[0] unindented to the host's output, followed by a line
// feed unless it ends with one: selector 0 is standard output, anything else
// standard error. Null texts write nothing. The remaining arguments (1, 1, a
// one-element array, 0) are part of the calling convention and not used.
void vOutputResourceData(char*** texts, int selector, int one, int one2, char*** fill, int zero);

// One line the message service showed: its number and the line without
// its line feed ("NNNX text").
struct TznShownMessage {
  std::string number;
  std::string text;
};

// While a recorder is set, every line displayMsg and displayCliXmlMsg show
// is also appended to it, in the order shown, so machine output can report
// every message of a run, the causes shown before its outcome among them.
// Null stops the recording. Returns the recorder it replaces. One recorder
// per process: the host runs one command at a time.
std::vector<TznShownMessage>* tznRecordShownMessages(std::vector<TznShownMessage>* recorder);

// The line displayMsg would show for the same arguments, without its line
// feed and without showing it: the number, and the catalogue's text with
// the parameters placed (or the parameters alone when the catalogue lacks
// the number). For machine output that carries a message's text.
std::string tznMessageText(const char* msgNumber, char** params, const char* catalogFile, int count);

// Shows a message key the way a command's own display would: splits it at
// "@" (empty fields vanish), decodes the parameters and shows it from
// catalogFile when it has 2, 4, 5 or 6 fields. Returns false (and shows
// nothing) for any other field count. Used by the host for keys a command
// leaves in the buffer.
bool tznShowMessageKey(const char* key, const char* catalogFile);

// The line tznShowMessageKey would show for key, without its line feed and
// without showing it, in *text. False (and *text left alone) for the keys
// it refuses.
bool tznMessageKeyText(const char* key, const char* catalogFile, std::string* text);

// The folder the catalogues are read from (see above).
std::string tznCatalogFolder();

// The usage text of command in catalogFile (its <usage command="...">
// element), with leading blank lines and trailing whitespace removed and
// the lines otherwise as written. Returns false, and leaves *text alone,
// when the catalogue cannot be read or has no usage for the command.
bool tznCatalogUsage(const char* catalogFile, const char* command, std::string* text);

// Build step: parses the catalogue at xmlPath and writes its compiled form
// to outPath (through a temporary file beside it). False, with *why naming
// the file and the problem, when the XML cannot be read or parsed or the
// output cannot be written.
bool tznCompileCatalog(const std::string& xmlPath, const std::string& outPath, std::string* why);

#endif  // TZN_MSG_H
