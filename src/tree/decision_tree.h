// The tree record: one tree as a structure of per-node lists. Node 0 is the root; splitting a
// node appends its two children, left first, so right = left + 1 and children follow parents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "tree/binned_data.h"

namespace ornavex {

// Markers in split_features and in the feature slots of the other lists.
inline constexpr uint32_t kLeafFeature = 0xFFFFFFFF;
inline constexpr uint32_t kScoreSplitFeature = 0xFFFFFFFE;  // split on the row's running raw score
inline constexpr uint32_t kNoFeature = 0xFFFFFFFF;          // empty slot, or no pair feature

// A leaf's table over the codes of one to three features.
struct CatLookup {
#define ORNAVEX_FIELD(name, type, init) type name init;
#include "tree/cat_lookup_fields.def"
#undef ORNAVEX_FIELD

    // Not persisted. Per cell, 1 where no row with weight of the fit that built the table filled
    // the cell: such a cell, like the default, stands for the leaf's own value, and every step that
    // moves the leaf's value moves it along (hold_leaf_values). Empty for a table read from a file,
    // whose entries stay as written.
    std::vector<uint8_t> leaf_value_cells{};
};

// The feature pair (p, q) of a quadratic interaction; p == q is a square term.
using QuadPair = std::pair<uint64_t, uint64_t>;

// A default tree has no nodes and no linear terms (ramp_k 1, quad_n_interactions 0), which is
// also the state of the linear terms of a tree fresh from a grower.
struct DecisionTree {
#define ORNAVEX_FIELD(name, type, init, group) type name init;
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
};

// The growers' working form of a tree: the per-node lists of DecisionTree, in the same order,
// without the linear terms.
struct NodeArrays {
#define ORNAVEX_NODE_ARRAYS_node(name, type, init) type name init;
#define ORNAVEX_NODE_ARRAYS_linear_term(name, type, init)
#define ORNAVEX_FIELD(name, type, init, group) ORNAVEX_NODE_ARRAYS_##group(name, type, init)
#include "tree/decision_tree_fields.def"
#undef ORNAVEX_FIELD
#undef ORNAVEX_NODE_ARRAYS_linear_term
#undef ORNAVEX_NODE_ARRAYS_node
};

// An entry of a tree list; an index beyond the list means a damaged tree (lists of a tree read
// from a file need not match its node count).
template <class T>
const T& tree_entry(const std::vector<T>& list, uint64_t index) {
    internal_check(index < list.size(), "tree list shorter than its node layout");
    return list[index];
}

// Whether a bin mask sends bin `bin` left: bit bin % 64 of word bin / 64; a bin whose word lies
// beyond the mask goes right.
inline bool mask_sends_left(const std::vector<uint64_t>& mask, uint64_t bin) {
    const uint64_t word = bin / 64;
    return word < mask.size() && ((mask[word] >> (bin % 64)) & 1);
}

// True when node `node`'s block of a "K per node" list (entries node * K .. node * K + K - 1)
// lies within a list of `list_size` entries.
inline bool node_slots_fit(std::size_t list_size, uint64_t node, uint64_t slots_per_node) {
    uint64_t end = 0;
    if (__builtin_mul_overflow(node, slots_per_node, &end) || __builtin_add_overflow(end, slots_per_node, &end)) {
        return false;
    }
    return end <= list_size;
}

// An empty NodeArrays with room for `nodes` nodes in every per-node list.
NodeArrays node_arrays_with_capacity(std::size_t nodes);

// The finished tree: the grower's lists moved in unchanged, no linear terms.
DecisionTree tree_from_node_arrays(NodeArrays&& nodes);

// Which codes a lookup reads: `feature` always, `feature2` when set, `feature3` only in
// category mode and only when `feature2` is set too.
inline bool lookup_uses_feature2(const CatLookup& lookup) { return lookup.feature2 != kNoFeature; }
inline bool lookup_uses_feature3(const CatLookup& lookup) {
    return !lookup.is_numeric && lookup.feature2 != kNoFeature && lookup.feature3 != kNoFeature;
}

// The table cell of a category-mode lookup for the lookup codes of its features: the code of
// `feature` alone; with `feature2`, code1 * pair_stride + code2 (saturating), or a hash of the
// codes reduced modulo the table size when pair_stride is 0; with `feature3` as well,
// triple_stride * (code1 * pair_stride + code2) + code3, or a hash of the three codes reduced
// the same way when either stride is 0. The hash is a 64-bit mix of the codes with mixed_hash,
// else (files from before it) 257 * code1 + code2 or 257 * code1 + 17 * code2 + code3. The cell
// may lie beyond the table.
uint64_t category_lookup_cell(const CatLookup& lookup, const std::array<uint16_t, 3>& codes);

// The cell layout of a category-mode table, for cells computed before the table exists.
struct CategoryLayout {
    uint32_t feature2 = kNoFeature;
    uint32_t feature3 = kNoFeature;  // read only with feature2
    uint64_t n_cells = 0;
    uint64_t pair_stride = 0;
    uint64_t triple_stride = 0;
    bool mixed_hash = false;
};
uint64_t category_lookup_cell(const CategoryLayout& layout, const std::array<uint16_t, 3>& codes);

// The coarse cell of a main bin code among c cells for a feature of `codes` codes (0: 256):
// min(floor(code * c / codes), c - 1); 0 when c is 0.
uint64_t coarse_bucket(uint16_t code, uint64_t c, uint64_t codes);

// The table cell cat_lookup_value reads for these codes, or none where it gives default_value.
std::optional<uint64_t> cat_lookup_cell(const CatLookup& lookup, const std::array<uint16_t, 3>& codes);

// The lookup's value for the codes of its features (lookup codes in category mode, main bin
// codes in coarse mode), in the order feature, feature2, feature3; codes of unused features
// are ignored. A used code that is missing, or a cell beyond the table, gives default_value.
double cat_lookup_value(const CatLookup& lookup, const std::array<uint16_t, 3>& codes);

// The code a missing value of `feature` is read at in leaf `leaf`'s ramp, pair and quadratic
// terms: that of the leaf's first ramp slot naming the feature, when `ramp_missing_codes` holds
// one; else none, and the terms on the feature add nothing for a missing value.
std::optional<double> ramp_missing_code(const DecisionTree& tree, uint64_t leaf, uint64_t feature);

// Sum of leaf `leaf`'s ramp, pair and quadratic terms for row `row` of a feature-major code
// matrix with `n_rows` rows (each code taken as a number). A missing code is read in a ramp slot
// at the slot's `ramp_missing_codes` entry and in the pair and quadratic terms as
// ramp_missing_code gives it;
// terms with a missing code they give none for, or a code outside the matrix, are skipped,
// except that a pair term outside ends the sum before the quadratic terms; a row at or beyond
// n_rows gives 0.0.
double leaf_linear_terms(const DecisionTree& tree, uint32_t leaf, std::span<const uint16_t> bins,
                         uint64_t n_rows, uint64_t row);

// Whether leaf `leaf` holds a ramp, pair or quadratic term (a feature in a ramp or pair slot,
// or a quadratic slope other than 0).
bool leaf_has_linear_terms(const DecisionTree& tree, uint32_t leaf);

// The same terms read from a row-major code matrix with `n_features` codes per row; none when
// the row starts outside the matrix or n_features is 0.
double leaf_linear_terms_row_major(const DecisionTree& tree, uint32_t leaf, std::span<const uint16_t> bins,
                                   uint64_t n_features, uint64_t row);

}  // namespace ornavex
