#pragma once

// Which executable image holds an address of a YBRT trace, per process and
// per exception level, from the contexts of the capture's mappings file; one
// kernel mapping, and a pseudo-executable per exception level for addresses
// without a mapping.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "analysis/db/executable_path.h"
#include "analysis/db/executable_path_map.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "ybrt/mappings_file/mappings_file.h"

namespace corlith::ybrt {

struct address_lookup_t {
    std::uint64_t offset = 0;
    const analysis::executable_path_t* executable = nullptr;
    bool found = false;
};

class executable_paths_tracker_t {
public:
    /// Interns "<el0>" to "<el3>", then every mapping's image (its symbols
    /// file, else its name, backslashes turned into slashes) in file order;
    /// a later mapping of a list replaces what it overlaps of earlier ones.
    explicit executable_paths_tracker_t(const std::vector<mapping_context_t>& contexts);

    executable_paths_tracker_t(const executable_paths_tracker_t&) = delete;
    executable_paths_tracker_t& operator=(const executable_paths_tracker_t&) = delete;
    executable_paths_tracker_t(executable_paths_tracker_t&&) noexcept = default;
    executable_paths_tracker_t& operator=(executable_paths_tracker_t&&) noexcept = default;

    /// The kernel's range at exception level 1; a second call fails the
    /// internal check "!kernel_mapping".
    void set_kernel_mapping(std::uint64_t start, std::uint64_t size);

    [[nodiscard]] address_lookup_t lookup_pid_address(std::uint32_t pid, std::uint64_t address) const noexcept;
    /// At level 1 the kernel mapping comes first, with the address itself as
    /// the offset.
    [[nodiscard]] address_lookup_t lookup_exception_level_address(std::uint8_t level,
                                                                  std::uint64_t address) const noexcept;
    /// "<el0>" to "<el3>"; null for any other level.
    [[nodiscard]] const analysis::executable_path_t* exception_level_executable(std::uint8_t level) const noexcept;

    [[nodiscard]] analysis::db::write::executable_path_pool_t& executable_path_pool() noexcept { return pool_; }
    [[nodiscard]] const analysis::db::write::executable_path_pool_t& executable_path_pool() const noexcept {
        return pool_;
    }

private:
    struct kernel_mapping_t {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        const analysis::executable_path_t* executable = nullptr;
        bool set = false;
    };

    analysis::db::write::executable_path_pool_t pool_;
    std::unordered_map<std::uint32_t, analysis::db::write::executable_path_map> process_contexts_;
    std::unordered_map<std::uint8_t, analysis::db::write::executable_path_map> exception_level_contexts_;
    kernel_mapping_t kernel_mapping_;
    std::array<const analysis::executable_path_t*, 4> exception_level_executables_{};
};

[[nodiscard]] inline executable_paths_tracker_t make_executable_paths_tracker(
    const std::vector<mapping_context_t>& contexts) {
    return executable_paths_tracker_t(contexts);
}

}  // namespace corlith::ybrt
