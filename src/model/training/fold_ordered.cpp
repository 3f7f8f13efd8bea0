/*
 * Refits the values and leaf models of an already grown tree once per fold, each time from the
 * rows outside that fold; such a refitted copy is a track. The sums per leaf and track give the
 * node values first, and the lookups, ramps and pair terms of the leaves are then fitted around
 * those values. The resulting trees and recorded leaves are what move_fold_tracks needs to advance
 * the margins of each track, and set_mean_track_values folds track trees back into one tree.
 * Splits are never changed, so one leaf index per row serves all tracks. Per-track row data is
 * laid out as track x rows + row, node sums as node x folds + track.
 */
#include "model/training/fold_ordered.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/dense_solver.h"
#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/rng.h"
#include "helpers/saturating.h"
#include "model/row_kernels.h"
#include "tree/algorithms/cat_lookup_search.h"
#include "tree/algorithms/leaf_lookup_fit.h"
#include "tree/algorithms/split_gain.h"
#include "tree/predict/code_rows.h"
#include "tree/predict/routing.h"
#include "tree/predict/tree_adders.h"

namespace ornavex {

std::vector<uint8_t> assign_folds(uint64_t seed, std::size_t n, std::size_t n_folds) {
    // Fold ids are stored in one byte, which allows 256 of them, and zero folds would make the
    // modulo below divide by zero.
    internal_check(n_folds >= 1 && n_folds <= 256, "fold count outside 1..256");
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), uint32_t{0});
    if (n >= 2) {
        Rng fold_rng(seed);
        fold_rng.shuffle(order);
    }
    std::vector<uint8_t> fold_of_row(n);
    // Dealing the shuffled rows out in turn keeps fold sizes within one of each other: 10 rows
    // over 4 folds give 3, 3, 2 and 2. With fewer rows than folds some folds stay empty.
    for (std::size_t i = 0; i < n; ++i) fold_of_row[order[i]] = static_cast<uint8_t>(i % n_folds);
    return fold_of_row;
}

namespace {

// Rows per partial sum: fixed, so the combined sums are the same at any thread count.
constexpr std::size_t kFoldSumChunk = 4096;

// Out-of-fold sums of every (leaf, track) cell, gradients then hessians, leaf-major; and the
// in-fold ones, which only the "poisson" rise bound reads.
struct FoldLeafSums {
    std::vector<double> g{};
    std::vector<double> h{};
    std::vector<double> g_in{};
    std::vector<double> h_in{};
};

FoldLeafSums zero_fold_sums(std::size_t cells) {
    return {std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0), std::vector<double>(cells, 0.0),
            std::vector<double>(cells, 0.0)};
}

FoldLeafSums fold_leaf_sums(std::span<const uint32_t> leaves, std::span<const uint8_t> fold_ids, std::size_t n_folds,
                            std::size_t n_nodes, std::span<const double> track_gradients,
                            std::span<const double> track_hessians) {
    const std::size_t n = fold_ids.size();
    const std::size_t cells = checked_mul_size(n_nodes, n_folds);
    // Each chunk fills its own sums, so no two threads write the same cell. The memory needed
    // grows with chunks x nodes x folds.
    std::vector<FoldLeafSums> partials = parallel_chunks(n, kFoldSumChunk, [&](std::size_t begin, std::size_t end) {
        FoldLeafSums s = zero_fold_sums(cells);
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t l = leaves[i];
            const uint8_t own = fold_ids[i];
            internal_check(l < n_nodes && own < n_folds, "fold update: leaf or fold out of range");
            for (std::size_t k = 0; k < n_folds; ++k) {
                // A row feeds the fitted sums of each track but its own. With 3 folds, a row of
                // fold 1 adds to `g` of tracks 0 and 2 and to `g_in` of track 1, each time with
                // that track's own gradient.
                const bool in_fold = k == own;
                (in_fold ? s.g_in : s.g)[l * n_folds + k] += track_gradients[k * n + i];
                (in_fold ? s.h_in : s.h)[l * n_folds + k] += track_hessians[k * n + i];
            }
        }
        return s;
    });
    FoldLeafSums total = zero_fold_sums(cells);
    // Floating-point sums depend on the order of addition, so the chunks are added one after the
    // other in chunk order.
    for (const FoldLeafSums& p : partials) {
        for (std::size_t c = 0; c < cells; ++c) {
            total.g[c] += p.g[c];
            total.h[c] += p.h[c];
            total.g_in[c] += p.g_in[c];
            total.h_in[c] += p.h_in[c];
        }
    }
    return total;
}

