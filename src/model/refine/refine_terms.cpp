/*
 * Turns the model's settings and the binned rows into a description of the terms to refit, then
 * fits a leaf's value and slopes against that description. Control runs from refine_terms, with
 * keep_scaled_codes as an optional speed-up, through lay_out_refine_slots to missed_slots and
 * fit_refine_leaf. The layout has to come before the last two, because in ramp mode they read a
 * node's features from the tree's own slots. Slopes are solved on codes divided by the feature's
 * bin count and handed back per unit of bin code, so anything crossing that border is rescaled.
 * The trees are changed by the layout step alone; a fit comes back as a LeafRefit.
 */
#include "model/refine/refine_terms.h"

#include <algorithm>
#include <cmath>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/format.h"
#include "model/row_kernels.h"
#include "model/setting_choices.h"
#include "tree/node_ancestors.h"
#include "tree/predict/code_rows.h"
#include "tree/refit/leaf_outputs.h"
#include "tree/refit/shrinkage.h"

namespace ornavex {

namespace {

// A feature past the end of the flag vector counts as numeric, so an empty vector means no
// categorical features.
bool is_categorical_feature(const BinnedData& binned, uint64_t f) {
    return f < binned.is_categorical.size() && binned.is_categorical[f];
}

// Lists the unordered pairs without squares: features {0, 2, 5} give (0,2), (0,5), (2,5). The
// order matters, since a quadratic slope is found by its pair's position in this list.
std::vector<QuadPair> numeric_pairs(const std::vector<uint32_t>& numeric) {
    std::vector<QuadPair> pairs;
    for (std::size_t i = 0; i < numeric.size(); ++i) {
        for (std::size_t j = i + 1; j < numeric.size(); ++j) pairs.emplace_back(numeric[i], numeric[j]);
    }
    return pairs;
}

bool multiclass_terms(const OrnavexModel& m) { return task_of(m) == Task::Multiclass; }

bool ramp_terms_on(const OrnavexModel& m) { return m.ramp && !multiclass_terms(m); }

// Quadratic terms need the linear ones beside them. When automatic interactions are on and have
// found numeric pairs, the quadratic terms stay on only below 5000 rows.
bool quadratic_terms_on(const OrnavexModel& m, const BinnedData& binned, bool linear) {
    return !multiclass_terms(m) && m.leaf_quadratic && linear &&
           (!m.auto_interactions || m.numeric_interaction_pairs.empty() || binned.n_rows < 5000);
}

// The sizes are compared first so that the loop below can read k features for each node without
// leaving the array. A tree that passes keeps its slots and slopes untouched.
bool linear_slots_match(const DecisionTree& tree, const RefineTerms& terms, std::size_t nodes) {
    if (tree.ramp_k != terms.k || tree.ramp_slopes.size() != nodes * terms.k ||
        tree.ramp_features.size() != nodes * terms.k) {
        return false;
    }
    for (std::size_t n = 0; n < nodes; ++n) {
        if (!std::equal(terms.numeric.begin(), terms.numeric.end(), tree.ramp_features.begin() + n * terms.k)) {
            return false;
        }
    }
    return true;
}

// A node's old slopes moved into its new slots, so that the node's output stays as it was: each
// to the slot at the same place when that names the same feature, else to the first that does
// (`new_features` holds k per node), along with the code it reads a missing value at, where the
// tree holds those (`missing_codes` is then as long as `slopes`). Returns whether a slope other
// than 0 found no slot that names its feature and was dropped.
bool carry_node_slopes(const DecisionTree& tree, std::size_t node, std::span<const uint32_t> new_features,
                       std::size_t k, std::vector<double>& slopes, std::vector<double>& missing_codes) {
    const std::size_t old_k = tree.ramp_k;
    if (old_k == 0 || !node_slots_fit(tree.ramp_features.size(), node, old_k)) return false;
    const std::span<const uint32_t> slots = new_features.subspan(node * k, k);
    bool dropped = false;
    for (std::size_t i = 0; i < old_k; ++i) {
        const uint32_t f = tree.ramp_features[node * old_k + i];
        const double slope = entry_or_zero(tree.ramp_slopes, node * old_k + i);
        // An empty slot or a zero slope adds nothing to the output, so losing it does not count as
        // a drop and its missing code is not carried over.
        if (f == kNoFeature || slope == 0.0) continue;
        std::size_t at = i;
        // The same position is tried first because a node may name one feature in several slots;
        // going straight to the search would pile their slopes onto the first. The search covers k
        // slots, so a result of k means the feature was not found.
        if (at >= k || slots[at] != f) at = static_cast<std::size_t>(std::find(slots.begin(), slots.end(), f) - slots.begin());
        if (at == k) {
            dropped = true;
            continue;
        }
        // Slopes are added, not assigned, since two old slots of one feature may land in the same
        // new slot: 0.2 and 0.3 become 0.5, which gives the same output for a present code.
        slopes[node * k + at] += slope;
        if (!missing_codes.empty()) missing_codes[node * k + at] = entry_or_zero(tree.ramp_missing_codes, node * old_k + i);
    }
    return dropped;
}

// The tree takes `features` (k per node) as its slots, each node keeping its slopes where they
// find a slot; returns the nodes that dropped one.
std::vector<std::size_t> lay_out_slots(DecisionTree& tree, std::vector<uint32_t>&& features, std::size_t k,
                                       std::size_t nodes) {
    std::vector<double> slopes(features.size(), 0.0);
    // A tree without stored missing codes stays without them; the empty vector tells
    // carry_node_slopes to skip that part.
    std::vector<double> missing_codes(tree.ramp_missing_codes.empty() ? 0 : features.size(), 0.0);
    std::vector<std::size_t> dropped;
    for (std::size_t n = 0; n < nodes; ++n) {
        if (carry_node_slopes(tree, n, features, k, slopes, missing_codes)) dropped.push_back(n);
    }
    // The tree is overwritten only after the loop, because carry_node_slopes still reads the old
    // k, features and slopes of later nodes.
    tree.ramp_k = k;
    tree.ramp_features = std::move(features);
    tree.ramp_slopes = std::move(slopes);
    tree.ramp_missing_codes = std::move(missing_codes);
    return dropped;
}

// Gives each node the same list, the numeric features in increasing order, so that slot s names
// terms.numeric[s] throughout the tree. The linear branches of leaf_terms and missed_slots rely on
// this.
std::vector<std::size_t> lay_out_linear(DecisionTree& tree, const RefineTerms& terms, std::size_t nodes) {
    std::vector<uint32_t> features(checked_mul_size(nodes, terms.k));
    for (std::size_t n = 0; n < nodes; ++n) {
        std::copy(terms.numeric.begin(), terms.numeric.end(), features.begin() + static_cast<std::ptrdiff_t>(n * terms.k));
    }
    return lay_out_slots(tree, std::move(features), terms.k, nodes);
}

// A tree that already holds k slopes per node is left as it is and reports no dropped slope.
// Otherwise a node's slots are named after the splits above it, so the features differ from node
// to node.
std::vector<std::size_t> lay_out_ramp(DecisionTree& tree, std::size_t k, std::size_t nodes) {
    if (tree.ramp_slopes.size() == checked_mul_size(nodes, k)) return {};
    return lay_out_slots(tree, ancestor_split_features(tree, k), k, nodes);
}

void lay_out_quadratic(DecisionTree& tree, const RefineTerms& terms, std::size_t nodes) {
    const std::size_t q = terms.quad_pairs.size();
    // Stored slopes are tied to pair positions, so a changed pair list makes them meaningless and
    // they are cleared. With an unchanged list the resize below keeps them and fills new entries
    // with 0.
    if (tree.quad_pairs != terms.quad_pairs || tree.quad_n_interactions != q) tree.quad_slopes.clear();
    tree.quad_pairs = terms.quad_pairs;
    tree.quad_n_interactions = q;
    tree.quad_slopes.resize(checked_mul_size(nodes, q), 0.0);
}

// Brings codes of features with different bin counts to a similar scale, so that one ridge suits
// them all: code 3 of a feature with 12 edges becomes 0.25. A missing or absent code reads as 0
// and so adds nothing to the sums of the fit.
double scaled_code(const RefineTerms& terms, const FeatureMajorRow& row, uint64_t f) {
    const auto code = row.find(f);
    if (!code || *code == kMissingBin) return 0.0;
    return static_cast<double>(*code) / terms.bin_counts[f];
}

// The slot is kept beside the feature because leaf_terms may skip slots: term i of the fit need
// not be slot i of the node, and results must be written back by slot.
struct Term {
    uint64_t feature;
    std::size_t slot;
};

std::vector<Term> leaf_terms(const RefineTerms& terms, const DecisionTree& tree, const BinnedData& binned,
                             uint32_t leaf) {
    std::vector<Term> out;
    const bool lookup = leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf].has_value();
    if (lookup || terms.mode == TermMode::None) return out;
    for (std::size_t s = 0; s < terms.k; ++s) {
        if (terms.mode == TermMode::Linear) {
            out.push_back({terms.numeric[s], s});
            continue;
        }
        const std::size_t at = static_cast<std::size_t>(leaf) * terms.k + s;
        // The index grows with s, so once one slot lies past the array the later ones do too.
        if (at >= tree.ramp_features.size()) break;
        const uint32_t f = tree.ramp_features[at];
        // Ramp slots take their names from splits, which may be empty or on a categorical feature;
        // a slope along category codes would have no meaning, so those slots keep a slope of 0.
        if (f != kNoFeature && f < terms.bin_counts.size() && !is_categorical_feature(binned, f)) out.push_back({f, s});
    }
    return out;
}

// The feature of `node`'s ramp slot s (k per node), or kNoFeature.
uint32_t ramp_slot_feature(const DecisionTree& tree, std::size_t k, std::size_t node, std::size_t s) {
    const std::size_t at = node * k + s;
    return at < tree.ramp_features.size() ? tree.ramp_features[at] : kNoFeature;
}

// Without a recorded flag the answer is yes, which costs a scan of the column but cannot overlook
// a missing value. A feature outside the data has no column to scan.
bool may_miss(const BinnedData& binned, uint32_t f) {
    if (f >= binned.n_features) return false;
    return f >= binned.feature_has_missing.size() || binned.feature_has_missing[f];
}

// Minimises g*v + (h + lambda)*v*v/2 + l1*|v|. With g = -6, h = 2, lambda = 1 and l1 = 1.5 the
// plain step is 2, the threshold 0.5 and the result 1.5; a gradient sum no larger than l1 in size
// gives 0.
double soft_threshold_value(double g, double h, double lambda, double l1) {
    const double v = -g / (h + lambda);
    if (!(l1 > 0.0)) return v;
    const double t = l1 / (h + lambda);
    if (v > t) return v - t;
    if (v < -t) return v + t;
    return 0.0;
}

// A missing value no training row of weight in the leaf held is read at the mean of the scaled
// codes the slot's slope is centred on, so that such a row is served the leaf's value along the
// feature rather than the slope's far end at code 0; a slot whose leaf held one keeps its code.
void set_missing_code(LeafRefit& fit, const RefineTerms& terms, const Term& term, double mean_scaled_code,
                      std::span<const uint8_t> missed) {
    // A slot beyond the flags counts as not missed, so an empty span sets a code for each fitted
    // slot.
    if (term.slot < missed.size() && missed[term.slot] != 0) return;
    // Multiplying by the bin count undoes the scaling: a mean of 0.25 over 12 bins is stored as
    // code 3, which may also be fractional.
    fit.missing_codes[term.slot] = mean_scaled_code * terms.bin_counts[term.feature];
}

// Weighted ridge regression on one feature, from sums gathered in a single pass. Take scaled codes
// 0 and 1 with h = 1, g = 1 and -1, and no penalties: the mean is 0.5, d is 0.5, beta is 2 and the
// value -1. The leaf then gives -1 and +1, the Newton step of each row.
void fit_one_term(LeafRefit& fit, const RefineTerms& terms, const Term& term, const BinnedData& binned,
                  std::span<const uint32_t> used, std::span<const double> g, std::span<const double> h, double G,
                  double H, double v, std::span<const uint8_t> missed) {
    double sxh = 0.0, sxg = 0.0, sxxh = 0.0;
    for (const uint32_t r : used) {
        const double x = scaled_code(terms, FeatureMajorRow(binned.bin_indices, binned.n_rows, r), term.feature);
        sxh += h[r] * x;
        sxg += g[r] * x;
        sxxh += h[r] * x * x;
    }
    const double mean = sxh / H;
    const double d = sxxh - sxh * mean + terms.ridge;
    // When the used rows share one code and the ridge is 0, d vanishes up to rounding; the slope
    // then stays 0 and the leaf keeps its constant value.
    const double beta = d > 1e-12 ? -(sxg - G * mean) / d : 0.0;
    fit.ramp[term.slot] = beta / terms.bin_counts[term.feature];
    // Moves the constant to code 0, so that the output at the mean code is still v.
    fit.value = v - mean * beta;
    set_missing_code(fit, terms, term, mean, missed);
}

// The same centred regression for p terms at once, through a p x p system. Entries 0 to m-1 are
// the ramp terms and the rest the quadratic pairs, in vectors and matrix alike. Building the
// matrix costs p * p steps per used row, which is why the term count is limited before training.
void fit_many_terms(LeafRefit& fit, const RefineTerms& terms, const std::vector<Term>& t, const BinnedData& binned,
                    std::size_t leaf_rows, std::span<const uint32_t> used, std::span<const double> g,
                    std::span<const double> h, double G, double H, double v, std::span<const uint8_t> missed) {
    const std::size_t m = t.size();
    const std::size_t p = m + terms.quad_pairs.size();
    std::vector<double> b(p, 0.0), c(p, 0.0), a(checked_mul_size(p, p), 0.0), z(p);
    for (const uint32_t r : used) {
        const FeatureMajorRow row(binned.bin_indices, binned.n_rows, r);
        if (terms.scaled_rows.empty()) {
            for (std::size_t i = 0; i < m; ++i) z[i] = scaled_code(terms, row, t[i].feature);
        } else {
            // The copy is filled in linear mode alone, where slot i is numeric feature i, so the
            // slot serves directly as the column.
            for (std::size_t i = 0; i < m; ++i) z[i] = terms.scaled_rows[r * terms.k + t[i].slot];
        }
        for (std::size_t q = 0; q < terms.quad_pairs.size(); ++q) {
            const auto [fa, fb] = terms.quad_pairs[q];
            // A pair's product is 0 when either feature is missing.
            z[m + q] = scaled_code(terms, row, fa) * scaled_code(terms, row, fb);
        }
        for (std::size_t i = 0; i < p; ++i) {
            b[i] += g[r] * z[i];
            c[i] += h[r] * z[i];
            for (std::size_t j = 0; j < p; ++j) a[i * p + j] += h[r] * z[i] * z[j];
        }
    }
    std::vector<double> mu(p), rhs(p);
    for (std::size_t i = 0; i < p; ++i) {
        mu[i] = c[i] / H;
        // Taking off mu * G centres the terms without a second pass over the rows; the matrix gets
        // the matching correction below.
        rhs[i] = -(b[i] - mu[i] * G);
    }
    // The ridge grows when a leaf has fewer rows than terms: 30 terms on 10 rows triple it, while
    // 5 terms on 10 rows leave it as set. The caller has already turned away leaf_rows = 0.
    const double diagonal = terms.ridge * std::max(static_cast<double>(p) / static_cast<double>(leaf_rows), 1.0);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) a[i * p + j] -= c[i] * mu[j];
        a[i * p + i] += diagonal;
    }
    // Should the slopes come back as zeros, the centre is 0 as well and the leaf falls back to the
    // plain value v.
    const std::vector<double> beta = solve_spd_or_zeros(p, a, rhs);
    double centre = 0.0;
    for (std::size_t i = 0; i < p; ++i) centre += beta[i] * mu[i];
    for (std::size_t i = 0; i < m; ++i) {
        fit.ramp[t[i].slot] = beta[i] / terms.bin_counts[t[i].feature];
        set_missing_code(fit, terms, t[i], mu[i], missed);
    }
    for (std::size_t q = 0; q < terms.quad_pairs.size(); ++q) {
        const auto [fa, fb] = terms.quad_pairs[q];
        // The term was a product of two scaled codes, so both bin counts are divided out to get a
        // slope per product of raw codes.
        fit.quad[q] = beta[m + q] / (terms.bin_counts[fa] * terms.bin_counts[fb]);
    }
    fit.value = v - centre;
}

}  // namespace

