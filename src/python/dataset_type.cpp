// The OrnavexDataset class: a pre-binned training matrix shared by many model trainings.
#include "python/objects.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <oneapi/tbb/task_group.h>

#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "python/conversions.h"
#include "tree/binning/binning.h"
#include "tree/binning/new_row_binning.h"

namespace ornavex::py {

namespace {

// Builds a Python object that owns copied training rows, their bins, their labels and an optional
// coded evaluation set. Construction goes from argument conversion through shape and label checks
// to the binning; evaluation rows come after it because they are coded with the edges the training
// rows produced. The C++ record is complete before the Python object is allocated and is then
// moved into it. From there on the properties read it under a shared borrow, and code holding a
// plain Python object reaches the record through downcast_dataset.
DatasetObject* as_dataset(PyObject* self) { return reinterpret_cast<DatasetObject*>(self); }

struct DatasetArguments {
    std::vector<bool> cat_features;
    uint64_t num_bins = 256;
    uint64_t max_cat_bins = 0;
    double split_pessimism = 0.0;
};

// Slots 2, 3, 4 and 7 follow the order of the names array in dataset_new, so a parameter inserted
// there shifts these indexes. A null slot is an argument left out, which keeps the member's
// default.
bool convert_dataset_arguments(std::span<PyObject*> a, DatasetArguments& out) {
    if (a[2] && !convert_named(a[2], "cat_features", out.cat_features)) return false;
    if (a[3] && !convert_named(a[3], "num_bins", out.num_bins)) return false;
    if (a[4] && !convert_named(a[4], "max_cat_bins", out.max_cat_bins)) return false;
    if (a[7] && !convert_named(a[7], "split_pessimism", out.split_pessimism)) return false;
    // NaN compares false and so becomes 0.0, as a negative value does: -0.5 and NaN both give 0.0,
    // while 0.3 stays 0.3.
    out.split_pessimism = out.split_pessimism > 0.0 ? out.split_pessimism : 0.0;
    return true;
}

// tp_alloc returns raw zeroed storage, so both C++ members are constructed in place and
// dataset_dealloc has to destroy them by hand. The record is moved from only once the allocation
// has succeeded.
PyObject* new_dataset_instance(PyTypeObject* type, DatasetRecord&& record) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_dataset(self)->record) DatasetRecord(std::move(record));
    new (&as_dataset(self)->borrow_flag) BorrowFlag(0);
    return self;
}

void set_value_error(const std::string& text) { PyErr_SetString(PyExc_ValueError, text.c_str()); }

// Codes the evaluation rows against the training edges; false with the error set when a check fails.
bool build_eval_set(PyObject* eval_x, PyObject* eval_y, const DatasetRecord& record, std::optional<EvalSet>& out) {
    // Giving neither array is a success that leaves out empty, which has_eval later reports as
    // False.
    if (!eval_x && !eval_y) return true;
    if (!eval_x || !eval_y) {
        set_value_error("eval_x and eval_y must be provided together");
        return false;
    }
    if (!require_f64_matrix(eval_x, "eval_x", RowsRole::Evaluation) || !require_f64_vector(eval_y, "eval_y"))
        return false;
    auto* eval_array = reinterpret_cast<PyArrayObject*>(eval_x);
    const auto eval_rows = static_cast<uint64_t>(PyArray_DIM(eval_array, 0));
    const auto eval_cols = static_cast<uint64_t>(PyArray_DIM(eval_array, 1));
    // The training edges are applied column by column, so 4 evaluation columns against 5 training
    // columns are refused here, before either evaluation array is copied.
    if (eval_cols != record.n_features_raw) {
        set_value_error(format_text("eval_x width ({}) must equal X width ({})", eval_cols, record.n_features_raw));
        return false;
    }
    if (f64_vector_length(eval_y) != eval_rows) {
        set_value_error(format_text("eval_y length ({}) must equal eval_x rows ({})", f64_vector_length(eval_y),
                                    eval_rows));
        return false;
    }
    EvalSet eval;
    eval.y = copy_f64_vector(eval_y);
    if (!check_finite_labels(eval.y, "eval_y")) return false;
    eval.n_rows = eval_rows;
    eval.raw_x = copy_f64_matrix(eval_x).values;
    const BinnedData& binned = record.binned;
    // The evaluation rows take the edges, categorical flags and other-values of the training bins
    // instead of getting their own, so that a bin number means the same thing in both row sets.
    eval.bins = shared_pool().execute([&] {
        return bin_columns_with_edges(eval.raw_x, eval_rows, eval_cols, binned.bin_edges, binned.is_categorical,
                                      binned.cat_other_values);
    });
    eval.cll_bins = lookup_bins_for_matrix(eval.raw_x, eval_rows, eval_cols, record.cat_features,
                                           binned.is_categorical, binned.bin_edges, binned.cat_other_values);
    // Assigned last, so a failed check leaves out as it was.
    out = std::move(eval);
    return true;
}

