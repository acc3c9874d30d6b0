// The plain-text output and the deployment-catalogue messages offered to
// the tool's other commands.
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "foundation/trace.h"
#include "foundation/valuesarray.h"
#include "tzn/msg.h"

TZN_TRACE_UNIT();

namespace {

constexpr int kMaxDeploymentParams = 5;

// A one-entry text array for the host, in the values-array form, so that
// deleteValuesArray releases it.
char** oneTextArray(const char* text) {
  char** array = static_cast<char**>(std::malloc(sizeof(char*)));
  if (array == nullptr) return nullptr;
  array[0] = strdup(text);
  if (array[0] == nullptr) {
    std::free(array);
    return nullptr;
  }
  return array;
}

// The next non-empty field of a comma-separated list, taken in place: the
// comma that ends it is overwritten with a terminator and *cursor moves
// past it. Commas before the field are skipped, not overwritten. Null when
// no field is left.
char* nextField(char** cursor) {
  char* p = *cursor;
  while (*p == ',') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* field = p;
  while (*p != '\0' && *p != ',') ++p;
  if (*p == ',') *p++ = '\0';
  *cursor = p;
  return field;
}

}  // namespace

void displayUnindentedMessage(const char* text, int outputSelector) {
  TZN_TRACE_FUNCTION();
  char** texts = oneTextArray(text != nullptr ? text : "");
  char** fill = oneTextArray(" ");
  if (texts != nullptr && fill != nullptr) {
    vOutputResourceData(&texts, outputSelector, 1, 1, &fill, 0);
  } else {
    TZN_TRACE_ERROR("ERROR - no memory for the text to show");
  }
  deleteValuesArray(texts, 1);
  deleteValuesArray(fill, 1);
  TZN_RETURN_VOID();
}

void displayDeploymentErrorMessage(const char* msgId, char* params) {
  TZN_TRACE_FUNCTION();
  char* copies[kMaxDeploymentParams] = {};
  int count = 0;
  char* cursor = params;
  while (cursor != nullptr && count < kMaxDeploymentParams) {
    char* field = nextField(&cursor);
    if (field == nullptr) break;
    copies[count] = strdup(field);
    if (copies[count] == nullptr) {
      TZN_TRACE_ERROR("ERROR - no memory for param %d", count + 1);
      break;
    }
    ++count;
    TZN_TRACE_DETAIL("param %d = [%s]", count, field);
  }
  displayCliXmlMsg(msgId, count > 0 ? copies : nullptr, kDeploymentCatalog, count);
  for (int i = 0; i < count; ++i) std::free(copies[i]);
  TZN_RETURN_VOID();
}
