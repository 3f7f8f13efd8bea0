// Whole-file reads and atomic whole-file replacement, failing with the operating system's text.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace ornavex {

// The operating system's description of the failure (or a fixed text) and its error number (0
// when there is none).
struct FileError : std::exception {
    std::string text;
    int error_number = 0;
    explicit FileError(std::string t, int number = 0) : text(std::move(t)), error_number(number) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Told, after each read, the text read so far and where that read's bytes begin: whether the
// caller has read enough, so that the rest of the file could not change what it makes of it.
using EnoughRead = bool (*)(std::string_view text, std::size_t fresh);

// The whole content of the file at `path`, or its start once `enough` says so.
std::string read_whole_file(const std::string& path, EnoughRead enough = nullptr);

// Writes `bytes` to a new file in the directory of `path` and renames it over `path`, so the
// file is either the old one or all of the new content. A symbolic link at `path` is followed
// first, so the link keeps pointing at the file. A replaced file keeps its permission bits; a
// new one gets 0666 less the process's file-creation mask. On failure nothing is left behind.
// An existing target that is not a regular file (a FIFO, a device), or a writable regular file
// beside which no temporary can be created, is written in place instead.
void replace_file(const std::string& path, std::string_view bytes);

}  // namespace ornavex
