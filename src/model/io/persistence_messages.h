// Texts of the model-file operations that callers see.
#pragma once

namespace ornavex {

inline constexpr const char* kSaveUntrainedMessage = "Model not trained yet. Call fit() before save_model().";
inline constexpr const char* kWriteFailedFormat = "cannot write the model file '{}': {}";
inline constexpr const char* kReadFailedFormat = "cannot read the model file '{}': {}";
inline constexpr const char* kDeserializeFailedFormat =
    "'{}' is not a model file save_model wrote, or it is damaged: {}";
inline constexpr const char* kUnsupportedVersionFormat =
    "the model file is of format version {}, which this version of the module cannot read (it reads version {})";
inline constexpr unsigned kModelFormatVersion = 1;

}  // namespace ornavex
