// tavren: loads the command modules and runs one command.
//
//   tavren COMMAND WORDS...        run a command
//   tavren help | --help | -h      list the commands, one line each
//   tavren                         the same list on standard error, status 1
//   tavren help COMMAND            show a command's usage
//   tavren COMMAND --help | -h     the same, without calling the command
//   tavren --version               the tool's and each module's version
//
// Before a command runs, TAVRENHOME is settled (tzn/settings.h): an empty
// value counts as unset, and the system settings file may name the default
// installation folder.
//
// The exit status is the command's status (a status outside 0..255 that is
// not 0 exits 255), or one of the host statuses of tzn/loader.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tzn/bounds.h"
#include "tzn/loader.h"
#include "tzn/msg.h"
#include "tzn/settings.h"

namespace {

constexpr int kExitHelpMissing = 1;
constexpr int kExitNoCommand = 1;  // bare "tavren": a usage error

std::string catalogOf(const std::string& command) { return "rvb" + command + "Err.xml"; }

#ifndef TAVREN_VERSION
#define TAVREN_VERSION "unknown"
#endif

bool isHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

// A command's line in the list: the first sentence of its usage text's
// description (the paragraph after the "usage:" line), up to its first
// "." or ":" that ends a word, on one line; "" when the catalogue has no usage for it.
std::string summaryOf(const std::string& command) {
  std::string usage;
  if (!tznCatalogUsage(catalogOf(command).c_str(), command.c_str(), &usage)) return std::string();
  std::string::size_type at = usage.find("\n\n");
  if (at == std::string::npos) return std::string();
  const std::string::size_type end = usage.find("\n\n", at + 2);
  std::string text = usage.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
  std::string summary;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') c = ' ';
    if (c == ' ' && (summary.empty() || summary.back() == ' ')) continue;
    const bool last = i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n';
    if ((c == ':' || c == '.') && last) break;  // "vx.ini" is no end of a sentence
    summary.push_back(c);
  }
  while (!summary.empty() && summary.back() == ' ') summary.pop_back();
  return summary;
}

void listCommands(FILE* out) {
  const std::vector<std::string> names = tzn::commandNames();
  std::fprintf(out, "usage: tavren COMMAND [WORDS...]\n\ncommands:\n");
  if (names.empty()) std::fprintf(out, "  (no command module is loaded)\n");
  std::size_t width = 0;
  for (const std::string& name : names) width = std::max(width, name.size());
  for (const std::string& name : names) {
    const std::string summary = summaryOf(name);
    if (summary.empty()) {
      std::fprintf(out, "  %s\n", name.c_str());
    } else {
      std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), name.c_str(), summary.c_str());
    }
  }
  std::fprintf(out,
               "\nRun 'tavren help COMMAND' (or 'tavren COMMAND --help') for a command's options,\n"
               "examples and exit statuses, and 'tavren --version' for the version of each module.\n");
}

// The versions and commits come from each module's own build information,
// so a module built from another revision than the host shows as such.
void showVersions(const tzn::ModuleSet& modules) {
  std::printf("tavren %s\n", TAVREN_VERSION);
  for (const tzn::ModuleBuild& build : modules.builds()) {
    const std::string name = build.moduleName.empty() ? build.file : build.moduleName;
    if (build.described) {
      std::printf("  %s %s, commit %s (%s)\n", name.c_str(), build.version.c_str(), build.commit.c_str(),
                  build.file.c_str());
    } else {
      std::printf("  %s: no build information (%s)\n", name.c_str(), build.file.c_str());
    }
  }
}

int unknownCommand(const std::string& command) {
  std::string known;
  for (const std::string& name : tzn::commandNames()) known += (known.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "tavren: unknown command '%s'; known commands: %s. Run 'tavren help'.\n",
               command.c_str(), known.empty() ? "none" : known.c_str());
  return tzn::HOST_E_UNKNOWN_COMMAND;
}

