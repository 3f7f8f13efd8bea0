// Settings a caller set that another setting the caller set switches off in training: a fit
// warns about each pair, so that no setting is dropped in silence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace ornavex {

// One line per such pair, in a fixed order: "{setting} is switched off by {other}: {why}".
// Only the stored settings decide; a fold count too large for the rows is not among them.
std::vector<std::string> switched_off_warnings(const OrnavexModel& model);

// The setting (or task, as `task "..."`) that switches a setting off, and why.
struct SwitchOff {
    std::string by;
    std::string_view why;
};

// What keeps self_score_splits from adding the running-score column, whatever the data; the
// categorical columns of the data and the hidden ramp terms switch it off as well.
std::optional<SwitchOff> self_score_switch_off(const OrnavexModel& model);

// What keeps expert_leaf_admission from admitting expert leaves, whatever the data; the hidden
// ramp terms and probability averaging switch it off as well.
std::optional<SwitchOff> expert_admission_switch_off(const OrnavexModel& model);

// What keeps multiclass rounds from running as a pair sequence, whatever the class count.
std::optional<SwitchOff> pair_sequence_switch_off(const OrnavexModel& model);

}  // namespace ornavex
