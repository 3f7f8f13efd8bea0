// The OrnavexModel class: constructor, argument handling of every method, and the methods that
// answer from the record.
#include "python/objects.h"

#include <array>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <unistd.h>

#include "helpers/format.h"
#include "helpers/saturating.h"
#include "model/class_labels.h"
#include "model/derived_columns.h"
#include "model/fit_driver.h"
#include "model/model_queries.h"
#include "model/io/model_file.h"
#include "model/model_structure.h"
#include "model/io/persistence_messages.h"
#include "model/label_limits.h"
#include "model/prediction.h"
#include "model/setting_choices.h"
#include "model/setting_conflicts.h"
#include "model/setting_limits.h"
#include "model/settings_clamps.h"
#include "model/training/sampling.h"
#include "model/virtual_feature_setup.h"
#include "python/conversions.h"
#include "python/training_call.h"
#include "tree/virtual_features/ltso_switches.h"

namespace ornavex::py {

namespace {

// Exposes a boosted tree model to Python: it turns call arguments into C++ values, checks them
// against the model and against each other, and hands the work to the model layer. Training
// methods take the object's borrow flag exclusively and pass callbacks to run_training;
// predictions and queries take it shared, and predictions go through run_prediction, which
// computes with the interpreter lock released. Each object holds the model record and, beside it,
// the caller's own soft prediction bandwidth, because a fit may choose another one for the record.
// Checks follow a set order: sizes before copies, refusals before most of the warnings about a
// fit's input.
constexpr const char* kNotTrainedMessage = "Model not trained yet. Call fit() first.";

ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// Returns null so that a caller can set the error and leave in one statement, as in return
// set_runtime_error(...). set_value_error below follows the same pattern.
PyObject* set_runtime_error(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    return nullptr;
}

PyObject* set_value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
}

// ---- constructor ----

// What an integer setting whose clamp keeps fewer values than its type holds accepts: every value
// of the type, and the values the clamp moves: "an integer from 0 to 255; values above 3 are
// stored as 3" for a setting stored as a byte whose larger values all read as 3.
template <class T, class Clamp>
std::string accepted_integer_range(Clamp clamp) {
    constexpr T kMin = std::numeric_limits<T>::min();
    constexpr T kMax = std::numeric_limits<T>::max();
    // The limits are found by running the clamp on the ends of the type, so the text cannot drift
    // away from the clamp. This relies on the clamp being monotone: what it does to the smallest
    // and largest value must bound what it does in between.
    const T lowest = clamp(kMin);
    const T highest = clamp(kMax);
    // An empty text means the clamp moves neither end; convert_setting then passes null and leaves
    // the wording to convert_named.
    if (lowest == kMin && highest == kMax) return "";
    const auto low = static_cast<long long>(lowest);
    const auto high = static_cast<unsigned long long>(highest);
    std::string moved;
    if (lowest != kMin) moved = format_text("values below {} are stored as {}", low, low);
    // The second half is worded by what precedes it. For a byte kept within 1 to 10 the result
    // reads "values below 1 are stored as 1, values above 10 as 10"; without a lower bound it
    // starts the sentence as "values above 10 are stored as 10".
    if (highest != kMax) {
        moved += moved.empty() ? format_text("values above {} are stored as {}", high, high)
                               : format_text(", values above {} as {}", high, high);
    }
    return format_text("{}; {}", integer_range_text(true, static_cast<long long>(kMin), kMax), moved);
}

template <SettingConv C, class Clamp>
bool convert_setting(PyObject* obj, const char* name, typename SettingType<C>::type& out, Clamp clamp) {
    using T = typename SettingType<C>::type;
    // None is accepted for this one kind of setting and stored as 0, so None and 0 cannot be told
    // apart afterwards.
    if constexpr (C == SettingConv::OptU64) {
        if (obj == Py_None) {
            out = 0;
            return true;
        }
    }
    if constexpr (C == SettingConv::ListI8) {
        // The one list of signed entries holds directions, each read as its sign.
        return convert_named(obj, name, out, "-1 for never rising, 0 for free or 1 for never falling, per column");
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // The clamp is used only to word the error: out receives what convert_named produced,
        // unclamped. A bool is an integral type in C++, hence its exclusion from this branch; it
        // takes the plain conversion below.
        const std::string expected = accepted_integer_range<T>(clamp);
        return convert_named(obj, name, out, expected.empty() ? nullptr : expected.c_str());
    } else {
        return convert_named(obj, name, out);
    }
}

bool convert_settings(std::span<PyObject*> slots, ModelSettings& settings) {
    // Keyword numbers start at 1 and slots at 0, so setting k sits in slots[k - 1]. The numbers in
    // the field list must therefore follow the order of setting_names_in_keyword_order, by which
    // parse_arguments fills the slots.
    for (std::size_t kw = 1; kw <= kSettingCount; ++kw) {
        PyObject* obj = slots[kw - 1];
        // A keyword the caller left out keeps the value that ModelSettings was constructed with.
        if (!obj) continue;
        bool ok = true;
        switch (kw) {
// Each setting of the field list becomes one case of the switch, which converts into the member of
// the same name. The clamp column is an expression in v, and wrapping it in a lambda with that
// parameter name is what gives it a meaning here.
#define ORNAVEX_SETTING(k, name, conv, dflt, clamp)                                                          \
    case k:                                                                                                  \
        ok = convert_setting<SettingConv::conv>(obj, #name, settings.name,                                   \
                                                [](SettingType<SettingConv::conv>::type v) { return clamp; }); \
        break;
// Entries that are no constructor arguments expand to nothing, so the same list can be included
// here without giving them a case. The macros are undefined right after the include, which leaves
// the names free for other uses of the list.
#define ORNAVEX_HIDDEN(name, type, value)
#define ORNAVEX_LEARNED(name, type, value)
#include "model/model_fields.def"
#undef ORNAVEX_SETTING
#undef ORNAVEX_HIDDEN
#undef ORNAVEX_LEARNED
            default: break;
        }
        // Stops at the first setting that fails, so the caller sees the error of the lowest
        // numbered bad keyword.
        if (!ok) return false;
    }
    return true;
}

// Constructs the members in storage that tp_alloc only zeroed; model_dealloc is the counterpart
// that destroys them. Both the constructor and new_model_instance come through here, so a loaded
// model gets its borrow flag and bandwidth setting in the same way as a new one.
PyObject* new_instance(PyTypeObject* type, OrnavexModel&& record) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_model(self)->record) OrnavexModel(std::move(record));
    new (&as_model(self)->borrow_flag) BorrowFlag(0);
    // Read from the object's own record, since the argument has been moved from by now. The value
    // is kept apart from the record so that a later fit can start from it even after a refit has
    // changed the record's bandwidth.
    as_model(self)->soft_predict_setting = as_model(self)->record.soft_predict_bandwidth;
    return self;
}

// No argument is required, so OrnavexModel() is valid and every setting keeps its default. Texts
// such as the task are not judged here; check_known_task does that when a fit starts.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const ParamList params{"OrnavexModel.__new__()", setting_names_in_keyword_order(), 0};
    std::array<PyObject*, kSettingCount> slots{};
    if (!parse_arguments(params, args, kwargs, slots)) return nullptr;
    ModelSettings settings;
    if (!convert_settings(slots, settings)) return nullptr;
    return guarded([&]() -> PyObject* { return new_instance(type, new_model(settings)); });
}