// The binning holds the interpreter lock throughout, so it asks the host directly.
bool signal_pending() { return PyErr_CheckSignals() != 0; }

// Copies the training rows into the record and bins them on the shared pool. A matrix already in
// row-major order is binned in place while the copy is made beside it: the copy is one sequential
// pass that takes about as long as the whole parallel binning. The interpreter lock, held
// throughout, keeps the caller's matrix unchanged meanwhile.
void copy_and_bin_training_rows(PyObject* x, DatasetRecord& record, double split_pessimism) {
    // The budget goes to the binning only. record.num_bins keeps the number the caller asked for,
    // because fit_binned compares that one with the model's setting.
    const uint64_t budget = fit_bin_budget(record.n_rows, record.num_bins);
    const auto bin = [&](std::span<const double> rows) {
        return build_binned_data(rows, record.n_rows, record.n_features_raw, budget, record.cat_features,
                                 record.max_cat_bins);
    };
    shared_pool().execute([&] {
        const std::optional<std::span<const double>> in_place = row_major_view(x);
        if (!in_place) {
            record.raw_x = copy_f64_matrix(x).values;
            record.binned = bin(record.raw_x);
            return;
        }
        tbb::task_group copying;
        copying.run([&] { record.raw_x = copy_f64_matrix(x).values; });
        record.binned = bin(*in_place);
        // The task writes record.raw_x through a reference, so it must have ended before the
        // lambda returns; the category check and the move of the record read that member next.
        copying.wait();
    });
    // Set after the binning, since assigning the result of bin replaces the whole member.
    record.binned.split_pessimism = split_pessimism;
}

// Cheap refusals come first: argument types, array kinds, label count and label values are settled
// before the matrix is copied or binned. The Python object is allocated last, so a failed step has
// only the local record to unwind.
PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x",      "y",      "cat_features", "num_bins", "max_cat_bins",
                                            "eval_x", "eval_y", "split_pessimism"};
    static const ParamList params{"OrnavexDataset.__new__()", names, 2};
    std::array<PyObject*, 8> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    DatasetArguments arguments;
    if (!convert_dataset_arguments(a, arguments)) return nullptr;
    if (!require_f64_matrix(a[0], "x") || !require_f64_vector(a[1], "y")) return nullptr;
    DatasetRecord record;
    record.n_rows = static_cast<uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(a[0]), 0));
    record.n_features_raw = static_cast<uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(a[0]), 1));
    record.num_bins = arguments.num_bins;
    record.max_cat_bins = arguments.max_cat_bins;
    // The length is compared before anything is copied: a broadcast view may claim terabytes.
    if (f64_vector_length(a[1]) != record.n_rows) {
        set_value_error(format_text("y length ({}) must equal X rows ({})", f64_vector_length(a[1]), record.n_rows));
        return nullptr;
    }
    record.y = copy_f64_vector(a[1]);
    if (!check_finite_labels(record.y, "y")) return nullptr;
    // An empty list means the same as an omitted one, no categorical column. It is widened to one
    // entry per column, {false, false, false} for 3 columns, so that it has the width of x like a
    // list the caller gave.
    if (arguments.cat_features.empty()) {
        arguments.cat_features.assign(record.n_features_raw, false);
    } else if (arguments.cat_features.size() != record.n_features_raw) {
        set_value_error(format_text("cat_features length ({}) must equal X width ({})",
                                    arguments.cat_features.size(), record.n_features_raw));
        return nullptr;
    }
    record.cat_features = std::move(arguments.cat_features);
    return guarded([&]() -> PyObject* {
        const ScopedInterruptCheck interrupts(signal_pending);
        copy_and_bin_training_rows(a[0], record, arguments.split_pessimism);
        // build_eval_set reads record.binned, so it cannot move ahead of the binning.
        if (!build_eval_set(none_as_absent(a[5]), none_as_absent(a[6]), record, record.eval) ||
            !warn_on_category_codes(record.raw_x, record.n_rows, record.n_features_raw, record.cat_features))
            return nullptr;
        return new_dataset_instance(type, std::move(record));
    });
}