// A split node's sums are its children's, so every node gets the value its subtree's rows give.
void add_up_split_nodes(const DecisionTree& tree, std::size_t n_folds, FoldLeafSums& sums) {
    // Walking backwards relies on children having higher indices than their parent: both children
    // are then complete before the parent adds them. The check below stops on a tree that breaks
    // this order. Only the out-of-fold sums are passed up; the in-fold ones stay at the nodes
    // where the rows were counted.
    for (std::size_t j = tree.split_features.size(); j-- > 0;) {
        if (tree.split_features[j] == kLeafFeature) continue;
        const std::size_t left = tree_entry(tree.left_children, j);
        const std::size_t right = tree_entry(tree.right_children, j);
        internal_check(left > j && right > j && right < tree.split_features.size(), "fold update: damaged tree");
        for (std::size_t k = 0; k < n_folds; ++k) {
            sums.g[j * n_folds + k] = sums.g[left * n_folds + k] + sums.g[right * n_folds + k];
            sums.h[j * n_folds + k] = sums.h[left * n_folds + k] + sums.h[right * n_folds + k];
        }
    }
}

// Every row's leaf: from the cache where it records one, else routed.
std::vector<uint32_t> rows_leaves(const DecisionTree& tree, const BinnedData& binned, std::size_t n,
                                  std::span<const uint32_t> leaf_ids) {
    // A cache of any other length is ignored as a whole, and all rows are routed through the tree.
    const bool given = leaf_ids.size() == n;
    std::vector<uint32_t> leaves(n);
    for_each_row(n, [&](std::size_t i) {
        leaves[i] = given && leaf_ids[i] != kNoCachedLeaf ? leaf_ids[i] : leaf_index_binned(tree, binned, i);
    });
    return leaves;
}

// Node j's value in track k, node-major (at j * n_folds + k). The track means become the stored
// values, so they take the L1 shrink the tree's own values would have taken.
std::vector<double> track_node_values(const FoldLeafSums& sums, double lambda, double l1_reg) {
    std::vector<double> values(sums.g.size(), 0.0);
    for (std::size_t c = 0; c < values.size(); ++c) {
        // A leaf whose rows all lie in fold k has no weight in track k and keeps the value 0.
        // Otherwise, for example, G = -6, H = 4, lambda = 1 and an L1 of 1 give 5 / 5 = 1.
        if (sums.h[c] > 1e-10 && sums.h[c] + lambda > 1e-10) {
            values[c] = -soft_threshold(sums.g[c], l1_reg) / (sums.h[c] + lambda);
        }
    }
    return values;
}

// One ramp or pair term of a leaf: its slope's slot in ramp_slopes (a ramp term, b kNoFeature)
// or leaf_pair_slopes (a pair term), its features, and the divisor of its codes.
struct LeafTerm {
    // The slot stays valid in each track because the tracks are copies of the tree the terms were
    // read from.
    std::size_t slot;
    uint32_t a;
    uint32_t b;
    double scale;
};

bool has_leaf_lookup(const DecisionTree& tree, std::size_t leaf) {
    return leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf].has_value();
}

