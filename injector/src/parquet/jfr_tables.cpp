// Buffering, checking and writing the rows of the JFR tables.
#include "injector/src/parquet/jfr_tables.h"

#include <system_error>

#include "injector/src/main/folder.h"
#include "parquet/table_writer.h"

namespace lumetra::injector {

namespace pq = corlith::parquet;
namespace fs = std::filesystem;

namespace {

// Failures of the Parquet library carry the kind Other; a row that does not fit its table is
// reported as InvalidData instead.
InjectorError library_error(const pq::status_t& status) {
  return InjectorError::make(ErrorKind::Other, status.text());
}

InjectorError invalid_data(std::string message) {
  return InjectorError::make(ErrorKind::InvalidData, std::move(message));
}

pq::column_type_t parquet_type(ColumnType type) {
  switch (type) {
    case ColumnType::string: return pq::column_type_t::utf8;
    case ColumnType::int64: return pq::column_type_t::int64;
    case ColumnType::uint64: return pq::column_type_t::uint64;
    case ColumnType::bool_: return pq::column_type_t::boolean;
  }
  return pq::column_type_t::utf8;
}

InjectorError unknown_table(const std::string& table) {
  return InjectorError::make(ErrorKind::Other, "unknown parquet output table '" + table + "'");
}

// The event table of the name with the set's row started with recording_id;
// null when there is no such table.
ParquetTableWriter* start_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id) {
  // The scratch row is shared by all event tables, so one row is built at a time and must be
  // appended before the next one starts. An unknown table leaves it untouched.
  auto it = set.tables.find(table);
  if (it == set.tables.end()) return nullptr;
  set.scratch.clear();
  // The id is unsigned 64-bit, as the first column of each event table demands.
  set.scratch.emplace_back(recording_id);
  return it->second.get();
}

CellValue optional_cell(const std::optional<std::int64_t>& v) { return v ? CellValue{*v} : CellValue{}; }

}  // namespace

// ---------------------------------------------------------------- buffers

void ColumnBuffer::truncate(std::size_t rows) {
  // A column the failed row never reached has nothing to drop.
  if (rows >= definition_levels.size()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows; ++i) kept += definition_levels[i] == 1;
  definition_levels.resize(rows);
  switch (spec.type) {
    case ColumnType::string: texts.resize(kept); break;
    case ColumnType::int64:
    case ColumnType::uint64: integers.resize(kept); break;
    case ColumnType::bool_: bools.resize(kept); break;
  }
}

void ColumnBuffer::clear() {
  texts.clear();
  integers.clear();
  bools.clear();
  definition_levels.clear();
}

// Checks one cell against the column under the cursor and stores it there. Value and level are
// added together or not at all, so a refused cell leaves its own column as it was; the cells
// already stored for the row are taken back by append_row.
Status append_cell(RowCursor& cursor, CellValue cell) {
  ParquetTableWriter& table = *cursor.table;
  if (cursor.column >= table.buffers_.size()) {
    return invalid_data("too many values for parquet table '" + table.table_ + "'");
  }
  ColumnBuffer& buffer = table.buffers_[cursor.column];
  const ColumnSpec& spec = buffer.spec;
  if (is_null(cell)) {
    if (spec.required) return invalid_data("null value for required " + table.table_ + "." + spec.name);
    // A null takes a level but no value, which is why flush_row_group and truncate count values
    // apart from rows.
    buffer.definition_levels.push_back(0);
    ++cursor.column;
    return Ok();
  }
  bool matches = false;
  switch (spec.type) {
    case ColumnType::string:
      if (auto* s = std::get_if<std::string>(&cell)) {
        buffer.texts.push_back(std::move(*s));
        matches = true;
      }
      break;
    case ColumnType::int64:
      // The kinds must match exactly: an int64 cell is refused by a uint64 column, and the other
      // way round, even if the number would fit.
      if (auto* i = std::get_if<std::int64_t>(&cell)) {
        // Both integer types share one buffer of unsigned numbers. The cast keeps the bits, and
        // flush_row_group casts back, so -1 survives the round trip.
        buffer.integers.push_back(static_cast<std::uint64_t>(*i));
        matches = true;
      }
      break;
    case ColumnType::uint64:
      if (auto* u = std::get_if<std::uint64_t>(&cell)) {
        buffer.integers.push_back(*u);
        matches = true;
      }
      break;
    case ColumnType::bool_:
      if (auto* b = std::get_if<bool>(&cell)) {
        buffer.bools.push_back(*b ? 1 : 0);
        matches = true;
      }
      break;
  }
  if (!matches) {
    return invalid_data("unexpected value for " + table.table_ + "." + spec.name + ": expected " +
                        std::string(column_type_name(spec.type)) + ", got " + std::string(cell_kind_name(cell)));
  }
  buffer.definition_levels.push_back(1);
  ++cursor.column;
  return Ok();
}

