/*
 * Turns the bytes of one CAM stream record into the matching alternative of a variant. The first
 * byte is the tag that selects the record type; the fields then come from the same reader in a
 * fixed order, each read moving its position on. Bytes left after the last field are ignored.
 */
#include "analysis/cam/cam_input_streams.h"

#include "analysis/cam/cam_record_reader.h"

namespace corlith::analysis::cam {
namespace {

std::vector<cam_job_uid_t> read_uid_list(cam_record_reader_t& reader) {
    // Every element takes at least one byte.
    const std::size_t n = reader.count(1);
    std::vector<cam_job_uid_t> result;
    // A count of zero is valid and gives an empty list.
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        result.push_back(reader.u32());
    }
    return result;
}

}  // namespace

cam_stream_record_t decode_cam_stream_record(std::span<const std::uint8_t> bytes) {
    cam_record_reader_t reader(bytes);
    switch (reader.byte()) {
        case 0: {
            cam_view_definition_record_t record;
            record.view_uid = reader.u32();
            record.process_utid = reader.i64();
            record.name = reader.text_view();
            return record;
        }
        case 1: {
            cam_track_definition_record_t record;
            // The parent comes first here, whereas decode_track for the metadata reads the track's
            // own uid first. Both are 32-bit integers, so swapping them would still decode and
            // would only give a wrong tree.
            record.parent_track = reader.u32();
            record.track_uid = reader.u32();
            record.name = reader.text_view();
            return record;
        }
        case 2: {
            cam_complete_job_record_t record;
            record.track = reader.u32();
            record.job = reader.u32();
            record.duration = reader.i64();
            record.colour = reader.u32();
            record.primary_dependency = reader.u32();
            record.dependencies = read_uid_list(reader);
            record.name = reader.text_view();
            record.detail_text = reader.text_view();
            return record;
        }
        case 3: {
            cam_job_start_record_t record;
            record.track = reader.u32();
            record.job = reader.u32();
            record.colour = reader.u32();
            record.name = reader.text_view();
            record.detail_text = reader.text_view();
            return record;
        }
        case 4:
            return cam_job_end_record_t{reader.u32()};
        case 5: {
            cam_job_dependencies_record_t record;
            record.job = reader.u32();
            record.primary_dependency = reader.u32();
            record.dependencies = read_uid_list(reader);
            return record;
        }
        default:
            // A record carries no size or type apart from its tag, so with an unknown tag there is
            // no way to interpret the rest.
            CORLITH_FAIL("Invalid index for tag list");
    }
}

}  // namespace corlith::analysis::cam
