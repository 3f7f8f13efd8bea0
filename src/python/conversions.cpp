/*
 * Turns the arguments of a Python call into C++ values and C++ results back into Python objects. A
 * call first goes through the argument parser, which leaves borrowed pointers in one slot per
 * parameter. Element and list converters or the array checks then judge each slot, and label and
 * weight checks look at the numbers themselves. The array copies and size readers cast without
 * checking, so the matching array check has to pass first. The error state they share is the
 * interpreter's own error indicator: several text helpers clear it, so a message is built
 * completely before its error is set.
 */
#include "python/conversions.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <cstring>

#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "model/category_codes.h"

namespace ornavex::py {

namespace {

// Joins names as Python's own messages do: 'a' alone, 'a' and 'b' for two, and 'a', 'b', and 'c'
// for three, where the last separator carries both the comma and the word.
std::string joined_missing_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += format_text("'{}'", names[i]);
    }
    return out;
}

// Returns false in both branches, so parse_arguments can set the error and leave in one statement.
// With one required name out of three and four values given, the text reads "takes from 1 to 3
// positional arguments but 4 were given".
bool set_too_many_positional(const ParamList& params, std::size_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (params.n_required == params.names.size()) {
        PyErr_SetString(PyExc_TypeError, format_text("{} takes {} positional arguments but {} {} given",
                                                     params.full_name, params.names.size(), given, verb)
                                             .c_str());
    } else {
        PyErr_SetString(PyExc_TypeError,
                        format_text("{} takes from {} to {} positional arguments but {} {} given", params.full_name,
                                    params.n_required, params.names.size(), given, verb)
                            .c_str());
    }
    return false;
}

std::optional<std::size_t> parameter_index(const ParamList& params, std::string_view name) {
    for (std::size_t i = 0; i < params.names.size(); ++i)
        if (name == params.names[i]) return i;
    return std::nullopt;
}

// Runs after the positional slots are filled, since a non-null slot is what reveals an argument
// given twice. Slots already written stay written when a later keyword fails, so the caller must
// not use them after false.
bool assign_keywords(const ParamList& params, PyObject* kwargs, std::span<PyObject*> out) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // A key that is no str, or a str without a UTF-8 form, gives a null name here; the clear
        // below drops the encoding error in the second case.
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!name) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, format_text("{} keywords must be strings", params.full_name).c_str());
            return false;
        }
        auto index = parameter_index(params, name);
        if (!index) {
            PyErr_SetString(PyExc_TypeError,
                            format_text("{} got an unexpected keyword argument '{}'", params.full_name, name).c_str());
            return false;
        }
        if (out[*index]) {
            PyErr_SetString(PyExc_TypeError,
                            format_text("{} got multiple values for argument '{}'", params.full_name, name).c_str());
            return false;
        }
        // PyDict_Next hands out borrowed references, so the slot is valid only while kwargs keeps
        // the value alive.
        out[*index] = value;
    }
    return true;
}

// Never fails: when __qualname__ is absent, not a str or unreadable, the type's static tp_name is
// used. It clears the error indicator on the way, so an error that must survive may not be pending
// when this is called.
std::string type_qualified_name(PyObject* type) {
    PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
    std::string out;
    if (qualname && PyUnicode_Check(qualname)) {
        const char* text = PyUnicode_AsUTF8(qualname);
        if (text) out = text;
    }
    Py_XDECREF(qualname);
    PyErr_Clear();
    if (out.empty()) out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    return out;
}

// Gives an empty string when the attribute is missing, not a str or unreadable, so a comparison
// with a real name simply fails. Like type_qualified_name, it wipes a pending error.
std::string attribute_text(PyObject* obj, const char* attr) {
    PyObject* value = PyObject_GetAttrString(obj, attr);
    std::string out;
    if (value && PyUnicode_Check(value)) {
        const char* text = PyUnicode_AsUTF8(value);
        if (text) out = text;
    }
    Py_XDECREF(value);
    PyErr_Clear();
    return out;
}