// Linear mode wins over ramp mode. With no numeric feature, or with the linear terms left out, a
// model that has ramps on falls through to ramp mode, and otherwise no slopes are refitted.
RefineTerms refine_terms(const OrnavexModel& m, const BinnedData& binned, LinearTerms linear_terms) {
    const bool linear = m.leaf_linear && linear_terms == LinearTerms::AsSet;
    RefineTerms terms{.ridge = m.ramp_lambda, .lambda = m.lambda_reg, .l1 = m.l1_reg};
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        if (!is_categorical_feature(binned, f)) terms.numeric.push_back(static_cast<uint32_t>(f));
    }
    terms.bin_counts.resize(binned.n_features);
    for (uint64_t f = 0; f < binned.n_features; ++f) {
        const std::size_t edges = f < binned.bin_edges.size() ? binned.bin_edges[f].size() : 0;
        // The counts are used as divisors, so a feature without edges gets 1.
        terms.bin_counts[f] = static_cast<double>(std::max<std::size_t>(edges, 1));
    }
    if (linear && !terms.numeric.empty()) {
        terms.mode = TermMode::Linear;
        terms.k = terms.numeric.size();
    } else if (ramp_terms_on(m)) {
        terms.mode = TermMode::Ramp;
        terms.k = m.ramp_k;
    }
    if (quadratic_terms_on(m, binned, linear)) terms.quad_pairs = numeric_pairs(terms.numeric);
    if (multiclass_terms(m)) terms.slope_rule = SlopeRule::TwoRowsPerTerm;
    return terms;
}

