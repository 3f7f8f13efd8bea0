#include "model/io/model_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "helpers/failure.h"
#include "helpers/file_io.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "model/io/json_reader.h"
#include "model/io/persistence_messages.h"
#include "model/model_queries.h"
#include "model/model_structure.h"
#include "model/settings_clamps.h"
#include "tree/predict/soft_eval.h"

namespace ornavex {

namespace {

// How messages name an unsigned 64-bit value: "usize" for sizes and counts, "u64" for the few
// fields that hold seeds, row indices and bit masks.
using U64Kind = std::string_view;
constexpr U64Kind kUsize = "usize";

constexpr U64Kind u64_kind_of(std::string_view field) {
    return field == "seed" || field == "tree_in_sample" || field == "cat_left_masks" ||
                   field == "cat_pair_cell_mask"
               ? U64Kind("u64")
               : kUsize;
}

// ---- writing ----

// ---- a record's fields ----

// Absent from an object form: required fails, optional takes its absent value. A record in
// array form may lack its trailing optional fields, except those optional in objects only.
enum class Presence { Required, Optional, OptionalInObject };

template <class R>
struct FieldCodec {
    std::string_view key;
    void (*read)(JsonReader&, R&);
    void (*write)(JsonWriter&, const R&);
    std::size_t (*text_bound)(const R&);
    Presence presence;
    void (*set_absent)(R&);
    bool (*written)(const R&) = nullptr;  // none: always written
};

template <class R>
struct RecordShape {
    std::string_view type_name;    // "struct DecisionTree"
    std::string length_name;       // "struct DecisionTree with 28 elements"
    std::span<const FieldCodec<R>> fields;
};

std::string length_name_of(std::string_view type_name, std::size_t field_count) {
    return format_text("{} with {} element{}", type_name, field_count, field_count == 1 ? "" : "s");
}

template <class R>
RecordShape<R> make_shape(std::string_view type_name, std::span<const FieldCodec<R>> fields) {
    return {type_name, length_name_of(type_name, fields.size()), fields};
}

// Every record's field list, defined below from its list file.
template <class R>
const RecordShape<R>& record_shape();
template <>
const RecordShape<OrnavexModel>& record_shape();
template <>
const RecordShape<VerticalPrior>& record_shape();
template <>
const RecordShape<DecisionTree>& record_shape();
template <>
const RecordShape<CatLookup>& record_shape();
template <>
const RecordShape<BinnedData>& record_shape();
template <>
const RecordShape<ModelSnapshot>& record_shape();
#define ORNAVEX_VARIANT(Tag, op, fields) \
    template <>                          \
    const RecordShape<vf::Tag>& record_shape();
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT

// Value readers, one per kind of field.
void read_value(JsonReader& r, double& v, U64Kind) { v = r.read_f64(); }
void read_value(JsonReader& r, float& v, U64Kind) { v = r.read_f32(); }
void read_value(JsonReader& r, bool& v, U64Kind) { v = r.read_bool(); }
void read_value(JsonReader& r, ByteBool& v, U64Kind) { v = r.read_bool(); }
void read_value(JsonReader& r, int8_t& v, U64Kind) { v = r.read_i8(); }
void read_value(JsonReader& r, uint8_t& v, U64Kind) { v = r.read_unsigned<uint8_t>("u8"); }
void read_value(JsonReader& r, uint32_t& v, U64Kind) { v = r.read_unsigned<uint32_t>("u32"); }
void read_value(JsonReader& r, uint64_t& v, U64Kind kind) { v = r.read_unsigned<uint64_t>(kind); }
void read_value(JsonReader& r, std::string& v, U64Kind) {
    if (r.at_end()) r.fail_at_next("EOF while parsing a value");
    if (r.next_byte() != '"') r.fail_invalid_type("a string");
    v = r.read_string();
}

constexpr std::string_view unsigned_kind_name(uint8_t) { return "u8"; }
constexpr std::string_view unsigned_kind_name(uint16_t) { return "u16"; }
constexpr std::string_view unsigned_kind_name(uint32_t) { return "u32"; }

template <class T>
concept UnsignedElement = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <UnsignedElement T>
void read_value(JsonReader& r, std::vector<T>& list, U64Kind kind) {
    if constexpr (std::is_same_v<T, uint64_t>) {
        r.read_unsigned_list(list, kind);
    } else {
        r.read_unsigned_list(list, unsigned_kind_name(T{}));
    }
}

void read_value(JsonReader& r, std::pair<double, std::vector<double>>& v, U64Kind kind);
void read_value(JsonReader& r, std::vector<VirtualFeatureDef>& defs, U64Kind);
void read_value(JsonReader& r, VerticalPrior& v, U64Kind);
void read_value(JsonReader& r, DecisionTree& v, U64Kind);
template <class R>
void read_value(JsonReader& r, std::optional<R>& v, U64Kind kind);
template <class V>
void read_value(JsonReader& r, std::map<int64_t, V>& map, U64Kind kind);
template <std::size_t N>
void read_value(JsonReader& r, std::array<uint64_t, N>& tuple, U64Kind kind);
void read_value(JsonReader& r, U64Pair& pair, U64Kind kind);

// Any other list: elements appended as they are read.
template <class T>
void read_value(JsonReader& r, std::vector<T>& list, U64Kind kind) {
    r.open('[', "a sequence");
    bool first = true;
    while (r.next_element(first)) {
        T element{};
        read_value(r, element, kind);
        list.push_back(std::move(element));
    }
    r.close();
}

// The keys of the fields a record read lacked, when the caller asks for them.
using AbsentFields = std::vector<std::string_view>;

template <class R>
void take_absent(const FieldCodec<R>& field, R& record, AbsentFields* absent) {
    field.set_absent(record);
    if (absent) absent->push_back(field.key);
}

template <class R>
void read_record_members(JsonReader& r, R& record, const RecordShape<R>& shape, AbsentFields* absent) {
    std::vector<bool> seen(shape.fields.size());
    std::size_t expected = 0;
    bool first = true;
    while (r.next_member(first)) {
        std::string_view key = r.read_string();
        // Members usually come in field order; look there first.
        std::size_t index = expected < shape.fields.size() && shape.fields[expected].key == key ? expected : 0;
        while (index < shape.fields.size() && shape.fields[index].key != key) ++index;
        if (index == shape.fields.size()) {
            r.expect_colon();
            r.skip_value();
            continue;
        }
        if (seen[index]) {
            r.at_end();  // the position given is after any blanks that follow the name
            r.fail_after_read(format_text("duplicate field `{}`", key));
        }
        seen[index] = true;
        expected = index + 1;
        r.expect_colon();
        shape.fields[index].read(r, record);
    }
    r.close();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen[i]) continue;
        if (shape.fields[i].presence == Presence::Required)
            r.fail_after_read(format_text("the field \"{}\" is missing", shape.fields[i].key));
        take_absent(shape.fields[i], record, absent);
    }
}

