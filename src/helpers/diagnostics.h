// Diagnostic output goes straight to file descriptor 2, never through the host's sys.stderr.
#pragma once

#include <string_view>

namespace ornavex {

// Writes all of `text` to fd 2; a failed write is an internal failure.
void write_stderr(std::string_view text);

// Writes what it can; returns false when the write failed (used while reporting a failure).
bool write_stderr_best_effort(std::string_view text);

}  // namespace ornavex
