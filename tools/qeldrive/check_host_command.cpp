// qeldrive check-host: becomes qeldrive-check-host, the program beside qeldrive that links the
// extensions' link code, with the same arguments. The process stays the same, so an interrupt or
// SIGTERM sent to it reaches the checker, which removes its scratch folder before it ends.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/foundation.h"
#include "platform/signals.h"

namespace qeldrive {

int checkHostCommand(const Args& args) {
    const std::filesystem::path self = platform::executablePath();
    if (self.empty()) {
        complain("check-host: cannot tell where the qeldrive program is");
        return 1;
    }
    std::vector<std::string> argv = {(self.parent_path() / "qeldrive-check-host").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::replaceProcess(argv);
    complain("check-host: cannot run " + argv[0] + ": " + std::strerror(errno));
    return 1;
}

}  // namespace qeldrive