// The ramp and pair terms of `leaf` in `tree` (none under a lookup, which replaces them).
std::vector<LeafTerm> leaf_terms(const DecisionTree& tree, const BinnedData& binned, std::size_t leaf) {
    std::vector<LeafTerm> terms;
    if (has_leaf_lookup(tree, leaf)) return terms;
    const uint64_t k = tree.ramp_k;
    // Each node owns ramp_k consecutive slots in both lists, so with ramp_k = 3 leaf 4 uses slots
    // 12 to 14. Both lists must reach that far before they are read.
    if (!tree.ramp_slopes.empty() && k > 0 && node_slots_fit(tree.ramp_features.size(), leaf, k) &&
        node_slots_fit(tree.ramp_slopes.size(), leaf, k)) {
        for (std::size_t s = leaf * k; s < leaf * k + k; ++s) {
            const uint32_t f = tree.ramp_features[s];
            if (f != kNoFeature) terms.push_back({s, f, kNoFeature, code_scale(binned, f)});
        }
    }
    if (leaf < tree.leaf_pair_slopes.size() && node_slots_fit(tree.leaf_pair_features.size(), leaf, 2)) {
        const uint32_t a = tree.leaf_pair_features[2 * leaf];
        const uint32_t b = tree.leaf_pair_features[2 * leaf + 1];
        if (a != kNoFeature && b != kNoFeature) {
            // A node has one pair slope but two pair features, so the slope's slot is the leaf
            // itself while the features sit at 2 x leaf and 2 x leaf + 1. The divisor is a product
            // because the term's position is a product of two codes.
            terms.push_back({leaf, a, b, code_scale(binned, a) * code_scale(binned, b)});
        }
    }
    return terms;
}

// A term's position for a row, as prediction reads its codes: 0 when a code is missing.
double term_position(const LeafTerm& t, const FeatureMajorRow& codes) {
    const std::optional<uint16_t> a = codes.find(t.a);
    // A row at position 0 adds nothing to the slope sums of this term, but it still counts in the
    // leaf's G and H.
    if (!a || *a == kMissingBin) return 0.0;
    double x = static_cast<double>(*a);
    if (t.b != kNoFeature) {
        const std::optional<uint16_t> b = codes.find(t.b);
        if (!b || *b == kMissingBin) return 0.0;
        x = static_cast<double>(*b) * x;
    }
    return x / t.scale;
}

// What a leaf's model reads of its rows: the row ids, their lookup cells, their term positions.
struct LeafRows {
    // Codes do not depend on the fold, so this is gathered once per leaf and shared by the refits
    // of all tracks. `cells` is filled for a leaf with a lookup and `positions` for one with
    // terms; the other stays empty.
    std::vector<uint32_t> rows;
    std::vector<std::optional<uint64_t>> cells;
    std::vector<double> positions;  // row-major, one per term
};

void refit_track_lookup(CatLookup& table, double value, const LeafRows& in, std::span<const uint8_t> fold_ids,
                        std::size_t k, std::span<const double> g, std::span<const double> h, double lambda,
                        TrackLookupFit fit) {
    const std::size_t n_cells = table.bin_values.size();
    std::vector<double> gc(n_cells, 0.0), hc(n_cells, 0.0);
    for (std::size_t i = 0; i < in.rows.size(); ++i) {
        const uint32_t r = in.rows[i];
        // Besides the rows of fold k, rows that fall in no cell are skipped: they have no table
        // entry to contribute to.
        if (fold_ids[r] == k || !in.cells[i]) continue;
        gc[*in.cells[i]] += g[r];
        hc[*in.cells[i]] += h[r];
    }
    const double s = fit.smooth;
    // A flag of 1 means the cell merely repeats the leaf's value. It is cleared once the cell gets
    // a value of its own, so cells with too little hessian outside the fold keep the flag.
    table.leaf_value_cells.assign(n_cells, 1);
    for (std::size_t c = 0; c < n_cells; ++c) {
        const double hb = hc[c];
        table.bin_values[c] = value;
        if (!lookup_cell_filled(hb, fit.min_hessian)) continue;
        // Smoothing averages the leaf's value, weighted by s, with the cell's own value, weighted
        // by its hessian. With value 1, s = 10, G = -30, H = 10 and lambda 0, the cell's own value
        // is 3 and the result (10 + 30) / 20 = 2; without smoothing it would be 3.
        table.bin_values[c] = s > 0.0 ? (value * s - (gc[c] / (lambda + hb)) * hb) / (s + hb) : -gc[c] / (hb + lambda);
        table.leaf_value_cells[c] = 0;
    }
    table.default_value = value;
}

