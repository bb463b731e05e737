#include "quarv-cli/tools-builtin/toolsupport/batchedwriter.h"

namespace lumetra::tools {

Error StatusError(const corlith::parquet::status_t& status) {
  return status.is_ok() ? nullptr : errors::New(status.text());
}

Error BatchedTableWriter::EndRow() {
  if (Error err = StatusError(writer_->end_row())) return err;
  if (++rows_ == batchRows_) return Flush();
  return nullptr;
}

Error BatchedTableWriter::Flush() {
  if (rows_ == 0) return nullptr;
  rows_ = 0;
  return StatusError(writer_->flush());
}

Error BatchedTableWriter::Close() {
  Error flushed = Flush();
  Error closed = StatusError(writer_->close());
  return flushed ? flushed : closed;
}

}  // namespace lumetra::tools
