#include "python/boundary.h"

#include <new>
#include <stdexcept>

#include "helpers/failure.h"
#include "helpers/interrupts.h"

namespace ornavex::py {

PyObject* internal_error_type() {
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "builtins.InternalError",
        "Raised when native code called from Python fails internally. Like SystemExit it derives from "
        "BaseException, so that it normally propagates all the way up.",
        PyExc_BaseException, nullptr);
    return type;
}

namespace {

PyObject* exception_type_of(HostErrorKind kind) {
    switch (kind) {
        case HostErrorKind::Type: return PyExc_TypeError;
        case HostErrorKind::Value: return PyExc_ValueError;
        case HostErrorKind::Runtime: return PyExc_RuntimeError;
        case HostErrorKind::IO: return PyExc_OSError;
        case HostErrorKind::Overflow: return PyExc_OverflowError;
    }
    return PyExc_RuntimeError;
}

// Sets `type` with the whole text: a path in a message may hold a NUL byte.
void set_error_text(PyObject* type, const std::string& text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// OSError called with an error number builds the subclass of that number (FileNotFoundError,
// IsADirectoryError, ...) and sets its errno.
void set_os_error(const std::string& text, int error_number) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return;
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "iO", error_number, message);
    Py_DECREF(message);
    if (!error) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
}

// Training names its own sizes (run_training); every other call is sized by its arguments.
constexpr const char* kOutOfMemoryMessage =
    "not enough memory for this call: its arguments (rows, columns, checkpoints or list lengths) need more than "
    "this machine can give; pass fewer rows or shorter lists";

void set_internal_error(const std::string& text) {
    PyObject* type = internal_error_type();
    if (!type) return;
    set_error_text(type, text.empty() ? "internal failure in native code" : text);
}

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const HostError& e) {
        if (e.kind == HostErrorKind::IO && e.error_number != 0) set_os_error(e.text, e.error_number);
        else set_error_text(exception_type_of(e.kind), e.text);
    } catch (const InternalFailure& e) {
        set_internal_error(e.text);
    } catch (const Interrupted&) {
        // The host's own error (KeyboardInterrupt, or what its signal handler raised) is already set.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, kOutOfMemoryMessage);
    } catch (const std::length_error&) {
        // A container asked for more than it can address: an allocation that can never succeed.
        PyErr_SetString(PyExc_MemoryError, kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("");
    }
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) {
    int64_t current = flag.load(std::memory_order_relaxed);
    while (current != -1) {
        if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) {
            flag_ = &flag;
            return;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, kChangedByAnotherCall);
}

SharedBorrow::~SharedBorrow() {
    if (flag_) flag_->fetch_sub(1, std::memory_order_release);
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) {
    int64_t expected = 0;
    if (flag.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        flag_ = &flag;
        return;
    }
    PyErr_SetString(PyExc_RuntimeError, kInUseByAnotherCall);
}

ExclusiveBorrow::~ExclusiveBorrow() {
    if (flag_) flag_->store(0, std::memory_order_release);
}

}  // namespace ornavex::py
