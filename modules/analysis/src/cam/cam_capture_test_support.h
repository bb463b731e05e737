#pragma once

// Analysis databases with CAM data as the converter writes them: CAM
// streams under root key 6 through the converter's timeline streams, the
// render-stage stream of a machine under root key 15 through its
// render-stage writer, and the statistics items of a machine's GPU-layers
// timeline under root key 14.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/capture_services.h"
#include "analysis/db/write/process/external_timeline_streams.h"
#include "core/mapped_file.h"
#include "db/read/db_metadata_file.h"
#include "db/write/db_structure_base.h"
#include "jubrelformat/db/perfetto_trace_event_streams.h"
#include "modules/analysis/src/cam/cam_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::cam::testing {

namespace timeline = ::corlith::analysis::db::write;

using analysis_root_t =
    ::corlith::db::write::db_root_base_t<std::uint64_t, ::corlith::db::write::single_threaded_writer_strategy_t>;
using analysis_stream_t = analysis_root_t::stream_type;
using cam_streams_t = timeline::external_timeline_streams<analysis_root_t::directory_type, analysis_stream_t>;
using render_stage_streams_t = ::corlith::jubrelformat::db::perfetto_trace_event_streams_t<analysis_stream_t>;

/// Writes one analysis database; `close` finishes it.
class cam_database_writer_t {
public:
    /// `database_flags` are the feature bits written into the header.
    cam_database_writer_t(const std::filesystem::path& index, const std::filesystem::path& data,
                          const ::corlith::db::db_feature_flags_t& database_flags = flags)
        : root_(analysis_root_t::create(database_flags, ::corlith::db::testing::open_sink(index),
                                        ::corlith::db::testing::open_sink(data))) {}

    /// The streams of CAM stream instance `scope` of `view` on `vm`
    /// (instances are numbered 1, 2, ... per machine in order of first use).
    timeline::view_streams<analysis_stream_t>& cam_stream(vm_uid_t vm, std::uint32_t view, std::int64_t scope = -1) {
        auto& machine = machines_[static_cast<std::uint64_t>(vm)];
        if (!machine) {
            machine = std::make_unique<cam_streams_t>(root_, vm);
        }
        return machine->streams_for({view, scope});
    }
    /// A definition record (timestamp -1).
    void definition(vm_uid_t vm, std::uint32_t view, timeline::timeline_record record, std::int64_t scope = -1) {
        auto& s = cam_stream(vm, view, scope);
        timeline::write_timeline_record(*s.definitions, s.definitions_sequence, -1, std::move(record));
    }
    /// A record of the jobs stream.
    void event(vm_uid_t vm, std::uint32_t view, std::int64_t timestamp, timeline::timeline_record record,
               std::int64_t scope = -1) {
        auto& s = cam_stream(vm, view, scope);
        timeline::write_timeline_record(*s.events, s.events_sequence, timestamp, std::move(record));
    }
    /// Writes `record` to `stream` and indexes it twice under the same
    /// timestamp, sequence and place, in two index chunks (one chunk with
    /// equal entries is refused by the chunk decoder itself). Job ends of
    /// job `filler` fill the first chunk until the writer flushes it.
    static void twice(analysis_stream_t& stream, std::uint64_t& sequence, std::int64_t timestamp,
                      const timeline::timeline_record& record, std::uint32_t filler) {
        std::int64_t t = timestamp;
        while (stream.pending_count() + 1 < ::corlith::db::write::l1_early_flush_entry_count) {
            timeline::write_timeline_record(stream, sequence, t, timeline::timeline_job_stop{filler});
            t += 20000;
        }
        auto& buffer = stream.buffer();
        const auto bytes = buffer.allocate({}, timeline::detail::timeline_record_max_size(record));
        auto rest = ::corlith::db::codec::pack(bytes, static_cast<std::uint8_t>(record.index()));
        rest = timeline::detail::pack_timeline_fields(rest, record);
        const auto location = buffer.commit(rest.size());
        stream.append(t, sequence, location);
        CORLITH_CHECK(stream.pending_count() == 0);
        stream.append(t, sequence, location);
        ++sequence;
    }

