/*
 * Scores a split by the log of its gain over its penalty, capped at 4, and blends that into a copy
 * of the parent's list, which the lookup then reads with 0 for absent features.
 */
#include "tree/grow/feature_pressure.h"

#include <algorithm>
#include <cmath>

namespace ornavex {

namespace {

constexpr double kMaxPressure = 4.0;

}  // namespace

FeaturePressure update_feature_pressure(const FeaturePressure& parent, uint64_t feature, double gain, double penalty) {
    double strength = 0.0;
    if (gain > 0.0 && penalty > 0.0) {
        strength = std::min(kMaxPressure, std::max(0.0, std::log(1.0 + std::max(0.0, gain / (penalty + 1e-12)))));
    }
    FeaturePressure out = parent;
    const auto entry = std::find_if(out.begin(), out.end(), [&](const PressureEntry& e) { return e.feature == feature; });
    if (entry != out.end()) {
        // A pressure of 2 followed by a strength of 0 becomes 1.3, so an entry fades but stays in
        // the list.
        entry->pressure = std::min(kMaxPressure, std::max(0.0, 0.35 * strength + 0.65 * entry->pressure));
    } else if (strength > 0.0) {
        out.push_back({feature, strength});
    }
    return out;
}

double feature_pressure_of(const FeaturePressure& list, uint64_t feature) {
    for (const PressureEntry& e : list) {
        if (e.feature == feature) return e.pressure;
    }
    return 0.0;
}

}  // namespace ornavex
