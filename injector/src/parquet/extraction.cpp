// Field paths, the column layouts and the value conversions of the JFR tables.
#include "injector/src/parquet/extraction.h"

#include <cstdio>
#include <limits>

namespace lumetra::injector {

using jfr::JfrChunk;
using jfr::JfrField;
using jfr::JfrPrimitive;
using jfr::JfrTickKind;
using jfr::JfrUnit;
using jfr::JfrValue;
using jfr::JfrValueRef;
using jfr::OutputType;

namespace {

// The smallest 64-bit integer marks a value that was not recorded. The timestamp, duration and
// epoch-millisecond conversions turn it into a null cell, while the int64, uint64 and hex64
// outputs pass it on as an ordinary number.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kNanosPerSecond = 1'000'000'000;

// The range is checked on the 128-bit value, before the cast, so a result that does not fit
// becomes none instead of a wrapped number.
std::optional<std::int64_t> narrow(__int128 v) {
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// v ticks of the chunk's clock in nanoseconds (128-bit, truncating).
std::optional<__int128> ticks_to_nanos(__int128 ticks, const jfr::ChunkHeader& chunk) {
  // The clock rate is the divisor below, so a rate of zero has to leave here.
  if (chunk.ticks_per_second == 0) return std::nullopt;
  // Multiplying first keeps the fraction of a second: 1 tick at 3 ticks per second is 333333333
  // ns, where dividing first would give 0. A 64-bit tick count times 1e9 stays well inside 128
  // bits.
  return ticks * kNanosPerSecond / chunk.ticks_per_second;
}

// The result stays 128 bits wide so that epoch_milliseconds can divide before the range check.
// 1e12 epoch seconds are 1e21 ns, too many for 64 bits, yet their 1e15 ms fit.
std::optional<__int128> timestamp_wide(std::int64_t v, const JfrField* descriptor, const jfr::ChunkHeader& chunk) {
  if (v == kUnset) return std::nullopt;
  // The unit counts only when there is metadata and it does not mark the field as ticks. A missing
  // descriptor, or a unit that is not an epoch unit, falls through to the tick calculation below.
  if (descriptor && descriptor->tick_kind != JfrTickKind::TimestampTicks) {
    switch (descriptor->unit) {
      case JfrUnit::EpochNanoseconds: return __int128{v};
      case JfrUnit::EpochMilliseconds: return __int128{v} * 1'000'000;
      case JfrUnit::EpochSeconds: return __int128{v} * kNanosPerSecond;
      default: break;
    }
  }
  // The value is widened before the subtraction, which therefore cannot overflow. With start tick
  // 100 at 5000 ns and 1e9 ticks per second, tick 300 gives 5000 + 200 = 5200; a tick before the
  // start gives a negative offset.
  auto offset = ticks_to_nanos(__int128{v} - chunk.start_ticks, chunk);
  if (!offset) return std::nullopt;
  return chunk.start_time_nanos + *offset;
}

std::string hex64(std::uint64_t v) {
  // Two characters for "0x", sixteen digits and the terminating zero make 19. The zero padding
  // gives every value the same length: 255 becomes 0x00000000000000ff.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Adds one nullable column per field, in the order of the list. The row functions push their cells
// in that same order, and cells are matched to columns by position, so the two must change
// together.
void add_fields(std::vector<ColumnSpec>& columns, const std::string& prefix,
                const std::vector<jfr::SchemaField>& fields, const std::vector<std::string>& skipped = {}) {
  for (const auto& field : fields) {
    bool skip = false;
    for (const auto& s : skipped) skip = skip || field.name == s;
    if (!skip) columns.push_back({prefix + field.name, false, column_type_of(field.output_type)});
  }
}

void add_objects(std::vector<ColumnSpec>& columns, const std::string& prefix, const jfr::SchemaEvent& event,
                 const FieldSets& field_sets) {
  for (const auto& object : event.objects) {
    auto set = field_sets.find(object.field_set);
    // append_object_cells leaves out the cells of an unknown fieldSet in the same way, which keeps
    // rows and columns aligned.
    if (set == field_sets.end()) continue;  // the schema reader refuses unknown fieldSets
    // For example "before_" + "heap_space" + "_" + "id" gives before_heap_space_id.
    add_fields(columns, prefix + object_prefix(object) + "_", set->second);
  }
}

}  // namespace

// This must agree with the alternative extract_field_cell returns for the same conversion, because
// append_cell refuses a cell of another type. That is why hex64 is a string column and the time
// conversions are int64.
ColumnType column_type_of(OutputType conversion) {
  switch (conversion) {
    case OutputType::string:
    case OutputType::hex64: return ColumnType::string;
    case OutputType::bool_: return ColumnType::bool_;
    case OutputType::uint64: return ColumnType::uint64;
    case OutputType::int64:
    case OutputType::timestamp_ns:
    case OutputType::duration_ns:
    case OutputType::epoch_milliseconds: return ColumnType::int64;
  }
  return ColumnType::string;
}

std::string object_prefix(const jfr::SchemaObject& object) {
  std::string joined;
  for (std::size_t i = 0; i < object.source_path.size(); ++i) {
    if (i) joined += '_';
    joined += object.source_path[i];
  }
  // The conversion runs on the joined text, so stack.topFrame becomes stack_topFrame and then
  // stack_top_frame.
  return jfr::to_snake_case(joined);
}

std::vector<ColumnSpec> table_columns(const jfr::SchemaEvent& event, const FieldSets& field_sets) {
  std::vector<ColumnSpec> columns{{"recording_id", true, ColumnType::uint64}};
  if (event.handler == jfr::native_handler::gc_heap_summary) {
    // Used when the event declares no gc_id field; otherwise the type follows the field's
    // conversion.
    ColumnType gc_id_type = ColumnType::int64;
    for (const auto& field : event.fields) {
      if (field.name == "gc_id") gc_id_type = column_type_of(field.output_type);
    }
    columns.push_back({"gc_id", false, gc_id_type});
    // One row holds the state before and after a collection, so the remaining columns appear
    // twice, first the whole "before_" group and then the "after_" group. append_gc_summary_row
    // inserts its two cell lists in this order.
    for (const std::string prefix : {"before_", "after_"}) {
      // gc_id already has its own column in front, and gc_phase gets none.
      add_fields(columns, prefix, event.fields, {"gc_id", "gc_phase"});
      add_objects(columns, prefix, event, field_sets);
    }
    return columns;
  }
  add_fields(columns, "", event.fields);
  add_objects(columns, "", event, field_sets);
  if (event.handler == jfr::native_handler::jvm_flags) {
    // Index 0 is recording_id, so index 3 is the event's third field. Its column becomes text
    // whatever its conversion, to take what flag_value_text returns. The place is found by
    // position here but by the name "value" in append_jvm_flag_row, so the schema must keep that
    // field third.
    if (columns.size() > 3) columns[3] = {"value", false, ColumnType::string};
    // Not a schema field: append_jvm_flag_row adds the flag type as the last cell, and it may not
    // be null.
    columns.push_back({"type", true, ColumnType::string});
  }
  return columns;
}

const std::vector<ColumnSpec>& recording_columns() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. append_recording_row pushes its cells in this order.
  static const std::vector<ColumnSpec> columns = {
      {"recording_id", true, ColumnType::uint64},
      {"source_jfr_relative_path", false, ColumnType::string},
      {"jvm_pid", false, ColumnType::int64},
      {"jvm_start_epoch_ns", false, ColumnType::int64},
      {"recording_start_epoch_ns", false, ColumnType::int64},
      {"recording_end_epoch_ns", false, ColumnType::int64},
      {"parse_complete", false, ColumnType::bool_},
      {"parse_error", false, ColumnType::string},
  };
  return columns;
}

std::optional<JfrValueRef> resolve_field_path(JfrValueRef anchor, const std::vector<std::string>& path) {
  // An empty path returns the anchor as it was given.
  std::optional<JfrValueRef> current = anchor;
  for (const auto& segment : path) {
    current = jfr::event_field(*current, segment);
    if (!current) return std::nullopt;
  }
  return current;
}

const JfrField* field_descriptor(const JfrChunk& chunk, std::int64_t class_id, const std::vector<std::string>& path) {
  // Stays null for an empty path, which names no field.
  const JfrField* field = nullptr;
  for (const auto& segment : path) {
    const jfr::JfrClass* klass = jfr::class_by_id(chunk.classes, class_id);
    if (!klass) return nullptr;
    auto position = jfr::field_position(*klass, segment);
    if (!position) return nullptr;
    field = position->second;
    // The next segment is looked up in the class of the field just found.
    class_id = field->class_id;
  }
  return field;
}

std::optional<std::int64_t> integer_view(const JfrValue& value) {
  const JfrPrimitive* p = value.primitive();
  if (!p) return std::nullopt;
  // The signed alternatives widen with their sign, so an int of -1 becomes a 64-bit -1. Booleans
  // and texts give none.
  if (auto* i = std::get_if<std::int32_t>(p)) return *i;
  if (auto* l = std::get_if<std::int64_t>(p)) return *l;
  if (auto* s = std::get_if<std::int16_t>(p)) return *s;
  if (auto* b = std::get_if<std::int8_t>(p)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> timestamp_ns(std::int64_t v, const JfrField* descriptor, const jfr::ChunkHeader& chunk) {
  auto wide = timestamp_wide(v, descriptor, chunk);
  if (!wide) return std::nullopt;
  return narrow(*wide);
}

std::optional<std::int64_t> duration_ns(std::int64_t v, const JfrField* descriptor, const jfr::ChunkHeader& chunk) {
  if (v == kUnset) return std::nullopt;
  // Same choice as in timestamp_wide, but with the plain time units. An epoch unit on a duration
  // falls through to ticks.
  if (descriptor && descriptor->tick_kind != JfrTickKind::DurationTicks) {
    switch (descriptor->unit) {
      case JfrUnit::Nanoseconds: return v;
      case JfrUnit::Milliseconds: return narrow(__int128{v} * 1'000'000);
      case JfrUnit::Seconds: return narrow(__int128{v} * kNanosPerSecond);
      default: break;
    }
  }
  // A duration is a length, so neither the start tick nor the start time of the chunk enters.
  auto nanos = ticks_to_nanos(v, chunk);
  if (!nanos) return std::nullopt;
  return narrow(*nanos);
}

std::optional<std::int64_t> epoch_milliseconds(std::int64_t v, const JfrField* descriptor,
                                               const jfr::ChunkHeader& chunk) {
  auto wide = timestamp_wide(v, descriptor, chunk);
  if (!wide) return std::nullopt;
  // The division truncates toward zero, so -1 ns becomes 0 ms.
  return narrow(*wide / 1'000'000);
}

CellValue extract_field_cell(JfrValueRef anchor, const jfr::SchemaField& field) {
  auto resolved = resolve_field_path(anchor, field.source_path);
  if (!resolved) return {};
  const JfrValue& value = *resolved->value;
  switch (field.output_type) {
    case OutputType::string: {
      const JfrPrimitive* p = value.primitive();
      // A value that is no primitive, or another kind of primitive, gives a null cell, not an
      // error.
      if (auto* s = p ? std::get_if<std::string>(p) : nullptr) return *s;
      return {};
    }
    case OutputType::bool_: {
      const JfrPrimitive* p = value.primitive();
      if (auto* b = p ? std::get_if<bool>(p) : nullptr) return *b;
      return {};
    }
    case OutputType::int64: {
      if (auto v = integer_view(value)) return *v;
      return {};
    }
    case OutputType::uint64: {
      // The sign was extended before this cast, so an int of -1 comes out as 18446744073709551615.
      // flag_value_text relies on this when it cuts "UnsignedInt" values back to 32 bits.
      if (auto v = integer_view(value)) return static_cast<std::uint64_t>(*v);
      return {};
    }
    case OutputType::hex64: {
      if (auto v = integer_view(value)) return hex64(static_cast<std::uint64_t>(*v));
      return {};
    }
    case OutputType::timestamp_ns:
    case OutputType::duration_ns:
    case OutputType::epoch_milliseconds: {
      auto v = integer_view(value);
      // The chunk is needed for its clock and its class metadata; without it there is no time to
      // compute.
      if (!v || *v == kUnset || !anchor.chunk) return {};
      // The anchor's class: an object's own, or the class a reference names.
      std::optional<JfrValueRef> base = jfr::resolve_value(anchor);
      const jfr::JfrObject* object = base ? base->value->object() : nullptr;
      // The metadata is looked up along the same path as the value. When it is not found the
      // descriptor is null and the number is read as ticks.
      const JfrField* descriptor =
          object ? field_descriptor(*anchor.chunk, object->class_id, field.source_path) : nullptr;
      const jfr::ChunkHeader& header = anchor.chunk->header;
      std::optional<std::int64_t> out = field.output_type == OutputType::timestamp_ns
                                            ? timestamp_ns(*v, descriptor, header)
                                        : field.output_type == OutputType::duration_ns
                                            ? duration_ns(*v, descriptor, header)
                                            : epoch_milliseconds(*v, descriptor, header);
      if (out) return *out;
      return {};
    }
  }
  return {};
}

void append_object_cells(std::vector<CellValue>& row, JfrValueRef event, const jfr::SchemaObject& object,
                         const FieldSets& field_sets) {
  auto set = field_sets.find(object.field_set);
  if (set == field_sets.end()) return;
  auto nested = resolve_field_path(event, object.source_path);
  for (const auto& field : set->second) {
    // An absent object still fills one place per field; without these nulls the cells after it
    // would land in the wrong columns.
    row.push_back(nested ? extract_field_cell(*nested, field) : CellValue{});
  }
}

CellValue flag_value_text(CellValue cell, std::string_view flag_type) {
  if (auto* i = std::get_if<std::int64_t>(&cell)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&cell)) {
    // An unsigned 32-bit flag above the signed range arrives sign-extended. Keeping the low 32
    // bits restores it: 18446744073709551615 becomes 4294967295.
    if (flag_type == "UnsignedInt") return std::to_string(static_cast<std::uint32_t>(*u));
    return std::to_string(*u);
  }
  if (auto* b = std::get_if<bool>(&cell)) return std::string(*b ? "true" : "false");
  // Texts and nulls pass unchanged, so a flag without a value stays null.
  return cell;
}

}  // namespace lumetra::injector
