// Loads libxml2 on demand; see tzn/xmlapi.h.
#include "tzn/xmlapi.h"

#include <dlfcn.h>

#include <atomic>

#ifndef TZN_LIBXML2_SONAME
#define TZN_LIBXML2_SONAME "libxml2.so.2"
#endif

namespace {

struct Loaded {
  tzn::xml::Api api{};
  bool ok = false;
  std::string why;
};

// Set only at the end of a successful load, so loaded() can answer without starting one.
std::atomic<bool> g_loaded{false};

template <typename F>
bool resolve(void* handle, const char* name, F* out, std::string* why) {
  void* symbol = dlsym(handle, name);
  // A null address counts as missing, and out is then left untouched.
  if (symbol == nullptr) {
    *why = std::string(TZN_LIBXML2_SONAME " has no '") + name + "'";
    return false;
  }
  *out = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded l;
  // RTLD_NOW resolves the library's function references here, so an unmet one fails this call and
  // not a later parse. RTLD_LOCAL keeps its symbols out of other libraries' lookups.
  void* handle = dlopen(TZN_LIBXML2_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    l.why = std::string("cannot load " TZN_LIBXML2_SONAME ": ") + (text != nullptr ? text : "unknown error") +
            " (install the libxml2 package)";
    return l;
  }
  tzn::xml::Api& a = l.api;
  // xmlFree is a variable holding the library's release function.
  xmlFreeFunc* freeFunc = nullptr;
  // The chain stops at the first name that fails, so why names that one.
  if (!resolve(handle, "xmlInitParser", &a.initParser, &l.why) ||
      !resolve(handle, "xmlReadMemory", &a.readMemory, &l.why) ||
      !resolve(handle, "xmlFreeDoc", &a.freeDoc, &l.why) ||
      !resolve(handle, "xmlDocGetRootElement", &a.docGetRootElement, &l.why) ||
      !resolve(handle, "xmlGetProp", &a.getProp, &l.why) ||
      !resolve(handle, "xmlNodeGetContent", &a.nodeGetContent, &l.why) ||
      !resolve(handle, "xmlFree", &freeFunc, &l.why)) {
    dlclose(handle);
    return l;
  }
  a.initParser();
  // dlsym gave the address of the variable, so one dereference yields the function.
  a.free = *freeFunc;
  if (a.free == nullptr) {
    l.why = TZN_LIBXML2_SONAME " gave no release function";
    dlclose(handle);
    return l;
  }
  // The handle is kept: documents and strings of the library may live
  // until the process ends.
  l.ok = true;
  g_loaded.store(true);
  return l;
}

}  // namespace

namespace tzn {
namespace xml {

const Api* api(std::string* why) {
  // The static runs load() once, even when threads race to the first call. A failure is kept too:
  // later calls return null with the same reason and do not try again.
  static const Loaded loadedLib = load();
  if (!loadedLib.ok) {
    if (why != nullptr) *why = loadedLib.why;
    return nullptr;
  }
  return &loadedLib.api;
}

bool loaded() { return g_loaded.load(); }

}  // namespace xml
}  // namespace tzn
