#pragma once

// The numbered data files of a capture, mapped read-only on first use.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>

#include "core/cancellation_predicate.h"
#include "core/codec/codec_exception.h"
#include "core/mapped_file.h"
#include "core/progress/progress_monitor.h"
#include "jubrelformat/state/frame_address.h"

namespace corlith::jubrelformat::capture {

/// The numbered data files of a capture ("0000000000", "0000000001", ...),
/// each mapped read-only on first use and kept mapped while the set lives,
/// so that data can be referred to by frame address without copying. Not
/// thread-safe.
class data_mapping_set_t {
public:
    explicit data_mapping_set_t(std::filesystem::path capture_directory);
    data_mapping_set_t(const data_mapping_set_t&) = delete;
    data_mapping_set_t& operator=(const data_mapping_set_t&) = delete;

    /// Whether data file `file_index` is a regular file that is not empty.
    /// Failures of the file-system query other than absence are raised.
    [[nodiscard]] bool exists(std::uint32_t file_index) const;
    [[nodiscard]] std::filesystem::path data_file_path(std::uint32_t file_index) const;
    /// The data files counted from 0 up to the first one that does not exist.
    [[nodiscard]] std::uint32_t count_data_files() const;

    /// The whole contents of a data file, mapped on the first call and the
    /// same bytes on every later one. A file that `exists` rejects raises
    /// assertion_failure_t.
    [[nodiscard]] std::span<const std::uint8_t> file_mapping(std::uint32_t file_index);
    /// `length` bytes at `offset` of a data file; a range outside the file
    /// raises assertion_failure_t.
    [[nodiscard]] std::span<const std::uint8_t> data_mapping_subspan(std::uint32_t file_index, std::uint64_t offset,
                                                                     std::uint64_t length);

    /// Lets every page of a mapped data file leave the process's memory: for
    /// a reading that is done with the file until it starts over. The bytes
    /// stay mapped and are read from the file again when reached, so spans
    /// handed out before stay valid.
    void release(std::uint32_t file_index);

    /// For a reading that is done with every byte before `offset` of data
    /// file `file_index` and with every file before that one: their pages
    /// leave memory as above, once they make up `release_step` bytes or a
    /// whole file (so that a walk calls on the system once every so many
    /// bytes, not once a frame).
    void release_before(std::uint32_t file_index, std::uint64_t offset);

    static constexpr std::uint64_t release_step = std::uint64_t{1} << 20U;

    /// The offset of a data file before which its pages were let go last;
    /// 0 for a file not mapped or released whole to be read again.
    [[nodiscard]] std::uint64_t released_before(std::uint32_t file_index) const;

private:
    struct mapping_t {
        mapped_file_t file;
        /// The pages before this offset were let go.
        std::uint64_t released = 0;
    };

    /// Lets the pages of `entry` from where the last release ended up to
    /// `until` go.
    static void release_up_to(mapping_t& entry, std::uint64_t until);

    mapping_t& open_mapping(std::uint32_t file_index);

    std::filesystem::path directory_;
    std::unordered_map<std::uint32_t, mapping_t> mappings_;
};

/// What the first pass hands every frame to.
template <typename D>
concept pass_one_frame_decoder = requires(D& decoder, const state::frame_address& address,
                                          std::span<const std::uint8_t> payload) {
    decoder.decode_frame(address, payload);
};

namespace detail {
[[noreturn]] void throw_frame_length_too_large();
}  // namespace detail

/// Walks the frames of one data file (each a 32-bit little-endian length and
/// that many payload bytes) and hands every non-empty frame to `decoder`.
/// Reports progress as (bytes handled, file size) and checks `cancellation`
/// after every frame; returns false when it stopped for it. A frame longer
/// than the rest of the file raises codec_exception_t code 2 before any of it
/// is handed on. Up to 3 trailing bytes are ignored.
template <pass_one_frame_decoder Decoder, typename Step>
bool scan_data_file_frames(Decoder& decoder, progress_monitor_t<Step>& progress,
                           const cancellation_predicate_t& cancellation, std::uint32_t file_index,
                           std::span<const std::uint8_t> contents) {
    const std::uint64_t file_size = contents.size();
    std::uint64_t handled = 0;
    std::uint64_t remaining = file_size;
    while (remaining >= 4) {
        const std::uint8_t* p = contents.data() + handled;
        const std::uint32_t length = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
                                     (static_cast<std::uint32_t>(p[2]) << 16U) |
                                     (static_cast<std::uint32_t>(p[3]) << 24U);
        remaining -= 4;
        if (length > remaining) {
            detail::throw_frame_length_too_large();
        }
        if (length != 0) {
            decoder.decode_frame(state::frame_address{file_index, handled + 4, length},
                                 contents.subspan(static_cast<std::size_t>(handled + 4), length));
        }
        remaining -= length;
        handled += static_cast<std::uint64_t>(length) + 4;
        progress.update_step_progress(handled, file_size);
        if (cancellation.is_set()) {
            return false;
        }
    }
    return !cancellation.is_set();
}

}  // namespace corlith::jubrelformat::capture
