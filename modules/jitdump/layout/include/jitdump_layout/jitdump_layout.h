#pragma once
// The byte layout of a perf jitdump file, for its writer (the JVM agent) and
// its reader (the analyser): a 40-byte file header, then records, each a
// 16-byte prefix (id, total size, timestamp) and a body. Fields are in the
// writer's byte order and packed; a reader that finds the magic swapped
// swaps every field. The structures below are the fixed parts; what follows
// each is said beside it.

#include <cstddef>
#include <cstdint>

namespace corlith::jitdump::layout {

inline constexpr std::uint32_t magic = 0x4A695444;  // "JiTD" read in host order
inline constexpr std::uint32_t version = 1;

enum record_id_t : std::uint32_t {
    code_load_id = 0,
    code_move_id = 1,
    code_debug_info_id = 2,
    code_close_id = 3,
    code_unwinding_info_id = 4,
    code_extra_debug_info_id = 0xFFFFFFFF,
};

#pragma pack(push, 1)

struct file_header_t {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t total_size;  // the header's own size
    std::uint32_t elf_mach;
    std::uint32_t pad1;
    std::uint32_t pid;
    std::uint64_t timestamp;
    std::uint64_t flags;
};

struct record_prefix_t {
    std::uint32_t id;
    std::uint32_t total_size;  // prefix and body
    std::uint64_t timestamp;
};

// Then the NUL-terminated name and code_size bytes of code.
struct code_load_t {
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t vma;
    std::uint64_t code_addr;
    std::uint64_t code_size;
    std::uint64_t code_index;
};

struct code_move_t {
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t vma;
    std::uint64_t old_code_addr;
    std::uint64_t new_code_addr;
    std::uint64_t code_size;
    std::uint64_t code_index;
};

// Then nr_entry entries (debug info and extra debug info alike).
struct debug_info_t {
    std::uint64_t code_addr;
    std::uint64_t nr_entry;
};

// Then the NUL-terminated source file name.
struct debug_entry_t {
    std::uint64_t addr;
    std::uint32_t lineno;
    std::uint32_t discrim;
};

// Then unwinding_size bytes of unwinding data.
struct unwinding_info_t {
    std::uint64_t unwinding_size;
    std::uint64_t eh_frame_hdr_size;
    std::uint64_t mapped_size;
};

#pragma pack(pop)

inline constexpr std::size_t file_header_size = sizeof(file_header_t);
inline constexpr std::size_t record_prefix_size = sizeof(record_prefix_t);
// A close record is a prefix alone.
inline constexpr std::size_t close_record_size = record_prefix_size;

static_assert(file_header_size == 40 && offsetof(file_header_t, pid) == 20 && offsetof(file_header_t, flags) == 32);
static_assert(record_prefix_size == 16 && offsetof(record_prefix_t, timestamp) == 8);
static_assert(sizeof(code_load_t) == 40 && offsetof(code_load_t, vma) == 8 && offsetof(code_load_t, code_index) == 32);
static_assert(sizeof(code_move_t) == 48 && offsetof(code_move_t, code_index) == 40);
static_assert(sizeof(debug_info_t) == 16 && offsetof(debug_info_t, nr_entry) == 8);
static_assert(sizeof(debug_entry_t) == 16 && offsetof(debug_entry_t, discrim) == 12);
static_assert(sizeof(unwinding_info_t) == 24);

// A code load record's total size: prefix, fixed part, name and its NUL,
// code. Modulo 2^32, as the field holds it.
constexpr std::uint32_t code_load_record_size(std::size_t name_length, std::uint64_t code_size) {
    return static_cast<std::uint32_t>(record_prefix_size + sizeof(code_load_t) + name_length + 1 + code_size);
}

// One debug entry's size: fixed part, file name and its NUL.
constexpr std::size_t debug_entry_size(std::size_t file_name_length) {
    return sizeof(debug_entry_t) + file_name_length + 1;
}

}  // namespace corlith::jitdump::layout
