// Confirmation prompts.
//
// An answer is one line of standard input: y or yes confirms, n or no
// refuses, letter case and blanks around the word ignored. Reading a single
// character would let the "y" of "sorry" or "okay" confirm a change nobody
// confirmed. Each line is read with a bound, so input that never ends a
// line (/dev/zero) gives up after a few invalid answers instead of filling
// the console; input that ends before an answer is no answer.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "foundation/modulestate.h"
#include "foundation/definition.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

namespace {

// How many bytes of an invalid answer its message repeats.
constexpr std::size_t kShownAnswerBytes = 40;

enum class LineRead {
  kLine,     // a whole line (or the last, unterminated one)
  kTooLong,  // kMaxAnswerLineBytes bytes without a line feed
  kEnd,      // nothing more to read
};

// Reads the next line of standard input into line, without its line feed.
LineRead readAnswerLine(std::string& line) {
  line.clear();
  for (;;) {
    const int c = std::getchar();
    if (c == EOF) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    if (c == '\n') return LineRead::kLine;
    line.push_back(static_cast<char>(c));
    if (line.size() >= kMaxAnswerLineBytes) return LineRead::kTooLong;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool equalsIgnoringCase(const std::string& text, const char* word) {
  if (text.size() != std::strlen(word)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// ANSWER_YES, ANSWER_NO, or -1 when the (trimmed) line is neither.
int answerOf(const std::string& word) {
  if (equalsIgnoringCase(word, "y") || equalsIgnoringCase(word, "yes")) return ANSWER_YES;
  if (equalsIgnoringCase(word, "n") || equalsIgnoringCase(word, "no")) return ANSWER_NO;
  return -1;
}

// What the invalid-answer message repeats of a line: no more than
// kShownAnswerBytes bytes (cut at a character boundary), so a binary or
// endless line cannot flood the console.
std::string shownAnswer(const std::string& word) {
  // Control characters are escaped by the message service, as in every
  // other parameter; here the line is only cut to length.
  std::string shown = word;
  if (shown.size() > kShownAnswerBytes) {
    std::size_t cut = kShownAnswerBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown.append("...");
  }
  return shown;
}

// Reads lines until one answers; shows msgNumber of catalogFile with the
// line for each invalid one. Blank lines are invalid answers unless
// skipBlankLines is set, and then they are passed over silently (Enter
// pressed before the answer), up to kMaxBlankAnswerLines of them. *word is
// the answering word.
int readAnswer(const char* msgNumber, const char* catalogFile, bool skipBlankLines, std::string* word) {
  int invalid = 0;
  int blank = 0;
  std::string line;
  for (;;) {
    const LineRead read = readAnswerLine(line);
    if (read == LineRead::kEnd) return ANSWER_NONE;
    *word = trimmed(line);
    if (read == LineRead::kLine && word->empty() && skipBlankLines) {
      if (++blank > kMaxBlankAnswerLines) return ANSWER_NONE;
      continue;
    }
    const int answer = read == LineRead::kLine ? answerOf(*word) : -1;
    if (answer >= 0) return answer;
    displayOneParamMessage(shownAnswer(*word).c_str(), msgNumber, catalogFile, false);
    if (++invalid >= kMaxInvalidAnswers) return ANSWER_NONE;
  }
}

}  // namespace

int askUserConfirmation(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                        bool force) {
  TZN_TRACE_LINES_FOR("getUserConfirmation");
  if (force) TZN_RETURN(ANSWER_YES);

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

  std::string word;
  const int answer = readAnswer("016E", kCommandCatalog, true, &word);
  if (answer == ANSWER_NONE) {
    TZN_TRACE_ERROR("no answer (input ended or %d invalid answers), change refused", kMaxInvalidAnswers);
    TZN_RETURN(answer);
  }
  const int first = static_cast<unsigned char>(word[0]);
  TZN_TRACE_DETAIL("user response = [%d][%c]", first, first);
  TZN_RETURN(answer);
}

bool getUserConfirmation(int updateMode, const TZN::String& path, const TZN::String& datasourceName,
                         bool force, int* answer) {
  TZN_TRACE_FUNCTION();
  const int given = askUserConfirmation(updateMode, path, datasourceName, force);
  if (answer != nullptr) *answer = given;
  const bool confirmed = given == ANSWER_YES;
  TZN_RETURN_VALUE(confirmed);
}

int readConfirmation(const char* msgNumber, const char* catalogFile) {
  TZN_TRACE_LINES_FOR("confirmCommandExection");
  // A line end is an invalid answer here: the caller's question is not
  // repeated, so an empty line is told at once that it answered nothing.
  std::string word;
  const int answer = readAnswer(msgNumber, catalogFile, false, &word);
  TZN_TRACE_DETAIL("Message key: [%s] Message File [%s]", msgNumber, catalogFile);
  if (answer == ANSWER_NONE) {
    TZN_TRACE_ERROR("no answer (input ended or %d invalid answers), refused", kMaxInvalidAnswers);
  }
  TZN_RETURN(answer);
}

bool confirmCommandExection(const char* msgNumber, const char* catalogFile) {
  TZN_TRACE_FUNCTION();
  const bool confirmed = readConfirmation(msgNumber, catalogFile) == ANSWER_YES;
  TZN_RETURN_VALUE(confirmed);
}