// The type is saved before tp_free releases the object and its reference is dropped afterwards,
// because tp_free itself is read from the type. Instances of a heap type each own one reference to
// it.
void model_dealloc(PyObject* self) {
    as_model(self)->record.~OrnavexModel();
    as_model(self)->borrow_flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- shared argument steps ----

bool check_length(std::size_t given, uint64_t expected, const char* pattern) {
    if (given == expected) return true;
    set_value_error(format_text(pattern, given, expected));
    return false;
}

// The length an optional vector must have, the message "... ({}) must equal ... ({})", and how
// the values are laid out when that is not one per row (both refusals end with it).
struct ExpectedLength {
    uint64_t length;
    const char* pattern;
    std::string layout = {};
};

uint64_t expected_score_length(const OrnavexModel& m, std::size_t n_rows, uint64_t n_classes) {
    // The product saturates instead of wrapping. 100 rows and 3 classes expect 300 scores; a
    // product past 64 bits becomes the largest value, which no real array length equals, whereas a
    // wrapped one might match a short array by accident.
    return task_of(m) == Task::Multiclass ? sat_mul_u64(n_rows, n_classes) : n_rows;
}

// The layout of multiclass scores, one per row and class; none for one score per row.
std::string class_score_layout(const OrnavexModel& m, std::size_t n_rows, uint64_t n_classes) {
    // With fewer than two classes there is one score per row even for multiclass, so an
    // explanation of the layout would only confuse. The empty text is what take_optional_vector
    // tests for.
    if (task_of(m) != Task::Multiclass || n_classes < 2) return {};
    return format_text("one score per row and class, {} rows x {} classes with the classes of a row adjacent", n_rows,
                       n_classes);
}

// An optional float64 vector named `name`: ValueError "{label} must be a 1-D float64 numpy
// array, got ...; {fix}" when not one (`label` is the name, after the method's where the message
// names it), then its length, compared before the copy (a broadcast view may claim terabytes).
bool take_optional_vector(PyObject* obj, const std::string& label, const char* name,
                          const std::optional<ExpectedLength>& expected, std::optional<std::vector<double>>& out) {
    // An argument left out succeeds and leaves out without a value, which is how the callers later
    // tell "not given" from "given but empty".
    if (!obj) return true;
    const std::string layout = expected ? expected->layout : std::string();
    if (!is_f64_array(obj, 1)) {
        set_value_error(format_text("{} must be a 1-D float64 numpy array, {}", label,
                                    given_array_and_remedy(obj, name, 1, "float64")) +
                        (layout.empty() ? "" : format_text(" ({})", layout)));
        return false;
    }
    // For a multiclass fit on 100 rows and 3 classes, a vector of 100 scores yields "init_score
    // length (100) must equal expected length (300): one score per row and class, 100 rows x 3
    // classes ...". With expected unset the length is not compared in this function.
    if (expected && f64_vector_length(obj) != expected->length) {
        set_value_error(format_text(expected->pattern, f64_vector_length(obj), expected->length) +
                        (layout.empty() ? "" : format_text(": {}", layout)));
        return false;
    }
    out = copy_f64_vector(obj);
    return true;
}

// The evaluation rows' start margins, checked alike by fit and fit_binned: refused with
// `missing_eval` without an evaluation set (`eval_rows` none), then one per evaluation row, or
// per row and class for "multiclass" (`k_check` classes).
bool take_eval_init_score(PyObject* obj, const OrnavexModel& model, std::optional<uint64_t> eval_rows,
                          uint64_t k_check, const char* missing_eval, std::optional<std::vector<double>>& out) {
    if (!obj) return true;
    // No evaluation set and one of zero rows differ here: the first refuses the argument, the
    // second expects a vector of length 0.
    if (!eval_rows) {
        set_value_error(missing_eval);
        return false;
    }
    return take_optional_vector(obj, "eval_init_score", "eval_init_score",
                                ExpectedLength{expected_score_length(model, *eval_rows, k_check),
                                               "eval_init_score length ({}) must equal expected length ({})",
                                               class_score_layout(model, *eval_rows, k_check)},
                                out);
}

// The task texts training knows; any other would silently train a regression.
bool check_known_task(const OrnavexModel& model) {
    static constexpr const char* known[] = {"regression", "binary", "multiclass", "poisson", "rank"};
    for (const char* task : known)
        if (model.task == task) return true;
    // The text is decoded with "replace" so that bytes that are not UTF-8 still give a readable
    // message instead of a second error. %R then prints it quoted, which makes an empty text or a
    // stray space visible.
    PyObject* text = PyUnicode_DecodeUTF8(model.task.data(), static_cast<Py_ssize_t>(model.task.size()), "replace");
    if (!text) return false;
    PyErr_Format(PyExc_ValueError,
                 "unknown task %R: expected one of 'regression', 'binary', 'multiclass', 'poisson', 'rank'", text);
    // PyErr_Format has built its message by now, so the temporary string can be released.
    Py_DECREF(text);
    return false;
}

// Rows to predict: a 1-D array is most likely one row.
bool take_rows_to_predict(PyObject* obj, OwnedMatrix& out) {
    // The rows are copied while the interpreter lock is held. The computation later runs without
    // the lock, when Python code could change the caller's array.
    if (!require_f64_matrix(obj, "x", RowsRole::ToPredict)) return false;
    out = copy_f64_matrix(obj);
    return true;
}

bool require_trained(const OrnavexModel& m) {
    if (is_trained(m)) return true;
    set_runtime_error(kNotTrainedMessage);
    return false;
}

// The categorical columns the caller gave: none where the model holds only the mask an earlier
// fit_binned took from its dataset (a later fit reads the caller's empty list, and a later
// fit_binned takes its own dataset's mask), in memory as after a save and load.
std::vector<bool> callers_cat_features(const ModelObject& m) {
    return m.record.cat_features_from_dataset ? std::vector<bool>{} : caller_cat_features(m.record);
}

// The settings a fit starts from: the caller's soft prediction bandwidth, not an earlier soft
// leaf refit's choice, and the categorical columns it reads (`cat_features`).
OrnavexModel fit_settings(const ModelObject& m, std::vector<bool> cat_features) {
    OrnavexModel model = settings_of(m.record);
    model.soft_predict_bandwidth = m.soft_predict_setting;
    model.cat_features = std::move(cat_features);
    return model;
}

// The stored settings, before anything else of a fit: a float value training cannot use is
// refused, a text that names no known choice is warned about and keeps its fallback, and so is a
// setting another setting switches off (`n_columns`: the training width, 0 when not known yet;
// `cat_features`: the categorical columns the fit reads).
bool check_fit_settings(const ModelObject& m, std::size_t n_columns, const std::vector<bool>& cat_features) {
    // The checks run on a copy with the bandwidth and categorical columns the fit would use, so
    // the stored record stays untouched whether they pass or fail.
    const OrnavexModel model = fit_settings(m, cat_features);
    if (const std::optional<std::string> error = setting_value_error(model)) {
        set_value_error(*error);
        return false;
    }
    // A false from warn_user has to end the fit at once and travel up as a null result; carrying
    // on would call into the interpreter with an error already pending.
    for (const std::string& warning : unknown_choice_warnings(model)) {
        if (!warn_user(warning)) return false;
    }
    for (const std::string& warning : switched_off_warnings(model, n_columns)) {
        if (!warn_user(warning)) return false;
    }
    return true;
}

// What the caller's start margins switch off, when `init_score` is given.
bool check_start_margin_settings(const ModelObject& m, PyObject* init_score, const std::vector<bool>& cat_features) {
    // Takes the raw argument and not the converted vector, because this runs before the scores are
    // read. The caller must have passed it through none_as_absent, or an explicit None would count
    // as given.
    if (init_score == nullptr) return true;
    for (const std::string& warning : start_margin_switched_off_warnings(fit_settings(m, cat_features))) {
        if (!warn_user(warning)) return false;
    }
    return true;
}

// A "multiclass" training refuses labels whose classes it could not hold: ValueError.
bool multiclass_labels_usable(const OrnavexModel& m, std::span<const double> y, std::span<const double> eval_y) {
    // Other tasks return before any label is looked at, so the callers can make this check
    // unconditionally. An evaluation set that is missing arrives as an empty span.
    if (task_of(m) != Task::Multiclass) return true;
    const std::optional<std::string> error = multiclass_label_error(y, eval_y);
    if (!error) return true;
    set_value_error(*error);
    return false;
}

// class_weights holds one weight per class or none: any other length would be read in part or
// not at all.
bool class_weights_match_classes(const OrnavexModel& m, std::span<const double> y) {
    const std::size_t given = m.class_weights.size();
    const Task task = task_of(m);
    // An empty list means unweighted classes, and the tasks without classes are not held to any
    // length here.
    if (given == 0 || (task != Task::Binary && task != Task::Multiclass)) return true;
    // Binary is fixed at 2 classes even if y holds only one of them, while multiclass takes the
    // count from the labels. Three weights with a binary model are therefore refused whatever y
    // contains.
    const uint64_t classes = task == Task::Binary ? 2 : class_count(y);
    if (given == classes) return true;
    set_value_error(format_text("class_weights has {} entries but {} has {} classes: give one weight per class ({}) "
                                "or leave class_weights empty",
                                given, task == Task::Binary ? "\"binary\"" : "y", classes,
                                task == Task::Binary ? "class 0, then class 1" : "in class order from class 0"));
    return false;
}

// A per-column list of another length than the matrix width is read up to the shorter of the
// two: entries past the last column are not used, and columns past the list's end take the
// list's default (`short_list_rule` says which; a list whose short form is documented passes
// none and warns only when too long). The entries a fit appended for its virtual features are
// not the caller's.
bool warn_on_column_list_width(const char* setting, std::size_t listed, uint64_t width,
                               const char* short_list_rule) {
    // With 3 columns, a list of 5 entries warns. A list of 2 passes silently when short_list_rule
    // is null and warns with that rule in the text otherwise. An empty list counts as not set.
    if (listed == 0 || listed == width || (listed < width && short_list_rule == nullptr)) return true;
    return warn_user(format_text("{} has {} entries but x has {} columns; {}entries past the last column are not used",
                                 setting, listed, width, short_list_rule ? short_list_rule : ""));
}

bool has_numeric_column(const std::vector<bool>& cat_features, uint64_t width) {
    // A column beyond the end of the list counts as numeric, matching how a short cat_features
    // list is read. With no columns at all the answer is false, which keeps the num_bins warning
    // quiet for an x that has its own warning.
    for (uint64_t c = 0; c < width; ++c)
        if (c >= cat_features.size() || !cat_features[c]) return true;
    return false;
}

// What a fit's input leaves training unable to use, named before it runs: the fit would succeed
// with a model that ignores part of what the caller asked for.
struct FitShape {
    const char* method;        // "fit()" or "fit_binned()"
    const char* eval_source;   // where evaluation rows come from for that method
    uint64_t n_cols;
    const std::vector<bool>& cat_features;
    std::span<const double> y;
    std::optional<uint64_t> eval_rows;  // none without an evaluation set
    bool has_init_score;
    bool has_eval_init_score;

    // An evaluation set of no rows is trained without, as a missing one.
    bool has_eval() const { return eval_rows.value_or(0) > 0; }
};

// Start margins for one of the two row sets only: the evaluation rows then start elsewhere than
// the training rows, and the history and early stopping judge margins training does not fit.
bool warn_on_one_sided_start_margins(const FitShape& fit) {
    // Equal flags mean both or neither were given, and both cases are consistent. The flags are
    // compared only when there are evaluation rows, since without them there is no second row set
    // to start elsewhere.
    if (!fit.has_eval() || fit.has_init_score == fit.has_eval_init_score) return true;
    if (fit.has_init_score) {
        return warn_user(format_text(
            "init_score is given but eval_init_score is not: {} starts the evaluation rows at the base score, not at "
            "start margins of their own, so the validation history and early stopping judge other margins than the "
            "training rows fit; pass eval_init_score, the evaluation rows' start margins",
            fit.method));
    }
    return warn_user(format_text(
        "eval_init_score is given but init_score is not: {} starts the training rows at the model's own start "
        "(the base score, or the vertical_init prior) and the evaluation rows at eval_init_score, so the validation "
        "history and early stopping judge other margins than the training rows fit; pass init_score as well, or "
        "leave eval_init_score out",
        fit.method));
}

// A depth limit of 0, or a leaf limit of 1 on best-first trees, keeps the trees at their root:
// depth 0 means no split, not no limit, as some callers expect.
bool warn_on_single_leaf_trees(const OrnavexModel& m, const FitShape& fit) {
    const std::optional<SingleLeafTrees> single = single_leaf_trees(m, fit.n_cols);
    if (!single) return true;
    // Only two limits are told apart: max_depth, reported with the value 0, and anything else,
    // reported as a leaf limit of 1. The literals 0 and 1 in the messages below depend on
    // single_leaf_trees returning a result for just those values.
    const bool depth = single->limit == "max_depth";
    const std::string remedy = depth ? "set max_depth to 1 or more (0 means no split, not no limit)"
                                     : "set max_leaves to 2 or more (0 takes 2 to the power max_depth)";
    // An empty splitting text means no tree escapes the limit; otherwise it names the trees that
    // still split, and the message speaks of every other tree.
    if (single->splitting.empty()) {
        return warn_user(format_text("{} is {}: no tree can split, so {} trains every tree as a single leaf; {}",
                                     single->limit, depth ? 0 : 1, fit.method, remedy));
    }
    return warn_user(format_text("{} is {}: no tree but {} can split, so {} trains every other tree as a single leaf; "
                                 "{}",
                                 single->limit, depth ? 0 : 1, single->splitting, fit.method, remedy));
}

bool warn_on_unused_input(const OrnavexModel& m, const FitShape& fit) {
    // Each step is skipped when its condition does not hold and ends the function only when
    // warn_user fails. False therefore means a failed warning with its error pending, not merely
    // that something was worth warning about.
    if (!warn_on_column_list_width("monotone_constraints", m.monotone_constraints.size(), fit.n_cols, nullptr) ||
        !warn_on_column_list_width("feature_gain_prior", m.feature_gain_prior.size(), fit.n_cols, nullptr))
        return false;
    // Feature views read the list only when it has one group per column.
    if (!m.feature_view_groups.empty() && m.feature_view_groups.size() != fit.n_cols &&
        !warn_user(format_text("feature_view_groups has {} entries but x has {} columns; a list of another length "
                               "than the columns is not used",
                               m.feature_view_groups.size(), fit.n_cols)))
        return false;
    // An x without columns gets this message in place of the single-leaf one below, whose advice
    // about max_depth or max_leaves would not help.
    if (fit.n_cols == 0 &&
        !warn_user(format_text("x has no columns: no tree can split, so {} trains a model that predicts its base "
                               "score for every row; give x at least one column",
                               fit.method)))
        return false;
    if (fit.n_cols != 0 && !warn_on_single_leaf_trees(m, fit)) return false;
    // With a single bin, all values of a numeric column look the same to the split search. The
    // warning is left out when every column is categorical, since num_bins is then no limit on
    // them.
    if (m.num_bins < 2 && has_numeric_column(fit.cat_features, fit.n_cols) &&
        !warn_user(format_text("num_bins is {}: every numeric column falls into a single bin and no tree can split "
                               "on it; set num_bins to 2 or more",
                               m.num_bins)))
        return false;
    // An evaluation set of zero rows also counts as missing here, but the advice then ends in "of
    // at least one row", because the caller did pass the arrays it names.
    if (m.early_stopping_rounds != 0 && !fit.has_eval() &&
        !warn_user(format_text("early_stopping_rounds is {} but {} has no evaluation rows, so every round is "
                               "trained; {}{}",
                               m.early_stopping_rounds, fit.method, fit.eval_source,
                               fit.eval_rows ? " of at least one row" : "")))
        return false;
    if (!warn_on_one_sided_start_margins(fit)) return false;
    if (task_of(m) == Task::Multiclass) {
        if (const std::optional<std::string> warning = empty_classes_warning(fit.y); warning && !warn_user(*warning))
            return false;
    }
    if (const std::optional<std::string> warning = zero_class_weight_warning(m, fit.y); warning && !warn_user(*warning))
        return false;
    return true;
}

// trees_per_round is derived from the model and the width, so the size describes the trees a whole
// run would grow and not only its rounds.
TrainingSize training_size(const OrnavexModel& model, uint64_t n_rows, uint64_t n_cols, uint64_t n_rounds) {
    return {.n_rows = n_rows,
            .n_cols = n_cols,
            .n_rounds = n_rounds,
            .trees_per_round = trees_per_round(model, n_cols)};
}

// ---- training methods ----

PyObject* model_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "y", "n_rounds", "eval_x", "eval_y", "init_score",
                                            "eval_init_score", "sample_weight"};
    static const ParamList params{"OrnavexModel.fit()", names, 3};
    std::array<PyObject*, 8> a{};
    // The slots follow the order of names: 0 is x, 1 is y, 2 is n_rounds and 3 to 7 are optional.
    // Inserting a parameter means renumbering the uses of a below.
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    // Held until the function returns, so no other method can read or change this object during
    // the fit. Argument conversion and warnings can run Python code, and a call on the same model
    // from there fails at its own borrow check.
    ExclusiveBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    uint64_t n_rounds = 0;
    // The width of an x that training will refuse counts as unknown.
    const std::size_t n_columns = is_f64_array(a[0], 2) ? f64_matrix_cols(a[0]) : 0;
    const std::vector<bool> cat_features = callers_cat_features(*m);
    // The settings are checked before the arrays, so a bad setting is reported without any matrix
    // having been copied. n_columns may be 0 at this point, which check_fit_settings reads as a
    // width not known yet.
    if (!convert_named(a[2], "n_rounds", n_rounds) || !check_fit_settings(*m, n_columns, cat_features)) return nullptr;
    // From here on None and an omitted argument are the same null pointer, which the checks below
    // rely on when they test for presence.
    PyObject* eval_x = none_as_absent(a[3]);
    PyObject* eval_y = none_as_absent(a[4]);
    PyObject* init_score_obj = none_as_absent(a[5]);
    PyObject* eval_init_obj = none_as_absent(a[6]);
    PyObject* weight_obj = none_as_absent(a[7]);
    if (!check_start_margin_settings(*m, init_score_obj, cat_features)) return nullptr;
    if (!require_f64_matrix(a[0], "x") || !require_f64_vector(a[1], "y")) return nullptr;
    OrnavexModel& model = m->record;
    // Training takes one finite label per row. The length is compared before anything is copied
    // (a broadcast view may claim terabytes) and the labels before the matrix is.
    const std::size_t n_rows = f64_matrix_rows(a[0]);
    if (!check_length(f64_vector_length(a[1]), n_rows, "y length ({}) must equal X rows ({})")) return nullptr;
    // The labels are copied and checked ahead of the matrix, because they are small and a bad
    // label then costs no large copy. Finite values come first, and only then the task's own rules
    // for labels.
    std::vector<double> y = copy_f64_vector(a[1]);
    if (!check_finite_labels(y, "y") || !check_task_labels(task_of(model), model.task, y, "y")) return nullptr;
    // A row-major matrix is binned in place while the lock keeps it unchanged; any other layout
    // is copied here.
    const std::optional<std::span<const double>> in_place = row_major_view(a[0]);
    // When binned in place, x carries only the shape and its values stay empty. Code below must
    // take the rows from in_place first and fall back on x.values, as the category check does.
    OwnedMatrix x = in_place ? OwnedMatrix{{}, n_rows, f64_matrix_cols(a[0])} : copy_f64_matrix(a[0]);
    // Counted while y is still here; the vector is moved into the training input further down.
    // Both start margin checks need the number for their expected length.
    const uint64_t k_check = class_count(y);

    std::optional<std::vector<double>> init_score;
    if (!take_optional_vector(init_score_obj, "init_score", "init_score",
                              ExpectedLength{expected_score_length(model, n_rows, k_check),
                                             "init_score length ({}) must equal expected length ({})",
                                             class_score_layout(model, n_rows, k_check)},
                              init_score))
        return nullptr;
    std::optional<std::vector<double>> sample_weight;
    if (!take_optional_vector(weight_obj, "sample_weight", "sample_weight",
                              ExpectedLength{n_rows, "sample_weight length ({}) must equal n_rows ({})"},
                              sample_weight) ||
        (sample_weight && !check_row_weights(*sample_weight, "sample_weight")))
        return nullptr;

    // The evaluation rows must have the training width and one finite label each.
    std::optional<OwnedMatrix> eval_matrix;
    std::vector<double> eval_labels;
    // The two negations turn the pointers into booleans, so the test is true when exactly one of
    // them is given.
    if (!eval_x != !eval_y) return set_value_error("eval_x and eval_y must be provided together");
    if (eval_x && eval_y) {
        if (!require_f64_matrix(eval_x, "eval_x", RowsRole::Evaluation) || !require_f64_vector(eval_y, "eval_y"))
            return nullptr;
        // Width and label count are compared before the evaluation matrix is copied. The width
        // must be that of x, because evaluation rows pass through trees grown on the training
        // columns.
        if (!check_length(f64_matrix_cols(eval_x), x.n_cols, "eval_x width ({}) must equal X width ({})") ||
            !check_length(f64_vector_length(eval_y), f64_matrix_rows(eval_x),
                          "eval_y length ({}) must equal eval_x rows ({})"))
            return nullptr;
        eval_labels = copy_f64_vector(eval_y);
        if (!check_finite_labels(eval_labels, "eval_y") ||
            !check_task_labels(task_of(model), model.task, eval_labels, "eval_y"))
            return nullptr;
        eval_matrix = copy_f64_matrix(eval_x);
    }
    std::optional<std::vector<double>> eval_init_score;
    // The row count is taken out now, as it is needed by the checks and the warnings, while the
    // matrix itself is moved into the input later.
    const std::optional<uint64_t> eval_rows =
        eval_matrix ? std::optional<uint64_t>(eval_matrix->n_rows) : std::nullopt;
    if (!take_eval_init_score(eval_init_obj, model, eval_rows, k_check, "eval_init_score requires eval_x/eval_y",
                              eval_init_score))
        return nullptr;
    // The base score is a mean over the training rows: without rows there is nothing to train on.
    if (x.n_rows == 0) return set_value_error("x has no rows: training needs at least one row");
    if (!check_known_task(model)) return nullptr;
    // shape holds a view of y, so every use of it has to come before y is moved into the input
    // below.
    const FitShape shape{"fit()", "pass eval_x and eval_y", x.n_cols, cat_features, y, eval_rows,
                         init_score.has_value(), eval_init_score.has_value()};
    // The two refusals stand first in the chain and the warnings after them, so a call that is
    // refused here does not print advice about a fit that never runs.
    if (!multiclass_labels_usable(model, y, eval_labels) || !class_weights_match_classes(model, y) ||
        !warn_on_column_list_width("cat_features", cat_features.size(), x.n_cols,
                                   "columns past the list's end are numeric and ") ||
        !warn_on_unused_input(model, shape) ||
        !warn_on_category_codes(in_place ? *in_place : std::span<const double>(x.values), x.n_rows, x.n_cols,
                                cat_features))
        return nullptr;
    // The large vectors are moved, not copied, and the checked locals are empty from here on.
    // Reading x.n_rows after moving x.values is fine, because the move touches only that one
    // member.
    FitInput input{std::move(x.values), x.n_rows, x.n_cols, std::move(y), n_rounds, std::nullopt,
                   std::move(init_score), std::move(sample_weight), std::move(eval_init_score)};
    if (eval_matrix) {
        input.eval = EvalInput{std::move(eval_matrix->values), eval_matrix->n_rows, std::move(eval_labels)};
    }
    // In this case the x member of the input is empty and this view of the caller's memory takes
    // its place. The caller's array has to stay alive and unchanged for as long as the view is
    // read.
    if (in_place) input.borrowed_x = *in_place;
    // Read only when the setting is on, so those switches have no part in any other fit.
    if (model.jit_ltso_enabled) input.ltso_switches = read_ltso_switches();
    // The labels come from input now, since y was moved into it. Both figures are computed before
    // training starts, because the train callback gives the input away.
    const uint64_t work = training_work(model, input.n_rows, input.n_cols, n_rounds, input.y);
    const TrainingSize size = training_size(model, input.n_rows, input.n_cols, n_rounds);
    BinnedData binned;
    // The first callback leaves its bins in this local and the second takes them, so they have to
    // run in that order. The second also moves input away and therefore works only once. Both
    // write to the record they are handed and not to model, which is how a failed fit can leave
    // the model as it was.
    return run_training(
        model, {input.n_cols, m->soft_predict_setting, cat_features, false}, work, size,
        [&](OrnavexModel& record) { binned = bin_fit_rows(record, input); },
        [&](OrnavexModel& record, const TrainingSwitches& switches) {
            input.switches = switches;
            return train_on_fit_bins(record, std::move(input), std::move(binned));
        });
}

