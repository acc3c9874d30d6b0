// The host's query services: the session's authorization and the parsers of
// SOAP responses to server queries.
//
// Response format (a document of our own, parsed with libxml2 with network
// access, external entities and DTD loading off and limits on size and
// depth): the SOAP body holds one <QueryResult> with one <ROW> per result
// row, each row holding one element per selected column, named after the
// column, in SELECT-list order. A SOAP Fault in the body is a failed query.
// The full grammar is documented in platform/soap/.
#ifndef TZN_SOAP_H
#define TZN_SOAP_H

// Result codes of the parsers.
enum {
  SOAP_OK = 0,
  SOAP_E_MALFORMED = 1,    // not well-formed XML, too large or too deep, or not our format
  SOAP_E_FAULT = 2,        // the server answered with a SOAP fault
  SOAP_E_COLUMNS = 3,      // a row does not have the expected column count
  SOAP_E_ARGUMENT = 4,     // null or invalid arguments
  SOAP_PARTIAL = 5,        // rows came back but the server marked the result as truncated
  SOAP_E_MEMORY = 6,
};

// Non-zero when the current session may run queries. Refuses until the
// driving command has recorded an authorized session.
int getUserAuthorization();
// Records whether the current session is authorized (the driving command
// calls it after its login check).
void recordUserAuthorization(int authorized);

// Parses response into rows of columnCount columns. The caller sets
// *rowCount to 0 and *values to null first. On SOAP_OK (or SOAP_PARTIAL)
// *rowCount holds the rows and, when above 0, *values a malloc'ed array of
// rowCount * columnCount malloc'ed texts (row-major; an empty cell is an
// empty text, a missing or nil cell a null entry). On any other result
// nothing is allocated.
int parseSoapResponseIntoArray(const char* response, int* rowCount, int columnCount,
                               char*** values);

// Finds the first elementName in the response and, inside its text (which
// holds escaped markup such as "<NM>host</NM>") or its child elements, the
// childName value. Returns SOAP_OK with *value a malloc'ed copy, or with
// *value left null when there is no such child; another result on malformed
// input.
int parseChildValueFromSoapResponse(const char* elementName, const char* childName,
                                    const char* response, char** value);

#endif  // TZN_SOAP_H
