/*
 * Turns environment variables into one plain settings struct, with a default for each value that
 * is absent and lower limits on some. The variable source is passed in as a function, so the same
 * rules work on the process environment or on any other lookup.
 */
#include "tree/virtual_features/ltso_switches.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "helpers/env_switches.h"

namespace ornavex {

namespace {

constexpr std::array<std::string_view, 2> kOffWords = {"false", "off"};

}  // namespace

LtsoSwitches ltso_switches_from(const std::function<const char*(const char*)>& lookup) {
    LtsoSwitches s;
    s.allow_no_eval = switch_on_exactly(lookup("ORNAVEX_LTSO_ALLOW_NO_EVAL"), "1");
    s.debug = switch_on_exactly(lookup("ORNAVEX_LTSO_DEBUG"), "1");
    s.walsh_only = switch_on_unless_off_word(lookup("ORNAVEX_LTSO_WALSH_ONLY"), false, kOffWords);
    s.walsh = switch_on_unless_off_word(lookup("ORNAVEX_LTSO_WALSH"), true, kOffWords);
    // The default of 32 applies when no number is parsed; an explicit 0 is a number and is raised
    // to 1.
    s.walsh_pair_beam =
        std::max<uint64_t>(parse_unsigned_switch(lookup("ORNAVEX_LTSO_WALSH_PAIR_BEAM")).value_or(32), 1);
    s.walsh_triple_beam = parse_unsigned_switch(lookup("ORNAVEX_LTSO_WALSH_TRIPLE_BEAM")).value_or(16);
    const double mult = parse_real_switch(lookup("ORNAVEX_LTSO_WALSH_NULL_MULT")).value_or(2.5);
    // NaN needs its own test, because std::max(NaN, 1.0) returns its first argument and would let
    // NaN through.
    s.walsh_null_mult = std::isnan(mult) ? 1.0 : std::max(mult, 1.0);
    s.walsh_max_accept =
        std::max<uint64_t>(parse_unsigned_switch(lookup("ORNAVEX_LTSO_WALSH_MAX_ACCEPT")).value_or(1), 1);
    s.numeric_max_accept = parse_unsigned_switch(lookup("ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT")).value_or(3);
    s.mixed_max_accept = parse_unsigned_switch(lookup("ORNAVEX_LTSO_MIXED_MAX_ACCEPT")).value_or(1);
    return s;
}

LtsoSwitches read_ltso_switches() {
    return ltso_switches_from([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace ornavex
