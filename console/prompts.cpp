// Confirmation prompts and the property summary they and the result
// messages show.
//
// Answers are single characters from standard input. An input that ends
// (end of file, a closed terminal, a read error) before a valid answer
// refuses: nothing is shown again and nothing waits.
#include <cstdio>

#include "console/console.h"
#include "foundation/modulestate.h"
#include "foundation/secrets.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

bool isAnswer(int c) { return c == 'Y' || c == 'y' || c == 'N' || c == 'n'; }
bool isYes(int c) { return c == 'Y' || c == 'y'; }

// Shows msgNumber with the character read as its one parameter.
void complainAbout(int c, const char* msgNumber, const char* catalogFile) {
  const char text[2] = {static_cast<char>(c), '\0'};
  displayOneParamMessage(text, msgNumber, catalogFile, false);
}

}  // namespace

bool getUserConfirmation(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                         bool force) {
  TZN_TRACE_FUNCTION();
  if (force) return true;

  switch (updateMode) {
    case UPDATE_MODE_REMOVE:
      displayTwoParamMessage(datasourceName.data(), path.data(), "009I", kCommandCatalog, false);
      break;
    case UPDATE_MODE_ADD:
      displayThreeParamMessage(datasourceName.data(), path.data(), getPropertiesListForDisplay().data(),
                               "015I", kCommandCatalog, false);
      break;
    case UPDATE_MODE_UPDATE:
      displayThreeParamMessage(datasourceName.data(), path.data(), getPropertiesListForDisplay().data(),
                               "012I", kCommandCatalog, false);
      break;
    default:
      break;
  }

  int c = std::getchar();
  while (c != EOF && !isAnswer(c)) {
    // Line ends are what Enter leaves behind, not answers.
    if (c != '\r' && c != '\n') complainAbout(c, "016E", kCommandCatalog);
    c = std::getchar();
  }
  if (c == EOF) {
    TZN_TRACE_ERROR("standard input ended before an answer, change refused");
    return false;
  }
  TZN_TRACE_DETAIL("user response = [%d][%c]", c, c);
  return isYes(c);
}

TZN::String getPropertiesListForDisplay() {
  TZN_TRACE_FUNCTION();
  TZN::String summary;
  int listed = 0;
  const unsigned int count = userPropertyCount();
  for (unsigned int i = 0; i < count; ++i) {
    const TZN::String& property = m_propsArray[i];
    StringTokenizer parts(property, "=");
    // Deletions (one part) and values holding a further "=" are left out.
    if (parts.countTokens() != 2) continue;
    const TZN::String key = parts.nextToken();
    if (listed > 0) summary.append(";");
    if (tzn::isPasswordKey(key)) {
      // The key as typed, never the value.
      const unsigned int keyEnd = property.find(key) + key.length();
      summary.append(property.substr(0, keyEnd)).append("=*");
    } else {
      summary.append(property);
    }
    ++listed;
  }
  if (listed == 0) summary = " ";
  return summary;
}

bool confirmCommandExection(const char* msgNumber, const char* catalogFile) {
  TZN_TRACE_FUNCTION();
  int c = std::getchar();
  TZN_TRACE_DETAIL("Message key: [%s] Message File [%s]", msgNumber, catalogFile);
  while (c != EOF && !isAnswer(c)) {
    // Drop the rest of the typed line, so its line end is not taken as the
    // next answer. Reading up to the line end rather than purging the stream
    // buffer keeps later lines of piped or redirected input.
    if (c != '\n') {
      int rest = std::getchar();
      while (rest != EOF && rest != '\n') rest = std::getchar();
    }
    complainAbout(c, msgNumber, catalogFile);
    c = std::getchar();
  }
  if (c == EOF) {
    TZN_TRACE_ERROR("standard input ended before an answer, refused");
    return false;
  }
  return isYes(c);
}
