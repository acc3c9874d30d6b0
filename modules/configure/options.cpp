// The command's options and property words: the option scan, the property
// collection, the validation of the combination and the form check.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "foundation/modulestate.h"
#include "foundation/requestbuffer.h"
#include "foundation/definition.h"
#include "foundation/trace.h"
#include "configure/configure.h"

TZN_TRACE_UNIT();

namespace {

bool sameIgnoringCase(const char* word, const char* name) { return strcasecmp(word, name) == 0; }

bool isOption(const char* word, const char* shortName, const char* longName) {
  return sameIgnoringCase(word, shortName) || sameIgnoringCase(word, longName);
}

template <typename Matches>
int findOption(int argc, char** argv, Matches matches) {
  // The last word is never an option whose words could follow.
  for (int i = 2; i < argc - 1; ++i) {
    if (matches(argv[i])) return i;
  }
  return -1;
}

// Number of words after position `at` up to the next word that starts with '-'.
int countOptionWords(int argc, char** argv, int at) {
  int n = 0;
  for (int i = at + 1; i < argc && argv[i][0] != '-'; ++i) ++n;
  return n;
}

// The password options: which one, how many were given, and the file
// named after --password-file (taken as it stands, like the value of -d).
void notePasswordOption(const char* word, const char* next, PasswordOption& password) {
  int from = PASSWORD_FROM_NONE;
  if (sameIgnoringCase(word, "--password-stdin")) from = PASSWORD_FROM_STDIN;
  if (sameIgnoringCase(word, "--password-file")) from = PASSWORD_FROM_FILE;
  if (sameIgnoringCase(word, "--ask-password")) from = PASSWORD_FROM_TERMINAL;
  if (from == PASSWORD_FROM_NONE) return;
  ++password.given;
  if (password.from != PASSWORD_FROM_NONE) return;  // a second one is refused at validation
  password.from = from;
  password.word = from == PASSWORD_FROM_STDIN ? "--password-stdin"
                  : from == PASSWORD_FROM_FILE ? "--password-file"
                                               : "--ask-password";
  if (from == PASSWORD_FROM_FILE && next != nullptr && next[0] != '\0') {
    password.file = TZN::String(next);
    password.fileNamed = true;
  }
}

void scanOptions(int argc, char** argv, RunState& state) {
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    // The value after -d or -s is taken as it stands and is examined as an
    // option itself on the next step; a missing value adds nothing.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (isOption(word, "-d", "--directory") && next != nullptr) state.directory.append(next);
    if (isOption(word, "-s", "--datasource") && next != nullptr) state.datasourceName.append(next);
    if (isOption(word, "-r", "--remove")) state.remove = true;
    if (isOption(word, "-v", "--view")) state.view = true;
    if (isOption(word, "-f", "--force")) state.force = true;
    // Long options of machine output; like every word the scan does not
    // know, they end a -p list.
    if (sameIgnoringCase(word, "--dry-run")) state.machine.dryRun = true;
    if (sameIgnoringCase(word, "--json")) state.machine.json = true;
    if (sameIgnoringCase(word, "--backup")) state.backup = true;
    notePasswordOption(word, next, state.password);
  }
}

// Every long option of the command, lower case. A word that begins with
// "--" and is none of these (in any letter case) is refused: a misspelt
// --dry-run passed over would write the change it was meant to preview.
constexpr const char* kLongOptions[] = {"--directory",      "--datasource",    "--remove",      "--view",
                                        "--force",          "--property",      "--properties",  "--dry-run",
                                        "--json",           "--backup",        "--password-stdin",
                                        "--password-file",  "--ask-password"};

bool isLongOption(const char* word) {
  for (const char* name : kLongOptions) {
    if (sameIgnoringCase(word, name)) return true;
  }
  return false;
}

// Edit distance (insertions, deletions, substitutions, swaps of two
// neighbours) between two lower-cased words, "_" read as "-".
std::size_t editDistance(const std::string& a, const std::string& b) {
  const auto norm = [](std::string w) {
    for (char& c : w) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  };
  const std::string x = norm(a);
  const std::string y = norm(b);
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[x.size()][y.size()];
}

// The long option a mistyped word most likely meant, or "" when none is
// close: its name before any "=", at most two edits away.
std::string likelyOption(const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  std::string best;
  std::size_t bestDistance = 3;
  for (const char* option : kLongOptions) {
    const std::size_t distance = editDistance(name, option);
    if (distance < bestDistance) {
      best = option;
      bestDistance = distance;
    }
  }
  return best;
}

