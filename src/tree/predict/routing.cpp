/*
 * Walks rows of bin codes down a tree and gives back the leaf number, the path or the leaf's
 * output. Single-row walks go through walk_visiting; goes_left decides at each node, and Kinds
 * fixes at compile time which node kinds are tested. For batches, plan_leaf_walk checks the tree
 * once and packs its nodes, and leaf_indices_binned_rows then moves up to eight rows in step, or
 * uses the checked walk when the plan is empty. An output comes from the leaf's lookup table or
 * from its value, with linear terms where the entry point adds them.
 */
#include "tree/predict/routing.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "helpers/failure.h"
#include "tree/predict/cat_pair.h"
#include "tree/predict/code_rows.h"

namespace ornavex {

namespace {

// The node kinds a walk tests, each set a superset of the one before.
enum class Kinds { Plain, Full, WithScore };

// One row of a feature-major matrix, with what pair routing needs to find its codes again.
struct FeatureMajorMatrix {
    std::span<const uint16_t> codes;
    uint64_t stride;
    uint64_t row;
    FeatureMajorRow view;

    FeatureMajorMatrix(std::span<const uint16_t> c, uint64_t s, uint64_t r)
        : codes(c), stride(s), row(r), view(c, s, r) {}

    std::optional<uint16_t> find(uint64_t feature) const { return view.find(feature); }
    PairRoute route_pair(const DecisionTree& tree, uint32_t node) const {
        return route_cat_pair_bins(tree, node, codes, stride, row);
    }
};

// A feature without a column is an internal failure here, unlike a missing code, which is a valid
// result that the caller sends by the node's missing rule.
template <class Row>
uint16_t routing_code(const Row& codes, uint64_t feature) {
    const auto code = codes.find(feature);
    internal_check(code.has_value(), "routing feature outside the code matrix");
    return *code;
}

bool missing_rule(const DecisionTree& tree, uint32_t node) { return tree_entry(tree.missing_goes_left, node); }

bool score_goes_left(const DecisionTree& tree, uint32_t node, double score) {
    const double threshold = tree_entry(tree.oblique_thresholds, node);
    // Infinite scores count as missing too, not only NaN; a finite score equal to the threshold
    // goes left.
    if (!std::isfinite(score)) return missing_rule(tree, node);
    return score <= threshold;
}

template <class Row>
bool oblique_goes_left(const DecisionTree& tree, uint32_t node, const Row& codes) {
    // Each node owns two neighbouring slots: node 3 uses entries 6 and 7 of the features and
    // weights. Lists too short for both, or a first slot holding kNoFeature, leave nothing to
    // project, so the missing rule decides.
    const std::size_t slot = 2 * std::size_t{node};
    if (slot + 1 >= tree.oblique_features.size() || slot + 1 >= tree.oblique_weights.size() ||
        tree.oblique_features[slot] == kNoFeature) {
        return missing_rule(tree, node);
    }
    const uint16_t b1 = routing_code(codes, tree.oblique_features[slot]);
    if (b1 == kMissingBin) return missing_rule(tree, node);
    double p = static_cast<double>(b1) * static_cast<double>(tree.oblique_weights[slot]);
    const uint32_t f2 = tree.oblique_features[slot + 1];
    // The second feature is optional. With codes 3 and 2 and weights 0.5 and -1, p = 1.5 - 2 =
    // -0.5, which goes left at a threshold of 0; one missing code among the used features hands
    // the whole node to the missing rule.
    if (f2 != kNoFeature) {
        const uint16_t b2 = routing_code(codes, f2);
        if (b2 == kMissingBin) return missing_rule(tree, node);
        p = p + static_cast<double>(b2) * static_cast<double>(tree.oblique_weights[slot + 1]);
    }
    return p <= static_cast<double>(tree_entry(tree.oblique_thresholds, node));
}

// a when `pick_a`, else b, computed with masks: compilers turn a conditional into a jump here,
// and the direction a row takes at a node is as good as random.
inline uint32_t select_u32(bool pick_a, uint32_t a, uint32_t b) {
    // For pick_a true the subtraction wraps to 0xFFFFFFFF and keeps a; for false the mask is 0 and
    // its complement keeps b.
    const uint32_t mask = 0u - static_cast<uint32_t>(pick_a);
    return (a & mask) | (b & ~mask);
}

bool is_cat_pair_node(const DecisionTree& tree, uint32_t node) {
    return node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature;
}

// The decision at internal node `node` with split feature `feature`, by the first node kind
// that applies.
template <Kinds kinds, class Row>
bool goes_left(const DecisionTree& tree, uint32_t node, uint32_t feature, const Row& codes, double score) {
    if constexpr (kinds == Kinds::WithScore) {
        if (feature == kScoreSplitFeature) return score_goes_left(tree, node, score);
    }
    // Discarded at compile time for Plain, so a row type without route_pair can be used there, but
    // a tree with oblique or pair nodes would then be read as ordinary splits. Mask nodes are
    // still handled for every kind.
    if constexpr (kinds != Kinds::Plain) {
        if (tree_entry(tree.is_oblique_split, node)) return oblique_goes_left(tree, node, codes);
        if (is_cat_pair_node(tree, node)) {
            const PairRoute route = codes.route_pair(tree, node);
            if (route == PairRoute::Undecided) return missing_rule(tree, node);
            return route == PairRoute::Left;
        }
    }
    const uint16_t b = routing_code(codes, feature);
    // The missing code has to be caught before both tests: as 0xFFFF it would exceed an ordinary
    // split bin and go right whatever the node's rule says. With split bin 4, code 4 goes left and
    // code 5 right.
    if (b == kMissingBin) return missing_rule(tree, node);
    if (tree_entry(tree.is_cat_split, node)) return mask_sends_left(tree_entry(tree.cat_left_masks, node), b);
    return b <= tree_entry(tree.split_bins, node);
}

// A valid walk visits every node at most once, so more steps than nodes means a cycle.
// `visit` sees every node on the path, the leaf included.
template <Kinds kinds, class Row, class Visit>
uint32_t walk_visiting(const DecisionTree& tree, const Row& codes, double score, Visit&& visit) {
    const std::size_t n = tree.split_features.size();
    internal_check(n > 0, "tree has no nodes");
    uint32_t node = 0;
    for (std::size_t steps = 0;; ++steps) {
        // Called before the step check, so on a cyclic tree of n nodes visit runs n + 1 times
        // before the walk fails.
        visit(node);
        const uint32_t feature = tree.split_features[node];
        if (feature == kLeafFeature) return node;
        internal_check(steps < n, "tree walk longer than the node count");
        const bool left = goes_left<kinds>(tree, node, feature, codes, score);
        const uint32_t next =
            select_u32(left, tree_entry(tree.left_children, node), tree_entry(tree.right_children, node));
        // Checked before the step is taken, since the next round indexes split_features with it
        // directly.
        internal_check(next < n, "child number beyond the node count");
        node = next;
    }
}

template <Kinds kinds, class Row>
uint32_t walk_to_leaf(const DecisionTree& tree, const Row& codes, double score = 0.0) {
    return walk_visiting<kinds>(tree, codes, score, [](uint32_t) {});
}

uint16_t coarse_code(const FeatureMajorRow& main, uint64_t feature) {
    const auto code = main.find(feature);
    internal_check(code.has_value(), "lookup feature outside the code matrix");
    return *code;
}

// The table cell a row reads, or none where it takes the default.
std::optional<uint64_t> lookup_cell(const CatLookup& lookup, const FeatureMajorRow& main,
                                    const FeatureMajorRow& lookup_codes) {
    std::array<uint16_t, 3> codes{kMissingBin, kMissingBin, kMissingBin};
    // Coarse tables use at most two features and take their codes from the main matrix, where a
    // lacking column is an internal failure.
    if (lookup.is_numeric) {
        codes[0] = coarse_code(main, lookup.feature);
        if (lookup_uses_feature2(lookup)) codes[1] = coarse_code(main, lookup.feature2);
        return cat_lookup_cell(lookup, codes);
    }
    const std::array<uint32_t, 3> features{lookup.feature, lookup.feature2, lookup.feature3};
    const std::array<bool, 3> used{true, lookup_uses_feature2(lookup), lookup_uses_feature3(lookup)};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!used[k]) continue;
        const auto code = lookup_codes.find(features[k]);
        // In category mode a used feature without a lookup column makes the row take
        // default_value, where the coarse mode above fails.
        if (!code) return std::nullopt;
        codes[k] = *code;
    }
    return cat_lookup_cell(lookup, codes);
}

