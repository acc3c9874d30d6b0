// libxml2, loaded the first time something needs to parse XML rather than
// when the process starts. Loading libxml2 (with the ICU and compression
// libraries it pulls in) costs a couple of milliseconds and a few megabytes
// of memory, and most runs of the tool parse no XML at all: the host reads
// its catalogues in their compiled form, and only the query services parse
// responses. Callers include libxml2's headers for its types and call its
// functions through the table below.
#ifndef TZN_XMLAPI_H
#define TZN_XMLAPI_H

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace tzn {
namespace xml {

// The libxml2 functions the platform uses, resolved from the loaded library.
struct Api {
  decltype(&::xmlInitParser) initParser;
  decltype(&::xmlReadMemory) readMemory;
  decltype(&::xmlFreeDoc) freeDoc;
  decltype(&::xmlDocGetRootElement) docGetRootElement;
  decltype(&::xmlGetProp) getProp;
  decltype(&::xmlNodeGetContent) nodeGetContent;
  xmlFreeFunc free;  // releases what getProp and nodeGetContent return
};

// libxml2, loaded and initialised on the first call (thread-safe, once per
// process; it stays loaded until the process ends). Null when it cannot be
// loaded; then *why (when not null) says why, naming the library.
const Api* api(std::string* why = nullptr);

// True once api() has loaded libxml2 in this process.
bool loaded();

}  // namespace xml
}  // namespace tzn

#endif  // TZN_XMLAPI_H
