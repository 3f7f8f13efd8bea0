#include "tree/grow/vector_oblivious_level_search.h"

#include <algorithm>
#include <utility>

#include "helpers/failure.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/vector_split_scoring.h"
#include "tree/grow/oblivious_level_terms.h"

namespace ornavex {

namespace {

// The natural category order is scanned up to this many categories.
constexpr std::size_t kNaturalOrderCategories = 32;
// The features are scanned on the pool from this many, with this much work (rows x features x
// classes).
constexpr std::size_t kParallelFeatures = 4;
constexpr uint64_t kParallelWork = 100000;

// One feature's sums over the level's occupied nodes: slot i (the i-th node with rows), bin b,
// class k at (i * B + b) * K + k, the outer products K * K per (slot, bin); missing rows per slot.
struct LevelHistograms {
    uint64_t n_bins = 0;
    std::vector<double> grad, hess, prob, outer;
    std::vector<double> missing_grad, missing_hess, missing_prob, missing_outer;
};

// Running left sums of every occupied node, laid out as one bin of the histograms.
struct LevelPrefix {
    std::vector<double> grad, hess, prob, outer;
};

// Both sides of one node under one candidate.
struct SidePair {
    std::vector<double> left_grad, left_hess, left_prob, left_outer;
    std::vector<double> right_grad, right_hess, right_prob, right_outer;
};

// What every feature's scan of one search shares.
struct LevelRows {
    std::vector<std::size_t> occupied;  // level nodes with rows; empty ones never split admissibly
    // Slots (indices into `occupied`) of two rows or more: a node of one row has a side without
    // hessian under every candidate, so only these are scored.
    std::vector<std::size_t> scored;
    // The level's values gathered in row-buffer order (position p, class k at p * K + k), so that
    // every feature's pass reads them in sequence.
    std::vector<double> grad, hess, prob;
};

// One feature's scan: the shared rows and its own sums and scratch.
struct LevelScan {
    const VectorLevelContext& c;
    const LevelRows& level;
    uint64_t k_count = 0;
    std::size_t n_prob = 0;   // K in the coupled form, else 0
    std::size_t n_outer = 0;  // K * K in the coupled form, else 0
    LevelNodeTerms terms;
    LevelHistograms hist{};
    LevelPrefix prefix{};
    SidePair sides{};
    CoupledScratch scratch{};
};

std::span<const double> block(const std::vector<double>& v, std::size_t index, std::size_t width) {
    return std::span<const double>(v).subspan(index * width, width);
}

void check_context(const VectorLevelContext& c, std::span<const double> gradients, std::span<const double> probs) {
    internal_check(c.binned != nullptr && c.n_classes >= 1, "a level search needs a matrix and a class");
    const uint64_t k = c.n_classes;
    const std::size_t n_nodes = c.node_ranges.size();
    const std::size_t cells = checked_mul_size(k, c.n_rows);
    internal_check(c.n_rows == c.binned->n_rows, "the level's class arrays are not the matrix's rows");
    internal_check(gradients.size() >= cells && c.hessians.size() >= cells,
                   "level gradients shorter than classes times rows");
    internal_check(c.level_grad.size() >= k && c.level_hess.size() >= k && c.direction.size() >= k,
                   "level totals shorter than the classes");
    const std::size_t node_cells = checked_mul_size(n_nodes, k);
    internal_check(c.node_grad.size() >= node_cells && c.node_hess.size() >= node_cells &&
                       c.parent_score.size() >= n_nodes,
                   "level node sums shorter than nodes times classes");
    if (c.coupled) {
        internal_check(probs.size() >= cells && c.node_prob.size() >= node_cells &&
                           c.node_prob_outer.size() >= checked_mul_size(node_cells, k),
                       "coupled level sums shorter than their classes");
    }
    for (const RowRange& range : c.node_ranges) {
        internal_check(range.start <= range.end && range.end <= c.rows.size(), "a level range beyond the row buffer");
    }
}

LevelRows gather_level_rows(const VectorLevelContext& c, std::span<const double> gradients,
                            std::span<const double> probs) {
    check_context(c, gradients, probs);
    const uint64_t k = c.n_classes;
    LevelRows level;
    for (std::size_t j = 0; j < c.node_ranges.size(); ++j) {
        if (c.node_ranges[j].size() >= 2) level.scored.push_back(level.occupied.size());
        if (c.node_ranges[j].size() > 0) level.occupied.push_back(j);
    }
    const std::size_t n_values = checked_mul_size(c.rows.size(), k);
    level.grad.assign(n_values, 0.0);
    level.hess.assign(n_values, 0.0);
    if (c.coupled) level.prob.assign(n_values, 0.0);
    for (const std::size_t j : level.occupied) {
        for (std::size_t pos = c.node_ranges[j].start; pos < c.node_ranges[j].end; ++pos) {
            const uint64_t r = c.rows[pos];
            internal_check(r < c.n_rows, "a level row is beyond the matrix");
            for (uint64_t cls = 0; cls < k; ++cls) {
                level.grad[pos * k + cls] = gradients[cls * c.n_rows + r];
                level.hess[pos * k + cls] = c.hessians[cls * c.n_rows + r];
                if (c.coupled) level.prob[pos * k + cls] = probs[r * k + cls];
            }
        }
    }
    return level;
}

LevelScan feature_scan(const VectorLevelContext& c, const LevelRows& level) {
    const uint64_t k = c.n_classes;
    const std::size_t n_prob = c.coupled ? k : 0;
    const std::size_t n_outer = n_prob * n_prob;
    return LevelScan{.c = c,
                     .level = level,
                     .k_count = k,
                     .n_prob = n_prob,
                     .n_outer = n_outer,
                     .terms = LevelNodeTerms{.n_classes = k,
                                             .coupled = c.coupled,
                                             .lambda_reg = c.lambda_reg,
                                             .gamma = c.gamma,
                                             .gain_penalty = c.gain_penalty,
                                             .min_child_hess = c.min_child_hess},
                     .sides = SidePair{std::vector<double>(k), std::vector<double>(k), std::vector<double>(n_prob),
                                       std::vector<double>(n_outer), std::vector<double>(k), std::vector<double>(k),
                                       std::vector<double>(n_prob), std::vector<double>(n_outer)},
                     .scratch = coupled_scratch(n_prob)};
}

void add_into(double* to, const double* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] += from[i];
}

// Every occupied node's sums of `feature` per bin, in row-buffer order.
void build_level_histograms(LevelScan& s, uint64_t feature, uint64_t n_bins) {
    const VectorLevelContext& c = s.c;
    const std::size_t k = s.k_count;
    const std::size_t slots = s.level.occupied.size();
    LevelHistograms& h = s.hist;
    h.n_bins = n_bins;
    const std::size_t cells = checked_mul_size(checked_mul_size(slots, n_bins), k);
    h.grad.assign(cells, 0.0);
    h.hess.assign(cells, 0.0);
    h.prob.assign(c.coupled ? cells : 0, 0.0);
    h.outer.assign(checked_mul_size(c.coupled ? cells : 0, k), 0.0);
    h.missing_grad.assign(slots * k, 0.0);
    h.missing_hess.assign(slots * k, 0.0);
    h.missing_prob.assign(slots * s.n_prob, 0.0);
    h.missing_outer.assign(slots * s.n_outer, 0.0);
    const std::span<const uint16_t> codes = feature_column(*c.binned, feature);
    for (std::size_t i = 0; i < slots; ++i) {
        const RowRange range = c.node_ranges[s.level.occupied[i]];
        for (std::size_t pos = range.start; pos < range.end; ++pos) {
            const uint16_t code = codes[c.rows[pos]];
            const bool missing = code == kMissingBin;
            internal_check(missing || code < n_bins, "a level row's code is beyond its feature's bins");
            const std::size_t cell = missing ? i : i * n_bins + code;
            add_into((missing ? h.missing_grad : h.grad).data() + cell * k, s.level.grad.data() + pos * k, k);
            add_into((missing ? h.missing_hess : h.hess).data() + cell * k, s.level.hess.data() + pos * k, k);
            if (!c.coupled) continue;
            const double* p = s.level.prob.data() + pos * k;
            add_into((missing ? h.missing_prob : h.prob).data() + cell * k, p, k);
            double* outer = (missing ? h.missing_outer : h.outer).data() + cell * k * k;
            for (std::size_t a = 0; a < k; ++a) {
                for (std::size_t b = 0; b < k; ++b) outer[a * k + b] += p[a] * p[b];
            }
        }
    }
}

void reset_prefix(LevelScan& s) {
    const std::size_t slots = s.level.occupied.size();
    s.prefix.grad.assign(slots * s.k_count, 0.0);
    s.prefix.hess.assign(slots * s.k_count, 0.0);
    s.prefix.prob.assign(slots * s.n_prob, 0.0);
    s.prefix.outer.assign(slots * s.n_outer, 0.0);
}

// Adds bin `bin` of every scored node to its running left sums.
void add_bin(LevelScan& s, uint64_t bin) {
    const LevelHistograms& h = s.hist;
    for (const std::size_t i : s.level.scored) {
        const std::size_t cell = i * h.n_bins + bin;
        add_into(s.prefix.grad.data() + i * s.k_count, h.grad.data() + cell * s.k_count, s.k_count);
        add_into(s.prefix.hess.data() + i * s.k_count, h.hess.data() + cell * s.k_count, s.k_count);
        add_into(s.prefix.prob.data() + i * s.n_prob, h.prob.data() + cell * s.n_prob, s.n_prob);
        add_into(s.prefix.outer.data() + i * s.n_outer, h.outer.data() + cell * s.n_outer, s.n_outer);
    }
}

// left = prefix (+ missing), right = node - left, entry by entry.
void fill_side(std::vector<double>& left, std::vector<double>& right, std::span<const double> prefix,
               std::span<const double> missing, std::span<const double> node, bool missing_left) {
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = missing_left ? prefix[i] + missing[i] : prefix[i];
        right[i] = node[i] - left[i];
    }
}

