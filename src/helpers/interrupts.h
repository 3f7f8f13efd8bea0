// How the host stops a long training between its steps. The binding installs a check on the
// thread that waits for a training; the training asks it between rounds and between its long
// set-up steps. Pool workers never have a check installed, so they never call into the host.
#pragma once

#include <chrono>
#include <exception>

namespace ornavex {

// Thrown when the host asked to stop; the check has already recorded the host's own error.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted by the host"; }
};

// True when the host asks the computation to stop.
using InterruptCheck = bool (*)();

// Installs `check` on the calling thread for the guard's lifetime.
class ScopedInterruptCheck {
public:
    explicit ScopedInterruptCheck(InterruptCheck check);
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

private:
    InterruptCheck previous_;
};

// Throws Interrupted when the check installed on this thread asks to stop; does nothing on a
// thread without one. Asks at most once per `kInterruptCheckInterval`: a check takes the host's
// lock, and rounds can be far shorter than a person waits for Ctrl-C.
void stop_if_interrupted();

inline constexpr std::chrono::milliseconds kInterruptCheckInterval{20};

}  // namespace ornavex
