// Runs the general confirmation prompt once on this process's standard
// input, with the command's invalid-answer message, and prints what it
// read: "yes", "no" or "none". The prompt tests pipe their answers to it as
// they pipe them to the tool.
#include <cstdio>

#include "console/console.h"

int main() {
  const int answer = readConfirmation("016E", kCommandCatalog);
  std::printf("%s\n", answer == ANSWER_YES ? "yes" : answer == ANSWER_NO ? "no" : "none");
  return 0;
}
