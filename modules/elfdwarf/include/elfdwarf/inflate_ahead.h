#pragma once

// Compressed debug sections inflated ahead of the image extraction. A
// capture's database is generated before its images are extracted, and that
// mostly keeps one core busy; meanwhile the compressed DWARF sections of the
// files the extraction is going to read (the capture's images and debug
// files, a system debug file found by build id) can be inflated on cores of
// their own. The extraction takes an inflated section only when the
// compressed bytes it reads equal, byte for byte, those that were inflated
// here (with the same section name, byte order and word size); anything else
// it inflates as it always does. What it takes is therefore exactly what it
// would have inflated, whatever happened to the files in between.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/capture_directory.h"

namespace corlith::elfdwarf {

/// Inflates the compressed debug sections that image reading inflates first
/// (units, abbreviations, strings, lines, ranges, locations) of the files
/// that `files` lists, on a few threads of its own (the list too is made on
/// one of them), the largest sections first. A file that cannot be read or
/// parsed is passed over. A section is queued only when both its inflated
/// size and its compressed bytes (a copy of which is kept to compare with)
/// are at most `section_limit`, and each of the two kinds of bytes stays at
/// most `total_limit` over all. What the extraction has not taken is freed
/// when this object goes, which first stops and joins its threads (a
/// section being inflated is finished, nothing more is started).
class sections_inflated_ahead_t {
public:
    static constexpr std::uint64_t default_section_limit = std::uint64_t{128} << 20;
    static constexpr std::uint64_t default_total_limit = std::uint64_t{256} << 20;

    /// `threads` 0: a quarter of the cores, at least one and at most three.
    using file_list_t = std::function<std::vector<std::filesystem::path>()>;

    explicit sections_inflated_ahead_t(file_list_t files, std::size_t threads = 0,
                                       std::uint64_t section_limit = default_section_limit,
                                       std::uint64_t total_limit = default_total_limit);
    ~sections_inflated_ahead_t();
    sections_inflated_ahead_t(const sections_inflated_ahead_t&) = delete;
    sections_inflated_ahead_t& operator=(const sections_inflated_ahead_t&) = delete;

    /// Waits until every section of the files has been inflated, taken or
    /// passed over.
    void wait() const;
    /// The sections inflated here that image reading took so far.
    [[nodiscard]] std::size_t taken() const;
    /// The sections found in the files and queued (whether inflated yet or
    /// not); complete once wait() returned.
    [[nodiscard]] std::size_t queued() const;

    struct state_t;

private:
    std::shared_ptr<state_t> state_;
    std::vector<std::thread> threads_;
};

/// The files whose sections the extraction of `capture`'s images reads: the
/// regular files directly in its images and debug files directories, and,
/// for each image with a build id, the debug file named after it under
/// ".build-id" in each of `search_directories` that holds one (what a
/// search copies into the capture). Each file once, largest first.
[[nodiscard]] std::vector<std::filesystem::path> files_read_by_extraction(
    const analysis::capture_directory_t& capture, const std::vector<std::filesystem::path>& search_directories);

}  // namespace corlith::elfdwarf