// Repeats the mode choice of refine_terms on counts alone, so that an excessive setting is refused
// before the pair list is built. A change to the choice in one has to be made in the other.
void check_refine_term_count(const OrnavexModel& m, const BinnedData& binned) {
    if (m.n_refine == 0 && m.n_leaf_splits == 0) return;
    std::size_t numeric = 0;
    for (uint64_t f = 0; f < binned.n_features; ++f) numeric += is_categorical_feature(binned, f) ? 0 : 1;
    std::size_t k = 0;
    if (m.leaf_linear && numeric > 0) {
        k = numeric;
    } else if (ramp_terms_on(m)) {
        k = m.ramp_k;
    }
    const bool quadratic = quadratic_terms_on(m, binned, m.leaf_linear);
    // Counts n * (n - 1) / 2 pairs, with a guard that keeps n = 0 from wrapping. With linear and
    // quadratic terms, 90 numeric features make 90 + 4005 = 4095 terms and pass, while 91 make
    // 4186 and are refused. Saturation keeps a huge product above the limit.
    const std::size_t pairs = quadratic ? sat_mul_u64(numeric, numeric - (numeric > 0 ? 1 : 0)) / 2 : 0;
    const uint64_t terms = sat_add_u64(k, pairs);
    if (terms > kMaxLeafTerms) {
        throw_value_error(format_text("the refinement passes would fit {} terms per leaf, more than {}; use fewer "
                                      "numeric features, no `leaf_quadratic` or a smaller `ramp_k`",
                                      terms, kMaxLeafTerms));
    }
}

