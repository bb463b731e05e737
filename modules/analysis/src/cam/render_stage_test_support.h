/*
 * Gives tests a live report stream and then the records that really ended up in it. SetUp opens
 * the stream, the test writes through `writer_`, and finish() closes it and loads the stored items
 * and jobs into memory. Until finish() has run, `items_` and `jobs_` are empty, so tracks() and
 * model() have nothing to work on.
 */
#pragma once

// A CAM report stream written into a temporary report database and read back
// through the database reader, the metadata decoder and the record reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_record_reader.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/report_db/report_database.h"
#include "cam_test_support.h"
#include "core/filesystem_utils.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::cam::testing {

struct written_item_t {
    std::uint64_t token = 0;
    bytes_t bytes;
};

/// A track definition as it was written.
struct written_track_t {
    std::uint32_t uid = 0;
    std::uint32_t parent = 0;
    std::string name;

    friend bool operator==(const written_track_t&, const written_track_t&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the fields of
// a track and not its raw bytes.
inline void PrintTo(const written_track_t& track, std::ostream* out) {
    *out << "{" << track.uid << ", " << track.parent << ", \"" << track.name << "\"}";
}

/// A job record as it was written, with the fields of a plain job.
struct written_job_t {
    cam_job_uid_t job = 0;
    cam_track_uid_t track = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint8_t kind = 0;
    // From here on the fields are filled for kind 0 alone; for another kind they keep their
    // defaults.
    std::uint32_t name_id = 0;
    std::string detail_text;
    cam_job_uid_t primary_dependency = 0;
    std::vector<cam_job_uid_t> dependencies;
    std::uint32_t colour = 0;
};

class report_stream_fixture_t : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        cam_directory_ = root_->add_directory(report_db::report_root_type_key_t::cam).id();
        writer_ = make_cam_report_stream_writer(root_, cam_directory_, 0);
        // Kept in the fixture because finish() needs it to find the stream again in the reopened
        // database.
        stream_id_ = writer_->stream_id();
    }

    /// Finishes the stream and the database and reads everything back.
    void finish() {
        // The order matters: the writer finishes its stream, the database is closed, and only then
        // are the files opened for reading. The results are appended, so call this once per test.
        writer_->finish();
        root_->close();
        const auto reader = report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        for (const auto& item : reader.items(stream_id_)) {
            const auto bytes = reader.read(item.chunk.offset, item.chunk.size);
            // Copied, because the reader these bytes come from ends with this function.
            items_.push_back({item.value, bytes_t(bytes.begin(), bytes.end())});
        }
        for (auto records = ::corlith::db::read::open_sorted_stream_reader(reader, stream_id_); records.valid();
             records.advance()) {
            jobs_.push_back(decode_job(records.bytes()));
        }
    }

    /// The track definitions in the order written.
    [[nodiscard]] std::vector<written_track_t> tracks() const {
        std::vector<written_track_t> result;
        for (const auto& item : items_) {
            if (item.token == static_cast<std::uint64_t>(report::cam_metadata_token_t::track_definition)) {
                cam_record_reader_t reader(item.bytes);
                written_track_t track;
                track.uid = reader.u32();
                track.parent = reader.u32();
                track.name = reader.text();
                // A definition is exactly uid, parent and name; a field added by the writer would
                // be noticed here.
                EXPECT_TRUE(reader.empty());
                result.push_back(track);
            }
        }
        return result;
    }

    /// Every item through the report's metadata decoder, which files its
    /// warnings into `decode_warnings_`.
    [[nodiscard]] std::optional<report::cam_stream_metadata_t> model() {
        // One context serves all items in stored order, so a later item can build on an earlier
        // one. The result stays empty if no item sets it.
        report::cam_metadata_decode_context_t context{std::nullopt, decode_warnings_};
        for (const auto& item : items_) {
            report::decode_cam_metadata_item(item.token, item.bytes, context);
        }
        return context.result;
    }

    static written_job_t decode_job(std::span<const std::uint8_t> bytes) {
        cam_record_reader_t reader(bytes);
        written_job_t job;
        job.job = reader.u32();
        job.track = reader.u32();
        job.start = reader.i64();
        job.end = reader.i64();
        job.kind = reader.byte();
        // The five fields above are read for any kind, but the rest of the layout is known here
        // for kind 0 alone. Other kinds return early with their remaining bytes unread, which is
        // why the check for leftovers sits inside this branch.
        if (job.kind == 0) {
            job.name_id = reader.u32();
            job.detail_text = reader.text();
            job.primary_dependency = reader.u32();
            const std::size_t n = reader.count(1);
            for (std::size_t i = 0; i < n; ++i) {
                job.dependencies.push_back(reader.u32());
            }
            job.colour = reader.u32();
            EXPECT_TRUE(reader.empty());
        }
        return job;
    }

    // Declared first and so destroyed last: members go in reverse order, which releases the writer
    // and the database before their directory.
    temporary_directory_t dir_ = create_temporary_directory("lumetra-cam-render-stage-%%%%-%%%%-%%%%");
    std::shared_ptr<report_db::report_db_writer_t> root_;
    std::uint64_t cam_directory_ = 0;
    std::unique_ptr<cam_report_stream_writer_t> writer_;
    std::uint64_t stream_id_ = 0;
    images::warning_tracker_t warnings_;
    // Separate from `warnings_`, so that what is reported on reading back does not mix with what a
    // test collects while writing.
    images::warning_tracker_t decode_warnings_;
    std::vector<written_item_t> items_;
    std::vector<written_job_t> jobs_;
};

}  // namespace corlith::analysis::cam::testing
