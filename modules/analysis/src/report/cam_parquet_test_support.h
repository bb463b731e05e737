/*
 * Builds CAM records byte by byte, stores them in an analysis database and reads the exported
 * tables back as texts. The record functions return encoded bytes that tests either decode
 * directly or put into a cam_directory_fixture_t, which write_cam_database turns into nested
 * directories and streams. After the export, sorted_file_names and table_rows show what was
 * written. The header uses gtest's EXPECT_TRUE, so it has to be included where gtest already is.
 */
#pragma once

// CAM stream records as the capture converter stores them in the CAM
// directory of an analysis database (track before job in whole jobs and job
// starts), an analysis database with CAM streams, and reading the CAM tables
// back with DuckDB.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "db/codec/codec.h"
#include "db/write/db_structure_base.h"
#include "parquet/table_writer.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::report::test {

using record_bytes_t = std::vector<std::uint8_t>;

// Appends the fields of one record after its kind byte. The bytes hold no field names or tags, so
// the order of the calls is the layout and has to match the decoder.
class record_builder_t {
public:
    explicit record_builder_t(std::uint8_t kind) { bytes_.push_back(kind); }

    record_builder_t& integer(std::int64_t value) {
        std::uint8_t scratch[16];
        const auto rest = ::corlith::db::codec::pack_signed_varint(std::span<std::uint8_t>(scratch), value);
        // pack_signed_varint returns the unused rest of the buffer, so the packed length is the
        // difference: a rest of 14 bytes means 2 were written.
        bytes_.insert(bytes_.end(), scratch, scratch + (sizeof scratch - rest.size()));
        return *this;
    }
    // Widens before packing, so 0xFFFFFFFF is stored as 4294967295 and not as -1.
    record_builder_t& u32(std::uint32_t value) { return integer(value); }
    record_builder_t& text(const std::string& value) {
        // The length in bytes comes first, so an empty text is just the length 0 and a text may
        // contain any byte.
        integer(static_cast<std::int64_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    record_builder_t& uids(const std::vector<std::uint32_t>& values) {
        // The count precedes the values; an empty list is a count of 0.
        integer(static_cast<std::int64_t>(values.size()));
        for (const std::uint32_t v : values) {
            u32(v);
        }
        return *this;
    }
    [[nodiscard]] record_bytes_t bytes() const { return bytes_; }

private:
    record_bytes_t bytes_;
};

inline record_bytes_t view_record(std::uint32_t view, std::int64_t utid, const std::string& name) {
    // Kind 0. Later records of the stream carry no view and take the one given here.
    return record_builder_t(0).u32(view).integer(utid).text(name).bytes();
}
inline record_bytes_t track_record(std::uint32_t parent, std::uint32_t track, const std::string& name) {
    // Kind 1. The parent comes before the track's own number, and both are plain numbers that are
    // easy to swap.
    return record_builder_t(1).u32(parent).u32(track).text(name).bytes();
}
inline record_bytes_t job_record(std::uint32_t track, std::uint32_t job, std::int64_t duration, std::uint32_t colour,
                                 std::uint32_t primary, const std::vector<std::uint32_t>& dependencies,
                                 const std::string& name, const std::string& detail) {
    // Kind 2, the only one with a duration: a whole job needs no stop. The primary dependency is
    // stored apart from the list and needn't occur in it.
    return record_builder_t(2)
        .u32(track)
        .u32(job)
        .integer(duration)
        .u32(colour)
        .u32(primary)
        .uids(dependencies)
        .text(name)
        .text(detail)
        .bytes();
}
inline record_bytes_t start_record(std::uint32_t track, std::uint32_t job, std::uint32_t colour,
                                   const std::string& name, const std::string& detail) {
    // Kind 3 has neither duration nor dependencies; those come from the stop's timestamp and a
    // dependency record.
    return record_builder_t(3).u32(track).u32(job).u32(colour).text(name).text(detail).bytes();
}
inline record_bytes_t stop_record(std::uint32_t job) {
    // Kind 4 names only the job, so it can be matched only within its own stream.
    return record_builder_t(4).u32(job).bytes();
}
inline record_bytes_t dependencies_record(std::uint32_t job, std::uint32_t primary,
                                          const std::vector<std::uint32_t>& dependencies) {
    return record_builder_t(5).u32(job).u32(primary).uids(dependencies).bytes();
}

/// One record of a view stream and its index timestamp.
struct timed_record_t {
    // Passed to write_record beside the bytes, since the record itself holds no time.
    std::int64_t timestamp = 0;
    record_bytes_t bytes;
};

/// The two view streams of one CAM stream (either may be absent).
struct cam_stream_fixture_t {
    // No value means that the part isn't created at all, while an empty vector creates it without
    // records. The export treats the two differently.
    std::optional<std::vector<timed_record_t>> definitions;
    std::optional<std::vector<timed_record_t>> jobs;
};

/// virtual machine → stream counter → its streams.
using cam_directory_fixture_t = std::map<std::uint64_t, std::map<std::uint64_t, cam_stream_fixture_t>>;

using capture_root_t = ::corlith::db::write::db_root_base_t<std::uint64_t, ::corlith::db::write::single_threaded_writer_strategy_t>;

/// Writes an analysis database at `index` and `data`; with `cam` absent it
/// has no CAM directory (only a directory of key 12).
inline void write_cam_database(const std::filesystem::path& index, const std::filesystem::path& data,
                               const std::optional<cam_directory_fixture_t>& cam,
                               const ::corlith::db::db_feature_flags_t& flags = ::corlith::db::no_feature_flags_t(true)) {
    auto root = capture_root_t::create(flags, ::corlith::db::testing::open_sink(index), ::corlith::db::testing::open_sink(data));
    if (cam) {
        auto cam_directory = root->add_directory(cam::cam_root_directory_key);
        for (const auto& [vm, streams] : *cam) {
            auto vm_directory = cam_directory.add_directory(vm);
            for (const auto& [counter, stream] : streams) {
                auto stream_directory = vm_directory.add_directory(counter);
                // Runs on across both parts of a stream: with two definitions numbered 0 and 1,
                // the first job gets 2.
                std::uint64_t sequence = 0;
                // The number in each pair is the key of the part within the stream's directory: 0
                // for definitions, 1 for jobs.
                for (const auto& [kind, records] : {std::pair{0, &stream.definitions}, std::pair{1, &stream.jobs}}) {
                    if (!records->has_value()) {
                        continue;
                    }
                    auto out = stream_directory.open_stream(static_cast<std::uint64_t>(kind));
                    for (const auto& record : **records) {
                        out->write_record(record.timestamp, sequence++, {}, record.bytes);
                    }
                    // Reached for an empty vector too, so a part without records still exists in
                    // the database.
                    out->close();
                }
            }
        }
    } else {
        (void)root->add_directory(12);
    }
    root->close();
}

/// The names of the entries of `directory`, sorted.
inline std::vector<std::string> sorted_file_names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    // Throws when the directory is missing, so an empty result means an existing, empty directory.
    // Other leftovers would be listed as well.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator's order is unspecified, so only the sorted names can be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

/// The four CAM tables, sorted by name.
inline const std::vector<std::string> all_cam_files = {
    "pw_cam_job_dependencies.parquet", "pw_cam_jobs.parquet", "pw_cam_track_definitions.parquet",
    "pw_cam_view_definitions.parquet"};

/// The rows of `file` in `directory` as texts, ordered as written.
inline std::vector<std::vector<std::optional<std::string>>> table_rows(const std::filesystem::path& path,
                                                                       const std::string& columns = "*") {
    // The columns go into the query as they are, while the path is quoted as a literal. There is
    // no ORDER BY, so the row order rests on DuckDB keeping the order of the file.
    auto result = parquet::query_text("SELECT " + columns + " FROM read_parquet(" +
                                      parquet::sql_string_literal(path.string()) + ")");
    EXPECT_TRUE(result.is_ok()) << result.status().text();
    // A failed query has already failed the test above; the empty result only lets the caller go
    // on.
    return result.is_ok() ? result.value().rows : std::vector<std::vector<std::optional<std::string>>>{};
}

}  // namespace corlith::analysis::report::test
