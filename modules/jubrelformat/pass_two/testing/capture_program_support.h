#pragma once

// What the tests that convert captures with the real analyser share: running
// a shell command, reading a file whole, and reading the records of one
// stream of the converted database with its packed fields.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"

namespace corlith::jubrelformat::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The exit status of `command` run by the shell; -1 when it did not exit.
inline int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// One record of a database stream.
struct stream_record_t {
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
};

/// The records of stream `key` in root directory `directory` of the
/// database in `db` (inside the directory's VM-0 sub-directory when
/// `sub_directory` is set); none when either is missing.
inline std::vector<stream_record_t> stream_records(const std::filesystem::path& db, std::uint64_t directory,
                                                   bool sub_directory, std::uint64_t key) {
    enum class read_key_t : std::uint64_t {};
    using read_root_t = corlith::db::read::db_root_base_t<read_key_t>;
    const read_root_t read =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db / "index.db", db / "data.db");
    std::vector<stream_record_t> result;
    auto dir = read.find_directory(0, directory);
    if (dir && sub_directory) {
        dir = read.find_directory(*dir, 0);
    }
    const auto stream = dir ? read.find_stream(*dir, key) : std::nullopt;
    if (!stream) {
        return result;
    }
    corlith::db::read::db_l1_index_iterator chunks(*read.data(), read.l0_entries(*stream));
    std::vector<corlith::db::read::l1_index_entry_t> entries;
    while (chunks.next_chunk(entries)) {
        for (const auto& entry : entries) {
            const auto bytes = read.read(entry.offset, entry.size);
            result.push_back(stream_record_t{entry.timestamp, {bytes.begin(), bytes.end()}});
        }
    }
    return result;
}

/// A packed (signed LEB128) field at `at`, which moves past it.
inline std::int64_t unpack(std::span<const std::uint8_t> bytes, std::size_t& at) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (at < bytes.size()) {
        const std::uint8_t byte = bytes[at++];
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            if (shift < 64 && (byte & 0x40) != 0) {
                value |= ~std::uint64_t{0} << shift;
            }
            break;
        }
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace corlith::jubrelformat::testing
