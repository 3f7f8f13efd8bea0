// Argument parsing and conversion with the module's exact rules and messages. Every function
// here returns false (or nullptr) with the interpreter's error set on failure.
#pragma once

#include "model/setting_choices.h"
#include "python/host.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ornavex::py {

// A callable's parameter list: names in order, the first `n_required` required.
struct ParamList {
    const char* full_name;  // "OrnavexModel.fit()" or "pcf_hash_keys()"
    std::span<const char* const> names;
    std::size_t n_required;
};

// Fills `out` (one borrowed slot per parameter, nullptr when not given) from args and kwargs.
bool parse_arguments(const ParamList& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// Treats an explicit None as not given (only for parameters whose default is None).
inline PyObject* none_as_absent(PyObject* obj) { return obj == Py_None ? nullptr : obj; }

// "'{}' object is not an instance of '{}'" (or the None form).
void set_type_mismatch(PyObject* given, const char* expected_name);

// Re-raises an exact TypeError as "argument '{}': {}", keeping its cause.
void wrap_argument_error(const char* name);

// Element conversions (no argument-name wrapping).
bool convert_u64(PyObject* obj, uint64_t& out);
bool convert_i64(PyObject* obj, int64_t& out);
bool convert_f64(PyObject* obj, double& out);
bool convert_bool(PyObject* obj, bool& out);
bool convert_text(PyObject* obj, std::string& out);

// Narrow integers are read as a signed 64-bit value, then range-checked.
template <class T>
bool convert_narrow_int(PyObject* obj, T& out) {
    int64_t wide = 0;
    if (!convert_i64(obj, wide)) return false;
    if (wide < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        wide > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<T>(wide);
    return true;
}

template <class T>
bool convert_element(PyObject* obj, T& out) {
    if constexpr (std::is_same_v<T, uint64_t>) return convert_u64(obj, out);
    else if constexpr (std::is_same_v<T, double>) return convert_f64(obj, out);
    else if constexpr (std::is_same_v<T, bool>) return convert_bool(obj, out);
    else if constexpr (std::is_same_v<T, std::string>) return convert_text(obj, out);
    else return convert_narrow_int(obj, out);
}

// The most elements a list conversion reserves up front.
inline constexpr Py_ssize_t kListReserveLimit = 4096;

// Opens a list argument: refuses a str and non-sequences; returns a new iterator and a size hint.
PyObject* open_list_argument(PyObject* obj, Py_ssize_t& size_hint);

// Lists: str refused, sequence check, items converted in order.
template <class T>
bool convert_list(PyObject* obj, std::vector<T>& out) {
    Py_ssize_t hint = 0;
    PyObject* iter = open_list_argument(obj, hint);
    if (!iter) return false;
    std::vector<T> items;
    // len() is only a hint and may be anything: reserve a little, grow with the items present.
    items.reserve(static_cast<std::size_t>(std::clamp<Py_ssize_t>(hint, 0, kListReserveLimit)));
    bool ok = true;
    while (PyObject* item = PyIter_Next(iter)) {
        T value{};
        ok = convert_element(item, value);
        Py_DECREF(item);
        if (!ok) break;
        items.push_back(value);
    }
    Py_DECREF(iter);
    if (!ok || PyErr_Occurred()) return false;
    out = std::move(items);
    return true;
}

// "an integer from {lowest} to {highest}", or "integers ..." for the entries of a list.
std::string integer_range_text(bool one_value, long long lowest, unsigned long long highest);

// Replaces an OverflowError with "argument '{name}': {value} is out of range (expected {expected})";
// `value` is null for a list, whose message speaks of an entry.
void name_integer_overflow(const char* name, PyObject* value, const std::string& expected);

// Converts a named parameter by the rule of T, wrapping a TypeError with the name and naming the
// valid values of an integer out of range: `expected` where the values that mean something are
// fewer than the type holds, else the type's range.
template <class T>
bool convert_named(PyObject* obj, const char* name, T& out, const char* expected = nullptr) {
    bool ok;
    if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
        ok = convert_list(obj, out);
        using E = typename T::value_type;
        if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool>) {
            if (!ok) {
                name_integer_overflow(name, nullptr,
                                      expected ? expected
                                               : integer_range_text(false, std::numeric_limits<E>::min(),
                                                                    std::numeric_limits<E>::max()));
            }
        }
    } else {
        ok = convert_element(obj, out);
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (!ok) {
                name_integer_overflow(name, obj,
                                      expected ? expected
                                               : integer_range_text(true, std::numeric_limits<T>::min(),
                                                                    std::numeric_limits<T>::max()));
            }
        }
    }
    if (!ok) wrap_argument_error(name);
    return ok;
}

