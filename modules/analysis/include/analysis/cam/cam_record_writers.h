#pragma once

// Writers of single CAM report-stream records shared by the trackers: a
// track definition (metadata token 2) and a plain CAM job (kind 0).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam {

/// Writes the definition of `track` under `parent_track` (`cam_invalid_uid`
/// for a track at the top of its view) into the report stream of `writer`:
/// its uid, its parent's uid and its name. A body that does not fit its
/// reservation is "unexpected short write".
template <typename Writer>
void write_track_definition(Writer& writer, cam_track_uid_t track, cam_track_uid_t parent_track,
                            std::string_view name) {
    constexpr auto token = static_cast<std::uint64_t>(report::cam_metadata_token_t::track_definition);
    (void)writer.write_metadata_item(token, name.size() + 20, [&](std::span<std::uint8_t> out) {
        out = ::corlith::db::codec::pack_signed_varint_u32(out, track);
        out = ::corlith::db::codec::pack_signed_varint_u32(out, parent_track);
        return ::corlith::db::codec::pack_string(out, name);
    });
}

/// Writes a plain CAM job (the text and the list are taken over and released
/// after the write, also when it fails).
template <typename Writer>
void write_cam_job(Writer& writer, std::int64_t start, std::int64_t end, cam_job_uid_t job, cam_track_uid_t track,
                   std::uint32_t name_id, std::string&& detail_text, cam_job_uid_t primary_dependency,
                   std::vector<cam_job_uid_t>&& dependencies, std::uint32_t colour) {
    cam_plain_job_t details{name_id, std::move(detail_text), primary_dependency, std::move(dependencies), colour};
    writer.write_job_record(start, end, job, track, std::move(details));
}

}  // namespace corlith::analysis::cam
