/*
 * Checks that successive delays double from the start value, stop at the maximum and begin again
 * after a reset.
 */
#include "overlaykit/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace overlaykit {
namespace {

std::vector<double> take(Backoff& b, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(b.next());
    return out;
}

TEST(Backoff, DoublesUpToTheMaximumAndResetsToTheStart) {
    Backoff b;
    EXPECT_EQ(b, Backoff(5, 30));
    EXPECT_EQ(b.delay, 5);
    EXPECT_EQ(take(b, 6), (std::vector<double>{5, 10, 20, 30, 30, 30}));
    b.reset();
    EXPECT_EQ(b, Backoff());
    EXPECT_EQ(take(b, 2), (std::vector<double>{5, 10}));
}

TEST(Backoff, OtherBounds) {
    // Doubling 6 would give 12, which is cut to 7: the maximum need not be a doubling of the
    // start.
    Backoff uneven(3, 7);
    EXPECT_EQ(take(uneven, 4), (std::vector<double>{3, 6, 7, 7}));
    Backoff flat(2, 2);
    EXPECT_EQ(take(flat, 3), (std::vector<double>{2, 2, 2}));
}

}  // namespace
}  // namespace overlaykit