// The level score of the current prefix with missing rows on one side: the sum of the gains of
// the nodes whose sides are admissible, each shrunk by the pessimism (and audit) strengths.
double level_score(LevelScan& s, bool missing_left, double pessimism, double audit) {
    const VectorLevelContext& c = s.c;
    const std::size_t k = s.k_count;
    SidePair& p = s.sides;
    double total = 0.0;
    for (const std::size_t i : s.level.scored) {
        const std::size_t j = s.level.occupied[i];
        const std::span<const double> node_hess = c.node_hess.subspan(j * k, k);
        fill_side(p.left_grad, p.right_grad, block(s.prefix.grad, i, k), block(s.hist.missing_grad, i, k),
                  c.node_grad.subspan(j * k, k), missing_left);
        fill_side(p.left_hess, p.right_hess, block(s.prefix.hess, i, k), block(s.hist.missing_hess, i, k), node_hess,
                  missing_left);
        if (c.coupled) {
            fill_side(p.left_prob, p.right_prob, block(s.prefix.prob, i, k), block(s.hist.missing_prob, i, k),
                      c.node_prob.subspan(j * k, k), missing_left);
            fill_side(p.left_outer, p.right_outer, block(s.prefix.outer, i, k * k),
                      block(s.hist.missing_outer, i, k * k), c.node_prob_outer.subspan(j * k * k, k * k),
                      missing_left);
        }
        const std::optional<double> node_gain =
            level_node_gain(s.terms, {p.left_grad, p.left_hess, p.left_prob, p.left_outer},
                            {p.right_grad, p.right_hess, p.right_prob, p.right_outer}, node_hess, c.parent_score[j],
                            s.scratch);
        if (!node_gain) continue;
        double g = *node_gain;
        const double hl = class_total(p.left_hess);
        const double hr = class_total(p.right_hess);
        if (pessimism > 0.0 && positive_finite(g)) g = pessimism_shrink(g, pessimism, hl, hr, hl + hr, c.lambda_reg);
        if (audit > 0.0 && positive_finite(g)) g = pessimism_shrink(g, audit, hl, hr, hl + hr, c.lambda_reg);
        total += g;
    }
    return total;
}

