/*
 * Writes four tables as Parquet files through one shared base class. The base keeps the schema,
 * one builder per column, the output file and the table writer; each derived class supplies a file
 * name and its columns. An append method puts one value into every builder and then calls
 * row_appended, which writes a batch once enough rows are pending. The owner must call close at
 * the end, as that writes the remaining rows, closes the writer and publishes the file.
 */
#include "analysis/report/parquet/parquet_writers.h"

#include <cstdio>
#include <utility>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet::column_type_t;

namespace {

void check(const parquet::status_t& status, const std::string& step) {
    utils::check_status_or_throw_codec_exception(status, step);
}

// The status comes from an append that has already run; the column number only picks the name for
// the error text. It must match the builder used in the same statement, or a failure would name
// the wrong column.
void append(const parquet::status_t& status, const utils::parquet_schema_t& schema, std::size_t column) {
    check(status, "appending " + schema[column].name);
}

}  // namespace

// The whole 32-bit code must match to get a name, high byte included: 0x1B0000FF is "blue", but
// 0x000000FF falls through and becomes "0xFF".
std::string cam_colour_name(std::uint32_t code) {
    switch (code) {
        case 0x00000000U:
            return "cycle";
        case 0x01000000U:
            return "template_1";
        case 0x02000000U:
            return "template_2";
        case 0x03000000U:
            return "template_3";
        case 0x04000000U:
            return "template_4";
        case 0x1B000000U:
            return "black";
        case 0x1B0000FFU:
            return "blue";
        case 0x1B00FF00U:
            return "green";
        case 0x1B00FFFFU:
            return "cyan";
        case 0x1B555555U:
            return "dkgray";
        case 0x1BBBBBBBU:
            return "ltgray";
        case 0x1BFF0000U:
            return "red";
        case 0x1BFF00FFU:
            return "purple";
        case 0x1BFFFF00U:
            return "yellow";
        case 0x1BFFFFFFU:
            return "white";
        case 0xFF00FF00U:
            return "success_colour";
        case 0xFFD0D0D0U:
            return "default_colour";
        case 0xFFFF0000U:
            return "warning_colour";
        case 0xFFFF7F00U:
            return "alt_warning_colour";
        default:
            break;
    }
    // Unnamed codes become upper-case hex without leading zeros, so 0x000012AB gives "0x12AB".
    // Bits cleared by the mask are lost, so different codes can give the same text. The buffer has
    // room for the prefix, eight digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", code & 0x00FFFFFFU);
    return text;
}

parquet_cam_table_writer_t::parquet_cam_table_writer_t(const fs::path& path, utils::parquet_schema_t columns)
    : schema_(std::make_shared<const utils::parquet_schema_t>(std::move(columns))) {
    // Builders are created in schema order, so one index serves the schema, the builders and the
    // finished arrays.
    for (const auto& field : *schema_) {
        builders_.emplace_back(field.type);
    }
    const utils::parquet_schema_t* schema = schema_.get();
    CORLITH_CHECK(schema != nullptr);
    parquet::writer_properties_t properties;
    // The row group length is the same constant that makes row_appended write a batch; change both
    // together.
    properties.row_group_length = cam_parquet_batch_rows;
    // The output has to exist before the table writer, which is opened on top of it. Either step
    // throws on failure, and then no object exists and the destructor does not run.
    output_ = utils::unwrap_shared_result_or_throw(parquet::output_file_t::create(path), "open parquet output");
    const parquet::output_file_t* output = output_.get();
    CORLITH_CHECK(output != nullptr);
    writer_ = utils::unwrap_unique_result_or_throw(parquet::table_writer_t::open(output_, *schema_, properties),
                                                   "open parquet writer");
    const parquet::table_writer_t* writer = writer_.get();
    CORLITH_CHECK(writer != nullptr);
}

