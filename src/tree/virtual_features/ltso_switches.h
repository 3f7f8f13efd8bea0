// The environment switches of the virtual-feature search, read once per fit on the calling
// thread (a pool worker must never read the environment while the host may be changing it) and
// handed to the search as a snapshot.
#pragma once

#include <cstdint>
#include <functional>

namespace ornavex {

struct LtsoSwitches {
    bool allow_no_eval = false;        // ORNAVEX_LTSO_ALLOW_NO_EVAL: search without evaluation rows
    bool debug = false;                // ORNAVEX_LTSO_DEBUG: accept, summary and registered lines
    bool walsh_only = false;           // ORNAVEX_LTSO_WALSH_ONLY: only Walsh candidates
    bool walsh = true;                 // ORNAVEX_LTSO_WALSH: the Walsh stage
    uint64_t walsh_pair_beam = 32;     // ORNAVEX_LTSO_WALSH_PAIR_BEAM, at least 1
    uint64_t walsh_triple_beam = 16;   // ORNAVEX_LTSO_WALSH_TRIPLE_BEAM, 0 makes no triple
    double walsh_null_mult = 2.5;      // ORNAVEX_LTSO_WALSH_NULL_MULT, at least 1
    uint64_t walsh_max_accept = 1;     // ORNAVEX_LTSO_WALSH_MAX_ACCEPT, at least 1
    uint64_t numeric_max_accept = 3;   // ORNAVEX_LTSO_NUMERIC_MAX_ACCEPT, 0 allowed
    uint64_t mixed_max_accept = 1;     // ORNAVEX_LTSO_MIXED_MAX_ACCEPT, 0 allowed
};

// The switches from `lookup(name)`, which gives a variable's raw value or null when unset.
LtsoSwitches ltso_switches_from(const std::function<const char*(const char*)>& lookup);

// The switches from the process environment.
LtsoSwitches read_ltso_switches();

}  // namespace ornavex
