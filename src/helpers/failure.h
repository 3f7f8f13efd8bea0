// Failures that cross the core/host boundary: checks the user sees (HostError) and broken
// invariants (InternalFailure). Nothing else is thrown out of the core.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace ornavex {

enum class HostErrorKind { Type, Value, Runtime, IO, Overflow };

// A check failure that the binding raises as the host exception of its kind; an IO failure may
// carry the operating system's error number (0 when none), which picks the host's subclass.
struct HostError : std::exception {
    HostErrorKind kind;
    std::string text;
    int error_number = 0;
    HostError(HostErrorKind k, std::string t, int number = 0) : kind(k), text(std::move(t)), error_number(number) {}
    const char* what() const noexcept override { return text.c_str(); }
};

[[noreturn]] void throw_value_error(std::string text);
[[noreturn]] void throw_runtime_error(std::string text);

// A broken invariant; `where` is "file:line:column" of the failing check.
struct InternalFailure : std::exception {
    std::string text;
    std::string where;
    InternalFailure(std::string t, std::string w) : text(std::move(t)), where(std::move(w)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Reports the failure on standard error (thread, location, text) and throws InternalFailure.
[[noreturn]] void internal_fail(std::string text,
                                std::source_location loc = std::source_location::current());

// Checked condition for invariants that must hold in release builds too.
inline void internal_check(bool ok, const char* text,
                           std::source_location loc = std::source_location::current()) {
    if (!ok) internal_fail(text, loc);
}

}  // namespace ornavex
