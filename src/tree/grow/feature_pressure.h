// Per-path memory of how strongly each feature has split so far. Under the adaptive policy a
// feature that keeps giving splits well above their complexity penalty gets a lower penalty
// further down the same path; one whose splits barely pay drifts back to none.
#pragma once

#include <cstdint>
#include <vector>

namespace ornavex {

struct PressureEntry {
    uint64_t feature = 0;
    double pressure = 0.0;  // in [0, 4]
};

// At most one entry per feature, in order of first insertion. Each work item owns its list.
using FeaturePressure = std::vector<PressureEntry>;

// The children's list after a split on `feature` with re-scored gain `gain` and complexity
// penalty `penalty`, both in nats; the parent's list is not changed.
FeaturePressure update_feature_pressure(const FeaturePressure& parent, uint64_t feature, double gain, double penalty);

// The pressure of `feature`, 0 when the list has no entry for it.
double feature_pressure_of(const FeaturePressure& list, uint64_t feature);

}  // namespace ornavex