double lookup_output(const CatLookup& lookup, const FeatureMajorRow& main, const FeatureMajorRow& lookup_codes) {
    const std::optional<uint64_t> cell = lookup_cell(lookup, main, lookup_codes);
    return cell ? lookup.bin_values[*cell] : lookup.default_value;
}

// A leaf's output on codes: its lookup value when it has one, else its value plus its
// linear terms on the main matrix.
double leaf_output_on_codes(const DecisionTree& tree, uint32_t leaf, const FeatureMajorMatrix& main,
                            const FeatureMajorRow& lookup_codes) {
    if (const auto& lookup = tree_entry(tree.cat_lookups, leaf)) return lookup_output(*lookup, main.view, lookup_codes);
    return tree_entry(tree.values, leaf) + leaf_linear_terms(tree, leaf, main.codes, main.stride, main.row);
}

// Without separate lookup codes the main matrix stands in for them, so category-mode tables then
// read main codes. A separate matrix must have the same stride and row order as main.
FeatureMajorRow lookup_rows_or_main(std::span<const uint16_t> lookup_codes, const FeatureMajorMatrix& main) {
    return lookup_codes.empty() ? main.view : FeatureMajorRow(lookup_codes, main.stride, main.row);
}

// True when node lists and children let the lockstep walk skip every check.
bool plain_nodes_are_sound(const DecisionTree& t, uint64_t features_inside) {
    const std::size_t n = t.split_features.size();
    // Zero features also rule the plan out, because a packed leaf reads column 0 on every pass.
    if (n == 0 || features_inside == 0 || t.split_bins.size() < n || t.left_children.size() < n ||
        t.right_children.size() < n || t.missing_goes_left.size() < n || t.is_cat_split.size() < n ||
        t.cat_left_masks.size() < n || t.is_oblique_split.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (t.split_features[i] == kLeafFeature) continue;
        // Children numbered above their parent make each move go strictly upward, so the lockstep
        // walk ends without a step count. A tree stored in another order, say node 5 with child 2,
        // may be valid yet gets the checked walk.
        const bool children_below = t.left_children[i] > i && t.left_children[i] < n && t.right_children[i] > i &&
                                    t.right_children[i] < n;
        if (!children_below || t.split_features[i] >= features_inside || t.is_oblique_split[i] ||
            is_cat_pair_node(t, static_cast<uint32_t>(i))) {
            return false;
        }
    }
    return true;
}