    render_stage_streams_t& render_stages(vm_uid_t vm) {
        auto& streams = render_stages_[static_cast<std::uint64_t>(vm)];
        if (!streams) {
            streams = std::make_unique<render_stage_streams_t>(root_, vm);
        }
        return *streams;
    }

    /// The GPU-layers timeline stream of `vm`: timeline records as entries,
    /// statistics blobs as metadata items.
    analysis_stream_t& gpulayers_stream(vm_uid_t vm) {
        auto& stream = gpulayers_[static_cast<std::uint64_t>(vm)];
        if (!stream) {
            stream = root_->add_directory(gpulayers_timeline_metadata_key).open_stream(static_cast<std::uint64_t>(vm));
        }
        return *stream;
    }
    /// A metadata item of the GPU-layers timeline stream of `vm`.
    void gpulayers_item(vm_uid_t vm, std::uint64_t token, const bytes_t& bytes) {
        (void)gpulayers_stream(vm).write_tagged_record(token, bytes);
    }
    /// A statistics item {stream id, data id, session uid, data, format}.
    static bytes_t stats_item(std::uint64_t stream_id, std::uint64_t data_id, std::uint64_t session,
                              const bytes_t& data, std::uint32_t format) {
        field_encoder_t e;
        e.u64(stream_id).u64(data_id).u64(session).bytes(data).u32(format);
        return e.done();
    }

    [[nodiscard]] analysis_root_t& root() { return *root_; }

    void close() {
        for (auto& [vm, machine] : machines_) {
            machine->close();
        }
        for (auto& [vm, streams] : render_stages_) {
            streams->close();
        }
        for (auto& [vm, stream] : gpulayers_) {
            stream->close();
        }
        root_->close();
    }

    static inline const ::corlith::db::no_feature_flags_t flags{true};

private:
    std::shared_ptr<analysis_root_t> root_;
    std::map<std::uint64_t, std::unique_ptr<cam_streams_t>> machines_;
    std::map<std::uint64_t, std::unique_ptr<render_stage_streams_t>> render_stages_;
    std::map<std::uint64_t, std::shared_ptr<analysis_stream_t>> gpulayers_;
};

/// The analysis database at (`index`, `data`) opened as report generation
/// reads it.
inline capture_database_view_t open_capture_view(const std::filesystem::path& index,
                                                 const std::filesystem::path& data) {
    capture_database_view_t view;
    view.data_file = mapped_file_open(data, CORLITH_SOURCE_LOCATION);
    const mapped_file_t index_file = mapped_file_open(index, CORLITH_SOURCE_LOCATION);
    view.metadata = ::corlith::db::db_metadata_file_open(cam_database_writer_t::flags, index_file.contents());
    if (const auto root = view.metadata.directories.find(::corlith::db::db_root_directory_id);
        root != view.metadata.directories.end()) {
        for (const auto& [key, id] : root->second) {
            view.root_keys.insert(static_cast<std::uint32_t>(key));
        }
    }
    return view;
}

/// A render stage on queue `queue` with `tags`.
inline ::corlith::jubrelformat::pass_two::timeline_hw_event_t render_stage(std::uint64_t duration,
                                                                          std::uint64_t queue,
                                                                          std::uint64_t event_id,
                                                                          std::vector<std::string> tags = {}) {
    ::corlith::jubrelformat::pass_two::timeline_hw_event_t event;
    event.duration = duration;
    event.queue_track_uid = queue;
    event.submission_id = 1;
    event.sequence_id = 0;
    event.event_id = event_id;
    event.labels = std::move(tags);
    return event;
}

}  // namespace corlith::analysis::cam::testing
