// Writes a benchmark installation: DIR/config/vx.ini of LINES lines with
// SOURCES data sources, each DSUSERn entry encrypted by the module's own
// encryptString under the keystore the environment selects (TAVREN_KEYSTORE,
// else $TAVRENHOME/keyfiles), so the tool reads them back as its own.
//
// usage: tzn_bench_install DIR LINES SOURCES
//
// Shape of the file, chosen to look like a portal server's environment file
// that has grown over the years rather than a best case for any lookup:
// comment blocks and blank lines among unrelated KEY=VALUE settings; the
// list ZEL_ODBC_DSN_LIST a third of the way down, naming DSUSER1..DSUSER<N>
// and one more number that has no line yet (so an add finds a free entry);
// the DSUSER lines spread evenly over the rest of the file, so each lookup
// walks a different distance. Entry k defines the data source "ds<k>".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tzn_bench_install DIR LINES SOURCES\n");
  return 2;
}

// One unrelated setting; the values vary in length like real ones do.
std::string settingLine(long n) {
  static const char* const kValues[] = {"ERROR", "15200", "/opt/portal/data/cache", "true",
                                        "https://portal.example.com:15201/console", "30", "en_US.UTF-8"};
  char key[64];
  std::snprintf(key, sizeof key, "PORTAL_SETTING_%05ld=", n);
  return std::string(key) + kValues[n % 7];
}

std::string commentLine(long n) {
  char text[96];
  std::snprintf(text, sizeof text, "# section %ld: settings read by the portal server at start-up", n);
  return text;
}

bool makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string dir = argv[1];
  const long lines = std::atol(argv[2]);
  const long sources = std::atol(argv[3]);
  // The header, the list and the entries need room among the settings.
  if (lines < 20 || sources < 1 || sources * 2 + 10 > lines) return usage();

  if (!makeFolder(dir) || !makeFolder(dir + "/config")) {
    std::fprintf(stderr, "tzn_bench_install: cannot create '%s/config': %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  std::vector<char> request(TZN_REQUEST_CAPACITY, '\0');
  char* buffer = request.data();

  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(lines));
  out.emplace_back("# Portal server environment file.");
  out.emplace_back("# Lines the portal server does not know are kept as they are.");
  out.emplace_back("");

  const long listAt = lines / 3;
  std::string list = "ZEL_ODBC_DSN_LIST=";
  for (long k = 1; k <= sources + 1; ++k) {
    if (k > 1) list += ' ';
    list += "DSUSER" + std::to_string(k);
  }
  // Lines left after the list for the entries and the settings among them.
  const long tail = lines - listAt - 1;
  const long stride = tail / sources;

  long setting = 0;
  long entry = 1;
  for (long i = static_cast<long>(out.size()); i < lines; ++i) {
    if (i == listAt) {
      out.push_back(list);
    } else if (i > listAt && entry <= sources && (i - listAt - 1) % stride == stride / 2) {
      const std::string k = std::to_string(entry);
      const std::string plain =
          "\"DSN=ds" + k + ";UID=user" + k + ";PWD=secret" + k + ";SRV=db" + k + ".example.com;DATABASE=portal" + k + "\"";
      TZN::String encrypted;
      if (encryptString(TZN::String(plain.c_str()), encrypted, &buffer) != STATUS_OK) {
        std::fprintf(stderr, "tzn_bench_install: encrypting entry %s failed (%s)\n", k.c_str(), buffer);
        return 1;
      }
      out.push_back("DSUSER" + k + "=" + encrypted.data());
      ++entry;
    } else if (i % 40 == 0) {
      out.emplace_back("");
    } else if (i % 40 == 1) {
      out.push_back(commentLine(i / 40));
    } else {
      out.push_back(settingLine(setting++));
    }
  }
  if (entry <= sources) {
    std::fprintf(stderr, "tzn_bench_install: placed only %ld of %ld entries\n", entry - 1, sources);
    return 1;
  }

  const std::string path = dir + "/config/vx.ini";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : out) file << line << '\n';
  file.close();
  if (!file) {
    std::fprintf(stderr, "tzn_bench_install: cannot write '%s'\n", path.c_str());
    return 1;
  }
  ::chmod(path.c_str(), 0600);
  return 0;
}
