#pragma once

// The process behind a kernel request, read from /proc.

#include <sys/types.h>

#include "materialization_policy.h"

namespace qeldrive::mount {

// What /proc tells of `pid` (a thread id, as the kernel gives a request's): its executable's base
// name, its own and its thread group leader's command names, the group's id. Empty fields for what
// cannot be read (the process has gone). The arguments are not read: reading another process's
// command line takes its memory map's lock, which a busy process may hold for a while.
ProcessName processName(pid_t pid);
// Fills in the arguments of the process's thread group (when a rule needs them).
void readArguments(ProcessName& process);

}  // namespace qeldrive::mount
