/*
 * Writes text unbuffered to standard error, with failure either returned or raised.
 */
#include "helpers/diagnostics.h"

#include <cerrno>
#include <unistd.h>

#include "helpers/failure.h"

namespace ornavex {

bool write_stderr_best_effort(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            // The signal arrived before any byte was written, so the same range is retried.
            if (errno == EINTR) continue;
            return false;
        }
        // One call may take only part of the text.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_stderr(std::string_view text) {
    if (!write_stderr_best_effort(text)) internal_fail("failed printing to stderr");
}

}  // namespace ornavex
