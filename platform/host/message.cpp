// The host's message service: numbered messages from XML catalogues, plain
// text output, and the display of message keys a command leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "paths.h"
#include "tzn/msg.h"
#include "tzn/tznstring.h"
#include "tzn/xmlapi.h"

#ifndef TZN_REL_CATALOG_DIR
#define TZN_REL_CATALOG_DIR "../share/tavren/catalogs"
#endif

namespace {

// A catalogue is a few kilobytes; anything far larger is not one of ours
// and is refused rather than parsed.
constexpr off_t kMaxCatalogBytes = 4 * 1024 * 1024;

struct Catalog {
  bool readable = false;
  std::map<std::string, std::string> messages;  // number -> folded text
  std::map<std::string, std::string> usages;    // command -> usage text
};

std::string attribute(const tzn::xml::Api& xml, xmlNode* node, const char* name) {
  xmlChar* value = xml.getProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xml.free(value);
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

// Reads the whole file at path into *bytes; false when it cannot be read,
// is empty or is larger than any catalogue of ours. Plain descriptor reads:
// every message a run shows goes through here twice (the XML and its
// compiled form), and a file stream's set-up cost more than the reading.
bool readCatalogBytes(const std::string& path, std::string* bytes) {
  // O_NONBLOCK: a FIFO in a catalogue's place must not hang the run; it is
  // no regular file and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxCatalogBytes;
  if (ok) {
    bytes->assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (ok && filled < bytes->size()) {
      const ssize_t n = ::read(fd, &(*bytes)[filled], bytes->size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
      } else {
        filled += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

// Fills *catalog from the XML text bytes. False (catalog unchanged) when
// libxml2 cannot be loaded or the text is not a well-formed catalogue.
bool parseCatalogXml(const std::string& bytes, Catalog* catalog, std::string* why) {
  const tzn::xml::Api* xml = tzn::xml::api(why);
  if (xml == nullptr) return false;
  // No XML_PARSE_NOENT, no DTD loading: a catalogue cannot pull in other
  // files or expand entities. Parser complaints are not printed; a broken
  // catalogue shows as the plain fallback lines.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, decltype(xml->freeDoc)> doc(
      xml->readMemory(bytes.data(), static_cast<int>(bytes.size()), "catalog.xml", nullptr, options),
      xml->freeDoc);
  xmlNode* root = doc ? xml->docGetRootElement(doc.get()) : nullptr;
  if (root == nullptr || std::strcmp(reinterpret_cast<const char*>(root->name), "catalog") != 0) {
    *why = "it is not a well-formed message catalogue";
    return false;
  }
  catalog->readable = true;
  for (xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    const char* name = reinterpret_cast<const char*>(node->name);
    std::string text;
    collectText(node, &text);
    if (std::strcmp(name, "message") == 0) {
      // The first definition of a number wins.
      catalog->messages.emplace(attribute(*xml, node, "number"), foldWhitespace(text));
    } else if (std::strcmp(name, "usage") == 0) {
      catalog->usages.emplace(attribute(*xml, node, "command"), trimUsage(text));
    }
  }
  return true;
}

// Compiled catalogues
// -------------------
// The build writes beside every NAME.xml catalogue its compiled form
// NAME.cat (tznCompileCatalog), so that showing a message needs no XML
// parser. A run reads the XML's bytes and takes the texts from the
// compiled file only when that names the same size and hash; a compiled
// file that is missing, damaged or older than an edit of the XML is passed
// over and the XML parsed, so the XML stays the one source of the texts.
//
//   tavren-catalog 1\n
//   source SIZE HASH\n         SIZE decimal, HASH 16 hex digits (XXH3, 64 bits)
//   m N T\nNUMBERTEXT\n         a message: N bytes of number, T bytes of text
//   u N T\nCOMMANDTEXT\n        a usage text
//   end\n
constexpr const char* kCompiledMagic = "tavren-catalog 1\n";

std::string sourceLine(const std::string& xmlBytes) {
  char line[64];
  std::snprintf(line, sizeof line, "source %zu %016llx\n", xmlBytes.size(),
                static_cast<unsigned long long>(XXH3_64bits(xmlBytes.data(), xmlBytes.size())));
  return line;
}

std::string compiledPath(const std::string& xmlPath) {
  const std::string suffix = ".xml";
  if (xmlPath.size() > suffix.size() &&
      xmlPath.compare(xmlPath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return xmlPath.substr(0, xmlPath.size() - suffix.size()) + ".cat";
  }
  return xmlPath + ".cat";
}

void appendEntry(std::string* out, char kind, const std::string& name, const std::string& text) {
  *out += kind;
  *out += ' ' + std::to_string(name.size()) + ' ' + std::to_string(text.size()) + '\n';
  *out += name;
  *out += text;
  *out += '\n';
}

// Reads one "K N T\n" entry head at *pos; false at anything else.
bool readEntryHead(const std::string& in, std::size_t* pos, char* kind, std::size_t* nameLength,
                   std::size_t* textLength) {
  const std::size_t eol = in.find('\n', *pos);
  if (eol == std::string::npos || eol - *pos < 5 || in[*pos + 1] != ' ') return false;
  *kind = in[*pos];
  const std::string head = in.substr(*pos + 2, eol - *pos - 2);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(head.c_str(), &end, 10);
  if (end == head.c_str() || *end != ' ') return false;
  const char* textStart = end + 1;
  const unsigned long long t = std::strtoull(textStart, &end, 10);
  if (end == textStart || *end != '\0' || n > in.size() || t > in.size()) return false;
  *nameLength = static_cast<std::size_t>(n);
  *textLength = static_cast<std::size_t>(t);
  *pos = eol + 1;
  return true;
}

// Fills *catalog from the compiled file at path when it belongs to xmlBytes
// and is whole; false (catalog unchanged) otherwise.
bool readCompiled(const std::string& path, const std::string& xmlBytes, Catalog* catalog) {
  std::string in;
  if (!readCatalogBytes(path, &in)) return false;
  const std::string head = std::string(kCompiledMagic) + sourceLine(xmlBytes);
  if (in.compare(0, head.size(), head) != 0) return false;
  Catalog read;
  std::size_t pos = head.size();
  while (in.compare(pos, std::string::npos, "end\n") != 0) {
    char kind = 0;
    std::size_t nameLength = 0;
    std::size_t textLength = 0;
    if (!readEntryHead(in, &pos, &kind, &nameLength, &textLength)) return false;
    if (in.size() - pos < nameLength + textLength + 1 || in[pos + nameLength + textLength] != '\n')
      return false;
    std::string name = in.substr(pos, nameLength);
    std::string text = in.substr(pos + nameLength, textLength);
    pos += nameLength + textLength + 1;
    if (kind == 'm') {
      read.messages.emplace(std::move(name), std::move(text));
    } else if (kind == 'u') {
      read.usages.emplace(std::move(name), std::move(text));
    } else {
      return false;
    }
  }
  read.readable = true;
  *catalog = std::move(read);
  return true;
}

void loadCatalog(const std::string& path, Catalog* catalog) {
  std::string bytes;
  if (!readCatalogBytes(path, &bytes)) return;
  if (readCompiled(compiledPath(path), bytes, catalog)) return;
  std::string why;
  if (parseCatalogXml(bytes, catalog, &why) || tzn::xml::loaded()) return;
  // Without a parser the texts are missing from every message; say why once.
  std::fprintf(stderr, "tavren: messages of '%s' are shown without their texts: %s\n", path.c_str(),
               why.c_str());
}

// The catalogue at the folder's file, read on first use. Failures are
// cached as well, so a missing catalogue is looked for once.
// A TAVREN_CATALOGS that names no folder would leave every message without
// its text; said once per process.
void warnOfMissingCatalogFolder() {
  static bool checked = false;
  if (checked) return;
  checked = true;
  const char* folder = std::getenv("TAVREN_CATALOGS");
  if (folder == nullptr || folder[0] == '\0') return;
  struct stat st {};
  if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "tavren: TAVREN_CATALOGS names '%s', which is not a folder, so messages are shown by number "
               "only; set it to the folder that holds the message catalogues, or unset it to use the "
               "installed ones\n",
               folder);
}

const Catalog& catalogFor(const char* catalogFile) {
  static std::map<std::string, std::unique_ptr<Catalog>> cache;
  warnOfMissingCatalogFolder();
  const std::string path = tznCatalogFolder() + "/" + (catalogFile != nullptr ? catalogFile : "");
  auto found = cache.find(path);
  if (found != cache.end()) return *found->second;
  std::unique_ptr<Catalog> catalog(new Catalog);
  if (catalogFile != nullptr && catalogFile[0] != '\0') loadCatalog(path, catalog.get());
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

// The message's line without its line feed (see tzn/msg.h).
std::string messageLine(const char* msgNumber, char** params, const char* catalogFile, int count) {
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
  return line;
}

std::vector<TznShownMessage>* g_recorder = nullptr;

void showMessage(const char* msgNumber, char** params, const char* catalogFile, int count) {
  // Parameters come from files, arguments and answers: their control
  // characters are escaped on the way to the terminal. Machine output takes
  // the texts from tznMessageText, with the exact bytes.
  std::vector<std::string> safe;
  std::vector<char*> safeParams;
  if (params != nullptr) {
    for (int i = 0; i < count; ++i) safe.push_back(TZN::terminalSafe(params[i] != nullptr ? params[i] : ""));
    for (std::string& p : safe) safeParams.push_back(p.data());
  }
  std::string line = messageLine(msgNumber, params != nullptr ? safeParams.data() : nullptr, catalogFile, count);
  const std::string number = msgNumber != nullptr ? msgNumber : "";
  if (g_recorder != nullptr) g_recorder->push_back({number, line});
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

std::vector<TznShownMessage>* tznRecordShownMessages(std::vector<TznShownMessage>* recorder) {
  std::vector<TznShownMessage>* previous = g_recorder;
  g_recorder = recorder;
  return previous;
}

std::string tznMessageText(const char* msgNumber, char** params, const char* catalogFile, int count) {
  return messageLine(msgNumber, params, catalogFile, count);
}

namespace {

// A key's number and decoded parameters; false for a key of a field count
// no reader takes (see tzn/msg.h).
bool readKey(const char* key, std::string* number, std::vector<std::string>* params) {
  if (key == nullptr || key[0] == '\0') return false;
  const std::vector<std::string> fields = splitKey(key);
  if (fields.size() != 2 && (fields.size() < 4 || fields.size() > 6)) return false;
  *number = fields[0];
  for (std::size_t i = 3; i < fields.size(); ++i) params->push_back(tznDecodeKeyParam(fields[i]));
  return true;
}

}  // namespace

bool tznShowMessageKey(const char* key, const char* catalogFile) {
  std::string number;
  std::vector<std::string> decoded;
  if (!readKey(key, &number, &decoded)) return false;
  std::vector<char*> params;
  for (std::string& p : decoded) params.push_back(&p[0]);
  displayMsg(number.c_str(), params.empty() ? nullptr : params.data(), catalogFile, 1,
             static_cast<int>(params.size()), !params.empty());
  return true;
}

bool tznMessageKeyText(const char* key, const char* catalogFile, std::string* text) {
  std::string number;
  std::vector<std::string> decoded;
  if (!readKey(key, &number, &decoded)) return false;
  std::vector<char*> params;
  for (std::string& p : decoded) params.push_back(&p[0]);
  *text = messageLine(number.c_str(), params.empty() ? nullptr : params.data(), catalogFile,
                      static_cast<int>(params.size()));
  return true;
}

std::string tznCatalogFolder() {
  return tznhost::folderFromEnvOrExe("TAVREN_CATALOGS", TZN_REL_CATALOG_DIR, "../share/tavren/catalogs");
}

bool tznCatalogUsage(const char* catalogFile, const char* command, std::string* text) {
  if (command == nullptr) return false;
  const Catalog& catalog = catalogFor(catalogFile);
  const auto usage = catalog.usages.find(command);
  if (usage == catalog.usages.end()) return false;
  *text = usage->second;
  return true;
}

bool tznCompileCatalog(const std::string& xmlPath, const std::string& outPath, std::string* why) {
  std::string bytes;
  if (!readCatalogBytes(xmlPath, &bytes)) {
    *why = "cannot read '" + xmlPath + "' (missing, empty or over 4 MiB)";
    return false;
  }
  Catalog catalog;
  std::string parseWhy;
  if (!parseCatalogXml(bytes, &catalog, &parseWhy)) {
    *why = "'" + xmlPath + "': " + parseWhy;
    return false;
  }
  std::string out = std::string(kCompiledMagic) + sourceLine(bytes);
  for (const auto& m : catalog.messages) appendEntry(&out, 'm', m.first, m.second);
  for (const auto& u : catalog.usages) appendEntry(&out, 'u', u.first, u.second);
  out += "end\n";
  const std::string temp = outPath + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file || !file.write(out.data(), static_cast<std::streamsize>(out.size())) || !file.flush()) {
      *why = "cannot write '" + temp + "'";
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), outPath.c_str()) != 0) {
    *why = "cannot rename '" + temp + "' to '" + outPath + "'";
    std::remove(temp.c_str());
    return false;
  }
  return true;
}