bool models_settings_match_dataset(const OrnavexModel& model, const std::vector<bool>& cat_features,
                                   const DatasetRecord& data) {
    // These add columns to the training matrix, which the dataset's bins do not hold.
    for (const auto& [on, setting] : {std::pair{model.auto_interactions, "auto_interactions"},
                                      std::pair{model.auto_cat_interactions, "auto_cat_interactions"},
                                      std::pair{model.jit_ltso_enabled, "jit_ltso_enabled"}}) {
        // The first setting found on is the one reported, in the order of the list above, and the
        // message names it twice: as the reason and as the thing to set to False.
        if (!on) continue;
        set_value_error(format_text("fit_binned cannot reuse cached bins while {} is True: it adds columns the "
                                    "OrnavexDataset does not hold; set {}=False or train with fit()",
                                    setting, setting));
        return false;
    }
    if (model.ordered_ctr) {
        set_value_error(
            "fit_binned cannot reuse cached bins for this model: its model file switches on ordered target "
            "statistics (the file's \"ordered_ctr\" entry), which add columns the OrnavexDataset does not hold; "
            "train it with fit()");
        return false;
    }
    // Compares the requested numbers, as the dataset stores num_bins as it was given. A model with
    // 128 and a dataset with 256 are refused, even if the data has too few distinct values for the
    // difference to show.
    if (model.num_bins != data.num_bins) {
        set_value_error(format_text("model num_bins ({}) must match OrnavexDataset num_bins ({})", model.num_bins,
                                    data.num_bins));
        return false;
    }
    if (model.max_cat_bins != data.max_cat_bins) {
        set_value_error(format_text("model max_cat_bins ({}) must match OrnavexDataset max_cat_bins ({})",
                                    model.max_cat_bins, data.max_cat_bins));
        return false;
    }
    // An empty list accepts any dataset, whose own list is then used. A list that is given must
    // match entry for entry and in length: {true} does not match {true, false}, although fit would
    // read the missing entry as numeric.
    if (!cat_features.empty() && cat_features != data.cat_features) {
        set_value_error("model cat_features must match OrnavexDataset cat_features");
        return false;
    }
    // fit reads such a column as numeric, which the dataset's bins cannot follow.
    const std::vector<std::size_t> ordinal = ordinal_categorical_columns(data.cat_features, model.monotone_constraints);
    // Only the first such column is named. The test uses the dataset's list and not the model's,
    // because the bins were built from the dataset's.
    if (!ordinal.empty()) {
        set_value_error(format_text("monotone_constraints gives column {} a direction, but the OrnavexDataset bins it "
                                    "as categorical; build the dataset with that column numeric to constrain its "
                                    "codes' order, or train with fit()",
                                    ordinal.front()));
        return false;
    }
    return true;
}