// Only warns. A writer that is still set means that close was not called or threw before its
// reset; pending rows are not written here and the output is not published here.
parquet_cam_table_writer_t::~parquet_cam_table_writer_t() {
    if (writer_ != nullptr) {
        CORLITH_LOG(warn) << "Parquet file writer hasn't been closed";
    }
}

// Call this once per row, after every column has received its value, since it may hand all the
// builders over at once. The row is already counted when the batch is written: the call that finds
// 8191 makes it 8192 and writes.
void parquet_cam_table_writer_t::row_appended() {
    // Checked against the count before the increment: 8192 pending rows.
    if (pending_rows_++ >= cam_parquet_batch_rows - 1) {
        write_pending_rows();
    }
}

void parquet_cam_table_writer_t::write_pending_rows() {
    const parquet::table_writer_t* writer = writer_.get();
    CORLITH_CHECK(writer != nullptr);
    // Nothing pending means no batch, for example when close follows directly after a full batch
    // or when the table has no rows.
    if (pending_rows_ == 0) {
        return;
    }
    std::vector<std::shared_ptr<const utils::column_array_t>> arrays;
    arrays.reserve(builders_.size());
    for (std::size_t i = 0; i < builders_.size(); ++i) {
        // The same builders collect the next batch, so finish is relied on to hand over the values
        // and leave the builder ready for new ones.
        auto finished = builders_[i].finish();
        check(finished.status(), "finalizing " + (*schema_)[i].name);
        arrays.push_back(finished.take());
    }
    // All arrays go in with one row count, so every column must hold exactly that many values. The
    // flush runs only if the append worked, and the check below reports whichever of the two
    // failed.
    parquet::status_t written = utils::append_arrays(*writer_, arrays, static_cast<std::uint64_t>(pending_rows_));
    if (written.is_ok()) {
        written = writer_->flush();
    }
    check(written, "writing parquet table");
    // Reached only after a successful write; on an exception the count keeps its value.
    pending_rows_ = 0;
}

// The order matters: the remaining rows need an open writer, and the writer must be closed before
// the output it writes to is published. It can be called once, because a second call finds no
// writer and fails the check in write_pending_rows.
void parquet_cam_table_writer_t::close() {
    write_pending_rows();
    const parquet::table_writer_t* writer = writer_.get();
    CORLITH_CHECK(writer != nullptr);
    check(writer_->close(), "close parquet writer");
    // From here on the destructor stays silent, even if publishing below throws.
    writer_.reset();
    const parquet::output_file_t* output = output_.get();
    CORLITH_CHECK(output != nullptr);
    check(output_->publish(), "close file output");
    output_.reset();
}

// ---------------------------------------------------------------------------

parquet_cam_view_def_writer_t::parquet_cam_view_def_writer_t(const fs::path& output_directory)
    : parquet_cam_table_writer_t(output_directory / "pw_cam_view_definitions.parquet",
                                 {{"view_uid", column_type_t::uint32, false},
                                  {"process_utid", column_type_t::uint64, false},
                                  {"name", column_type_t::utf8, false}}) {}

// The column numbers follow the order of the schema given in the constructor, so a column added
// there needs an append here at the same position. If an append fails, the exception leaves before
// row_appended and the row is not counted.
void parquet_cam_view_def_writer_t::append_view_row(std::uint32_t view_uid, std::uint64_t process_utid,
                                                    std::string_view name) {
    append(column(0).append_uint32(view_uid), schema(), 0);
    append(column(1).append_uint64(process_utid), schema(), 1);
    append(column(2).append_utf8(name), schema(), 2);
    row_appended();
}

parquet_cam_track_def_writer_t::parquet_cam_track_def_writer_t(const fs::path& output_directory)
    : parquet_cam_table_writer_t(output_directory / "pw_cam_track_definitions.parquet",
                                 {{"view_uid", column_type_t::uint32, false},
                                  {"parent_track", column_type_t::uint32, true},
                                  {"track_uid", column_type_t::uint32, false},
                                  {"name", column_type_t::utf8, false}}) {}

