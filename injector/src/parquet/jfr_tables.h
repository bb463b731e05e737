#pragma once
// The JFR tables as Parquet files: one file per event table of the extraction
// schema in <output>/events and the recordings table in
// <output>/metadata/jfr_recordings.parquet. Rows are checked cell by cell
// against the table's columns, kept column by column and handed to the
// Parquet writer in row groups of 8192 rows; a rejected row leaves no trace.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/src/jfr_parser/jfr.h"
#include "injector/src/jfr_parser/schema.h"
#include "injector/src/main/error.h"
#include "injector/src/parquet/cells.h"
#include "injector/src/parquet/extraction.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::parquet {
class table_writer_t;
}

namespace lumetra::injector {

inline constexpr std::uint64_t kRowGroupRows = 8192;

// The values of one column not yet written: one definition level per cell
// (1 for a value, 0 for null) and the values of the non-null cells.
struct ColumnBuffer {
  ColumnSpec spec;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> integers;  // int64 and uint64 as their 64 bits
  std::vector<std::uint8_t> bools;
  std::vector<std::int16_t> definition_levels;

  std::size_t values() const { return texts.size() + integers.size() + bools.size(); }
  // Keeps the first `rows` cells.
  void truncate(std::size_t rows);
  void clear();
};

struct RowCursor;
Status append_cell(RowCursor& cursor, CellValue cell);

class ParquetTableWriter {
 public:
  ParquetTableWriter(std::string table, std::unique_ptr<corlith::parquet::table_writer_t> writer,
                     std::vector<ColumnSpec> columns);
  ~ParquetTableWriter();
  ParquetTableWriter(const ParquetTableWriter&) = delete;
  ParquetTableWriter& operator=(const ParquetTableWriter&) = delete;

  const std::string& table() const { return table_; }
  const std::vector<ColumnBuffer>& buffers() const { return buffers_; }
  std::uint64_t buffered_rows() const { return buffered_rows_; }
  std::uint64_t written_rows() const { return written_rows_; }
  const std::filesystem::path& path() const;

  // Appends one whole row, or nothing on an error.
  Status append_row(std::vector<CellValue>& cells);
  // Hands the buffered rows to the Parquet writer as one row group.
  Status flush_row_group();
  // Writes the rows still buffered and finishes the file (put in place under
  // its final name only now; until then an earlier file of that name stays).
  Status close();

 private:
  friend Status append_cell(RowCursor& cursor, CellValue cell);
  std::string table_;
  std::unique_ptr<corlith::parquet::table_writer_t> writer_;
  std::vector<ColumnBuffer> buffers_;
  std::uint64_t buffered_rows_ = 0;
  std::uint64_t written_rows_ = 0;
  bool closed_ = false;
};

// The table being filled and its next column.
struct RowCursor {
  ParquetTableWriter* table = nullptr;
  std::size_t column = 0;
};

// Checks `cell` against the cursor's column and buffers it.
Status append_cell(RowCursor& cursor, CellValue cell);

struct ParquetOutputSet {
  // The "events" and "metadata" folders, open for as long as the tables
  // are written into them (the tables' paths go through them); first, so
  // that they close after the tables.
  std::vector<util::UniqueFd> folders;
  std::unique_ptr<ParquetTableWriter> recordings;
  std::map<std::string, std::unique_ptr<ParquetTableWriter>> tables;
  // A row being built, kept to reuse its storage.
  std::vector<CellValue> scratch;
};

// What the recordings table holds of one input file.
struct RecordingSummary {
  std::uint64_t recording_id = 0;
  std::string source_jfr_relative_path;
  std::optional<std::int64_t> jvm_pid;
  std::optional<std::int64_t> jvm_start_epoch_ns;
  std::optional<std::int64_t> recording_start_epoch_ns;
  std::optional<std::int64_t> recording_end_epoch_ns;
  bool parse_complete = false;
  std::optional<std::string> parse_error;
};

// Creates <directory>/events and <directory>/metadata and a writer for every
// table of the schema and for jfr_recordings.
Result<ParquetOutputSet> create_output_tables(const std::filesystem::path& directory, const jfr::JfrSchema& schema);

// Opens <directory>/<table>.parquet with the given columns.
Result<std::unique_ptr<ParquetTableWriter>> write_parquet_table(const std::filesystem::path& directory,
                                                                const std::string& table,
                                                                std::vector<ColumnSpec> columns);

Status append_event_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                        const jfr::JfrEvent& event, const jfr::SchemaEvent& spec, const FieldSets& field_sets);
Status append_jvm_flag_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                           const jfr::JfrEvent& event, const jfr::SchemaEvent& spec, std::string_view flag_type);
Status append_gc_summary_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                             std::int64_t gc_id, const std::vector<CellValue>& before,
                             const std::vector<CellValue>& after);
Status append_recording_row(ParquetOutputSet& set, const RecordingSummary& summary);

// Closes every event table in name order and then jfr_recordings; every
// table is closed even after a failure, and the first failure is returned.
Status close_output_tables(ParquetOutputSet& set);

}  // namespace lumetra::injector
