// The model record owned by a model object: settings, hidden settings and learned state, declared
// once in model_fields.def.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/vertical_prior.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"

namespace ornavex {

// How a setting is converted from a host argument.
enum class SettingConv { F64, U64, U8, Bool, Text, OptU64, ListF64, ListBool, ListI8, ListU32 };

template <SettingConv C> struct SettingType;
template <> struct SettingType<SettingConv::F64> { using type = double; };
template <> struct SettingType<SettingConv::U64> { using type = uint64_t; };
template <> struct SettingType<SettingConv::U8> { using type = uint8_t; };
template <> struct SettingType<SettingConv::Bool> { using type = bool; };
template <> struct SettingType<SettingConv::Text> { using type = std::string; };
template <> struct SettingType<SettingConv::OptU64> { using type = uint64_t; };
template <> struct SettingType<SettingConv::ListF64> { using type = std::vector<double>; };
template <> struct SettingType<SettingConv::ListBool> { using type = std::vector<bool>; };
template <> struct SettingType<SettingConv::ListI8> { using type = std::vector<int8_t>; };
template <> struct SettingType<SettingConv::ListU32> { using type = std::vector<uint32_t>; };

#define ORNAVEX_SETTING_TYPE(conv) typename SettingType<SettingConv::conv>::type

using U64Pair = std::pair<uint64_t, uint64_t>;
using U64Triple = std::array<uint64_t, 3>;
// Derived-feature tables keyed by an integer key; ordered so that persistence is deterministic.
using KeyedValueMap = std::map<int64_t, double>;
using KeyedStatsMap = std::map<int64_t, std::pair<double, std::vector<double>>>;

inline constexpr std::size_t kSettingCount = 147;
inline constexpr std::size_t kModelFieldCount = 233;

struct OrnavexModel {
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) ORNAVEX_SETTING_TYPE(conv) name = dflt;
#define ORNAVEX_HIDDEN(name, type, value) type name = value;
#define ORNAVEX_LEARNED(name, type, value) type name = value;
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
};

// The 147 constructor values as converted from the host, before clamping; defaults when absent.
struct ModelSettings {
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) ORNAVEX_SETTING_TYPE(conv) name = dflt;
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
};

// Builds an untrained model: clamped settings, fixed hidden settings, empty learned state.
OrnavexModel new_model(const ModelSettings& settings);

// Empties the record's per-key tables, each table on a task of the current pool. A fit on many
// rows can hold millions of table entries, whose release one by one takes a good part of a
// second: an interrupted fit frees its record this way before it returns.
void release_keyed_tables(OrnavexModel& model);

// Field names in declaration order (the model file's order).
const std::array<const char*, kModelFieldCount>& model_field_names();

// Setting names in keyword order (the constructor's parameter order).
const std::array<const char*, kSettingCount>& setting_names_in_keyword_order();

// The constructor's parameter list as "name=default, ..." in keyword order.
std::string constructor_parameter_list();

inline bool is_trained(const OrnavexModel& m) { return m.binned.has_value(); }

// A copy of the model's settings and hidden settings, its learned state at construction values.
OrnavexModel settings_of(const OrnavexModel& model);

// Whether a per-column list read by column index (monotone_constraints, feature_gain_prior) has
// entries past the caller's `n_columns`.
bool column_lists_longer_than(const OrnavexModel& model, uint64_t n_columns);

// Cuts those lists to `n_columns` entries: past the caller's columns lie the columns a fit
// appends, which the caller's entries do not describe, so a fit reads its lists cut.
void cut_column_lists(OrnavexModel& settings, uint64_t n_columns);

// The columns `cat_features` marks categorical that monotone_constraints gives a direction,
// ascending: a fit reads such a column by its codes' order, as a numeric one.
std::vector<std::size_t> ordinal_categorical_columns(const std::vector<bool>& cat_features,
                                                     std::span<const int8_t> monotone_constraints);

// `cat_features` with those columns numeric, as a fit reads it.
std::vector<bool> cat_features_read(std::vector<bool> cat_features, std::span<const int8_t> monotone_constraints);

}  // namespace ornavex
