// The host's message services and the request-buffer contract.
//
// The request buffer a host hands to a command holds TZN_REQUEST_CAPACITY
// bytes; every writer stays within it (foundation/requestbuffer.h).
//
// Messages live in XML catalogues in the catalogue folder (TAVREN_CATALOGS,
// else share/tavren/catalogs beside the executable's bin folder). Showing a
// message prints one line that starts with the message number (such as
// "003E") and goes on with the catalogue's text, the parameters substituted
// in order. Numbers ending in "E" go to standard error, all others to
// standard output. A missing catalogue or message still prints the number
// followed by the parameters.
//
// Message keys ("NNNX@S[@n@p1[@p2[@p3]]]") carry parameters between "@".
// A parameter that itself holds "@" is encoded by tznEncodeKeyParam so the key
// keeps its fields; every reader of keys decodes fields with
// tznDecodeKeyParam. A parameter without "@" (and not starting with
// TZN_KEY_PARAM_ESCAPE) is written unchanged.
#ifndef TZN_MSG_H
#define TZN_MSG_H

#include <string>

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

// Writes (*texts)[0] unindented to the host's output: selector 0 is standard
// output, anything else standard error. The remaining arguments (1, 1, a
// one-element array, 0) are part of the calling convention and not used.
void vOutputResourceData(char*** texts, int selector, int one, int one2, char*** fill, int zero);

// Shows a message key the way a command's own display would: splits it at
// "@" (empty fields vanish), decodes the parameters and shows it from
// catalogFile when it has 2, 4, 5 or 6 fields. Returns false (and shows
// nothing) for any other field count. Used by the host for keys a command
// leaves in the buffer.
bool tznShowMessageKey(const char* key, const char* catalogFile);

// The folder the catalogues are read from (see above).
std::string tznCatalogFolder();

#endif  // TZN_MSG_H
