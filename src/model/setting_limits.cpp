/*
 * Looks up a limit for a setting by its name, tests the stored value against it and words any
 * refusal as text for the caller. The lookups and the sweep over the model's fields are generated
 * by including .def lists with macros defined just before each include and undefined after it. The
 * sweep sends each setting to the whole-number, float or list check that its conversion kind
 * selects, and ends with the first fault found. The check of choice texts and schedule parts runs
 * separately and gathers a line for each problem instead of stopping. Both only read the model.
 */
#include "model/setting_limits.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "helpers/format.h"
#include "model/setting_choices.h"
#include "model/training/phase_schedule.h"

namespace ornavex {

SettingLimit setting_limit(std::string_view name) {
// Each list entry becomes one `if` on the stringized setting name, so the include expands to a
// chain of comparisons in which the first match returns.
#define ORNAVEX_LIMIT(setting, kind) \
    if (name == #setting) return SettingLimit::kind;
// Expands to nothing, so entries that bound whole numbers add no code to this lookup.
#define ORNAVEX_COUNT_LIMIT(setting, most)
#include "model/setting_limits.def"
#undef ORNAVEX_LIMIT
#undef ORNAVEX_COUNT_LIMIT
    return SettingLimit::Finite;
}

std::optional<uint64_t> count_limit(std::string_view name) {
#define ORNAVEX_LIMIT(setting, kind)
#define ORNAVEX_COUNT_LIMIT(setting, most) \
    if (name == #setting) return uint64_t{most};
#include "model/setting_limits.def"
#undef ORNAVEX_LIMIT
#undef ORNAVEX_COUNT_LIMIT
    return std::nullopt;
}

std::string_view setting_limit_text(SettingLimit limit) {
    switch (limit) {
        case SettingLimit::Finite: return "a finite number";
        case SettingLimit::NonNegative: return "a finite number of at least 0";
        case SettingLimit::Positive: return "a number above 0 (1 or more takes every row)";
        case SettingLimit::OffOrFinite: return "a finite number (0 or less is off)";
        case SettingLimit::OffOrEstimated: return "a finite number (0 is off, below 0 estimated by the fit)";
        case SettingLimit::Any: return "any number";
    }
    // Reached only by a value outside the enumerators; with no `default`, a compiler can warn when
    // a new enumerator lacks its text.
    return {};
}

bool within_limit(SettingLimit limit, double value) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (limit) {
        case SettingLimit::Finite: return std::isfinite(value);
        case SettingLimit::NonNegative: return std::isfinite(value) && value >= 0.0;
        // NaN fails this comparison and is refused, while positive infinity passes.
        case SettingLimit::Positive: return value > 0.0;
        case SettingLimit::OffOrFinite:
        // Negative infinity passes, as anything below 0 has a meaning under both limits; NaN and
        // positive infinity are refused.
        case SettingLimit::OffOrEstimated: return !std::isnan(value) && value < inf;
        case SettingLimit::Any: return true;
    }
    return true;
}

namespace {

using Fault = std::optional<std::string>;

Fault value_fault(std::string_view name, double value) {
    const SettingLimit limit = setting_limit(name);
    if (within_limit(limit, value)) return std::nullopt;
    return format_text("{} = {} is outside its valid range: {}", name, value, setting_limit_text(limit));
}

// Stops at the first refused entry and names its zero-based position: {0.5, NaN} under Finite
// reports entry 1. An empty list has no fault.
Fault list_fault(std::string_view name, const std::vector<double>& values) {
    const SettingLimit limit = setting_limit(name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!within_limit(limit, values[i])) {
            return format_text("{} entry {} = {} is outside its valid range: {}", name, i, values[i],
                               setting_limit_text(limit));
        }
    }
    return std::nullopt;
}

Fault count_fault(std::string_view name, uint64_t value) {
    const std::optional<uint64_t> most = count_limit(name);
    // A setting without a listed bound takes any whole number, and the bound itself is still
    // accepted.
    if (!most || value <= *most) return std::nullopt;
    return format_text("{} = {} is outside its valid range: a whole number from 0 to {}; use at most {}", name, value,
                       *most, *most);
}

template <SettingConv C, class T>
Fault setting_fault(std::string_view name, const T& value) {
    // The kind is resolved at compile time and the other branches are discarded, so a text setting
    // compiles although no check takes its type. Kinds not named here never give a fault.
    if constexpr (C == SettingConv::U64) return count_fault(name, value);
    else if constexpr (C == SettingConv::F64) return value_fault(name, value);
    else if constexpr (C == SettingConv::ListF64) return list_fault(name, value);
    else return std::nullopt;
}

// Hidden fields no keyword sets: only a model file can hold another value than the constructor's,
// and a refit refuses the values no training step can take, or whose loops would not end.
Fault hidden_count_fault(const OrnavexModel& model) {
    if (model.ordered_n_buckets == 0) {
        return "ordered_n_buckets = 0 is outside its valid range: a whole number of at least 1";
    }
    constexpr uint64_t kMostLoops = 64;
    const std::pair<std::string_view, uint64_t> loops[] = {
        {"cfe_residual_rounds", model.cfe_residual_rounds},
        {"ordered_ctr_permutations", model.ordered_ctr_permutations},
    };
    for (const auto& [name, value] : loops) {
        // 64 itself passes; 65 is the first count refused.
        if (value > kMostLoops) {
            return format_text("{} = {} is outside its valid range: a whole number from 0 to {}", name, value,
                               kMostLoops);
        }
    }
    return std::nullopt;
}

// The accepted texts of a choice table, quoted and separated by commas.
std::string quoted_list(std::span<const std::string_view> texts) {
    std::string out;
    for (std::string_view text : texts) {
        // Quotes make every appended item non-empty, so an empty `out` marks the first item even
        // when its text is empty.
        if (!out.empty()) out += ", ";
        out += format_text("\"{}\"", text);
    }
    return out;
}

}  // namespace

std::optional<std::string> setting_value_error(const OrnavexModel& model) {
    // Keyword order, so that the first refusal is that of the earliest keyword.
    std::array<Fault, kSettingCount + 1> faults{};
// Faults are stored by keyword index `k`, so the result follows keyword order whatever the order
// of the field list. Slots that no setting fills stay empty and are passed over below.
#define ORNAVEX_SETTING(k, name, conv, dflt, clamp) faults[k] = setting_fault<SettingConv::conv>(#name, model.name);
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    for (Fault& fault : faults) {
        if (fault) return std::move(fault);
    }
    // Reached only when no keyword setting has a fault, so a hidden count never masks one.
    return hidden_count_fault(model);
}

std::vector<std::string> unknown_choice_warnings(const OrnavexModel& model) {
    std::vector<std::string> out;
    for (const ChoiceSetting& choice : choice_settings(model)) {
        if (choice.known) continue;
        out.push_back(format_text("{} \"{}\" names no known choice, so training takes its default ({}); accepted: {}",
                                  choice.name, choice.text, choice.fallback, quoted_list(choice.accepted)));
    }
    for (const std::string_view part : phase_parts(model.phase_schedule)) {
        // Only whether the part parses matters here; the parsed entry is dropped.
        if (parse_phase_entry(part, model.max_depth)) continue;
        out.push_back(format_text("phase_schedule part \"{}\" is no \"fraction:depth\" entry (depth a whole number "
                                  "or \"full\"), so training skips it",
                                  part));
    }
    return out;
}

}  // namespace ornavex