PyObject* model_fit_binned(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"dataset", "n_rounds", "init_score", "sample_weight", "eval_init_score"};
    static const ParamList params{"OrnavexModel.fit_binned()", names, 2};
    std::array<PyObject*, 5> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    // The model is borrowed exclusively and the dataset below only shared. Training changes the
    // model but just reads the dataset, so other readers of the same dataset are not shut out.
    ExclusiveBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    DatasetObject* dataset = downcast_dataset(a[0]);
    if (!dataset) {
        // downcast_dataset has already set the error; this call adds the name of the argument to
        // it.
        wrap_argument_error("dataset");
        return nullptr;
    }
    SharedBorrow dataset_borrow(dataset->borrow_flag);
    if (!dataset_borrow.ok()) return nullptr;
    uint64_t n_rounds = 0;
    // A reference into the Python object and not a copy. It is covered by dataset_borrow, which
    // therefore has to live as long as data is used.
    const DatasetRecord& data = dataset->record;
    if (!convert_named(a[1], "n_rounds", n_rounds) ||
        !check_fit_settings(*m, data.binned.n_features, data.cat_features)) {
        return nullptr;
    }
    PyObject* init_score_obj = none_as_absent(a[2]);
    PyObject* weight_obj = none_as_absent(a[3]);
    PyObject* eval_init_obj = none_as_absent(a[4]);
    OrnavexModel& model = m->record;
    const std::vector<bool> listed = callers_cat_features(*m);
    // Decided from the caller's own list, so a mask taken over from an earlier dataset does not
    // count as the caller's choice. It is passed on with the training inputs to mark where the
    // list came from.
    const bool takes_dataset_list = listed.empty();
    if (!models_settings_match_dataset(model, listed, data) ||
        !check_start_margin_settings(*m, init_score_obj, data.cat_features))
        return nullptr;
    for (const std::string& warning : binned_fit_switched_off_warnings(model)) {
        if (!warn_user(warning)) return nullptr;
    }
    // The dataset checked its labels only for being finite, since it knows no task when it is
    // built. Whether they suit this model has to be checked for each fit.
    if (!check_task_labels(task_of(model), model.task, data.y, "y") ||
        (data.eval && !check_task_labels(task_of(model), model.task, data.eval->y, "eval_y")))
        return nullptr;
    std::optional<std::vector<double>> init_score;
    // Counted from the training labels alone, as in fit, and used for the margins of both row
    // sets.
    const uint64_t k_check = class_count(data.y);
    if (!take_optional_vector(init_score_obj, "init_score", "init_score",
                              ExpectedLength{expected_score_length(model, data.n_rows, k_check),
                                             "init_score length ({}) must equal expected length ({})",
                                             class_score_layout(model, data.n_rows, k_check)},
                              init_score))
        return nullptr;
    std::optional<std::vector<double>> sample_weight;
    if (!take_optional_vector(weight_obj, "sample_weight", "sample_weight",
                              ExpectedLength{data.n_rows, "sample_weight length ({}) must equal n_rows ({})"},
                              sample_weight) ||
        (sample_weight && !check_row_weights(*sample_weight, "sample_weight")))
        return nullptr;
    std::optional<std::vector<double>> eval_init_score;
    const std::optional<uint64_t> eval_rows = data.eval ? std::optional<uint64_t>(data.eval->n_rows) : std::nullopt;
    if (!take_eval_init_score(eval_init_obj, model, eval_rows, k_check,
                              "eval_init_score requires eval_x/eval_y: build the OrnavexDataset with eval_x and eval_y",
                              eval_init_score))
        return nullptr;
    if (data.n_rows == 0) return set_value_error("OrnavexDataset has no rows: training needs at least one row");
    if (!check_known_task(model)) return nullptr;
    // Both branches are spelled as spans so that they share one type. Without an evaluation set
    // the span is empty, which the label check below accepts.
    const std::span<const double> dataset_eval_y =
        data.eval ? std::span<const double>(data.eval->y) : std::span<const double>{};
    // The shape uses the raw column count, because its warnings speak of the columns of x that the
    // caller knows. The work and size estimates below use the width of the binned matrix that
    // training goes through.
    const FitShape shape{"fit_binned()", "build the OrnavexDataset with eval_x and eval_y", data.n_features_raw,
                         data.cat_features, data.y, eval_rows, init_score.has_value(), eval_init_score.has_value()};
    if (!multiclass_labels_usable(model, data.y, dataset_eval_y) || !class_weights_match_classes(model, data.y) ||
        !warn_on_unused_input(model, shape))
        return nullptr;
    const uint64_t work = training_work(model, data.n_rows, data.binned.n_features, n_rounds, data.y);
    const TrainingSize size = training_size(model, data.n_rows, data.binned.n_features, n_rounds);
    // The dataset is copied inside the pool: it is borrowed for the whole call and never changes.
    // Its categorical list becomes the model's only with the trained record, when the fit succeeds.
    const CallerInputs caller{data.n_features_raw, m->soft_predict_setting, data.cat_features, takes_dataset_list};
    // The binning step is null because the bins already exist in the dataset. The callback moves
    // the score and weight vectors, so it can run only once; data is captured by reference and
    // stays valid through the borrow above.
    return run_training(model, caller, work, size, nullptr, [&](OrnavexModel& record, const TrainingSwitches& switches) {
        BinnedFitInput input = binned_fit_input(data, record, n_rounds, std::move(init_score),
                                                std::move(eval_init_score), std::move(sample_weight));
        input.switches = switches;
        return run_fit_binned(record, std::move(input));
    });
}

