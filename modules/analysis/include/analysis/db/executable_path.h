#pragma once

// The executable path records of a database: their ids, paths and build ids,
// and the built-in records.

#include <cstdint>
#include <string_view>

#include "core/types/build_id.h"

namespace corlith::analysis {

/// The id under which the database streams refer to an executable path. Ids 0
/// to 3 are built in, interned paths are numbered from 4 in the order they
/// were first seen, and all bits set means "no executable".
enum class executable_path_id_t : std::int64_t {
    invalid = -1,
    none = 0,
    idle = 1,
    kernel = 2,
    anon = 3,
    first_interned = 4,
};

/// Ids -1 (all bits set) to 3 are built into the analyser and name no file.
[[nodiscard]] constexpr bool is_builtin_executable_path_id(std::uint64_t id) noexcept {
    return id + 1 < 5;
}

[[nodiscard]] constexpr bool is_builtin_executable_path_id(executable_path_id_t id) noexcept {
    return is_builtin_executable_path_id(static_cast<std::uint64_t>(id));
}

/// One interned executable path. The path text and the build id belong to the
/// pool that handed the record out and stay where they are while it lives.
struct executable_path_t {
    std::string_view path;
    /// An interned build id, or null when no source gave one.
    const build_id_t* build_id = nullptr;
    executable_path_id_t id = executable_path_id_t::invalid;
    /// Index of the first character after the last "/", 0 without one.
    std::uint64_t name_offset = 0;
};

/// Index of the first character after the last "/" of `path`, 0 when there
/// is none.
[[nodiscard]] std::uint64_t executable_name_offset(std::string_view path) noexcept;

/// The built-in record of ids 0 to 3 ("<none>", "<idle>", "<kernel>",
/// "<anon>"); null for every other id.
[[nodiscard]] const executable_path_t* builtin_executable_path(executable_path_id_t id) noexcept;

/// Whether two records name the same executable: equal ids, name offsets and
/// path texts, and build ids both absent or both present and equal.
[[nodiscard]] bool same_executable_path(const executable_path_t& a, const executable_path_t& b) noexcept;

}  // namespace corlith::analysis
