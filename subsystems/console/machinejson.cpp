// The one JSON object a run prints with --json, for every command of both
// modules: the fields they all begin with, the definition pairs, and the
// rule that keeps bytes that are not UTF-8 (docs/json.md).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "foundation/definition.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the
// byte there starts none (a stray continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, or a sequence cut short).
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t low = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    low = 0x80;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = 0x800;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = 0x10000;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool isUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8SequenceAt(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// text with every byte that starts no UTF-8 sequence read as the character
// of the same number (U+0080..U+00FF), so the text is valid UTF-8.
std::string withBytesAsCharacters(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8SequenceAt(text, at);
    if (n > 0) {
      out.append(text, at, n);
      at += n;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[at++]);
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
  }
  return out;
}

using Json = nlohmann::ordered_json;

// The value with its strings made UTF-8; *bytes gets what "<name>_bytes"
// holds (null when every string was UTF-8 already).
Json keptBytes(const Json& value, Json* bytes);

Json keptObject(const Json& object) {
  Json out = Json::object();
  for (const auto& member : object.items()) {
    Json bytes;
    out[member.key()] = keptBytes(member.value(), &bytes);
    if (!bytes.is_null()) out[member.key() + "_bytes"] = bytes;
  }
  return out;
}

Json keptBytes(const Json& value, Json* bytes) {
  *bytes = nullptr;
  if (value.is_object()) return keptObject(value);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (isUtf8(text)) return value;
    *bytes = base64(text);
    return withBytesAsCharacters(text);
  }
  if (!value.is_array()) return value;
  Json out = Json::array();
  Json each = Json::array();
  bool any = false;
  for (const Json& element : value) {
    Json elementBytes;
    out.push_back(keptBytes(element, &elementBytes));
    any = any || !elementBytes.is_null();
    each.push_back(elementBytes);
  }
  if (any) *bytes = each;
  return out;
}

Json textOrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }

}  // namespace

nlohmann::ordered_json machineObject(const char* command, int status, const TznShownMessage* outcome,
                                     bool changed, bool dryRun, const std::string& file,
                                     const std::vector<TznShownMessage>& messages) {
  Json out;
  out["command"] = command;
  out["status"] = status;
  out["number"] = outcome != nullptr ? Json(outcome->number) : Json();
  out["message"] = outcome != nullptr ? Json(outcome->text) : Json();
  out["changed"] = changed;
  out["dry_run"] = dryRun;
  out["file"] = textOrNull(file);
  out["messages"] = Json::array();
  for (const TznShownMessage& m : messages) out["messages"].push_back({{"number", m.number}, {"text", m.text}});
  return out;
}

nlohmann::ordered_json definitionPairs(const TZN::String& masked) {
  Json pairs = Json::array();
  for (const tzn::DefinitionPart& part : tzn::definitionParts(masked.view())) {
    if (part.hasKey()) {
      pairs.push_back({{"key", std::string(part.key())}, {"value", std::string(part.value())}});
    } else {
      pairs.push_back({{"key", std::string(part.text)}, {"value", nullptr}});
    }
  }
  return pairs;
}

std::string machineJsonLine(const nlohmann::ordered_json& object) {
  Json bytes;
  // Every string is UTF-8 now; ensure_ascii writes all beyond ASCII as
  // \u escapes, so the line is plain ASCII whatever the file held.
  return keptBytes(object, &bytes).dump(-1, ' ', true) + "\n";
}