// A leaf reads feature 0 and always goes "left" to itself: bin 0xFFFF admits every code and
// the missing code goes left too.
WalkNode walk_node(const DecisionTree& t, uint32_t i) {
    if (t.split_features[i] == kLeafFeature) return {0, kMissingBin, 1, 0, i, i};
    return {t.split_features[i], t.split_bins[i], t.missing_goes_left[i], t.is_cat_split[i], t.left_children[i],
            t.right_children[i]};
}

// Rows walked side by side: each step of one row waits for its previous load, and independent
// rows keep several loads in flight.
constexpr std::size_t kLanes = 8;

// Finished lanes stay on their leaf, whose children are itself, so a group ends on the first pass
// in which no lane moves: with leaves at depths 2 and 5, both lanes take six passes. Bounds are
// not tested here; the plan and the caller's row test must already hold.
void lockstep_leaves(const DecisionTree& t, const WalkNode* nodes, const uint16_t* codes, uint64_t stride,
                     uint64_t first_row, std::span<uint32_t> leaves) {
    for (std::size_t base = 0; base < leaves.size(); base += kLanes) {
        const std::size_t lanes = std::min(kLanes, leaves.size() - base);
        const uint16_t* row_codes = codes + first_row + base;
        uint32_t node[kLanes] = {};
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t k = 0; k < lanes; ++k) {
                const uint32_t i = node[k];
                const WalkNode& w = nodes[i];
                const uint16_t b = row_codes[uint64_t{w.feature} * stride + k];
                bool left = b <= w.bin;
                // Masks are not packed into the plan but read from the tree, so the tree passed
                // must be the one the plan was made from.
                if (w.is_mask) left = mask_sends_left(t.cat_left_masks[i], b);
                const bool missing = b == kMissingBin;
                // Overrides whichever test ran above: for a missing code the first half is false
                // and only missing_left counts.
                left = (left && !missing) | (missing && w.missing_left);
                const uint32_t next = select_u32(left, w.left, w.right);
                moved |= next != i;
                node[k] = next;
            }
        }
        std::copy_n(node, lanes, leaves.begin() + base);
    }
}

}  // namespace

