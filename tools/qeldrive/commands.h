#pragma once

// The sub-commands of qeldrive. Each takes the arguments after its name and returns the exit
// status: 0 on success, 1 when it failed, 2 for bad arguments.

#include <string>
#include <vector>

namespace qeldrive {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const Args& args);
};

int hostCommand(const Args& args);
int filesCommand(const Args& args);
int finderCommand(const Args& args);
int demoCommand(const Args& args);
int checkHostCommand(const Args& args);
int installNautilusCommand(const Args& args);
int mountCommand(const Args& args);

// Writes a line to standard error, for usage and failure messages.
void complain(const std::string& text);

}  // namespace qeldrive