template <class R>
void read_record_elements(JsonReader& r, R& record, const RecordShape<R>& shape, AbsentFields* absent) {
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const FieldCodec<R>& field = shape.fields[i];
        if (r.next_element(first)) {
            field.read(r, record);
        } else if (field.presence == Presence::Optional) {
            take_absent(field, record, absent);
        } else {
            r.close();
            r.fail_after_read(format_text("invalid length {}, expected {}", i, shape.length_name));
        }
    }
    r.close_fixed_array();
}

template <class R>
void read_record(JsonReader& r, R& record, AbsentFields* absent = nullptr) {
    const RecordShape<R>& shape = record_shape<R>();
    if (r.open_either(shape.type_name) == '{') {
        read_record_members(r, record, shape, absent);
    } else {
        read_record_elements(r, record, shape, absent);
    }
}

void read_value(JsonReader& r, VerticalPrior& v, U64Kind) { read_record(r, v); }
void read_value(JsonReader& r, DecisionTree& v, U64Kind) { read_record(r, v); }

// An absent optional record is exactly the literal null.
template <class R>
void read_value(JsonReader& r, std::optional<R>& v, U64Kind) {
    if (!r.at_end() && r.next_byte() == 'n') {
        r.read_null();
        v.reset();
        return;
    }
    read_record(r, v.emplace());
}

template <class V>
void read_value(JsonReader& r, std::map<int64_t, V>& map, U64Kind kind) {
    r.open('{', "a map");
    bool first = true;
    while (r.next_member(first)) {
        int64_t key = r.read_map_key();
        r.expect_colon();
        V value{};
        read_value(r, value, kind);
        map.insert_or_assign(key, std::move(value));
    }
    r.close();
}

// A tuple: exactly `count` elements, each read by `read_element(k)`.
template <class ReadElement>
void read_tuple(JsonReader& r, std::size_t count, ReadElement&& read_element) {
    std::string name = format_text("a tuple of size {}", count);
    r.open('[', name);
    bool first = true;
    for (std::size_t k = 0; k < count; ++k) {
        if (!r.next_element(first)) {
            r.close();
            r.fail_after_read(format_text("invalid length {}, expected {}", k, name));
        }
        read_element(k);
    }
    r.close_fixed_array();
}

template <std::size_t N>
void read_value(JsonReader& r, std::array<uint64_t, N>& tuple, U64Kind kind) {
    read_tuple(r, N, [&](std::size_t k) { tuple[k] = r.read_unsigned<uint64_t>(kind); });
}