LeafWalkPlan plan_leaf_walk(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride) {
    LeafWalkPlan plan;
    // The column count is rounded down, so 25 codes at stride 10 count as two features and a split
    // on feature 2 gives an empty plan. An empty plan is the signal for the checked walk, not an
    // error.
    const uint64_t features_inside = stride == 0 ? 0 : codes.size() / stride;
    if (!plain_nodes_are_sound(tree, features_inside)) return plan;
    plan.nodes.reserve(tree.split_features.size());
    for (uint32_t i = 0; i < tree.split_features.size(); ++i) plan.nodes.push_back(walk_node(tree, i));
    return plan;
}

void leaf_indices_binned_rows(const DecisionTree& tree, const LeafWalkPlan& plan, std::span<const uint16_t> codes,
                              uint64_t stride, uint64_t first_row, std::span<uint32_t> leaves) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow. At stride 10 and first_row 7, up to three rows qualify.
    const bool rows_inside = first_row <= stride && leaves.size() <= stride - first_row;
    if (!plan.nodes.empty() && rows_inside) {
        lockstep_leaves(tree, plan.nodes.data(), codes.data(), stride, first_row, leaves);
        return;
    }
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        leaves[k] = walk_to_leaf<Kinds::Full>(tree, FeatureMajorMatrix(codes, stride, first_row + k));
    }
}

// Score splits are not recognised here; a tree that has them needs leaf_index_binned_with_score.
uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row) {
    return walk_to_leaf<Kinds::Full>(tree, FeatureMajorMatrix(binned.bin_indices, binned.n_rows, row));
}

uint32_t leaf_index_binned_with_score(const DecisionTree& tree, const BinnedData& binned, uint64_t row, double score) {
    return walk_to_leaf<Kinds::WithScore>(tree, FeatureMajorMatrix(binned.bin_indices, binned.n_rows, row), score);
}

void path_to_leaf_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row,
                         std::vector<uint32_t>& path) {
    path.clear();
    walk_visiting<Kinds::Full>(tree, FeatureMajorMatrix(binned.bin_indices, binned.n_rows, row), 0.0,
                               [&path](uint32_t node) { path.push_back(node); });
}

double leaf_output_binned(const DecisionTree& tree, const BinnedData& binned, uint64_t row) {
    return output_of_leaf_binned(tree, leaf_index_binned(tree, binned, row), binned, row);
}

double leaf_output_binned_with_score(const DecisionTree& tree, const BinnedData& binned, uint64_t row, double score) {
    return output_of_leaf_binned(tree, leaf_index_binned_with_score(tree, binned, row, score), binned, row);
}

double output_of_leaf_binned(const DecisionTree& tree, uint32_t leaf, const BinnedData& binned, uint64_t row) {
    const FeatureMajorMatrix main(binned.bin_indices, binned.n_rows, row);
    return leaf_output_on_codes(tree, leaf, main, lookup_codes_of_row(binned, row));
}

std::optional<uint64_t> lookup_cell_binned(const CatLookup& lookup, const BinnedData& binned, uint64_t row) {
    // A coarse-mode table reads only the main codes, a category-mode one only the lookup codes:
    // only that view is set up, which spares a division per row and view.
    const FeatureMajorRow unread(std::span<const uint16_t>{}, 0, 0);
    if (lookup.is_numeric) return lookup_cell(lookup, FeatureMajorRow(binned.bin_indices, binned.n_rows, row), unread);
    return lookup_cell(lookup, unread, lookup_codes_of_row(binned, row));
}

