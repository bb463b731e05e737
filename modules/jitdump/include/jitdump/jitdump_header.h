#pragma once
// The fixed 40-byte header at the start of a perf jitdump file, and the probe
// that tells which process a jitdump file belongs to without decoding it all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/types/byte_buffer_reader.h"
#include "jitdump_layout/jitdump_layout.h"

namespace corlith::jitdump {

// Malformed jitdump data.
class invalid_jitdump_data_t : public std::runtime_error {
public:
    explicit invalid_jitdump_data_t(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr std::uint32_t jitdump_magic = layout::magic;
inline constexpr std::size_t jitdump_file_header_size = layout::file_header_size;

struct jitdump_file_header_t {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint32_t total_size = 0;
    std::uint32_t elf_mach = 0;
    std::uint32_t pid = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t flags = 0;
    bool swapped = false;
};

// Decodes the header at the reader's position. A byte-swapped magic switches
// the reader to the swapped order for the remaining fields. Throws
// invalid_jitdump_data_t for a wrong magic, a version other than 1 or 2, or a
// header size other than 40.
jitdump_file_header_t read_jitdump_file_header(byte_buffer_reader_t& reader);

// The process id recorded in a jitdump file's header; no value for a file
// that cannot be opened or is shorter than a header. A file long enough that
// is not a jitdump file raises the header decoder's exception.
std::optional<std::uint32_t> jitdump_file_pid(const std::filesystem::path& path);

}  // namespace corlith::jitdump
