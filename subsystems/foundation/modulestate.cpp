// Definitions of the module-wide state, and the summary of the user's
// property words.
#include "foundation/modulestate.h"

#include "foundation/definition.h"
#include "foundation/trace.h"

TZN_TRACE_UNIT();

TZN::Array<TZN::String> m_propsArray;
int m_propsArraySize = 0;
extern "C" {
std::int32_t m_currentQueryType = 0;
}

TZN::String getPropertiesListForDisplay() {
  TZN_TRACE_FUNCTION();
  TZN::String summary;
  TZN::String deletions;
  int listed = 0;
  const unsigned int count = userPropertyCount();
  for (unsigned int i = 0; i < count; ++i) {
    const TZN::String& property = m_propsArray[i];
    // A property is split at its first "=", as the merge splits it: a value
    // holding a further "=" is a value like any other and is shown, so the
    // summary names every change that is asked for. Deletions (nothing
    // after the "=") are left out, unless there is nothing else to name.
    const unsigned int eq = property.find('=');
    if (eq == TZN::String::npos || eq == 0) continue;
    if (eq + 1 >= property.length()) {
      if (!deletions.empty()) deletions.append(";");
      deletions.append(property).append(" (deleted)");
      continue;
    }
    if (listed > 0) summary.append(";");
    if (tzn::isPasswordKey(property.substr(0, eq))) {
      // The key as typed, never the value.
      summary.append(property.substr(0, eq)).append("=*");
    } else {
      summary.append(property);
    }
    ++listed;
  }
  // Only deletions: the messages name them rather than end in nothing.
  if (listed == 0) summary = deletions.empty() ? TZN::String(" ") : deletions;
  TZN_RETURN_VALUE(summary);
}