// ---------------------------------------------------------------- one table

ParquetTableWriter::ParquetTableWriter(std::string table, std::unique_ptr<pq::table_writer_t> writer,
                                       std::vector<ColumnSpec> columns)
    : table_(std::move(table)), writer_(std::move(writer)) {
  // One buffer per column, in column order; the cursor's index in append_cell counts on this
  // order.
  buffers_.reserve(columns.size());
  for (auto& column : columns) {
    ColumnBuffer buffer;
    buffer.spec = std::move(column);
    buffers_.push_back(std::move(buffer));
  }
}

ParquetTableWriter::~ParquetTableWriter() = default;

const fs::path& ParquetTableWriter::path() const { return writer_->path(); }

// Takes a whole row or nothing: after a cell of the wrong type, a forbidden null, or too few or
// too many cells, the table stands as before the call. The cells are moved from even then, so the
// caller must refill the vector before using it again.
Status ParquetTableWriter::append_row(std::vector<CellValue>& cells) {
  // Each column holds this many rows before the call, which makes it the length to return to on an
  // error.
  const std::size_t r0 = static_cast<std::size_t>(buffered_rows_);
  RowCursor cursor{this, 0};
  auto rollback = [&](InjectorError error) -> Status {
    for (auto& buffer : buffers_) buffer.truncate(r0);
    return error;
  };
  for (auto& cell : cells) {
    if (Status appended = append_cell(cursor, std::move(cell)); !appended) return rollback(appended.error());
  }
  // Fewer cells than columns would leave the columns with different lengths; the message names the
  // first column without a cell.
  if (cursor.column < buffers_.size()) {
    return rollback(invalid_data("missing value for " + table_ + "." + buffers_[cursor.column].spec.name));
  }
  // The row counts once all its cells are stored. A full buffer is written at once, so this call
  // can also return an error of the library.
  if (++buffered_rows_ == kRowGroupRows) return flush_row_group();
  return Ok();
}

Status ParquetTableWriter::flush_row_group() {
  // next[c] is the position of the next stored value of column c. It moves on only for rows that
  // are not null, since nulls have no entry in the value buffers.
  std::vector<std::size_t> next(buffers_.size(), 0);
  // The buffers hold columns, but the writer takes one cell after another, row by row and in
  // column order, with end_row closing each row.
  for (std::uint64_t row = 0; row < buffered_rows_; ++row) {
    for (std::size_t c = 0; c < buffers_.size(); ++c) {
      const ColumnBuffer& buffer = buffers_[c];
      pq::status_t status;
      if (buffer.definition_levels[row] == 0) {
        status = writer_->append_null();
      } else {
        const std::size_t at = next[c]++;
        switch (buffer.spec.type) {
          case ColumnType::string: status = writer_->append_utf8(buffer.texts[at]); break;
          case ColumnType::int64: status = writer_->append_int64(static_cast<std::int64_t>(buffer.integers[at])); break;
          case ColumnType::uint64: status = writer_->append_uint64(buffer.integers[at]); break;
          case ColumnType::bool_: status = writer_->append_bool(buffer.bools[at] != 0); break;
        }
      }
      if (!status.is_ok()) return library_error(status);
    }
    if (pq::status_t ended = writer_->end_row(); !ended.is_ok()) return library_error(ended);
  }
  // Ends the row group after the buffered rows, so memory use is bounded by one group per table.
  // Counters and buffers are reset only after the flush has succeeded.
  if (pq::status_t flushed = writer_->flush(); !flushed.is_ok()) return library_error(flushed);
  written_rows_ += buffered_rows_;
  buffered_rows_ = 0;
  for (auto& buffer : buffers_) buffer.clear();
  return Ok();
}