// Recognises the NumPy boolean scalar by module and name, because the scalar type is called bool_
// in NumPy 1 and bool in NumPy 2.
bool is_numpy_bool_type(PyObject* type) {
    if (attribute_text(type, "__module__") != "numpy") return false;
    std::string name = attribute_text(type, "__name__");
    return name == "bool" || name == "bool_";
}

}  // namespace

// The span needs a slot for each name in params. Positional values go in first, keywords second,
// and only then are the required slots checked, so a required parameter may arrive either way.
// Optional parameters that were not given stay null without an error.
bool parse_arguments(const ParamList& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    std::fill(out.begin(), out.end(), nullptr);
    std::size_t n_positional = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    // This test must come before the copy below, which would otherwise write past the end of the
    // slots.
    if (n_positional > params.names.size()) return set_too_many_positional(params, n_positional);
    for (std::size_t i = 0; i < n_positional; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs && !assign_keywords(params, kwargs, out)) return false;
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params.n_required; ++i)
        if (!out[i]) missing.push_back(params.names[i]);
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        format_text("{} missing {} required positional {}: {}", params.full_name, missing.size(),
                                    missing.size() == 1 ? "argument" : "arguments", joined_missing_names(missing))
                            .c_str());
        return false;
    }
    return true;
}

void set_type_mismatch(PyObject* given, const char* expected_name) {
    if (given == Py_None) {
        PyErr_SetString(PyExc_TypeError, format_text("'None' is not an instance of '{}'", expected_name).c_str());
        return;
    }
    // The name is fetched before the error is set, because type_qualified_name ends by clearing
    // the indicator.
    std::string given_name = type_qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(given)));
    PyErr_SetString(PyExc_TypeError,
                    format_text("'{}' object is not an instance of '{}'", given_name, expected_name).c_str());
}

void wrap_argument_error(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The comparison is by identity, so a subclass of TypeError, an OverflowError or a
    // UnicodeEncodeError goes back unchanged. This keeps the text that name_integer_overflow has
    // already given the argument's name.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // A fetched value may still be a bare message and not an exception object; normalizing makes
    // it an instance whose text and cause can be read.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    // The message points into the str object held by text, so it is copied into the new string
    // before that reference is dropped.
    std::string wrapped = format_text("argument '{}': {}", name, message ? message : "");
    PyObject* cause = value ? PyException_GetCause(value) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, wrapped.c_str());
    if (cause) {
        // A cause can be attached only to an exception instance, so the new error is taken out,
        // normalized, given the cause and put back.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyException_SetCause(value, cause);  // steals the cause reference
        PyErr_Restore(type, value, traceback);
    }
}

std::string integer_range_text(bool one_value, long long lowest, unsigned long long highest) {
    return format_text("{} from {} to {}", one_value ? "an integer" : "integers", lowest, highest);
}

// Call it only with an error set; one that is not an OverflowError is left alone. For a value of
// 300 with an expected text of "an integer from 0 to 255", the message becomes "argument 'n': 300
// is out of range (expected an integer from 0 to 255)".
void name_integer_overflow(const char* name, PyObject* value, const std::string& expected) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return;
    PyErr_Clear();
    std::string given = "an entry";
    if (value) {
        // The repr can run Python code and fail; the wording then stays "an entry" and the failure
        // is cleared, so the OverflowError below is what the caller sees.
        PyObject* text = PyObject_Repr(value);
        const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        if (utf8) given = utf8;
        Py_XDECREF(text);
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_OverflowError,
                    format_text("argument '{}': {} is out of range (expected {})", name, given, expected).c_str());
}

