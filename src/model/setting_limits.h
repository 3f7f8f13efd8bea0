// The checks a fit makes on the stored settings before training: float values no reader gives a
// meaning to (and no construction clamp turned into one), whole numbers above their bound, and
// texts that name no known choice. Construction and loading a model file do not check these:
// stored files keep loading and predicting (loading refuses only a number no construction stores),
// and a refit of a loaded model meets the fit's checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace ornavex {

enum class SettingLimit { Finite, NonNegative, Positive, OffOrFinite, OffOrEstimated, Any };

// The limit of a float setting (Finite for every setting setting_limits.def does not name).
SettingLimit setting_limit(std::string_view name);
// The values a limit takes, in words: "a finite number of at least 0", ...
std::string_view setting_limit_text(SettingLimit limit);
bool within_limit(SettingLimit limit, double value);

// The largest value a whole-number setting takes, for the settings setting_limits.def bounds.
std::optional<uint64_t> count_limit(std::string_view name);

// "{name} = {value} is outside its valid range: {range}" for the first float setting (or list
// entry) in keyword order whose stored value its limit refuses; none when all are usable.
// Whole numbers are named as "{name} = {value} is outside its valid range: a whole number from 0
// to {most}; use at most {most}". Last come the hidden whole numbers only a model file can set:
// an ordered_n_buckets of 0, and loop counts above 64.
std::optional<std::string> setting_value_error(const OrnavexModel& model);

// One line per text setting whose text names no known choice (training then takes that
// setting's default branch), naming the setting, the text and the accepted texts; and one per
// part of `phase_schedule` that is no entry (training skips it).
std::vector<std::string> unknown_choice_warnings(const OrnavexModel& model);

}  // namespace ornavex