// ---- prediction methods ----

// The init_score of predict and predict_truncated: kind, then length against the model's layout.
bool take_prediction_init_score(PyObject* obj, const OrnavexModel& model, std::size_t n_rows, const char* method,
                                std::optional<std::vector<double>>& out) {
    // A stored class count of 0 is raised to 1. For a multiclass model the expected length is then
    // one score per row instead of 0, and an untrained model goes on to be refused by
    // require_trained with a clearer message.
    const uint64_t n_classes = std::max<uint64_t>(model.n_classes, 1);
    // ExpectedLength keeps only a pointer to this text, so the string has to be a named local that
    // lives until take_optional_vector returns.
    const std::string pattern = std::string(method) + ": init_score length ({}) must equal expected length ({})";
    return take_optional_vector(none_as_absent(obj), format_text("{}: init_score", method), "init_score",
                                ExpectedLength{expected_score_length(model, n_rows, n_classes), pattern.c_str(),
                                               class_score_layout(model, n_rows, n_classes)},
                                out);
}

// The shape is read from the vector before the vector is given away. The resulting array takes
// over its buffer, which spares a second copy of the scores.
PyObject* as_score_array(std::vector<double>&& scores) {
    const npy_intp shape[1] = {static_cast<npy_intp>(scores.size())};
    return array_taking_over(std::move(scores), shape);
}

// Gives list_of_floats the signature run_prediction needs, which hands its result over as an
// rvalue. The values are still copied into Python floats and the vector is freed afterwards.
PyObject* list_of_floats_owned(std::vector<double>&& values) { return list_of_floats(values); }

PyObject* list_of_ints(std::vector<uint32_t>&& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLong(values[i]);
        if (!item) {
            // Releasing the list also releases the items stored so far; the slots not yet filled
            // are null, which a list accepts when it is destroyed.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to item, so there is no matching Py_DECREF. It
        // is meant only for a fresh list such as this one, as it does not release an old entry.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Rows of another width than training predict as the trees read them, column by position: a
// column past the row's end is a missing value, one past the training width is never read. That
// is almost always a mistake, and a column dropped from the middle moves every later one under
// another column's splits, so the warning says how to leave a column out.
bool warn_on_other_width(const char* method, const OrnavexModel& model, uint64_t width) {
    // The comparison uses the width of x as the caller passed it in training, without derived
    // columns; for a model trained on 10 columns, 10 is silent while 9 or 11 warn.
    const uint64_t trained = trained_row_width(model);
    if (width == trained) return true;
    return warn_user(format_text(
        "{}: x has {} columns but the model was trained on {}; columns are matched by position: missing columns at "
        "the end are read as missing values and extra columns at the end are ignored, but a column dropped from the "
        "middle shifts every later one into the place of another (set it to NaN in its place instead)",
        method, width, trained));
}

// The common tail of the prediction methods: checks the record's structure, brings the rows to
// the training width and extends them with the derived columns (lock held), computes with the
// lock released and builds the result.
template <class Compute, class ToHost>
PyObject* run_prediction(const char* method, const OrnavexModel& model, OwnedMatrix&& x, Compute&& compute,
                         ToHost&& to_host) {
    return guarded([&]() -> PyObject* {
        // Comes before anything that walks the trees, so that the compute step can follow node and
        // column indexes without testing them again.
        require_sound_model(model);
        if (!warn_on_other_width(method, model, x.n_cols)) return nullptr;
        // Kept apart from the width of rows, which may be larger once derived columns are
        // appended. The compute step gets both and can tell the caller's columns from the added
        // ones.
        const uint64_t raw_width = trained_row_width(model);
        // The order matters: the rows are first brought to the training width and then extended,
        // so that the derived columns land at the positions the trees were trained with.
        const RowMatrix rows =
            extend_with_derived_columns(model, rows_of_trained_width(model, {std::move(x.values), x.n_rows, x.n_cols}));
        // Declared outside the unlocked section, because it is filled there and read after the
        // lock is back. The compute callback's result type therefore has to be default
        // constructible.
        std::invoke_result_t<Compute&, const OrnavexModel&, const RowMatrix&, uint64_t> result;
        // The callback must not touch Python objects, as the lock is released while it runs. The
        // model stays unchanged meanwhile through the shared borrow that the calling method holds.
        run_without_lock([&] { result = compute(model, rows, raw_width); });
        // The lock is held again at this point, which creating the array or list requires.
        return to_host(std::move(result));
    });
}

PyObject* model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "init_score"};
    static const ParamList params{"OrnavexModel.predict()", names, 1};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    OwnedMatrix x;
    // The rows come first because the expected length of init_score depends on how many there are.
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    std::optional<std::vector<double>> init_score;
    if (!take_prediction_init_score(a[1], m->record, x.n_rows, "predict", init_score)) return nullptr;
    if (!require_trained(m->record)) return nullptr;
    // Null stands for no start scores, which is not the same as a vector of zeros: zeros replace
    // the base score. The pointer refers to the local above, which outlives the run_prediction
    // call.
    const std::vector<double>* init = init_score ? &*init_score : nullptr;
    return run_prediction(
        "predict", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            return predict_values(model, rows, raw_width, init);
        },
        as_score_array);
}

PyObject* model_predict_truncated(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "n_trees", "init_score"};
    static const ParamList params{"OrnavexModel.predict_truncated()", names, 2};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    uint64_t n_trees = 0;
    // The count is converted before the matrix is copied, so a wrong type is refused cheaply. Its
    // range is not compared with the number of trees in this function; it goes to
    // predict_truncated_values as given.
    if (!convert_named(a[1], "n_trees", n_trees)) return nullptr;
    OwnedMatrix x;
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    std::optional<std::vector<double>> init_score;
    if (!take_prediction_init_score(a[2], m->record, x.n_rows, "predict_truncated", init_score)) return nullptr;
    if (!require_trained(m->record)) return nullptr;
    const std::vector<double>* init = init_score ? &*init_score : nullptr;
    return run_prediction(
        "predict_truncated", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            return predict_truncated_values(model, rows, raw_width, n_trees, init);
        },
        list_of_floats_owned);
}