int showUsage(const std::string& command) {
  if (tzn::findCommand(command) == nullptr) return unknownCommand(command);
  const std::string catalog = catalogOf(command);
  std::string usage;
  if (!tznCatalogUsage(catalog.c_str(), command.c_str(), &usage)) {
    std::fprintf(stderr,
                 "tavren: no usage text for command '%s': catalogue '%s' in '%s' is missing or "
                 "has no <usage> for it\n",
                 command.c_str(), catalog.c_str(), tznCatalogFolder().c_str());
    return kExitHelpMissing;
  }
  std::printf("%s\n", usage.c_str());
  return tzn::HOST_OK;
}

// A command's status as a process exit status: 0..255 as they are, and
// anything else that is not 0 as 255, so a failure never exits 0.
int exitStatusOf(int status) { return status >= 0 && status <= 255 ? status : 255; }

int internalError(const std::string& command, const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tavren: internal error in command '%s': %s\n", command.c_str(), what.c_str());
  return tzn::HOST_E_INTERNAL;
}

int runCommand(const tzn::CommandInfo& command, int argc, char** argv) {
  // argv[0] "tavren", argv[1] the command, then the user's words; the
  // command gets its own copies, so it cannot disturb the process's argv.
  std::vector<std::string> words;
  words.emplace_back("tavren");
  words.emplace_back(command.name);
  for (int i = 2; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);

  std::unique_ptr<char[]> buffer(new char[TZN_REQUEST_CAPACITY]());
  char* request = buffer.get();
  int currentRequest = 0;
  char processed = 'N';
  char sendSoapReq = 'N';

  int status = 0;
  try {
    status = command.entry(static_cast<int>(words.size()), args.data(), &request, nullptr, 0, &currentRequest,
                           &processed, &sendSoapReq);
  } catch (const TZN::IndexOutOfBoundsException& e) {
    return internalError(command.name, std::string("index out of bounds (") + e.getMessage() + ")");
  } catch (const std::exception& e) {
    return internalError(command.name, e.what());
  } catch (...) {
    return internalError(command.name, "an unknown exception was thrown");
  }

  // The buffer is ours: terminate it at its end whatever was written, so
  // reading the key can never run past it.
  buffer[TZN_REQUEST_CAPACITY - 1] = '\0';
  if (request != nullptr && request[0] != '\0') {
    const std::string key(request, strnlen(request, TZN_REQUEST_CAPACITY));
    if (!tznShowMessageKey(key.c_str(), catalogOf(command.name).c_str())) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "tavren: internal error: command '%s' left a message that cannot be "
                   "shown: [%s]\n",
                   command.name.c_str(), key.c_str());
    }
  }
  return exitStatusOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  tzn::ModuleSet modules;
  std::string error;
  std::vector<std::string> warnings;
  const int loaded = modules.loadFolder(tzn::moduleFolder(), &error, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "tavren: warning: %s\n", warning.c_str());
  if (loaded != tzn::HOST_OK) {
    std::fprintf(stderr, "tavren: %s\n", error.c_str());
    return loaded;
  }

  if (argc < 2) {
    listCommands(stderr);
    return kExitNoCommand;
  }
  const std::string first = argv[1];
  const bool helpWord = first == "help" || isHelpWord(first);
  if (helpWord && argc == 2) {
    listCommands(stdout);
    return tzn::HOST_OK;
  }
  if (first == "--version") {
    showVersions(modules);
    return tzn::HOST_OK;
  }
  if (helpWord) {
    if (argc > 3) {
      std::fprintf(stderr, "tavren: 'help' takes one command name; run 'tavren help'.\n");
      return tzn::HOST_E_UNKNOWN_COMMAND;
    }
    return showUsage(argv[2]);
  }

  const tzn::CommandInfo* command = tzn::findCommand(first);
  if (command == nullptr) return unknownCommand(first);
  // Asked for help, the host answers and the command is not called, so a
  // command's own option scan never sees these words.
  for (int i = 2; i < argc; ++i) {
    if (isHelpWord(argv[i])) return showUsage(first);
  }
  for (const std::string& warning : tzn::settleInstallationHome(tzn::systemSettingsPath())) {
    std::fprintf(stderr, "tavren: warning: %s\n", warning.c_str());
  }
  return runCommand(*command, argc, argv);
}
