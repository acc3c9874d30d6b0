// The module's adapter to the trace facility (tzn/ras1.h).
//
// Each source file that traces says TZN_TRACE_UNIT() once at namespace
// scope; each traced function begins with TZN_TRACE_FUNCTION(), which reads
// the mask once and emits the entry event, and leaves through TZN_RETURN(v)
// (exit event with the status), TZN_RETURN_VALUE(v) or TZN_RETURN_VOID()
// (exit event without one).
// TZN_TRACE_DETAIL / TZN_TRACE_ERROR format their arguments only when the
// level is on, so a disabled trace costs one test of a cached mask.
//
// Traces never carry a password or a user name in the clear: texts that
// hold property pairs go through tzn::maskCredentials(text, MASK_TRACE)
// (foundation/definition.h).
#ifndef TZN_FOUNDATION_TRACE_H
#define TZN_FOUNDATION_TRACE_H

#include <cstdint>

#include "tzn/ras1.h"

extern "C" void zqbld00(void** out) __attribute__((weak));

namespace tzn {

class TraceScope {
 public:
  // events: the scope emits the entry and exit events (a function the
  // trace names); without them it only carries detail and error lines.
  TraceScope(RAS1__EPB_& block, int line, bool events = true)
      : block_(block),
        mask_(block.stamp == *block.sync ? block.mask : RAS1_Sync(block)),
        events_(events),
        exitLine_(line) {
    if (events_ && (mask_ & RAS1_FLOW) != 0) RAS1_Event(block_, line, RAS1_EV_ENTRY);
  }
  ~TraceScope() {
    if (!events_ || (mask_ & RAS1_FLOW) == 0) return;
    if (hasStatus_) {
      RAS1_Event(block_, exitLine_, RAS1_EV_EXIT_STATUS, status_);
    } else {
      RAS1_Event(block_, exitLine_, RAS1_EV_EXIT);
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  bool detail() const { return (mask_ & RAS1_DETAIL) != 0; }
  bool error() const { return (mask_ & RAS1_ERROR) != 0; }
  std::uint32_t mask() const { return mask_; }
  RAS1__EPB_& block() { return block_; }

  // Records the status and line of the exit event; returns status.
  template <typename T>
  T exitWith(int line, T status) {
    hasStatus_ = true;
    status_ = static_cast<int>(status);
    exitLine_ = line;
    return status;
  }
  void exitAt(int line) { exitLine_ = line; }

 private:
  RAS1__EPB_& block_;
  std::uint32_t mask_;
  bool events_;
  bool hasStatus_ = false;
  int status_ = 0;
  // Where the function left; until a return macro says, where it began
  // (an exception passing through), never 0.
  int exitLine_;
};

}  // namespace tzn

// A unit's record names its source file relative to the source folder (the
// build maps the folder away) and leaves the compile date and time empty:
// the build's date is kept once, in the module's build information, so an
// object does not depend on when it was compiled.
#define TZN_TRACE_UNIT()                                                                    \
  namespace {                                                                               \
  std::uint32_t RAS1__INIT_ = 1;                                                            \
  const RAS1__CUB_ RAS1__CUB_unit = {0,                                                     \
                                     0,                                                     \
                                     __FILE__,                                              \
                                     sizeof(__FILE__) - 1,                                  \
                                     "",                                                    \
                                     0,                                                     \
                                     "",                                                    \
                                     0,                                                     \
                                     "1.0",                                                 \
                                     3,                                                     \
                                     "M",                                                   \
                                     1,                                                     \
                                     reinterpret_cast<const void*>(&zqbld00)};              \
  }                                                                                         \
  static_assert(true, "")

#define TZN_TRACE_SCOPE(name, classWord, events)                                             \
  static RAS1__EPB_ RAS1__EPB_fn = {&RAS1__CUB_unit,                                        \
                                    (name),                                                 \
                                    static_cast<std::uint32_t>(sizeof(name) - 1),           \
                                    static_cast<std::uint32_t>(__LINE__),                   \
                                    &RAS1__INIT_,                                           \
                                    (classWord),                                            \
                                    0,                                                      \
                                    0,                                                      \
                                    0,                                                      \
                                    {0, 0, 0}};                                             \
  ::tzn::TraceScope tzn_trace_(RAS1__EPB_fn, __LINE__, (events))

#define TZN_TRACE_FUNCTION_CLASS(classWord) TZN_TRACE_SCOPE(__func__, (classWord), true)

// A traced function of the command, known to the trace's reader by its name:
// entry and exit events, and its lines under its name.
#define TZN_TRACE_FUNCTION() TZN_TRACE_FUNCTION_CLASS(0x800u)
// The same under the name a reader knows the function by, where the C++
// name differs (name is a string literal).
#define TZN_TRACE_FUNCTION_NAMED(name) TZN_TRACE_SCOPE(name, 0x800u, true)

// A helper that works for a traced function (ownerName, a string literal)
// or for no traced function at all (TZN_TRACE_LINES()): its detail and
// error lines carry that name, but it emits no entry or exit event, so the
// trace's flow shows only the functions a reader knows by name. The return
// macros below work in it as in a traced function.
#define TZN_TRACE_LINES_FOR(ownerName) TZN_TRACE_SCOPE(ownerName, 0x800u, false)
#define TZN_TRACE_LINES() TZN_TRACE_SCOPE(__func__, 0x800u, false)

#define TZN_TRACE_AT(levelTest, levelValue, ...)                   \
  do {                                                             \
    if (tzn_trace_.levelTest()) {                                  \
      tzn_trace_.block().level = (levelValue);                     \
      RAS1_Printf(tzn_trace_.block(), __LINE__, __VA_ARGS__);      \
    }                                                              \
  } while (0)

#define TZN_TRACE_DETAIL(...) TZN_TRACE_AT(detail, RAS1_DETAIL, __VA_ARGS__)
#define TZN_TRACE_ERROR(...) TZN_TRACE_AT(error, RAS1_ERROR, __VA_ARGS__)

// The exit event names the line a function left from, so every return of
// a traced function goes through one of these:
// TZN_RETURN(status) for an int status (exit event with the status),
// TZN_RETURN_VALUE(value) for any other result and TZN_RETURN_VOID() for
// none (exit event without a status). A void function that runs off its
// end says TZN_RETURN_VOID() last.
#define TZN_RETURN(value) return tzn_trace_.exitWith(__LINE__, (value))
// value is returned as the return statement would (moved when it is a local).
#define TZN_RETURN_VALUE(value)    \
  do {                             \
    tzn_trace_.exitAt(__LINE__);   \
    return value;                  \
  } while (0)
#define TZN_RETURN_VOID() \
  do {                    \
    tzn_trace_.exitAt(__LINE__); \
    return;               \
  } while (0)

#endif  // TZN_FOUNDATION_TRACE_H