// Solves a ridge regression for the slopes, weighted by the hessians, after eliminating the
// intercept. Only the slopes are penalised. The intercept is then set so that the leaf's
// hessian-weighted mean output over the rows used is still `value`, which already carries the
// lambda and L1 shrink.
void refit_track_terms(DecisionTree& track, std::span<const LeafTerm> grown, std::size_t leaf, double value,
                       const LeafRows& in, std::span<const uint8_t> fold_ids, std::size_t k,
                       std::span<const double> g, std::span<const double> h, double lambda) {
    const std::size_t m = grown.size();
    double G = 0.0, H = 0.0;
    std::vector<double> hu(m, 0.0), gu(m, 0.0), huu(m * m, 0.0);
    for (std::size_t i = 0; i < in.rows.size(); ++i) {
        const uint32_t r = in.rows[i];
        if (fold_ids[r] == k) continue;
        G += g[r];
        H += h[r];
        const double* u = in.positions.data() + i * m;
        for (std::size_t a = 0; a < m; ++a) {
            hu[a] += h[r] * u[a];
            gu[a] += g[r] * u[a];
            for (std::size_t b = 0; b < m; ++b) huu[a * m + b] += h[r] * u[a] * u[b];
        }
    }
    std::vector<double> w(m, 0.0);
    // Without weight outside the fold there are no means to centre on, so the slopes stay 0 and
    // the intercept is `value` itself.
    if (H > 1e-10) {
        const double ridge = std::max(lambda, 1e-12);
        std::vector<double> matrix(m * m), rhs(m);
        for (std::size_t a = 0; a < m; ++a) {
            // Subtracting hu x hu / H centres the positions on their hessian-weighted means, and
            // the right side is centred likewise. This is what removes the intercept from the
            // system, leaving one equation per slope.
            for (std::size_t b = 0; b < m; ++b) matrix[a * m + b] = huu[a * m + b] - hu[a] * (hu[b] / H);
            // The floor keeps a small positive ridge even with lambda 0, for terms whose position
            // is the same in all rows used and whose centred entries are therefore 0.
            matrix[a * m + a] += ridge;
            rhs[a] = -(gu[a] - G * (hu[a] / H));
        }
        // If the solver returns no solution, the slopes stay 0 and the leaf falls back to its
        // plain value, overwriting the slopes copied from the grown tree.
        if (auto solved = solve_gauss_jordan(m, std::move(matrix), std::move(rhs))) w = std::move(*solved);
    }
    double intercept = value;
    // With value 2, mean position 0.5 and slope 3 the intercept is 2 - 1.5 = 0.5, and a row at the
    // mean position still gets 0.5 + 1.5 = 2.
    for (std::size_t a = 0; a < m && H > 1e-10; ++a) intercept -= hu[a] / H * w[a];
    track.values[leaf] = intercept;
    for (std::size_t a = 0; a < m; ++a) {
        std::vector<double>& slopes = grown[a].b == kNoFeature ? track.ramp_slopes : track.leaf_pair_slopes;
        // The slope was fitted on codes divided by the scale, but is stored for raw codes: a
        // fitted 3 with scale 10 is stored as 0.3, and 0.3 x code equals 3 x (code / 10).
        slopes[grown[a].slot] = w[a] / grown[a].scale;
    }
}

// Whether the model of `leaf` is more than a value: a lookup, or ramp or pair terms.
bool leaf_has_model(const DecisionTree& tree, const BinnedData& binned, std::size_t leaf) {
    return has_leaf_lookup(tree, leaf) || !leaf_terms(tree, binned, leaf).empty();
}

std::vector<std::size_t> leaves_with_models(const DecisionTree& tree, const BinnedData& binned) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < tree.split_features.size(); ++j) {
        if (tree.split_features[j] != kLeafFeature) continue;
        if (leaf_has_model(tree, binned, j)) out.push_back(j);
    }
    return out;
}

// The rows of each listed leaf, in row order.
std::vector<std::vector<uint32_t>> rows_of_leaves(std::span<const uint32_t> leaves, std::span<const std::size_t> listed,
                                                  std::size_t n_nodes) {
    constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);
    std::vector<std::size_t> position(n_nodes, kUnlisted);
    // The map finds a row's group without searching the list. Listed leaves must be distinct: a
    // repeated leaf would send all its rows to the last listing and leave the earlier one empty.
    for (std::size_t i = 0; i < listed.size(); ++i) position[listed[i]] = i;
    std::vector<std::vector<uint32_t>> out(listed.size());
    for (std::size_t r = 0; r < leaves.size(); ++r) {
        internal_check(leaves[r] < n_nodes, "fold update: leaf out of range");
        if (position[leaves[r]] != kUnlisted) out[position[leaves[r]]].push_back(static_cast<uint32_t>(r));
    }
    return out;
}

