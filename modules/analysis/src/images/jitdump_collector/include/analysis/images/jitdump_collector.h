#pragma once
// Finds the jitdump files and perf maps of a capture's processes in the
// directories given with --search-jitdumps and copies them into the capture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "analysis/capture_services.h"

namespace corlith::analysis::images {

class jitdump_collector_impl_t final : public jitdump_collector_t {
public:
    explicit jitdump_collector_impl_t(std::vector<std::filesystem::path> search_paths);

    [[nodiscard]] std::set<std::filesystem::path> collect_jitdump_files(
        const std::unordered_set<std::string>& listed_jitdumps, const std::set<std::int32_t>& process_ids,
        const capture_directory_t& capture, const cancellation_predicate_t& cancellation) const override;

    [[nodiscard]] const std::vector<std::filesystem::path>& search_paths() const noexcept { return search_paths_; }

private:
    std::vector<std::filesystem::path> search_paths_;
};

// Null for an empty list of search paths.
[[nodiscard]] std::unique_ptr<jitdump_collector_t> make_jitdump_collector(
    bool unused, const std::vector<std::filesystem::path>& search_paths);

// The factory for capture_services_t::jitdump_collector_factory.
[[nodiscard]] std::function<std::unique_ptr<jitdump_collector_t>(const std::vector<std::filesystem::path>&)>
jitdump_collector_factory();

// The one run of decimal digits of a file name ("jit-4711.dump" → 4711); none
// for a name with no run or several, or a value beyond 32 bits.
[[nodiscard]] std::optional<std::int32_t> jitdump_pid_from_file_name(std::string_view file_name);

// Copies each regular file to <capture>/jitdumps/<file name> through a
// temporary file renamed when complete. An existing destination is left alone
// and still reported. Returns the destinations present afterwards.
[[nodiscard]] std::set<std::filesystem::path> copy_jitdump_files(const std::vector<std::filesystem::path>& files,
                                                                const capture_directory_t& capture,
                                                                const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::images
