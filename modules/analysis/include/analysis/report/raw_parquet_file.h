#pragma once

// The Parquet file of one raw timeline series: every row goes straight into
// the table writer, value by value, with no column builders in between. The
// row groups, the file and the failure texts are those of a row-batch sink
// of the same schema.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "analysis/utils/arrow_helpers.h"
#include "parquet/status.h"
#include "parquet/table_writer.h"

namespace corlith::analysis::report {

class raw_parquet_file_t {
public:
    /// Creates the missing parent directories (std::filesystem::
    /// filesystem_error on failure) and opens the file ("open parquet
    /// output", "open parquet writer"), 8192 rows to a row group.
    /// `close_failure_text` starts the ERROR line of a failed close in the
    /// destructor.
    raw_parquet_file_t(const std::filesystem::path& path, const utils::parquet_schema_t& schema,
                       std::string close_failure_text);
    ~raw_parquet_file_t();
    raw_parquet_file_t(const raw_parquet_file_t&) = delete;
    raw_parquet_file_t& operator=(const raw_parquet_file_t&) = delete;

    /// The values of the current row, in column order; a refused value
    /// raises "write parquet row batch".
    void int64(std::int64_t value) { check(writer_->append_int64(value)); }
    void uint64(std::uint64_t value) { check(writer_->append_uint64(value)); }
    void uint32(std::uint32_t value) { check(writer_->append_uint32(value)); }
    void null() { check(writer_->append_null()); }
    /// Ends the row; at every row-group length, the writer's failure (a
    /// full disk, say) raises "write parquet row batch".
    void end_row() {
        check(writer_->end_row());
        if (++pending_rows_ >= row_group_length_) {
            check(writer_->flush());
            pending_rows_ = 0;
        }
    }

    /// Raises the writer's failure ("write parquet row batch") when rows are
    /// pending, completes the file ("close parquet writer") and puts it in
    /// place ("close parquet output"); a closed file is left alone.
    void close();

private:
    static void check(const parquet::status_t& status) {
        if (!status.is_ok()) [[unlikely]] {
            utils::check_status_or_throw_codec_exception(status, "write parquet row batch");
        }
    }

    std::shared_ptr<parquet::output_file_t> output_;
    std::unique_ptr<parquet::table_writer_t> writer_;
    std::uint64_t row_group_length_ = 0;
    std::uint64_t pending_rows_ = 0;
    std::string close_failure_text_;
};

}  // namespace corlith::analysis::report