// Refuses the first word that begins with "--" and is no option of the
// command (the value after -d, -s or --password-file is a value, whatever it
// looks like):
// status 1 and a key naming the word, with the option it likely meant.
int refuseUnknownLongOptions(int argc, char** argv, char** pSelectRequest) {
  for (int i = 2; i < argc; ++i) {
    const char* word = argv[i];
    if (isOption(word, "-d", "--directory") || isOption(word, "-s", "--datasource") ||
        sameIgnoringCase(word, "--password-file")) {
      ++i;
      continue;
    }
    if (std::strncmp(word, "--", 2) != 0 || isLongOption(word)) continue;
    // A mistyped --pwd=... must not show the password it carries.
    std::string shown = word;
    const std::string::size_type equals = shown.find('=');
    if (equals != std::string::npos && tzn::isPasswordKey(TZN::String(shown.substr(2, equals - 2).c_str()))) {
      shown = shown.substr(0, equals + 1) + "*";
    }
    const std::string meant = likelyOption(word);
    if (meant.empty()) {
      tzn::writeMessageKey(pSelectRequest, "024E@S@1@", TZN::String(shown.c_str()));
    } else {
      tzn::writeMessageKey(pSelectRequest, "025E@S@2@", TZN::String(shown.c_str()), TZN::String(meant.c_str()));
    }
    return STATUS_OPTION_ERROR;
  }
  return STATUS_OK;
}

