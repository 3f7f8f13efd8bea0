// Texts of the model-file operations that callers see.
#pragma once

namespace ornavex {

inline constexpr const char* kSaveUntrainedMessage = "Model not trained yet. Call fit() before save_model().";
inline constexpr const char* kWriteFailedFormat = "cannot write the model file '{}': {}";
inline constexpr const char* kReadFailedFormat = "cannot read the model file '{}': {}";
inline constexpr const char* kDeserializeFailedFormat =
    "'{}' is not a model file save_model wrote, or it is damaged: {}";
inline constexpr const char* kUnsupportedVersionFormat =
    "the model file is of format version {}, which this version of the module cannot read (it reads versions 1 "
    "to {})";
inline constexpr const char* kUnmarkedSoftRuleFormat =
    "the model file '{}' has no \"soft_leaf_terms\" field: its soft prediction adds each leaf's value and ramp "
    "terms only, as in files from before soft routing added lookup tables, pair and quadratic terms; for a file "
    "from a build that routed every leaf term softly, add \"soft_leaf_terms\": true to its \"model\" to predict "
    "as that build did";
// Version 2 marks a file holding a field that builds reading only version 1 would skip, and so
// misread: `ramp_missing_codes`. A file without it is written as version 1, as those builds wrote it.
inline constexpr unsigned kModelFormatVersion = 2;

}  // namespace ornavex
