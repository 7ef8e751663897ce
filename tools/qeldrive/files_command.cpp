// qeldrive files: (being written).

#include "commands.h"

namespace qeldrive {

int filesCommand(const Args&) {
    complain("files: not written yet");
    return 1;
}

}  // namespace qeldrive
