/*
 * Turns doubles into text through to_chars or snprintf, spelling NaN and the infinities itself
 * first so that both forms agree on them.
 */
#include "helpers/format.h"

#include <cmath>
#include <cstdio>

namespace ornavex {

void format_detail::append_value(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v > 0 ? "inf" : "-inf");
        return;
    }
    // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so
    // to_chars always has room.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

std::string format_fixed(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace ornavex
