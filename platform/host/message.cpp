// The host's message service: numbered messages from XML catalogues, plain
// text output, and the display of message keys a command leaves behind.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "paths.h"
#include "tzn/msg.h"

#ifndef TZN_REL_CATALOG_DIR
#define TZN_REL_CATALOG_DIR "share/tavren/catalogs"
#endif

namespace {

// A catalogue is a few kilobytes; anything far larger is not one of ours
// and is refused rather than parsed.
constexpr std::streamoff kMaxCatalogBytes = 4 * 1024 * 1024;

struct Catalog {
  bool readable = false;
  std::map<std::string, std::string> messages;  // number -> folded text
  std::map<std::string, std::string> usages;    // command -> usage text
};

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// The text and CDATA below node. Entity references are left out: the
// parser does not substitute entities, and expanding them here would
// reopen what that setting closes.
void collectText(const xmlNode* node, std::string* out) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) out->append(reinterpret_cast<const char*>(child->content));
    } else if (child->type == XML_ELEMENT_NODE) {
      collectText(child, out);
    }
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string foldWhitespace(const std::string& text) {
  std::string out;
  bool pendingBlank = false;
  for (char c : text) {
    if (isBlank(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c);
  }
  return out;
}

// Usage text: drop the blank lines before the first line of text and the
// whitespace after the last; keep the lines in between as written.
std::string trimUsage(const std::string& text) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type eol = text.find('\n', start);
    if (eol == std::string::npos) break;
    bool blank = true;
    for (std::string::size_type i = start; i < eol; ++i) blank = blank && isBlank(text[i]);
    if (!blank) break;
    start = eol + 1;
  }
  std::string::size_type end = text.size();
  while (end > start && isBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

void parseCatalog(const std::string& path, Catalog* catalog) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || size > kMaxCatalogBytes) return;
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(&bytes[0], size)) return;

  // No XML_PARSE_NOENT, no DTD loading: a catalogue cannot pull in other
  // files or expand entities. Parser complaints are not printed; a broken
  // catalogue shows as the plain fallback lines.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "catalog.xml", nullptr, options),
      xmlFreeDoc);
  if (!doc) return;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || std::strcmp(reinterpret_cast<const char*>(root->name), "catalog") != 0) {
    return;
  }
  catalog->readable = true;
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    const char* name = reinterpret_cast<const char*>(node->name);
    std::string text;
    collectText(node, &text);
    if (std::strcmp(name, "message") == 0) {
      // The first definition of a number wins.
      catalog->messages.emplace(attribute(node, "number"), foldWhitespace(text));
    } else if (std::strcmp(name, "usage") == 0) {
      catalog->usages.emplace(attribute(node, "command"), trimUsage(text));
    }
  }
}

// The catalogue at the folder's file, parsed on first use. Failures are
// cached as well, so a missing catalogue is looked for once.
const Catalog& catalogFor(const char* catalogFile) {
  static std::map<std::string, std::unique_ptr<Catalog>> cache;
  const std::string path = tznCatalogFolder() + "/" + (catalogFile != nullptr ? catalogFile : "");
  auto found = cache.find(path);
  if (found != cache.end()) return *found->second;
  std::unique_ptr<Catalog> catalog(new Catalog);
  if (catalogFile != nullptr && catalogFile[0] != '\0') parseCatalog(path, catalog.get());
  return *cache.emplace(path, std::move(catalog)).first->second;
}

std::string substitute(const std::string& text, const std::vector<std::string>& params) {
  std::vector<bool> placed(params.size(), false);
  std::string out;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (next >= '1' && next <= '9') {
        const std::size_t index = static_cast<std::size_t>(next - '1');
        if (index < params.size()) {
          out += params[index];
          placed[index] = true;
          ++i;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!placed[i]) out += " " + params[i];
  }
  return out;
}

void showLine(const std::string& number, const std::string& line) {
  const bool error = !number.empty() && number.back() == 'E';
  if (error) {
    std::fflush(stdout);  // keep the order of the two streams on a terminal
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void showMessage(const char* msgNumber, char** params, const char* catalogFile, int count) {
  const std::string number = msgNumber != nullptr ? msgNumber : "";
  std::vector<std::string> values;
  if (params != nullptr) {
    for (int i = 0; i < count; ++i) values.emplace_back(params[i] != nullptr ? params[i] : "");
  }
  const Catalog& catalog = catalogFor(catalogFile);
  const auto message = catalog.messages.find(number);
  std::string line = number;
  if (message != catalog.messages.end()) {
    const std::string text = substitute(message->second, values);
    if (!text.empty()) line += " " + text;
  } else {
    for (const std::string& v : values) line += " " + v;
  }
  line.push_back('\n');
  showLine(number, line);
}

std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (start <= key.size()) {
    std::string::size_type at = key.find('@', start);
    if (at == std::string::npos) at = key.size();
    if (at > start) fields.push_back(key.substr(start, at - start));
    start = at + 1;
  }
  return fields;
}

}  // namespace

void displayMsg(const char* msgNumber, char** params, const char* catalogFile, int /*one*/, int count,
                bool /*flag*/) {
  showMessage(msgNumber, params, catalogFile, count);
}

void displayCliXmlMsg(const char* msgId, char** params, const char* catalogFile, int count) {
  showMessage(msgId, params, catalogFile, count);
}

void vOutputResourceData(char*** texts, int selector, int /*one*/, int /*one2*/, char*** /*fill*/,
                         int /*zero*/) {
  if (texts == nullptr || *texts == nullptr || (*texts)[0] == nullptr) return;
  std::string line = (*texts)[0];
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  FILE* out = selector == 0 ? stdout : stderr;
  if (out == stderr) std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

bool tznShowMessageKey(const char* key, const char* catalogFile) {
  if (key == nullptr || key[0] == '\0') return false;
  const std::vector<std::string> fields = splitKey(key);
  if (fields.size() == 2) {
    displayMsg(fields[0].c_str(), nullptr, catalogFile, 1, 0, false);
    return true;
  }
  if (fields.size() < 4 || fields.size() > 6) return false;
  std::vector<std::string> decoded;
  for (std::size_t i = 3; i < fields.size(); ++i) decoded.push_back(tznDecodeKeyParam(fields[i]));
  std::vector<char*> params;
  for (std::string& p : decoded) params.push_back(&p[0]);
  displayMsg(fields[0].c_str(), params.data(), catalogFile, 1, static_cast<int>(params.size()), true);
  return true;
}

std::string tznCatalogFolder() {
  return tznhost::folderFromEnvOrExe("TAVREN_CATALOGS", TZN_REL_CATALOG_DIR, "share/tavren/catalogs");
}

bool tznCatalogUsage(const char* catalogFile, const char* command, std::string* text) {
  if (command == nullptr) return false;
  const Catalog& catalog = catalogFor(catalogFile);
  const auto usage = catalog.usages.find(command);
  if (usage == catalog.usages.end()) return false;
  *text = usage->second;
  return true;
}
