#pragma once

// The image processing driver: walks the images of a capture, reuses stored
// metadata that still matches its image, and otherwise extracts it anew into
// a staging directory that is put in place only when every file is written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/reached_image_offsets.h"
#include "core/capture_directory.h"
#include "elfdwarf/image_file.h"
#include "elfdwarf/image_progress.h"

namespace corlith::elfdwarf {

/// One image that the driver processed.
class processed_image_t final : public analysis::processed_image_t {
public:
    processed_image_t(std::string image_name, std::string entry_name, std::filesystem::path image_path,
                      std::filesystem::path debug_path, bool regenerated)
        : image_name(std::move(image_name)),
          entry_name(std::move(entry_name)),
          image_path(std::move(image_path)),
          debug_path(std::move(debug_path)),
          regenerated(regenerated) {}

    std::string image_name;
    std::string entry_name;
    std::filesystem::path image_path;
    /// Empty without a debug file.
    std::filesystem::path debug_path;
    /// False when the stored metadata was kept.
    bool regenerated = false;
};

/// File name to path of the regular, non-empty files directly inside
/// `images_directory`, by name; empty when it is not a directory.
[[nodiscard]] std::map<std::string, std::filesystem::path> list_image_candidates(
    const std::filesystem::path& images_directory);

/// The candidates whose names are in `image_names`.
[[nodiscard]] std::map<std::string, std::filesystem::path> filter_image_candidates(
    std::map<std::string, std::filesystem::path> candidates, const std::set<std::string>& image_names);

/// The record, among a capture's debug files, of the folder an image search
/// found the image named `image_name` in: the folder's absolute path, which
/// the extraction also looks in for the image's split units.
[[nodiscard]] std::filesystem::path found_folder_record(const std::filesystem::path& debug_files_directory,
                                                        const std::string& image_name);

/// The folder `found_folder_record` holds, or none when there is no record,
/// it is no regular file (a link is not followed), it is too large for a
/// path or what it holds is not an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> read_found_folder(const std::filesystem::path& debug_files_directory,
                                                                     const std::string& image_name);

/// The most bytes the record of a capture's searched directories is read up to.
inline constexpr std::size_t searched_directories_record_limit = std::size_t{1} << 20;

/// The text of the record, among `debug_files_directory`'s files, of the
/// directories the last image search of the capture looked in (one absolute
/// path a line); empty when there is no record, it is no regular file (a link
/// is not followed), it holds a NUL or is larger than
/// searched_directories_record_limit.
[[nodiscard]] std::string read_searched_directories_record(const std::filesystem::path& debug_files_directory);

/// What the processing of one capture's images shares.
struct image_processing_context_t {
    std::filesystem::path capture_root;
    std::filesystem::path images_directory;
    std::filesystem::path debug_files_directory;
    bool parse_debug_contexts = true;
    bool bare_metal_capture = false;
    image_progress_state_t& progress;
    analysis::processed_images_t processed;
    /// The offsets the capture reaches in each image, when known: only the
    /// functions holding one are walked in full (see
    /// `reached_offsets_of`). Null: every function of every image.
    const analysis::images::reached_image_offsets_t* reached = nullptr;
    /// When set, told the bytes of code an image's extraction walks in full
    /// once that is known, which is only when the walk is restricted to the
    /// functions the capture reaches; at most once per image.
    std::function<void(std::uint64_t walked_code_bytes)> walk_known{};
};

/// Processes one image record (parsed or not) with its optional debug file
/// record. False tells the caller to stop the whole run (cancellation).
bool process_image(image_processing_context_t& context, const std::string& image_name, const image_file_t& image,
                   const std::optional<mapped_image_file_t>& debug_image, const std::function<bool()>& cancellation);

/// What the extraction of one image from `files` (the image, then its debug
/// file) is estimated to hold at its peak, from the sizes of the sections it
/// reads: the files' bytes (mapped), what their compressed sections inflate
/// to, and a multiple of the bytes of code, symbol tables and DWARF, plus a
/// fixed part. A file that is no ELF counts twice its size; one that cannot
/// be read, nothing.
[[nodiscard]] std::uint64_t estimated_extraction_bytes(const std::vector<std::filesystem::path>& files);

/// The estimate above, with the bytes of code it counts walked in full.
struct extraction_estimate_t {
    std::uint64_t bytes = 0;
    std::uint64_t code_bytes = 0;
    /// The estimate of an extraction that walks `walked_code_bytes` of the
    /// code in full (the functions the capture reaches) and leaves the rest
    /// unread: the share of the code not walked comes off.
    [[nodiscard]] std::uint64_t when_walking(std::uint64_t walked_code_bytes) const;
};
[[nodiscard]] extraction_estimate_t estimate_extraction(const std::vector<std::filesystem::path>& files);

/// The estimates (`estimated_extraction_bytes`) of the images extracted at
/// once stay within this many bytes; an image whose estimate alone is more
/// is extracted while no other is. An image whose walk turns out to be
/// restricted to the functions the capture reaches is counted, from then
/// on, at the estimate of that walk (`when_walking`). What the extraction
/// holds is thus bounded by the larger of this budget and the largest
/// image's estimate, however many images the capture has. It holds the two
/// largest libraries a system commonly has, LLVM's and clang's, extracted
/// side by side.
inline constexpr std::uint64_t default_extraction_memory_budget = std::uint64_t{640} << 20;

/// What the process holds resident now, in bytes (of any kind: heap, the
/// allocator's free pages it has not handed back, mapped files, stacks); 0
/// where that cannot be read.
[[nodiscard]] std::uint64_t resident_bytes();

/// The budget of an extraction that starts while the process holds
/// `resident` bytes: what is held already and the estimates of the images
/// extracted at once stay within `bound` together. The extraction keeps a
/// quarter of `bound` however much is held, so that it still makes
/// progress with a few images at once.
[[nodiscard]] std::uint64_t extraction_budget_beside(std::uint64_t resident,
                                                     std::uint64_t bound = default_extraction_memory_budget);

/// Processes the named images of the capture; nothing when the run stopped
/// early. An image, package or debug file that cannot be read or mapped is
/// reported through the monitor's messages and only its image is left out.
/// Up to `concurrent_images` images are processed at once (0: one per core,
/// at most 8), and only as many as `memory_budget` holds (0: the default
/// budget above, less what the process holds when the extraction starts:
/// `extraction_budget_beside`); the monitor hears the same labels,
/// percentages and messages in the same order, and the same files are
/// written, as with one at a time. `cancellation` is asked by one thread at a time.
/// `reached` restricts the walk of each image's functions (see the context).
[[nodiscard]] std::optional<analysis::processed_images_t> process_capture_images(
    const analysis::capture_directory_t& capture, const std::set<std::string>& image_names, bool parse_debug_contexts,
    bool bare_metal_capture, image_progress_state_t& progress, const std::function<bool()>& cancellation,
    std::size_t concurrent_images = 0, const analysis::images::reached_image_offsets_t* reached = nullptr,
    std::uint64_t memory_budget = 0);

/// What a capture's database tells of the image offsets its samples reach,
/// or none (every function is needed).
using reached_offsets_source_t =
    std::function<std::optional<analysis::images::reached_image_offsets_t>(const analysis::capture_directory_t&)>;

/// The image processor of the capture services: the first flag is
/// `parse_debug_contexts`, the second `bare_metal_capture`. With `reached`,
/// each capture's images are walked only where it says the samples reach.
[[nodiscard]] analysis::image_processor_t make_image_processor(reached_offsets_source_t reached = {});

}  // namespace corlith::elfdwarf