// PyNumber_Index accepts ints and objects with __index__ and refuses floats with a TypeError, so
// 3.0 is not silently taken as 3. A negative int raises OverflowError.
bool convert_u64(PyObject* obj, uint64_t& out) {
    PyObject* index = PyNumber_Index(obj);
    if (!index) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The failure value equals 18446744073709551615, which is also a valid uint64, so only the
    // error indicator tells the two apart. The signed and double conversions have the same
    // ambiguity at -1.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert_i64(PyObject* obj, int64_t& out) {
    PyObject* index = PyNumber_Index(obj);
    if (!index) return false;
    long long value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Python floats and their subclasses, np.float64 among them, are read directly; other objects go
// through __float__ or __index__, so ints are accepted and a str is refused.
bool convert_f64(PyObject* obj, double& out) {
    if (PyFloat_Check(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Takes the two Python bool singletons and the NumPy boolean scalar only. The ints 0 and 1, None
// and other objects with a truth value get a TypeError.
bool convert_bool(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    if (!is_numpy_bool_type(type)) {
        set_type_mismatch(obj, "bool");
        return false;
    }
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_bool) {
        PyErr_SetString(PyExc_TypeError,
                        format_text("object of type '{}' does not define a '__bool__' conversion",
                                    type_qualified_name(type))
                            .c_str());
        return false;
    }
    int truth = number->nb_bool(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool convert_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        set_type_mismatch(obj, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!text) return false;
    // Copying by size keeps NUL characters inside the text, which a copy up to the terminator
    // would cut off.
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

PyObject* open_list_argument(PyObject* obj, Py_ssize_t& size_hint) {
    // A str passes the sequence check and would yield its characters one by one, so "abc" would
    // become three entries; it is refused before that can happen.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of values");
        return nullptr;
    }
    if (!PySequence_Check(obj)) {
        set_type_mismatch(obj, "Sequence");
        return nullptr;
    }
    size_hint = PyObject_Size(obj);
    // The size only guides how much to reserve, so a failing __len__ is forgotten and counts as 0.
    // Its error must be cleared, or convert_list would find it after the loop and report failure.
    if (size_hint < 0) {
        PyErr_Clear();
        size_hint = 0;
    }
    return PyObject_GetIter(obj);
}

// Says nothing about strides, alignment or writability: slices, transposed and read-only arrays
// pass, and the copy functions handle their layout. Byte-swapped data is refused, because the
// copies take the bytes as they are.
bool is_f64_array(PyObject* obj, int ndim) {
    if (!PyArray_Check(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(array) == ndim && PyArray_EquivTypenums(PyArray_TYPE(array), NPY_DOUBLE) &&
           PyArray_ISNOTSWAPPED(array);
}

bool is_i64_array(PyObject* obj, int ndim) {
    if (!PyArray_Check(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // Equivalence is needed because NumPy can have two distinct type numbers for a 64-bit integer,
    // such as long and long long on 64-bit Linux.
    return PyArray_NDIM(array) == ndim && PyArray_EquivTypenums(PyArray_TYPE(array), NPY_INT64) &&
           PyArray_ISNOTSWAPPED(array);
}

namespace {

// What was given in place of an array: "a 1-D int64 array", "a 1-D array of text (<U3)", "'list'"
// or "None". A number type is NumPy's own name for it, so a byte-swapped float64 shows as ">f8";
// text and objects are named as such, their NumPy codes only in brackets.
std::string given_array_kind(PyObject* obj) {
    if (obj == Py_None) return "None";
    if (!PyArray_Check(obj))
        return format_text("'{}'", type_qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    PyObject* dtype_text = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    const char* dtype = dtype_text ? PyUnicode_AsUTF8(dtype_text) : nullptr;
    const int type = PyArray_TYPE(array);
    const char* named = PyTypeNum_ISSTRING(type) ? "text" : type == NPY_OBJECT ? "Python objects" : nullptr;
    std::string out = named ? format_text("a {}-D array of {} ({})", PyArray_NDIM(array), named, dtype ? dtype : "?")
                            : format_text("a {}-D {} array", PyArray_NDIM(array), dtype ? dtype : "unknown");
    Py_XDECREF(dtype_text);
    PyErr_Clear();
    return out;
}

bool is_pandas_object(PyObject* obj) {
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__");
    // The text belongs to the module string, so the prefix is tested before that reference is
    // released. A prefix is enough because the classes may report a submodule such as
    // pandas.core.frame.
    const char* text = module && PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    const bool pandas = text && std::string_view(text).starts_with("pandas");
    Py_XDECREF(module);
    PyErr_Clear();
    return pandas;
}

// A data frame's own conversion: np.asarray fails on its nullable columns (pd.NA) and on its
// category columns, which only their codes turn into numbers. Rows a trained model reads are
// matched to its columns by position and to its levels by code, so they take the training
// frame's columns and categories: a frame's own codes name other levels where its categories
// differ, and silently.
std::string data_frame_remedy(const char* name, int ndim, RowsRole role) {
    // A one-dimensional target means a Series is wanted, so the advice leaves out the column
    // selection and does not depend on the role.
    if (ndim != 2)
        return format_text("; convert it with {}.to_numpy(dtype=np.float64, na_value=np.nan) (a category Series first "
                           "as {}.cat.codes)",
                           name, name);
    if (role == RowsRole::Training)
        return format_text("; convert it with {}[features].to_numpy(dtype=np.float64, na_value=np.nan), the feature "
                           "columns alone (never the label), each category column first replaced by its codes "
                           "({}[col].cat.codes.replace(-1, np.nan)) and flagged in cat_features",
                           name, name);
    // Levels are matched by value: an id that arrives as text ("103", from JSON or a form) matches
    // no numeric category by itself, and every row would be served as an unknown level.
    return format_text("; convert it with {}[features].to_numpy(dtype=np.float64, na_value=np.nan), the training "
                       "feature columns in their order, each category column first replaced by its codes in the "
                       "training categories, matched by value (where those are numbers, "
                       "train[col].cat.categories.get_indexer(pd.to_numeric({}[col], errors=\"coerce\")), so that "
                       "an id given as text, \"103\", is 103; else train[col].cat.categories.get_indexer({}[col])), "
                       "-1 replaced by NaN (the README's \"Data frames\" section gives a function for it)",
                       name, name, name);
}

// What to do about it: the conversion that makes a number array of the right kind, or what
// else is needed first (`role` says what the matrix holds).
// Nothing for None, which stands for an argument not given.
std::string array_kind_remedy(PyObject* given, const char* name, int ndim, const char* dtype, RowsRole role) {
    const std::string convert = format_text("np.asarray({}, dtype=np.{})", name, dtype);
    if (given == Py_None) return "";
    if (!PyArray_Check(given)) {
        // The data frame advice builds float64 values, so a pandas object given where another
        // element type is expected gets the plain np.asarray call.
        if (std::string_view(dtype) == "float64" && is_pandas_object(given)) return data_frame_remedy(name, ndim, role);
        return format_text("; convert it with {}", convert);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(given);
    const int type = PyArray_TYPE(array);
    // Tested before the dimensions, since reshaping an array of text, objects or complex numbers
    // would still not make it usable.
    if (PyTypeNum_ISSTRING(type) || type == NPY_OBJECT || PyTypeNum_ISCOMPLEX(type))
        return format_text("; {} takes real numbers: encode text or other values as numbers (class indices 0, 1, ... "
                           "for class labels, category codes for categorical columns, NaN for missing values), "
                           "then convert with {}",
                           name, convert);
    // With the dimensions right, what failed was the element type or the byte order, and
    // np.asarray with the wanted dtype mends both.
    if (PyArray_NDIM(array) == ndim) return format_text("; convert it with {}", convert);
    if (ndim == 1) return format_text("; pass a 1-D array, for example {}.ravel()", convert);
    if (ndim == 2 && PyArray_NDIM(array) == 1) {
        return role == RowsRole::ToPredict
                   ? format_text("; pass a 2-D array, for example {}.reshape(1, -1) for one row", convert)
                   : format_text("; pass a 2-D array, for example {}.reshape(-1, 1) for one column", convert);
    }
    return format_text("; pass a {}-D array", ndim);
}

}  // namespace

std::string given_array_and_remedy(PyObject* given, const char* name, int ndim, const char* dtype, RowsRole role) {
    return format_text("got {}{}", given_array_kind(given), array_kind_remedy(given, name, ndim, dtype, role));
}

// For a 1-D float64 array given as the training matrix x, the text reads "argument 'x': expected a
// 2-D float64 numpy array, got a 1-D float64 array; pass a 2-D array, for example np.asarray(x,
// dtype=np.float64).reshape(-1, 1) for one column".
void set_array_kind_error(PyObject* given, const char* name, int ndim, const char* dtype, RowsRole role) {
    PyErr_SetString(PyExc_TypeError, format_text("argument '{}': expected a {}-D {} numpy array, {}", name, ndim, dtype,
                                                 given_array_and_remedy(given, name, ndim, dtype, role))
                                         .c_str());
}

namespace {

bool require_f64_array(PyObject* obj, const char* name, int ndim, RowsRole role) {
    if (is_f64_array(obj, ndim)) return true;
    set_array_kind_error(obj, name, ndim, "float64", role);
    return false;
}

}  // namespace

bool require_f64_matrix(PyObject* obj, const char* name, RowsRole role) {
    return require_f64_array(obj, name, 2, role);
}
bool require_f64_vector(PyObject* obj, const char* name) {
    // The role passed here has no effect: the remedy reads it only when a matrix is expected.
    return require_f64_array(obj, name, 1, RowsRole::Training);
}

namespace {

// A broadcast view may claim more values than memory can hold; its copy fails like the
// allocation it would be, before anything is allocated.
std::size_t addressable_count(std::size_t rows, std::size_t cols) {
    // Two limits apply: 2^33 by 2^33 overflows the 64-bit product itself, while 2^31 by 2^31 gives
    // 2^62, which fits the count but would need 2^65 bytes.
    std::size_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || count > std::vector<double>().max_size()) throw std::bad_alloc();
    return count;
}

}  // namespace

std::size_t f64_matrix_rows(PyObject* obj) {
    return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 0));
}

std::size_t f64_matrix_cols(PyObject* obj) {
    return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 1));
}

// Needs an object that has passed require_f64_matrix or is_f64_array with two dimensions.
OwnedMatrix copy_f64_matrix(PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    OwnedMatrix m;
    m.n_rows = f64_matrix_rows(obj);
    m.n_cols = f64_matrix_cols(obj);
    const std::size_t count = addressable_count(m.n_rows, m.n_cols);
    // One run of values is copied in one pass; the copy through the strides below first fills
    // the whole buffer with zeros (a page fault per page).
    if (const std::optional<std::span<const double>> run = row_major_view(obj)) {
        m.values.assign(run->begin(), run->end());
        return m;
    }
    m.values.resize(count);
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    // Strides are in bytes and may be zero or negative. In a column-major 2 by 3 matrix the row
    // stride is 8 and the column stride 16, so the element at row 1, column 2 lies 8 + 32 = 40
    // bytes from the base.
    npy_intp row_stride = PyArray_STRIDE(array, 0);
    npy_intp col_stride = PyArray_STRIDE(array, 1);
    double* dst = m.values.data();
    for (std::size_t r = 0; r < m.n_rows; ++r) {
        const char* row = base + static_cast<npy_intp>(r) * row_stride;
        for (std::size_t c = 0; c < m.n_cols; ++c)
            std::memcpy(dst++, row + static_cast<npy_intp>(c) * col_stride, sizeof(double));
    }
    return m;
}

// Checks layout, alignment and byte order but not the element type, so the caller must already
// know that the array holds float64. Read-only arrays qualify; a transposed matrix or one with
// skipped columns usually does not.
std::optional<std::span<const double>> row_major_view(PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_ISCARRAY_RO(array)) return std::nullopt;
    return std::span(static_cast<const double*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_SIZE(array)));
}

std::size_t f64_vector_length(PyObject* obj) {
    return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), 0));
}