// Takes both matrix shapes once so that reading many rows repeats no division. The reader keeps a
// pointer to binned, which must therefore outlive it, and its shapes go stale if the code matrices
// change.
BinnedCellReader binned_cell_reader(const BinnedData& binned) {
    return {&binned, feature_major_shape(binned.bin_indices, binned.n_rows),
            feature_major_shape(binned.cll_hash_bins, binned.n_rows)};
}

std::optional<uint64_t> lookup_cell_binned(const CatLookup& lookup, const BinnedCellReader& reader, uint64_t row) {
    const FeatureMajorRow unread(std::span<const uint16_t>{}, 0, 0);
    if (lookup.is_numeric) return lookup_cell(lookup, FeatureMajorRow::of_shape(reader.main, row), unread);
    const BinnedData& b = *reader.binned;
    // Implicit lookup codes come from zero_lookup_columns and not from the stored matrix, so they
    // must be told apart before the stored shape is used.
    if (lookup_codes_implicit(b)) {
        return lookup_cell(lookup, unread, FeatureMajorRow::zero_columns(b.zero_lookup_columns, row, b.n_rows));
    }
    return lookup_cell(lookup, unread, FeatureMajorRow::of_shape(reader.lookup_codes, row));
}

double predict_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride, uint64_t row,
                    std::span<const uint16_t> lookup_codes) {
    const FeatureMajorMatrix main(codes, stride, row);
    const uint32_t leaf = walk_to_leaf<Kinds::Full>(tree, main);
    return leaf_output_on_codes(tree, leaf, main, lookup_rows_or_main(lookup_codes, main));
}

double predict_bins_with_score(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                               uint64_t row, std::span<const uint16_t> lookup_codes, double score) {
    const FeatureMajorMatrix main(codes, stride, row);
    const uint32_t leaf = walk_to_leaf<Kinds::WithScore>(tree, main, score);
    return leaf_output_on_codes(tree, leaf, main, lookup_rows_or_main(lookup_codes, main));
}

uint32_t leaf_index_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride, uint64_t row,
                         double score) {
    return walk_to_leaf<Kinds::WithScore>(tree, FeatureMajorMatrix(codes, stride, row), score);
}

// Adds to whatever path already holds, unlike path_to_leaf_binned; the returned length tells the
// caller how many of the top entries belong to this row, with the leaf pushed last.
uint64_t path_to_leaf_bins(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                           uint64_t row, SmallStack<uint32_t, 64>& path) {
    uint64_t length = 0;
    // The NaN score sends score splits by the missing rule.
    walk_visiting<Kinds::WithScore>(tree, FeatureMajorMatrix(codes, stride, row), std::nan(""),
                                    [&](uint32_t node) {
                                        path.push(node);
                                        ++length;
                                    });
    return length;
}

// Row-major walks use Plain, so the tree must have only threshold and mask nodes.
uint32_t leaf_index_row_major(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                              uint64_t row) {
    return walk_to_leaf<Kinds::Plain>(tree, RowMajorRow(codes, n_features, row));
}

// Gives values[leaf] alone: a leaf's lookup table and linear terms are left out, so the tree must
// have neither for this to equal predict_bins.
double predict_bins_plain(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                          uint64_t row) {
    return tree_entry(tree.values, walk_to_leaf<Kinds::Plain>(tree, FeatureMajorRow(codes, stride, row)));
}

// Adds linear terms but reads no lookup table, so it suits only trees whose leaves have none.
double predict_row_major(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                         uint64_t row) {
    const uint32_t leaf = walk_to_leaf<Kinds::Plain>(tree, RowMajorRow(codes, n_features, row));
    return tree_entry(tree.values, leaf) + leaf_linear_terms_row_major(tree, leaf, codes, n_features, row);
}

double predict_row_major_plain(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t n_features,
                               uint64_t row) {
    return tree_entry(tree.values, walk_to_leaf<Kinds::Plain>(tree, RowMajorRow(codes, n_features, row)));
}

}  // namespace ornavex