LeafRows leaf_rows(const DecisionTree& tree, const BinnedData& binned, std::vector<uint32_t> rows, std::size_t leaf,
                   std::span<const LeafTerm> terms) {
    LeafRows out;
    out.rows = std::move(rows);
    if (has_leaf_lookup(tree, leaf)) {
        out.cells.reserve(out.rows.size());
        for (const uint32_t r : out.rows) out.cells.push_back(lookup_cell_binned(*tree.cat_lookups[leaf], binned, r));
    }
    // The order, all terms of one row before the next row, is what refit_track_terms relies on
    // when it reads row i at i x terms.
    out.positions.reserve(checked_mul_size(out.rows.size(), terms.size()));
    for (const uint32_t r : out.rows) {
        const FeatureMajorRow codes(binned.bin_indices, binned.n_rows, r);
        for (const LeafTerm& t : terms) out.positions.push_back(term_position(t, codes));
    }
    return out;
}

// The model of `leaf` in `target` (its lookup table, or the terms `grown` lists) refitted around
// target's value of the leaf from the leaf's rows outside fold k.
void refit_leaf_model(DecisionTree& target, std::span<const LeafTerm> grown, std::size_t leaf, const LeafRows& in,
                      std::span<const uint8_t> fold_ids, std::size_t k, std::span<const double> g,
                      std::span<const double> h, double lambda, TrackLookupFit lookups) {
    // The value must be read before the refit and must be the leaf's plain value, because a term
    // refit replaces it with the intercept. Refitting the same leaf again without restoring the
    // value would centre the model on that intercept.
    const double value = target.values[leaf];
    if (has_leaf_lookup(target, leaf)) {
        refit_track_lookup(*target.cat_lookups[leaf], value, in, fold_ids, k, g, h, lambda, lookups);
    } else {
        refit_track_terms(target, grown, leaf, value, in, fold_ids, k, g, h, lambda);
    }
}

}  // namespace

// Builds one refitted copy of `tree` per fold. Both track spans hold n_folds blocks of n entries,
// where n is the length of fold_ids. The steps depend on each other: leaves, then sums, then the
// values of all nodes, and last the leaf models, which are centred on those values.
FoldTrackModels fit_fold_track_models(const DecisionTree& tree, const BinnedData& binned,
                                      std::span<const double> track_gradients,
                                      std::span<const double> track_hessians, double lambda, double l1_reg,
                                      std::span<const uint8_t> fold_ids, std::size_t n_folds,
                                      std::span<const uint32_t> leaf_ids, TrackLookupFit lookups) {
    const std::size_t n = fold_ids.size();
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(n_folds > 0 && tree.values.size() >= n_nodes, "fold update: no folds, or values shorter than nodes");
    internal_check(track_gradients.size() >= checked_mul_size(n_folds, n) &&
                       track_hessians.size() >= checked_mul_size(n_folds, n),
                   "fold update: gradients shorter than folds x rows");
    FoldTrackModels out;
    out.leaves = rows_leaves(tree, binned, n, leaf_ids);
    FoldLeafSums sums = fold_leaf_sums(out.leaves, fold_ids, n_folds, n_nodes, track_gradients, track_hessians);
    // This has to run before the values are computed; split nodes would otherwise see zero weight
    // and get the value 0.
    add_up_split_nodes(tree, n_folds, sums);
    const std::vector<double> values = track_node_values(sums, lambda, l1_reg);
    // Full copies keep the splits, term features and slot layout of the grown tree, so terms and
    // lookup cells read from `tree` also fit each track.
    out.trees.assign(n_folds, tree);
    for (std::size_t k = 0; k < n_folds; ++k) {
        for (std::size_t j = 0; j < n_nodes; ++j) out.trees[k].values[j] = values[j * n_folds + k];
    }
    // Each leaf's model reads only its own rows and writes only its own entries.
    const std::vector<std::size_t> modelled = leaves_with_models(tree, binned);
    std::vector<std::vector<uint32_t>> grouped = rows_of_leaves(out.leaves, modelled, n_nodes);
    // Tasks are split by leaf rather than by track, so a leaf's rows and positions are built once
    // and then used for all folds in turn. Two tasks may write to the same track tree, but to
    // entries of different leaves.
    parallel_for(modelled.size(), 1, [&](std::size_t i) {
        const std::size_t leaf = modelled[i];
        const std::vector<LeafTerm> terms = leaf_terms(tree, binned, leaf);
        const LeafRows rows = leaf_rows(tree, binned, std::move(grouped[i]), leaf, terms);
        for (std::size_t k = 0; k < n_folds; ++k) {
            const std::span<const double> g = track_gradients.subspan(k * n, n);
            const std::span<const double> h = track_hessians.subspan(k * n, n);
            refit_leaf_model(out.trees[k], terms, leaf, rows, fold_ids, k, g, h, lambda, lookups);
        }
    });
    // The sums are handed over last, since the node values were derived from them. They keep the
    // layout node x folds + track.
    out.fitted_gradients = std::move(sums.g);
    out.fitted_hessians = std::move(sums.h);
    out.fold_gradients = std::move(sums.g_in);
    out.fold_hessians = std::move(sums.h_in);
    return out;
}

