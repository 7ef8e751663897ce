// qeldrive finder: (being written).

#include "commands.h"

namespace qeldrive {

int finderCommand(const Args&) {
    complain("finder: not written yet");
    return 1;
}

}  // namespace qeldrive
