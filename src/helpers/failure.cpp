#include "helpers/failure.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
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

// A source file's name relative to the source tree. The build names every file alike (absolute,
// or relative to the build tree when a compiler launcher rewrote the paths), so the root is this
// file's own name without its place in the tree; the build machine's paths stay out of reports.
std::string_view source_relative(std::string_view file) {
    constexpr std::string_view self_in_tree = "src/helpers/failure.cpp";
    const std::string_view self = std::source_location::current().file_name();
    if (!self.ends_with(self_in_tree)) return file;
    const std::string_view root = self.substr(0, self.size() - self_in_tree.size());
    return file.starts_with(root) ? file.substr(root.size()) : file;
}

}  // namespace

void internal_fail(std::string text, std::source_location loc) {
    std::string where = format_text("{}:{}:{}", source_relative(loc.file_name()), loc.line(), loc.column());
    std::string report = format_text("thread '{}' failed at {}:\n{}\n", current_thread_name(), where, text);
    // The report is best effort: a failure to write it must not hide the original failure.
    (void)write_stderr_best_effort(report);
    throw InternalFailure(std::move(text), std::move(where));
}

}  // namespace ornavex
