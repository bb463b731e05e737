#pragma once
// From JFR values to table cells: the column layout of an event's table, the
// resolution of a field path from an event or a nested object, and the eight
// conversions of the extraction schema.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/src/jfr_parser/jfr.h"
#include "injector/src/jfr_parser/schema.h"
#include "injector/src/parquet/cells.h"

namespace lumetra::injector {

using FieldSets = std::map<std::string, std::vector<jfr::SchemaField>>;

// The column type a conversion gives.
ColumnType column_type_of(jfr::OutputType conversion);

// The columns of an event's table: recording_id first, then the layout of
// ordinary, jvm_flags and gc_heap_summary events.
std::vector<ColumnSpec> table_columns(const jfr::SchemaEvent& event, const FieldSets& field_sets);

// The fixed columns of jfr_recordings.
const std::vector<ColumnSpec>& recording_columns();

// The column prefix of an object: its source segments joined with "_", in
// snake_case (eventThread -> event_thread).
std::string object_prefix(const jfr::SchemaObject& object);

// The value at `path` from `anchor`, constant-pool references followed; none
// when a field is missing, a value has no fields or a reference no entry.
std::optional<jfr::JfrValueRef> resolve_field_path(jfr::JfrValueRef anchor, const std::vector<std::string>& path);

// The metadata of the field at `path`, starting at the class `class_id` of
// the chunk; none when a class or a field is not found.
const jfr::JfrField* field_descriptor(const jfr::JfrChunk& chunk, std::int64_t class_id,
                                      const std::vector<std::string>& path);

// A JFR int, long, short or byte widened to 64 bits; none for other kinds.
std::optional<std::int64_t> integer_view(const jfr::JfrValue& value);

// A point in time in nanoseconds since the epoch, from the raw value `v` with
// the field's metadata (ticks of the chunk's clock unless it is an epoch
// unit); none for the unset marker, a clock without ticks per second or a
// result beyond 64 bits.
std::optional<std::int64_t> timestamp_ns(std::int64_t v, const jfr::JfrField* descriptor, const jfr::ChunkHeader& chunk);
std::optional<std::int64_t> duration_ns(std::int64_t v, const jfr::JfrField* descriptor, const jfr::ChunkHeader& chunk);
std::optional<std::int64_t> epoch_milliseconds(std::int64_t v, const jfr::JfrField* descriptor,
                                               const jfr::ChunkHeader& chunk);

// The cell of one field: `anchor` is the event for a field of an event, the
// nested object for a field of a fieldSet.
CellValue extract_field_cell(jfr::JfrValueRef anchor, const jfr::SchemaField& field);

// The cells of one object's fieldSet, added to `row`: converted from the
// object at the object's source, or one null per field when it is absent.
void append_object_cells(std::vector<CellValue>& row, jfr::JfrValueRef event, const jfr::SchemaObject& object,
                         const FieldSets& field_sets);

// The text of a jvm_flags value cell ("UnsignedInt" values are read as
// unsigned 32-bit numbers).
CellValue flag_value_text(CellValue cell, std::string_view flag_type);

}  // namespace lumetra::injector