// The memory of this machine, or the largest size when it cannot be told.
uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which must not be turned into an unsigned number first.
    // 4,194,304 pages of 4,096 bytes give 17,179,869,184 bytes, or 16 GiB.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<uint64_t>::max();
    return sat_mul_u64(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

// What one value of the result costs while the list is built: the computed double, the list's
// slot and the float object (24 bytes, placed in a 32-byte block by the host's allocator).
constexpr uint64_t kCheckpointValueBytes = sizeof(double) + sizeof(PyObject*) + 32;

// The checkpoint list (8 bytes per checkpoint) and the result (kCheckpointValueBytes per
// checkpoint and row) are sized from the length the sequence reports, before any item is read:
// a range of 2**62 checkpoints would otherwise grow memory until the process is killed.
bool checkpoint_result_fits(PyObject* checkpoints, PyObject* x) {
    // A text or something that is no sequence passes here on purpose, so that convert_named
    // refuses it with its usual type error and not with one about memory.
    if (PyUnicode_Check(checkpoints) || !PySequence_Check(checkpoints)) return true;
    const Py_ssize_t length = PyObject_Size(checkpoints);
    if (length < 0) {
        // The error from asking the length is dropped, since the conversion that follows will meet
        // the object itself and report on it. Leaving it set would make later interpreter calls
        // run with an error pending.
        PyErr_Clear();
        return true;
    }
    // An x that is not a float64 matrix counts as 0 rows, as it will be refused later. The
    // checkpoint list alone is still bounded: 2**62 entries of 8 bytes saturate to the largest
    // value.
    const uint64_t rows = is_f64_array(x, 2) ? f64_matrix_rows(x) : 0;
    // 1,000 checkpoints of 1,000,000 rows need 1,000 * (1,000,000 * 48 + 8) = 48,000,008,000
    // bytes, which a 16 GiB machine refuses. Saturating steps keep a huge product from wrapping to
    // a small one that would pass.
    const uint64_t bytes = sat_mul_u64(static_cast<uint64_t>(length),
                                       sat_add_u64(sat_mul_u64(rows, kCheckpointValueBytes), sizeof(uint64_t)));
    const uint64_t available = physical_memory_bytes();
    // When the memory of the machine is unknown, available is the largest value and this test lets
    // every request through.
    if (bytes <= available) return true;
    PyErr_SetString(PyExc_MemoryError,
                    format_text("predict_checkpoints: {} checkpoints of {} rows need {} bytes, more than the {} "
                                "bytes of this machine's memory",
                                length, rows, bytes, available)
                        .c_str());
    return false;
}

PyObject* model_predict_checkpoints(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "checkpoints", "init_score"};
    static const ParamList params{"OrnavexModel.predict_checkpoints()", names, 2};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    std::vector<uint64_t> checkpoints;
    // The size test has to come first: convert_named reads the items into a vector, which is the
    // growth the test is there to prevent.
    if (!checkpoint_result_fits(a[1], a[0]) || !convert_named(a[1], "checkpoints", checkpoints)) return nullptr;
    if (task_of(m->record) == Task::Multiclass)
        return set_value_error("predict_checkpoints: multiclass not supported (use predict_truncated)");
    // With no checkpoints the answer is an empty list whatever x holds. It is given before x,
    // init_score or the trained state is looked at.
    if (checkpoints.empty()) return PyList_New(0);
    OwnedMatrix x;
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    std::optional<std::vector<double>> init_score;
    if (!take_optional_vector(none_as_absent(a[2]), "predict_checkpoints: init_score", "init_score", std::nullopt,
                              init_score))
        return nullptr;
    if (!require_trained(m->record)) return nullptr;
    const std::vector<double>* init = init_score ? &*init_score : nullptr;
    return run_prediction(
        "predict_checkpoints", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            // checkpoints is captured by reference and read while the lock is released. It is a
            // C++ copy, so Python code changing its own list meanwhile has no effect.
            return predict_checkpoint_values(model, rows, raw_width, checkpoints, init);
        },
        list_of_floats_owned);
}

PyObject* model_predict_pruned(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "tau"};
    static const ParamList params{"OrnavexModel.predict_pruned()", names, 2};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    double tau = 0.0;
    // tau is converted before the rows are copied, and every float passes this step, zero and
    // negative ones included; the method's text gives them the meaning of no shrinking.
    if (!convert_named(a[1], "tau", tau)) return nullptr;
    OwnedMatrix x;
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    if (!require_trained(m->record)) return nullptr;
    return run_prediction(
        "predict_pruned", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            return predict_pruned_values(model, rows, raw_width, tau);
        },
        list_of_floats_owned);
}

// A tree mask: bytes and bytearray as they are, otherwise a list of u8.
bool convert_tree_mask(PyObject* obj, std::vector<uint8_t>& out) {
    // Bytes are taken by value and not as text: b"\x01\x00\x01" gives 1, 0, 1, while b"101" gives
    // 49, 48, 49, none of which is 0. A byte of 255 may be negative as a char, and converting it
    // to uint8_t restores 255.
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        const char* data = PyBytes_Check(obj) ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj);
        Py_ssize_t size = PyBytes_Check(obj) ? PyBytes_GET_SIZE(obj) : PyByteArray_GET_SIZE(obj);
        // Copied because a bytearray can be changed or resized by Python code, and the mask is
        // read later without the lock.
        out.assign(data, data + size);
        return true;
    }
    return convert_named(obj, "mask", out, "0 to skip a tree, any other value up to 255 to use it");
}

PyObject* model_predict_with_tree_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "mask"};
    static const ParamList params{"OrnavexModel.predict_with_tree_mask()", names, 2};
    std::array<PyObject*, 2> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    std::vector<uint8_t> mask;
    // The length of the mask is not compared with the number of trees at this point; the vector
    // goes to predict_masked_values as it was given.
    if (!convert_tree_mask(a[1], mask)) return nullptr;
    OwnedMatrix x;
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    if (!require_trained(m->record)) return nullptr;
    return run_prediction(
        "predict_with_tree_mask", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            return predict_masked_values(model, rows, raw_width, mask);
        },
        list_of_floats_owned);
}

PyObject* model_leaf_indices(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x"};
    static const ParamList params{"OrnavexModel.leaf_indices()", names, 1};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    OwnedMatrix x;
    if (!take_rows_to_predict(a[0], x)) return nullptr;
    if (!require_trained(m->record)) return nullptr;
    return run_prediction(
        "leaf_indices", m->record, std::move(x),
        [&](const OrnavexModel& model, const RowMatrix& rows, uint64_t raw_width) {
            return leaf_index_values(model, rows, raw_width);
        },
        list_of_ints);
}

// ---- editing methods ----

PyObject* model_set_soft_predict_bandwidth(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"bw"};
    static const ParamList params{"OrnavexModel.set_soft_predict_bandwidth()", names, 1};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    ExclusiveBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    double bw = 0.0;
    if (!convert_named(a[0], "bw", bw)) return nullptr;
    // Both copies are set, and they serve different readers: the record's value is what
    // predictions of the present model use, the other is what the next fit starts from. Setting
    // only the first would let the next fit fall back to the old bandwidth.
    m->record.soft_predict_bandwidth = clamp_soft_predict_bandwidth(bw);
    m->soft_predict_setting = m->record.soft_predict_bandwidth;
    Py_RETURN_NONE;
}

PyObject* model_set_tree_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"weights"};
    static const ParamList params{"OrnavexModel.set_tree_weights()", names, 1};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    ExclusiveBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    std::vector<double> weights;
    // The whole list is converted before the record is touched, so an item of the wrong type
    // leaves the old weights in place.
    if (!convert_named(a[0], "weights", weights)) return nullptr;
    return guarded([&]() -> PyObject* {
        // Checked before the tree count is used below, which the new weights have to fit.
        require_sound_model(m->record);
        set_tree_weights(m->record.dart_tree_weights, m->record.trees.size(), std::move(weights));
        Py_RETURN_NONE;
    });
}

PyObject* model_add_leaf_corrections(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"tree_idx", "node_idx", "delta"};
    static const ParamList params{"OrnavexModel.add_leaf_corrections()", names, 3};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    ExclusiveBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    std::vector<uint32_t> tree_idx, node_idx;
    std::vector<double> delta;
    // The three lists are parallel: entry i of each describes one correction, so ({0, 2}, {5, 3},
    // {0.1, -0.2}) adds 0.1 to node 5 of tree 0 and -0.2 to node 3 of tree 2.
    if (!convert_named(a[0], "tree_idx", tree_idx) || !convert_named(a[1], "node_idx", node_idx) ||
        !convert_named(a[2], "delta", delta))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The corrections index straight into trees and nodes, so the structure is checked before
        // any of them is applied.
        require_sound_model(m->record);
        add_leaf_corrections(m->record.trees, tree_idx, node_idx, delta);
        Py_RETURN_NONE;
    });
}

// ---- read-only methods ----

// Runs a reader of the record under a shared borrow.
template <class F>
PyObject* read_model(PyObject* self, F&& reader) {
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    // The reader has to return a finished Python object and no view of the record, because the
    // borrow ends when this function returns. The guard is here so that readers may allocate or
    // throw without handling it themselves.
    return guarded([&]() -> PyObject* { return reader(static_cast<const OrnavexModel&>(m->record)); });
}

PyObject* model_tree_weights(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) { return list_of_floats(m.dart_tree_weights); });
}

PyObject* model_tree_info(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) -> PyObject* {
        auto info = tree_info(m.trees);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(info.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < info.size(); ++i) {
            // The K format reads an unsigned long long from a variable argument list, where no
            // conversion takes place, so the casts are needed for the sizes to match.
            PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>(info[i].first),
                                           static_cast<unsigned long long>(info[i].second));
            if (!item) {
                // Drops the half-filled list together with the tuples already stored in it.
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

PyObject* model_task_name(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) {
        // Built from pointer and length, so a task text with an embedded zero byte is returned
        // whole.
        return PyUnicode_FromStringAndSize(m.task.data(), static_cast<Py_ssize_t>(m.task.size()));
    });
}

PyObject* model_n_classes(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) { return PyLong_FromUnsignedLongLong(m.n_classes); });
}

PyObject* model_n_trees(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) { return PyLong_FromSize_t(m.trees.size()); });
}

PyObject* model_best_tree_count(PyObject* self, PyObject*) {
    // Returns the stored best_round as it is; the caller gets it as a number of trees.
    return read_model(self, [](const OrnavexModel& m) { return PyLong_FromUnsignedLongLong(m.best_round); });
}

PyObject* model_val_loss_history(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) { return list_of_floats(m.val_losses); });
}