// NumPy arrays: owned row-major copies of float64 matrices and vectors.
struct OwnedMatrix {
    std::vector<double> values;  // row-major
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
};

bool is_f64_array(PyObject* obj, int ndim);
// Element type equivalent to int64, native byte order, exactly `ndim` dimensions.
bool is_i64_array(PyObject* obj, int ndim);
// What a matrix argument holds, which decides the remedy its error names: a 1-D array given for
// rows to predict most likely is one row, for any other matrix the values of one column (training
// rows, keys); a data frame of rows that a trained model reads (evaluation rows, rows to predict)
// must be coded by the training columns and categories, not by its own.
enum class RowsRole { Training, Evaluation, ToPredict };
// TypeError "argument '{name}': expected a {ndim}-D {dtype} numpy array, got {}; {remedy}" naming
// what was given (the dimensions and element type of an array, else the object's type) and the
// call that converts it, for a 1-D array given for a matrix the reshape that `role` reads it by.
void set_array_kind_error(PyObject* given, const char* name, int ndim, const char* dtype,
                          RowsRole role = RowsRole::Training);
// "got {}; {remedy}" of that error, for the messages of optional arrays.
std::string given_array_and_remedy(PyObject* given, const char* name, int ndim, const char* dtype,
                                   RowsRole role = RowsRole::Training);
// Required arrays: the array-kind error when not a float64 array of that many dimensions.
bool require_f64_matrix(PyObject* obj, const char* name, RowsRole role = RowsRole::Training);
bool require_f64_vector(PyObject* obj, const char* name);
// The copies fail with std::bad_alloc when the shape holds more values than can be addressed.
OwnedMatrix copy_f64_matrix(PyObject* obj);
// The caller's float64 matrix as a row-major span when it already is one (C order, aligned),
// else none. Valid while the caller holds the matrix and the interpreter lock keeps it unchanged.
std::optional<std::span<const double>> row_major_view(PyObject* obj);
std::vector<double> copy_f64_vector(PyObject* obj);
std::size_t f64_vector_length(PyObject* obj);
std::size_t f64_matrix_rows(PyObject* obj);
std::size_t f64_matrix_cols(PyObject* obj);
// Row weights must be finite and not negative, and not all zero: a negative weight turns a row's
// loss around, a NaN or infinite one makes every leaf NaN. ValueError "{name} holds ... at row {}:
// {value} ..." for the first one, as the labels are refused.
bool check_row_weights(std::span<const double> weights, const char* name);
// Labels must be numbers: one NaN or infinity would make every leaf and the base score NaN.
// ValueError "{name} holds a non-finite value at row {}" for the first one.
bool check_finite_labels(std::span<const double> labels, const char* name);
// Finite labels the task cannot model: "binary" and "rank" outside [0, 1], "poisson" below 0,
// "multiclass" negative or fractional. ValueError "{name} holds {what} at row {}: {value} (...)"
// for the first one.
bool check_task_labels(Task task, std::string_view task_text, std::span<const double> labels, const char* name);

// A UserWarning saying `text`; false when the caller turned it into an error, which is then set.
bool warn_user(const std::string& text);
// The warning about categorical columns of the row-major matrix `x` that hold values other than
// NaN and category codes (category_code_warning), counted on the shared pool.
bool warn_on_category_codes(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                            const std::vector<bool>& categorical);

// Host results.
// A new writeable C-ordered array of `shape` (T is double or int64_t) whose data buffer is
// `values` itself, taken over without a copy: a capsule owning the vector is the array's base
// and frees it with the array. A shape whose product is not values.size() is an internal
// failure, thrown as such: call it inside `guarded`.
template <class T>
PyObject* array_taking_over(std::vector<T>&& values, std::span<const npy_intp> shape);
PyObject* list_of_floats(std::span<const double> values);
PyObject* tuple_of_ints(std::span<const uint64_t> values);

}  // namespace ornavex::py
