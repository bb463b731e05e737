/*
 * Decodes packed activity records and writes their raw rows to parquet, along with a separate
 * table that maps state names to numbers. Decoding consumes the caller's span field by field, so
 * the order of reads is the wire format. The row writer puts values in schema order and ends the
 * row after the last column, with a null standing in for a missing state.
 */
#include "analysis/report/timeline_parquet_generator/raw_activity_files.h"

#include <string>

#include "core/assertion.h"
#include "core/codec/packed_int.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet_type_t = ::corlith::parquet::column_type_t;
using utils::check_status_or_throw_codec_exception;

// Expects a tag byte, then state, device and thread as packed integers, then a value for tag 0.
// The span is the caller's own and is left just past the record.
activity_record_t decode_activity_record(std::span<const std::uint8_t>& bytes) {
    if (bytes.empty()) {
        CORLITH_FAIL("failed to unpack value; chunk too short");
    }
    activity_record_t record;
    record.kind = bytes[0];
    if (record.kind > 1) {
        CORLITH_FAIL("Invalid index for tag list");
    }
    bytes = bytes.subspan(1);
    // Takes one integer off the front and moves the span by the length it occupied, so calls
    // cannot be reordered.
    const auto next = [&bytes]<typename T>() {
        const auto field = unpack_int<T>(bytes);
        bytes = bytes.subspan(field.length);
        return field.value;
    };
    record.state = next.template operator()<std::uint32_t>();
    record.device_no = next.template operator()<std::uint32_t>();
    record.thread = next.template operator()<std::uint64_t>();
    if (record.kind == 0) {
        // Read whole whatever its width; the timeline does not use it.
        record.value = next.template operator()<std::uint64_t>();
    }
    return record;
}

namespace {

std::shared_ptr<const utils::parquet_schema_t> raw_activity_schema() {
    // Built on the first call and shared by later ones.
    static const auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"timestamp", parquet_type_t::int64, false},
        {"sequence", parquet_type_t::uint64, false},
        {"device_no", parquet_type_t::uint32, false},
        {"thread", parquet_type_t::uint32, false},
        {"state_enum", parquet_type_t::uint32, true},
    });
    return schema;
}

}  // namespace

raw_activity_parquet_writer_t::raw_activity_parquet_writer_t(const fs::path& path)
    : file_(path, *raw_activity_schema(), "Failed to close raw activity parquet writer: ") {}

void raw_activity_parquet_writer_t::append(const raw_activity_row_t& row) {
    // Converted before any column takes a value, so that a refused thread
    // leaves the row unstarted.
    const std::uint32_t thread = utils::to_parquet_thread_id(row.thread);
    file_.int64(row.timestamp);
    file_.uint64(row.sequence);
    file_.uint32(row.device_no);
    file_.uint32(thread);
    // The last column is the nullable one; skipping it would leave the row one value short at
    // end_row.
    if (row.state_enum) {
        file_.uint32(*row.state_enum);
    } else {
        file_.null();
    }
    file_.end_row();
}

void raw_activity_parquet_writer_t::close() { file_.close(); }

// Gives a relative path: keys 3 and 12 make
// key_type=3/series_id=12/activity_state_definitions.parquet.
fs::path activity_state_definitions_path(std::int32_t root_key, std::int32_t series_key) {
    return fs::path("key_type=" + std::to_string(root_key)) / ("series_id=" + std::to_string(series_key)) /
           "activity_state_definitions.parquet";
}

// A state's number is its position in the vector, starting at 0, so reordering the vector changes
// what the numbers mean.
void write_activity_state_definitions(const fs::path& path, const std::vector<counter_activity_t>& states) {
    utils::column_builder_t names(parquet_type_t::utf8);
    utils::column_builder_t numbers(parquet_type_t::uint32);
    for (std::size_t i = 0; i < states.size(); ++i) {
        check_status_or_throw_codec_exception(names.append_utf8(states[i].name), "append activity state name");
        check_status_or_throw_codec_exception(numbers.append_uint32(static_cast<std::uint32_t>(i)),
                                              "append activity state enum");
    }
    // The arrays are matched to the schema by position: names first, numbers second.
    std::vector<std::shared_ptr<const utils::column_array_t>> arrays{utils::finish_arrow_array(names),
                                                                     utils::finish_arrow_array(numbers)};
    auto schema = std::make_shared<const utils::parquet_schema_t>(utils::parquet_schema_t{
        {"state_name", parquet_type_t::utf8, false},
        {"state_enum", parquet_type_t::uint32, false},
    });
    utils::write_arrow_table_to_parquet(path, std::move(schema), std::move(arrays));
}

}  // namespace corlith::analysis::report
