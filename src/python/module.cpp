// The module entry: multi-phase initialisation whose execution step registers the two classes and
// the three module functions.
#define ORNAVEX_IMPORTS_NUMPY
#include "python/objects.h"

#include "python/conversions.h"

namespace ornavex::py {

namespace {

// Appends `name` to the module's __all__ (created when absent) and stores the object under it.
int add_exported(PyObject* module, const char* name, PyObject* object) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // Only a missing attribute means that no list exists yet; an exception of another kind
        // stays set and is passed on with -1.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyList_New(0);
        // Setting the attribute gives the module its own reference, so `all` stays owned here,
        // just as when the lookup found it, and is released on each path below.
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return -1;
        }
    }
    if (!PyList_Check(all)) {
        set_type_mismatch(all, "list");
        Py_DECREF(all);
        return -1;
    }
    PyObject* name_object = PyUnicode_FromString(name);
    // PyList_Append takes its own reference, so the name is released whether or not the append
    // worked.
    int status = name_object ? PyList_Append(all, name_object) : -1;
    Py_XDECREF(name_object);
    Py_DECREF(all);
    if (status < 0) return -1;
    return PyObject_SetAttrString(module, name, object);
}

// Binds the function to the module and exports it under its own `__name__`, so the PyMethodDef
// alone decides the public name.
int add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    if (!function) return -1;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    // The UTF-8 text belongs to `name`, which therefore must outlive the add_exported call.
    const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
    int status = text ? add_exported(module, text, function) : -1;
    Py_XDECREF(name);
    Py_DECREF(function);
    return status;
}

int module_exec(PyObject* module) {
    if (!module) return -1;
    if (!PyModule_Check(module)) {
        set_type_mismatch(module, "module");
        return -1;
    }
    // NumPy's C functions are called through a table that this import fills, so it comes before
    // anything is registered that could use arrays.
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    PyObject* model_type = model_type_object();
    if (!model_type || add_exported(module, "OrnavexModel", model_type) < 0) return -1;
    PyObject* dataset_type = dataset_type_object();
    if (!dataset_type || add_exported(module, "OrnavexDataset", dataset_type) < 0) return -1;
    for (PyMethodDef* def : {&pcf_hash_keys_def, &pcf_posterior_apply_def, &pcf_posterior_oof_apply_def})
        if (add_function(module, def) < 0) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The method table is null because module_exec adds the functions itself, which also enters them
// in `__all__`. The size of 0 declares no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "ornavex", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace ornavex::py

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_ornavex() { return PyModuleDef_Init(&ornavex::py::module_def); }
