// The module loader: wuxcnmnt's registry of commands and the host's
// dlopen-based loading of a module folder.
#include "tzn/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "paths.h"

#ifndef TZN_REL_MODULE_DIR
#define TZN_REL_MODULE_DIR "../lib/tavren/modules"
#endif

namespace {

// Both widths follow the record's fields, but the refusal texts in wuxcnmnt spell out 256 and 40
// and must change with them.
constexpr std::size_t kModuleNameBytes = sizeof(CNT1_ModuleRecord::moduleName);
constexpr std::size_t kCommandNameBytes = sizeof(CNT1_CommandEntry::commandName);

// One command together with the load that brought it in; forgetOwner uses the owner number to
// withdraw a module's commands as a group.
struct Registered {
  tzn::CommandInfo info;
  int owner;  // 0 for records registered outside a ModuleSet load
};

// The process's registry. The host is single-threaded (one call at a time,
// as the module protocol requires), so it is not locked.
std::vector<Registered>& registry() {
  static std::vector<Registered> commands;
  return commands;
}

// Who is registering right now: set by ModuleSet::loadFile around the
// module's cnt1entd, so its records are tied to its library.
int g_loadingOwner = 0;
// Path of the library being loaded, copied into each record it registers; empty outside a load.
std::string g_loadingFile;
// The last refusal wuxcnmnt gave during the current load, and why.
int g_loadRefusal = WUX_OK;
std::string g_loadRefusalReason;
// Starts at 1 because 0 marks records registered outside a load.
int g_nextOwner = 1;

// Length of a NUL-terminated name within width bytes, or width when the
// bytes hold no terminator.
std::size_t boundedLength(const char* text, std::size_t width) {
  const void* nul = std::memchr(text, '\0', width);
  return nul == nullptr ? width : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
}

// Hands the code back so that callers can return it directly. During a load it also keeps the
// refusal, so loadFile learns of it even when the module's cnt1entd ignores wuxcnmnt's result.
int refuse(int code, const std::string& reason) {
  if (g_loadingOwner != 0) {
    g_loadRefusal = code;
    g_loadRefusalReason = reason;
  }
  return code;
}

// Must run before the owner's library is closed, since the records hold function pointers into it.
// The other records keep their order.
void forgetOwner(int owner) {
  std::vector<Registered>& commands = registry();
  commands.erase(std::remove_if(commands.begin(), commands.end(),
                                [owner](const Registered& r) { return r.owner == owner; }),
                 commands.end());
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Registers all commands of one record or none. The module name is checked first because the later
// refusals quote it. A module may call this several times during its cnt1entd, once for each
// record.
extern "C" int wuxcnmnt(CNT1_ModuleRecord* record, int /*reserved*/) {
  if (record == nullptr) return refuse(WUX_E_RECORD, "the module record is null");
  const std::size_t moduleLength = boundedLength(record->moduleName, kModuleNameBytes);
  // A length equal to the width means no terminator was found, so the longest accepted name is one
  // byte shorter than its field.
  if (moduleLength == kModuleNameBytes) {
    return refuse(WUX_E_RECORD, "the module name is not terminated within 256 bytes");
  }
  if (moduleLength == 0) return refuse(WUX_E_RECORD, "the module name is empty");
  const std::string moduleName(record->moduleName, moduleLength);
  if (record->entries == nullptr) {
    return refuse(WUX_E_RECORD, "module " + quoted(moduleName) + " has no entry table");
  }
  // Checked before the table is walked, as the count is the only bound on that loop; zero and
  // negative counts are refused too.
  if (record->entryCount < 1 || record->entryCount > WUX_MAX_ENTRIES) {
    return refuse(WUX_E_RECORD, "module " + quoted(moduleName) + " declares " +
                                    std::to_string(record->entryCount) + " commands (1 to 64 are allowed)");
  }

  // Check the whole record before keeping any of it, so a refused record
  // leaves nothing behind.
  std::vector<Registered> accepted;
  for (std::int32_t i = 0; i < record->entryCount; ++i) {
    const CNT1_CommandEntry& entry = record->entries[i];
    const std::size_t length = boundedLength(entry.commandName, kCommandNameBytes);
    const std::string where = "entry " + std::to_string(i) + " of module " + quoted(moduleName);
    if (length == kCommandNameBytes) {
      return refuse(WUX_E_RECORD, where + " has a command name not terminated within 40 bytes");
    }
    if (length == 0) return refuse(WUX_E_RECORD, where + " has an empty command name");
    const std::string name(entry.commandName, length);
    if (entry.entry == nullptr) {
      return refuse(WUX_E_RECORD, "command " + quoted(name) + " of module " + quoted(moduleName) +
                                      " has no entry function");
    }
    const auto sameName = [&name](const Registered& r) { return r.info.name == name; };
    // The registry does not hold this record's commands yet, so repeats within the record have to
    // be looked for here.
    if (std::any_of(accepted.begin(), accepted.end(), sameName)) {
      return refuse(WUX_E_DUPLICATE,
                    "command " + quoted(name) + " appears twice in module " + quoted(moduleName));
    }
    const std::vector<Registered>& known = registry();
    const auto previous = std::find_if(known.begin(), known.end(), sameName);
    // Command names are unique across all modules. Registering the same record twice also ends
    // here, on its first command.
    if (previous != known.end()) {
      return refuse(WUX_E_DUPLICATE, "command " + quoted(name) + " of module " + quoted(moduleName) +
                                         " is registered already by module " +
                                         quoted(previous->info.moduleName));
    }
    // The names are copied out of the module's record, but the entry pointer still leads into the
    // module's code.
    Registered r;
    r.info.name = name;
    r.info.moduleName = moduleName;
    r.info.file = g_loadingFile;
    r.info.entry = entry.entry;
    r.owner = g_loadingOwner;
    accepted.push_back(std::move(r));
  }
  std::vector<Registered>& commands = registry();
  // This may move the registry's storage, so pointers from findCommand do not survive a
  // registration.
  commands.insert(commands.end(), accepted.begin(), accepted.end());
  return WUX_OK;
}

// The contents header the modules point at; there is nothing to report.
extern "C" int wuxcnt1h(void) { return WUX_OK; }

namespace tzn {

// The variable named here also appears in loadFolder's message for a missing folder; keep the two
// alike.
std::string moduleFolder() {
  return tznhost::folderFromEnvOrExe("TAVREN_MODULES", TZN_REL_MODULE_DIR, "../lib/tavren/modules");
}

// Closes the libraries in reverse order of loading, withdrawing each one's commands first so that
// the registry holds no pointer into an unloaded library.
ModuleSet::~ModuleSet() {
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
    forgetOwner(it->owner);
    dlclose(it->handle);
  }
}

// Loads the folder's modules in name order and stops at the first one that fails. Modules loaded
// before the failure stay registered until this set is destroyed. A folder without modules gives
// HOST_OK; warnings may be null, error may not.
int ModuleSet::loadFolder(const std::string& folder, std::string* error, std::vector<std::string>* warnings) {
  struct stat st {};
  const bool found = ::stat(folder.c_str(), &st) == 0;
  if (!found && errno == EACCES) {
    // It may well exist: a folder on its path does not let this user through.
    *error = "module folder " + quoted(folder) + " cannot be reached: " + std::strerror(EACCES) +
             " (every folder on its path must be searchable by the running user)";
    return HOST_E_NO_MODULE_FOLDER;
  }
  if (!found || !S_ISDIR(st.st_mode)) {
    // The errno text is taken before the message is put together, because building strings could
    // change errno.
    const std::string why = found ? "not a folder" : std::strerror(errno);
    *error = "module folder " + quoted(folder) + " is missing: " + why +
             " (set TAVREN_MODULES to the folder holding the command modules)";
    return HOST_E_NO_MODULE_FOLDER;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    *error = "module folder " + quoted(folder) + " cannot be read: " + std::strerror(errno);
    return HOST_E_NO_MODULE_FOLDER;
  }
  std::vector<std::string> files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The size test comes first, as size() - 3 would wrap around for a shorter name. A versioned
    // name such as "libx.so.1" is passed over.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
    const std::string path = folder + "/" + name;
    struct stat fst {};
    // stat follows links, so a link to a regular file counts, while a subfolder named "x.so" or a
    // dangling link is left out silently.
    if (::stat(path.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) files.push_back(path);
  }
  ::closedir(dir);
  // readdir promises no order. Sorting makes the outcome repeatable: if a.so and b.so declare the
  // same command, b.so is the one refused.
  std::sort(files.begin(), files.end());
  for (const std::string& path : files) {
    std::string why;
    const int status = loadFile(path, &why);
    if (status == HOST_E_NO_ENTRY_POINT) {
      // A library that is no module at all (left there by hand, or a
      // helper library): it registers nothing, so the others still run.
      if (warnings != nullptr) warnings->push_back(why + "; it is not a command module and is skipped");
      continue;
    }
    if (status != HOST_OK) {
      *error = why;
      return status;
    }
  }
  return HOST_OK;
}

// Opens one library, runs its cnt1entd, which calls back into wuxcnmnt, and keeps the handle only
// if everything was accepted. On failure the library is closed and error holds the reason.
int ModuleSet::loadFile(const std::string& path, std::string* error) {
  dlerror();
  // RTLD_NOW makes an unresolved function fail here rather than in the middle of a command;
  // RTLD_LOCAL keeps the modules' symbols apart, since each exports the same cnt1entd.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "file " + quoted(path) +
             " is not a loadable module: " + (why != nullptr ? why : "unknown dlopen error");
    return HOST_E_NOT_A_MODULE;
  }
  dlerror();
  void* symbol = dlsym(handle, "cnt1entd");
  if (symbol == nullptr) {
    dlclose(handle);
    *error = "module " + quoted(path) + " has no entry point 'cnt1entd'";
    return HOST_E_NO_ENTRY_POINT;
  }
  CNT1_ModuleInit init = reinterpret_cast<CNT1_ModuleInit>(symbol);

  const int owner = g_nextOwner++;
  // These globals must be set before init runs, because wuxcnmnt reads them to tag records and to
  // store a refusal.
  g_loadingOwner = owner;
  g_loadingFile = path;
  g_loadRefusal = WUX_OK;
  g_loadRefusalReason.clear();
  int result = WUX_OK;
  std::string thrown;
  // Catching here lets the loading state below be reset in every case. The exception's text is
  // copied, so nothing of it is needed once the library is closed.
  try {
    result = init();
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an unknown exception";
  }
  g_loadingOwner = 0;
  g_loadingFile.clear();

  // One refusal fails the whole module, even if cnt1entd returned WUX_OK or other records were
  // accepted earlier in the same call; those are withdrawn too.
  if (g_loadRefusal != WUX_OK || result != WUX_OK || !thrown.empty()) {
    forgetOwner(owner);
    dlclose(handle);
    // The stored refusal is reported first, as it says more than the result or exception that may
    // have followed from it.
    if (g_loadRefusal != WUX_OK) {
      *error = "module " + quoted(path) + " was refused by the loader (result " +
               std::to_string(g_loadRefusal) + "): " + g_loadRefusalReason;
    } else if (!thrown.empty()) {
      *error = "module " + quoted(path) + " failed to register: cnt1entd threw " + thrown;
    } else {
      *error = "module " + quoted(path) + " failed to register: cnt1entd returned " + std::to_string(result);
    }
    return HOST_E_REGISTRATION_REFUSED;
  }
  // Takes the name from the last record this load registered; it stays empty if cnt1entd
  // registered nothing, which still counts as a success.
  std::string moduleName;
  for (const Registered& r : registry()) {
    if (r.owner == owner) moduleName = r.info.moduleName;
  }
  // From here the set owns the handle, and the position in this list decides the closing order.
  handles_.push_back(Loaded{handle, owner, path, moduleName});
  return HOST_OK;
}

// Gives one entry for each loaded module, in load order. The export is optional: without it, or if
// it leaves the record null, version and commit stay "unknown".
std::vector<ModuleBuild> ModuleSet::builds() const {
  std::vector<ModuleBuild> builds;
  for (const Loaded& loaded : handles_) {
    ModuleBuild build;
    build.file = loaded.file;
    build.moduleName = loaded.moduleName;
    build.version = "unknown";
    build.commit = "unknown";
    dlerror();
    void* symbol = dlsym(loaded.handle, "zqbld00");
    void* record = nullptr;
    if (symbol != nullptr) reinterpret_cast<CNT1_BuildInfoExport>(symbol)(&record);
    if (record != nullptr) {
      build.described = true;
      const CNT1_BuildInfo* info = static_cast<const CNT1_BuildInfo*>(record);
      // Read no further than the count says or the list's terminator,
      // whichever comes first.
      for (std::int32_t i = 0; info->infoStrings != nullptr && i < info->infoCount; ++i) {
        const char* text = info->infoStrings[i];
        if (text == nullptr) break;
        const std::string line = text;
        // The counts are the prefix lengths: "version: 1.2" has a prefix of 9 characters and
        // yields "1.2". If a prefix occurs again, the later line wins.
        if (line.compare(0, 9, "version: ") == 0) build.version = line.substr(9);
        if (line.compare(0, 8, "commit: ") == 0) build.commit = line.substr(8);
      }
    }
    builds.push_back(std::move(build));
  }
  return builds;
}

// Returns null for an unknown name. The pointer leads into the registry itself, so use it before
// anything is registered or withdrawn.
const CommandInfo* findCommand(const std::string& name) {
  for (const Registered& r : registry()) {
    if (r.info.name == name) return &r.info;
  }
  return nullptr;
}

// Returns sorted copies, as the registry keeps registration order.
std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const Registered& r : registry()) names.push_back(r.info.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tzn