PyObject* model_split_op_counts(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) {
        // The binned matrix is optional in the record, and null tells split_op_counts that there
        // is none. The pointer refers into the borrowed record and is not kept.
        auto counts = split_op_counts(m.trees, m.binned ? &*m.binned : nullptr);
        return tuple_of_ints(counts);
    });
}

PyObject* model_lookup_op_counts(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) { return tuple_of_ints(lookup_op_counts(m.trees)); });
}

PyObject* model_feature_split_counts(PyObject* self, PyObject*) {
    return read_model(self, [](const OrnavexModel& m) {
        // The width passed is the record's own n_features, and the counts are returned as floats.
        return list_of_floats(feature_split_counts(m.trees, m.n_features));
    });
}

// ---- model file ----

PyObject* model_save_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"path"};
    static const ParamList params{"OrnavexModel.save_model()", names, 1};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    ModelObject* m = as_model(self);
    SharedBorrow borrow(m->borrow_flag);
    if (!borrow.ok()) return nullptr;
    std::string path;
    if (!convert_named(a[0], "path", path)) return nullptr;
    // An untrained model is refused before the path is used, so a file already there is not
    // replaced by an empty model.
    if (!is_trained(m->record)) return set_runtime_error(kSaveUntrainedMessage);
    return guarded([&]() -> PyObject* {
        save_model_file(m->record, path);
        Py_RETURN_NONE;
    });
}

// The first parameter has no name because the method is registered as static and gets no instance.
// It therefore needs no borrow and cannot change the model it may have been called on.
PyObject* model_load_model(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"path"};
    static const ParamList params{"OrnavexModel.load_model()", names, 1};
    std::array<PyObject*, 1> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    std::string path;
    if (!convert_named(a[0], "path", path)) return nullptr;
    return guarded([&]() -> PyObject* {
        LoadedModel loaded = load_model_file(path);
        // Warnings are issued before the Python object is created. When one fails, the loaded
        // model is simply dropped with the local and the caller gets the error.
        for (const std::string& warning : loaded.warnings) {
            if (!warn_user(warning)) return nullptr;
        }
        return new_model_instance(std::move(loaded.model));
    });
}

// The name serves twice: as the text Python sees and, with model_ in front, as the function. The
// cast goes through void (*)() because a function taking keywords has another signature than
// PyCFunction; METH_KEYWORDS makes the interpreter call it with the three arguments it really has.
#define ORNAVEX_KW_METHOD(name, doc)                                                                       \
    {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_entry<model_##name>)), \
     METH_VARARGS | METH_KEYWORDS, doc}
#define ORNAVEX_NOARG_METHOD(name, doc) {#name, guarded_noarg_entry<model_##name>, METH_NOARGS, doc}

