#pragma once

// One virtual machine's GPU render stages as one CAM report stream: the hw
// resources of its render-stage stream become tracks, every hw event one job
// on the track of its queue, and the frames the GPU-layers timeline left
// open are closed at the end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "analysis/cam/cam_stream_context.h"
#include "analysis/cam/render_stage_timeline.h"
#include "core/types/strong_ids.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis {
struct db_generation_result_t;
}  // namespace corlith::analysis

namespace corlith::analysis::cam {

/// One stream of a machine (root key 15 or 14): its metadata items in stream
/// order and a reader over its entries.
struct render_stage_source_t {
    /// Passed on untouched; may be null.
    const db_generation_result_t* analysis_context = nullptr;
    std::shared_ptr<const ::corlith::db::read::db_page_mmap_file_t> data;
    std::span<const ::corlith::db::chunk_reference_t> items;
    ::corlith::db::read::db_sorted_stream_reader_t reader;
};

/// The work-item handle of a timeline tag: "t", an optional "+", then at
/// least one decimal digit and nothing else, the value fitting 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_timeline_tag(std::string_view tag) noexcept;

/// Processes the render stages of `vm_uid` into a new report stream of
/// `context`. True when every entry was processed, false when the
/// cancellation flag stopped the work (the frames are then not flushed).
/// `make_timeline` makes the GPU-layers timeline of the source.
bool process_render_stage_source(cam_stream_context_t& context, vm_uid_t vm_uid, render_stage_source_t& source,
                                 std::optional<render_stage_source_t> gpulayers,
                                 const std::filesystem::path& source_path,
                                 const render_stage_timeline_factory_t& make_timeline);

}  // namespace corlith::analysis::cam
