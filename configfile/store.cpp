// Location of the environment file and its line store: reading the lines,
// looking keys up, splitting KEY=VALUE texts and writing the store back.
#include <cstdlib>

#include "configfile/configfile.h"
#include "foundation/requestbuffer.h"
#include "foundation/trace.h"
#include "tzn/tznfile.h"

TZN_TRACE_UNIT();

const char* const kInstallHomeVariable = "TAVRENHOME";
const char* const kDsnListKey = "ZEL_ODBC_DSN_LIST";

int constructConfigFilePath(TZN::Array<TZN::String>& configFiles, const TZN::String& directory,
                            char** pSelectRequest) {
  TZN_TRACE_FUNCTION();
  TZN::String base;
  if (!directory.empty()) {
    base = directory;
  } else {
    const char* home = std::getenv(kInstallHomeVariable);
    if (home == nullptr) {
      TZN_TRACE_ERROR("No value for %s - can't find path to tolv env file", kInstallHomeVariable);
      tzn::writeMessageKey(pSelectRequest, "018E@S@1@", kInstallHomeVariable);
      TZN_RETURN(CONFIG_NO_LOCATION);
    }
    // A variable that is set but empty is an empty base directory, not a
    // missing one.
    base = home;
  }
  TZN::String path(base);
  path.append("/").append("config").append("/").append("vx.ini");
  configFiles.append(path);
  TZN_RETURN(CONFIG_OK);
}

void parseFileContentsIntoArray(const TZN::String& contents, TZN::Array<TZN::String>& lines) {
  TZN_TRACE_FUNCTION();
  StringTokenizer tokens(contents, "\n");
  // Counting first lets the store take its block in one allocation instead
  // of growing by one slot per line.
  const int count = tokens.countTokens();
  if (count > 0) lines.reserveCapacity(lines.getSize() + static_cast<unsigned int>(count));
  while (tokens.hasMoreTokens()) lines.append(tokens.nextToken());
}

bool getKeyValueFromFileLines(const TZN::Array<TZN::String>& lines, const TZN::String& keyName,
                              TZN::String& value, int* lineIndex) {
  TZN_TRACE_FUNCTION();
  TZN_TRACE_DETAIL("searching for keyname %s", keyName.data());
  TZN::String key;
  TZN::String lineValue;
  for (unsigned int i = 0; i < lines.getSize(); ++i) {
    const TZN::String& line = lines[i];
    if (!line.empty() && line.at(0) == '#') continue;
    tokenizeKeyValuePair(line, key, lineValue);
    if (key.empty() || lineValue.empty()) continue;
    if (key == keyName) {
      value = lineValue;
      if (lineIndex != nullptr) *lineIndex = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

void tokenizeKeyValuePair(const TZN::String& text, TZN::String& key, TZN::String& value) {
  const unsigned int eq = text.find('=');
  if (eq == TZN::String::npos || eq == 0) {
    value.clear();
    return;
  }
  key = text.substr(0, eq);
  if (eq + 1 >= text.length()) {
    value.clear();
  } else {
    value = text.substr(eq + 1);
  }
}

int writeConfigFile(const TZN::String& path, const TZN::Array<TZN::String>& lines) {
  TZN_TRACE_FUNCTION();
  unsigned int total = 0;
  for (unsigned int i = 0; i < lines.getSize(); ++i) total += lines[i].length() + 1;
  TZN::String contents;
  contents.reserve(total);
  for (unsigned int i = 0; i < lines.getSize(); ++i) contents.append(lines[i]).append('\n');
  TZN_TRACE_DETAIL("writing %d lines to %s", static_cast<int>(lines.getSize()), path.data());
  TZN_RETURN(writeFile(path, contents));
}
