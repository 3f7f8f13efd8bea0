// The posterior class-frequency module functions.
#include "python/objects.h"

#include <array>

#include "python/conversions.h"

namespace ornavex::py {

namespace {

PyObject* pcf_hash_keys(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"x", "cols", "hash_bins"};
    static const ParamList params{"pcf_hash_keys()", names, 3};
    std::array<PyObject*, 3> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    return set_not_built_yet("pcf_hash_keys");
}

PyObject* pcf_posterior_apply(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"};
    static const ParamList params{"pcf_posterior_apply()", names, 6};
    std::array<PyObject*, 6> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    return set_not_built_yet("pcf_posterior_apply");
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* names[] = {"keys_fit", "y_fit",  "fold_ids",    "keys_apply",
                                            "n_classes", "alpha", "global_prior"};
    static const ParamList params{"pcf_posterior_oof_apply()", names, 7};
    std::array<PyObject*, 7> a{};
    if (!parse_arguments(params, args, kwargs, a)) return nullptr;
    return set_not_built_yet("pcf_posterior_oof_apply");
}

template <class F>
PyCFunction as_method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

PyMethodDef pcf_hash_keys_def = {"pcf_hash_keys", as_method(pcf_hash_keys), METH_VARARGS | METH_KEYWORDS,
                                 "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"};
PyMethodDef pcf_posterior_apply_def = {
    "pcf_posterior_apply", as_method(pcf_posterior_apply), METH_VARARGS | METH_KEYWORDS,
    "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"};
PyMethodDef pcf_posterior_oof_apply_def = {
    "pcf_posterior_oof_apply", as_method(pcf_posterior_oof_apply), METH_VARARGS | METH_KEYWORDS,
    "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)\n--\n\n"};

}  // namespace ornavex::py