void parquet_cam_track_def_writer_t::append_track_row(std::uint32_t view_uid, std::optional<std::uint32_t> parent_track,
                                                      std::uint32_t track_uid, std::string_view name) {
    append(column(0).append_uint32(view_uid), schema(), 0);
    // A track without a parent is stored as null, which keeps it apart from a parent numbered 0.
    // Exactly one branch runs, so the column still gets one value for the row.
    append(parent_track ? column(1).append_uint32(*parent_track) : column(1).append_null(), schema(), 1);
    append(column(2).append_uint32(track_uid), schema(), 2);
    append(column(3).append_utf8(name), schema(), 3);
    row_appended();
}

parquet_cam_job_writer_t::parquet_cam_job_writer_t(const fs::path& output_directory)
    : parquet_cam_table_writer_t(output_directory / "pw_cam_jobs.parquet",
                                 {{"global_job_uid", column_type_t::uint64, false},
                                  {"view_uid", column_type_t::uint32, false},
                                  {"track", column_type_t::uint32, false},
                                  {"job", column_type_t::uint32, false},
                                  {"timestamp", column_type_t::uint64, false},
                                  {"duration", column_type_t::uint64, false},
                                  {"colour", column_type_t::utf8, false},
                                  {"name", column_type_t::utf8, false},
                                  {"detail_text", column_type_t::utf8, false}}) {}

// Nine values go in for nine schema columns, and several neighbours share a type, so swapped
// arguments would not be caught by the compiler.
void parquet_cam_job_writer_t::append_job_row(std::uint64_t global_job_uid, std::uint32_t view_uid,
                                              std::uint32_t track, std::uint32_t job, std::uint64_t timestamp,
                                              std::uint64_t duration, std::uint32_t colour, std::string_view name,
                                              std::string_view detail_text) {
    append(column(0).append_uint64(global_job_uid), schema(), 0);
    append(column(1).append_uint32(view_uid), schema(), 1);
    append(column(2).append_uint32(track), schema(), 2);
    append(column(3).append_uint32(job), schema(), 3);
    append(column(4).append_uint64(timestamp), schema(), 4);
    append(column(5).append_uint64(duration), schema(), 5);
    // The colour is stored as text and not as a number: 0x1BFF0000 is written as "red".
    append(column(6).append_utf8(cam_colour_name(colour)), schema(), 6);
    append(column(7).append_utf8(name), schema(), 7);
    append(column(8).append_utf8(detail_text), schema(), 8);
    row_appended();
}

parquet_cam_dependencies_writer_t::parquet_cam_dependencies_writer_t(const fs::path& output_directory)
    : parquet_cam_table_writer_t(output_directory / "pw_cam_job_dependencies.parquet",
                                 {{"global_job_uid", column_type_t::uint64, false},
                                  {"view_uid", column_type_t::uint32, false},
                                  {"job", column_type_t::uint32, false},
                                  {"primary_dependency", column_type_t::uint32, true},
                                  {"dependencies", column_type_t::uint32_list, false}}) {}

// Writes one row per job however many dependencies it has: for 3 and 5 the last column gets the
// single list value [3, 5]. The primary dependency has its own nullable column and is not added to
// the list here.
void parquet_cam_dependencies_writer_t::append_dependencies_row(std::uint64_t global_job_uid, std::uint32_t view_uid,
                                                                std::uint32_t job,
                                                                std::optional<std::uint32_t> primary_dependency,
                                                                std::span<const std::uint32_t> dependencies) {
    append(column(0).append_uint64(global_job_uid), schema(), 0);
    append(column(1).append_uint32(view_uid), schema(), 1);
    append(column(2).append_uint32(job), schema(), 2);
    append(primary_dependency ? column(3).append_uint32(*primary_dependency) : column(3).append_null(), schema(), 3);
    // One list element; an empty sequence is an empty list, never a null.
    check(column(4).append_uint32_list(dependencies), "appending dependencies list");
    row_appended();
}

}  // namespace corlith::analysis::report
