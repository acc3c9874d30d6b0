// Keeping clear passwords out of core files. A command that decrypts
// definitions, or reads a password, calls refuseCoreDumps first: from then
// on the process writes no core file whatever the user's limit (RLIMIT_CORE
// 0, soft and hard) and is not dumpable (PR_SET_DUMPABLE 0: no core, and no
// ptrace attach or /proc/PID/mem read by other processes of the user), as
// ssh-agent keeps itself while it holds keys. Children forked afterwards
// inherit both.
#ifndef TZN_FOUNDATION_NODUMP_H
#define TZN_FOUNDATION_NODUMP_H

namespace tzn {

// Returns true when both settings took effect.
bool refuseCoreDumps();

}  // namespace tzn

#endif  // TZN_FOUNDATION_NODUMP_H