uint64_t candidate_count(uint64_t divisions, const BinnedData& binned) {
    return sat_mul_u64(divisions, std::max<uint64_t>(binned.n_features, 1));
}

void scan_numeric(LevelScan& s, uint64_t feature, VectorLevelSplit& best) {
    const uint64_t n_bins = s.hist.n_bins;
    const BinnedData& binned = *s.c.binned;
    const double pessimism =
        shrink_strength(binned.split_pessimism, candidate_count(std::max<uint64_t>(n_bins - 1, 1), binned));
    // Thresholds first .. last are tried: all of them, or the one an extra-trees level draws.
    const uint64_t first = s.c.extra_trees ? extra_trees_level_threshold(s.c.level, feature, s.c.seed, n_bins) : 0;
    const uint64_t last = s.c.extra_trees ? first : n_bins - 2;
    reset_prefix(s);
    for (uint64_t b = 0; b <= last; ++b) {
        add_bin(s, b);
        if (b < first) continue;
        for (const bool missing_left : {true, false}) {
            const double score = level_score(s, missing_left, pessimism, 0.0);
            if (!(score > best.gain)) continue;
            best.gain = score;
            best.bin = b;
            best.missing_goes_left = missing_left;
        }
    }
}

std::vector<uint64_t> prefix_mask(std::span<const uint64_t> order, std::size_t count) {
    std::vector<uint64_t> mask;
    for (const uint64_t bin : order.first(count)) {
        if (mask.size() <= bin / 64) mask.resize(bin / 64 + 1, 0);
        mask[bin / 64] |= uint64_t{1} << (bin % 64);
    }
    return mask;
}

