/*
 * Histograms a node's rows over the bins of one feature, then scores left/right divisions built
 * from those histograms and keeps the best. best_vector_split_on_feature drives a scan:
 * prepare_scan fills the caller's buffers and bundles them with the node's totals in a
 * FeatureScan, which scan_numeric or scan_categorical then reads. Both add bins into per-class
 * left sums, and each candidate has to beat the best gain so far. The buffers are the shared
 * state: they must keep one feature's sums until its scan ends, so concurrent scans need separate
 * buffers. gather_node_values can run once per node beforehand, and its result serves all features
 * scanned on those rows.
 */
#include "tree/algorithms/vector_feature_scan.h"

#include <algorithm>
#include <utility>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"
#include "tree/algorithms/histograms.h"
#include "tree/algorithms/split_gain.h"
#include "tree/algorithms/vector_categorical_scan.h"
#include "tree/algorithms/vector_split_scoring.h"

namespace ornavex {

namespace {

// Every bipartition is tried up to this many populated categories.
constexpr std::size_t kExhaustiveCategories = 8;
// The natural order is scanned up to this many populated categories.
constexpr std::size_t kNaturalOrderCategories = 32;
// Larger nodes are not gathered (two copies of rows x classes values).
constexpr uint64_t kMostGatheredValues = uint64_t{1} << 25;

// The stride comes from the allocation, not from the feature: 768 gradient entries for 3 classes
// give 256, and a feature of 40 bins uses the first 40 slots of each class's 256. Buffers sized
// for the widest feature thus serve narrower ones.
uint64_t histogram_stride(const VectorScanBuffers& b, uint64_t n_classes, uint64_t n_bins) {
    internal_check(n_classes > 0, "a vector split scan needs at least one class");
    const uint64_t stride = b.grad_hist.size() / n_classes;
    if (stride < n_bins || b.hess_hist.size() < b.grad_hist.size() || b.missing_grad.size() < n_classes ||
        b.missing_hess.size() < n_classes) {
        internal_fail(format_text("scan buffers of stride {} cannot hold {} bins of {} classes", stride, n_bins,
                                  n_classes));
    }
    return stride;
}

// Turns the caller's request into a decision from the input sizes alone. One short input selects
// the diagonal form instead of failing. The histogram needs are measured with n_bins, not the
// stride, because the coupled histograms pack their bins from the front: 4 classes and 10 bins
// need 40 probability and 160 cross entries.
bool coupled_form_runs(const VectorNodeView& node, const VectorRoundData& data, uint64_t n_bins,
                       const VectorScanBuffers& b) {
    const uint64_t k = data.n_classes;
    if (!node.coupled || k < 3) return false;
    const std::size_t cells = checked_mul_size(k, k);
    return data.probs.size() >= checked_mul_size(data.n_rows, k) && node.prob_sums.size() >= k &&
           node.cross_sums.size() >= cells && b.prob_hist.size() >= checked_mul_size(n_bins, k) &&
           b.cross_hist.size() >= checked_mul_size(n_bins, cells) && b.missing_prob.size() >= k &&
           b.missing_cross.size() >= cells;
}

// Sums each row's class probabilities and their pairwise products into its bin, or into the
// missing sums. The probabilities are row-major (row r starts at r * K), unlike the round's
// gradients, which are class-major.
void accumulate_probabilities(std::span<const uint16_t> codes, const VectorRoundData& data,
                              std::span<const uint32_t> rows, uint64_t n_bins, VectorScanBuffers& b) {
    const std::size_t k_count = data.n_classes;
    const std::size_t cells = k_count * k_count;
    // Repeated here because build_vector_histograms takes `coupled` from its caller, who need not
    // have gone through coupled_form_runs.
    internal_check(data.probs.size() >= checked_mul_size(data.n_rows, k_count) &&
                       b.prob_hist.size() >= checked_mul_size(n_bins, k_count) &&
                       b.cross_hist.size() >= checked_mul_size(n_bins, cells) && b.missing_prob.size() >= k_count &&
                       b.missing_cross.size() >= cells,
                   "coupled scan buffers too short");
    // Only the first n_bins bins are cleared. Later ones may still hold sums of a wider feature
    // scanned earlier, so readers must stay below n_bins.
    std::fill_n(b.prob_hist.begin(), n_bins * k_count, 0.0);
    std::fill_n(b.cross_hist.begin(), n_bins * cells, 0.0);
    std::fill_n(b.missing_prob.begin(), k_count, 0.0);
    std::fill_n(b.missing_cross.begin(), cells, 0.0);
    for (const uint32_t r : rows) {
        // The row index needs no test here: build_vector_histograms has already held every row
        // against both the column length and the round's row count.
        const uint16_t code = codes[r];
        const bool missing = code == kMissingBin;
        if (!missing && code >= n_bins) internal_fail(format_text("code {} beyond {} bins", code, n_bins));
        double* prob = missing ? b.missing_prob.data() : b.prob_hist.data() + code * k_count;
        double* cross = missing ? b.missing_cross.data() : b.cross_hist.data() + code * cells;
        const double* p = data.probs.data() + std::size_t{r} * k_count;
        for (std::size_t i = 0; i < k_count; ++i) {
            prob[i] += p[i];
            // Starting at j = i fills the upper triangle only, which for 3 classes means 6
            // products per row instead of 9.
            for (std::size_t j = i; j < k_count; ++j) cross[i * k_count + j] += p[i] * p[j];
        }
    }
    // p_i p_j = p_j p_i and both entries sum in row order: the lower triangle is the upper one.
    for (uint64_t bin = 0; bin <= n_bins; ++bin) {
        // The extra pass at bin == n_bins mirrors the matrix of the missing rows, which lives
        // outside the histogram.
        double* cross = bin == n_bins ? b.missing_cross.data() : b.cross_hist.data() + bin * cells;
        for (std::size_t i = 0; i < k_count; ++i) {
            for (std::size_t j = 0; j < i; ++j) cross[i * k_count + j] = cross[j * k_count + i];
        }
    }
}

// What every candidate of one feature shares.
struct FeatureScan {
    // The scan refers to its inputs and does not own them, so the settings, node and buffers must
    // outlive it, and the buffers must not be refilled while it is in use.
    const BinnedData& binned;
    const VectorSplitSettings& settings;
    const VectorNodeView& node;
    VectorScanBuffers& buffers;
    uint64_t feature;
    uint64_t n_bins;
    uint64_t n_classes;
    uint64_t stride;
    // The form that was decided on, which can be false although node.coupled asks for true. Code
    // below must test this field.
    bool coupled;
    double parent_score;
    double missing_cost;
    // The probability and cross parts have length zero in the diagonal form, and zero_prefix takes
    // its sizes from them.
    VectorClassSums node_sums;
    VectorClassSums missing_sums;
};

// Decides the form, builds the histograms and derives the values that stay fixed over all
// candidates of the feature.
FeatureScan prepare_scan(uint64_t feature, uint64_t n_bins, const BinnedData& binned, const VectorRoundData& data,
                         const VectorSplitSettings& settings, const VectorNodeView& node, VectorScanBuffers& b) {
    const uint64_t k_count = data.n_classes;
    const uint64_t stride = histogram_stride(b, k_count, n_bins);
    internal_check(node.grad_sums.size() >= k_count && node.hess_sums.size() >= k_count,
                   "node sums shorter than the classes");
    const bool coupled = coupled_form_runs(node, data, n_bins, b);
    // Has to run before the missing sums are read below, since it clears and refills them for this
    // feature.
    build_vector_histograms(feature, n_bins, binned, data, node, coupled, b);
    double parent = node.parent_score;
    // The diagonal form ignores the node's stored score and sums G * G / (H + lambda) over the
    // classes. With G = (2, -4), H = (3, 7) and lambda 1 that is 4/4 + 16/8 = 3. This also covers
    // a coupled request that fell back to the diagonal form.
    if (!coupled) {
        parent = 0.0;
        for (std::size_t k = 0; k < k_count; ++k) {
            parent += node.grad_sums[k] * node.grad_sums[k] / (node.hess_sums[k] + settings.lambda_reg);
        }
    }
    // Hessian mass is summed over all classes, so the cost of missing values depends on the node's
    // total weight and not on a single class.
    double node_hess = 0.0;
    double missing_hess = 0.0;
    for (std::size_t k = 0; k < k_count; ++k) node_hess += node.hess_sums[k];
    for (std::size_t k = 0; k < k_count; ++k) missing_hess += b.missing_hess[k];
    // Zero lengths make the coupled spans below empty, which is valid even when the node or the
    // buffers carry no coupled data.
    const std::size_t cells = coupled ? k_count * k_count : 0;
    const std::size_t probs = coupled ? k_count : 0;
    return FeatureScan{.binned = binned,
                       .settings = settings,
                       .node = node,
                       .buffers = b,
                       .feature = feature,
                       .n_bins = n_bins,
                       .n_classes = k_count,
                       .stride = stride,
                       .coupled = coupled,
                       .parent_score = parent,
                       .missing_cost = missing_cost(node_hess, missing_hess, node_hess - missing_hess, kNatGainUnit),
                       .node_sums = {node.grad_sums.first(k_count), node.hess_sums.first(k_count),
                                     node.prob_sums.first(probs), node.cross_sums.first(cells)},
                       .missing_sums = {std::span<const double>(b.missing_grad).first(k_count),
                                        std::span<const double>(b.missing_hess).first(k_count),
                                        std::span<const double>(b.missing_prob).first(probs),
                                        std::span<const double>(b.missing_cross).first(cells)}};
}

// Collects the scoring inputs that do not vary between candidates. The audit term starts at zero,
// and only scan_bipartitions replaces it. The noise base is given just the node seed and the
// feature, not the position of the feature in the scan.
VectorGainTerms gain_terms(const FeatureScan& s, uint64_t candidates) {
    return VectorGainTerms{.parent_score = s.parent_score,
                           .lambda_reg = s.settings.lambda_reg,
                           .gamma = s.settings.gamma,
                           .gain_penalty = s.settings.gain_penalty,
                           .node_hess = s.node_sums.hess,
                           .pessimism = shrink_strength(s.binned.split_pessimism, candidates),
                           .cat_audit = 0.0,
                           .missing_cost = s.missing_cost,
                           .random_strength = s.settings.random_strength,
                           .noise_base = gain_noise_base(s.node.node_seed, s.feature)};
}

// Candidates of a feature for the pessimism count: (divisions of one feature) x features, at least 2.
uint64_t pessimism_count(uint64_t divisions, const BinnedData& binned) {
    // Raising each factor to 1 keeps a zero from wiping out the other: 9 divisions over 10
    // features count 90, while 1 over 1 is lifted to 2. The saturating product keeps a huge count
    // at the top of the range instead of wrapping to a small one.
    return std::max<uint64_t>(2, sat_mul_u64(std::max<uint64_t>(divisions, 1), std::max<uint64_t>(binned.n_features, 1)));
}

// Per-class sums of a prefix, sized for the form.
struct PrefixSums {
    std::vector<double> grad, hess, prob, cross;
    VectorClassSums view() const { return {grad, hess, prob, cross}; }
};

// Starts an empty left side. Every prefix must begin here, because add_bin only ever adds.
PrefixSums zero_prefix(const FeatureScan& s) {
    return PrefixSums{std::vector<double>(s.n_classes, 0.0), std::vector<double>(s.n_classes, 0.0),
                      std::vector<double>(s.node_sums.prob.size(), 0.0),
                      std::vector<double>(s.node_sums.cross.size(), 0.0)};
}

// Adds bin `bin` of the histograms to the prefix.
void add_bin(const FeatureScan& s, uint64_t bin, PrefixSums& p) {
    // The two layouts need different indexing. With 3 classes and a stride of 256, class 2 of bin
    // 5 has its gradient at 2 * 256 + 5 = 517 but its probability at 5 * 3 + 2 = 17. Nothing
    // guards against adding a bin twice, so callers pass each bin once per prefix.
    const VectorScanBuffers& b = s.buffers;
    for (std::size_t k = 0; k < s.n_classes; ++k) {
        p.grad[k] += b.grad_hist[k * s.stride + bin];
        p.hess[k] += b.hess_hist[k * s.stride + bin];
    }
    if (!s.coupled) return;
    for (std::size_t k = 0; k < p.prob.size(); ++k) p.prob[k] += b.prob_hist[bin * s.n_classes + k];
    for (std::size_t m = 0; m < p.cross.size(); ++m) p.cross[m] += b.cross_hist[bin * p.cross.size() + m];
}

// Grows one prefix bin by bin, so each threshold costs a single add_bin instead of a new sum. The
// caller guarantees at least two bins, which keeps n_bins - 1 from wrapping.
SplitCandidate scan_numeric(const FeatureScan& s) {
    SplitCandidate best;
    best.feature = s.feature;
    const VectorGainTerms terms = gain_terms(s, pessimism_count(s.n_bins - 1, s.binned));
    PrefixSums prefix = zero_prefix(s);
    VectorSides sides = make_vector_sides(s.n_classes, s.coupled);
    // Threshold b puts bins 0 to b on the left. Stopping before the last bin leaves at least one
    // bin on the right: 5 bins give 4 thresholds and, with both missing directions, 8 candidates.
    for (uint64_t b = 0; b + 1 < s.n_bins; ++b) {
        add_bin(s, b, prefix);
        for (const bool missing_left : {true, false}) {
            // The prefix covers only rows that have a value. The missing sums are passed apart
            // from it, so one prefix serves both directions.
            fill_vector_sides(sides, s.node_sums, s.missing_sums, prefix.view(), missing_left, RightSideForm::Numeric);
            // Each candidate gets its own number within the feature: threshold 3 is 6 with missing
            // on the left and 7 with missing on the right.
            const auto gain = better_vector_split(terms, sides, 2 * b + (missing_left ? 0 : 1),
                                                  s.settings.min_child_weight, best.gain);
            if (!gain) continue;
            best.gain = *gain;
            best.split_bin = static_cast<uint16_t>(b);
            best.missing_goes_left = missing_left;
        }
    }
    return best;
}

// The node's categories ordered and valued for the categorical scans.
struct CategoryTable {
    std::vector<uint64_t> populated;  // bins with positive hessian, ascending
    std::vector<double> values;       // shrunk class values, bin-major: c * K + k
    std::vector<double> keys;         // per bin: the smoothed projected ratio
};

// Finds the categories present in the node and gives them the values and keys by which the later
// scans order them.
CategoryTable category_table(const FeatureScan& s) {
    const std::size_t k_count = s.n_classes;
    const VectorScanBuffers& b = s.buffers;
    CategoryTable t;
    for (uint64_t c = 0; c < s.n_bins; ++c) {
        double h = 0.0;
        for (std::size_t k = 0; k < k_count; ++k) h += b.hess_hist[k * s.stride + c];
        // Categories without hessian in this node are left out, so they take part in no order and
        // never enter the left mask.
        if (h > 0.0) t.populated.push_back(c);
    }
    // Totals of the rows that have a category: a class with gradient sum 10, of which 3 is
    // missing, contributes 7. Missing rows therefore do not pull the category values.
    std::vector<double> present_grad(k_count), present_hess(k_count);
    for (std::size_t k = 0; k < k_count; ++k) {
        present_grad[k] = s.node_sums.grad[k] - b.missing_grad[k];
        present_hess[k] = s.node_sums.hess[k] - b.missing_hess[k];
    }
    // Neighbouring bins are 1 apart and neighbouring classes one stride apart, which describes the
    // class-major histograms. Swapping the two strides would mix classes with bins.
    CategoryShrink shrunk = shrink_category_values({.populated = t.populated,
                                                    .n_bins = s.n_bins,
                                                    .bins = {.grad = b.grad_hist,
                                                             .hess = b.hess_hist,
                                                             .bin_stride = 1,
                                                             .class_stride = s.stride},
                                                    .present_grad = present_grad,
                                                    .present_hess = present_hess,
                                                    .direction = s.node.direction,
                                                    .lambda = s.settings.lambda_reg,
                                                    .weight = s.settings.cat_smooth,
                                                    .nan_floor = NanFloor::Replace});
    t.values = std::move(shrunk.values);
    t.keys = std::move(shrunk.keys);
    return t;
}

// Restates the scan for the categorical routines. The context also carries the best result so far,
// so a single one has to be passed through all scans of the feature.
VectorCategoricalContext categorical_context(const FeatureScan& s, const CategoryTable& t) {
    const VectorScanBuffers& b = s.buffers;
    VectorCategoricalContext c;
    c.n_classes = s.n_classes;
    c.grad_hist = b.grad_hist;
    c.hess_hist = b.hess_hist;
    c.stride = s.stride;
    c.order_key = t.keys;
    c.binned = &s.binned;
    c.coupled = s.coupled;
    c.prob_hist = b.prob_hist;
    c.cross_hist = b.cross_hist;
    c.node_grad = s.node_sums.grad;
    c.node_hess = s.node_sums.hess;
    c.missing_grad = s.missing_sums.grad;
    c.missing_hess = s.missing_sums.hess;
    c.node_prob = s.node_sums.prob;
    c.missing_prob = s.missing_sums.prob;
    c.node_cross = s.node_sums.cross;
    c.missing_cross = s.missing_sums.cross;
    c.lambda_reg = s.settings.lambda_reg;
    c.parent_score = s.parent_score;
    c.gamma = s.settings.gamma;
    c.gain_penalty = s.settings.gain_penalty;
    c.missing_cost = s.missing_cost;
    c.random_strength = s.settings.random_strength;
    c.node_seed = s.node.node_seed;
    c.feature = s.feature;
    c.min_child_weight = s.settings.min_child_weight;
    return c;
}

// Every split of the populated categories into two non-empty sets, the last category always on
// the right, each with both missing directions.
void scan_bipartitions(const FeatureScan& s, std::span<const uint64_t> populated, VectorCategoricalContext& c) {
    // Bit i of m places populated[i] on the left. With 4 categories count is 7, and m = 5 (binary
    // 101) sends the first and third left. Mirrored sets are skipped without loss, because both
    // missing directions are tried. The caller passes 2 to 8 categories, so the shift stays in
    // range and count is at least 1.
    const std::size_t n = populated.size();
    const uint64_t count = (uint64_t{1} << (n - 1)) - 1;
    VectorGainTerms terms = gain_terms(s, pessimism_count(count, s.binned));
    // The audit counts this feature's bipartitions alone, whereas the pessimism above multiplies
    // them by the number of features.
    terms.cat_audit = shrink_strength(s.binned.cat_audit_strength, count);
    VectorSides sides = make_vector_sides(s.n_classes, s.coupled);
    std::vector<uint64_t> left_set;
    for (uint64_t m = 1; m <= count; ++m) {
        // Successive masks are not nested, so the left sums restart from zero each time. With at
        // most 127 masks of up to 7 left categories this stays cheap.
        PrefixSums left = zero_prefix(s);
        left_set.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (((m >> i) & 1) == 0) continue;
            add_bin(s, populated[i], left);
            left_set.push_back(populated[i]);
        }
        for (const bool missing_left : {true, false}) {
            fill_vector_sides(sides, s.node_sums, s.missing_sums, left.view(), missing_left,
                              RightSideForm::Categorical);
            const auto gain = better_vector_split(terms, sides, 2 * m + (missing_left ? 0 : 1),
                                                  s.settings.min_child_weight, c.best_gain);
            if (!gain) continue;
            c.best_gain = *gain;
            c.best_split_bin = 0;
            c.best_missing_goes_left = missing_left;
            c.best_is_cat_split = true;
            // The left set is stored as an order cut after its last element, the same shape as a
            // prefix cut, so left_mask can read either. The set is never empty because m starts at
            // 1, which keeps size() - 1 from wrapping.
            c.best_order = left_set;
            c.best_cut_position = left_set.size() - 1;
        }
    }
}

// Sets one bit for each bin up to and including the cut. Left bins 3 and 70 give two words, bit 3
// in the first and bit 6 in the second. The mask ends at the word of the highest left bin, so a
// reader must treat bins past its end as not on the left.
std::vector<uint64_t> left_mask(const VectorCategoricalContext& c) {
    std::vector<uint64_t> mask;
    for (std::size_t i = 0; i <= c.best_cut_position; ++i) {
        const uint64_t bin = c.best_order[i];
        if (mask.size() <= bin / 64) mask.resize(bin / 64 + 1, 0);
        mask[bin / 64] |= uint64_t{1} << (bin % 64);
    }
    return mask;
}

// Runs the searches on one shared context. Up to 8 populated categories get all of them, 9 to 32
// skip the bipartitions, and larger sets use only the key and projection orders.
SplitCandidate scan_categorical(const FeatureScan& s) {
    SplitCandidate best;
    best.feature = s.feature;
    const CategoryTable table = category_table(s);
    const std::size_t n = table.populated.size();
    // One populated category cannot fill two sides, and returning here also keeps the shift in
    // scan_bipartitions valid.
    if (n < 2) return best;
    VectorCategoricalContext c = categorical_context(s, table);
    if (n <= kExhaustiveCategories) scan_bipartitions(s, table.populated, c);
    if (n <= kNaturalOrderCategories) best_vector_split_on_categorical_feature(c, table.populated);
    std::vector<uint64_t> order = table.populated;
    // The stable sort leaves categories with equal keys in ascending bin order, so ties resolve
    // the same way on each run.
    stable_sort_by_key(order, [&](uint64_t bin) { return table.keys[bin]; }, SortOrder::Ascending);
    best_vector_split_on_categorical_feature(c, order);
    if (s.n_classes > 2) {
        for (const auto& direction : candidate_projection_directions(s.node.direction, s.node_sums.grad)) {
            // Each direction sorts afresh from the ascending bins, so its order does not depend on
            // the direction tried before it.
            order = table.populated;
            sort_by_projection_score(order, ProjectionContext{.stride = s.n_classes,
                                                              .direction = direction,
                                                              .stats = table.values,
                                                              .tie_values = table.keys});
            best_vector_split_on_categorical_feature(c, order);
        }
    }
    // The cut fields are meaningful only after a candidate was accepted, so left_mask must not run
    // before this test.
    if (!c.best_is_cat_split) return best;
    best.gain = c.best_gain;
    best.split_bin = 0;
    best.missing_goes_left = c.best_missing_goes_left;
    best.is_cat_split = true;
    best.cat_left_mask = left_mask(c);
    return best;
}

}  // namespace

