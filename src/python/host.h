// Common include for the binding layer: the interpreter's and NumPy's C APIs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL ornavex_ARRAY_API
#ifndef ORNAVEX_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
