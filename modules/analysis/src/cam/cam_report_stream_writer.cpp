/*
 * Writes the stream of one CAM view into the report: metadata items for the view and the job
 * names, and indexed records for the jobs. A job record is sized for the worst case, packed into
 * the stream's buffer, cut to its real length and then added to the index under its start time.
 * intern_job_name replaces names by small ids and writes each new name once. The stream is open
 * from construction until finish, which the destructor also runs; later writes throw.
 */
#include "analysis/cam/cam_report_stream_writer.h"

#include <exception>
#include <type_traits>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam {
namespace {

using namespace corlith::db::codec;

// The longest packed forms: seven bits to a byte make five bytes for 32 bits and ten for 64.
constexpr std::size_t u32_size = 5;
constexpr std::size_t u64_size = 10;
// Job, track, start, end and the kind byte: 5 + 5 + 10 + 10 + 1 = 31.
constexpr std::size_t header_size = u32_size + u32_size + u64_size + u64_size + 1;

// These values are the tokens decode_cam_metadata_item expects, so they have to change together
// with its enumeration.
constexpr std::uint64_t view_definition_token = 0;
constexpr std::uint64_t name_entry_token = 1;

// Keeps the 64 bits and packs them as signed, so values from 2^63 up become negative. The largest
// value, all bits set, is -1 and takes a single byte.
std::span<std::uint8_t> pack_u64(std::span<std::uint8_t> out, std::uint64_t value) {
    return pack_signed_varint(out, static_cast<std::int64_t>(value));
}

// An absent value still takes its flag byte.
std::size_t optional_size(bool present, std::size_t size) { return present ? 1 + size : 1; }

}  // namespace

// Upper bound for encode_job_record, which packs into a span of this size. A field added there has
// to be counted here as well. A plain job with a text of 6 bytes and 2 dependencies gives 31 + 5 +
// 16 + 5 + 10 + 10 + 5 = 82.
std::size_t job_record_max_size(const cam_job_details_t& details) {
    return header_size + std::visit(
                             [](const auto& d) -> std::size_t {
                                 using T = std::decay_t<decltype(d)>;
                                 if constexpr (std::is_same_v<T, cam_plain_job_t>) {
                                     return u32_size + (u64_size + d.detail_text.size()) + u32_size + u64_size +
                                            u32_size * d.dependencies.size() + u32_size;
                                 } else if constexpr (std::is_same_v<T, cam_timeline_job_t>) {
                                     return 2 * u64_size + u32_size;
                                 } else if constexpr (std::is_same_v<T, cam_frame_job_t>) {
                                     return u64_size;
                                 } else if constexpr (std::is_same_v<T, cam_data_graph_pipeline_job_t>) {
                                     return 3 * u64_size + (u64_size + d.text.size()) +
                                            (u64_size + d.first_bytes.size()) + (u64_size + d.second_bytes.size()) +
                                            optional_size(d.value_pair.has_value(), 2 * u64_size) +
                                            optional_size(d.value.has_value(), u64_size);
                                 } else {
                                     // Covers the submission job and the remaining kind with three
                                     // numbers. A new kind would land here too, and in the last
                                     // branch of the encoder, if its members fit.
                                     return 3 * u64_size;
                                 }
                             },
                             details);
}

// Each pack call returns the part of the span behind what it wrote, so the result is the unused
// tail and not the record.
std::span<std::uint8_t> encode_job_record(std::span<std::uint8_t> out, std::int64_t start, std::int64_t end,
                                          cam_job_uid_t job, cam_track_uid_t track, const cam_job_details_t& details) {
    out = pack_signed_varint_u32(out, job);
    out = pack_signed_varint_u32(out, track);
    out = pack_signed_varint(out, start);
    out = pack_signed_varint(out, end);
    // The position in the variant is the kind stored in the record. Reordering the alternatives
    // would therefore change the format.
    out = pack_byte(out, static_cast<std::uint8_t>(details.index()));
    return std::visit(
        [&](const auto& d) -> std::span<std::uint8_t> {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, cam_plain_job_t>) {
                out = pack_signed_varint_u32(out, d.name_id);
                out = pack_string(out, d.detail_text);
                out = pack_signed_varint_u32(out, d.primary_dependency);
                // The count goes in front of the list, since the colour follows and a reader could
                // not tell where the dependencies end.
                out = pack_signed_varint(out, static_cast<std::int64_t>(d.dependencies.size()));
                for (const cam_job_uid_t dependency : d.dependencies) {
                    out = pack_signed_varint_u32(out, dependency);
                }
                return pack_signed_varint_u32(out, d.colour);
            } else if constexpr (std::is_same_v<T, cam_timeline_job_t>) {
                out = pack_u64(out, d.work_item_uid);
                out = pack_u64(out, d.context_key_id);
                return pack_signed_varint_u32(out, d.primary_dependency);
            } else if constexpr (std::is_same_v<T, cam_frame_job_t>) {
                return pack_u64(out, d.frame_number);
            } else if constexpr (std::is_same_v<T, cam_submission_job_t>) {
                out = pack_u64(out, d.frame_number);
                out = pack_u64(out, d.submission_number);
                return pack_u64(out, d.submission_value);
            } else if constexpr (std::is_same_v<T, cam_data_graph_pipeline_job_t>) {
                out = pack_u64(out, d.first);
                out = pack_u64(out, d.second);
                out = pack_u64(out, d.third);
                out = pack_string(out, d.text);
                out = pack_byte_range(out, d.first_bytes);
                out = pack_byte_range(out, d.second_bytes);
                out = pack_optional_i64_pair(out, d.value_pair);
                return pack_optional_i64(out, d.value);
            } else {
                out = pack_u64(out, d.first);
                out = pack_u64(out, d.second);
                return pack_u64(out, d.third);
            }
        },
        details);
}

