/*
 * Works out the table cell and value a lookup gives for a row's codes, and sums a leaf's linear
 * terms for one row; it also sizes a grower's lists and moves them into the finished tree.
 * Feature-major and row-major matrices differ only in the row reader handed to
 * linear_terms_on_codes, so both add the same terms in the same order. A lookup value goes through
 * cat_lookup_cell, which picks the coarse or the category cell and gives none where the default
 * applies. The functions share no state beyond the tree or lookup they are passed.
 */
#include "tree/decision_tree.h"

#include <algorithm>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "tree/predict/code_rows.h"

namespace ornavex {

NodeArrays node_arrays_with_capacity(std::size_t nodes) {
    NodeArrays a;
    const std::size_t pair_slots = checked_mul_size(nodes, 2);
#define ORNAVEX_NODE_ARRAYS_node(name, type, init) a.name.reserve(nodes);
// Expands to nothing because NodeArrays has no linear-term members, so naming one here would not
// compile.
#define ORNAVEX_NODE_ARRAYS_linear_term(name, type, init)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_NODE_ARRAYS_##group(name, type, init)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_NODE_ARRAYS_linear_term
#undef ORNAVEX_NODE_ARRAYS_node
    // The oblique lists belong to the node group, so the expansion above gave them room for one
    // entry per node; they take two.
    a.oblique_features.reserve(pair_slots);
    a.oblique_weights.reserve(pair_slots);
    return a;
}

DecisionTree tree_from_node_arrays(NodeArrays&& nodes) {
    DecisionTree t;
#define ORNAVEX_NODE_ARRAYS_node(name, type, init) t.name = std::move(nodes.name);
// Linear-term fields are not touched and keep the initialisers of DecisionTree.
#define ORNAVEX_NODE_ARRAYS_linear_term(name, type, init)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_NODE_ARRAYS_##group(name, type, init)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_NODE_ARRAYS_linear_term
#undef ORNAVEX_NODE_ARRAYS_node
    return t;
}

namespace {

// Reduces a hashed cell into a table of `size` entries.
uint64_t hashed_cell(uint64_t h, std::size_t size) {
    // An empty table is treated as one cell, which avoids a modulo by 0; cat_lookup_cell then
    // rejects cell 0 as beyond the table.
    const uint64_t m = std::max<uint64_t>(size, 1);
    return h >= m ? h % m : h;
}

uint64_t coarse_cell(const CatLookup& c, const std::array<uint16_t, 3>& codes) {
    const uint64_t q1 = coarse_bucket(codes[0], c.n_coarse_bins, c.coarse_codes);
    if (!lookup_uses_feature2(c)) return q1;
    const uint64_t q2 = coarse_bucket(codes[1], c.n_coarse_bins, c.coarse_codes);
    // A stride of 0 means rows as wide as the coarse bins. With 8 bins, stride 0 and coarse
    // buckets 3 and 6, the cell is 3 * 8 + 6 = 30.
    const uint64_t stride = c.pair_stride != 0 ? c.pair_stride : c.n_coarse_bins;
    // Saturating, because a wrapped product could land on a valid cell of another code pair; the
    // saturated value lies beyond the table and gives the default.
    return sat_add_u64(sat_mul_u64(q1, stride), q2);
}

// A pair or quadratic term's code as a number: a present code as itself, a missing one as the
// code the leaf's slot on `feature` reads it at (none without one).
std::optional<double> term_code(const DecisionTree& t, uint64_t leaf, uint16_t code, uint64_t feature) {
    if (code != kMissingBin) return static_cast<double>(code);
    return ramp_missing_code(t, leaf, feature);
}

// As term_code for a code the row may not hold (none then).
std::optional<double> term_code(const DecisionTree& t, uint64_t leaf, std::optional<uint16_t> code,
                                uint64_t feature) {
    if (!code) return std::nullopt;
    return term_code(t, leaf, *code, feature);
}

// The pair term of a row missing one of its codes or both; kept out of line, as the walks of rows
// without missing codes never take it.
[[gnu::noinline, gnu::cold]] double pair_term_with_missing(const DecisionTree& t, uint64_t leaf, uint16_t ca,
                                                          uint16_t cb, uint32_t fa, uint32_t fb) {
    const auto va = term_code(t, leaf, ca, fa);
    const auto vb = term_code(t, leaf, cb, fb);
    // Multiplied in the same order as the pair term without missing codes, so rounding does not
    // depend on the path taken.
    return va && vb ? *vb * (*va * t.leaf_pair_slopes[leaf]) : 0.0;
}

// Terms are accumulated ramp slots first, then the pair term, then the quadratic terms, each
// in slot order, into one sum that starts at 0.0.
template <class Row>
double linear_terms_on_codes(const DecisionTree& t, uint64_t i, const Row& row) {
    double sum = 0.0;
    const uint64_t k = t.ramp_k;
    // Only the feature list is checked for the whole block; tree_entry checks the slopes one by
    // one, so a nonempty slope list that is too short fails its check.
    if (!t.ramp_slopes.empty() && k > 0 && node_slots_fit(t.ramp_features.size(), i, k)) {
        for (uint64_t s = i * k; s < i * k + k; ++s) {
            const uint32_t f = t.ramp_features[s];
            // Skips rather than stops, since a used slot may follow an empty one.
            if (f == kNoFeature) continue;
            const auto code = row.find(f);
            if (!code) continue;
            if (*code != kMissingBin) {
                sum += static_cast<double>(*code) * tree_entry(t.ramp_slopes, s);
            } else if (s < t.ramp_missing_codes.size()) {
                // Each slot reads its own entry here, while ramp_missing_code gives the first
                // slot's entry to the pair and quadratic terms.
                sum += t.ramp_missing_codes[s] * tree_entry(t.ramp_slopes, s);
            }
        }
    }
    if (i < t.leaf_pair_slopes.size() && 2 * i + 1 < t.leaf_pair_features.size()) {
        const uint32_t fa = t.leaf_pair_features[2 * i];
        const uint32_t fb = t.leaf_pair_features[2 * i + 1];
        if (fa != kNoFeature && fb != kNoFeature) {
            const auto ca = row.find(fa);
            const auto cb = row.find(fb);
            if (!ca || !cb) return sum;
            if (*ca != kMissingBin && *cb != kMissingBin) {
                sum += static_cast<double>(*cb) * (static_cast<double>(*ca) * t.leaf_pair_slopes[i]);
            } else {
                sum += pair_term_with_missing(t, i, *ca, *cb, fa, fb);
            }
        }
    }
    const uint64_t q = t.quad_n_interactions;
    if (!t.quad_slopes.empty() && q > 0 && node_slots_fit(t.quad_slopes.size(), i, q)) {
        for (uint64_t j = 0; j < q; ++j) {
            // The pairs are shared by all leaves and indexed by j alone; the slopes are per leaf.
            // With q = 3, leaf 2 and j = 1 use pair 1 and slope 2 * 3 + 1 = 7.
            const QuadPair pair = tree_entry(t.quad_pairs, j);
            const auto cp = term_code(t, i, row.find(pair.first), pair.first);
            const auto cq = term_code(t, i, row.find(pair.second), pair.second);
            if (cp && cq) sum += *cq * (*cp * t.quad_slopes[i * q + j]);
        }
    }
    return sum;
}

// A 64-bit mix of up to three 16-bit codes: every code moves every bit, so no two code tuples
// share cells by a rule of the codes' sum.
uint64_t mixed_code_hash(uint64_t x1, uint64_t x2, uint64_t x3) {
    // The three 16-bit codes occupy separate bits, and each step below can be inverted, so
    // different tuples keep different 64-bit hashes; they can share a cell only once hashed_cell
    // reduces them.
    uint64_t h = (x1 << 32) | (x2 << 16) | x3;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::optional<double> ramp_missing_code(const DecisionTree& tree, uint64_t leaf, uint64_t feature) {
    const uint64_t k = tree.ramp_k;
    if (k == 0 || !node_slots_fit(tree.ramp_features.size(), leaf, k)) return std::nullopt;
    for (uint64_t s = leaf * k; s < leaf * k + k; ++s) {
        if (tree.ramp_features[s] != feature) continue;
        if (s < tree.ramp_missing_codes.size()) return tree.ramp_missing_codes[s];
        // The first slot naming the feature settles the answer, even when it has no entry; later
        // slots are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

uint64_t coarse_bucket(uint16_t code, uint64_t c, uint64_t codes) {
    if (c == 0) return 0;
    // The product is taken in 128 bits because a large c could overflow 64. Code 100 with c = 8
    // and codes = 0 gives 800 / 256, so cell 3.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(code) * c / (codes == 0 ? 256 : codes);
    // Compared before narrowing, so a code at or above `codes` lands in the last cell: code 300 of
    // 256 with c = 8 scales to 9 and gives 7.
    return scaled < c - 1 ? static_cast<uint64_t>(scaled) : c - 1;
}

uint64_t category_lookup_cell(const CategoryLayout& c, const std::array<uint16_t, 3>& codes) {
    const uint64_t x1 = codes[0], x2 = codes[1], x3 = codes[2];
    if (c.feature2 == kNoFeature) return x1;
    if (c.feature3 == kNoFeature) {
        // With pair_stride 10, codes 3 and 4 give cell 34. n_cells matters only to the hashed
        // layouts.
        if (c.pair_stride != 0) return sat_add_u64(sat_mul_u64(x1, c.pair_stride), x2);
        return hashed_cell(c.mixed_hash ? mixed_code_hash(x1, x2, 0) : x1 * 257 + x2, c.n_cells);
    }
    // Both strides are needed; one alone falls through to the hash. With strides 10 and 5, codes
    // 3, 4, 2 give 34 * 5 + 2 = 172.
    if (c.pair_stride != 0 && c.triple_stride != 0) {
        const uint64_t row = sat_add_u64(sat_mul_u64(x1, c.pair_stride), x2);
        return sat_add_u64(sat_mul_u64(row, c.triple_stride), x3);
    }
    return hashed_cell(c.mixed_hash ? mixed_code_hash(x1, x2, x3) : x1 * 257 + x2 * 17 + x3, c.n_cells);
}

uint64_t category_lookup_cell(const CatLookup& c, const std::array<uint16_t, 3>& codes) {
    // The table's own size is the modulus of a hashed layout, so a table must have as many entries
    // as the n_cells its cells were computed with, or codes would read other cells.
    return category_lookup_cell(CategoryLayout{.feature2 = c.feature2,
                                               .feature3 = lookup_uses_feature3(c) ? c.feature3 : kNoFeature,
                                               .n_cells = c.bin_values.size(),
                                               .pair_stride = c.pair_stride,
                                               .triple_stride = c.triple_stride,
                                               .mixed_hash = c.mixed_hash},
                                codes);
}

std::optional<uint64_t> cat_lookup_cell(const CatLookup& lookup, const std::array<uint16_t, 3>& codes) {
    // Tested before any cell is computed, because the missing marker is itself a 16-bit code and
    // could hash to a valid cell.
    const bool missing = codes[0] == kMissingBin || (lookup_uses_feature2(lookup) && codes[1] == kMissingBin) ||
                         (lookup_uses_feature3(lookup) && codes[2] == kMissingBin);
    if (missing) return std::nullopt;
    const uint64_t cell = lookup.is_numeric ? coarse_cell(lookup, codes) : category_lookup_cell(lookup, codes);
    if (cell >= lookup.bin_values.size()) return std::nullopt;
    return cell;
}

double cat_lookup_value(const CatLookup& lookup, const std::array<uint16_t, 3>& codes) {
    const std::optional<uint64_t> cell = cat_lookup_cell(lookup, codes);
    return cell ? lookup.bin_values[*cell] : lookup.default_value;
}

double leaf_linear_terms(const DecisionTree& tree, uint32_t leaf, std::span<const uint16_t> bins,
                         uint64_t n_rows, uint64_t row) {
    // A row past the end must stop here, since in a feature-major matrix its offset could fall in
    // the next feature's codes.
    if (row >= n_rows) return 0.0;
    return linear_terms_on_codes(tree, leaf, FeatureMajorRow(bins, n_rows, row));
}

// Ramp and pair slopes are not looked at, so true does not promise a sum other than 0.
bool leaf_has_linear_terms(const DecisionTree& tree, uint32_t leaf) {
    const auto any_feature = [](std::span<const uint32_t> slots) {
        return std::any_of(slots.begin(), slots.end(), [](uint32_t f) { return f != kNoFeature; });
    };
    const uint64_t k = tree.ramp_k;
    if (!tree.ramp_slopes.empty() && k > 0 && node_slots_fit(tree.ramp_features.size(), leaf, k) &&
        any_feature(std::span(tree.ramp_features).subspan(leaf * k, k))) {
        return true;
    }
    if (node_slots_fit(tree.leaf_pair_features.size(), leaf, 2) &&
        any_feature(std::span(tree.leaf_pair_features).subspan(2 * uint64_t{leaf}, 2))) {
        return true;
    }
    // Judged by slopes, because the pair list is common to the whole tree and says nothing about
    // this leaf.
    const uint64_t q = tree.quad_n_interactions;
    if (q == 0 || !node_slots_fit(tree.quad_slopes.size(), leaf, q)) return false;
    const std::span<const double> quad = std::span(tree.quad_slopes).subspan(leaf * q, q);
    return std::any_of(quad.begin(), quad.end(), [](double v) { return v != 0.0; });
}

double leaf_linear_terms_row_major(const DecisionTree& tree, uint32_t leaf, std::span<const uint16_t> bins,
                                   uint64_t n_features, uint64_t row) {
    const RowMajorRow codes(bins, n_features, row);
    if (!codes.inside()) return 0.0;
    return linear_terms_on_codes(tree, leaf, codes);
}

}  // namespace ornavex
