// Whole-file services (placeholder until the atomic writer lands).
#include "tzn/tznfile.h"
