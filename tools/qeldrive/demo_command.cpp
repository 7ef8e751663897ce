// qeldrive demo: (being written).

#include "commands.h"

namespace qeldrive {

int demoCommand(const Args&) {
    complain("demo: not written yet");
    return 1;
}

}  // namespace qeldrive