// The members were built by placement new and are destroyed explicitly. The type pointer is saved
// before the memory goes, and its reference is dropped last because an instance of a heap type
// holds one.
void dataset_dealloc(PyObject* self) {
    as_dataset(self)->record.~DatasetRecord();
    as_dataset(self)->borrow_flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Runs a reader of the dataset under a shared borrow.
template <class F>
PyObject* read_dataset(PyObject* self, F&& reader) {
    DatasetObject* d = downcast_dataset(self);
    if (!d) return nullptr;
    // The borrow lasts until the reader has built its Python result; the reader itself gets a
    // const record.
    SharedBorrow borrow(d->borrow_flag);
    if (!borrow.ok()) return nullptr;
    return reader(static_cast<const DatasetRecord&>(d->record));
}

PyObject* dataset_n_rows(PyObject* self, void*) {
    return read_dataset(self, [](const DatasetRecord& d) { return PyLong_FromUnsignedLongLong(d.n_rows); });
}

PyObject* dataset_has_eval(PyObject* self, void*) {
    return read_dataset(self, [](const DatasetRecord& d) { return PyBool_FromLong(d.eval.has_value()); });
}

PyObject* dataset_n_features(PyObject* self, void*) {
    return read_dataset(self, [](const DatasetRecord& d) { return PyLong_FromUnsignedLongLong(d.binned.n_features); });
}

PyObject* dataset_n_features_raw(PyObject* self, void*) {
    return read_dataset(self,
                        [](const DatasetRecord& d) { return PyLong_FromUnsignedLongLong(d.n_features_raw); });
}

PyGetSetDef dataset_properties[] = {
    {"n_rows", dataset_n_rows, nullptr, nullptr, nullptr},
    {"has_eval", dataset_has_eval, nullptr, nullptr, nullptr},
    {"n_features", dataset_n_features, nullptr, nullptr, nullptr},
    {"n_features_raw", dataset_n_features_raw, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDatasetDoc =
    "OrnavexDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
    "split_pessimism=0.0)\n--\n\n"
    "A training matrix (and an optional evaluation set) binned once, so that many OrnavexModel settings can\n"
    "train on the same bins with fit_binned, as a hyperparameter search does.\n\n"
    "fit_binned adds no derived columns: interaction, ordered-statistic and fold-evidence columns are not\n"
    "built from it, so any such column a model needs must already be a column of x.";

}  // namespace

// The type is created on the first call and then kept. Py_TPFLAGS_DEFAULT leaves out the base-type
// flag, so Python code cannot subclass it.
PyObject* dataset_type_object() {
    static PyObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(guarded_constructor<dataset_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
            {Py_tp_getset, dataset_properties},
            {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
            {0, nullptr},
        };
        PyType_Spec type_record{"ornavex.OrnavexDataset", static_cast<int>(sizeof(DatasetObject)), 0, Py_TPFLAGS_DEFAULT,
                         slots};
        return PyType_FromSpec(&type_record);
    }();
    return type;
}

// Adds no reference: the returned pointer is good only while the caller keeps obj alive. Null
// comes with the type error set by set_type_mismatch when obj is of another type.
DatasetObject* downcast_dataset(PyObject* obj) {
    PyObject* type = dataset_type_object();
    if (!type) return nullptr;
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return as_dataset(obj);
    set_type_mismatch(obj, "OrnavexDataset");
    return nullptr;
}

}  // namespace ornavex::py
