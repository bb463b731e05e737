/*
 * Helpers for executable path records: finding the file name within a path, looking up built-in
 * records by id, and comparing two records by value.
 */
#include "analysis/db/executable_path.h"

#include <array>

namespace corlith::analysis {

namespace {

// The lookup below uses the numeric id as index, so row order must match the id values.
constexpr std::array<executable_path_t, 4> builtin_records = {{
    {"<none>", nullptr, executable_path_id_t::none, 0},
    {"<idle>", nullptr, executable_path_id_t::idle, 0},
    {"<kernel>", nullptr, executable_path_id_t::kernel, 0},
    {"<anon>", nullptr, executable_path_id_t::anon, 0},
}};

}  // namespace

// "/usr/bin/ls" gives 9, "ls" gives 0, and a trailing slash gives the path's length.
std::uint64_t executable_name_offset(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

const executable_path_t* builtin_executable_path(executable_path_id_t id) noexcept {
    const auto value = static_cast<std::uint64_t>(id);
    if (value < builtin_records.size()) {
        return &builtin_records[value];
    }
    return nullptr;
}

bool same_executable_path(const executable_path_t& a, const executable_path_t& b) noexcept {
    if (a.id != b.id || a.name_offset != b.name_offset || a.path != b.path) {
        return false;
    }
    // A missing build id equals only another missing one.
    if (a.build_id == nullptr || b.build_id == nullptr) {
        return a.build_id == b.build_id;
    }
    return *a.build_id == *b.build_id;
}

}  // namespace corlith::analysis