void keep_scaled_codes(RefineTerms& terms, const BinnedData& binned, std::size_t budget_bytes) {
    const std::size_t k = terms.k;
    // A lone term goes through fit_one_term, which reads the bin codes itself, so a copy would go
    // unused.
    if (terms.mode != TermMode::Linear || k < 2) return;
    // Under the default budget of 536,870,912 bytes, a million rows with 50 features need 400
    // million bytes and are copied; with 100 features they are not, and scaled_rows stays empty,
    // which the fit takes as the sign to read the codes.
    if (sat_mul_u64(sat_mul_u64(binned.n_rows, k), sizeof(double)) > budget_bytes) return;
    terms.scaled_rows.assign(checked_mul_size(binned.n_rows, k), 0.0);
    for_each_row(binned.n_rows, [&](std::size_t r) {
        const FeatureMajorRow row(binned.bin_indices, binned.n_rows, r);
        for (std::size_t i = 0; i < k; ++i) terms.scaled_rows[r * k + i] = scaled_code(terms, row, terms.numeric[i]);
    });
}

LeafRefit zero_refit(const RefineTerms& terms) {
    return {.ramp = std::vector<double>(terms.k, 0.0),
            .quad = std::vector<double>(terms.quad_pairs.size(), 0.0),
            .missing_codes = std::vector<std::optional<double>>(terms.k)};
}

