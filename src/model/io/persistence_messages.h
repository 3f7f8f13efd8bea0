// Texts of the model-file operations that callers see.
#pragma once

namespace ornavex {

inline constexpr const char* kSaveUntrainedMessage = "Model not trained yet. Call fit() before save_model().";
inline constexpr const char* kWriteFailedFormat = "write model '{}': {}";
inline constexpr const char* kReadFailedFormat = "read model '{}': {}";
inline constexpr const char* kDeserializeFailedFormat = "deserialize model '{}': {}";
inline constexpr const char* kUnsupportedVersionFormat = "unsupported model format version {} (expected {})";
inline constexpr const char* kOsErrorFormat = "{} (os error {})";
inline constexpr unsigned kModelFormatVersion = 1;

}  // namespace ornavex
