/*
 * Works out how many CPUs the process may use and builds the worker arenas. One limit is the
 * scheduler's affinity mask; the other comes from matching the cgroup mounts in
 * /proc/self/mountinfo with the process's path in /proc/self/cgroup and reading the quota files
 * from that directory up to the mount point. A source that cannot be read or parsed becomes an
 * empty optional, which sets no limit. The combined count is cached and sizes the shared arena,
 * while a training arena takes the size its caller gives.
 */
#include "helpers/pools.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <sched.h>

#include "helpers/format.h"

namespace ornavex {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text must be the number: empty text, a trailing newline or an out-of-range value gives
// none, so callers trim first. An unsigned Int also refuses a minus sign.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on single separator characters, keeping empty fields.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Dropping empty lines also drops the empty field that split yields after a final newline.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool list_contains(std::string_view comma_list, std::string_view item) {
    const auto items = split(comma_list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::optional<unsigned> cpus_for_quota(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return std::nullopt;
    // Rounds up: 150000 over 100000 is 1 plus 1 for the remainder, so 2 CPUs. Testing the
    // remainder avoids the overflow that adding period - 1 to a huge quota could cause. A quota of
    // 0 still gives 1.
    const std::uint64_t cpus = std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
    // Capped before the cast, which would otherwise drop the high bits and could turn a huge quota
    // into a tiny limit.
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT_MAX));
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// An absent limit means "no limit", not zero, so the other one passes through; the result is empty
// only when both are.
std::optional<unsigned> min_limit(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A missing file, as cpu.max is in the v2 root cgroup, means that this directory sets no limit.
// For v1 both files are needed.
std::optional<unsigned> cpu_limit_of_dir(const std::string& dir, CgroupVersion version) {
    if (version == CgroupVersion::V2) {
        const auto cpu_max = read_text_file(dir + "/cpu.max");
        return cpu_max ? parse_cgroup_v2_cpu_max(*cpu_max) : std::nullopt;
    }
    const auto quota = read_text_file(dir + "/cpu.cfs_quota_us");
    const auto period = read_text_file(dir + "/cpu.cfs_period_us");
    return quota && period ? parse_cgroup_v1_cpu_quota(*quota, *period) : std::nullopt;
}

std::optional<unsigned> cgroup_cpu_limit() {
    const auto mountinfo = read_text_file("/proc/self/mountinfo");
    const auto proc_cgroup = read_text_file("/proc/self/cgroup");
    if (!mountinfo || !proc_cgroup) return std::nullopt;
    std::optional<unsigned> limit;
    for (const auto& mount : parse_cpu_cgroup_mounts(*mountinfo)) {
        const auto path = parse_process_cgroup(*proc_cgroup, mount.version);
        if (!path) continue;
        // A quota on an ancestor binds all its descendants, so the tightest one on the way up
        // counts, not just the process's own.
        for (const auto& dir : cgroup_dirs_upward(mount, *path)) {
            limit = min_limit(limit, cpu_limit_of_dir(dir, mount.version));
        }
    }
    return limit;
}

struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The mask may be wider than the fixed cpu_set_t on very large machines; the kernel says
// so with EINVAL and a larger set is tried.
std::optional<unsigned> affinity_cpu_count() {
    // Bounds the doubling, so a kernel that keeps answering EINVAL ends in "unknown" rather than
    // an endless loop.
    constexpr int largest_tried = 1 << 16;
    for (int cpus = CPU_SETSIZE; cpus <= largest_tried; cpus *= 2) {
        std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
        if (!set) return std::nullopt;
        // The size in bytes, rounded up to whole mask words; the _S macros and the system call
        // must all get this same size to stay within the allocation.
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) {
            const int count = CPU_COUNT_S(bytes, set.get());
            if (count <= 0) return std::nullopt;
            return static_cast<unsigned>(count);
        }
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// The arena takes an int, where a negative value has its own meaning: UINT_MAX would become -1,
// which TBB reads as "choose automatically". Hence the range check before the cast.
int checked_thread_count(unsigned threads) {
    if (threads == 0 || threads > INT_MAX) {
        internal_fail(format_text("a training pool needs 1 to {} threads, got {}", INT_MAX, threads));
    }
    return static_cast<int>(threads);
}

}  // namespace

std::optional<unsigned> parse_cgroup_v2_cpu_max(std::string_view text) {
    // The trim removes the file's final newline, which would otherwise stick to the period and
    // make it fail to parse.
    const auto fields = split(trim(text), ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_integer<std::uint64_t>(fields[0]);
    const auto period = parse_integer<std::uint64_t>(fields[1]);
    if (!quota || !period) return std::nullopt;
    return cpus_for_quota(*quota, *period);
}

std::optional<unsigned> parse_cgroup_v1_cpu_quota(std::string_view quota_text,
                                                  std::string_view period_text) {
    // Parsed as signed so that -1 is read as a number and then recognised below as "no limit".
    const auto quota = parse_integer<std::int64_t>(trim(quota_text));
    const auto period = parse_integer<std::uint64_t>(trim(period_text));
    if (!quota || !period || *quota < 0) return std::nullopt;
    return cpus_for_quota(static_cast<std::uint64_t>(*quota), *period);
}

// A mountinfo line: "id parent major:minor root mount_point options [optional...] - fstype
// source super_options".
std::vector<CgroupMount> parse_cpu_cgroup_mounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (auto line : lines_of(mountinfo)) {
        const auto fields = split(line, ' ');
        // The number of optional fields varies, so the fields after them can only be found from
        // the "-" separator. The bounds check below also covers a line without one, and makes
        // fields[3], fields[4] and dash[3] valid.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
        const std::string_view fstype = dash[1];
        const std::string_view super_options = dash[3];
        CgroupMount mount{CgroupVersion::V2, std::string(fields[3]), std::string(fields[4])};
        if (fstype == "cgroup2") {
            mounts.push_back(std::move(mount));
        } else if (fstype == "cgroup" && list_contains(super_options, "cpu")) {
            mount.version = CgroupVersion::V1;
            mounts.push_back(std::move(mount));
        }
    }
    return mounts;
}

// A /proc/self/cgroup line: "hierarchy_id:controllers:path"; the unified hierarchy is
// "0::path".
std::optional<std::string> parse_process_cgroup(std::string_view proc_cgroup, CgroupVersion version) {
    for (auto line : lines_of(proc_cgroup)) {
        const auto first = line.find(':');
        // Only the first two colons separate fields; the path is the whole remainder, so it may
        // contain colons itself.
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto id = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        const bool wanted = version == CgroupVersion::V2 ? id == "0" && controllers.empty()
                                                         : list_contains(controllers, "cpu");
        if (wanted) return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

std::vector<std::string> cgroup_dirs_upward(const CgroupMount& mount, std::string_view cgroup_path) {
    // A root of "/" becomes empty so that it is a prefix of every path and nothing is cut off.
    // With root "/a", mount point "/m" and path "/a/b/c", below_mount is "/b/c" and the result is
    // "/m/b/c", "/m/b", "/m".
    const std::string_view root = mount.root == "/" ? std::string_view{} : mount.root;
    std::string_view below_mount;
    // The character after the prefix must be a slash or the end, or root "/a" would wrongly claim
    // the path "/ab".
    if (cgroup_path.starts_with(root) &&
        (cgroup_path.size() == root.size() || cgroup_path[root.size()] == '/')) {
        below_mount = cgroup_path.substr(root.size());
    }
    while (!below_mount.empty() && below_mount.back() == '/') below_mount.remove_suffix(1);
    std::vector<std::string> dirs;
    while (!below_mount.empty()) {
        dirs.push_back(mount.mount_point + std::string(below_mount));
        // A non-empty below_mount starts with a slash, so rfind always finds one and the text
        // shrinks to empty, which ends the loop.
        below_mount = below_mount.substr(0, below_mount.rfind('/'));
    }
    dirs.push_back(mount.mount_point);
    return dirs;
}

unsigned combine_thread_limits(std::optional<unsigned> affinity_cpus,
                               std::optional<unsigned> quota_cpus) {
    // Affinity 8 with quota 2 gives 2; the outer max guards against a limit of 0 passed in by a
    // caller.
    return std::max(1u, min_limit(affinity_cpus, quota_cpus).value_or(1u));
}

unsigned hardware_threads() {
    // Initialised once, even when threads race to the first call; later changes to the affinity or
    // quota are not noticed.
    static const unsigned threads = combine_thread_limits(affinity_cpu_count(), cgroup_cpu_limit());
    return threads;
}

tbb::task_arena& shared_pool() {
    // Never destroyed: joining worker threads during static destruction could race with
    // the host interpreter's own shutdown.
    static tbb::task_arena* const pool = [] {
        auto* arena = new tbb::task_arena(static_cast<int>(hardware_threads()));
        arena->initialize();
        return arena;
    }();
    return *pool;
}

// The count is checked inside the initialiser, so a bad value throws before any arena exists.
TrainingPool::TrainingPool(unsigned threads) : arena(checked_thread_count(threads)) {
    arena.initialize();
}

}  // namespace ornavex
