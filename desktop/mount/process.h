#pragma once

// The process behind a kernel request, read from /proc.

#include <sys/types.h>

#include "materialization_policy.h"

namespace qeldrive::mount {

// What /proc tells of `pid` (a thread id, as the kernel gives a request's): its executable's base
// name, its own and its thread group leader's command names, and the leader's arguments. Empty
// fields for what cannot be read (the process has gone).
ProcessName processName(pid_t pid);

}  // namespace qeldrive::mount