void read_value(JsonReader& r, U64Pair& pair, U64Kind kind) {
    read_tuple(r, 2, [&](std::size_t k) { (k == 0 ? pair.first : pair.second) = r.read_unsigned<uint64_t>(kind); });
}

void read_value(JsonReader& r, std::pair<double, std::vector<double>>& v, U64Kind kind) {
    read_tuple(r, 2, [&](std::size_t k) {
        if (k == 0) {
            v.first = r.read_f64();
        } else {
            read_value(r, v.second, kind);
        }
    });
}

// ---- virtual-feature definitions ----

// Tags in variant order, and the readers that make a definition of each kind.
constexpr std::array kVirtualTags = {
#define ORNAVEX_VARIANT(Tag, op, fields) std::string_view(#Tag),
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
};

template <class Kind>
void read_virtual_kind(JsonReader& r, VirtualFeatureDef& def) {
    Kind& kind = def.emplace<Kind>();
    // The one kind with a single unnamed value holds it bare.
    if constexpr (std::is_same_v<Kind, vf::Identity>) {
        record_shape<Kind>().fields[0].read(r, kind);
    } else {
        read_record(r, kind);
    }
}

constexpr std::array kVirtualKindReaders = {
#define ORNAVEX_VARIANT(Tag, op, fields) &read_virtual_kind<vf::Tag>,
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
};

std::size_t match_virtual_tag(JsonReader& r, std::string_view tag) {
    for (std::size_t k = 0; k < kVirtualTags.size(); ++k) {
        if (kVirtualTags[k] == tag) return k;
    }
    std::string expected = "one of ";
    for (std::size_t k = 0; k < kVirtualTags.size(); ++k) {
        expected += format_text(k == 0 ? "`{}`" : ", `{}`", kVirtualTags[k]);
    }
    r.fail_after_read(format_text("unknown variant `{}`, expected {}", tag, expected));
}

// Just after the opening brace of a definition: its one member, tag and value.
void read_virtual_definition(JsonReader& r, VirtualFeatureDef& def) {
    if (r.at_end()) r.fail_at_next("EOF while parsing an object");
    if (r.next_byte() == '}') r.fail_at_next("expected value");
    if (r.next_byte() != '"') r.fail_at_next("key must be a string");
    std::size_t kind = match_virtual_tag(r, r.read_string());
    r.expect_colon();
    kVirtualKindReaders[kind](r, def);
}

void read_value(JsonReader& r, std::vector<VirtualFeatureDef>& defs, U64Kind) {
    r.open('[', "a sequence");
    bool first = true;
    while (r.next_element(first)) {
        if (r.next_byte() == '"') {
            std::size_t kind = match_virtual_tag(r, r.read_string());
            r.fail_after_read(format_text("invalid type: unit variant, expected {}",
                                          kind == 0 ? "newtype variant" : "struct variant"));
        }
        if (r.next_byte() != '{') r.fail_at_next("expected value");
        r.open('{', "");
        read_virtual_definition(r, defs.emplace_back());
        if (r.at_end()) r.fail_at_next("EOF while parsing an object");
        if (r.next_byte() != '}') r.fail_at_next("expected value");
        r.close();
    }
    r.close();
}

// Value writers, one per kind of field.
void write_value(JsonWriter& w, double v) { w.real(v); }
void write_value(JsonWriter& w, float v) { w.single(v); }
void write_value(JsonWriter& w, bool v) { w.boolean(v); }
void write_value(JsonWriter& w, ByteBool v) { w.boolean(v); }
void write_value(JsonWriter& w, int8_t v) { w.signed_integer(v); }
void write_value(JsonWriter& w, uint8_t v) { w.unsigned_integer(v); }
void write_value(JsonWriter& w, uint32_t v) { w.unsigned_integer(v); }
void write_value(JsonWriter& w, uint64_t v) { w.unsigned_integer(v); }
void write_value(JsonWriter& w, const std::string& v) { w.string(v); }

template <UnsignedElement T>
void write_value(JsonWriter& w, const std::vector<T>& list) {
    w.unsigned_list(list.data(), list.size());
}

void write_value(JsonWriter& w, const std::vector<double>& list) {
    w.real_list(list.data(), list.size());
}

