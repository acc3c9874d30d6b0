// The host's module loader: loads the command modules of a folder, keeps
// the commands they register through wuxcnmnt (tzn/cnt1.h), and finds a
// command by name.
//
// Calling sequence:
//   tzn::ModuleSet modules;
//   std::string error;
//   int status = modules.loadFolder(tzn::moduleFolder(), &error);
//   if (status != tzn::HOST_OK) { report error; exit(status); }
//   const tzn::CommandInfo* command = tzn::findCommand("name");
// The set keeps every library it opened and closes them, in reverse order,
// when it is destroyed; the commands of a library are forgotten before the
// library is closed, so no entry pointer outlives its code.
//
// Error convention: every loader call returns HOST_OK or one of the HOST_E_*
// statuses below, each distinct and nonzero, and on failure sets *error to a
// one-line message that states the error first and names the folder, file,
// symbol or command. A library that failed to load is closed again and
// leaves no command registered.
#ifndef TZN_LOADER_H
#define TZN_LOADER_H

#include <string>
#include <vector>

#include "tzn/cnt1.h"

namespace tzn {

// Host statuses; they are also the tavren executable's exit statuses.
enum : int {
  HOST_OK = 0,
  HOST_E_UNKNOWN_COMMAND = 2,        // no module registered the command
  HOST_E_INTERNAL = 70,              // a command's entry function threw
  HOST_E_NO_MODULE_FOLDER = 80,      // the module folder is missing, unreachable or unreadable
  HOST_E_NOT_A_MODULE = 81,          // dlopen refused a file (its error text is in the message)
  HOST_E_NO_ENTRY_POINT = 82,        // loadFile: a library without the "cnt1entd" symbol
  HOST_E_REGISTRATION_REFUSED = 83,  // the loader refused the module record, or cnt1entd failed
};

// A registered command; the texts are the loader's own copies.
struct CommandInfo {
  std::string name;        // the command name
  std::string moduleName;  // the module name of the record that carried it
  std::string file;        // the library it came from ("" for a direct wuxcnmnt call)
  CNT1_EntryFunction entry = nullptr;
};

// What a loaded module says of its build (its zqbld00 export, tzn/cnt1.h).
struct ModuleBuild {
  std::string file;        // the library
  std::string moduleName;  // the module name of its record
  bool described = false;  // false: the module exports no build information
  std::string version;     // "unknown" when the record does not say
  std::string commit;      // "unknown" when the record does not say
};

// The module folder: $TAVREN_MODULES when set and not empty, else the
// installed module folder (LIBDIR/tavren/modules) found relative to the
// executable, or the build tree's lib/tavren/modules.
std::string moduleFolder();

// The libraries loaded by the host. Not copyable; one set per process is
// the intended use.
class ModuleSet {
 public:
  ModuleSet() = default;
  ~ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // Loads every regular file whose name ends in ".so" in folder, in name
  // order, with loadFile. Other entries (subfolders, other files) are
  // passed over, and so is a library without "cnt1entd": it is no module,
  // and one line naming it is appended to *warnings (when not null). Stops
  // at the first other failure and returns its status; the libraries
  // loaded before it stay loaded. A folder that exists but cannot be
  // reached (EACCES on its path) is reported as such, not as missing.
  int loadFolder(const std::string& folder, std::string* error, std::vector<std::string>* warnings = nullptr);

  // Opens path with dlopen(RTLD_NOW | RTLD_LOCAL), looks up "cnt1entd" and
  // calls it. Returns HOST_OK and keeps the library when the module's
  // registration went through; otherwise closes the library and returns
  // HOST_E_NOT_A_MODULE, HOST_E_NO_ENTRY_POINT or
  // HOST_E_REGISTRATION_REFUSED (the message names the loader's result).
  int loadFile(const std::string& path, std::string* error);

  // Number of libraries held.
  std::size_t size() const { return handles_.size(); }

  // The build information of each library held, in load order.
  std::vector<ModuleBuild> builds() const;

 private:
  struct Loaded {
    void* handle;
    int owner;  // the owner id its commands are registered under
    std::string file;
    std::string moduleName;
  };
  std::vector<Loaded> handles_;
};

// The registered command of that name (exact match), or null. The pointer
// stays valid until the next registration or unload.
const CommandInfo* findCommand(const std::string& name);

// The names of all registered commands, sorted.
std::vector<std::string> commandNames();

}  // namespace tzn

#endif  // TZN_LOADER_H