std::vector<uint8_t> missed_slots(const RefineTerms& terms, const DecisionTree& tree, const BinnedData& binned,
                                  std::span<const uint32_t> leaves, std::span<const double> weights) {
    const std::size_t k = terms.mode == TermMode::None ? 0 : terms.k;
    const std::size_t nodes = tree.split_features.size();
    // One byte per flag, not a packed vector<bool>, lets threads write neighbouring flags without
    // a data race.
    std::vector<uint8_t> missed(checked_mul_size(nodes, k), 0);
    const std::size_t n = std::min<std::size_t>(leaves.size(), binned.n_rows);
    const auto mark = [&](std::size_t r, std::size_t s) {
        const std::size_t node = leaves[r];
        // A row past the end of the weights counts as having weight. Rows of weight 0 leave no
        // mark, so their missing values do not stop a slot from getting a mean code.
        if (node < nodes && (r >= weights.size() || weights[r] > 0.0)) missed[node * k + s] = 1;
    };
    // Each slot position writes its own entries, so the positions run side by side.
    parallel_for(k, 1, [&](std::size_t s) {
        if (terms.mode == TermMode::Linear) {
            // Every node's slot s names the same feature: one pass over its column.
            const uint32_t f = terms.numeric[s];
            // The column must lie wholly inside the code array before a span is taken. The sum is
            // widened to 64 bits so that f + 1 cannot wrap.
            if (!may_miss(binned, f) || sat_mul_u64(f + uint64_t{1}, binned.n_rows) > binned.bin_indices.size()) return;
            const std::span<const uint16_t> column = std::span(binned.bin_indices).subspan(f * binned.n_rows, n);
            for (std::size_t r = 0; r < n; ++r) {
                if (column[r] == kMissingBin) mark(r, s);
            }
            return;
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (leaves[r] >= nodes) continue;
            // In ramp mode the slot's feature depends on the node the row reached, so it is looked
            // up row by row.
            const uint32_t f = ramp_slot_feature(tree, k, leaves[r], s);
            if (!may_miss(binned, f)) continue;
            const uint64_t at = sat_add_u64(sat_mul_u64(f, binned.n_rows), r);
            if (at < binned.bin_indices.size() && binned.bin_indices[at] == kMissingBin) mark(r, s);
        }
    });
    return missed;
}