std::vector<double> copy_f64_vector(PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // A broadcast vector has stride 0 and can claim a huge length over one stored value, so the
    // length is checked before the buffer is allocated.
    std::vector<double> out(addressable_count(f64_vector_length(obj), 1));
    const char* base = static_cast<const char*>(PyArray_DATA(array));
    npy_intp stride = PyArray_STRIDE(array, 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        std::memcpy(&out[i], base + static_cast<npy_intp>(i) * stride, sizeof(double));
    return out;
}

// A warnings filter set to "error" makes PyErr_WarnEx return -1 with the exception set; the caller
// must then stop and pass the failure on.
bool warn_user(const std::string& text) { return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) == 0; }

bool warn_on_category_codes(std::span<const double> x, uint64_t n_rows, uint64_t n_cols,
                            const std::vector<bool>& categorical) {
    const std::optional<std::string> warning =
        shared_pool().execute([&] { return category_code_warning(x, n_rows, n_cols, categorical); });
    return !warning || warn_user(*warning);
}

// The reported row counts from 0: for labels 0, 1, NaN it is row 2. An empty span passes.
bool check_finite_labels(std::span<const double> labels, const char* name) {
    const auto bad = std::find_if(labels.begin(), labels.end(), [](double v) { return !std::isfinite(v); });
    if (bad == labels.end()) return true;
    PyErr_SetString(PyExc_ValueError,
                    format_text("{} holds a non-finite value at row {}", name, bad - labels.begin()).c_str());
    return false;
}

