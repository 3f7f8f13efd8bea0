// The structural check of a loaded record: the faults a crafted file can carry, and the shapes
// training produces, which must pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "model/model_structure.h"
#include "model_file_fixtures.h"

namespace ornavex {
namespace {

using testing::hand_built_model;

// Multiclass prediction never routes on the running score, so its trees have no score split.
OrnavexModel multiclass_hand_built() {
    // The fixture marks node 4 of tree 1 as a split on the running score. Pointing it at feature 0
    // makes it an ordinary split, without which structural_fault refuses the multiclass task. The
    // class count is left as the fixture has it, so callers that need another must set it.
    OrnavexModel m = hand_built_model();
    m.task = "multiclass";
    m.trees[1].split_features[4] = 0;
    return m;
}

// Takes the model by value, so the caller's copy is untouched until the result is assigned. The
// first id and the definitions are reset together because a record with only one of them set
// contradicts itself. The binned data must be present.
OrnavexModel without_virtual_features(OrnavexModel m) {
    m.binned->virtual_first_id = kNoVirtualFeatures;
    m.binned->virtual_defs.clear();
    return m;
}

TEST(ModelFileStructure, SoundRecordsPass) {
    // An empty optional means no fault was found. The default model on the next line covers a
    // record with neither trees nor binned data.
    EXPECT_EQ(structural_fault(hand_built_model()), std::nullopt);
    EXPECT_EQ(structural_fault(new_model(ModelSettings{})), std::nullopt);

    // Some per-node arrays may stop early, while others, such as values, must have one entry per
    // node. Here node_h_sum is empty and node_count covers 4 of 9 nodes, and both are accepted. An
    // array longer than the tree is still a fault, as the node_count row in CraftedFaults shows.
    OrnavexModel shorter_statistics = hand_built_model();
    shorter_statistics.trees[1].node_h_sum.clear();  // evaluators read missing entries as 0
    shorter_statistics.trees[1].node_count.resize(4);
    shorter_statistics.trees[1].cat_pair_feat2.resize(2);
    // Slots past the end of `ramp_features` are never read, so their slopes need not exist.
    shorter_statistics.trees[1].ramp_features.resize(4);
    // Five slopes cover the four feature slots that remain, so the record passes although nine
    // nodes with two slots each could use 18.
    shorter_statistics.trees[1].ramp_slopes.resize(5);
    EXPECT_EQ(structural_fault(shorter_statistics), std::nullopt);

    // Three classes go with three base scores. The helper sets neither, so both are given here.
    OrnavexModel multiclass = multiclass_hand_built();
    multiclass.n_classes = 3;
    multiclass.class_base_scores = {0.1, 0.2, -0.3};
    EXPECT_EQ(structural_fault(multiclass), std::nullopt);

    // A self-score column: binned data one column wider than the rows, read only by splits.
    OrnavexModel self_score = without_virtual_features(hand_built_model());
    // Only the binned width grows to 4, while the model's own row width stays at 3. The edges and
    // the categorical flags must each gain an entry too, since both are checked against the binned
    // feature count.
    self_score.binned->n_features = 4;
    self_score.binned->bin_edges.push_back({0.5});
    self_score.binned->is_categorical.push_back(false);
    self_score.trees[1].split_features[4] = 3;  // the score split, left unconverted
    EXPECT_EQ(structural_fault(self_score), std::nullopt);
}

// Each row breaks the hand-built model and gives the full message expected. Matching the whole
// text pins the tree, the node, the numbers and, where several things are wrong, which of them is
// reported.
TEST(ModelFileStructure, CraftedFaults) {
    using Spoil = std::function<void(OrnavexModel&)>;
    // Child links must point to a higher index inside the tree, so following them always ends:
    // node 4 may not lead to 3, and node 2 may not lead to 9 in a tree of 9 nodes. The ramp rows
    // follow from 9 nodes times two terms, which is 18 slots. With ramp_k 1 there are only 9 slots
    // for 18 entries, and with ramp_k 4 the 18 entries do not divide into whole groups.
    const std::pair<Spoil, std::string> cases[] = {
        {[](OrnavexModel& m) { m.trees[2] = DecisionTree{}; }, "tree 2 has no nodes"},
        {[](OrnavexModel& m) { m.trees[1].left_children[0] = 0; },
         "tree 1: node 0 has child 0, which does not lead further down a tree of 9 nodes"},
        {[](OrnavexModel& m) { m.trees[1].right_children[4] = 3; },
         "tree 1: node 4 has child 3, which does not lead further down a tree of 9 nodes"},
        {[](OrnavexModel& m) { m.trees[1].right_children[2] = 9; },
         "tree 1: node 2 has child 9, which does not lead further down a tree of 9 nodes"},
        {[](OrnavexModel& m) { m.trees[1].values.pop_back(); }, "tree 1: `values` has 8 entries, expected 9"},
        {[](OrnavexModel& m) { m.trees[1].cat_lookups.pop_back(); }, "tree 1: `cat_lookups` has 8 entries, expected 9"},
        {[](OrnavexModel& m) { m.trees[0].oblique_weights.pop_back(); },
         "tree 0: `oblique_weights` has 1 entries, expected 2"},
        {[](OrnavexModel& m) { m.trees[0].node_count.push_back(1); },
         "tree 0: `node_count` has 2 entries, expected at most 1"},
        {[](OrnavexModel& m) { m.trees[1].split_features[1] = 3; }, "tree 1: `split_features` names feature 3 of 3"},
        {[](OrnavexModel& m) { m.trees[1].oblique_features[1] = 7; }, "tree 1: `oblique_features` names feature 7 of 3"},
        {[](OrnavexModel& m) { m.trees[1].cat_pair_feat2[2] = 3; }, "tree 1: `cat_pair_feat2` names feature 3 of 3"},
        {[](OrnavexModel& m) { m.trees[1].cat_pair_bucket_map_b[2] = {2, 0}; },
         "tree 1: node 2 has second bucket 2 of 2 buckets"},
        {[](OrnavexModel& m) { m.trees[1].cat_pair_k_buckets[2] = 63; }, "tree 1: node 2 reaches pair cell 64"},
        {[](OrnavexModel& m) { m.trees[1].cat_lookups[3]->feature = kNoFeature; },
         "tree 1: `cat_lookups` names feature 4294967295 of 3"},
        {[](OrnavexModel& m) { m.trees[1].cat_lookups[5]->feature2 = 5; }, "tree 1: `cat_lookups` names feature 5 of 3"},
        {[](OrnavexModel& m) { m.trees[1].ramp_features[2] = 9; }, "tree 1: `ramp_features` names feature 9 of 3"},
        {[](OrnavexModel& m) { m.trees[1].ramp_slopes.pop_back(); },
         "tree 1: `ramp_slopes` has 17 entries for 18 ramp slots"},
        {[](OrnavexModel& m) { m.trees[1].ramp_k = 0; }, "tree 1: `ramp_k` is 0, outside 1 to 4096"},
        {[](OrnavexModel& m) { m.trees[0].ramp_k = UINT64_MAX; },  // no terms: no slots to read, still refused
         "tree 0: `ramp_k` is 18446744073709551615, outside 1 to 4096"},
        {[](OrnavexModel& m) { m.trees[1].ramp_k = uint64_t{1} << 40; },
         "tree 1: `ramp_k` is 1099511627776, outside 1 to 4096"},
        {[](OrnavexModel& m) { m.trees[1].ramp_k = 1; }, "tree 1: `ramp_features` has 18 entries for 9 ramp slots"},
        {[](OrnavexModel& m) { m.trees[1].ramp_k = 4; },
         "tree 1: `ramp_features` has 18 entries, not a multiple of `ramp_k` 4"},
        {[](OrnavexModel& m) { m.trees[1].ramp_slopes.push_back(0.0); },
         "tree 1: `ramp_slopes` has 19 entries for 18 ramp slots"},
        {[](OrnavexModel& m) { m.trees[1].ramp_missing_codes.assign(19, 0.0); },
         "tree 1: `ramp_missing_codes` has 19 entries for 18 ramp slots"},
        {[](OrnavexModel& m) { m.trees[0].ramp_missing_codes.assign(1'000'000, 0.0); },
         "tree 0: `ramp_missing_codes` has 1000000 entries for a tree without ramp slots"},
        {[](OrnavexModel& m) { m.trees[1].quad_pairs.clear(); },
         "tree 1: `quad_pairs` has 0 entries for 1 interactions"},
        {[](OrnavexModel& m) { m.trees[1].leaf_pair_features[3] = 3; },
         "tree 1: `leaf_pair_features` names feature 3 of 3"},
        {[](OrnavexModel& m) { m.trees[1].quad_pairs[0].second = 1u << 31; },
         "tree 1: `quad_pairs` names feature 2147483648 of 3"},
        {[](OrnavexModel& m) { m.binned->bin_edges.pop_back(); }, "binned data: `bin_edges` has 2 entries for 3 features"},
        {[](OrnavexModel& m) { m.binned->is_categorical.push_back(true); },
         "binned data: `is_categorical` has 4 entries for 3 features"},
        {[](OrnavexModel& m) {
             m = multiclass_hand_built();
             // The fixture has one class, so two base scores are one too many.
             m.class_base_scores = {0.5, 0.5};
         },
         "multiclass model: `class_base_scores` has 2 entries for 1 classes"},
        {[](OrnavexModel& m) {
             m = multiclass_hand_built();
             // No classes is a fault here because the model has trees to assign to them.
             m.n_classes = 0;
         },
         "multiclass model with 3 trees has no classes"},
        {[](OrnavexModel& m) { m.task = "multiclass"; },
         "tree 1: `split_features` marks node 4 as a split on the running score, which a multiclass model does not "
         "route on"},
        // Rows two wide: feature 2 is a column of the binned data only (a self-score column).
        {[](OrnavexModel& m) {
             m = without_virtual_features(m);
             // The binned data stays three wide, so feature 2 is still in range there and only the
             // narrower row width rules it out.
             m.n_features = 2;
         },
         "tree 1: `cat_pair_feat2` names feature 2, which rows of the training width do not hold"},
        {[](OrnavexModel& m) {
             m = without_virtual_features(m);
             m.n_features = 2;
             // Clearing this use of feature 2 lets the check get past cat_pair_feat2, so that the
             // same feature is reported from cat_lookups.
             m.trees[1].cat_pair_feat2[2] = kNoFeature;
         },
         "tree 1: `cat_lookups` names feature 2, which rows of the training width do not hold"},
        {[](OrnavexModel& m) { m.binned->virtual_defs.clear(); },
         "tree 1: `cat_pair_feat2` names feature 2, which rows of the training width do not hold"},
        {[](OrnavexModel& m) {
             m.binned.reset();  // untrained: only the shape of the trees can be judged
             // Feature 99 must go unreported, since without binned data there is no width to hold
             // it against. The expected message names only the child link set next.
             m.trees[1].split_features[1] = 99;
             // A node that is its own child would keep a walk down the tree from ending.
             m.trees[1].left_children[1] = 1;
         },
         "tree 1: node 1 has child 1, which does not lead further down a tree of 9 nodes"},
    };
    for (const auto& [spoil, fault] : cases) {
        // A fresh fixture for every row keeps one fault from leaking into the next.
        OrnavexModel m = hand_built_model();
        spoil(m);
        // An empty optional never equals a string, so a fault that goes unnoticed fails the test
        // just as a wrong message does.
        EXPECT_EQ(structural_fault(m), fault);
    }
}

// Two fold-evidence outputs, one column each, over a tuple of `column` alone: the tuples may read
// column 0 only.
void two_fold_evidence_outputs(OrnavexModel& m, uint64_t column) {
    // The two outputs add two derived columns to the three-wide rows the trees read, which leaves
    // 3 - 2 = 1 caller column. That is why column 2 is refused as 2 of 1 while column 0 is
    // accepted.
    m.cfe_aggmax = false;
    m.cfe_tuples = {{column}};
}

// Two caller columns and, after them, the running-score column score splits append to the binned
// data, which `n_features` leaves out.
OrnavexModel caller_columns_and_a_score_column(bool self_score_splits) {
    OrnavexModel m = testing::loadable_hand_built_model();
    // A single leaf names no feature, so narrowing the columns below cannot raise a fault from the
    // tree itself.
    m.trees = {testing::leaf_only_tree(0.5)};
    m.dart_tree_weights.clear();
    m.self_score_splits = self_score_splits;
    m.n_features = 2;
    // The cll lists describe the caller's columns, so they shrink to two entries along with
    // n_features. The binned data keeps its three features, the last standing for the score.
    m.binned->cll_n_bins.pop_back();
    m.binned->cll_is_categorical.pop_back();
    m.binned->is_categorical[2] = false;
    return m;
}

// Tests loaded_model_fault, which looks past the trees at how the binned data, the virtual
// features and the derived-column tables agree with each other.
TEST(LoadedModelFaults, FileFaultsBeyondTheTreeShapes) {
    using Spoil = std::function<void(OrnavexModel&)>;
    // The width rows rest on one sum: training columns plus derived columns must equal the width
    // the trees read. One ordered statistic feature adds two columns, so 3 + 2 does not match 3,
    // and two such features add 4, more than the rows hold. One numeric pair adds a single column,
    // leaving two for the caller, so its column 2 is out of range.
    const std::pair<Spoil, std::string> cases[] = {
        {[](OrnavexModel& m) { m.binned.reset(); }, "`binned` is missing (save_model writes it for every model)"},
        {[](OrnavexModel& m) { m.binned->virtual_defs = {vf::Square{1}}; },
         "binned data: `virtual_first_id` marks no virtual features but `virtual_defs` has 1 entries"},
        {[](OrnavexModel& m) { m.binned->virtual_first_id = 3; },
         "binned data: `virtual_first_id` is 3 but `virtual_defs` is empty"},
        {[](OrnavexModel& m) {
             // Virtual features follow the real ones, so their first id cannot lie beyond the
             // three binned features.
             m.binned->virtual_first_id = 4;
             m.binned->virtual_defs = {vf::Square{1}};
         },
         "binned data: `virtual_first_id` is 4 but the binned data has only 3 features"},
        // Column 0 and two virtual features: the lookup lists hold three entries.
        {[](OrnavexModel& m) {
             m.binned->virtual_first_id = 1;
             m.binned->virtual_defs = {vf::Square{0}, vf::Walsh2{0, 0.5, 3, 0.5}};
         },
         "binned data: `virtual_defs` entry 1 reads column 3 of rows 1 wide"},
        {[](OrnavexModel& m) {
             // With the trees reduced to one leaf, no split can be at fault and the span of the
             // virtual features is what gets judged.
             m.trees = {testing::leaf_only_tree(0.5)};
             m.dart_tree_weights.clear();
             // Two virtual features starting at 0 end at 0 + 2 = 2, short of the 3 that n_features
             // claims.
             m.binned->virtual_first_id = 0;
             m.binned->virtual_defs = {vf::Square{0}, vf::Square{0}};
         },
         "`n_features` is 3 but the 2 virtual features from `virtual_first_id` 0 end at 2"},
        {[](OrnavexModel& m) { m = caller_columns_and_a_score_column(false); },
         "`n_features` is 2 but the binned data has 3 features"},
        {[](OrnavexModel& m) {
             // One feature is listed but its map is gone, so the count mismatch is expected before
             // any complaint about widths.
             m.ordered_ctr_features = {0};
             m.ordered_ctr_maps.clear();
         },
         "`ordered_ctr_maps` has 0 entries for 1 `ordered_ctr_features`"},
        {[](OrnavexModel& m) { m.ordered_ctr_features = {0}; },
         "the training rows had 3 columns (`cll_n_bins` less the virtual features) and the derived columns are 2 (0 of "
         "`numeric_interaction_pairs`, 0 of `categorical_interaction_pairs`, 2 of the ordered statistics, 0 of "
         "`cfe_tuples`), but the rows the trees read are 3 wide"},
        {[](OrnavexModel& m) { m.ordered_ctr_features = {0, 1}; },
         "the derived-column tables add 4 columns to rows of 3 features"},
        {[](OrnavexModel& m) { m.numeric_interaction_pairs = {{0, 2}}; },
         "`numeric_interaction_pairs` names column 2 of 2"},
        {[](OrnavexModel& m) { two_fold_evidence_outputs(m, 2); }, "`cfe_tuples` names column 2 of 1"},
        {[](OrnavexModel& m) {
             // Column 0 is a valid column for the tuples, which leaves the prior as the fault: one
             // entry where two outputs need two.
             two_fold_evidence_outputs(m, 0);
             m.cfe_prior = {0.5};
         },
         "`cfe_prior` has 1 entries for 2 outputs"},
        {[](OrnavexModel& m) { two_fold_evidence_outputs(m, 0); },
         "`cfe_tables` entry 4 of table 0 holds 0 sums for 2 outputs"},
        {[](OrnavexModel& m) {
             m.cfe_tuples = {{0}};
             // Even with an output count of zero, an entry in the residual tables must hold at
             // least one sum. Entry 4 is given an empty list, so comparing its length with the
             // output count alone would let it through.
             m.cfe_n_out = 0;
             m.cfe_resid_tables = {{{4, {1.0, {}}}}};
         },
         "`cfe_resid_tables` entry 4 of table 0 holds no sum"},
    };
    // Shows that the fixture has no fault before it is spoiled, so the messages below come from
    // the spoiling.
    EXPECT_EQ(loaded_model_fault(testing::loadable_hand_built_model()), std::nullopt);
    // The same record is refused in the table with self_score_splits off. The flag alone accounts
    // for the extra binned column.
    EXPECT_EQ(loaded_model_fault(caller_columns_and_a_score_column(true)), std::nullopt);
    for (const auto& [spoil, fault] : cases) {
        OrnavexModel m = testing::loadable_hand_built_model();
        spoil(m);
        EXPECT_EQ(loaded_model_fault(m), fault);
    }
}

}  // namespace
}  // namespace ornavex
