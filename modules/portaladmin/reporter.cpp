// The run's messages: shown from the command's catalogue, or gathered for
// the JSON object.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "foundation/requestbuffer.h"
#include "portaladmin/portaladmin.h"
#include "tzn/msg.h"

namespace padmin {

// Collects a run's messages in said_ and, without JSON, also shows them as they come. With JSON
// the constructor makes said_ the message service's recorder, so said_ must outlive that
// registration and the destructor puts the previous recorder back. At the end, outcome picks one
// message from said_, and printJson writes the finished object to standard output.
Reporter::Reporter(const char* catalog, bool json) : catalog_(catalog), json_(json) {
  // Lines others show during the run (a prompt's complaint) belong to it.
  if (json_) previousRecorder_ = tznRecordShownMessages(&said_);
}

Reporter::~Reporter() {
  if (json_) tznRecordShownMessages(previousRecorder_);
}

void Reporter::say(const Message& message, bool outcome) {
  std::vector<std::string> copies = message.params;
  std::vector<char*> params;
  // These pointers reach into copies, which must not change until the last call using them.
  for (std::string& p : copies) params.push_back(&p[0]);
  char** array = params.empty() ? nullptr : params.data();
  const int count = static_cast<int>(params.size());
  // Taken before the push, so it is the new message's index; a later marked message replaces it.
  if (outcome) outcome_ = static_cast<long>(said_.size());
  said_.push_back({message.number, tznMessageText(message.number.c_str(), array, catalog_, count)});
  if (!json_) displayMsg(message.number.c_str(), array, catalog_, 1, count, count > 0);
}

void Reporter::ask(const Message& question) {
  if (!json_) {
    say(question);
    return;
  }
  std::vector<std::string> copies = question.params;
  std::vector<char*> params;
  for (std::string& p : copies) params.push_back(&p[0]);
  const std::string text = tznMessageText(question.number.c_str(), params.empty() ? nullptr : params.data(),
                                          catalog_, static_cast<int>(params.size()));
  said_.push_back({question.number, text});
  // Pushes out pending standard output before the question appears on the other stream.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void Reporter::sayKey(char** pSelectRequest) {
  if (tzn::requestIsEmpty(pSelectRequest)) return;
  // The key is copied first because clearing empties the buffer it comes from.
  const std::string key = tzn::requestText(pSelectRequest);
  tzn::requestClear(pSelectRequest);
  std::string text;
  if (!tznMessageKeyText(key.c_str(), catalog_, &text)) return;
  // A key "018E@x" is kept as "018E"; without '@', find gives npos and substr keeps the whole key.
  said_.push_back({key.substr(0, key.find('@')), text});
  if (!json_) tznShowMessageKey(key.c_str(), catalog_);
}

// The pointer leads into said_, so a message added later may invalidate it.
const TznShownMessage* Reporter::outcome(int status) const {
  if (outcome_ >= 0) return &said_[static_cast<std::size_t>(outcome_)];
  if (said_.empty()) return nullptr;
  if (status != 0) {
    // Searched from the back: after 018E, 051E and a last number not ending in E, a failed status
    // gives 051E.
    for (auto m = said_.rbegin(); m != said_.rend(); ++m) {
      if (!m->number.empty() && m->number.back() == 'E') return &*m;
    }
  }
  return &said_.back();
}

void Reporter::printJson(const nlohmann::ordered_json& object) {
  const std::string line = machineJsonLine(object);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace padmin
