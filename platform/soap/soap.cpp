// The host's query services: the session's authorization flag and the two
// parsers of the SOAP responses the monitoring server sends for a query.
//
// Response format
// ---------------
// A response is one SOAP envelope whose body holds either the query result
// or a fault:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
//     <SOAP-ENV:Body>
//       <QueryResult>
//         <ROW><NODE>web01:QA</NODE><Q7ONLINE>Y</Q7ONLINE><VERSION>06.30</VERSION></ROW>
//         <ROW><NODE>web02:QA</NODE><Q7ONLINE xsi:nil="true"/><VERSION></VERSION></ROW>
//       </QueryResult>
//     </SOAP-ENV:Body>
//   </SOAP-ENV:Envelope>
//
// - Elements are matched by local name; prefixes and namespaces are not
//   checked. The root is Envelope; an optional Header before Body is
//   ignored; Body holds exactly one element, QueryResult or Fault.
// - QueryResult holds one ROW per result row (and nothing else but blanks
//   and comments). A ROW holds one element per selected column, named after
//   the column, in SELECT-list order. The parser reads cells by position:
//   a row with more or fewer cells than the caller's column count is
//   SOAP_E_COLUMNS.
// - A cell holds character data only (text, character and predefined entity
//   references, CDATA); markup inside a value travels escaped, as in
//   <HOSTADDR>ip:#10.0.0.1[1918]&lt;NM&gt;web01&lt;/NM&gt;</HOSTADDR>, whose
//   value is "ip:#10.0.0.1[1918]<NM>web01</NM>". An element inside a cell is
//   malformed. An empty cell is the empty text; a cell with the attribute
//   nil="true" (any prefix, usually xsi:) is a null entry.
// - QueryResult truncated="true" means the server stopped early (a row
//   limit on its side): the rows that came are returned with SOAP_PARTIAL
//   instead of SOAP_OK. Only callers that can live with a partial answer
//   accept it.
// - A failed query is a SOAP Fault in the body:
//     <SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>
//       <faultstring>table not found</faultstring></SOAP-ENV:Fault>
//   and both parsers return SOAP_E_FAULT for it.
//
// Hostile input: the text is limited to kMaxResponseBytes, a document type
// declaration (and with it every entity declaration, internal or external)
// is refused before libxml2 sees the text, libxml2 runs with XML_PARSE_NONET
// and without entity substitution, DTD loading or default attributes,
// element nesting is limited to kMaxDepth and the result to kMaxRows rows.
// Every refusal is SOAP_E_MALFORMED; nothing is allocated for the caller.
#include "tzn/soap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tzn/xmlapi.h"

