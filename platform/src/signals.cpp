#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SignalWaiter::SignalWaiter(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
        // A shell starting a program in the background has it ignore SIGINT; that disposition is
        // inherited and would let the signal be dropped rather than read here.
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            sigaction(s, &fallback, nullptr);
        }
    }
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
}

SignalWaiter::~SignalWaiter() {
    if (fd_ >= 0) ::close(fd_);
}

int SignalWaiter::wait() {
    if (fd_ < 0) return -1;
    signalfd_siginfo info;
    for (;;) {
        ssize_t n = ::read(fd_, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace platform