bool check_row_weights(std::span<const double> weights, const char* name) {
    // The negated comparison also catches NaN, for which w >= 0.0 is false. Positive infinity
    // passes that comparison and needs its own test.
    const auto unusable = [](double w) { return !(w >= 0.0) || std::isinf(w); };
    const auto bad = std::find_if(weights.begin(), weights.end(), unusable);
    if (bad != weights.end()) {
        PyErr_SetString(PyExc_ValueError,
                        format_text("{} holds {} at row {}: {} (weights must be finite and at least 0)", name,
                                    std::isnan(*bad) || std::isinf(*bad) ? "a non-finite value" : "a negative value",
                                    bad - weights.begin(), *bad)
                            .c_str());
        return false;
    }
    // all_of is true for an empty range, so without the first condition an empty span would be
    // refused as all zero.
    if (!weights.empty() && std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; })) {
        PyErr_SetString(PyExc_ValueError,
                        format_text("{} is 0 on every row: training needs at least one row of positive weight", name)
                            .c_str());
        return false;
    }
    return true;
}

namespace {

// The labels a task can model, and the refusal's wording; any other task text takes every
// finite label.
struct LabelRule {
    // A plain function pointer suffices because the lambdas below capture nothing. The rules
    // expect finite labels: infinity would pass the Poisson and multiclass tests, so
    // check_finite_labels has to deal with it.
    bool (*usable)(double);
    const char* what;
    const char* needs;
};

std::optional<LabelRule> label_rule(Task task) {
    switch (task) {
        case Task::Binary:
        case Task::Rank:
            // Soft labels inside [0, 1] are probabilities the log loss models as well.
            return LabelRule{[](double v) { return v >= 0.0 && v <= 1.0; }, "a value outside [0, 1]",
                             "labels from 0 to 1"};
        case Task::Poisson:
            return LabelRule{[](double v) { return v >= 0.0; }, "a negative value", "labels of at least 0"};
        case Task::Multiclass:
            // Accepts 0, 1 and 2.0 but not 1.5 or -1. No upper limit on the class index is tested
            // here.
            return LabelRule{[](double v) { return v >= 0.0 && std::trunc(v) == v; },
                             "a value that is not a class index", "whole-number labels from 0"};
        default:
            return std::nullopt;
    }
}

}  // namespace