// For 3 classes and a stride of 256 each diagonal histogram gets 768 entries and the accumulation
// space 1536. The coupled form adds 768 probability and 2304 cross entries.
VectorScanBuffers vector_scan_buffers(uint64_t n_classes, uint64_t stride, bool coupled) {
    VectorScanBuffers b;
    const std::size_t cells = checked_mul_size(n_classes, stride);
    b.grad_hist.assign(cells, 0.0);
    b.hess_hist.assign(cells, 0.0);
    b.missing_grad.assign(n_classes, 0.0);
    b.missing_hess.assign(n_classes, 0.0);
    b.bin_major.assign(checked_mul_size(cells, 2), 0.0);
    // Buffers left empty here fail the size tests of coupled_form_runs, so a scan with them takes
    // the diagonal form even if the node asks for the coupled one.
    if (coupled) {
        const std::size_t square = checked_mul_size(n_classes, n_classes);
        b.prob_hist.assign(cells, 0.0);
        b.cross_hist.assign(checked_mul_size(stride, square), 0.0);
        b.missing_prob.assign(n_classes, 0.0);
        b.missing_cross.assign(square, 0.0);
    }
    return b;
}

// Copies the node's values once so that later feature passes need not jump through the round's
// arrays.
VectorNodeValues gather_node_values(const VectorRoundData& data, std::span<const uint32_t> rows) {
    VectorNodeValues v;
    const std::size_t k_count = data.n_classes;
    // With 4 classes the limit is 8388608 rows. The saturating product makes an overflowing size
    // count as too large, and the empty result tells build_vector_histograms to read the round's
    // arrays.
    if (sat_mul_u64(rows.size(), k_count) > kMostGatheredValues) return v;
    // The first comparison checks the product for overflow, and the second is reached only if that
    // passed, so it can multiply plainly.
    internal_check(data.gradients.size() >= checked_mul_size(k_count, data.n_rows) &&
                       data.hessians.size() >= k_count * data.n_rows,
                   "gradient arrays shorter than classes times rows");
    v.grads.resize(rows.size() * k_count);
    v.hess.resize(rows.size() * k_count);
    for (std::size_t k = 0; k < k_count; ++k) {
        const double* g = data.gradients.data() + k * data.n_rows;
        const double* h = data.hessians.data() + k * data.n_rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const uint32_t r = rows[i];
            if (r >= data.n_rows) internal_fail(format_text("row {} is beyond the {} rows of the round", r, data.n_rows));
            // Turns class-major input into row-major output: with 3 classes, class 1 of the node's
            // third row lands at 2 * 3 + 1 = 7.
            v.grads[i * k_count + k] = g[r];
            v.hess[i * k_count + k] = h[r];
        }
    }
    return v;
}

