/*
 * Treats one input as a pair of database files, opens them together and reads every record and
 * keyed item that the index leads to. The input starts with a four-byte length that separates the
 * index from the data; join_db_files_input builds that layout and split_db_files_input takes it
 * apart. Codec errors and assertion failures are ordinary outcomes, while a read that returns the
 * wrong range throws std::logic_error out of the input function.
 */
#include "fuzz/db_files_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/mapped_file.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"

namespace corlith::fuzz {
namespace {

// Has no enumerators, but the fixed underlying type makes any 64-bit value a valid key.
enum class any_root_key_t : std::uint64_t {};

/// An anonymous in-memory file holding `bytes`, mapped like data.db.
std::shared_ptr<const db::read::db_page_mmap_file_t> map_bytes(std::span<const std::uint8_t> bytes) {
    const int fd = ::memfd_create("data.db", MFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked for, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(n);
    }
    // The result is built before guard closes fd, so the /proc path is still valid while the file
    // is being opened.
    return db::read::open_db_page_mmap_file("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

// The length is little-endian and is clamped to what follows it: 2, 0, 0, 0, a, b, c gives the
// index a, b and the data c. Inputs under four bytes give two empty spans. The spans point into
// input, which has to outlive them.
db_files_t split_db_files_input(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 4) {
        return {{}, {}};
    }
    const std::uint32_t length = static_cast<std::uint32_t>(input[0]) | (static_cast<std::uint32_t>(input[1]) << 8) |
                                 (static_cast<std::uint32_t>(input[2]) << 16) |
                                 (static_cast<std::uint32_t>(input[3]) << 24);
    const auto rest = input.subspan(4);
    const std::size_t index_length = length < rest.size() ? length : rest.size();
    return {rest.first(index_length), rest.subspan(index_length)};
}

std::vector<std::uint8_t> join_db_files_input(std::span<const std::uint8_t> index, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> input(4 + index.size() + data.size());
    const auto length = static_cast<std::uint32_t>(index.size());
    for (std::size_t i = 0; i < 4; ++i) {
        input[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    std::ranges::copy(index, input.begin() + 4);
    std::ranges::copy(data, input.begin() + 4 + static_cast<std::ptrdiff_t>(index.size()));
    return input;
}

input_outcome_t process_db_files_input(std::span<const std::uint8_t> input) {
    const auto files = split_db_files_input(input);
    try {
        const db::no_feature_flags_t any_features(true);
        db::read::db_root_base_t<any_root_key_t> root(db::db_metadata_file_open(any_features, files.index),
                                                      map_bytes(files.data));
        const std::uint64_t size = files.data.size();
        for (const auto& [parent, streams] : root.tables().streams) {
            for (const auto& [key, id] : streams) {
                db::read::db_l1_index_iterator chunks(*root.data(), root.l0_entries(id));
                std::vector<db::read::l1_index_entry_t> entries;
                while (chunks.next_chunk(entries)) {
                    for (const auto& entry : entries) {
                        const auto bytes = root.read(entry.offset, entry.size);
                        // The offset is tested first so that size - entry.offset cannot wrap
                        // around. With 100 bytes of data, offset 90 and size 20 fail because 20 >
                        // 10.
                        if (entry.offset >= size || bytes.size() != entry.size || entry.size > size - entry.offset) {
                            throw std::logic_error("a record outside data.db was handed out");
                        }
                    }
                }
            }
        }
        for (const auto& [id, items] : root.tables().chunk_references) {
            for (const auto& item : items) {
                const auto bytes = root.read(item.chunk.offset, item.chunk.size);
                // Here just the length is compared; the item's offset is not checked against the
                // size of the data.
                if (bytes.size() != item.chunk.size) {
                    throw std::logic_error("an item of the wrong length was handed out");
                }
            }
        }
        return input_outcome_t::accepted;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
