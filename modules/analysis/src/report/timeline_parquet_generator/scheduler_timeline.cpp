/*
 * Exports the scheduler events of machine 0 as Parquet tables: one for reason names, one for
 * context switches and one for thread exits. The entry point writes the reason table first, then
 * looks up the scheduler directory and its one stream, and walks that stream in sorted order. Each
 * payload is decoded into a flat record whose context_switch flag picks the sink that gets the
 * row. Columns are addressed by index, so the appends in the loop depend on the field order of the
 * two schema functions. Cancellation gives false, while bad payloads and streams of several
 * machines end in an assertion failure.
 */
#include "analysis/report/timeline_parquet_generator/scheduler_timeline.h"

#include <array>
#include <string_view>

#include "core/assertion.h"
#include "core/codec/packed_int.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet_type_t = ::corlith::parquet::column_type_t;
using utils::check_status_or_throw_codec_exception;

namespace {

constexpr std::uint64_t root_directory_id = 0;
constexpr std::uint64_t scheduler_directory_key = 12;

// The position is the number stored in the reason column of the switch table, so reordering the
// names would relabel exported rows: 2 has to stay wait_io.
constexpr std::array<std::string_view, 7> reason_names{"scheduled", "contention", "wait_io", "wait_event",
                                                       "stopped",   "exited",     "idle"};

void write_reason_table(const fs::path& directory) {
    utils::column_builder_t reasons(parquet_type_t::uint32);
    utils::column_builder_t names(parquet_type_t::utf8);
    for (std::uint32_t reason = 0; reason < reason_names.size(); ++reason) {
        check_status_or_throw_codec_exception(reasons.append_uint32(reason), "append scheduler reason");
        check_status_or_throw_codec_exception(names.append_utf8(reason_names[reason]), "append scheduler reason name");
    }
    // Arrays pair with the schema fields by position, so numbers come before names here and below.
    std::vector<std::shared_ptr<const utils::column_array_t>> arrays{utils::finish_arrow_array(reasons),
                                                                     utils::finish_arrow_array(names)};
    auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"reason", parquet_type_t::uint32, false},
        {"name", parquet_type_t::utf8, false},
    });
    utils::write_arrow_table_to_parquet(directory / "scheduler_reason_metadata.parquet", std::move(schema),
                                        std::move(arrays));
}

// The field order fixes the builder indexes used while exporting: timestamp is 0, utid is 3 and
// reason is 4.
std::shared_ptr<const utils::parquet_schema_t> context_switch_schema() {
    return std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"timestamp", parquet_type_t::int64, false},
        {"sequence", parquet_type_t::uint64, false},
        {"cpu", parquet_type_t::uint32, false},
        {"utid", parquet_type_t::uint64, false},
        {"reason", parquet_type_t::uint32, false},
    });
}

// Without a cpu column the utid moves to builder index 2, against 3 for switches.
std::shared_ptr<const utils::parquet_schema_t> thread_exit_schema() {
    return std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"timestamp", parquet_type_t::int64, false},
        {"sequence", parquet_type_t::uint64, false},
        {"utid", parquet_type_t::uint64, false},
    });
}

}  // namespace

// Tag 0 is followed by cpu, utid and reason, tag 1 by a utid alone. Bytes after the last value are
// ignored: {1, 5, 99} gives an exit of thread 5. A value cut short fails while unpacking.
scheduler_record_t decode_scheduler_record(std::span<const std::uint8_t> bytes) {
    // An empty payload has no tag: refused like an unknown one.
    if (bytes.empty() || bytes[0] > 1) {
        CORLITH_FAIL("Invalid index for tag list");
    }
    scheduler_record_t record;
    std::span<const std::uint8_t> rest = bytes.subspan(1);
    if (bytes[0] == 0) {
        record.context_switch = true;
        // Values have variable width, so the length of each one tells where the next begins. In
        // {0, 1, 2} cpu is 1 and utid is 2, which leaves no byte for the reason, and the decoding
        // fails.
        const auto cpu = unpack_signed_varint32(rest);
        rest = rest.subspan(cpu.length);
        const auto utid = unpack_signed_varint(rest);
        rest = rest.subspan(utid.length);
        const auto reason = unpack_signed_varint32(rest);
        record.cpu = cpu.value;
        // The cast keeps the bit pattern: a stored -1 becomes 18446744073709551615.
        record.utid = static_cast<std::uint64_t>(utid.value);
        record.reason = reason.value;
    } else {
        record.utid = static_cast<std::uint64_t>(unpack_signed_varint(rest).value);
    }
    return record;
}

