// The module-wide state kept between calls: the user's property words and
// the current query type. Unguarded: the host makes one call at a time.
#ifndef TZN_FOUNDATION_MODULESTATE_H
#define TZN_FOUNDATION_MODULESTATE_H

#include <cstdint>

#include "foundation/export.h"
#include "foundation/tznarryi.h"
#include "tzn/tznstring.h"

// The user's property words, KEY=VALUE exactly as typed, in command-line
// order; constructed empty when the module is loaded.
TZN_EXPORT extern TZN::Array<TZN::String> m_propsArray;
// The number of property words after the last collection.
TZN_EXPORT extern int m_propsArraySize;
// The module's current query type: 0 at load; set by the query builders
// (queryutil/queryutil.h gives the values) and tested by the command entry.
extern "C" TZN_EXPORT std::int32_t m_currentQueryType;

// The number of property words the readers may take: m_propsArraySize,
// never more than the array holds (a caller that set the count by hand
// cannot make a reader index past the end).
inline unsigned int userPropertyCount() {
  const unsigned int size = m_propsArray.getSize();
  if (m_propsArraySize <= 0) return 0;
  const unsigned int declared = static_cast<unsigned int>(m_propsArraySize);
  return declared < size ? declared : size;
}

// The property summary of the user's property words, for the questions
// and the outcome messages: the pairs with a value joined by ";", a
// password as "PWD=*"; when there is none, the deletions (KEY=) each as
// "KEY= (deleted)", and " " without those either.
TZN_EXPORT TZN::String getPropertiesListForDisplay();

#endif  // TZN_FOUNDATION_MODULESTATE_H
