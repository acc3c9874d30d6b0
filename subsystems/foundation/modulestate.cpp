// Definitions of the module-wide state.
#include "foundation/modulestate.h"

TZN::Array<TZN::String> m_propsArray;
int m_propsArraySize = 0;
extern "C" {
std::int32_t m_currentQueryType = 0;
}