cam_report_stream_writer_t::cam_report_stream_writer_t(std::shared_ptr<root_t> root, std::uint64_t cam_directory_id,
                                                       cam_stream_counter_t number)
    : root_(std::move(root)) {
    CORLITH_CHECK(root_ != nullptr);
    stream_ = report_db::report_db_directory_t(root_, cam_directory_id).open_stream(number);
    // Kept apart from the stream because the destructor may need the id after finish has let go of
    // it.
    stream_id_ = stream_->id();
}

cam_report_stream_writer_t::~cam_report_stream_writer_t() {
    // An exception that leaves a destructor ends the program, so a failed close is only logged
    // here.
    try {
        finish();
    } catch (const std::exception& error) {
        CORLITH_LOG(error) << "Finishing CAM report stream " << stream_id_ << " failed: " << error.what();
    }
}

void cam_report_stream_writer_t::write_view_definition(std::uint32_t view_uid, std::uint64_t vm_uid,
                                                       std::string_view name, std::int64_t process_utid) {
    (void)write_metadata_item(view_definition_token, name.size() + 35, [&](std::span<std::uint8_t> out) {
        // Same field order as decode_view. The 35 bytes on top of the name are 5 for the view uid
        // and 10 each for the VM uid, the length of the name and the process.
        out = pack_signed_varint_u32(out, view_uid);
        out = pack_u64(out, vm_uid);
        out = pack_string(out, name);
        return pack_signed_varint(out, process_utid);
    });
}

void cam_report_stream_writer_t::write_job_record(std::int64_t start, std::int64_t end, cam_job_uid_t job,
                                                  cam_track_uid_t track, cam_job_details_t details) {
    // Taken before anything can fail, so a failed record leaves a gap and no number is used twice.
    const std::uint64_t sequence = next_sequence_++;
    // A variant without a value has no valid index to store as the kind, and std::visit would
    // throw on it.
    if (details.valueless_by_exception()) {
        CORLITH_FAIL("Invalid index for tag list");
    }
    const std::size_t max_size = job_record_max_size(details);
    auto& buffer = open_stream().buffer();
    // The true length is known only after packing, so the largest possible size is taken first and
    // the unused tail handed back by commit.
    const std::span<std::uint8_t> bytes = buffer.allocate({}, max_size);
    std::span<std::uint8_t> rest;
    try {
        rest = encode_job_record(bytes, start, end, job, track, details);
    } catch (...) {
        (void)buffer.commit(max_size);
        // The commit before this hands back the full size, so the allocation is closed with
        // nothing used and the buffer can take the next record.
        throw;
    }
    const db::write::record_location location = buffer.commit(rest.size());
    // Indexed only once the bytes are committed, so the index never points to a record that failed
    // to pack.
    open_stream().append(start, sequence, location);
}

void cam_report_stream_writer_t::write_time_index_block() { open_stream().flush_index(); }

report_db::report_db_stream_t& cam_report_stream_writer_t::open_stream() const {
    if (stream_ == nullptr) {
        db::write::detail::throw_stream_closed();
    }
    return *stream_;
}

void cam_report_stream_writer_t::finish() {
    if (stream_) {
        // Taken out of the member before closing. If close throws, the destructor's call of finish
        // finds no stream and does not close it a second time.
        auto stream = std::move(stream_);
        stream_.reset();
        stream->close();
    }
    // Released after the stream, which was opened through this root.
    root_.reset();
}

std::unique_ptr<cam_report_stream_writer_t> make_cam_report_stream_writer(
    const std::shared_ptr<report_db::report_db_writer_t>& root, std::uint64_t cam_directory_id,
    cam_stream_counter_t number) {
    return std::make_unique<cam_report_stream_writer_t>(root, cam_directory_id, number);
}

std::uint32_t intern_job_name(cam_job_name_table_t& table, std::string_view name) {
    const auto found = table.names.find(name);
    if (found != table.names.end()) {
        return found->second;
    }
    // The size before the insertion is the next free id, so ids run 0, 1, 2 without gaps as long
    // as nothing is removed. Interning "a", "b", "a" gives 0, 1, 0.
    const auto id = static_cast<std::uint32_t>(table.names.size());
    const bool inserted = table.names.emplace(std::string(name), id).second;
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
    (void)table.writer->write_metadata_item(name_entry_token, name.size() + 15, [&](std::span<std::uint8_t> out) {
        // Same field order as decode_name. The 15 bytes on top of the name are 5 for the id and 10
        // for the length. The entry is written before the id is returned, so it precedes the job
        // that uses it.
        out = pack_signed_varint_u32(out, id);
        return pack_string(out, name);
    });
    return id;
}

}  // namespace corlith::analysis::cam
