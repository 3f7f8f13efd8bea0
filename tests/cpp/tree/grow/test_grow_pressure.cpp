/*
 * Checks the per-feature pressure list that is carried from a parent node to its children: each
 * case updates a list with one split and compares entries, order and values, and a second test
 * covers the lookup.
 */
#include "tree/grow/feature_pressure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ornavex {
namespace {

constexpr double kE = 2.718281828459045;

TEST(FeaturePressure, StrengthEntersDecaysAndSaturates) {
    struct Case {
        const char* what;
        FeaturePressure parent;
        uint64_t feature;
        double gain, penalty;
        FeaturePressure expected;
    };
    // The strength is ln(1 + gain / penalty), capped at 4, so a gain of e - 1 at penalty 1 gives
    // 1. A new entry takes it whole; an existing one blends, as in 0.35 * 2 + 0.65 * 4 = 3.3, and
    // a split without gain leaves 0.65 of the old value.
    const Case cases[] = {
        {"first split of ratio e - 1 enters with 1", {}, 3, kE - 1.0, 1.0, {{3, 1.0}}},
        {"the same strength again stays at 1", {{3, 1.0}}, 3, kE - 1.0, 1.0, {{3, 1.0}}},
        {"no gain: an entry decays to 0.65", {{3, 2.0}, {5, 1.0}}, 5, -1.0, 1.0, {{3, 2.0}, {5, 0.65}}},
        {"no penalty: nothing new enters", {{3, 2.0}}, 4, 10.0, 0.0, {{3, 2.0}}},
        {"large ratios saturate at 4", {}, 7, 1e300, 1e-3, {{7, 4.0}}},
        {"a new feature is appended", {{3, 2.0}}, 1, kE - 1.0, 1.0, {{3, 2.0}, {1, 1.0}}},
        {"strength blends 0.35 / 0.65", {{2, 4.0}}, 2, kE * kE - 1.0, 1.0, {{2, 0.35 * 2.0 + 0.65 * 4.0}}},
    };
    for (const Case& c : cases) {
        const FeaturePressure out = update_feature_pressure(c.parent, c.feature, c.gain, c.penalty);
        ASSERT_EQ(out.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].feature, c.expected[i].feature) << c.what;
            EXPECT_NEAR(out[i].pressure, c.expected[i].pressure, 1e-9) << c.what;
        }
    }
}

TEST(FeaturePressure, LookupIsZeroWithoutAnEntry) {
    const FeaturePressure list{{3, 1.5}, {8, 0.25}};
    EXPECT_EQ(feature_pressure_of(list, 8), 0.25);
    EXPECT_EQ(feature_pressure_of(list, 3), 1.5);
    // A missing feature and an empty list both read as no pressure, so callers need no separate
    // check.
    EXPECT_EQ(feature_pressure_of(list, 4), 0.0);
    EXPECT_EQ(feature_pressure_of({}, 0), 0.0);
}

}  // namespace
}  // namespace ornavex
