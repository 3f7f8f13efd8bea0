#include "tree/predict/soft_eval.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helpers/failure.h"
#include "helpers/saturating.h"
#include "helpers/small_stack.h"
#include "tree/predict/raw_routing.h"
#include "tree/predict/routing.h"

namespace ornavex {

namespace {

// A share of the row's unit weight still to be sent down from `node`.
struct SoftPart {
    uint32_t node;
    double weight;
};

// Bounds the work on deep trees: a share this small is dropped, and a left part that finds
// the stack full is lost.
constexpr double kLeastShare = 1e-4;
constexpr std::size_t kMaxPending = 127;

class SoftStack {
public:
    bool empty() const { return size_ == 0; }
    SoftPart take() { return parts_[--size_]; }
    // The part that replaces the one just taken: the stack never grows past its size before.
    void put_back(SoftPart part) { parts_[size_++] = part; }
    // A further part on top, unless the stack is full.
    void push_if_room(SoftPart part) {
        if (size_ < kMaxPending) parts_[size_++] = part;
    }

private:
    std::array<SoftPart, kMaxPending + 1> parts_;
    std::size_t size_ = 0;
};

double soft_width(std::span<const double> widths, uint32_t feature) {
    return feature < widths.size() && widths[feature] > 0 ? widths[feature] : 1.0;
}

// Shares of a split that the row goes to both sides of: the right part where the taken one
// was, then the left part on top, so the left side is evaluated next.
void split_share(SoftStack& stack, uint32_t left, double wl, uint32_t right, double wr) {
    if (wr > kLeastShare) stack.put_back({right, wr});
    if (wl > kLeastShare) stack.push_if_room({left, wl});
}

// A node pending in the shrunk walk: its weight w and, at a blend, the children's shares and
// the right child's finished output.
struct ShrinkFrame {
    uint32_t node;
    uint64_t depth;
    double w;
    bool is_blend;
    BlendWeights shares;
    double right_output;
    bool right_done;
};

// w = h / (2^min(depth, 20) * strength + h), 1 when the denominator is not positive.
double shrink_weight(const DecisionTree& tree, uint32_t node, uint64_t depth, double strength) {
    const double h = node < tree.node_h_sum.size() ? tree.node_h_sum[node] : 0.0;
    const double scale = static_cast<double>(uint64_t{1} << std::min<uint64_t>(depth, 20));
    const double d = scale * strength + h;
    return d > 0 ? h / d : 1.0;
}

// A node's result from its children's result m and its weight w.
double shrunk_result(const DecisionTree& tree, uint32_t node, double w, double m) {
    return (1 - w) * tree_entry(tree.values, node) + m * w;
}

// Sends the row's unit weight down the tree and calls stop(node, share) for every leaf it
// reaches, and for every blend node whose children carry no training weight.
template <class Stop>
void walk_soft(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
               std::span<const double> widths, double bandwidth, Stop&& stop) {
    const std::size_t n = tree.split_features.size();
    internal_check(n > 0, "tree has no nodes");
    SoftStack stack;
    stack.put_back({0, 1.0});
    std::size_t visits = 0;
    while (!stack.empty()) {
        const SoftPart part = stack.take();
        const double w = part.weight;
        if (w < kLeastShare) continue;
        // Each node is reached from its one parent, so a valid tree visits it at most once.
        internal_check(++visits <= n, "tree walk longer than the node count");
        const uint32_t i = part.node;
        if (tree.split_features[i] == kLeafFeature) {
            stop(i, w);
            continue;
        }
        const uint32_t l = child_node(tree, i, true);
        const uint32_t r = child_node(tree, i, false);
        const RawDecision d = decide_raw_node(tree, i, binned, row);
        switch (d.route) {
            case RawRoute::Left: stack.put_back({l, w}); break;
            case RawRoute::Right: stack.put_back({r, w}); break;
            case RawRoute::Threshold: {
                const double width = soft_width(widths, tree.split_features[i]);
                const double p = 1 / (1 + std::exp((d.value - d.edge) / (width * bandwidth)));
                const double wl = p * w;
                split_share(stack, l, wl, r, w - wl);
                break;
            }
            case RawRoute::UnseenCategory:
            case RawRoute::UndecidedPair: {
                const auto shares = blend_weights(tree, i);
                if (!shares) {
                    stop(i, w);
                    break;
                }
                split_share(stack, l, w * shares->left, r, w * shares->right);
                break;
            }
        }
    }
}

// The output of a node the soft walk stops at: a leaf's by `rule`, a blend node's bare value.
double soft_stop_output(const DecisionTree& tree, uint32_t node, const BinnedData& binned,
                        std::span<const double> row, SoftLeafRule rule) {
    const bool leaf = tree.split_features[node] == kLeafFeature;
    if (rule == SoftLeafRule::EveryTerm) {
        return leaf ? leaf_output_raw(tree, node, binned, row) : tree_entry(tree.values, node);
    }
    const double terms = leaf ? leaf_ramp_terms_raw(tree, node, binned, row) : 0.0;
    return terms + tree_entry(tree.values, node);
}

bool has_pair_term(const DecisionTree& tree, uint64_t leaf) {
    if (leaf >= tree.leaf_pair_slopes.size() || !node_slots_fit(tree.leaf_pair_features.size(), leaf, 2)) return false;
    return tree.leaf_pair_slopes[leaf] != 0.0 && tree.leaf_pair_features[2 * leaf] != kNoFeature &&
           tree.leaf_pair_features[2 * leaf + 1] != kNoFeature;
}

bool has_quadratic_term(const DecisionTree& tree, uint64_t leaf) {
    const uint64_t q = tree.quad_n_interactions;
    if (q == 0 || !node_slots_fit(tree.quad_slopes.size(), leaf, q)) return false;
    const auto slopes = std::span(tree.quad_slopes).subspan(leaf * q, q);
    return std::ranges::any_of(slopes, [](double slope) { return slope != 0.0; });
}

}  // namespace

double predict_soft_raw(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                        std::span<const double> widths, double bandwidth, SoftLeafRule rule) {
    double total = 0.0;
    walk_soft(tree, binned, row, widths, bandwidth, [&](uint32_t node, double w) {
        total = total + w * soft_stop_output(tree, node, binned, row, rule);
    });
    return total;
}

bool soft_rules_differ(const DecisionTree& tree) {
    for (uint64_t node = 0; node < tree.split_features.size(); ++node) {
        if (tree.split_features[node] != kLeafFeature) continue;
        const bool lookup = node < tree.cat_lookups.size() && tree.cat_lookups[node].has_value();
        if (lookup || has_pair_term(tree, node) || has_quadratic_term(tree, node)) return true;
    }
    return false;
}

void soft_leaf_hits(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                    std::span<const double> widths, double bandwidth, std::vector<SoftHit>& hits) {
    hits.clear();
    walk_soft(tree, binned, row, widths, bandwidth, [&](uint32_t node, double w) {
        if (tree.split_features[node] == kLeafFeature) hits.push_back({node, w});
    });
}

double predict_raw_shrunk(const DecisionTree& tree, uint32_t start, const BinnedData& binned,
                          std::span<const double> row, uint64_t depth, double strength) {
    const std::size_t n = tree.split_features.size();
    internal_check(start < n, "start node beyond the node count");
    SmallStack<ShrinkFrame, 64> frames;
    std::size_t visits = 0;
    uint32_t node = start;
    for (;;) {
        double value = 0.0;
        for (;;) {
            internal_check(++visits <= n, "tree walk longer than the node count");
            if (tree.split_features[node] == kLeafFeature) {
                value = tree_entry(tree.values, node);
                break;
            }
            const double w = shrink_weight(tree, node, depth, strength);
            const RawDecision d = decide_raw_node(tree, node, binned, row);
            const bool blend = d.route == RawRoute::UnseenCategory || d.route == RawRoute::UndecidedPair;
            if (!blend) {
                const bool left = d.route == RawRoute::Left || (d.route == RawRoute::Threshold && d.value <= d.edge);
                frames.push({node, depth, w, false, {}, 0.0, false});
                node = child_node(tree, node, left);
            } else if (const auto shares = blend_weights(tree, node)) {
                frames.push({node, depth, w, true, *shares, 0.0, false});
                node = child_node(tree, node, false);
            } else {
                value = tree_entry(tree.values, node);
                break;
            }
            depth = sat_add_u64(depth, 1);
        }
        for (;;) {
            if (frames.empty()) return value;
            ShrinkFrame& top = frames.top();
            if (top.is_blend && !top.right_done) {
                top.right_output = value;
                top.right_done = true;
                node = child_node(tree, top.node, true);
                depth = sat_add_u64(top.depth, 1);
                break;
            }
            const double m =
                top.is_blend ? top.shares.right * top.right_output + top.shares.left * value : value;
            value = shrunk_result(tree, top.node, top.w, m);
            frames.pop();
        }
    }
}

double predict_bins_shrunk(const DecisionTree& tree, std::span<const uint16_t> codes, uint64_t stride,
                           uint64_t row, double strength) {
    SmallStack<uint32_t, 64> path;
    uint64_t depth = path_to_leaf_bins(tree, codes, stride, row, path) - 1;
    double value = tree_entry(tree.values, path.top());
    path.pop();
    // From the leaf's parent up to the root, each node as the raw walk's frames fold it.
    while (depth-- > 0) {
        const uint32_t node = path.top();
        path.pop();
        value = shrunk_result(tree, node, shrink_weight(tree, node, depth, strength), value);
    }
    return value;
}

}  // namespace ornavex
