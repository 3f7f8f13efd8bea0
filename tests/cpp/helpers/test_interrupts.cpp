#include "helpers/interrupts.h"

#include <gtest/gtest.h>

#include <thread>

namespace ornavex {
namespace {

int asked = 0;

bool count_and_stop() {
    ++asked;
    return true;
}

bool count_and_go_on() {
    ++asked;
    return false;
}

TEST(Interrupts, OnlyTheThreadThatInstalledACheckIsAskedAndAtMostOncePerInterval) {
    asked = 0;
    EXPECT_NO_THROW(stop_if_interrupted());  // nothing installed
    {
        const ScopedInterruptCheck go_on(count_and_go_on);
        stop_if_interrupted();
        stop_if_interrupted();  // within the interval: not asked again
        EXPECT_EQ(asked, 1);
        std::thread([] { stop_if_interrupted(); }).join();  // a pool worker has no check
        EXPECT_EQ(asked, 1);
        {
            const ScopedInterruptCheck stop(count_and_stop);
            EXPECT_THROW(stop_if_interrupted(), Interrupted);
            EXPECT_EQ(asked, 2);
        }
        std::this_thread::sleep_for(kInterruptCheckInterval * 2);
        EXPECT_NO_THROW(stop_if_interrupted());  // the outer check is back
        EXPECT_EQ(asked, 3);
    }
    EXPECT_NO_THROW(stop_if_interrupted());
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace ornavex
