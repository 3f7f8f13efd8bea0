// Shared pieces of the grower tests: whole-tree comparison, node depths, and a small matrix
// whose gradients carry a known signal.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "helpers/failure.h"
#include "tree/decision_tree.h"
#include "tree/algorithms/split_gain.h"
#include "split_fixtures.h"

namespace ornavex::grow_test {

// Bit-for-bit equality of two doubles (NaN equal to the same NaN).
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit-for-bit equality of field values: doubles and floats by their bits, containers entry by
// entry, lookup tables field by field, anything else by ==.
inline bool same_value(double a, double b) { return same_bits(a, b); }
inline bool same_value(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_value(const CatLookup& a, const CatLookup& b);
template <class T>
bool same_value(const std::optional<T>& a, const std::optional<T>& b);
template <class T, class U>
bool same_value(const std::pair<T, U>& a, const std::pair<T, U>& b);
template <class T>
bool same_value(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool same_value(const T& a, const T& b) {
    return a == b;
}
template <class T>
bool same_value(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}
template <class T, class U>
bool same_value(const std::pair<T, U>& a, const std::pair<T, U>& b) {
    return same_value(a.first, b.first) && same_value(a.second, b.second);
}
template <class T>
bool same_value(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
    }
    return true;
}
inline bool same_value(const CatLookup& a, const CatLookup& b) {
    bool same = true;
#define ORNAVEX_FIELD(name, type, init) same = same && same_value(a.name, b.name);
#include "tree/cat_lookup_fields.def"
#undef ORNAVEX_FIELD
    return same;
}

// Where two lists first differ: an entry index, or "length" when one is a prefix of the other.
template <class T>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (!same_value(a[i], b[i])) return "entry " + std::to_string(i);
    }
    return "length " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}
template <class T>
std::string first_difference(const T&, const T&) {
    return "value";
}

// Every field of the tree record (node lists, lookup tables, categorical-pair splits and the
// leaf linear terms), compared bit for bit.
inline void expect_same_tree(const DecisionTree& a, const DecisionTree& b, const std::string& what) {
    ASSERT_EQ(a.split_features.size(), b.split_features.size()) << what;
#define ORNAVEX_FIELD(name, type, init, group)                                         \
    EXPECT_TRUE(same_value(a.name, b.name)) << what << ": " #name " differs at " \
                                            << first_difference(a.name, b.name);
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
}

// Depth of every node (root 0), read from the child links.
inline std::vector<uint64_t> node_depths(const DecisionTree& t) {
    std::vector<uint64_t> depth(t.split_features.size(), 0);
    for (std::size_t i = 0; i < t.split_features.size(); ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        depth[t.left_children[i]] = depth[i] + 1;
        depth[t.right_children[i]] = depth[i] + 1;
    }
    return depth;
}

// Gradients whose mean depends on the codes of the first two features, plus noise.
inline split_test::GradHess signal_grad_hess(const BinnedData& b, uint64_t seed, double noise = 1.0) {
    split_test::GradHess gh = split_test::random_grad_hess(b.n_rows, seed);
    for (uint64_t r = 0; r < b.n_rows; ++r) {
        const double c0 = b.bin_indices[r] == kMissingBin ? 0.0 : b.bin_indices[r];
        const double c1 = b.n_features > 1 && b.bin_indices[b.n_rows + r] != kMissingBin ? b.bin_indices[b.n_rows + r]
                                                                                         : 0.0;
        gh.grad[r] = noise * gh.grad[r] + 0.4 * c0 - 0.3 * (c1 > 3 ? 1.0 : 0.0) * c0 - 0.8;
    }
    return gh;
}

struct RefSplit {
    double gain = -std::numeric_limits<double>::infinity();
    uint16_t bin = 0;
};

// The split scan on one numeric feature without missing codes, written out: every threshold
// whose bin holds hessian and whose sides reach `mcw` gets the plain second-order gain; each
// is then settled against the next one (0.75 of itself plus 0.25 of the smaller of the two
// when the next gain is positive, else 0.75 of itself; the last one 0.92 of itself) and the
// first largest settled gain wins.
inline RefSplit scan_reference(const BinnedData& b, const split_test::GradHess& gh, const std::vector<uint32_t>& rows,
                               uint32_t f, double g, double h, double lambda, double l1, double gamma, double mcw) {
    const double sg = soft_threshold(g, l1);
    std::vector<RefSplit> raw;
    for (uint16_t bin = 0; std::size_t{bin} + 1 < b.bin_edges[f].size(); ++bin) {
        double gl = 0.0, hl = 0.0, h_bin = 0.0;
        for (uint32_t r : rows) {
            const uint16_t code = b.bin_indices[f * b.n_rows + r];
            if (code == bin) h_bin += gh.hess[r];
            if (code > bin) continue;
            gl += gh.grad[r];
            hl += gh.hess[r];
        }
        if (h_bin == 0.0 || hl < mcw || h - hl < mcw) continue;
        const double sl = soft_threshold(gl, l1);
        const double sr = soft_threshold(g - gl, l1);
        raw.push_back(
            {0.5 * (sl * sl / (hl + lambda) + sr * sr / (h - hl + lambda) - sg * sg / (h + lambda)) - gamma, bin});
    }
    RefSplit best;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const double gain = raw[i].gain;
        double settled = gain;
        if (i + 1 == raw.size()) {
            if (gain > 0.0) settled = 0.92 * gain;
        } else if (gain > 0.0) {
            const double next = raw[i + 1].gain;
            settled = next > 0.0 ? 0.75 * gain + 0.25 * std::min(next, gain) : 0.75 * gain;
        }
        if (settled > best.gain) best = {settled, raw[i].bin};
    }
    return best;
}

// Runs `body` and expects an internal failure whose text contains `part`.
inline void expect_internal_failure(const std::function<void()>& body, const std::string& part,
                                    const std::string& what) {
    try {
        body();
        ADD_FAILURE() << what << ": no failure";
    } catch (const InternalFailure& e) {
        EXPECT_NE(e.text.find(part), std::string::npos) << what << ": " << e.text;
    }
}

}  // namespace ornavex::grow_test