// Refits the models of the given leaves in one tree, in place, around the values the tree holds
// now. It returns the leaves that had a model; the others are left as they were, and their values
// are not recomputed from the gradients.
std::vector<std::size_t> refit_leaf_models(DecisionTree& tree, const BinnedData& binned,
                                           std::span<const double> gradients, std::span<const double> hessians,
                                           double lambda, std::span<const uint8_t> left_out,
                                           std::span<const std::size_t> leaves, std::span<const uint32_t> leaf_ids,
                                           TrackLookupFit lookups) {
    const std::size_t n = left_out.size();
    const std::size_t n_nodes = tree.split_features.size();
    internal_check(gradients.size() >= n && hessians.size() >= n, "leaf model refit: gradients shorter than rows");
    std::vector<std::size_t> modelled;
    // The given leaves must not repeat: each entry becomes a parallel task of its own, and two
    // tasks for one leaf would write the same entries.
    for (const std::size_t leaf : leaves) {
        internal_check(leaf < n_nodes && leaf < tree.values.size(), "leaf model refit: leaf beyond the tree");
        if (leaf_has_model(tree, binned, leaf)) modelled.push_back(leaf);
    }
    // Leaving here spares routing and grouping all rows when no leaf has a lookup or terms.
    if (modelled.empty()) return modelled;
    std::vector<std::vector<uint32_t>> grouped =
        rows_of_leaves(rows_leaves(tree, binned, n, leaf_ids), modelled, n_nodes);
    // Each leaf's model reads only its own rows and writes only its own entries; rows flagged in
    // left_out form the fold that is left out.
    parallel_for(modelled.size(), 1, [&](std::size_t i) {
        const std::size_t leaf = modelled[i];
        const std::vector<LeafTerm> terms = leaf_terms(tree, binned, leaf);
        const LeafRows rows = leaf_rows(tree, binned, std::move(grouped[i]), leaf, terms);
        // The flags stand in for fold ids with 1 as the fold left out, so they must be exactly 0
        // or 1: a row flagged 2 would still be used in the refit.
        refit_leaf_model(tree, terms, leaf, rows, left_out, 1, gradients, hessians, lambda, lookups);
    });
    return modelled;
}

