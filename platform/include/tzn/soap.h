// The host's query services: the session's authorization and the parsers of
// SOAP responses to server queries.
//
// Response format (a document of our own, parsed with libxml2 with network
// access, external entities and DTD loading off and limits on size and
// depth): a SOAP Envelope whose Body holds one <QueryResult> with one <ROW>
// per result row, each row holding one element per selected column, named
// after the column, in SELECT-list order; cells hold character data only
// (markup inside a value travels escaped: "&lt;NM&gt;web01&lt;/NM&gt;");
// nil="true" marks a null cell. <QueryResult truncated="true"> is a partial
// answer (SOAP_PARTIAL). A SOAP Fault in the body is a failed query. A
// document type declaration, more than 4 MiB of text, elements nested more
// than 64 deep or more than 100000 rows are refused as malformed. The full
// grammar, with an example, heads platform/soap/soap.cpp.
#ifndef TZN_SOAP_H
#define TZN_SOAP_H

// Result codes of the parsers.
enum {
  SOAP_OK = 0,
  SOAP_E_MALFORMED = 1,  // not well-formed XML, a DTD, over a limit, or not our format
  SOAP_E_FAULT = 2,      // the server answered with a SOAP fault
  SOAP_E_COLUMNS = 3,    // a row does not have the expected column count
  SOAP_E_ARGUMENT = 4,   // null or invalid arguments
  SOAP_PARTIAL = 5,      // rows came back but the server marked the result as truncated
  SOAP_E_MEMORY = 6,
  SOAP_E_UNAVAILABLE = 7,  // the XML parser (libxml2) could not be loaded; the reason is on stderr
};

// Non-zero when the current session may run queries. Refuses (returns 0)
// until the driving command has recorded an authorized session.
int getUserAuthorization();
// Records whether the current session is authorized (the driving command
// calls it after its login check); 0 withdraws the authorization.
void recordUserAuthorization(int authorized);

// Parses response into rows of columnCount (1..1024) columns. *rowCount and
// *values are set to 0 and null first. On SOAP_OK or SOAP_PARTIAL
// *rowCount holds the rows and, when above 0, *values a malloc'ed array of
// rowCount * columnCount malloc'ed texts (row-major; an empty cell is an
// empty text, a nil cell a null entry) that the caller releases with free.
// On any other result nothing is allocated and *values stays null.
int parseSoapResponseIntoArray(const char* response, int* rowCount, int columnCount, char*** values);

// Finds the first elementName element of the result (document order) and,
// in its character data, the text between the first "<childName>" and the
// first "</childName>" after it: for a cell whose value is
// "ip:#10.0.0.1[1918]<NM>web01</NM>" (escaped in the XML), "HOSTADDR"/"NM"
// yields "web01". *value is set to null first. Returns SOAP_OK with *value a
// malloc'ed copy (possibly empty text), or with *value left null when there
// is no such element or the markers are missing; SOAP_E_FAULT for a fault,
// another non-zero result for malformed input or arguments.
int parseChildValueFromSoapResponse(const char* elementName, const char* childName, const char* response,
                                    char** value);

#endif  // TZN_SOAP_H
