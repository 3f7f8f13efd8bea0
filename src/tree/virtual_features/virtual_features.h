// Virtual features: derived input columns stored as a formula over raw columns instead of as
// values. A definition is one of 16 kinds, held as a std::variant whose alternatives follow
// the tag order of virtual_feature_fields.def, so `index()` is the persisted tag number.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace ornavex {

// One struct per kind, named as its persisted tag; `tag` and `op_name` let code that visits a
// definition name its kind without a table of its own.
namespace vf {

#define ORNAVEX_VARIANT_FIELD(member, type, key) type member{};
#define ORNAVEX_VARIANT(Tag, op, fields)                    \
    struct Tag {                                            \
        static constexpr std::string_view tag = #Tag;      \
        static constexpr std::string_view op_name = op;    \
        fields                                              \
    };
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
#undef ORNAVEX_VARIANT_FIELD

}  // namespace vf

namespace vf_detail {
// Lets the list expand to ", vf::Tag" per kind without a trailing comma to strip.
template <class Unused, class... Kinds>
using VariantAfterFirst = std::variant<Kinds...>;
}  // namespace vf_detail

using VirtualFeatureDef = vf_detail::VariantAfterFirst<void
#define ORNAVEX_VARIANT(Tag, op, fields) , vf::Tag
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
    >;

// The lower-case operation name of a definition's kind ("ratio", "walsh2", ...).
std::string_view virtual_op_name(const VirtualFeatureDef& def);

// The value of a virtual feature for a raw row (the caller's row extended with the derived
// columns): NaN inputs give NaN (Identity passes its input through), infinities go through the
// formula. An index at or beyond the row's length is an internal failure. Allocates nothing;
// called concurrently from pool threads.
double eval_virtual_feature(const VirtualFeatureDef& def, std::span<const double> row);

// The narrowest row the definition can be evaluated on: one more than the largest column it
// reads (0 for none).
uint64_t virtual_feature_row_width(const VirtualFeatureDef& def);

// The same formula over every row of column-major data (as many rows as the first column has;
// none for an empty list), except that any non-finite input counts as missing. An index at or
// beyond the column count, or a row beyond a referenced column, is an internal failure.
std::vector<double> eval_virtual_column(const VirtualFeatureDef& def,
                                        std::span<const std::vector<double>> columns);

}  // namespace ornavex