// The first rule of the option combination that the state breaks: sets the
// status and the key, or leaves both untouched.
int validateOptions(const RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  if (state.datasourceName.empty()) {
    TZN_TRACE_ERROR("ERROR - CONFIG KEY NAME NOT SPECIFIED");
    tzn::writeMessageKey(pSelectRequest, "003E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  // A password option stands for one more property word.
  if (checkPasswordOption(state, pSelectRequest) != STATUS_OK) TZN_RETURN(STATUS_OPTION_ERROR);
  const int properties = m_propsArraySize + (state.password.from != PASSWORD_FROM_NONE ? 1 : 0);
  if (state.remove && properties > 0) {
    TZN_TRACE_ERROR("ERROR - PROPERTIES SPECIFIED WITH REMOVE FLAG");
    tzn::writeMessageKey(pSelectRequest, "001E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (state.view && (properties > 0 || state.force || state.remove)) {
    tzn::writeMessageKey(pSelectRequest, "036E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  if (!state.remove && !state.view && properties == 0) {
    TZN_TRACE_ERROR("ERROR - NO PROPERTIES GIVEN");
    tzn::writeMessageKey(pSelectRequest, "002E@S");
    TZN_RETURN(STATUS_OPTION_ERROR);
  }
  TZN_RETURN(STATUS_OK);
}

// The malformed word as the key names it: every password in it (a word
// like SRV=x;PWD=y holds one) keeps its key and hides its value, so the
// message and the trace do not repeat the password.
TZN::String nameableWord(const TZN::String& word) {
  // A password word is one value however many ";" it holds.
  const unsigned int eq = word.find('=');
  if (eq != TZN::String::npos && eq > 0 && tzn::isPasswordKey(word.substr(0, eq))) {
    return word.substr(0, eq + 1) + "*";
  }
  return tzn::maskCredentials(word, tzn::MASK_MACHINE);
}

// Why a text whose key is sound cannot stand in a definition, as its error
// trace says it; null when it can.
const char* definitionFormError(const TZN::String& text, unsigned int valueStart) {
  switch (definitionTextForm(text, valueStart)) {
    case TEXT_FORM_BARE_SEPARATOR:
      return "ERROR - MALFORMED KEY VALUE PAIR, ';' OUTSIDE BRACES";
    case TEXT_FORM_UNCLOSED_BRACE:
      return "ERROR - MALFORMED KEY VALUE PAIR, UNCLOSED BRACE";
    default:
      return nullptr;
  }
}

}  // namespace

void getCmdLineArgsArray(int argc, char** argv, TZN::Array<TZN::String>& optionNames,
                         TZN::Array<TZN::String>& optionWords, bool upperCase) {
  TZN_TRACE_FUNCTION();
  if (argv == nullptr) TZN_RETURN_VOID();
  const unsigned int nameCount = optionNames.getSize();
  const int at = findOption(argc, argv, [&](const char* word) {
    for (unsigned int n = 0; n < nameCount; ++n) {
      if (sameIgnoringCase(word, optionNames[n].data())) return true;
    }
    return false;
  });
  if (at < 0) TZN_RETURN_VOID();
  const int count = countOptionWords(argc, argv, at);
  // The array grows by exactly what an append needs: one block for all the
  // words keeps a long list from being moved again for every word.
  optionWords.reserveCapacity(optionWords.getSize() + static_cast<unsigned int>(count));
  for (int i = at + 1; i <= at + count; ++i) {
    TZN::String word(argv[i]);
    if (upperCase) word.toUpper();
    optionWords.append(word);
  }
  TZN_RETURN_VOID();
}

void getCmdLineArgs(int argc, char** argv, const char** optionNames, int optionCount,
                    char*** optionWords, int* valueCount) {
  TZN_TRACE_FUNCTION();
  *valueCount = 0;
  if (argv == nullptr || optionNames == nullptr) TZN_RETURN_VOID();
  const int at = findOption(argc, argv, [&](const char* word) {
    for (int n = 0; n < optionCount; ++n) {
      if (optionNames[n] != nullptr && sameIgnoringCase(word, optionNames[n])) return true;
    }
    return false;
  });
  if (at < 0) TZN_RETURN_VOID();
  const int count = countOptionWords(argc, argv, at);
  // At least one slot, so a match always hands back a pointer the caller can free.
  const std::size_t slots = count > 0 ? static_cast<std::size_t>(count) : 1u;
  char** words = static_cast<char**>(std::malloc(slots * sizeof(char*)));
  if (words == nullptr) {
    TZN_TRACE_ERROR("ERROR - out of memory for %d option words", count);
    TZN_RETURN_VOID();
  }
  for (int i = 0; i < count; ++i) words[i] = argv[at + 1 + i];
  *optionWords = words;
  *valueCount = count;
  TZN_RETURN_VOID();
}

int processArgs(char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  int result = STATUS_OK;
  for (unsigned int i = 0; i < m_propsArray.getSize(); ++i) {
    const TZN::String& word = m_propsArray[i];
    // A word is split at its first "=", as every reader of the definition
    // splits it, so a value may hold further "=" (PWD=a=b). The key must
    // not be empty, and a ";" outside braces would split the stored
    // definition into pairs nobody gave.
    const unsigned int eq = word.find('=');
    bool wellFormed = eq != TZN::String::npos && eq > 0;
    if (!wellFormed) {
      const int count = StringTokenizer(word, "=").countTokens();
      if (count == 1) {
        TZN_TRACE_ERROR("ERROR - MALFORMED KEY VALUE PAIR, BLANK KEY NAME");
      } else {
        TZN_TRACE_ERROR("ERROR - MALFORMED KEY VALUE PAIR, %d tokens", count);
      }
    } else if (const char* why = definitionFormError(word, eq + 1)) {
      TZN_TRACE_ERROR("%s", why);
      wellFormed = false;
    }
    if (!wellFormed) {
      // Later malformed words replace the key, so it names the last one.
      result = STATUS_BAD_PROPERTY;
      tzn::writeMessageKey(pSelectRequest, "021E@S@1@", nameableWord(word));
    }
  }
  TZN_RETURN(result);
}

int parseCommandLine(int argc, char** argv, RunState& state, char** pSelectRequest) {
  TZN_TRACE_LINES_FOR("configureportalserver");
  if (argv == nullptr) argc = 0;
  scanOptions(argc, argv, state);

  // Each call collects its own property words: the list lives as long as
  // the module, and words left from an earlier call would join this one.
  m_propsArray.clear();
  TZN::Array<TZN::String> optionNames;
  optionNames.append("-p");
  optionNames.append("--property");
  optionNames.append("--properties");
  getCmdLineArgsArray(argc, argv, optionNames, m_propsArray, false);
  m_propsArraySize = static_cast<int>(m_propsArray.getSize());

  state.retVal = refuseUnknownLongOptions(argc, argv, pSelectRequest);
  if (state.retVal == STATUS_OK) state.retVal = validateOptions(state, pSelectRequest);
  if (state.retVal == STATUS_OK) state.retVal = processArgs(pSelectRequest);
  // The name becomes the entry's DSN pair: a ";" outside braces would cut
  // it there and leave an entry that no later run finds by this name.
  const char* nameError = state.retVal == STATUS_OK ? definitionFormError(state.datasourceName, 0) : nullptr;
  if (nameError != nullptr) {
    TZN_TRACE_ERROR("%s", nameError);
    state.retVal = STATUS_BAD_PROPERTY;
    tzn::writeMessageKey(pSelectRequest, "021E@S@1@", TZN::String("DSN=") + state.datasourceName);
  }
  // The password is read only once every word is known to be sound, so a
  // mistyped command asks for nothing.
  if (state.retVal == STATUS_OK) state.retVal = readPasswordOption(state, pSelectRequest);
  TZN_RETURN(state.retVal);
}
