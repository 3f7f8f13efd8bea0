// The posterior class-frequency module functions. They run on the calling thread with the
// interpreter lock held, read the caller's arrays in place and start no parallel work.
#include "python/objects.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/saturating.h"
#include "pcf/key_hashing.h"
#include "pcf/posterior.h"
#include "python/conversions.h"

namespace ornavex::py {

namespace {

// Despite its name it converts nothing: it accepts the object as it stands or sets the error and
// returns false, so callers go on using the same PyObject.
bool convert_i64_vector_argument(PyObject* obj, const char* name) {
    if (is_i64_array(obj, 1)) return true;
    set_array_kind_error(obj, name, 1, "int64");
    return false;
}

// The object must have passed require_f64_matrix, since the cast is unchecked and two dimensions
// are read. Strides count bytes, hence the byte pointer, and may describe a slice or a transpose:
// a C-ordered 3 by 4 float64 matrix has strides 32 and 8, its transpose 8 and 32. The view borrows
// the array's buffer and holds no reference.
StridedMatrixView strided_view(PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    return StridedMatrixView{reinterpret_cast<const std::byte*>(PyArray_BYTES(array)),
                             static_cast<std::size_t>(PyArray_DIM(array, 0)),
                             static_cast<std::size_t>(PyArray_DIM(array, 1)), PyArray_STRIDE(array, 0),
                             PyArray_STRIDE(array, 1)};
}

// Key, label and fold arrays are read in place, so a non-empty one must be contiguous and
// aligned; an empty one has nothing to read.
void check_in_place_readable(PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_SIZE(array) == 0) return;
    // A span has no stride, so elements must lie 8 bytes apart: a longer int64 array sliced with
    // [::2] has stride 16 and is refused. This throws instead of setting an error, so callers run
    // it inside `guarded`.
    if (!PyArray_ISONESEGMENT(array) || !PyArray_ISALIGNED(array))
        throw HostError(HostErrorKind::Type, "The given array is not contiguous or is misaligned.");
}

std::size_t vector_length(PyObject* obj) {
    return static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(obj)));
}

// The elements of a one-dimensional int64 array that passed check_in_place_readable.
std::span<const std::int64_t> in_place_i64_span(PyObject* obj) {
    std::size_t n = vector_length(obj);
    // Returns before touching the data pointer, which matches check_in_place_readable letting an
    // empty array through whatever its layout.
    if (n == 0) return {};
    return {static_cast<const std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(obj))), n};
}

// A (rows, K + 3) float64 array over the feature buffer; `name` only labels the failure text.
PyObject* make_pcf_array(FeatureMatrix&& features, const char* name) {
    std::size_t expected = checked_mul_size(features.n_rows, features.n_cols);
    // NumPy would trust the shape and read past a shorter buffer, so the two must agree exactly:
    // 10 rows with K = 2 make 5 columns and need 50 values. A mismatch returns null with the error
    // set, which the callers hand on.
    if (features.values.size() != expected) {
        PyErr_SetString(PyExc_RuntimeError,
                        format_text("{}: buffer of {} values does not fit shape ({}, {})", name,
                                    features.values.size(), features.n_rows, features.n_cols)
                            .c_str());
        return nullptr;
    }
    const std::array<npy_intp, 2> shape{static_cast<npy_intp>(features.n_rows),
                                        static_cast<npy_intp>(features.n_cols)};
    return array_taking_over(std::move(features.values), shape);
}