namespace {

constexpr std::size_t kMaxResponseBytes = 4u * 1024u * 1024u;
constexpr int kMaxDepth = 64;
constexpr int kMaxRows = 100000;
constexpr int kMaxColumns = 1024;

// Whether the current session may run queries; see recordUserAuthorization.
int g_authorized = 0;

class Document {
 public:
  Document() = default;
  ~Document() {
    if (doc_ != nullptr) tzn::xml::api()->freeDoc(doc_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  void reset(xmlDocPtr doc) { doc_ = doc; }
  xmlDocPtr get() const { return doc_; }

 private:
  xmlDocPtr doc_ = nullptr;
};

const char* text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool isElement(const xmlNode* node, const char* localName) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && std::strcmp(text(node->name), localName) == 0;
}

bool isBlank(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s != 0; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  }
  return true;
}

// True for the nodes a structural element may hold besides its elements:
// blank text, comments and processing instructions.
bool isIgnorable(const xmlNode* node) {
  switch (node->type) {
    case XML_TEXT_NODE:
      return isBlank(node->content);
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return true;
    default:
      return false;
  }
}

// The deepest element nesting of the tree under node (node counts as 1),
// walked without recursion; stops counting once limit is passed.
int treeDepth(const xmlNode* root, int limit) {
  int depth = 1;
  int deepest = 1;
  const xmlNode* node = root;
  while (node != nullptr) {
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      ++depth;
      if (depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr) {
      node = node->parent;
      --depth;
    }
    if (node == nullptr || node == root) break;
    node = node->next;
  }
  return deepest;
}

// Parses the response into doc with the limits above.
int parseDocument(const char* response, Document& doc) {
  const std::size_t length = strnlen(response, kMaxResponseBytes + 1);
  if (length > kMaxResponseBytes) return SOAP_E_MALFORMED;
  // No document type declaration, so no entity can ever be declared, let
  // alone expanded or fetched.
  if (std::strstr(response, "<!DOCTYPE") != nullptr) return SOAP_E_MALFORMED;

  std::string why;
  const tzn::xml::Api* xml = tzn::xml::api(&why);
  if (xml == nullptr) {
    std::fprintf(stderr, "tavren: %s\n", why.c_str());
    return SOAP_E_UNAVAILABLE;
  }
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  doc.reset(xml->readMemory(response, static_cast<int>(length), "soap-response.xml", nullptr, options));
  if (doc.get() == nullptr) return SOAP_E_MALFORMED;
  if (doc.get()->intSubset != nullptr || doc.get()->extSubset != nullptr) return SOAP_E_MALFORMED;
  const xmlNode* root = xml->docGetRootElement(doc.get());
  if (root == nullptr || treeDepth(root, kMaxDepth) > kMaxDepth) return SOAP_E_MALFORMED;
  return SOAP_OK;
}

// Finds the one element of the body: *payload is QueryResult, or the result
// is SOAP_E_FAULT for a fault and SOAP_E_MALFORMED for anything else.
int findPayload(const Document& doc, const xmlNode** payload) {
  const xmlNode* envelope = tzn::xml::api()->docGetRootElement(doc.get());
  if (!isElement(envelope, "Envelope")) return SOAP_E_MALFORMED;
  const xmlNode* body = nullptr;
  for (const xmlNode* n = envelope->children; n != nullptr; n = n->next) {
    if (isElement(n, "Header") && body == nullptr) continue;
    if (isElement(n, "Body") && body == nullptr) {
      body = n;
      continue;
    }
    if (!isIgnorable(n)) return SOAP_E_MALFORMED;
  }
  if (body == nullptr) return SOAP_E_MALFORMED;
  const xmlNode* only = nullptr;
  for (const xmlNode* n = body->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && only == nullptr) {
      only = n;
    } else if (!isIgnorable(n)) {
      return SOAP_E_MALFORMED;
    }
  }
  if (isElement(only, "Fault")) return SOAP_E_FAULT;
  if (!isElement(only, "QueryResult")) return SOAP_E_MALFORMED;
  *payload = only;
  return SOAP_OK;
}

// Parses a response and finds its QueryResult: both parsers start here.
int parseToPayload(const char* response, Document& doc, const xmlNode** payload) {
  const int rc = parseDocument(response, doc);
  return rc != SOAP_OK ? rc : findPayload(doc, payload);
}

bool attributeIsTrue(const xmlNode* node, const char* localName) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (std::strcmp(text(a->name), localName) != 0) continue;
    const tzn::xml::Api* xml = tzn::xml::api();
    xmlChar* value = xml->nodeGetContent(reinterpret_cast<const xmlNode*>(a));
    const bool yes =
        value != nullptr && (std::strcmp(text(value), "true") == 0 || std::strcmp(text(value), "1") == 0);
    if (value != nullptr) xml->free(value);
    return yes;
  }
  return false;
}

// The character data of a cell; false when the cell holds an element.
bool cellText(const xmlNode* cell, std::string* out) {
  out->clear();
  for (const xmlNode* n = cell->children; n != nullptr; n = n->next) {
    switch (n->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (n->content != nullptr) out->append(text(n->content));
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE:
        break;
      default:
        return false;
    }
  }
  return true;
}

struct Cell {
  bool null = false;
  std::string value;
};

