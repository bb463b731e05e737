/*
 * Resolves an address, seen either in a process or at an exception level, to an executable path
 * and an offset. The constructor sorts the mappings of all contexts into one list per pid or level
 * and interns their paths in a pool; a lookup then searches a single list and returns a default
 * result on a miss. The kernel mapping is added separately, at most once, and is tried before the
 * level 1 list.
 */
#include "ybrt/analysis/executable_paths_tracker.h"

#include <algorithm>
#include <string>

#include "core/assertion.h"
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

namespace corlith::ybrt {

namespace {

// The offset counts from the start of the entry found. If a later mapping has split an earlier
// one, the right part counts from where that part begins.
address_lookup_t find_in(const analysis::db::write::executable_path_map& map, std::uint64_t address) noexcept {
    const analysis::db::write::memory_mapping_t* found = analysis::db::write::find_memory_mapping(map, address);
    if (found == nullptr) {
        return {};
    }
    return {address - found->map_address, found->path, true};
}

}  // namespace

executable_paths_tracker_t::executable_paths_tracker_t(const std::vector<mapping_context_t>& contexts) {
    // The level names are interned before any mapping path, which gives level 0 the first interned
    // id.
    for (std::size_t level = 0; level < exception_level_executables_.size(); ++level) {
        exception_level_executables_[level] = jubrelformat::pass_two::intern_executable_path(
            pool_, "<el" + std::to_string(level) + ">", nullptr, false);
    }
    for (const mapping_context_t& context : contexts) {
        // A pid takes precedence over a level, and a context with neither goes to level 0.
        // Contexts with the same pid or level add to the same list.
        analysis::db::write::executable_path_map& list =
            context.pid ? process_contexts_[*context.pid] : exception_level_contexts_[context.exception_level.value_or(0)];
        for (const memory_mapping_t& mapping : context.mappings) {
            std::string path = mapping.symbols_file ? mapping.symbols_file->path.string() : mapping.name.value_or("");
            std::replace(path.begin(), path.end(), '\\', '/');
            const analysis::executable_path_t* executable =
                jubrelformat::pass_two::intern_executable_path(pool_, path, nullptr, false);
            // An empty path is not interned, so a mapping with neither symbols file nor name is
            // left out and its addresses are not found.
            if (executable == nullptr) {
                continue;
            }
            analysis::db::write::insert_memory_mapping(list, 0, mapping.start, mapping.size, *executable);
        }
    }
}

void executable_paths_tracker_t::set_kernel_mapping(std::uint64_t start, std::uint64_t size) {
    const bool kernel_mapping = kernel_mapping_.set;
    CORLITH_CHECK(!kernel_mapping);
    kernel_mapping_ = {start, size, analysis::builtin_executable_path(analysis::executable_path_id_t::kernel), true};
}

address_lookup_t executable_paths_tracker_t::lookup_pid_address(std::uint32_t pid, std::uint64_t address) const noexcept {
    const auto found = process_contexts_.find(pid);
    return found == process_contexts_.end() ? address_lookup_t{} : find_in(found->second, address);
}

address_lookup_t executable_paths_tracker_t::lookup_exception_level_address(std::uint8_t level,
                                                                            std::uint64_t address) const noexcept {
    // Subtracting after the lower bound check cannot wrap, whereas start + size could for a range
    // at the top of the address space.
    if (level == 1 && kernel_mapping_.set && address >= kernel_mapping_.start &&
        address - kernel_mapping_.start < kernel_mapping_.size) {
        // Unlike find_in, this returns the whole address as the offset, not the distance from the
        // mapping's start.
        return {address, kernel_mapping_.executable, true};
    }
    const auto found = exception_level_contexts_.find(level);
    return found == exception_level_contexts_.end() ? address_lookup_t{} : find_in(found->second, address);
}

const analysis::executable_path_t* executable_paths_tracker_t::exception_level_executable(
    std::uint8_t level) const noexcept {
    return level < exception_level_executables_.size() ? exception_level_executables_[level] : nullptr;
}

}  // namespace corlith::ybrt
