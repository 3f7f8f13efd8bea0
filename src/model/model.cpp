/*
 * Builds and copies the model record, and derives the setting names and signature text, by
 * expanding model_fields.def under different definitions of the same three macros. Each expansion
 * defines them just before the include and undefines them after, so that the next can define them
 * anew. Settings flow from ModelSettings through their clamps into a new OrnavexModel, while names
 * and defaults are placed by declaration order or keyword number. The remaining functions trim or
 * interpret per-column lists and free the keyed tables in parallel.
 */
#include "model/model.h"

#include "helpers/pools.h"

#include "model/settings_clamps.h"

namespace ornavex {

OrnavexModel new_model(const ModelSettings& s) {
    OrnavexModel m;
// The clamp expression is expanded inside a lambda that names the raw value `v`; the cast brings
// its result back to the field's own type.
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp)                            \
    m.name = [](ORNAVEX_SETTING_TYPE(conv) v) -> ORNAVEX_SETTING_TYPE(conv) { \
        return static_cast<ORNAVEX_SETTING_TYPE(conv)>(clamp);                \
    }(s.name);
// Hidden and learned fields expand to nothing here, so they keep the initialisers OrnavexModel
// declares.
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    return m;
}

OrnavexModel settings_of(const OrnavexModel& model) {
    OrnavexModel copy;
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) copy.name = model.name;
#define ORNAVEX_HIDDEN(name, type, value) copy.name = model.name;
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    return copy;
}

bool column_lists_longer_than(const OrnavexModel& model, uint64_t n_columns) {
    return model.monotone_constraints.size() > n_columns || model.feature_gain_prior.size() > n_columns;
}

void cut_column_lists(OrnavexModel& settings, uint64_t n_columns) {
    // The size test matters: resize would pad a shorter list with zeros. With 5 columns, 3 entries
    // stay 3 and 7 become 5.
    if (settings.monotone_constraints.size() > n_columns) settings.monotone_constraints.resize(n_columns);
    if (settings.feature_gain_prior.size() > n_columns) settings.feature_gain_prior.resize(n_columns);
}

std::vector<std::size_t> ordinal_categorical_columns(const std::vector<bool>& cat_features,
                                                     std::span<const int8_t> monotone_constraints) {
    std::vector<std::size_t> columns;
    // Stops at the shorter list, so a column without a constraint entry counts as unconstrained:
    // flags {true, true, false} with constraints {0, -1} give {1}.
    for (std::size_t c = 0; c < cat_features.size() && c < monotone_constraints.size(); ++c) {
        if (cat_features[c] && monotone_constraints[c] != 0) columns.push_back(c);
    }
    return columns;
}

std::vector<bool> cat_features_read(std::vector<bool> cat_features, std::span<const int8_t> monotone_constraints) {
    for (const std::size_t c : ordinal_categorical_columns(cat_features, monotone_constraints)) cat_features[c] = false;
    return cat_features;
}

const std::array<const char*, kModelFieldCount>& model_field_names() {
    // More names than kModelFieldCount fail to compile, but fewer would leave null pointers at the
    // end.
    static const std::array<const char*, kModelFieldCount> names = {
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) #name,
#define ORNAVEX_HIDDEN(name, type, value) #name,
#define ORNAVEX_LEARNED(name, type, value) #name,
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    };
    return names;
}

const std::array<const char*, kSettingCount>& setting_names_in_keyword_order() {
    static const std::array<const char*, kSettingCount> names = [] {
        std::array<const char*, kSettingCount> out{};
// Keyword numbers start at 1, so keyword 1 fills slot 0. They must be unique and run to
// kSettingCount: a repeated number overwrites one name and leaves another slot null.
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) out[(kw) - 1] = #name;
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
        return out;
    }();
    return names;
}

namespace {

// Default as the signature shows it, in Python's spelling so that help() and inspect show the
// real value: numbers as written, booleans, None, texts in single quotes and empty lists.
std::string signature_default(SettingConv conv, const char* literal) {
    switch (conv) {
        case SettingConv::Bool: return std::string(literal) == "true" ? "True" : "False";
        case SettingConv::OptU64: return "None";
        case SettingConv::Text: {
            std::string quoted(literal);  // the default as written in the field list, in double quotes
            // Swaps the outer quotes in place, which needs a literal of at least two characters:
            // "" becomes ''.
            quoted.front() = '\'';
            quoted.back() = '\'';
            return quoted;
        }
        case SettingConv::ListF64:
        case SettingConv::ListBool:
        case SettingConv::ListI8:
        case SettingConv::ListU32: return std::string(literal) == "{}" ? "[]" : "...";
        default: return literal;
    }
}

}  // namespace

std::string constructor_parameter_list() {
    // The field list need not be in keyword order, so the parts are first slotted by keyword
    // number and joined afterwards.
    std::array<std::string, kSettingCount> parts;
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) \
    parts[(kw) - 1] = std::string(#name "=") + signature_default(SettingConv::conv, #dflt);
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

void release_keyed_tables(OrnavexModel& m) {
    // Pointers to all tables are gathered first, giving each task one distinct map; the owning
    // vectors must not be resized until the loops end.
    std::vector<KeyedStatsMap*> stats;
    for (std::vector<KeyedStatsMap>* list : {&m.cfe_tables, &m.cfe_resid_tables}) {
        for (KeyedStatsMap& table : *list) stats.push_back(&table);
    }
    std::vector<KeyedValueMap*> values;
    for (std::vector<KeyedValueMap>* list :
         {&m.cat_offset_maps, &m.ordered_ctr_maps, &m.ordered_ctr_count_maps, &m.ordered_ctr_pair_maps,
          &m.ordered_ctr_pair_count_maps, &m.ordered_ctr_triple_maps, &m.ordered_ctr_triple_count_maps}) {
        for (KeyedValueMap& table : *list) values.push_back(&table);
    }
    // The swapped-out entries are freed when the temporary dies, inside the task. The vectors keep
    // their length and hold empty maps.
    parallel_for(stats.size(), 1, [&](std::size_t i) { KeyedStatsMap().swap(*stats[i]); });
    parallel_for(values.size(), 1, [&](std::size_t i) { KeyedValueMap().swap(*values[i]); });
}

}  // namespace ornavex
