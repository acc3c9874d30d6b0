// The trace facility.
//
// Each traced function owns one static, writable block (RAS1__EPB_) that
// names it; each source file owns one compile-unit record (RAS1__CUB_) and
// one sync word (RAS1__INIT_). A function reads its level mask once at entry:
// the block's cached mask when its stamp equals the sync word, otherwise
// RAS1_Sync(block). Then:
//   RAS1_FLOW   (0x40) entry and exit events (RAS1_Event)
//   RAS1_DETAIL (0x01) detail lines          (RAS1_Printf)
//   RAS1_ERROR  (0x80) error lines           (RAS1_Printf)
//
// The mask comes from TAVREN_TRACE: a list of ERROR, DETAIL, FLOW, ALL
// (separated by blanks, commas or '|') or a hexadecimal mask such as 0xC1.
// Unset or empty means off. Lines go to TAVREN_TRACE_FILE (appended) or,
// when that is unset, to standard error. Each line names the time, the
// process, the function, the source line and the level.
//
// The facility formats nothing unless the caller has already tested the
// level: callers test the mask first (foundation/trace.h does).
#ifndef TZN_RAS1_H
#define TZN_RAS1_H

#include <cstdint>

enum : std::uint32_t {
  RAS1_DETAIL = 0x01u,
  RAS1_FLOW = 0x40u,
  RAS1_ERROR = 0x80u,
  RAS1_ALL = 0xFFFFFFFFu,
};

// Event kinds for RAS1_Event.
enum : int {
  RAS1_EV_ENTRY = 0,
  RAS1_EV_EXIT_STATUS = 1,  // fourth argument: the int status
  RAS1_EV_EXIT = 2,
};

// One per source file.
struct RAS1__CUB_ {
  std::uint32_t header1;
  std::uint32_t header2;
  const char* file;
  std::uint32_t fileLength;
  const char* compileDate;
  std::uint32_t compileDateLength;
  const char* compileTime;
  std::uint32_t compileTimeLength;
  const char* revision;
  std::uint32_t revisionLength;
  const char* marker;
  std::uint32_t markerLength;
  const void* buildInfo;  // the module's build-information export, or null
};

// One per traced function.
struct RAS1__EPB_ {
  const RAS1__CUB_* unit;
  const char* name;  // the function's name (RAS1_I_)
  std::uint32_t nameLength;
  std::uint32_t line;  // where the function begins
  std::uint32_t* sync;
  std::uint32_t classWord;
  std::uint32_t mask;   // cached level mask
  std::uint32_t stamp;  // sync stamp of the cached mask
  std::uint32_t level;  // level of the line being printed (set by the caller)
  std::uint32_t reserved[3];
};

// Returns the level mask for the block and caches it with the current stamp.
std::uint32_t RAS1_Sync(RAS1__EPB_& block);

// Emits an entry or exit event; for RAS1_EV_EXIT_STATUS pass the status.
void RAS1_Event(RAS1__EPB_& block, int line, int kind, ...);

// Emits one line at block.level (RAS1_DETAIL unless set). The format uses
// %s, %d and %c (any printf conversion works).
void RAS1_Printf(RAS1__EPB_& block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Re-reads TAVREN_TRACE and TAVREN_TRACE_FILE and invalidates every cached
// mask (by moving on every sync word seen so far). The facility reads them
// once per process on first use; tests that change the variables call this.
// Not for use after a traced module has been unloaded.
void RAS1_Reconfigure();

#endif  // TZN_RAS1_H
