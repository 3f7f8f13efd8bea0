#include "helpers/failure.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "helpers/diagnostics.h"
#include "helpers/format.h"

namespace ornavex {

void throw_value_error(std::string text) { throw HostError(HostErrorKind::Value, std::move(text)); }
void throw_runtime_error(std::string text) { throw HostError(HostErrorKind::Runtime, std::move(text)); }

namespace {

std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

}  // namespace

void internal_fail(std::string text, std::source_location loc) {
    std::string where = format_text("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
    std::string report = format_text("thread '{}' failed at {}:\n{}\n", current_thread_name(), where, text);
    // The report is best effort: a failure to write it must not hide the original failure.
    (void)write_stderr_best_effort(report);
    throw InternalFailure(std::move(text), std::move(where));
}

}  // namespace ornavex
