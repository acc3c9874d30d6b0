// The run's messages: shown from the command's catalogue, or gathered for
// the JSON object.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/requestbuffer.h"
#include "portaladmin/portaladmin.h"
#include "tzn/msg.h"

namespace padmin {

void Reporter::say(const Message& message) {
  std::vector<std::string> copies = message.params;
  std::vector<char*> params;
  for (std::string& p : copies) params.push_back(&p[0]);
  char** array = params.empty() ? nullptr : params.data();
  const int count = static_cast<int>(params.size());
  said_.push_back({message.number, tznMessageText(message.number.c_str(), array, catalog_, count)});
  if (!json_) displayMsg(message.number.c_str(), array, catalog_, 1, count, count > 0);
}

void Reporter::sayKey(char** pSelectRequest) {
  if (tzn::requestIsEmpty(pSelectRequest)) return;
  const std::string key = tzn::requestText(pSelectRequest);
  tzn::requestClear(pSelectRequest);
  std::string text;
  if (!tznMessageKeyText(key.c_str(), catalog_, &text)) return;
  said_.push_back({key.substr(0, key.find('@')), text});
  if (!json_) tznShowMessageKey(key.c_str(), catalog_);
}

void Reporter::printJson(nlohmann::ordered_json& object) const {
  object["messages"] = nlohmann::ordered_json::array();
  for (const Said& m : said_) object["messages"].push_back({{"number", m.number}, {"text", m.text}});
  // A file's bytes need not be UTF-8; replaced rather than refused, so
  // the object is always printed.
  std::puts(object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

}  // namespace padmin
