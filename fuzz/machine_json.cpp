// Fuzzes machine output's line: each input is a string of a run's object,
// alone, in an array and as a masked definition's pairs. Oracle: the line
// is one line of ASCII that parses, and every string comes back exactly,
// from its own text when it was UTF-8 and from its "_bytes" partner when
// it was not.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string decodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t at = alphabet.find(c);
    if (at == std::string::npos) tznfuzz::fail("a _bytes member is not base64: " + text);
    bits = (bits << 6) | static_cast<unsigned int>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The string member name of object as the bytes it stood for.
std::string bytesOf(const nlohmann::json& object, const std::string& name) {
  const auto partner = object.find(name + "_bytes");
  if (partner == object.end()) return object.at(name).get<std::string>();
  return decodeBase64(partner->get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tznfuzz::setUpProcess(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json object;
  object["text"] = text;
  object["list"] = nlohmann::ordered_json::array({"plain", text});
  object["pairs"] = definitionPairs(TZN::String(text.data(), static_cast<unsigned int>(text.size())));
  const std::string line = machineJsonLine(object);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) tznfuzz::fail("not one line");
  for (char c : line) {
    if ((static_cast<unsigned char>(c) & 0x80) != 0) tznfuzz::fail("not ASCII");
  }
  const nlohmann::json back = nlohmann::json::parse(line, nullptr, false);
  if (!back.is_object()) tznfuzz::fail("does not parse: " + line);
  if (bytesOf(back, "text") != text) tznfuzz::fail("the text did not come back: " + line);
  const nlohmann::json& list = back.at("list");
  const auto each = back.find("list_bytes");
  const std::string second = each == back.end() || each->at(1).is_null() ? list.at(1).get<std::string>()
                                                                          : decodeBase64(each->at(1).get<std::string>());
  if (second != text || (each != back.end() && !each->at(0).is_null())) tznfuzz::fail("the list did not come back: " + line);
  // Every pair's key and value are bytes of the definition.
  for (const nlohmann::json& pair : back.at("pairs")) {
    if (text.find(bytesOf(pair, "key")) == std::string::npos) tznfuzz::fail("a pair's key is not in the text: " + line);
    if (!pair.at("value").is_null() && text.find(bytesOf(pair, "value")) == std::string::npos) {
      tznfuzz::fail("a pair's value is not in the text: " + line);
    }
  }
  return 0;
}
