#pragma once

// What a conversion knew of the backtrace samples of a database when it
// wrote them, kept for the reader that gathers the image offsets the samples
// reach right after: that reader then takes the offsets of the call tree
// from memory rather than decoding the tree (and every sample) back from the
// file just written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "analysis/db/write/process/call_tree_builder.h"
#include "analysis/db/write/process/frame_offsets.h"

namespace corlith::analysis::db::write {

/// The backtrace samples of one virtual machine as written.
struct written_backtrace_samples_t {
    /// Every node of the call tree as written (ids 1, 2, 3 ...).
    std::vector<call_tree_node_t> nodes;
    /// The executable path id of every register value the samples hold
    /// within an executable (as written: -1 never).
    std::set<std::int64_t> register_path_ids;

    friend bool operator==(const written_backtrace_samples_t&, const written_backtrace_samples_t&) = default;
};

/// The offsets the written samples reach, gathered from them.
struct written_reached_offsets_t {
    /// The frame offsets of the call tree by executable path id (see
    /// `frame_offsets_by_path`).
    frame_offsets_by_path_t frame_offsets;
    /// As in `written_backtrace_samples_t`.
    std::set<std::int64_t> register_path_ids;

    friend bool operator==(const written_reached_offsets_t&, const written_reached_offsets_t&) = default;
};

/// The offsets `samples` reach, gathered in up to `parts` pieces at once
/// (0: as many as the machine's cores and the tree's size give).
[[nodiscard]] written_reached_offsets_t reached_offsets_of(const written_backtrace_samples_t& samples,
                                                           std::size_t parts = 0);

/// What tells one written file from another at one path: the file itself
/// (device and inode), its size and its modification time.
struct written_file_identity_t {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    friend bool operator==(const written_file_identity_t&, const written_file_identity_t&) = default;
};

/// The identity of the file at `path` (links followed), or none when it
/// cannot be read.
[[nodiscard]] std::optional<written_file_identity_t> written_file_identity(const std::filesystem::path& path);

/// Keeps `offsets` for the data file at `data_file`, which is the file of
/// identity `identity`: what the samples a conversion wrote into it reach.
/// One offer is kept at a time in the process; a new one replaces the one
/// before.
void offer_written_reached_offsets(const std::filesystem::path& data_file, const written_file_identity_t& identity,
                                   written_reached_offsets_t offsets);

/// As above, with the offsets still being gathered: `pending` gives them
/// (none when they could not be gathered). Taking the offer waits for them;
/// dropping it (discarded, replaced, or taken for a file that changed)
/// waits for the gathering to end where it is dropped.
void offer_written_reached_offsets(const std::filesystem::path& data_file, const written_file_identity_t& identity,
                                   std::future<std::optional<written_reached_offsets_t>> pending);

/// The offsets offered for `data_file`, when the file there is still the one
/// they were offered with; none otherwise. The offer for that path is gone
/// afterwards either way.
[[nodiscard]] std::optional<written_reached_offsets_t> take_written_reached_offsets(
    const std::filesystem::path& data_file);

/// Drops the offer for `data_file`, if one is kept.
void discard_written_reached_offsets(const std::filesystem::path& data_file);

}  // namespace corlith::analysis::db::write
