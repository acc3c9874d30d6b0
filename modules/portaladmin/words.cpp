// The words of the module's commands.
#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "portaladmin/portaladmin.h"

namespace padmin {

namespace {

// Turns a command's words into AdminOptions, or into one numbered error message. The table below
// ties each spelling of an option to a flag bit, and the caller's accepted mask selects which of
// them a command takes. A first pass looks only for --json; the second reads the words in order
// and stops at the first error, leaving earlier options set. The rule between --all and a data
// source is checked last, once every word is known.
struct OptionName {
  const char* shortName;  // nullptr when there is none
  const char* longName;
  unsigned flag;
  const char* value;      // what the value is, nullptr for a switch
};

constexpr OptionName kOptions[] = {
    {"-d", "--directory", TAKES_DIRECTORY, "DIR"},
    {"-s", "--datasource", TAKES_DATASOURCE, "NAME"},
    {nullptr, "--timeout", TAKES_TIMEOUT, "SECONDS"},
    {nullptr, "--parallel", TAKES_PARALLEL, "N"},
    {nullptr, "--all", TAKES_ALL, nullptr},
    {nullptr, "--json", TAKES_JSON, nullptr},
    {"-f", "--force", TAKES_FORCE, nullptr},
    {nullptr, "--backup", TAKES_BACKUP, nullptr},
    {nullptr, "--prune-retired", TAKES_PRUNE, nullptr},
};

constexpr int kMaxTimeoutSeconds = 3600;
constexpr int kMaxParallel = 64;

// Case is ignored, so --JSON and -D match too.
bool sameName(const std::string& word, const char* name) {
  return name != nullptr && strcasecmp(word.c_str(), name) == 0;
}

const OptionName* optionOf(const std::string& word) {
  for (const OptionName& o : kOptions) {
    if (sameName(word, o.shortName) || sameName(word, o.longName)) return &o;
  }
  return nullptr;
}

// A whole number from 1 to most, or -1.
int wholeNumberOf(const std::string& text, int most) {
  // Four digits at most keep atoi from overflowing, and a limit above 9999 would need more. "0060"
  // gives 60, "00060" and "0" give -1.
  if (text.empty() || text.size() > 4) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  const int n = std::atoi(text.c_str());
  return n >= 1 && n <= most ? n : -1;
}

}  // namespace

int parseAdminWords(const std::vector<std::string>& words, unsigned accepted, AdminOptions& options,
                    Message* error) {
  // --json decides the form of every later message, an error among them.
  for (const std::string& w : words) {
    if (w == "--") break;
    if ((accepted & TAKES_JSON) != 0 && sameName(w, "--json")) options.json = true;
  }
  unsigned seen = 0;
  bool operands = false;  // after "--": no word is an option any more
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // After the first "--" no option is looked up, so any further word, even a second "--", ends
    // in 400E.
    if (!operands && word == "--") {
      operands = true;
      continue;
    }
    // GNU's --name=value: the value is what follows the first "=", and may
    // start with "-" or be an option's name.
    std::string name = word;
    const std::string* attached = nullptr;
    std::string attachedValue;
    const std::string::size_type equals = word.find('=');
    // Only long names are split: "--directory=a=b" gives "a=b", while "-d=a" is looked up whole
    // and refused.
    if (word.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      attachedValue = word.substr(equals + 1);
      attached = &attachedValue;
    }
    const OptionName* option = operands ? nullptr : optionOf(name);
    // The commands take no operands, and a switch takes no "=value".
    if (option == nullptr || (accepted & option->flag) == 0 || (attached != nullptr && option->value == nullptr)) {
      *error = {"400E", {word}};
      return STATUS_OPTION_ERROR;
    }
    // Both spellings share one bit, so "-d a --directory b" is a repeat.
    if ((seen & option->flag) != 0) {
      *error = {"401E", {option->longName}};
      return STATUS_OPTION_ERROR;
    }
    seen |= option->flag;
    // --json needs no assignment here, since the first pass has set it.
    if (option->value == nullptr) {
      if (option->flag == TAKES_ALL) options.all = true;
      if (option->flag == TAKES_FORCE) options.force = true;
      if (option->flag == TAKES_BACKUP) options.backup = true;
      if (option->flag == TAKES_PRUNE) options.pruneRetired = true;
      continue;
    }
    // A separate value may not be any option's name, even one this command does not accept: "-s
    // --all" is a missing value, "--datasource=--all" is not.
    if (attached != nullptr ? attached->empty()
                            : i + 1 >= words.size() || words[i + 1].empty() || optionOf(words[i + 1]) != nullptr ||
                                  words[i + 1] == "--") {
      *error = {"402E", {name, option->value}};
      return STATUS_OPTION_ERROR;
    }
    // Stepping i here keeps the value from being read as the next option; the check above has made
    // sure that word exists.
    const std::string& value = attached != nullptr ? *attached : words[++i];
    if (option->flag == TAKES_DIRECTORY) {
      options.directory = value;
    } else if (option->flag == TAKES_DATASOURCE) {
      options.datasource = value;
    } else if (option->flag == TAKES_PARALLEL) {
      const int width = wholeNumberOf(value, kMaxParallel);
      if (width < 0) {
        *error = {"216E", {value}};
        return STATUS_OPTION_ERROR;
      }
      options.parallel = width;
    } else {
      // Any valued option without a branch above would be read as seconds.
      const int seconds = wholeNumberOf(value, kMaxTimeoutSeconds);
      if (seconds < 0) {
        *error = {"212E", {value}};
        return STATUS_OPTION_ERROR;
      }
      options.timeoutSeconds = seconds;
    }
  }
  if ((accepted & TAKES_DATASOURCE) != 0) {
    // Empty values were refused above, so an empty name here means none was given.
    if (options.all && !options.datasource.empty()) {
      *error = {"213E", {}};
      return STATUS_OPTION_ERROR;
    }
    if (!options.all && options.datasource.empty()) {
      *error = {"214E", {}};
      return STATUS_OPTION_ERROR;
    }
  }
  return STATUS_OK;
}

}  // namespace padmin
