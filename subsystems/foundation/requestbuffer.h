// The one bounded writer for the host's request buffer.
//
// The host's buffer holds TZN_REQUEST_CAPACITY bytes (tzn/msg.h). Every
// message key and every query text of the module is written through these
// functions, so nothing is ever written past the buffer: a text that does
// not fit is cut at the capacity (less the terminator) and an error line is
// traced. pSelectRequest is the address of the host's buffer pointer; a null
// address or buffer makes every call a no-op.
//
// Message keys: writeMessageKey copies the fixed prefix (such as
// "008E@S@2@") over the buffer and appends the parameters with "@" between
// them. A parameter that holds "@" is encoded (tznEncodeKeyParam) so the key
// keeps its fields; a key whose parameters hold no "@" is byte-for-byte the
// prefix and the parameters.
#ifndef TZN_FOUNDATION_REQUESTBUFFER_H
#define TZN_FOUNDATION_REQUESTBUFFER_H

#include "tzn/tznstring.h"

namespace tzn {

// Replaces the buffer's contents with text.
void requestSet(char** pSelectRequest, const char* text);
void requestSet(char** pSelectRequest, const TZN::String& text);
// Appends text to the buffer's contents.
void requestAppend(char** pSelectRequest, const char* text);
void requestAppend(char** pSelectRequest, const TZN::String& text);
// Empties the buffer (first byte zero).
void requestClear(char** pSelectRequest);
// True when the buffer is null or its first byte is zero.
bool requestIsEmpty(char** pSelectRequest);
// The buffer's text ("" for a null buffer).
const char* requestText(char** pSelectRequest);

// Writes a message key: prefix, then the parameters joined by "@".
void writeMessageKey(char** pSelectRequest, const char* prefix);
void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1);
void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1,
                     const TZN::String& p2);
void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1,
                     const TZN::String& p2, const TZN::String& p3);

}  // namespace tzn

#endif  // TZN_FOUNDATION_REQUESTBUFFER_H
