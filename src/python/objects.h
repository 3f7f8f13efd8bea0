// Instance layouts and class objects of the two host classes.
#pragma once

#include "python/host.h"

#include "model/dataset.h"
#include "model/model.h"
#include "python/boundary.h"

namespace ornavex::py {

struct ModelObject {
    PyObject_HEAD
    OrnavexModel record;
    BorrowFlag borrow_flag;
    // The soft_predict_bandwidth the caller gave (constructor, set_soft_predict_bandwidth, the
    // loaded file); the record's may be a soft leaf refit's choice, which no later fit starts from.
    double soft_predict_setting;
};

struct DatasetObject {
    PyObject_HEAD
    DatasetRecord record;
    BorrowFlag borrow_flag;
};

// Class objects, created on first use and kept for the life of the process.
PyObject* model_type_object();
PyObject* dataset_type_object();

// Borrowed receiver or argument of the class (or a subtype); the type-mismatch error otherwise.
ModelObject* downcast_model(PyObject* obj);
DatasetObject* downcast_dataset(PyObject* obj);

// A new model instance owning `record`, with a free borrow flag.
PyObject* new_model_instance(OrnavexModel&& record);

// Module functions, added to every module object by the execution step.
extern PyMethodDef pcf_hash_keys_def;
extern PyMethodDef pcf_posterior_apply_def;
extern PyMethodDef pcf_posterior_oof_apply_def;

}  // namespace ornavex::py
