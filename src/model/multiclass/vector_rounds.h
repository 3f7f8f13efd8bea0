// The vector-leaf paths of a multiclass round (`multi_output_tree`): every tree's structure is
// grown once for all K classes from class-major gradient sums, then stored as K ordinary trees,
// one copy per class with that class's leaf values, class-major within the round. The ordered
// form keeps one margin copy per bucket of rows and grows each bucket's trees on the other
// buckets' rows only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.h"
#include "model/multiclass/class_tree_rounds.h"
#include "model/multiclass/multiclass_state.h"
#include "model/multiclass/vector_round_steps.h"

namespace ornavex {

// Ordered multi-output boosting: `ordered_boost` and `multi_output_tree` set, `prob_avg` and
// `honest` not, at least two rows.
bool ordered_vector_boosting(const OrnavexModel& model, std::size_t n_rows);

// B = min(n_rows, `ordered_n_buckets`) buckets: rows 0 .. n_rows - 1 shuffled by a generator of
// their own, the row at shuffled position i in bucket i mod B; a bucket trains on the rows of
// `pool` (ascending) in the other buckets. Every copy starts from the fit's start margins `start`
// (n_rows x K): copies started elsewhere than the model they are part of would fit their own
// errors, not the served model's, and from start margins 4 logits off one class the fit never
// came near its labels. `ordered_n_buckets` 0 (a model file can carry it) is an internal failure
// naming the setting.
OrderedBuckets ordered_buckets(const OrnavexModel& model, std::size_t n_classes, std::span<const uint32_t> pool,
                               std::span<const double> start);

// How tree t of a round of `n_trees` vector-leaf trees grows: the main-effect tree is a shallow
// depth-wise tree; `hetero_trees` with more than two trees varies every second and third tree.
struct VectorTreeShape {
    bool oblivious = false;
    uint64_t max_depth = 0;
    double lambda = 0.0;
    bool extra_trees = false;
    bool adaptive = false;
};
VectorTreeShape vector_tree_shape(const OrnavexModel& model, std::size_t t, std::size_t n_trees, bool main_effect);

// The task of a tree: its drawn sample, grown in `shape`.
VectorTreeTask vector_tree_task(ClassTreeSample sample, const VectorTreeShape& shape);

// Round r (0-based) of n_rounds at the probabilities the loop computed: T = max(1,
// `n_trees_per_round`) structures, K x T trees appended. Draws from the round generator: the
// row subsets, then per tree the feature mask (not for a main-effect tree), the honest shuffle
// and the seed, all before any growth.
void run_vector_round(OrnavexModel& model, MulticlassFit& fit, std::size_t r, std::size_t n_rounds);

// The ordered form (fit.buckets set): per bucket its row samples, then per tree its mask and
// seed and the growth; K x B x T trees appended, class-major, then bucket-major.
void run_ordered_vector_round(OrnavexModel& model, MulticlassFit& fit, std::size_t r, std::size_t n_rounds);

}  // namespace ornavex
