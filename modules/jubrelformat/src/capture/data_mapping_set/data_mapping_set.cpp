/*
 * Maps the numbered data files of one capture directory on demand and hands out views of their
 * bytes. open_mapping opens a file on first use and keeps it in mappings_, so later requests for
 * the same index share one mapping. The release functions let pages go while the entry stays
 * mapped, and each entry's released mark records how far that has got. Callers are expected to ask
 * exists or count_data_files first, since mapping a missing or empty file is an assertion failure.
 */
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/assertion.h"

namespace corlith::jubrelformat::capture {

namespace detail {
void throw_frame_length_too_large() {
    throw codec_exception_t(codec_error_code_t::input_too_short, "Data frame length is larger than remaining frame size");
}
}  // namespace detail

data_mapping_set_t::data_mapping_set_t(std::filesystem::path capture_directory)
    : directory_(std::move(capture_directory)) {
    mappings_.max_load_factor(1.0F);
    // At least 8 buckets with a load factor of 1 leave room for eight mapped files before the
    // table has to grow.
    mappings_.rehash(8);
}

// Index 7 gives "0000000007". The largest 32-bit index has exactly ten digits, so the name and its
// terminator fit in the 16 bytes.
std::filesystem::path data_mapping_set_t::data_file_path(std::uint32_t file_index) const {
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), "%010u", static_cast<unsigned>(file_index));
    return directory_ / name.data();
}

bool data_mapping_set_t::exists(std::uint32_t file_index) const {
    const std::filesystem::path path = data_file_path(file_index);
    // The throwing forms: a missing file is an answer, other failures are not.
    const std::filesystem::file_status status = std::filesystem::status(path);
    // An empty file or a directory counts as absent. The type is tested first because file_size
    // would throw for a missing file.
    return std::filesystem::is_regular_file(status) && std::filesystem::file_size(path) != 0;
}

// Counts from 0 up to the first gap: with files 0 and 2 present the result is 1.
std::uint32_t data_mapping_set_t::count_data_files() const {
    std::uint32_t count = 0;
    while (exists(count)) {
        ++count;
    }
    return count;
}

data_mapping_set_t::mapping_t& data_mapping_set_t::open_mapping(std::uint32_t file_index) {
    if (const auto found = mappings_.find(file_index); found != mappings_.end()) {
        return found->second;
    }
    // Checked before the insertion below, so a bad index adds no entry to mappings_.
    if (!exists(file_index)) {
        CORLITH_FAIL("invalid file index given, exists should be called first");
    }
    mapping_t& entry = mappings_[file_index];
    entry.file = mapped_file_open(data_file_path(file_index), CORLITH_SOURCE_LOCATION);
    if (!entry.file.is_open()) {
        CORLITH_FAIL("failed to open jubrel data file");
    }
    return entry;
}

std::span<const std::uint8_t> data_mapping_set_t::file_mapping(std::uint32_t file_index) {
    return mapped_file_contents(open_mapping(file_index).file);
}

std::span<const std::uint8_t> data_mapping_set_t::data_mapping_subspan(std::uint32_t file_index, std::uint64_t offset,
                                                                       std::uint64_t length) {
    mapping_t& entry = open_mapping(file_index);
    const std::span<const std::uint8_t> mapping = mapped_file_contents(entry.file);
    // Must come first, as it keeps the subtraction below from wrapping. An offset equal to the
    // size passes, but then only length 0 does.
    if (!(offset <= mapping.size())) {
        CORLITH_FAIL("offset <= mapping.size()");
    }
    // Compared without the sum, which could wrap.
    if (!(length <= mapping.size() - offset)) {
        CORLITH_FAIL("(offset + length) <= mapping.size()");
    }
    return mapping.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

void data_mapping_set_t::release(std::uint32_t file_index) {
    const auto found = mappings_.find(file_index);
    if (found == mappings_.end()) {
        return;
    }
    mapping_t& entry = found->second;
    entry.file.release(0, entry.file.size());
    // Back to 0 so that a walk starting over can release its pages step by step again; with the
    // old mark, release_up_to would skip everything below it.
    entry.released = 0;
}

std::uint64_t data_mapping_set_t::released_before(std::uint32_t file_index) const {
    const auto found = mappings_.find(file_index);
    return found == mappings_.end() ? 0 : found->second.released;
}

// Releases only what lies between the mark and until, cut to the file size: with the mark at 100
// and until at 300, that is 200 bytes from 100. The mark never moves back here.
void data_mapping_set_t::release_up_to(mapping_t& entry, std::uint64_t until) {
    until = std::min<std::uint64_t>(until, entry.file.size());
    if (until > entry.released) {
        entry.file.release(static_cast<std::size_t>(entry.released), static_cast<std::size_t>(until - entry.released));
        entry.released = until;
    }
}

// Expects files to be walked in index order: lower indexes are finished, file_index is done up to
// offset, and higher ones are untouched.
void data_mapping_set_t::release_before(std::uint32_t file_index, std::uint64_t offset) {
    for (auto& [index, entry] : mappings_) {
        if (index < file_index) {
            // Done with the whole file: every page goes, also any read
            // again after an earlier release.
            if (entry.released < entry.file.size()) {
                entry.file.release(0, entry.file.size());
                // With the mark at the file size, later calls skip this file.
                entry.released = entry.file.size();
            }
        }
        else if (index == file_index && offset >= entry.released + release_step) {
            // Reached only once release_step bytes have gathered past the mark, so frequent calls
            // with small advances cost little.
            release_up_to(entry, offset);
        }
    }
}

}  // namespace corlith::jubrelformat::capture
