/*
 * Holds one host check per thread, installed and restored by a scoped guard, and polls it at a
 * limited rate.
 */
#include "helpers/interrupts.h"

namespace ornavex {

namespace {

thread_local InterruptCheck installed_check = nullptr;
thread_local std::chrono::steady_clock::time_point last_check{};

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : previous_(installed_check) {
    installed_check = check;
    // Back to the clock's epoch, so a new guard's first poll does not wait out an interval begun
    // under an earlier one.
    last_check = {};
}

ScopedInterruptCheck::~ScopedInterruptCheck() { installed_check = previous_; }

void stop_if_interrupted() {
    if (installed_check == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kInterruptCheckInterval) return;
    last_check = now;
    if (installed_check()) throw Interrupted{};
}

}  // namespace ornavex
