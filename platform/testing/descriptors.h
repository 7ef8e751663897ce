#pragma once
// Counting the process's open descriptors, to show that nothing was leaked.
#include <chrono>
#include <cstddef>

namespace testsupport {

// The open descriptors of this process, pipes left out: the address sanitizer's runtime opens and
// closes pipes on any thread at any moment (it probes memory through them), and nothing under
// test makes one.
std::size_t openDescriptors();

// Waits (bounded) until openDescriptors() is `count`: the last reference to a queue may be let go
// on its own thread, which closes the queue's descriptors as it ends.
bool descriptorsBackTo(std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

}  // namespace testsupport
