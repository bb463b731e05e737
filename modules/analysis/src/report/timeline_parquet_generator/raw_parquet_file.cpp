/*
 * Writes parquet rows by placing values directly in arrays lent by the table writer, a room of
 * rows at a time. take_room fetches the arrays, next_room commits the filled rows and fetches
 * again, and close commits the rest before publishing the output. The first failure is kept, the
 * writer and output are dropped unpublished, and later calls raise that failure again. Emptying
 * the column list on close or failure is what sends later values to the refusal path.
 */
#include "analysis/report/timeline_parquet_generator/raw_parquet_file.h"

#include <exception>
#include <utility>

#include "core/logging/log.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using parquet::column_type_t;

raw_parquet_file_t::raw_parquet_file_t(const fs::path& path, const utils::parquet_schema_t& schema,
                                       std::string close_failure_text)
    : path_(path), close_failure_text_(std::move(close_failure_text)) {
    const parquet::writer_properties_t properties;
    fs::create_directories(path.parent_path());
    output_ = utils::unwrap_shared_result_or_throw(parquet::output_file_t::create(path), "open parquet output");
    writer_ = utils::unwrap_unique_result_or_throw(parquet::table_writer_t::open(output_, schema, properties),
                                                   "open parquet writer");
    for (const parquet::column_spec_t& column : schema) {
        types_.push_back(column.type);
    }
    values_.resize(types_.size());
    // Needs types_ filled and values_ sized first, as it stores one pointer per column.
    take_room();
}

// Closes a file the caller left open, which can publish it. Failures are logged because an
// exception leaving a destructor ends the program; a file given up earlier is logged here too.
raw_parquet_file_t::~raw_parquet_file_t() {
    try {
        close();
    } catch (const std::exception& error) {
        CORLITH_LOG(error) << close_failure_text_ << error.what();
    }
}

void raw_parquet_file_t::take_room() {
    auto room = writer_->room_in_place();
    check_or_stop(room.status(), "write parquet row batch");
    room_ = room.value();
    row_ = 0;
    for (std::size_t c = 0; c < types_.size(); ++c) {
        // Only the types a value can be put in take an array.
        const column_type_t type = types_[c];
        if (type != column_type_t::int64 && type != column_type_t::uint64 && type != column_type_t::uint32) {
            values_[c] = nullptr;
            continue;
        }
        auto values = writer_->values_in_place(c, type);
        check_or_stop(values.status(), "write parquet row batch");
        values_[c] = values.value();
    }
}

void raw_parquet_file_t::next_room() {
    // row_ counts the rows filled in this room and must be committed before take_room resets it to
    // 0.
    check_or_stop(writer_->commit_in_place(row_), "write parquet row batch");
    take_room();
}

void raw_parquet_file_t::null() {
    // Also catches a closed or given-up file, whose types_ is empty. The type passed on is used
    // only while a column is still open, so int64 is a mere filler here.
    if (column_ >= types_.size()) [[unlikely]] {
        refuse(column_type_t::int64);
    }
    check_or_stop(writer_->null_in_place(column_, row_), "write parquet row batch");
    ++column_;
}

// Raises in every case. A live file is first given up with a reason, a failed one repeats its kept
// failure, and a closed one reports that it is closed.
void raw_parquet_file_t::refuse(column_type_t type) {
    if (failure_.is_ok() && writer_ != nullptr) {
        if (column_ >= types_.size()) {
            // The text is built before stop clears types_, so the count is still right.
            stop(parquet::status_t::error("Invalid Input Error: the row already has all " +
                                          std::to_string(types_.size()) + " values; end it first"));
        } else {
            // The writer says why, in the words of its appends.
            stop(writer_->values_in_place(column_, type).status());
        }
    }
    // stop always leaves a failure behind, so none at this point means the file was closed
    // normally.
    if (failure_.is_ok()) {
        utils::check_status_or_throw_codec_exception(
            parquet::status_t::error("Invalid Input Error: the writer of \"" + path_.string() + "\" is closed"),
            "write parquet row batch");
    }
    utils::check_status_or_throw_codec_exception(failure_, "write parquet row batch");
    std::terminate();  // not reached: a failure raises
}

