// The record declarations: default construction and the persisted field lists, whose names and
// order are the model file's contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/vertical_prior.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/virtual_features/virtual_features.h"

namespace ornavex {
namespace {

// The field list is included between the braces with a macro that turns each entry into its name
// as a string, so the result follows the list's own order. The macro is removed afterwards because
// other functions define it differently.
std::vector<std::string> binned_data_field_names() {
    return {
#define ORNAVEX_FIELD(name, type, init) #name,
#include "tree/binned_data_fields.def"
#undef ORNAVEX_FIELD
    };
}

// Entries of this list carry a fourth argument, the group, so the macro must accept it even though
// it is ignored here.
std::vector<std::string> tree_field_names() {
    return {
#define ORNAVEX_FIELD(name, type, init, group) #name,
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
    };
}

std::vector<std::string> tree_linear_term_names() {
    std::vector<std::string> names;
// Expands to statements rather than list items, because only fields tagged linear_term are kept.
// Their order in the list is preserved.
#define ORNAVEX_FIELD(name, type, init, group) \
    if (std::string(#group) == "linear_term") names.push_back(#name);
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
    return names;
}

std::vector<std::string> cat_lookup_field_names() {
    return {
#define ORNAVEX_FIELD(name, type, init) #name,
#include "tree/cat_lookup_fields.def"
#undef ORNAVEX_FIELD
    };
}

std::vector<std::string> vertical_prior_field_names() {
    return {
#define ORNAVEX_FIELD(name, type, init) #name,
#include "model/vertical_prior_fields.def"
#undef ORNAVEX_FIELD
    };
}

// "Tag(op_name):key,key,..." per kind, in list order.
std::vector<std::string> virtual_feature_signatures() {
    // Every kind in the list adds one string, built by the two macros below.
    std::vector<std::string> out;
// Puts a comma before each key except the first. The comma and the key are joined as adjacent
// string literals.
#define ORNAVEX_VARIANT_FIELD(member, type, key) keys += keys.empty() ? key : "," key;
// The block gives each kind its own empty key string. The field entries expand to complete
// statements that fill it before push_back reads it.
#define ORNAVEX_VARIANT(Tag, op, fields) \
    {                                     \
        std::string keys;                 \
        fields out.push_back(#Tag "(" op "):" + keys); \
    }
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
#undef ORNAVEX_VARIANT_FIELD
    return out;
}

// True only for a record that has all three members; they stand for the linear-term group.
template <class Record>
concept HasLinearTerms = requires(Record r) { r.ramp_k; r.quad_pairs; r.leaf_pair_slopes; };
// Picks members from the start, the middle and the end of the node lists.
template <class Record>
concept HasNodeLists =
    requires(Record r) { r.split_features; r.cat_lookups; r.cat_pair_k_buckets; };

TEST(RecordsTest, BinnedDataDefaultsToAnEmptyMatrixWithoutVirtualFeatures) {
    BinnedData b;
    EXPECT_TRUE(b.bin_indices.empty());
    EXPECT_TRUE(b.bin_edges.empty());
    EXPECT_TRUE(b.non_missing_offsets.empty());
    EXPECT_TRUE(b.cll_n_bins.empty());
    EXPECT_TRUE(b.virtual_defs.empty());
    EXPECT_TRUE(b.row_major_bins.empty());
    EXPECT_EQ(b.n_features, 0u);
    EXPECT_EQ(b.n_rows, 0u);
    EXPECT_EQ(b.n_raw_features, 0u);
    // The start id is the largest possible value rather than 0, which would be a usable feature
    // id.
    EXPECT_EQ(b.virtual_first_id, UINT64_MAX);
    EXPECT_EQ(b.split_pessimism, 0.0);
    EXPECT_EQ(b.cat_prototype_bins, 0u);
    EXPECT_EQ(b.signal_gate, 0.0);
}

TEST(RecordsTest, BinnedDataPersistsTwentyTwoFieldsWithoutTheRowMajorCopy) {
    auto names = binned_data_field_names();
    // Stops here on a wrong count, since the fixed positions below would otherwise read past the
    // end.
    ASSERT_EQ(names.size(), 22u);
    EXPECT_EQ(names.front(), "bin_indices");
    // Positions inside the list are checked too, so an insertion or a swap is noticed even if the
    // first and last names stay the same.
    EXPECT_EQ(names[14], "virtual_first_id");
    EXPECT_EQ(names[15], "virtual_defs");
    EXPECT_EQ(names[20], "signal_gate");
    EXPECT_EQ(names.back(), "cat_other_values");
    // The record has this member, as the test of the defaults shows, but it is left out of the
    // persisted list.
    EXPECT_EQ(std::count(names.begin(), names.end(), "row_major_bins"), 0);
}

TEST(RecordsTest, DecisionTreeDefaultsToNoNodesAndNoLinearTerms) {
    DecisionTree t;
    EXPECT_TRUE(t.split_features.empty());
    EXPECT_TRUE(t.cat_lookups.empty());
    EXPECT_TRUE(t.ramp_slopes.empty());
    EXPECT_TRUE(t.quad_pairs.empty());
    EXPECT_TRUE(t.cat_pair_k_buckets.empty());
    // Unlike the other counts this one starts at 1.
    EXPECT_EQ(t.ramp_k, 1u);
    EXPECT_EQ(t.quad_n_interactions, 0u);
}

TEST(RecordsTest, DecisionTreePersistsTwentyNineFieldsWithTheLinearTermsInTheMiddleAndLast) {
    auto names = tree_field_names();
    ASSERT_EQ(names.size(), 29u);
    EXPECT_EQ(names.front(), "split_features");
    EXPECT_EQ(names[12], "cat_lookups");
    EXPECT_EQ(names[21], "node_h_sum");
    EXPECT_EQ(names[27], "cat_pair_k_buckets");
    // The linear terms are fields 14 to 21 and the missing codes, added last (older files lack
    // them); the rest are what NodeArrays holds.
    std::vector<std::string> terms(names.begin() + 13, names.begin() + 21);
    // The range above takes the eight names at indices 13 to 20, and the last name makes nine.
    // Index 21 is node_h_sum, the first node field after the block.
    terms.push_back(names.back());
    // The group tags and the positions have to agree: a field tagged wrongly or moved out of the
    // block breaks this comparison.
    EXPECT_EQ(tree_linear_term_names(), terms);
    EXPECT_EQ(terms.front(), "ramp_slopes");
    EXPECT_EQ(names.back(), "ramp_missing_codes");
}

TEST(RecordsTest, NodeArraysHoldTheNodeListsOnly) {
    // These are checked during compilation, so a violation stops the build instead of failing at
    // run time.
    static_assert(HasNodeLists<NodeArrays> && !HasLinearTerms<NodeArrays>);
    static_assert(HasNodeLists<DecisionTree> && HasLinearTerms<DecisionTree>);
    NodeArrays n;
    EXPECT_TRUE(n.split_features.empty());
    EXPECT_TRUE(n.node_h_sum.empty());
}

TEST(RecordsTest, CatLookupDefaultsToAOneFeatureCategoryTable) {
    CatLookup c;
    EXPECT_EQ(c.feature, 0u);
    // The second and third features need a marker for absence because 0 is a valid index, the very
    // one the first feature starts with.
    EXPECT_EQ(c.feature2, kNoFeature);
    EXPECT_EQ(c.feature3, kNoFeature);
    EXPECT_TRUE(c.bin_values.empty());
    EXPECT_FALSE(c.is_numeric);
    EXPECT_EQ(c.n_coarse_bins, 0u);
    EXPECT_FALSE(c.mixed_hash);
    EXPECT_EQ(c.coarse_codes, 0u);
    auto names = cat_lookup_field_names();
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names.front(), "feature");
    EXPECT_EQ(names[4], "default_value");
    EXPECT_EQ(names[8], "triple_stride");
    EXPECT_EQ(names.back(), "coarse_codes");
}

TEST(RecordsTest, MarkersKeepTheirPersistedValues) {
    // The numbers are written out so that a changed constant fails here; model files that hold the
    // old value would otherwise be read differently. The leaf marker and the no-feature marker
    // share the value 2^32 - 1, so the field it stands in decides its meaning.
    EXPECT_EQ(kLeafFeature, 4294967295u);
    EXPECT_EQ(kScoreSplitFeature, 4294967294u);
    EXPECT_EQ(kNoFeature, 4294967295u);
    // The largest 16-bit value, which leaves codes 0 to 65534 for bins.
    EXPECT_EQ(kMissingBin, 65535u);
}

TEST(RecordsTest, VerticalPriorDefaultsToTheAbsentPrior) {
    VerticalPrior p;
    EXPECT_EQ(p.mean, 0.0);
    EXPECT_TRUE(p.edges.empty());
    EXPECT_TRUE(p.effects.empty());
    // Compares the whole list at once, so names, order and count are all fixed.
    EXPECT_EQ(vertical_prior_field_names(), (std::vector<std::string>{"mean", "edges", "effects"}));
}

TEST(RecordsTest, VirtualFeatureKindsFollowTheTagOrderWithTheirPersistedKeys) {
    // The order matters as well as the spelling: the position of a kind here is also its index in
    // the variant.
    const std::vector<std::string> expected = {
        "Identity(identity):i",
        "Ratio(ratio):i,j,eps_floor",
        "Diff(diff):i,j",
        "Product(product):i,j",
        "HingePos(hinge_pos):i,threshold",
        "HingeNeg(hinge_neg):i,threshold",
        "GatedAbove(gated_above):gate_i,value_j,threshold",
        "GatedBelow(gated_below):gate_i,value_j,threshold",
        "CatMeanBy(cat_mean_by):num_i,cat_j,levels,values,default",
        "CatDevBy(cat_dev_by):num_i,cat_j,levels,means,default_mean",
        "CatStdBy(cat_std_by):num_i,cat_j,levels,values,default",
        "Log1p(log1p):i,shift",
        "SqrtAbs(sqrt_abs):i",
        "Square(square):i",
        "Walsh2(walsh2):i,threshold_i,j,threshold_j",
        "Walsh3(walsh3):i,threshold_i,j,threshold_j,k,threshold_k",
    };
    EXPECT_EQ(virtual_feature_signatures(), expected);
    // Ties the variant to the list above: the count has to match, and positions 9 and 15 are
    // sampled to catch a shifted order.
    static_assert(std::variant_size_v<VirtualFeatureDef> == 16);
    static_assert(std::is_same_v<std::variant_alternative_t<9, VirtualFeatureDef>, vf::CatDevBy>);
    static_assert(std::is_same_v<std::variant_alternative_t<15, VirtualFeatureDef>, vf::Walsh3>);
}

TEST(RecordsTest, AVirtualFeatureDefinitionNamesItsKind) {
    // Designated initializers have to follow the order in which the members are declared, so
    // reordering them breaks this line.
    VirtualFeatureDef def = vf::GatedBelow{.gate_i = 2, .value_j = 5, .threshold = 0.5};
    EXPECT_EQ(def.index(), 7u);
    EXPECT_EQ(std::visit([](const auto& kind) { return kind.tag; }, def), "GatedBelow");
    // A default-constructed variant holds its first alternative, so Identity has to stay in front.
    EXPECT_TRUE(std::holds_alternative<vf::Identity>(VirtualFeatureDef{}));
}

}  // namespace
}  // namespace ornavex