void write_value(JsonWriter& w, const std::pair<double, std::vector<double>>& v);
void write_value(JsonWriter& w, const VirtualFeatureDef& def);
void write_value(JsonWriter& w, const VerticalPrior& v);
void write_value(JsonWriter& w, const DecisionTree& v);
void write_value(JsonWriter& w, const CatLookup& v);
void write_value(JsonWriter& w, const BinnedData& v);
template <class R>
void write_value(JsonWriter& w, const std::optional<R>& v);
template <class V>
void write_value(JsonWriter& w, const std::map<int64_t, V>& map);
template <std::size_t N>
void write_value(JsonWriter& w, const std::array<uint64_t, N>& tuple);
void write_value(JsonWriter& w, const U64Pair& pair);

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& list) {
    w.raw('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) w.raw(',');
        if constexpr (std::is_same_v<T, bool>) {
            write_value(w, static_cast<bool>(list[i]));  // a packed bool's proxy
        } else {
            write_value(w, list[i]);
        }
    }
    w.raw(']');
}

template <class R>
void write_fields(JsonWriter& w, const R& record) {
    w.raw('{');
    bool first = true;
    for (const FieldCodec<R>& field : record_shape<R>().fields) {
        if (field.written && !field.written(record)) continue;
        if (!first) w.raw(',');
        first = false;
        w.raw('"');
        w.raw(field.key);
        w.raw("\":");
        field.write(w, record);
    }
    w.raw('}');
}

void write_value(JsonWriter& w, const VerticalPrior& v) { write_fields(w, v); }
void write_value(JsonWriter& w, const DecisionTree& v) { write_fields(w, v); }
void write_value(JsonWriter& w, const CatLookup& v) { write_fields(w, v); }
void write_value(JsonWriter& w, const BinnedData& v) { write_fields(w, v); }

template <class R>
void write_value(JsonWriter& w, const std::optional<R>& v) {
    if (v) {
        write_value(w, *v);
    } else {
        w.raw("null");
    }
}

// Keys ascend (the maps are ordered), so a model always gives the same bytes.
template <class V>
void write_value(JsonWriter& w, const std::map<int64_t, V>& map) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) w.raw(',');
        first = false;
        w.raw('"');
        w.signed_integer(key);
        w.raw("\":");
        write_value(w, value);
    }
    w.raw('}');
}

template <std::size_t N>
void write_value(JsonWriter& w, const std::array<uint64_t, N>& tuple) {
    w.unsigned_list(tuple.data(), N);
}

void write_value(JsonWriter& w, const U64Pair& pair) {
    std::array<uint64_t, 2> items{pair.first, pair.second};
    w.unsigned_list(items.data(), items.size());
}

void write_value(JsonWriter& w, const std::pair<double, std::vector<double>>& v) {
    w.raw('[');
    write_value(w, v.first);
    w.raw(',');
    write_value(w, v.second);
    w.raw(']');
}

void write_value(JsonWriter& w, const VirtualFeatureDef& def) {
    std::visit(
        [&w](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            w.raw("{\"");
            w.raw(Kind::tag);
            w.raw("\":");
            if constexpr (std::is_same_v<Kind, vf::Identity>) {
                record_shape<Kind>().fields[0].write(w, kind);
            } else {
                write_fields(w, kind);
            }
            w.raw('}');
        },
        def);
}

// Upper bounds of the written text, so the document buffer is sized once.
constexpr std::size_t text_bound(double) { return kMaxRealText; }
constexpr std::size_t text_bound(float) { return kMaxSingleText; }
constexpr std::size_t text_bound(bool) { return 5; }
constexpr std::size_t text_bound(ByteBool) { return 5; }
constexpr std::size_t text_bound(int8_t) { return 4; }
template <UnsignedElement T>
constexpr std::size_t text_bound(T) {
    return std::numeric_limits<T>::digits10 + 1;
}
std::size_t text_bound(const std::string& v) { return 2 + 6 * v.size(); }

template <class T>
    requires std::is_arithmetic_v<T> || std::is_same_v<T, ByteBool>
std::size_t text_bound(const std::vector<T>& list) {
    return 2 + list.size() * (text_bound(T{}) + 1);
}

std::size_t text_bound(const std::pair<double, std::vector<double>>& v);
std::size_t text_bound(const VirtualFeatureDef& def);
std::size_t text_bound(const VerticalPrior& v);
std::size_t text_bound(const DecisionTree& v);
std::size_t text_bound(const CatLookup& v);
std::size_t text_bound(const BinnedData& v);
template <class R>
std::size_t text_bound(const std::optional<R>& v);
template <class V>
std::size_t text_bound(const std::map<int64_t, V>& map);
template <std::size_t N>
constexpr std::size_t text_bound(const std::array<uint64_t, N>&) {
    return 2 + N * (kMaxU64Text + 1);
}
constexpr std::size_t text_bound(const U64Pair&) { return 2 + 2 * (kMaxU64Text + 1); }

template <class T>
std::size_t text_bound(const std::vector<T>& list) {
    std::size_t total = 2;
    for (const T& element : list) total += text_bound(element) + 1;
    return total;
}