void raw_parquet_file_t::refuse_end_row() {
    if (failure_.is_ok() && writer_ != nullptr) {
        stop(parquet::status_t::error("Invalid Input Error: the row has " + std::to_string(column_) + " of its " +
                                      std::to_string(types_.size()) + " values"));
    }
    refuse(column_type_t::int64);
}

void raw_parquet_file_t::refuse_room(std::initializer_list<column_type_t> types) {
    if (failure_.is_ok() && writer_ != nullptr) {
        if (column_ != 0) {
            // Raises, so the checks below run only between rows.
            refuse_end_row();
        }
        if (types.size() != types_.size()) {
            stop(parquet::status_t::error("Invalid Input Error: a room of " + std::to_string(types.size()) +
                                          " columns for a table of " + std::to_string(types_.size())));
        } else {
            std::size_t column = 0;
            for (const column_type_t type : types) {
                if (type != types_[column]) {
                    // The writer says why, in the words of its appends.
                    stop(writer_->values_in_place(column, type).status());
                    // stop has emptied types_, so another turn would index past its end.
                    break;
                }
                ++column;
            }
        }
    }
    refuse(column_type_t::int64);
}

void raw_parquet_file_t::refuse_fill(std::size_t rows) {
    if (failure_.is_ok() && writer_ != nullptr) {
        if (column_ != 0) {
            refuse_end_row();
        }
        stop(parquet::status_t::error("Invalid Input Error: " + std::to_string(rows) + " rows filled in a room of " +
                                      std::to_string(room_ - row_)));
    }
    refuse(column_type_t::int64);
}

// Turns a failure of the caller's row source into the file's own failure, so a later close repeats
// it.
void raw_parquet_file_t::give_up_source(std::string_view failure) {
    stop(parquet::status_t::error("Invalid Input Error: the rows' source failed: " + std::string(failure)));
    refuse(column_type_t::int64);
}

// Hands the rest of the file to a source that fills the writer's arrays itself. Rows still
// uncommitted in the current room are forgotten here, so they must be committed beforehand.
void raw_parquet_file_t::close_from(const std::function<std::size_t(void* const*, std::size_t)>& source) {
    types_.clear();
    values_.clear();
    room_ = 0;
    row_ = 0;
    check_or_stop(writer_->close_with_rows(source), "close parquet writer");
    check_or_stop(output_->publish(), "close parquet output");
    writer_.reset();
}

void raw_parquet_file_t::stop(parquet::status_t failure) {
    // An ok status is replaced by a general error, since an ok failure_ would make the file look
    // normally closed.
    failure_ = failure.is_ok() ? parquet::status_t::error("Invalid Input Error: the file was given up") : failure;
    types_.clear();
    values_.clear();
    room_ = 0;
    row_ = 0;
    column_ = 0;
    writer_.reset();
    output_.reset();
}

void raw_parquet_file_t::check_or_stop(const parquet::status_t& status, std::string_view operation) {
    if (!status.is_ok()) [[unlikely]] {
        stop(status);
        utils::check_status_or_throw_codec_exception(status, operation);
    }
}

// Closing again after success does nothing; closing after a failure raises it again.
void raw_parquet_file_t::close() {
    if (writer_ == nullptr) {
        if (!failure_.is_ok()) {
            utils::check_status_or_throw_codec_exception(failure_, "close parquet writer");
        }
        return;
    }
    // A half-filled last row gives up the whole file, complete rows included.
    if (column_ != 0) {
        stop(parquet::status_t::error("Invalid Input Error: the last row has " + std::to_string(column_) +
                                      " of its " + std::to_string(types_.size()) + " values"));
        utils::check_status_or_throw_codec_exception(failure_, "close parquet writer");
    }
    if (row_ != 0) {
        check_or_stop(writer_->commit_in_place(row_), "write parquet row batch");
        row_ = 0;
    }
    types_.clear();
    values_.clear();
    room_ = 0;
    check_or_stop(writer_->close(), "close parquet writer");
    // Published after the writer has finished, so a failed close does not publish an incomplete
    // file.
    check_or_stop(output_->publish(), "close parquet output");
    writer_.reset();
}

}  // namespace corlith::analysis::report