// Accumulates row by row in a bin-major space, so that a row touches one short stretch of memory,
// then copies the sums into the class-major histograms the scans read.
void build_vector_histograms(uint64_t feature, uint64_t n_bins, const BinnedData& binned, const VectorRoundData& data,
                             const VectorNodeView& node, bool coupled, VectorScanBuffers& b) {
    const std::size_t k_count = data.n_classes;
    const uint64_t stride = histogram_stride(b, k_count, n_bins);
    const std::span<const uint16_t> codes = feature_column(binned, feature);
    const std::size_t n_rows = data.n_rows;
    const std::span<const uint32_t> rows = node.rows;
    // Gathered values are addressed by position i in the node, not by row number, so node.rows
    // must have the same rows in the same order as when they were gathered.
    const bool gathered = !node.row_grads.empty();
    if (gathered) {
        internal_check(node.row_grads.size() >= checked_mul_size(rows.size(), k_count) &&
                           node.row_hess.size() >= rows.size() * k_count,
                       "gathered node values shorter than rows times classes");
    } else {
        internal_check(data.gradients.size() >= checked_mul_size(k_count, n_rows) &&
                           data.hessians.size() >= k_count * n_rows,
                       "gradient arrays shorter than classes times rows");
    }
    const std::size_t width = 2 * k_count;
    internal_check(b.bin_major.size() >= checked_mul_size(n_bins, width), "scan buffers without accumulation space");
    std::fill_n(b.bin_major.begin(), n_bins * width, 0.0);
    std::fill_n(b.missing_grad.begin(), k_count, 0.0);
    std::fill_n(b.missing_hess.begin(), k_count, 0.0);
    // A row has to exist in both the feature column and the round, so the shorter of the two sets
    // the limit.
    const std::size_t row_limit = std::min<std::size_t>(codes.size(), n_rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const uint32_t r = rows[i];
        if (r >= row_limit) internal_fail(format_text("row {} is beyond the {} rows of the round", r, row_limit));
        const uint16_t code = codes[r];
        const bool missing = code == kMissingBin;
        if (!missing && code >= n_bins) internal_fail(format_text("code {} beyond {} bins", code, n_bins));
        // In a bin the hessians directly follow the gradients: with 3 classes, code 4 has
        // gradients at 24 to 26 and hessians at 27 to 29. The missing sums are two separate
        // arrays, hence the separate choice for hess_out.
        double* grad_out = missing ? b.missing_grad.data() : b.bin_major.data() + code * width;
        double* hess_out = missing ? b.missing_hess.data() : grad_out + k_count;
        if (gathered) {
            const double* g = node.row_grads.data() + i * k_count;
            const double* h = node.row_hess.data() + i * k_count;
            for (std::size_t k = 0; k < k_count; ++k) {
                grad_out[k] += g[k];
                hess_out[k] += h[k];
            }
        } else {
            for (std::size_t k = 0; k < k_count; ++k) {
                grad_out[k] += data.gradients[k * n_rows + r];
                hess_out[k] += data.hessians[k * n_rows + r];
            }
        }
    }
    // Overwrites the first n_bins slots of each class, so these need no clearing beforehand. Slots
    // between n_bins and the stride keep whatever an earlier feature left there.
    for (std::size_t k = 0; k < k_count; ++k) {
        double* grad_hist = b.grad_hist.data() + k * stride;
        double* hess_hist = b.hess_hist.data() + k * stride;
        for (uint64_t bin = 0; bin < n_bins; ++bin) {
            grad_hist[bin] = b.bin_major[bin * width + k];
            hess_hist[bin] = b.bin_major[bin * width + k_count + k];
        }
    }
    // Stays after the row loop because accumulate_probabilities relies on the row checks made
    // there.
    if (coupled) accumulate_probabilities(codes, data, rows, n_bins, b);
}

SplitCandidate best_vector_split_on_feature(uint64_t feature, const BinnedData& binned, const VectorRoundData& data,
                                            const VectorSplitSettings& settings, const VectorNodeView& node,
                                            VectorScanBuffers& buffers) {
    const uint64_t n_bins = slot_bin_count(binned, feature);
    internal_check(feature < binned.is_categorical.size(), "a scanned feature has no categorical flag");
    // A single bin offers no threshold and no second category, so the buffers are left untouched.
    // Separating missing rows from all present ones is not tried as a split.
    if (n_bins < 2) {
        SplitCandidate none;
        none.feature = feature;
        return none;
    }
    const FeatureScan scan = prepare_scan(feature, n_bins, binned, data, settings, node, buffers);
    return binned.is_categorical[feature] ? scan_categorical(scan) : scan_numeric(scan);
}

}  // namespace ornavex
