#pragma once

// How an operation of the mount ends: done, or the errno the kernel is to be answered with. The
// one way errors travel inside the mount, from the extension's answer (errnoFor) to the reply.
// A plain value; any thread.

#include <functional>

#include "errors.h"
#include "platform/error.h"

namespace qeldrive::mount {

class [[nodiscard]] Status {
  public:
    Status() = default;  // done
    // 0 is done; anything else the errno.
    Status(int error) : error_(error) {}  // NOLINT: an errno is a status
    static Status of(const platform::Error& error) { return Status(errnoFor(error)); }

    bool ok() const { return error_ == 0; }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }  // 0 when done

  private:
    int error_ = 0;
};

// What runs once an operation ends.
using Done = std::function<void(Status)>;

// Told when a request is about to wait for the extension, before anything can answer it from
// another thread: the kernel's request is then answered once, whoever comes first (the answer,
// its time-out, an interrupt). A request answered at once is never told.
using Waiting = std::function<void()>;

}  // namespace qeldrive::mount
