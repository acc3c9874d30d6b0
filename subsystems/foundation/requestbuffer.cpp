// Bounded writes into the host's request buffer.
#include "foundation/requestbuffer.h"

#include <cstring>

#include "foundation/trace.h"
#include "tzn/msg.h"

// Builds texts in a caller's fixed-size buffer without running past its capacity. Setting and
// appending both end in one bounded copy, which differs only in its starting offset, and message
// keys are composed from those two operations. No length is stored: each append finds the end
// again by looking for the terminator, so the buffer must hold a terminated text before the first
// append.
TZN_TRACE_UNIT();

namespace tzn {
namespace {

// Copies text to buf at offset used, cut so that the terminator still fits.
void putAt(char* buf, std::size_t used, const char* text) {
  TZN_TRACE_LINES();
  // One byte is kept for the terminator. used must not exceed TZN_REQUEST_CAPACITY - 1, or this
  // unsigned subtraction wraps to a huge room.
  const std::size_t room = TZN_REQUEST_CAPACITY - 1 - used;
  std::size_t n = std::strlen(text);
  if (n > room) {
    TZN_TRACE_ERROR("ERROR - request buffer full, text cut at %d bytes",
                    static_cast<int>(TZN_REQUEST_CAPACITY - 1));
    n = room;
  }
  std::memcpy(buf + used, text, n);
  buf[used + n] = '\0';
  TZN_RETURN_VOID();
}

// Length of the buffer's text, never more than the capacity allows.
std::size_t usedLength(const char* buf) {
  const void* nul = std::memchr(buf, '\0', TZN_REQUEST_CAPACITY);
  // With no terminator within the capacity the buffer counts as full, so a following append has
  // room 0 and only writes a terminator into the last byte.
  return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buf)
                        : TZN_REQUEST_CAPACITY - 1;
}

bool usable(char** pSelectRequest) { return pSelectRequest != nullptr && *pSelectRequest != nullptr; }

void appendParam(char** pSelectRequest, const TZN::String& param, bool first) {
  // The first parameter gets no separator because the prefix brings its own: "008E@S@2@" and
  // "sales" give "008E@S@2@sales".
  if (!first) requestAppend(pSelectRequest, "@");
  requestAppend(pSelectRequest, tznEncodeKeyParam(param.str()).c_str());
}

}  // namespace

void requestSet(char** pSelectRequest, const char* text) {
  if (!usable(pSelectRequest)) return;
  // A null text empties the buffer, whereas requestAppend leaves the contents alone.
  putAt(*pSelectRequest, 0, text != nullptr ? text : "");
}

void requestSet(char** pSelectRequest, const TZN::String& text) { requestSet(pSelectRequest, text.data()); }

void requestAppend(char** pSelectRequest, const char* text) {
  if (!usable(pSelectRequest) || text == nullptr) return;
  putAt(*pSelectRequest, usedLength(*pSelectRequest), text);
}

void requestAppend(char** pSelectRequest, const TZN::String& text) {
  requestAppend(pSelectRequest, text.data());
}

void requestClear(char** pSelectRequest) {
  if (usable(pSelectRequest)) (*pSelectRequest)[0] = '\0';
}

bool requestIsEmpty(char** pSelectRequest) {
  return !usable(pSelectRequest) || (*pSelectRequest)[0] == '\0';
}

const char* requestText(char** pSelectRequest) { return usable(pSelectRequest) ? *pSelectRequest : ""; }

void writeMessageKey(char** pSelectRequest, const char* prefix) { requestSet(pSelectRequest, prefix); }

void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1) {
  requestSet(pSelectRequest, prefix);
  appendParam(pSelectRequest, p1, true);
}

void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1,
                     const TZN::String& p2) {
  // Each longer overload builds on the shorter one, so the parameters land in order.
  writeMessageKey(pSelectRequest, prefix, p1);
  appendParam(pSelectRequest, p2, false);
}

void writeMessageKey(char** pSelectRequest, const char* prefix, const TZN::String& p1,
                     const TZN::String& p2, const TZN::String& p3) {
  writeMessageKey(pSelectRequest, prefix, p1, p2);
  appendParam(pSelectRequest, p3, false);
}

}  // namespace tzn