// The prefix cuts of one category order, each with missing rows left then right.
void score_vector_level_feature(LevelScan& s, std::span<const uint64_t> order, VectorLevelSplit& best) {
    const std::size_t n = order.size();
    if (n < 2) return;
    const BinnedData& binned = *s.c.binned;
    const double pessimism = shrink_strength(binned.split_pessimism, candidate_count(n - 1, binned));
    const double audit = shrink_strength(binned.cat_audit_strength, n - 1);
    reset_prefix(s);
    for (std::size_t p = 0; p + 1 < n; ++p) {
        add_bin(s, order[p]);
        for (const bool missing_left : {true, false}) {
            const double score = level_score(s, missing_left, pessimism, audit);
            if (!(score > best.gain)) continue;
            best.gain = score;
            best.bin = 0;
            best.missing_goes_left = missing_left;
            best.is_categorical = true;
            best.left_categories = prefix_mask(order, p + 1);
        }
    }
}

// Per listed category its class values shrunk toward the level's (bin-major, c * K + k) and its
// projected ratio (per bin), the keys of the category orders.
struct CategoryTable {
    std::vector<uint64_t> listed;  // bins with positive hessian, ascending
    std::vector<double> values;
    std::vector<double> ratios;
};

CategoryTable category_table(const LevelScan& s) {
    const VectorLevelContext& c = s.c;
    const LevelHistograms& h = s.hist;
    const std::size_t k = s.k_count;
    const std::size_t slots = s.level.occupied.size();
    const double lambda = c.lambda_reg;
    CategoryTable t;
    std::vector<double> cat_grad(h.n_bins * k, 0.0), cat_hess(h.n_bins * k, 0.0);
    for (uint64_t b = 0; b < h.n_bins; ++b) {
        double total = 0.0;
        for (std::size_t i = 0; i < slots; ++i) {
            for (std::size_t cls = 0; cls < k; ++cls) {
                const std::size_t at = (i * h.n_bins + b) * k + cls;
                total += h.hess[at];
                cat_grad[b * k + cls] += h.grad[at];
                cat_hess[b * k + cls] += h.hess[at];
            }
        }
        if (total > 0.0) t.listed.push_back(b);
    }
    std::vector<double> present_grad(k), present_hess(k);
    for (std::size_t cls = 0; cls < k; ++cls) {
        double missing_grad = 0.0;
        double missing_hess = 0.0;
        for (std::size_t i = 0; i < slots; ++i) {
            missing_grad += h.missing_grad[i * k + cls];
            missing_hess += h.missing_hess[i * k + cls];
        }
        present_grad[cls] = c.level_grad[cls] - missing_grad;
        present_hess[cls] = c.level_hess[cls] - missing_hess;
    }
    // A category is pulled toward the level's values by lambda itself.
    CategoryShrink shrunk = shrink_category_values(
        {.populated = t.listed,
         .n_bins = h.n_bins,
         .bins = {.grad = cat_grad, .hess = cat_hess, .bin_stride = k, .class_stride = 1},
         .present_grad = present_grad,
         .present_hess = present_hess,
         .direction = c.direction,
         .lambda = lambda,
         .weight = lambda,
         .nan_floor = NanFloor::Keep});
    t.values = std::move(shrunk.values);
    t.ratios = std::move(shrunk.keys);
    return t;
}

void scan_categorical(LevelScan& s, VectorLevelSplit& best) {
    const CategoryTable t = category_table(s);
    if (t.listed.size() < 2) return;
    if (t.listed.size() <= kNaturalOrderCategories) score_vector_level_feature(s, t.listed, best);
    std::vector<uint64_t> order = t.listed;
    stable_sort_by_key(order, [&](uint64_t bin) { return t.ratios[bin]; }, SortOrder::Ascending);
    score_vector_level_feature(s, order, best);
    if (s.k_count < 3) return;
    for (const auto& direction : candidate_projection_directions(s.c.direction.first(s.k_count), s.c.level_grad.first(s.k_count))) {
        order = t.listed;
        sort_by_projection_score(order, ProjectionContext{.stride = s.k_count,
                                                          .direction = direction,
                                                          .stats = t.values,
                                                          .tie_values = t.ratios});
        score_vector_level_feature(s, order, best);
    }
}