template <class R>
std::size_t record_text_bound(const R& record) {
    std::size_t total = 2;
    for (const FieldCodec<R>& field : record_shape<R>().fields) {
        total += field.key.size() + 4 + field.text_bound(record);  // "key":value,
    }
    return total;
}

std::size_t text_bound(const VerticalPrior& v) { return record_text_bound(v); }
std::size_t text_bound(const DecisionTree& v) { return record_text_bound(v); }
std::size_t text_bound(const CatLookup& v) { return record_text_bound(v); }
std::size_t text_bound(const BinnedData& v) { return record_text_bound(v); }

template <class R>
std::size_t text_bound(const std::optional<R>& v) {
    return v ? text_bound(*v) : 4;
}

template <class V>
std::size_t text_bound(const std::map<int64_t, V>& map) {
    std::size_t total = 2;
    for (const auto& [key, value] : map) total += kMaxI64Text + 4 + text_bound(value);
    return total;
}

std::size_t text_bound(const std::pair<double, std::vector<double>>& v) {
    return 3 + kMaxRealText + text_bound(v.second);
}

std::size_t text_bound(const VirtualFeatureDef& def) {
    return std::visit(
        [](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            return 5 + Kind::tag.size() + record_text_bound(kind);
        },
        def);
}

// ---- the field lists ----

template <class T>
T value_when_absent(std::string_view field) {
    // Two flags of the fold evidence default to on in a file that lacks them.
    if constexpr (std::is_same_v<T, bool>) {
        return field == "cfe_counter" || field == "cfe_aggmax";
    } else {
        return T{};
    }
}

// One entry of a field list: the field's key, reader, writer and size bound, all from one line.
#define ORNAVEX_FIELD_CODEC(Record, key_text, member, presence)                                              \
    FieldCodec<Record> {                                                                                     \
        key_text, [](JsonReader& r, Record& rec) { read_value(r, rec.member, u64_kind_of(key_text)); },      \
            [](JsonWriter& w, const Record& rec) { write_value(w, rec.member); },                           \
            [](const Record& rec) -> std::size_t { return text_bound(rec.member); }, presence,               \
            [](Record& rec) { rec.member = value_when_absent<decltype(rec.member)>(key_text); }              \
    }

// Model members a file may lack (the rest are required). `binned` may be left out of an object
// only: in array form it must be given, as null or a record.
constexpr std::array<std::string_view, 42> kOptionalModelFields = {
    "vertical_init",
    "vertical_init_cycles",
    "vertical_prior",
    "verbose",
    "split_audit_fraction",
    "cat_prototype_bins",
    "cat_audit_strength",
    "split_contrast_penalty",
    "signal_gate",
    "supervised_bins",
    "fold_ordered",
    "cat_fold_evidence",
    "cfe_folds",
    "cfe_max_pairs",
    "cfe_max_triples",
    "cfe_max_quads",
    "cfe_dual_prior",
    "cfe_smooth",
    "cfe_counter",
    "cfe_aggmax",
    "cfe_demote_raw",
    "cfe_demote_min_card",
    "cfe_tuples",
    "cfe_tables",
    "cfe_prior",
    "cfe_residual_rounds",
    "cfe_resid_tables",
    "cfe_resid_prior",
    "cfe_n_out",
    "main_effect_interval",
    "main_effect_depth",
    "multiclass_pair_sequence",
    "residual_focus_alpha",
    "residual_focus_max_scale",
    "residual_focus_mode",
    "residual_focus_hessian_mode",
    "residual_focus_redescend_tau",
    "ordered_ctr_priors",
    "binned",
    "soft_leaf_terms",
    "cat_features_appended",
    "cat_features_from_dataset",
};

constexpr Presence model_field_presence(std::string_view field) {
    if (field == "binned") return Presence::OptionalInObject;
    for (std::string_view optional : kOptionalModelFields) {
        if (optional == field) return Presence::Optional;
    }
    return Presence::Required;
}

// The soft routing rule matters only to a model that predicts softly, and is written only for
// one. Such a file without it routes softly by value and ramp terms; any other model holds the
// rule of every leaf term, which its hard routing does not read.
bool predicts_softly(const OrnavexModel& m) { return m.soft_predict_bandwidth > 0.0; }

// The fields newer than the file layout, written only where they matter, so that the file of
// any other model holds the fields of the layout alone.
FieldCodec<OrnavexModel> newer_model_field(FieldCodec<OrnavexModel> codec) {
    if (codec.key == "soft_leaf_terms") {
        codec.written = predicts_softly;
        // Called once every other field is read: in an object after its end, in an array as its
        // last element.
        codec.set_absent = [](OrnavexModel& m) { m.soft_leaf_terms = !predicts_softly(m); };
    } else if (codec.key == "cat_features_appended") {
        codec.written = [](const OrnavexModel& m) { return m.cat_features_appended != 0; };
    } else if (codec.key == "cat_features_from_dataset") {
        // An older reader skips it and reads the mask as the caller's list, as it does its own
        // files of such a model: predictions are the same either way.
        codec.written = [](const OrnavexModel& m) { return m.cat_features_from_dataset; };
    }
    return codec;
}

