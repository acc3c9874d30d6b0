// The configure run (interim: accepts a validated call and changes nothing).
#include "frame/frame.h"

int runConfigure(RunState& state, char** pSelectRequest) {
  (void)pSelectRequest;
  return state.retVal;
}