// Returns false for cancellation alone; a database without scheduler events of machine 0 still
// counts as success. Failures leave as exceptions.
bool generate_scheduler_timeline(const fs::path& directory, const cam_database_reader_t& database,
                                 const cancellation_predicate_t& cancellation) {
    if (cancellation.is_set()) {
        return false;
    }
    // Written ahead of the lookups, so the table exists even when there is no stream to export or
    // the machine check below fails.
    write_reason_table(directory);

    const std::optional<std::uint64_t> scheduler = database.find_directory(root_directory_id, scheduler_directory_key);
    if (!scheduler) {
        return true;
    }
    const auto streams = utils::db_child_stream_keys(database, *scheduler);
    CORLITH_CHECK(streams.keys != nullptr);
    // The count is tested before the key: streams of machines 0 and 1 fail, whereas a single
    // stream of machine 1 is skipped quietly by the next test.
    if (streams.keys->size() > 1) {
        CORLITH_FAIL("scheduler timeline parquet generation supports only vm0 streams");
    }
    if (streams.keys->empty() || *streams.keys->begin() != 0) {
        return true;
    }
    // Key 0 was just seen among the child streams, which is what allows the dereference.
    const std::uint64_t stream = *database.find_stream(*scheduler, 0);
    auto reader = ::corlith::db::read::open_sorted_stream_reader(database, stream);

    // Both sinks are opened before the first record is read, so an empty stream still yields two
    // files with columns and no rows.
    utils::parquet_row_batch_sink switches(directory / "scheduler_context_switch.parquet", context_switch_schema(), {},
                                           "Failed to close scheduler context switch parquet writer: ");
    utils::parquet_row_batch_sink exits(directory / "scheduler_thread_exit.parquet", thread_exit_schema(), {},
                                        "Failed to close scheduler thread exit parquet writer: ");
    for (; reader.valid(); reader.advance()) {
        const auto& entry = reader.entry();
        // Decoding precedes the cancellation test, so a malformed record throws even after
        // cancellation was requested.
        const scheduler_record_t record = decode_scheduler_record(reader.bytes());
        if (cancellation.is_set()) {
            // Both sinks are closed as they go, with the rows so far.
            return false;
        }
        if (record.context_switch) {
            check_status_or_throw_codec_exception(switches.builder(0).append_int64(entry.timestamp),
                                                  "append scheduler timestamp");
            check_status_or_throw_codec_exception(switches.builder(1).append_uint64(entry.sequence),
                                                  "append scheduler sequence");
            check_status_or_throw_codec_exception(switches.builder(2).append_uint32(record.cpu), "append scheduler cpu");
            check_status_or_throw_codec_exception(switches.builder(3).append_uint64(record.utid),
                                                  "append scheduler utid");
            check_status_or_throw_codec_exception(switches.builder(4).append_uint32(record.reason),
                                                  "append scheduler reason");
            // Reported once all five columns have their value, so the columns are equally long at
            // this point.
            switches.row_appended();
        } else {
            check_status_or_throw_codec_exception(exits.builder(0).append_int64(entry.timestamp),
                                                  "append scheduler thread exit timestamp");
            check_status_or_throw_codec_exception(exits.builder(1).append_uint64(entry.sequence),
                                                  "append scheduler thread exit sequence");
            check_status_or_throw_codec_exception(exits.builder(2).append_uint64(record.utid),
                                                  "append scheduler thread exit utid");
            exits.row_appended();
        }
    }
    utils::close_parquet_writer(switches);
    utils::close_parquet_writer(exits);
    return true;
}

}  // namespace corlith::analysis::report
