#pragma once
// The JFR extraction schema: which events become which tables and which
// values become which columns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector::jfr {

enum class OutputType { string, int64, bool_, timestamp_ns, duration_ns, epoch_milliseconds, uint64, hex64 };

enum class native_handler { gc_heap_summary, jvm_information, initial_system_property, jvm_flags };

struct SchemaField {
  std::string name;
  std::vector<std::string> source_path;
  OutputType output_type = OutputType::string;
};

struct SchemaObject {
  std::vector<std::string> source_path;
  std::string field_set;
};

struct SchemaEvent {
  std::string table_name;
  std::vector<SchemaField> fields;
  std::vector<SchemaObject> objects;
  std::optional<native_handler> handler;
};

struct JfrSchema {
  std::map<std::string, std::vector<SchemaField>> field_sets;
  std::map<std::string, SchemaEvent> events;
};

// An I/O error of kind "invalid input" carrying the schema error text.
struct SchemaError {
  std::string message;
  static constexpr std::string_view kind = "invalid input";
};

// Reads and validates a schema document.
Result<JfrSchema, SchemaError> parse_jfr_schema(std::string_view text);

// The type label and value type of the six JVM flag events.
std::optional<std::pair<std::string_view, OutputType>> flag_value_kind(std::string_view event_name);

// eventThread -> event_thread, JVMInformation -> jvm_information.
std::string to_snake_case(std::string_view text);

// The schema keyword of an output type ("int64", "bool", ...).
std::string_view output_type_name(OutputType type);

// The schema text built into the program.
std::string_view default_jfr_schema();

}  // namespace lumetra::injector::jfr