// Parses the arguments, converts the two plain values, then hashes the matrix through a strided
// view. The matrix therefore needs no contiguity check, unlike the key arrays of the posterior
// functions.
PyObject* pcf_hash_keys(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "cols", "hash_bins"};
    static const ParamList params{"pcf_hash_keys()", names, 3};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    std::vector<std::uint64_t> cols;
    std::int64_t hash_bins = 0;
    // The conversions after the array run host code that may retype or reshape it in place, so
    // it is checked again once they are done; its shape and strides are read only after that.
    if (!require_f64_matrix(a[0], "x") || !convert_named(a[1], "cols", cols) ||
        !convert_named(a[2], "hash_bins", hash_bins) || !require_f64_matrix(a[0], "x"))
        return nullptr;
    return guarded([&] {
        std::vector<std::int64_t> keys = hash_keys(strided_view(a[0]), cols, hash_bins);
        // The length is taken before the vector is moved into the array; afterwards `keys` no
        // longer holds the elements.
        const std::array<npy_intp, 1> shape{static_cast<npy_intp>(keys.size())};
        return array_taking_over(std::move(keys), shape);
    });
}

// Validates in two stages: type and dimension checks that set an error and return null, then the
// layout and length checks inside `guarded`, which must all pass before a span is formed over an
// array.
PyObject* pcf_posterior_apply(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"};
    static const ParamList params{"pcf_posterior_apply()", names, 6};
    std::array<PyObject*, 6> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    PyObject* keys_fit = a[0];
    PyObject* y_fit = a[1];
    PyObject* keys_apply = a[2];
    std::uint64_t n_classes = 0;
    double alpha = 0.0;
    std::vector<double> prior;
    // Stops at the first unsuitable array, so the error names the earliest one in argument order.
    // It captures by reference and is run both before and after the conversions.
    const auto check_key_arrays = [&] {
        return convert_i64_vector_argument(keys_fit, "keys_fit") && convert_i64_vector_argument(y_fit, "y_fit") &&
               convert_i64_vector_argument(keys_apply, "keys_apply");
    };
    // Checked again after the conversions, which run host code (see pcf_hash_keys).
    if (!check_key_arrays() || !convert_named(a[3], "n_classes", n_classes) || !convert_named(a[4], "alpha", alpha) ||
        !convert_named(a[5], "global_prior", prior) || !check_key_arrays())
        return nullptr;
    return guarded([&] {
        // `n_classes` is used only here; the computation itself receives just the prior and alpha.
        check_class_setup(n_classes, prior.size());
        check_in_place_readable(keys_fit);
        check_in_place_readable(y_fit);
        // Keys and labels are paired by row, so these two lengths are checked together;
        // `keys_apply` has its own number of rows and is left out.
        check_fit_lengths(vector_length(keys_fit), vector_length(y_fit));
        check_in_place_readable(keys_apply);
        FeatureMatrix features = posterior_apply(in_place_i64_span(keys_fit), in_place_i64_span(y_fit),
                                                 in_place_i64_span(keys_apply), PosteriorSettings{prior, alpha});
        return make_pcf_array(std::move(features), "pcf output array");
    });
}

