// The OrnavexDataset class: a pre-binned training matrix shared by many model trainings.
#include "python/objects.h"

#include <array>
#include <new>

#include "helpers/format.h"
#include "python/conversions.h"

namespace ornavex::py {

namespace {

DatasetObject* as_dataset(PyObject* self) { return reinterpret_cast<DatasetObject*>(self); }

struct DatasetArguments {
    std::vector<bool> cat_features;
    uint64_t num_bins = 256;
    uint64_t max_cat_bins = 0;
    double split_pessimism = 0.0;
};

bool convert_dataset_arguments(std::span<PyObject*> a, DatasetArguments& out) {
    if (a[2] && !convert_named(a[2], "cat_features", out.cat_features)) return false;
    if (a[3] && !convert_named(a[3], "num_bins", out.num_bins)) return false;
    if (a[4] && !convert_named(a[4], "max_cat_bins", out.max_cat_bins)) return false;
    if (a[7] && !convert_named(a[7], "split_pessimism", out.split_pessimism)) return false;
    out.split_pessimism = out.split_pessimism > 0.0 ? out.split_pessimism : 0.0;
    return true;
}

PyObject* dataset_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x",      "y",      "cat_features", "num_bins", "max_cat_bins",
                                            "eval_x", "eval_y", "split_pessimism"};
    static const ParamList params{"OrnavexDataset.__new__()", names, 2};
    std::array<PyObject*, 8> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    DatasetArguments arguments;
    if (!convert_dataset_arguments(a, arguments)) return nullptr;
    if (!require_f64_matrix(a[0]) || !require_f64_vector(a[1])) return nullptr;
    DatasetRecord record;
    record.n_rows = static_cast<uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(a[0]), 0));
    record.n_features_raw = static_cast<uint64_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(a[0]), 1));
    record.y = copy_f64_vector(a[1]);
    if (record.y.size() != record.n_rows) {
        PyErr_SetString(PyExc_ValueError,
                        format_text("y length ({}) must equal X rows ({})", record.y.size(), record.n_rows).c_str());
        return nullptr;
    }
    if (!arguments.cat_features.empty() && arguments.cat_features.size() != record.n_features_raw) {
        PyErr_SetString(PyExc_ValueError, format_text("cat_features length ({}) must equal X width ({})",
                                                      arguments.cat_features.size(), record.n_features_raw)
                                              .c_str());
        return nullptr;
    }
    return set_not_built_yet("dataset binning");
}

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
    "Reusable pre-binned training/evaluation matrix for hyperparameter search.\n\n"
    "Performs the expensive quantile and category bin construction once, so that many OrnavexModel\n"
    "configurations can train against identical bins. Meant for the common path where the posterior-frequency,\n"
    "interval and search features are already materialised in the input matrix before training starts.";

}  // namespace

PyObject* dataset_type_object() {
    static PyObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
            {Py_tp_getset, dataset_properties},
            {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
            {0, nullptr},
        };
        PyType_Spec spec{"builtins.OrnavexDataset", static_cast<int>(sizeof(DatasetObject)), 0, Py_TPFLAGS_DEFAULT,
                         slots};
        return PyType_FromSpec(&spec);
    }();
    return type;
}

DatasetObject* downcast_dataset(PyObject* obj) {
    PyObject* type = dataset_type_object();
    if (!type) return nullptr;
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return as_dataset(obj);
    set_type_mismatch(obj, "OrnavexDataset");
    return nullptr;
}

}  // namespace ornavex::py
