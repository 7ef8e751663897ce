// qeldrive check-host: runs qeldrive-check-host, the program beside qeldrive that links the
// extensions' link code, with the same arguments.

#include <csignal>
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
    // An interrupt is the checker's to handle (it removes its scratch folder first); this process
    // only waits for it.
    platform::SignalWaiter signals{SIGINT, SIGTERM};
    const auto status = platform::runTask(argv);
    if (!status) {
        complain("check-host: cannot run " + argv[0]);
        return 1;
    }
    return *status < 0 ? 1 : *status;
}

}  // namespace qeldrive