Status ParquetTableWriter::close() {
  if (closed_) return Ok();
  // Set before the work, so a later call returns Ok without touching the writer again, also after
  // a close that failed.
  closed_ = true;
  // The last rows seldom fill a whole group and have to be written before the file is closed.
  if (buffered_rows_ > 0) {
    if (Status flushed = flush_row_group(); !flushed) return flushed;
  }
  if (pq::status_t status = writer_->close(); !status.is_ok()) return library_error(status);
  return Ok();
}

// ---------------------------------------------------------------- the set

Result<std::unique_ptr<ParquetTableWriter>> write_parquet_table(const fs::path& directory, const std::string& table,
                                                                std::vector<ColumnSpec> columns) {
  std::vector<pq::column_spec_t> parquet_columns;
  parquet_columns.reserve(columns.size());
  for (const auto& column : columns) {
    // The third member says whether the column may be null, the opposite of `required`. The name
    // is copied, because the same specs are moved into the ParquetTableWriter at the end.
    parquet_columns.push_back({column.name, parquet_type(column.type), !column.required});
  }
  pq::writer_properties_t properties;
  // The same length at which append_row flushes, so the library's groups and the buffered ones
  // agree.
  properties.row_group_length = kRowGroupRows;
  properties.compression = pq::compression_t::none;
  auto writer = pq::table_writer_t::open(directory / (table + ".parquet"), std::move(parquet_columns), properties);
  if (!writer.is_ok()) return library_error(writer.status());
  return std::make_unique<ParquetTableWriter>(table, writer.take(), std::move(columns));
}

// Opens the folders first, then one file per distinct event table and the jfr_recordings file. The
// first failure ends the function, and what was opened so far is released with the local set.
Result<ParquetOutputSet> create_output_tables(const fs::path& directory, const jfr::JfrSchema& schema) {
  auto opened = open_own_folder(directory, "output folder");
  if (!opened) return opened.error();
  const util::UniqueFd output = std::move(*opened);
  ParquetOutputSet set;
  for (const char* sub : {"events", "metadata"}) {
    auto folder = open_own_subfolder(output.get(), directory, sub, "output folder");
    if (!folder) return folder.error();
    // The set takes over the folder handles, in the order of the loop: index 0 is events, index 1
    // metadata. The two paths below depend on that order.
    set.folders.push_back(std::move(*folder));
  }
  const fs::path events = descriptor_path(set.folders[0]), metadata = descriptor_path(set.folders[1]);
  // Collected by table name before a file is opened, so events that share a table get one writer.
  // The layout of the last such event visited is kept, which means they should have equal columns.
  std::map<std::string, std::vector<ColumnSpec>> layouts;
  for (const auto& [name, event] : schema.events) {
    layouts.insert_or_assign(event.table_name, table_columns(event, schema.field_sets));
  }
  for (auto& [table, columns] : layouts) {
    auto writer = write_parquet_table(events, table, std::move(columns));
    if (!writer) return writer.error();
    set.tables.emplace(table, std::move(*writer));
  }
  auto recordings = write_parquet_table(metadata, "jfr_recordings", recording_columns());
  if (!recordings) return recordings.error();
  set.recordings = std::move(*recordings);
  return set;
}

