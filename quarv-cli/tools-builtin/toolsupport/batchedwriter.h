#pragma once
// Rows on their way into a Parquet table writer: the caller appends each
// row's values to `table()` and ends the row here; every `batch_rows` rows
// the writer is flushed, which reports a failure of the writer so far.

#include <cstdint>
#include <memory>

#include "parquet/table_writer.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::tools {

// A Parquet status as an error value (none for success).
Error StatusError(const corlith::parquet::status_t& status);

class BatchedTableWriter {
 public:
  BatchedTableWriter(std::unique_ptr<corlith::parquet::table_writer_t> writer, int64_t batch_rows)
      : writer_(std::move(writer)), batchRows_(batch_rows) {}

  corlith::parquet::table_writer_t& table() { return *writer_; }

  // Ends the current row; hands the batch over when it is full.
  Error EndRow();
  Error Flush();
  // Hands over the last rows and writes the file; a Flush failure comes
  // first.
  Error Close();

 private:
  std::unique_ptr<corlith::parquet::table_writer_t> writer_;
  int64_t batchRows_;
  int64_t rows_ = 0;
};

}  // namespace lumetra::tools