bool check_task_labels(Task task, std::string_view task_text, std::span<const double> labels, const char* name) {
    const std::optional<LabelRule> rule = label_rule(task);
    if (!rule) return true;
    const auto bad = std::find_if_not(labels.begin(), labels.end(), rule->usable);
    if (bad == labels.end()) return true;
    PyErr_SetString(PyExc_ValueError, format_text("{} holds {} at row {}: {} (\"{}\" takes {})", name, rule->what,
                                                  bad - labels.begin(), *bad, task_text, rule->needs)
                                          .c_str());
    return false;
}

namespace {

// PyCapsule_New keeps this pointer without copying the text, and PyCapsule_GetPointer compares the
// names, so the creator and the destructor must use the same string, and it must outlive the
// capsules.
constexpr const char* owned_buffer_capsule_name = "ornavex.owned_buffer";

template <class T>
void free_owned_buffer(PyObject* capsule) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, owned_buffer_capsule_name));
}

template <class T>
constexpr int numpy_type_of() {
    if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else return NPY_INT64;
}

}  // namespace

// Ownership moves in steps: the heap vector belongs to this function until the capsule exists,
// then to the capsule, and finally the array holds the capsule as its base. Each failure path
// releases whatever owns the buffer at that point.
template <class T>
PyObject* array_taking_over(std::vector<T>&& values, std::span<const npy_intp> shape) {
    std::size_t n_values = 1;
    // A shape of 2 by 3 needs exactly 6 values. A larger product would let NumPy read past the
    // buffer, so a mismatch stops here before an array exists.
    for (npy_intp extent : shape) n_values = checked_mul_size(n_values, static_cast<std::size_t>(extent));
    internal_check(n_values == values.size(), "array shape does not match its buffer");
    // An empty vector may have no buffer, and NumPy would then allocate one of its own.
    values.reserve(1);
    auto* owned = new std::vector<T>(std::move(values));
    PyObject* capsule = PyCapsule_New(owned, owned_buffer_capsule_name, free_owned_buffer<T>);
    if (!capsule) {
        // No capsule exists to run the destructor, so the vector is deleted by hand; the later
        // failure paths must not do this, because dropping the capsule frees it.
        delete owned;
        return nullptr;
    }
    // NumPy does not own memory passed in this way, so the array is unprotected until its base is
    // set. The shape is copied into the array, and the const_cast only satisfies the parameter
    // type.
    PyObject* array = PyArray_SimpleNewFromData(static_cast<int>(shape.size()), const_cast<npy_intp*>(shape.data()),
                                                numpy_type_of<T>(), owned->data());
    if (!array) {
        Py_DECREF(capsule);
        return nullptr;
    }
    // Steals the capsule reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

// The template body lives in this source file, so other sources can link only against the element
// types instantiated here; a further one needs its own line and its own case in numpy_type_of.
template PyObject* array_taking_over<double>(std::vector<double>&&, std::span<const npy_intp>);
template PyObject* array_taking_over<std::int64_t>(std::vector<std::int64_t>&&, std::span<const npy_intp>);

PyObject* list_of_floats(std::span<const double> values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (!item) {
            // Slots not yet filled are null, which the list's deallocation accepts, so a partly
            // built list can simply be released.
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the item's reference, so the item is not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* tuple_of_ints(std::span<const uint64_t> values) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The unsigned conversion keeps values above the int64 maximum positive.
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (!item) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
}

}  // namespace ornavex::py