// Builds the row in the order of table_columns: recording_id, the event's fields, then the cells
// of each object. Cells carry no names, so a change of order here needs the same change there.
Status append_event_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                        const jfr::JfrEvent& event, const jfr::SchemaEvent& spec, const FieldSets& field_sets) {
  ParquetTableWriter* writer = start_row(set, table, recording_id);
  if (!writer) return unknown_table(table);
  const jfr::JfrValueRef ref{event.chunk, &event.value};
  for (const auto& field : spec.fields) set.scratch.push_back(extract_field_cell(ref, field));
  for (const auto& object : spec.objects) append_object_cells(set.scratch, ref, object, field_sets);
  return writer->append_row(set.scratch);
}

Status append_jvm_flag_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                           const jfr::JfrEvent& event, const jfr::SchemaEvent& spec, std::string_view flag_type) {
  ParquetTableWriter* writer = start_row(set, table, recording_id);
  if (!writer) return unknown_table(table);
  const jfr::JfrValueRef ref{event.chunk, &event.value};
  for (const auto& field : spec.fields) {
    CellValue cell = extract_field_cell(ref, field);
    // Just one branch runs, so the cell is moved once. The value turns into text because its
    // column is text for every flag type.
    set.scratch.push_back(field.name == "value" ? flag_value_text(std::move(cell), flag_type) : std::move(cell));
  }
  // Fills the required "type" column that table_columns puts last.
  set.scratch.emplace_back(std::string(flag_type));
  return writer->append_row(set.scratch);
}

// Each list must hold the cells of one state in the order table_columns lays them out, fields
// before objects and without gc_id and gc_phase. append_row checks number and types, but it cannot
// notice two lists that were swapped.
Status append_gc_summary_row(ParquetOutputSet& set, const std::string& table, std::uint64_t recording_id,
                             std::int64_t gc_id, const std::vector<CellValue>& before,
                             const std::vector<CellValue>& after) {
  ParquetTableWriter* writer = start_row(set, table, recording_id);
  if (!writer) return unknown_table(table);
  auto& row = set.scratch;
  row.emplace_back(gc_id);
  row.insert(row.end(), before.begin(), before.end());
  row.insert(row.end(), after.begin(), after.end());
  return writer->append_row(row);
}

Status append_recording_row(ParquetOutputSet& set, const RecordingSummary& summary) {
  if (!set.recordings) return unknown_table("jfr_recordings");
  auto& row = set.scratch;
  // This table does not go through start_row, so the shared row is emptied here.
  row.clear();
  row.emplace_back(summary.recording_id);
  // From here on the order is that of recording_columns(). Numbers the summary does not have
  // become nulls, which those columns accept.
  row.emplace_back(summary.source_jfr_relative_path);
  row.push_back(optional_cell(summary.jvm_pid));
  row.push_back(optional_cell(summary.jvm_start_epoch_ns));
  row.push_back(optional_cell(summary.recording_start_epoch_ns));
  row.push_back(optional_cell(summary.recording_end_epoch_ns));
  row.emplace_back(summary.parse_complete);
  // Null when there was no error, which differs from an empty message.
  row.push_back(summary.parse_error ? CellValue{*summary.parse_error} : CellValue{});
  return set.recordings->append_row(row);
}

// Goes on after a failure so that every table gets its chance to write its last rows, and returns
// the first error met. Event tables come before jfr_recordings, so an error of theirs is the one
// reported.
Status close_output_tables(ParquetOutputSet& set) {
  std::optional<InjectorError> first;
  for (auto& [name, table] : set.tables) {
    if (Status closed = table->close(); !closed && !first) first = closed.error();
  }
  if (set.recordings) {
    if (Status closed = set.recordings->close(); !closed && !first) first = closed.error();
  }
  if (first) return *first;
  return Ok();
}

}  // namespace lumetra::injector
