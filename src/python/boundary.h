// The method boundary: core exceptions become host exceptions here and nowhere else.
#pragma once

#include "python/host.h"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <utility>

namespace ornavex::py {

// The module's own BaseException subclass for broken invariants; created on first use.
PyObject* internal_error_type();

// Sets the host error for the exception being handled (call from inside a catch block).
void set_error_from_current_exception();

// Runs `fn` (returning a new reference or nullptr with the error set); core exceptions are mapped.
// The forced unwind that ends a thread (a daemon thread retaking the lock while the interpreter
// exits) is no error: it must pass on, or the runtime aborts the process.
template <class F>
PyObject* guarded(F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Entry points of every method, constructor and function: the whole call runs inside `guarded`,
// so a failed allocation anywhere (copying an argument, growing a list) becomes MemoryError.
template <PyObject* (*Entry)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return Entry(self, args, kwargs); });
}

template <PyObject* (*Entry)(PyObject*, PyObject*)>
PyObject* guarded_noarg_entry(PyObject* self, PyObject* unused) {
    return guarded([&] { return Entry(self, unused); });
}

template <PyObject* (*Entry)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* guarded_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return Entry(type, args, kwargs); });
}

// Runs `fn` with the interpreter lock released; a core exception is carried back and rethrown
// once the lock is held again.
template <class F>
void run_without_lock(F&& fn) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::forward<F>(fn)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

// Only a model is ever borrowed exclusively (by fit and the editing methods).
inline constexpr const char* kChangedByAnotherCall =
    "the model is being trained or edited by another call; call this method again when that call has finished";
inline constexpr const char* kInUseByAnotherCall =
    "the model is in use by another call (a fit, a prediction or an edit); call this method again when that call "
    "has finished";

// The per-object borrow flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow.
using BorrowFlag = std::atomic<int64_t>;

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow();
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    // False (with RuntimeError kChangedByAnotherCall set) when the flag was held exclusively.
    bool ok() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_ = nullptr;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow();
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    // False (with RuntimeError kInUseByAnotherCall set) when the flag was not free.
    bool ok() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_ = nullptr;
};

}  // namespace ornavex::py
