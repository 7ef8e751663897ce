#pragma once

// The waits between reconnection attempts: doubling from `initial` up to `maximum`.

namespace overlaykit {

struct Backoff {
    double delay;
    double initial;
    double maximum;

    explicit Backoff(double initial = 5, double maximum = 30)
        : delay(initial), initial(initial), maximum(maximum) {}

    // The wait to use now; the following one is twice as long, up to `maximum`.
    double next() {
        const double d = delay;
        delay = maximum < 2 * d ? maximum : 2 * d;
        return d;
    }
    void reset() { delay = initial; }

    bool operator==(const Backoff&) const = default;
};

}  // namespace overlaykit
