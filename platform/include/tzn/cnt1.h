// The host's module protocol: the module record a module hands to the
// loader, the command entry signature, and the loader's registration call.
//
// Calling sequence: the host dlopen()s every module of its module folder,
// looks up the C symbol "cnt1entd" and calls it; the module's cnt1entd calls
// wuxcnmnt(&record, 0), which checks and keeps the record, and returns the
// loader's result. The host then calls a command's entry function:
//   status = entry(argc, argv, &buffer, nullptr, 0, &currentRequest,
//                  &processed, &sendSoapReq)
// with argv[0] "tavren", argv[1] the command name, a request buffer of
// TZN_REQUEST_CAPACITY bytes (tzn/msg.h), currentRequest 0 and both flags 'N'.
#ifndef TZN_CNT1_H
#define TZN_CNT1_H

#include <cstdint>

extern "C" {

typedef int (*CNT1_EntryFunction)(int argc, char** argv, char** pSelectRequest, void* reserved4,
                                  int reserved5, int* currentRequest, char* processed,
                                  char* sendSoapReq);

struct CNT1_CommandEntry {
  char commandName[40];  // NUL-padded
  CNT1_EntryFunction entry;
};

struct CNT1_ModuleRecord {
  char moduleName[256];  // NUL-padded
  CNT1_CommandEntry* entries;
  std::int32_t entryCount;
};

// Loader results.
enum {
  WUX_OK = 0,
  WUX_E_RECORD = 1,     // null record, unterminated or empty names, no entries
  WUX_E_DUPLICATE = 2,  // a command of that name is registered already
};

// Most commands one module record may carry.
constexpr std::int32_t WUX_MAX_ENTRIES = 64;

// Registers a module's commands with the loader. The record is accepted
// when it is not null, its module name is NUL-terminated within its 256
// bytes and not empty, entries is not null, entryCount is 1 to
// WUX_MAX_ENTRIES, and every entry has a command name NUL-terminated within
// its 40 bytes and not empty and a non-null entry function; otherwise the
// result is WUX_E_RECORD. A command name that repeats within the record or
// names a command registered already gives WUX_E_DUPLICATE. Returns WUX_OK
// or an error; on error nothing of the record is kept. On success the
// loader keeps its own copies of the names and the entry pointers, so the
// record may change afterwards. reserved is not read.
int wuxcnmnt(CNT1_ModuleRecord* record, int reserved);

// The loader's contents header; modules keep its address and never call it.
int wuxcnt1h(void);

typedef int (*CNT1_ModuleInit)(void);

// A module's build information, as its optional export
// "void zqbld00(void** out)" hands it out (*out = the record's address):
// texts of the form "NAME: VALUE" (the host reads "version" and "commit"),
// and comment lines, each list ended by a null pointer.
struct CNT1_BuildInfo {
  std::int32_t infoCount;
  std::int32_t commentCount;
  const char* const* infoStrings;
  const char* const* commentStrings;
};
typedef void (*CNT1_BuildInfoExport)(void** out);
}

#endif  // TZN_CNT1_H