template <>
const RecordShape<OrnavexModel>& record_shape<OrnavexModel>() {
#define ORNAVEX_MODEL_FIELD(name) \
    newer_model_field(ORNAVEX_FIELD_CODEC(OrnavexModel, #name, name, model_field_presence(#name))),
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp) ORNAVEX_MODEL_FIELD(name)
#define ORNAVEX_HIDDEN(name, type, value) ORNAVEX_MODEL_FIELD(name)
#define ORNAVEX_LEARNED(name, type, value) ORNAVEX_MODEL_FIELD(name)
    static const FieldCodec<OrnavexModel> fields[] = {
#include "model/model_fields.def"
    };
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
#undef ORNAVEX_MODEL_FIELD
    static_assert(std::size(fields) == kModelFieldCount);
    static const RecordShape<OrnavexModel> shape = make_shape<OrnavexModel>("struct OrnavexModel", fields);
    return shape;
}

template <>
const RecordShape<VerticalPrior>& record_shape<VerticalPrior>() {
#define ORNAVEX_FIELD(name, type, init) ORNAVEX_FIELD_CODEC(VerticalPrior, #name, name, Presence::Required),
    static const FieldCodec<VerticalPrior> fields[] = {
#include "model/vertical_prior_fields.def"
    };
#undef ORNAVEX_FIELD
    static const RecordShape<VerticalPrior> shape = make_shape<VerticalPrior>("struct VerticalPrior", fields);
    return shape;
}

// Older files lack the missing codes of ramp slots: optional, and written only where a tree holds
// them, so the file of a tree without ramp slots is as older files hold it.
FieldCodec<DecisionTree> newer_tree_field(FieldCodec<DecisionTree> codec) {
    if (codec.key != "ramp_missing_codes") return codec;
    codec.presence = Presence::Optional;
    codec.written = [](const DecisionTree& t) { return !t.ramp_missing_codes.empty(); };
    return codec;
}

template <>
const RecordShape<DecisionTree>& record_shape<DecisionTree>() {
#define ORNAVEX_FIELD(name, type, init, group) \
    newer_tree_field(ORNAVEX_FIELD_CODEC(DecisionTree, #name, name, Presence::Required)),
    static const FieldCodec<DecisionTree> fields[] = {
#include "tree/decision_tree_fields.def"
    };
#undef ORNAVEX_FIELD
    static const RecordShape<DecisionTree> shape = make_shape<DecisionTree>("struct DecisionTree", fields);
    return shape;
}

// A table's cell layouts that older files lack: optional, and left out while they hold the
// value that stands for the older layout, so such a table is written as older files hold it.
bool is_table_layout_field(std::string_view field) { return field == "mixed_hash" || field == "coarse_codes"; }

FieldCodec<CatLookup> written_when_set(FieldCodec<CatLookup> codec, bool (*written)(const CatLookup&)) {
    codec.written = written;
    return codec;
}

template <>
const RecordShape<CatLookup>& record_shape<CatLookup>() {
#define ORNAVEX_FIELD(name, type, init)                                                                        \
    is_table_layout_field(#name)                                                                               \
        ? written_when_set(ORNAVEX_FIELD_CODEC(CatLookup, #name, name, Presence::Optional),                  \
                           [](const CatLookup& c) { return c.name != type{}; })                                \
        : ORNAVEX_FIELD_CODEC(CatLookup, #name, name, Presence::Required),
    static const FieldCodec<CatLookup> fields[] = {
#include "tree/cat_lookup_fields.def"
    };
#undef ORNAVEX_FIELD
    static const RecordShape<CatLookup> shape = make_shape<CatLookup>("struct CatLookup", fields);
    return shape;
}

// The lookup codes as a file holds them: all-zero columns held implicitly are written out as
// their zeros, so the file is the same whichever form the record holds.
std::size_t lookup_code_count(const BinnedData& b) {
    return lookup_codes_implicit(b) ? checked_mul_size(b.zero_lookup_columns, b.n_rows) : b.cll_hash_bins.size();
}

FieldCodec<BinnedData> persisted_lookup_codes(FieldCodec<BinnedData> codec) {
    codec.write = [](JsonWriter& w, const BinnedData& b) {
        if (lookup_codes_implicit(b)) {
            w.zero_list(lookup_code_count(b));
        } else {
            write_value(w, b.cll_hash_bins);
        }
    };
    codec.text_bound = [](const BinnedData& b) -> std::size_t {
        return 2 + lookup_code_count(b) * (text_bound(uint16_t{}) + 1);
    };
    return codec;
}

// Written only when some feature has values in its other bin, so that the file of any other
// fit is as it always was; a file without it reads as having none.
FieldCodec<BinnedData> written_when_present(FieldCodec<BinnedData> codec) {
    codec.written = [](const BinnedData& b) { return !b.cat_other_values.empty(); };
    return codec;
}

constexpr Presence binned_field_presence(std::string_view field) {
    // Files from before the signal gate or the other-bin values existed lack them.
    return field == "signal_gate" || field == "cat_other_values" ? Presence::Optional : Presence::Required;
}

template <>
const RecordShape<BinnedData>& record_shape<BinnedData>() {
#define ORNAVEX_FIELD(name, type, init)                                                                      \
    std::string_view(#name) == "cll_hash_bins"                                                               \
        ? persisted_lookup_codes(ORNAVEX_FIELD_CODEC(BinnedData, #name, name, Presence::Required))           \
    : std::string_view(#name) == "cat_other_values"                                                          \
        ? written_when_present(ORNAVEX_FIELD_CODEC(BinnedData, #name, name, binned_field_presence(#name)))   \
        : ORNAVEX_FIELD_CODEC(BinnedData, #name, name, binned_field_presence(#name)),
    static const FieldCodec<BinnedData> fields[] = {
#include "tree/binned_data_fields.def"
    };
#undef ORNAVEX_FIELD
    static const RecordShape<BinnedData> shape = make_shape<BinnedData>("struct BinnedData", fields);
    return shape;
}

#define ORNAVEX_VARIANT_FIELD(member, type, key) ORNAVEX_FIELD_CODEC(Kind, key, member, Presence::Required),
#define ORNAVEX_VARIANT(Tag, op, fields_list)                                              \
    template <>                                                                            \
    const RecordShape<vf::Tag>& record_shape<vf::Tag>() {                                  \
        using Kind = vf::Tag;                                                              \
        static const FieldCodec<Kind> fields[] = {fields_list};                           \
        static const RecordShape<Kind> shape =                                             \
            make_shape<Kind>("struct variant VirtualFeatureDef::" #Tag, fields);          \
        return shape;                                                                      \
    }
#include "tree/virtual_features/virtual_feature_fields.def"
#undef ORNAVEX_VARIANT
#undef ORNAVEX_VARIANT_FIELD

// The snapshot around the model: two fields of its own.
template <>
const RecordShape<ModelSnapshot>& record_shape<ModelSnapshot>() {
    static const FieldCodec<ModelSnapshot> fields[] = {
        {"format_version", [](JsonReader& r, ModelSnapshot& s) { s.format_version = r.read_unsigned<uint32_t>("u32"); },
         nullptr, nullptr, Presence::Required, nullptr},
        {"model", [](JsonReader& r, ModelSnapshot& s) { read_record(r, s.model, &s.absent_model_fields); }, nullptr,
         nullptr, Presence::Required, nullptr},
    };
    static const RecordShape<ModelSnapshot> shape = make_shape<ModelSnapshot>("struct ModelSnapshot", fields);
    return shape;
}

// The oldest format that holds the model: version 1 unless a tree carries missing codes.
unsigned format_version_of(const OrnavexModel& model) {
    static_assert(kModelFormatVersion == 2);
    const auto holds_codes = [](const DecisionTree& t) { return !t.ramp_missing_codes.empty(); };
    const bool codes = std::ranges::any_of(model.trees, holds_codes);
    return codes ? 2 : 1;
}

}  // namespace

JsonWriter model_file_text(const OrnavexModel& model) {
    const std::string head = "{\"format_version\":" + std::to_string(format_version_of(model)) + ",\"model\":";
    JsonWriter w(head.size() + record_text_bound(model) + 1);
    w.raw(head);
    write_fields(w, model);
    w.raw('}');
    return w;
}

ModelSnapshot read_model_snapshot(std::string_view text) {
    JsonReader r(text);
    ModelSnapshot snapshot;
    read_record(r, snapshot);
    if (!r.at_end()) r.fail_at_next("trailing characters");
    return snapshot;
}

void save_model_file(const OrnavexModel& model, const std::string& path) {
    JsonWriter text = model_file_text(model);
    try {
        replace_file(path, text.text());
    } catch (const FileError& e) {
        throw HostError(HostErrorKind::IO, format_text(kWriteFailedFormat, path, e.text), e.error_number);
    }
}

namespace {

// A file without the soft routing rule is read by the older one: ambiguous when the model
// predicts softly and some leaf holds a term the two rules read differently.
bool soft_rule_ambiguous(const ModelSnapshot& snapshot) {
    const OrnavexModel& m = snapshot.model;
    if (!predicts_softly(m)) return false;
    if (std::ranges::find(snapshot.absent_model_fields, "soft_leaf_terms") == snapshot.absent_model_fields.end()) {
        return false;
    }
    return std::ranges::any_of(m.trees, soft_rules_differ);
}

template <class T>
bool same_value(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a)) return std::isnan(b);
    }
    return a == b;
}

// The value a message shows: small whole numbers as numbers rather than characters.
template <class T>
auto shown_value(T v) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<uint64_t>(v);
    } else {
        return v;
    }
}

// A file holds the numbers the constructor's clamps leave as they are, and two others: the value
// an optional field takes when a file lacks it (older files; a model loaded from one saves it),
// and a prediction bandwidth that set_soft_predict_bandwidth accepted. Any other is damage, which
// a refit would meet unclamped (a focal exponent of 1e308 takes the class weight limit to 0).
template <class T, class Clamp>
std::optional<std::string> stored_setting_fault(std::string_view name, const T& value, Clamp clamp) {
    if constexpr (!std::is_arithmetic_v<T> || std::is_same_v<T, bool>) {
        return std::nullopt;
    } else {
        const T clamped = clamp(value);
        if (same_value(value, clamped)) return std::nullopt;
        if (model_field_presence(name) != Presence::Required && value == value_when_absent<T>(name)) {
            return std::nullopt;
        }
        if constexpr (std::is_same_v<T, double>) {
            if (name == "soft_predict_bandwidth" && same_value(value, clamp_soft_predict_bandwidth(value))) {
                return std::nullopt;
            }
        }
        return format_text("`{}` is {}, outside what the constructor stores (it stores {} for this value)", name,
                           shown_value(value), shown_value(clamped));
    }
}

// The first setting, in field order, whose value no construction stores.
std::optional<std::string> setting_range_fault(const OrnavexModel& m) {
    std::optional<std::string> fault;
#define ORNAVEX_SETTING(kw, name, conv, dflt, clamp)                                                             \
    if (!fault) {                                                                                                \
        fault = stored_setting_fault(#name, m.name, [](ORNAVEX_SETTING_TYPE(conv) v) {                           \
            return static_cast<ORNAVEX_SETTING_TYPE(conv)>(clamp);                                               \
        });                                                                                                      \
    }
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
    return fault;
}

// Whether the bytes read so far show that the file is no model file. A model file is one JSON
// object or array after blanks, and JSON holds no control byte but the blanks anywhere: the
// reader fails within the bytes read, as it would on the whole file, so a device such as
// /dev/zero or a large file of another kind is refused without being read whole.
bool shows_no_model_text(std::string_view text, std::size_t fresh) {
    constexpr std::string_view kBlanks = " \t\n\r";
    const std::size_t first_fresh = text.find_first_not_of(kBlanks, fresh);
    const bool opens_the_text = first_fresh != std::string_view::npos && text.find_first_not_of(kBlanks) == first_fresh;
    if (opens_the_text && text[first_fresh] != '{' && text[first_fresh] != '[') return true;
    return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(fresh), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
}

}  // namespace

LoadedModel load_model_file(const std::string& path) {
    std::string text;
    try {
        text = read_whole_file(path, shows_no_model_text);
    } catch (const FileError& e) {
        throw HostError(HostErrorKind::IO, format_text(kReadFailedFormat, path, e.text), e.error_number);
    }
    ModelSnapshot snapshot;
    try {
        snapshot = read_model_snapshot(text);
    } catch (const JsonError& e) {
        throw HostError(HostErrorKind::Runtime, format_text(kDeserializeFailedFormat, path, e.text));
    }
    // A version 1 file holding missing codes was written before they raised the version; it is
    // read as its build read it.
    if (snapshot.format_version < 1 || snapshot.format_version > kModelFormatVersion) {
        throw HostError(HostErrorKind::Runtime,
                        format_text(kUnsupportedVersionFormat, snapshot.format_version, kModelFormatVersion));
    }
    // A damaged record is refused here, in the file's terms, rather than at its first use.
    std::optional<std::string> fault = loaded_model_fault(snapshot.model);
    if (!fault) fault = setting_range_fault(snapshot.model);
    if (fault) throw HostError(HostErrorKind::Runtime, format_text(kDeserializeFailedFormat, path, *fault));
    std::vector<std::string> warnings;
    if (soft_rule_ambiguous(snapshot)) warnings.push_back(format_text(kUnmarkedSoftRuleFormat, path));
    return {std::move(snapshot.model), std::move(warnings)};
}

}  // namespace ornavex
