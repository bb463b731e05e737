/*
 * Builds one code map for many processes from a set of JIT files, in two passes. The first settles
 * on one file per process id, so a process never gets code from both a jitdump and a perf map. The
 * second feeds the chosen files through one shared collector, which holds a file's records back
 * until the next file begins; that is why a last flush comes before the results are moved out.
 */
#include "jitdump/jitdump.h"

#include <exception>
#include <unordered_map>

#include "core/logging/log.h"
#include "core/source_location.h"
#include "jitdump/perf_map_parser.h"

namespace corlith::jitdump {

namespace {

// The values are ranks: a lower kind replaces a higher one, and none gives way to both others.
enum class jit_file_kind_t : std::uint8_t { jitdump = 0, perf_map = 1, none = 255 };

struct chosen_file_t {
    jit_file_kind_t kind = jit_file_kind_t::none;
    std::filesystem::path path;
};

std::optional<std::uint32_t> pid_of(const std::filesystem::path& path, jit_file_kind_t kind) {
    try {
        return kind == jit_file_kind_t::perf_map ? perf_map_pid_from_file_name(path) : jitdump_file_pid(path);
    } catch (const std::exception& error) {
        CORLITH_LOG(warn) << "Ignoring JIT file " << path << ": " << error.what();
        return std::nullopt;
    }
}

}  // namespace

jitted_code_map_t build_jitted_code_map(const std::set<std::filesystem::path>& paths) {
    jitted_code_map_t result;
    if (paths.empty()) return result;

    std::unordered_map<std::uint32_t, chosen_file_t> chosen;
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            CORLITH_LOG(warn) << "Ignoring JIT file " << path << ": not a regular file";
            continue;
        }
        const jit_file_kind_t kind =
            path.extension() == ".map" ? jit_file_kind_t::perf_map : jit_file_kind_t::jitdump;
        const std::optional<std::uint32_t> pid = pid_of(path, kind);
        if (!pid) continue;
        chosen_file_t& slot = chosen[*pid];
        // Strictly less, so of two files of one kind the first in path order stays. For one pid, a
        // perf map (1) replaces none (255), a jitdump (0) replaces the perf map, and a second
        // jitdump changes nothing.
        if (kind < slot.kind) slot = chosen_file_t{kind, path};
    }

    default_jitdump_event_collector_t collector;
    for (const auto& [pid, file] : chosen) {
        if (file.kind == jit_file_kind_t::perf_map) {
            read_perf_map(file.path, collector);
            continue;
        }
        mapped_jitdump_file_t mapped{file.path, {}};
        try {
            mapped.file = mapped_file_open(file.path, CORLITH_SOURCE_LOCATION);
        } catch (const std::exception& error) {
            CORLITH_LOG(warn) << "Ignoring JIT file " << file.path << ": " << error.what();
            continue;
        }
        parse_jitdump_buffer(mapped.file.contents(), collector);
        // Code spans and debug names still point into the mapping, and this file's records may
        // still be pending, so the mapping has to live on in the result.
        result.files.push_back(std::move(mapped));
    }
    flush_pending_events(collector);
    result.processes = std::move(collector.processes);
    result.names = std::move(collector.names);
    return result;
}

}  // namespace corlith::jitdump