// Adds `step` times each track tree's output to that track's entry for every row, including the
// rows of the track's own fold, which had no part in fitting it. `binned` must hold the same rows
// in the same order as when the leaves were recorded.
void move_fold_tracks(const FoldTrackModels& models, const BinnedData& binned, double step,
                      std::span<double> tracks, FoldTrackColumn column) {
    const std::size_t n = models.leaves.size();
    const std::size_t n_folds = models.trees.size();
    internal_check(column.column < column.width &&
                       tracks.size() >= checked_mul_size(checked_mul_size(n_folds, n), column.width),
                   "fold update: tracks shorter than folds x rows");
    for (std::size_t k = 0; k < n_folds; ++k) {
        const DecisionTree& track = models.trees[k];
        // The choice is made once per track: a plain tree needs just the leaf's value, while other
        // trees also evaluate the leaf's model on the row's codes.
        const bool plain = tree_is_plain(track);
        for_each_row(n, [&](std::size_t i) {
            const uint32_t leaf = models.leaves[i];
            const double out = plain ? tree_entry(track.values, leaf) : output_of_leaf_binned(track, leaf, binned, i);
            // The entry of track 2, row 5 of 100, width 3 and column 1 is (2 x 100 + 5) x 3 + 1 =
            // 616. Other columns are left alone, and since each row has its own entry the threads
            // never collide.
            tracks[(k * n + i) * column.width + column.column] += out * step;
        });
    }
}

namespace {

// list := the mean of the same list over the track trees, times scale (lists of another length
// are left alone).
template <class Member>
void average_list(std::vector<double>& list, std::span<const DecisionTree> tracks, Member member, double scale) {
    for (std::size_t e = 0; e < list.size(); ++e) {
        double sum = 0.0;
        for (const DecisionTree& t : tracks) {
            const std::vector<double>& other = member(t);
            internal_check(other.size() == list.size(), "fold values: track trees of another shape");
            sum += other[e];
        }
        // Track values 1, 2 and 6 with scale 0.1 become 3 x 0.1 = 0.3.
        list[e] = sum / static_cast<double>(tracks.size()) * scale;
    }
}

}  // namespace

// Averaging entry by entry works because a leaf's output is linear in its value, slopes and table
// cells: the mean of the entries gives the mean of the track outputs. `scale` must therefore be
// applied to each list and default alike. The tree's own numbers are overwritten and do not enter
// the mean unless it is among the tracks.
void set_mean_track_values(DecisionTree& tree, std::span<const DecisionTree> track_trees, double scale) {
    internal_check(!track_trees.empty(), "fold values: no track trees");
    average_list(tree.values, track_trees, [](const DecisionTree& t) -> const auto& { return t.values; }, scale);
    average_list(tree.ramp_slopes, track_trees, [](const DecisionTree& t) -> const auto& { return t.ramp_slopes; },
                 scale);
    average_list(tree.leaf_pair_slopes, track_trees,
                 [](const DecisionTree& t) -> const auto& { return t.leaf_pair_slopes; }, scale);
    // The refits above do not touch quad_slopes, so for tracks built by fit_fold_track_models the
    // mean is the grown tree's own slope, and only the scale changes it.
    average_list(tree.quad_slopes, track_trees, [](const DecisionTree& t) -> const auto& { return t.quad_slopes; },
                 scale);
    for (std::size_t j = 0; j < tree.cat_lookups.size(); ++j) {
        if (!tree.cat_lookups[j]) continue;
        CatLookup& table = *tree.cat_lookups[j];
        const auto lookup_of = [j](const DecisionTree& t) -> const CatLookup& {
            // Every track must have a lookup wherever the tree has one, since the mean divides by
            // the number of all tracks.
            internal_check(j < t.cat_lookups.size() && t.cat_lookups[j], "fold values: track trees of another shape");
            return *t.cat_lookups[j];
        };
        average_list(table.bin_values, track_trees,
                     [&](const DecisionTree& t) -> const auto& { return lookup_of(t).bin_values; }, scale);
        double sum = 0.0;
        for (const DecisionTree& t : track_trees) sum += lookup_of(t).default_value;
        table.default_value = sum / static_cast<double>(track_trees.size()) * scale;
        // A cell holds the leaf's value where it holds every track's.
        for (std::size_t c = 0; c < table.leaf_value_cells.size(); ++c) {
            // Flags are only ever cleared here. One track with a fitted cell is enough, because
            // the averaged cell then no longer has to equal the averaged leaf value.
            for (const DecisionTree& t : track_trees) {
                const std::vector<uint8_t>& held = lookup_of(t).leaf_value_cells;
                if (c >= held.size() || !held[c]) table.leaf_value_cells[c] = 0;
            }
        }
    }
}

}  // namespace ornavex
