#pragma once

// The memory mapping file of a YBRT capture (YAML): per process or
// exception level, which address ranges hold which image and where each
// image's symbols come from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace corlith::ybrt {

enum class mapping_type_t : std::uint8_t {
    /// The symbols' addresses are the run-time addresses.
    absolute = 0,
    /// The symbols' addresses are relative to the image, placed at the
    /// range's start.
    relative = 1,
};

struct symbols_file_t {
    mapping_type_t type = mapping_type_t::absolute;
    std::filesystem::path path;
};

/// Exactly one of `name` and `symbols_file` is present.
struct memory_mapping_t {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::optional<std::string> name;
    std::optional<symbols_file_t> symbols_file;
};

/// Exactly one of `pid` and `exception_level` is present.
struct mapping_context_t {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint8_t> exception_level;
    std::vector<memory_mapping_t> mappings;
};

/// Reads the mappings file at `path`, contexts and mappings in file order.
/// Its own checks throw ybrt_exception_t; a file that cannot be read or
/// parsed and a value of the wrong kind raise the YAML library's exceptions.
/// Symbols files named outside the file's directory are logged at WARN once.
[[nodiscard]] std::vector<mapping_context_t> read_mappings_file(const std::filesystem::path& path);

/// One required key of a map: an unsigned number, or text (null reads as
/// "null").
[[nodiscard]] std::uint64_t get_required_u64(const YAML::Node& map, const std::string& key);
[[nodiscard]] std::string get_required_string(const YAML::Node& map, const std::string& key);

}  // namespace corlith::ybrt
