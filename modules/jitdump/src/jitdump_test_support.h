/*
 * Appends header and record fields to a byte vector in a chosen byte order, and puts finished
 * bytes or plain text on disk. Calls chain, and their order is the order in the file. A record
 * body is first built in a nested builder, because the prefix ahead of it must state the total
 * size. Values are written as given, without checks, so tests can produce malformed input as
 * easily as valid files.
 */
#pragma once
// Builds jitdump bytes record by record for the tests of this folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jitdump/jitdump_parser.h"

namespace corlith::jitdump::testing {

class jitdump_builder_t {
public:
    explicit jitdump_builder_t(bool big_endian = false) : big_(big_endian) {}

    jitdump_builder_t& header(std::uint32_t pid, std::uint32_t version = 1, std::uint32_t size = 40,
                              std::uint32_t elf_mach = 62) {
        // Six 4-byte and two 8-byte fields make 40 bytes, the default of size; passing another
        // size changes that field but not the number of bytes written.
        u32(jitdump_magic).u32(version).u32(size).u32(elf_mach).u32(0).u32(pid).u64(1000).u64(0);
        return *this;
    }
    // total_size has to count these 16 bytes too; a value below 16 gives a corrupt record.
    jitdump_builder_t& prefix(std::uint32_t id, std::uint32_t total_size, std::uint64_t timestamp) {
        return u32(id).u32(total_size).u64(timestamp);
    }
    // A record with its prefix and `body`.
    jitdump_builder_t& record(std::uint32_t id, std::uint64_t timestamp, const std::vector<std::uint8_t>& body) {
        prefix(id, static_cast<std::uint32_t>(16 + body.size()), timestamp);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return *this;
    }
    jitdump_builder_t& load(std::uint64_t timestamp, std::uint32_t pid, std::uint64_t addr, std::uint64_t size,
                            const std::string& name, std::uint64_t code_index = 0) {
        jitdump_builder_t body(big_);
        // The fixed fields take 40 bytes, so the name "a1" with 0x10 code bytes gives a body of 40
        // + 3 + 16 = 59 and a total size of 75.
        body.u32(pid).u32(pid).u64(addr).u64(addr).u64(size).u64(code_index).str(name);
        for (std::uint64_t i = 0; i < size; ++i) body.u8(static_cast<std::uint8_t>(i));
        return record(jit_code_load_id, timestamp, body.bytes);
    }
    jitdump_builder_t& move(std::uint64_t timestamp, std::uint32_t pid, std::uint64_t from, std::uint64_t to,
                            std::uint64_t size, std::uint64_t code_index = 0) {
        jitdump_builder_t body(big_);
        // The destination is written twice, as vma and as new address, with the old address
        // between them.
        body.u32(pid).u32(pid).u64(to).u64(from).u64(to).u64(size).u64(code_index);
        return record(jit_code_move_id, timestamp, body.bytes);
    }
    struct entry_t {
        std::uint64_t addr;
        std::uint32_t line;
        std::string name;  // "\xFF" for the repeat marker
    };
    jitdump_builder_t& debug(std::uint64_t timestamp, std::uint64_t code_addr, const std::vector<entry_t>& entries,
                             std::uint32_t id = jit_code_debug_info_id) {
        jitdump_builder_t body(big_);
        body.u64(code_addr).u64(entries.size());
        for (const entry_t& e : entries) body.u64(e.addr).u32(e.line).u32(0).str(e.name);
        return record(id, timestamp, body.bytes);
    }

    jitdump_builder_t& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    jitdump_builder_t& u32(std::uint32_t v) { return put(v, 4); }
    jitdump_builder_t& u64(std::uint64_t v) { return put(v, 8); }
    jitdump_builder_t& str(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return u8(0);
    }

    std::vector<std::uint8_t> bytes;

private:
    jitdump_builder_t& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            // Big-endian output starts with the top byte: 0x01020304 at width 4 uses shifts 24,
            // 16, 8, 0 and gives 01 02 03 04; little-endian gives 04 03 02 01.
            const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }
    bool big_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Binary mode keeps newline translation from altering the bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace corlith::jitdump::testing