// The type keeps pointing at this table, so it has to have static storage. In each text the part
// before the "--" line is what Python's inspect reads as the signature, so it must be kept in step
// with the names array of the method.
PyMethodDef model_methods[] = {
    ORNAVEX_KW_METHOD(fit,
                      "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, "
                      "sample_weight=None)\n--\n\n"
                      "Train on a float64 matrix x (rows x features; NaN marks a missing value) and finite labels y,\n"
                      "growing n_rounds rounds of trees. eval_x and eval_y (given together) form the evaluation set\n"
                      "for the validation history and early stopping (an evaluation set of no rows counts as none).\n"
                      "init_score and eval_init_score are the start margins of the training and the evaluation rows,\n"
                      "one per row (for multiclass a flat vector of n_rows * K values, the K values of a row\n"
                      "adjacent, as predict returns them). With evaluation rows give both or neither, as fit\n"
                      "warns: else the evaluation rows start elsewhere than the training rows (an offset such as\n"
                      "log(exposure) on the training rows only, say). sample_weight weighs the training rows:\n"
                      "finite, at least 0 and not all 0. A row of weight 0 is in no tree's sample, row count or split\n"
                      "search (it still shapes the bins of x). Replaces any earlier training; the model is unchanged\n"
                      "when the call fails or is interrupted.\n\n"
                      "A \"rank\" fit ends before n_rounds, as a fit with nothing left to learn, when a round's tree\n"
                      "changes the order of no pair (the pair loss refuses every share of its step, or it is a single\n"
                      "leaf that adds one value to every score) and every later round would grow it again: one\n"
                      "tree per round, no row or column sampling (subsample_rate, use_bootstrap, GOSS,\n"
                      "bagging_temperature, colsample_bytree, colsample_bylevel) and nothing else that changes from\n"
                      "round to round (random split choices, schedules, DART, momentum, refits during or after the\n"
                      "rounds). The model keeps the trees before that round (n_trees() says how many, the validation\n"
                      "history has one entry per round run) and orders the rows as the trees of every round would\n"
                      "(a refused tree adds nothing; single leaves would only have shifted every score alike); with\n"
                      "early_stopping_rounds and an evaluation set it still cuts them back to the best round. With\n"
                      "verbose set, one line says so and gives the count kept. With sampling a refused tree is\n"
                      "stored as zeros and training goes on."),
    ORNAVEX_KW_METHOD(fit_binned,
                      "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None, "
                      "eval_init_score=None)\n--\n\n"
                      "Train as fit does, on the bins, labels and evaluation set of an OrnavexDataset, without\n"
                      "derived features. init_score, sample_weight and eval_init_score (the start margins of the\n"
                      "dataset's evaluation rows) are taken and checked as fit takes them. The model's num_bins and\n"
                      "max_cat_bins must equal the dataset's; the dataset is left unchanged and can train any number\n"
                      "of models. A model built without cat_features reads the dataset's categorical columns in this\n"
                      "call only: a later fit reads x by the model's own settings, and a later fit_binned by its own\n"
                      "dataset, on the model as on its copy that save_model and load_model make."),
    ORNAVEX_KW_METHOD(predict,
                      "predict($self, x, init_score=None)\n--\n\n"
                      "Scores of the whole ensemble for every row of x, as a new flat float64 array: one value per\n"
                      "row, or n_rows * K values for multiclass (K classes, the K values of a row adjacent, so\n"
                      "reshape(-1, K) gives one row per input row). Raw margins (log-odds for binary, logits for\n"
                      "multiclass; no probabilities); rank models return scores for ordering rows, whose level\n"
                      "carries no meaning, and so do binary models with rank_mix_alpha at or near 1 (their margins\n"
                      "are not log-odds); poisson models return the mean itself. init_score replaces the base score\n"
                      "per row (a flat vector of n_rows * K values for multiclass). A model fitted with init_score\n"
                      "learnt its trees on top of those start margins, so pass the rows' own here as well, such as\n"
                      "init_score=np.log(exposure) for an exposure offset (zeros serve the mean of one unit of\n"
                      "exposure): without them every row starts at the base score, which fit took from the labels\n"
                      "and not from the offsets, so that a row is served neither its own mean nor that of one unit\n"
                      "of exposure. x should hold the training columns in their order, as columns are matched by\n"
                      "position: missing columns at the end are read as missing values and extra ones are\n"
                      "ignored, with a warning, and a column dropped from the middle shifts every later one, so\n"
                      "set a column the rows lack to NaN in its place."),
    ORNAVEX_KW_METHOD(predict_truncated,
                      "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
                      "Predict with only the first n_trees trees. For multiclass, n_trees should be a multiple of\n"
                      "n_classes times the trees per class and round. Returns raw scores as a flat list (log-odds\n"
                      "for binary, logits for multiclass, ordering scores for rank; poisson models return the\n"
                      "mean itself). Every row is routed hard and the category offsets are left out: for a model\n"
                      "with soft_predict_bandwidth or cat_offset_smooth, every tree here still differs from\n"
                      "predict()."),
    ORNAVEX_KW_METHOD(predict_checkpoints,
                      "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
                      "The raw score (the mean for poisson) of every row after the first n trees, for every n in\n"
                      "checkpoints, in one pass over the trees: cheaper than one predict_truncated call per\n"
                      "checkpoint. Not for multiclass. Returns a flat list of len(checkpoints) * n_rows values,\n"
                      "checkpoint-major (all rows of the first checkpoint, then of the second, ...). Like\n"
                      "predict_truncated, it routes every row hard and leaves the category offsets out."),
    ORNAVEX_KW_METHOD(predict_pruned,
                      "predict_pruned($self, x, tau)\n--\n\n"
                      "Predict with each node's value shrunk toward its ancestors' values where the node saw little\n"
                      "training evidence: tau > 0 sets how strongly deep, weakly supported nodes are shrunk (a leaf\n"
                      "then gives its bare value, without lookup table or linear terms); tau <= 0 shrinks nothing and\n"
                      "gives predict_with_tree_mask with every tree on. Rows are read as predict reads them: a\n"
                      "category value the training column never held, like a code outside its levels, is missing and\n"
                      "takes each node's missing way (where predict blends both children instead, in a model with\n"
                      "virtual features, so does this), and every row is routed hard, soft bandwidth or not. It adds\n"
                      "neither tree weights nor category offsets nor the poisson exponential. Returns a flat list of\n"
                      "n_rows values (n_rows * n_classes for multiclass)."),
    ORNAVEX_KW_METHOD(predict_with_tree_mask,
                      "predict_with_tree_mask($self, x, mask)\n--\n\n"
                      "Predict with a per-tree 0/1 mask (1 = use the tree, 0 = skip it); averaging the results of\n"
                      "several random masks, for example, gives a dropout ensemble at prediction time. Returns the raw\n"
                      "sums of the used trees as a flat list of n_rows values (n_rows * n_classes for multiclass):\n"
                      "the log of the mean for poisson models, and without the tree weights of set_tree_weights. Rows\n"
                      "are read and routed as predict_pruned reads them (a category value the training column never\n"
                      "held is missing), so with every tree on it serves predict's scores bit for bit where predict\n"
                      "routes hard and adds no tree weights or category offsets."),
    ORNAVEX_KW_METHOD(leaf_indices,
                      "leaf_indices($self, x)\n--\n\n"
                      "The leaf each row reaches in each tree, as a flat row-major list of n_rows * n_trees node\n"
                      "indices: the leaf that serves the row in predict_truncated, and in predict where it routes\n"
                      "hard. Rows are read as predict reads them: a category value the training column never held,\n"
                      "like a code outside its levels, is missing and takes each node's missing way, and a split on\n"
                      "the running score routes by the score predict gives the row without init_score. Where predict\n"
                      "routes softly, or blends both children of a node (a new level in a model with virtual\n"
                      "features), this is the leaf hard routing reaches, by the missing way at such a node."),
    ORNAVEX_KW_METHOD(set_soft_predict_bandwidth,
                      "set_soft_predict_bandwidth($self, bw)\n--\n\n"
                      "Set soft_predict_bandwidth of a trained model, so that a bandwidth can be chosen on\n"
                      "validation data without training again; 0 turns soft prediction off. Values outside [0, 10]\n"
                      "move to the nearest bound (the constructor's range is [0, 5]: a sweep may go wider).\n"
                      "Before a fit (on an untrained model too) it sets the bandwidth that fit starts from as if\n"
                      "given to the constructor, but in [0, 10]: the evaluation rows of every round are routed with\n"
                      "it and predict serves it, unless soft_leaf_bandwidth is set, whose refit chooses the\n"
                      "bandwidth."),
    ORNAVEX_KW_METHOD(set_tree_weights,
                      "set_tree_weights($self, weights)\n--\n\n"
                      "Set the weights by which predict and predict_truncated multiply each tree's output, one per\n"
                      "tree, on a trained model; the trees themselves stay as they are."),
    ORNAVEX_KW_METHOD(add_leaf_corrections,
                      "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
                      "Add delta to the output of leaf node_idx of tree tree_idx, in place, for every\n"
                      "(tree_idx, node_idx, delta) triple of the three lists: node_idx must be a leaf (leaf_indices\n"
                      "tells which leaf a row reaches) and delta finite. A leaf that holds a lookup table gets delta\n"
                      "on every entry and on the table's default as well as on its value, so that every row of the\n"
                      "leaf moves. Leaf values are scaled by the learning rate\n"
                      "(and the tree's weight) when predicting, so a delta moves a row's score by learning_rate *\n"
                      "delta. Under soft routing (soft_predict_bandwidth above 0) a row takes a share of each\n"
                      "leaf's output, so it moves by its share of the leaf times learning_rate * delta, rows the hard\n"
                      "walk sends elsewhere included. delta is added as given, outside max_delta_step: a leaf held at a max_delta_step of 0.5\n"
                      "holds 10.5 after a delta of 10. Works for regression, binary and multiclass, whose per-class\n"
                      "trees are laid out round-major, class-minor: tree t serves class (t // trees per class and\n"
                      "round) mod n_classes. Every triple is checked first: a call that fails changes no leaf."),
    ORNAVEX_NOARG_METHOD(tree_weights,
                         "tree_weights($self)\n--\n\nReturn per-tree weights. Empty means every tree has weight 1.0."),
    ORNAVEX_NOARG_METHOD(tree_info,
                         "tree_info($self)\n--\n\n"
                         "One (n_leaves, n_internal) tuple per tree, in tree order."),
    ORNAVEX_NOARG_METHOD(task_name,
                         "task_name($self)\n--\n\nThe task text as the constructor received it."),
    ORNAVEX_NOARG_METHOD(n_classes,
                         "n_classes($self)\n--\n\nThe class count the last training stored."),
    ORNAVEX_NOARG_METHOD(
        n_trees, "n_trees($self)\n--\n\nThe number of trees in the model."),
    ORNAVEX_NOARG_METHOD(best_tree_count,
                         "best_tree_count($self)\n--\n\n"
                         "The number of trees up to and including the round of the best validation loss (the\n"
                         "smallest entry of val_loss_history); 0 when the last fit had no evaluation set."),
    ORNAVEX_NOARG_METHOD(val_loss_history,
                         "val_loss_history($self)\n--\n\n"
                         "Validation-loss history recorded during training, one entry per early-stopping round;\n"
                         "empty when no evaluation set was given to fit. Each entry is the evaluation loss of the\n"
                         "model's scores for eval_x: the squared error (regression), the log loss (binary,\n"
                         "multiclass), the deviance (poisson) or the pair loss its training descends (rank); 1 - AUC\n"
                         "for binary and rank with eval_metric \"auc\"."),
    ORNAVEX_NOARG_METHOD(split_op_counts,
                         "split_op_counts($self)\n--\n\n"
                         "Split nodes over all trees by kind: (numeric, categorical, interval, oblique,\n"
                         "categorical_pair)."),
    ORNAVEX_NOARG_METHOD(lookup_op_counts,
                         "lookup_op_counts($self)\n--\n\n"
                         "Lookup leaves over all trees: (single, pair, triple, numeric, table_entries)."),
    ORNAVEX_NOARG_METHOD(feature_split_counts,
                         "feature_split_counts($self)\n--\n\n"
                         "How many splits over all trees use each feature, as a list of floats with one entry per\n"
                         "feature (an oblique split counts once for each of its two features)."),
    ORNAVEX_KW_METHOD(save_model,
                      "save_model($self, path)\n--\n\n"
                      "Write the whole trained model to path as one JSON text. A regular file is replaced\n"
                      "atomically (a symbolic link keeps pointing at it); a FIFO or device is written in place."),
    {"load_model", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_entry<model_load_model>)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load_model(path)\n--\n\nRead a model file written by save_model and return it as a new model. It is a static\n"
     "method: called on an existing model (model.load_model(path)) it leaves that model as it was, so\n"
     "assign the result (model = OrnavexModel.load_model(path))."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ORNAVEX_KW_METHOD
#undef ORNAVEX_NOARG_METHOD

// Built on the first call, because the signature is put together from the list of settings at run
// time. That part is joined outside format_text, so braces in a default value are not taken for
// placeholders; only the setting count is filled in.
const std::string& model_class_doc() {
    static const std::string doc =
        "OrnavexModel(" + constructor_parameter_list() + ")\n--\n\n" +
        format_text(
            "An ensemble of gradient-boosted decision trees: its settings and, once trained, its trees and the\n"
            "binned training matrix.\n\n"
            "All {} settings are keyword arguments; the signature above shows each with its default. What each\n"
            "one does, its valid values and the tasks that read it: docs/settings.md in the source tree.\n\n"
            "    model = OrnavexModel(task=\"binary\", learning_rate=0.1, max_depth=4, early_stopping_rounds=20)\n"
            "    model.fit(x, y, 500, eval_x=x_valid, eval_y=y_valid)\n"
            "    margins = model.predict(x_test)\n\n"
            "x is a 2-D float64 NumPy array (NaN marks a missing value) and y a 1-D float64 array of numbers:\n"
            "convert other arrays with np.asarray(y, dtype=np.float64), a pandas data frame with\n"
            "df[features].to_numpy(dtype=np.float64, na_value=np.nan), the feature columns alone (never the\n"
            "label), once its category columns are replaced by their codes\n"
            "(df[col].cat.codes.replace(-1, np.nan)). Rows to predict take the same columns in their order\n"
            "(new[features]) and are coded with the training categories, matched by value whatever the type\n"
            "of either side (an id that arrives as text, \"103\", against numeric categories:\n"
            "train[col].cat.categories.get_indexer(pd.to_numeric(new[col], errors=\"coerce\")), its -1\n"
            "replaced by NaN; the README's \"Data frames\" section gives a function for every case), and one\n"
            "row is a matrix of one row (row.reshape(1, -1)). A file written by save_model holds the binned\n"
            "training matrix as well, so its size grows with the number of training rows.",
            kSettingCount);
    return doc;
}

}  // namespace

// Created on the first call and shared from then on, so all instances and type checks see one type
// object. The slots array may be local because PyType_FromSpec reads it during the call. Without
// the base-type flag Python code cannot derive from the class.
PyObject* model_type_object() {
    static PyObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(guarded_constructor<model_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
            {Py_tp_methods, model_methods},
            {Py_tp_doc, const_cast<char*>(model_class_doc().c_str())},
            {0, nullptr},
        };
        PyType_Spec type_record{"ornavex.OrnavexModel", static_cast<int>(sizeof(ModelObject)), 0, Py_TPFLAGS_DEFAULT, slots};
        return PyType_FromSpec(&type_record);
    }();
    return type;
}

// Gives back a borrowed pointer: no reference is added, so obj must be kept alive by the caller.
// No borrow flag is taken either; whoever uses the record has to do that.
ModelObject* downcast_model(PyObject* obj) {
    PyObject* type = model_type_object();
    if (!type) return nullptr;
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return as_model(obj);
    set_type_mismatch(obj, "OrnavexModel");
    return nullptr;
}

// Wraps a finished record, such as one read from a file, without going through the constructor's
// settings. The record's soft prediction bandwidth also becomes the caller's setting, so a later
// fit on a loaded model starts from the bandwidth it was loaded with.
PyObject* new_model_instance(OrnavexModel&& record) {
    PyObject* type = model_type_object();
    if (!type) return nullptr;
    return new_instance(reinterpret_cast<PyTypeObject*>(type), std::move(record));
}

}  // namespace ornavex::py