// Reads the rows of QueryResult; the result code as documented above.
int readRows(const xmlNode* result, int columnCount, std::vector<Cell>* cells, int* rows) {
  *rows = 0;
  for (const xmlNode* row = result->children; row != nullptr; row = row->next) {
    if (isIgnorable(row)) continue;
    if (!isElement(row, "ROW")) return SOAP_E_MALFORMED;
    if (*rows == kMaxRows) return SOAP_E_MALFORMED;
    int columns = 0;
    for (const xmlNode* cell = row->children; cell != nullptr; cell = cell->next) {
      if (isIgnorable(cell)) continue;
      if (cell->type != XML_ELEMENT_NODE) return SOAP_E_MALFORMED;
      if (++columns > columnCount) return SOAP_E_COLUMNS;
      Cell c;
      if (!cellText(cell, &c.value)) return SOAP_E_MALFORMED;
      c.null = attributeIsTrue(cell, "nil");
      cells->push_back(std::move(c));
    }
    if (columns != columnCount) return SOAP_E_COLUMNS;
    ++*rows;
  }
  return SOAP_OK;
}

char* heapCopy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Allocates the values array for cells; null when memory ran out (then
// nothing stays allocated).
char** toValuesArray(const std::vector<Cell>& cells) {
  char** values = static_cast<char**>(std::calloc(cells.size(), sizeof(char*)));
  if (values == nullptr) return nullptr;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].null) continue;
    values[i] = heapCopy(cells[i].value);
    if (values[i] == nullptr) {
      for (std::size_t j = 0; j < i; ++j) std::free(values[j]);
      std::free(values);
      return nullptr;
    }
  }
  return values;
}

// The first element named localName under root, in document order.
const xmlNode* findFirst(const xmlNode* root, const char* localName) {
  const xmlNode* node = root->children;
  while (node != nullptr && node != root) {
    if (isElement(node, localName)) return node;
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    if (node == root) break;
    node = node->next;
  }
  return nullptr;
}

}  // namespace

int getUserAuthorization() { return g_authorized; }

void recordUserAuthorization(int authorized) { g_authorized = authorized != 0 ? 1 : 0; }

int parseSoapResponseIntoArray(const char* response, int* rowCount, int columnCount, char*** values) {
  if (rowCount == nullptr || values == nullptr) return SOAP_E_ARGUMENT;
  *rowCount = 0;
  *values = nullptr;
  if (response == nullptr || columnCount < 1 || columnCount > kMaxColumns) return SOAP_E_ARGUMENT;

  Document doc;
  const xmlNode* result = nullptr;
  int rc = parseToPayload(response, doc, &result);
  if (rc != SOAP_OK) return rc;

  std::vector<Cell> cells;
  int rows = 0;
  rc = readRows(result, columnCount, &cells, &rows);
  if (rc != SOAP_OK) return rc;
  const int outcome = attributeIsTrue(result, "truncated") ? SOAP_PARTIAL : SOAP_OK;
  if (rows > 0) {
    char** array = toValuesArray(cells);
    if (array == nullptr) return SOAP_E_MEMORY;
    *values = array;
    *rowCount = rows;
  }
  return outcome;
}

int parseChildValueFromSoapResponse(const char* elementName, const char* childName, const char* response,
                                    char** value) {
  if (value == nullptr) return SOAP_E_ARGUMENT;
  *value = nullptr;
  if (elementName == nullptr || childName == nullptr || response == nullptr || *childName == '\0') {
    return SOAP_E_ARGUMENT;
  }

  Document doc;
  const xmlNode* result = nullptr;
  int rc = parseToPayload(response, doc, &result);
  if (rc != SOAP_OK) return rc;

  const xmlNode* element = findFirst(result, elementName);
  if (element == nullptr) return SOAP_OK;
  std::string content;
  if (!cellText(element, &content)) return SOAP_E_MALFORMED;

  const std::string open = std::string("<") + childName + ">";
  const std::string close = std::string("</") + childName + ">";
  const std::string::size_type start = content.find(open);
  if (start == std::string::npos) return SOAP_OK;
  const std::string::size_type from = start + open.size();
  const std::string::size_type end = content.find(close, from);
  if (end == std::string::npos) return SOAP_OK;
  *value = heapCopy(content.substr(from, end - from));
  return *value != nullptr ? SOAP_OK : SOAP_E_MEMORY;
}