void lay_out_refine_slots(std::vector<DecisionTree>& trees, const RefineTerms& terms, const BinnedData& binned,
                          double max_delta_step) {
    for (DecisionTree& tree : trees) {
        const std::size_t nodes = tree.split_features.size();
        std::vector<std::size_t> dropped;
        if (terms.mode == TermMode::Linear && !linear_slots_match(tree, terms, nodes)) {
            dropped = lay_out_linear(tree, terms, nodes);
        }
        if (terms.mode == TermMode::Ramp) dropped = lay_out_ramp(tree, terms.k, nodes);
        if (!terms.quad_pairs.empty()) lay_out_quadratic(tree, terms, nodes);
        // Clamping waits until both slot kinds are laid out, so it works on the tree in its new
        // shape. Nodes that lost no slope give the same ramp output as before and are left alone.
        for (const std::size_t node : dropped) clamp_node_outputs(tree, binned, node, max_delta_step);
    }
}

// Sums the gradients of the used rows, takes the constant step, then decides whether the leaf has
// enough rows for slopes. The count leaf_rows is passed apart from `used`, and the row limits go
// by the former.
LeafRefit fit_refine_leaf(const RefineTerms& terms, const DecisionTree& tree, const BinnedData& binned, uint32_t leaf,
                          std::size_t leaf_rows, std::span<const uint32_t> used, std::span<const double> g,
                          std::span<const double> h, std::span<const uint8_t> missed) {
    LeafRefit fit = zero_refit(terms);
    if (leaf_rows == 0) return fit;
    const std::vector<Term> t = leaf_terms(terms, tree, binned, leaf);
    double G = 0.0, H = 0.0;
    for (const uint32_t r : used) {
        G += g[r];
        H += h[r];
    }
    // With no used rows, or with zero hessians throughout, there is nothing to divide by and the
    // zero refit is returned. The negated test also catches NaN, and the fits below rely on H
    // being positive.
    if (!(H > 0.0)) return fit;
    const double v = soft_threshold_value(G, H, terms.lambda, terms.l1);
    const std::size_t p = t.size() + terms.quad_pairs.size();
    // Set before any slope is tried, so that a leaf failing the row limits below still gets its
    // constant.
    fit.value = v;
    if (p == 0) return fit;
    if (terms.slope_rule == SlopeRule::TwoRowsPerTerm) {
        // Integer division rounds down: 3 terms need 6 rows, and 5 rows give 2, which is too few.
        if (p >= 2 && leaf_rows / 2 >= p) fit_many_terms(fit, terms, t, binned, leaf_rows, used, g, h, G, H, v, missed);
    } else if (t.size() == 1 && terms.quad_pairs.empty()) {
        fit_one_term(fit, terms, t[0], binned, used, g, h, G, H, v, missed);
    } else if (leaf_rows >= 3) {
        fit_many_terms(fit, terms, t, binned, leaf_rows, used, g, h, G, H, v, missed);
    }
    return fit;
}

}  // namespace ornavex