// What scoring feature f reads, in rows: every row of the level once, then per scored node and
// bin about kCellReads rows' worth while its cuts are scored, all of it per class (per class pair
// in the coupled form). At depth 16 the nodes outweigh the rows.
constexpr uint64_t kCellReads = 8;

uint64_t feature_scan_reads(const VectorLevelContext& c, const LevelRows& level, uint64_t f) {
    const uint64_t width = c.coupled ? sat_mul_u64(c.n_classes, c.n_classes) : c.n_classes;
    const uint64_t cells = sat_mul_u64(level.scored.size(), slot_bin_count(*c.binned, f));
    return sat_mul_u64(sat_add_u64(c.rows.size(), sat_mul_u64(cells, kCellReads)), width);
}

// The feature's best split; gain -inf when it has fewer than two bins or no candidate.
VectorLevelSplit best_on_feature(LevelScan& s, uint64_t f) {
    const BinnedData& binned = *s.c.binned;
    VectorLevelSplit best;
    best.feature = f;
    const uint64_t n_bins = slot_bin_count(binned, f);
    if (n_bins < 2) return best;
    build_level_histograms(s, f, n_bins);
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) {
        scan_categorical(s, best);
    } else {
        scan_numeric(s, f, best);
    }
    return best;
}

}  // namespace

CoupledScratch coupled_scratch(uint64_t n_classes) {
    return CoupledScratch{std::vector<double>(checked_mul_size(n_classes, n_classes), 0.0),
                          std::vector<double>(n_classes, 0.0)};
}

double level_side_score(const LevelNodeTerms& t, const VectorClassSums& side, CoupledScratch& scratch) {
    if (t.coupled) return vector_newton_score(side.grad, side.prob, side.cross, t.lambda_reg, scratch.matrix, scratch.rhs);
    double score = 0.0;
    for (std::size_t k = 0; k < t.n_classes; ++k) score += side.grad[k] * side.grad[k] / (side.hess[k] + t.lambda_reg);
    return score;
}

std::optional<double> level_node_gain(const LevelNodeTerms& t, const VectorClassSums& left,
                                      const VectorClassSums& right, std::span<const double> node_hess,
                                      double parent_score, CoupledScratch& scratch) {
    if (t.min_child_hess > class_total(left.hess.first(t.n_classes)) ||
        t.min_child_hess > class_total(right.hess.first(t.n_classes))) {
        return std::nullopt;
    }
    const double raw = level_side_score(t, left, scratch) + level_side_score(t, right, scratch) - parent_score;
    double gain = 0.5 * raw - t.gamma;
    if (t.gain_penalty > 0.0) {
        double spread = 0.0;
        for (std::size_t k = 0; k < t.n_classes; ++k) {
            spread += 1.0 / (right.hess[k] + t.lambda_reg) + 1.0 / (left.hess[k] + t.lambda_reg) -
                      1.0 / (node_hess[k] + t.lambda_reg);
        }
        gain -= 0.5 * t.gain_penalty * spread;
    }
    return gain;
}

VectorLevelSplit find_best_vector_level_split(const VectorLevelContext& context, std::span<const double> gradients,
                                              std::span<const double> probs) {
    const LevelRows level = gather_level_rows(context, gradients, probs);
    const auto score_feature = [&](uint64_t f) {
        LevelScan s = feature_scan(context, level);
        return best_on_feature(s, f);
    };
    const std::span<const uint64_t> features = context.active_features;
    VectorLevelSplit best;
    const auto fold = [&best](VectorLevelSplit r) {
        if (r.gain > best.gain) best = std::move(r);
    };
    const uint64_t work = sat_mul_u64(sat_mul_u64(context.rows.size(), features.size()), context.n_classes);
    if (features.size() >= kParallelFeatures && work >= kParallelWork) {
        // Each feature is scored on its own task; folding them in feature order keeps the serial
        // rule, so the split is the same on any pool.
        // A level scores every class of every row and every bin of every node per feature: on
        // many rows, classes or nodes a feature takes a good part of a second, so Ctrl-C is asked
        // between batches of features sized by what they read.
        const auto reads = [&](std::size_t i) { return feature_scan_reads(context, level, features[i]); };
        std::vector<VectorLevelSplit> per_feature = interruptible_parallel_map_by_reads(
            features.size(), reads, [&](std::size_t i) { return score_feature(features[i]); });
        for (VectorLevelSplit& r : per_feature) fold(std::move(r));
    } else {
        for (const uint64_t f : features) {
            stop_if_interrupted();
            fold(score_feature(f));
        }
    }
    return best;
}

}  // namespace ornavex
