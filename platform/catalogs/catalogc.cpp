// Build tool: compiles a message catalogue.
//   tzn_catalogc IN.xml OUT.cat
#include <cstdio>
#include <string>

#include "tzn/msg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tzn_catalogc CATALOG.xml OUTPUT.cat\n");
    return 2;
  }
  std::string why;
  if (!tznCompileCatalog(argv[1], argv[2], &why)) {
    std::fprintf(stderr, "tzn_catalogc: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
