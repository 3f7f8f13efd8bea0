#include "helpers/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "helpers/format.h"

namespace ornavex {

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel allows when it resolves a path itself
constexpr int kMaxTempNameAttempts = 100;
constexpr std::size_t kJudgedStartBytes = std::size_t{1} << 16;

[[noreturn]] void throw_os_error(int error_number) {
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    throw FileError(description, error_number);
}

void reject_nul_bytes(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw FileError("file name contained an unexpected NUL byte");
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0) throw_os_error(errno);
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Follows symbolic links at the last component until it names something else (or nothing).
std::string resolve_final_links(const std::string& path) {
    std::string resolved = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return resolved;
        if (hops == kMaxLinkHops) throw_os_error(ELOOP);
        std::string target = read_link(resolved);
        bool relative = target.empty() || target[0] != '/';
        resolved = relative && resolved.find('/') != std::string::npos ? directory_of(resolved) + "/" + target
                                                                          : target;
    }
}

// A file of our own next to `target`, created exclusively so no other writer shares it. Its name
// keeps at most the start of the target's, so a name near the length limit still fits. -1 with
// errno set when none can be created.
int create_temporary_next_to(const std::string& target, std::string& temp_path) {
    constexpr std::size_t kKeptNameLength = 160;
    std::size_t name_start = target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1;
    std::string prefix = target.substr(0, name_start) + "." + target.substr(name_start, kKeptNameLength);
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
        temp_path = format_text("{}.tmp-{}-{}-{}", prefix, static_cast<long>(getpid()), stamp, attempt);
        int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (written == 0) throw FileError("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes the existing `target` itself: every write and the close are checked.
void write_in_place(const std::string& target, std::string_view bytes) {
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno);
    try {
        write_all(fd, bytes);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw_os_error(errno);
}

void keep_permissions_of(const std::string& target, int fd) {
    struct stat info {};
    if (stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (fchmod(fd, info.st_mode & 07777) != 0) throw_os_error(errno);
}

}  // namespace

std::string read_whole_file(const std::string& path, EnoughRead enough) {
    reject_nul_bytes(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno);
    struct stat info {};
    std::size_t hint = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    // One byte beyond the expected size, so the read that finds the end needs no bigger buffer. A
    // caller that judges the start reads it alone first: a file it refuses costs no more.
    const std::size_t expected = hint + 1;
    std::string content(enough ? std::min(expected, kJudgedStartBytes) : expected, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) content.resize(std::max({content.size() * 2, expected, std::size_t{4096}}));
        ssize_t got = read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error_number = errno;
            close(fd);
            throw_os_error(error_number);
        }
        if (got == 0) break;
        const std::size_t fresh = used;
        used += static_cast<std::size_t>(got);
        if (enough && enough(std::string_view(content.data(), used), fresh)) break;
    }
    close(fd);
    content.resize(used);
    return content;
}

void replace_file(const std::string& path, std::string_view bytes) {
    reject_nul_bytes(path);
    std::string target = resolve_final_links(path);
    // Renaming over a FIFO, a device or a socket would replace it with a regular file: those
    // are written as they are.
    struct stat info {};
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) return write_in_place(target, bytes);
    std::string temp_path;
    int fd = create_temporary_next_to(target, temp_path);
    if (fd < 0) {
        // A writable file in a directory that takes no new files (read-only, full of names).
        const int error_number = errno;
        if (exists && access(target.c_str(), W_OK) == 0) return write_in_place(target, bytes);
        throw_os_error(error_number);
    }
    try {
        keep_permissions_of(target, fd);
        write_all(fd, bytes);
    } catch (...) {
        close(fd);
        unlink(temp_path.c_str());
        throw;
    }
    if (close(fd) != 0 || rename(temp_path.c_str(), target.c_str()) != 0) {
        int error_number = errno;
        unlink(temp_path.c_str());
        throw_os_error(error_number);
    }
}

}  // namespace ornavex