// Follows the same two stages as pcf_posterior_apply, with a fold id for each fitting row, and
// returns a pair of arrays.
PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"keys_fit", "y_fit",  "fold_ids",    "keys_apply",
                                            "n_classes", "alpha", "global_prior"};
    static const ParamList params{"pcf_posterior_oof_apply()", names, 7};
    std::array<PyObject*, 7> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    PyObject* keys_fit = a[0];
    PyObject* y_fit = a[1];
    PyObject* fold_ids = a[2];
    PyObject* keys_apply = a[3];
    std::uint64_t n_classes = 0;
    double alpha = 0.0;
    std::vector<double> prior;
    const auto check_key_arrays = [&] {
        return convert_i64_vector_argument(keys_fit, "keys_fit") && convert_i64_vector_argument(y_fit, "y_fit") &&
               convert_i64_vector_argument(fold_ids, "fold_ids") &&
               convert_i64_vector_argument(keys_apply, "keys_apply");
    };
    // Checked again after the conversions, which run host code (see pcf_hash_keys).
    if (!check_key_arrays() || !convert_named(a[4], "n_classes", n_classes) || !convert_named(a[5], "alpha", alpha) ||
        !convert_named(a[6], "global_prior", prior) || !check_key_arrays())
        return nullptr;
    // The return type is spelled out because the body returns both `nullptr` and `PyObject*`, from
    // which a lambda cannot deduce one type.
    return guarded([&]() -> PyObject* {
        check_class_setup(n_classes, prior.size());
        for (PyObject* array : {keys_fit, y_fit, fold_ids, keys_apply}) check_in_place_readable(array);
        // Fold ids are matched to fitting rows as labels are, so their length joins the check.
        check_fit_lengths(vector_length(keys_fit), vector_length(y_fit), vector_length(fold_ids));
        OutOfFoldFeatures features =
            posterior_oof_apply(in_place_i64_span(keys_fit), in_place_i64_span(y_fit), in_place_i64_span(fold_ids),
                                in_place_i64_span(keys_apply), PosteriorSettings{prior, alpha});
        // From here on the lambda owns new references, and each later failure has to release the
        // arrays already made before returning null.
        PyObject* out_of_fold = make_pcf_array(std::move(features.out_of_fold), "pcf oof output array");
        if (!out_of_fold) return nullptr;
        PyObject* apply = make_pcf_array(std::move(features.apply), "pcf apply output array");
        if (!apply) {
            Py_DECREF(out_of_fold);
            return nullptr;
        }
        PyObject* pair = PyTuple_New(2);
        if (!pair) {
            Py_DECREF(out_of_fold);
            Py_DECREF(apply);
            return nullptr;
        }
        // PyTuple_SET_ITEM steals the reference, so neither array is released after this point;
        // the tuple owns both. It suits only a fresh tuple, as it does not release an earlier
        // item.
        PyTuple_SET_ITEM(pair, 0, out_of_fold);
        PyTuple_SET_ITEM(pair, 1, apply);
        return pair;
    });
}

// Entry is a template parameter so that each function gets its own plain wrapper; a method table
// holds a bare function pointer and has no room for a captured target.
template <PyObject* (*Entry)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_method() {
    // The wrapper takes three arguments while PyCFunction takes two. The interpreter calls it with
    // three because the table entry sets METH_KEYWORDS, so the cast and that flag must stay
    // together. The step through `void (*)()` avoids compiler warnings about mismatched function
    // types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded_entry<Entry>));
}

}  // namespace

// The docstring's first line, up to the `--` marker, becomes the signature that Python's
// introspection shows. It is plain text, so it has to be kept in step by hand with the `names`
// array in pcf_hash_keys. Function objects keep a pointer to this definition, which is why it has
// static storage.
PyMethodDef pcf_hash_keys_def = {
    "pcf_hash_keys", as_method<pcf_hash_keys>(), METH_VARARGS | METH_KEYWORDS,
    "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"
    "One int64 key per row of the float64 matrix x for the tuple of its columns cols: a single column\n"
    "gives its values truncated to integers, several a tuple hash, in [0, hash_bins) when hash_bins > 0."};
// With n_classes = 3 a row has 6 columns. For alpha = 2 and a key counted N = 6 times, the fourth
// is ln 7, about 1.95, and the fifth is 6 / 8 = 0.75.
PyMethodDef pcf_posterior_apply_def = {
    "pcf_posterior_apply", as_method<pcf_posterior_apply>(), METH_VARARGS | METH_KEYWORDS,
    "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
    "Per-class posterior frequencies of keys_apply learnt from (keys_fit, y_fit), smoothed toward\n"
    "global_prior with strength alpha: a (rows, n_classes + 3) array of the posteriors, ln(1 + N),\n"
    "N / (alpha + N) and the entropy gain over the prior, N being the key's count."};
// With fold ids 0, 0, 1 the first two fitting rows are encoded from the third alone, and the third
// from the first two.
PyMethodDef pcf_posterior_oof_apply_def = {
    "pcf_posterior_oof_apply", as_method<pcf_posterior_oof_apply>(), METH_VARARGS | METH_KEYWORDS,
    "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
    "As pcf_posterior_apply, with out-of-fold rows for the fitting keys: returns (out_of_fold, apply),\n"
    "each fitting row encoded from the rows of the other folds."};

}  // namespace ornavex::py
