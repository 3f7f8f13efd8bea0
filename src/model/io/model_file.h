// The model file: one JSON document {"format_version":1,"model":{...}} holding the whole model
// record, every record in it written as an object of all its fields in declaration order and
// read back from an object (members in any order) or an array (values in field order). A model
// some tree of which holds `ramp_missing_codes` is written as version 2, which earlier builds
// refuse rather than skip the field; versions 1 and 2 are read alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/io/json_writer.h"
#include "model/model.h"

namespace ornavex {

// What a model file holds; the version is tested by load_model_file, after the whole text has
// been read.
struct ModelSnapshot {
    uint32_t format_version = 0;
    OrnavexModel model;
    std::vector<std::string_view> absent_model_fields;  // the optional model fields the file lacks
};

// A model read from a file, with the warnings its file calls for.
struct LoadedModel {
    OrnavexModel model;
    std::vector<std::string> warnings;
};

// The document of `model`, byte for byte as saved: maps in ascending key order, NaN as null,
// infinities as the literal 1e999 (with a minus sign when negative), which reads back exactly.
JsonWriter model_file_text(const OrnavexModel& model);

// Reads a whole document; a malformed one throws JsonError with the message and position.
ModelSnapshot read_model_snapshot(std::string_view text);

// save_model: the document of `model` replaces the file at `path` (or the target of a symbolic
// link there) only once all of it has been written; a failure leaves a previous file intact.
// Throws HostError: IO "write model '{}': {}".
void save_model_file(const OrnavexModel& model, const std::string& path);

// load_model: the model of the file at `path`. Throws HostError: IO kReadFailedFormat, Runtime
// kDeserializeFailedFormat (also for a record whose structure or binned data is unsound, whose
// fields disagree, or with a setting no construction stores) and kUnsupportedVersionFormat.
// Warns, once, of a file without soft_leaf_terms whose soft prediction the older rule (values and
// ramps) reads otherwise than the rule of every leaf term: nothing in such a file tells which
// rule the build that wrote it used.
LoadedModel load_model_file(const std::string& path);

}  // namespace ornavex
