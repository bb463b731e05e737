// Converting a real recording of a JDK 17 JVM with several chunks, compared
// with what the JDK's own `jfr` tool reads from the same file.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "injector/src/jfr_convert/convert.h"
#include "injector/src/parquet/testing_tables.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

namespace fs = std::filesystem;

using testing::query_lines;
using testing::table_source;

// The count comes back as one line of text. `.at(0)` throws when the query returns no line, so a
// missing result ends the test instead of passing as 0.
std::uint64_t count_rows(const fs::path& out, const std::string& table) {
  return std::stoull(query_lines("SELECT count(*) FROM " + table_source(out, table)).at(0));
}

// Reuses the source expression of `table_source` but swaps its leading function name, so the query
// reads the Parquet schema instead of the rows. This relies on that expression starting with
// `read_parquet`. The filter drops the schema's root element, which is listed alongside the real
// columns.
std::vector<std::string> columns_of(const fs::path& out, const std::string& table) {
  std::string source = table_source(out, table);
  source.replace(0, std::string("read_parquet").size(), "parquet_schema");
  return query_lines("SELECT name FROM " + source + " WHERE name <> 'duckdb_schema'");
}

// "2026-12-18T14:44:08.529415789Z" in nanoseconds since the epoch.
std::int64_t iso_nanos(const std::string& text) {
  // Only the first 19 characters, up to the whole seconds, go through `get_time`; the fraction is
  // added separately. `timegm` takes the fields as UTC, so the machine's time zone has no effect
  // on the result.
  std::tm tm{};
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  EXPECT_FALSE(in.fail()) << text;
  std::int64_t nanos = static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000'000;
  if (text.size() > 20 && text[19] == '.') {
    std::string fraction = text.substr(20, text.find('Z') - 20);
    // Padding on the right turns any shorter fraction into nanoseconds: ".5Z" gives "5", then
    // "500000000". Without it, "5" would count as 5 ns.
    fraction.resize(9, '0');
    nanos += std::stoll(fraction);
  }
  return nanos;
}

// Maps event type to count from the text of `jfr summary`. Everything before the "====" rule is
// ignored, and so are later lines whose second field is not a number. A line such as
// "jdk.ThreadPark 12 340" stores 12 under "jdk.ThreadPark".
std::map<std::string, std::uint64_t> summary_counts(const std::string& text) {
  std::map<std::string, std::uint64_t> counts;
  std::istringstream in(text);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("====")) {
      table = true;
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    std::uint64_t count = 0;
    if (table && fields >> name >> count) counts[name] = count;
  }
  return counts;
}

// Start and end of the first and last chunk, read from the chunk headers.
std::pair<std::int64_t, std::int64_t> chunk_span(const std::string& bytes, int& chunks) {
  // Chunk headers are big-endian. The cast to uint8_t matters because a plain char may be signed,
  // and a byte like 0xFF would otherwise fill the upper bits of the value.
  auto be64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return static_cast<std::int64_t>(v);
  };
  std::int64_t first = 0, end = 0;
  chunks = 0;
  // Hops from header to header using the chunk size stored at byte 8; 68 is the length of a full
  // header. The start time sits at byte 32 and the duration at byte 40, both in nanoseconds, so
  // the end is their sum. `end` is overwritten on every pass and finishes with the last chunk's
  // value.
  for (std::size_t at = 0; at + 68 <= bytes.size(); at += static_cast<std::size_t>(be64(at + 8))) {
    if (chunks++ == 0) first = be64(at + 32);
    end = be64(at + 32) + be64(at + 40);
  }
  return {first, end};
}

// Builds the names of a nested structure's columns: prefix "parent_thread" and name "java_name"
// give "parent_thread_java_name".
std::vector<std::string> with_prefix(const std::string& prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(prefix + "_" + n);
  return out;
}

// Puts `recording_id` in front, since each table expected below begins with it, then appends the
// parts in the order given. That order is what the column comparison checks.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out{"recording_id"};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The test runs a JVM that records itself, converts the result, and checks the tables in three
// steps: files and columns, row counts, then the values of selected rows. The expected counts and
// values come from the `jfr` tool or straight from the chunk headers, not from the converter's own
// reader.
TEST(jfr_convert_recording, real_recording_converts_like_the_jdk_tools_read_it) {
  lumetra::testsupport::TempDir tmp("jfr-convert-real");
  const fs::path dir = tmp.path(), in = tmp.Mkdir("in"), out = dir / "out";
  // The `jfr` tool is taken from the directory of the `java` binary, so the same JDK writes and
  // reads the recording.
  const fs::path java = LUM_TEST_JAVA;
  const std::string jfr = (java.parent_path() / "jfr").string();
  clitest::RunOptions options;
  // The recording file names passed to the JVM are relative, so they depend on this working
  // directory. `a.jfr` lands in the input directory, while `b.jfr` lands beside it and is never
  // converted. That is why exactly one recording is expected later.
  options.workdir = dir.string();
  options.scratch = dir.string();
  options.env = clitest::IsolatedEnvironment((dir / "env").string());
  // A second recording started after the first makes the first one's file
  // hold two chunks.
  auto ran = clitest::RunProgram(java.string(),
                                 {"-XX:StartFlightRecording=name=a,filename=in/a.jfr,dumponexit=true,settings=profile",
                                  "-XX:StartFlightRecording=name=b,filename=b.jfr,dumponexit=true",
                                  "-XX:FlightRecorderOptions=maxchunksize=1M", LUM_TEST_BUSY_SOURCE, "2500"},
                                 options);
  // The recordings are dumped when the JVM exits, so `a.jfr` can be read only after this run has
  // finished successfully.
  ASSERT_EQ(ran.code, 0) << ran.err;
  const fs::path file = in / "a.jfr";
  auto summary = clitest::RunProgram(jfr, {"summary", file.string()}, options);
  ASSERT_EQ(summary.code, 0) << summary.err;
  auto info = clitest::RunProgram(jfr, {"print", "--json", "--events", "jdk.JVMInformation", file.string()}, options);
  ASSERT_EQ(info.code, 0) << info.err;
  auto samples = clitest::RunProgram(jfr, {"print", "--json", "--events", "jdk.ExecutionSample", file.string()}, options);
  ASSERT_EQ(samples.code, 0) << samples.err;

  std::ostringstream said, complained;
  // Nothing creates the schema path in this directory, so the conversion works with what
  // `load_jfr_schema` returns for a path that does not exist.
  const Status converted = convert_jfr_directory(*load_jfr_schema(dir / "no-schema-here"), in.string(), out.string(),
                                                 said, complained);
  ASSERT_TRUE(converted) << converted.error().message;
  // Both streams are compared in full, so one extra progress line or a single warning fails the
  // test.
  EXPECT_EQ(said.str(), "Parsed all 1 JFR recording(s)\nWrote parquet output to " + out.string() + "\n");
  EXPECT_EQ(complained.str(), "");

  // The seventeen tables and the recordings table, columns in order.
  const std::vector<std::string> thread = {"os_name",        "os_thread_id", "java_name", "java_thread_id",
                                           "group_name",     "group_parent_name", "virtual"};
  const std::vector<std::string> klass = {"name",         "modifiers",        "hidden",         "loader_name",
                                          "loader_type_name", "package_name", "package_exported", "module_name",
                                          "module_version",   "module_location"};
  const std::vector<std::string> space = {"start_address", "committed_end_address", "committed_size_bytes",
                                          "reserved_end_address", "reserved_size_bytes"};
  const std::vector<std::string> start = {"event_start_epoch_ns"};
  // Keyed by table name, which is also the file name without ".parquet". A table added to the
  // converter's `events` directory needs an entry here and a new total below.
  const std::map<std::string, std::vector<std::string>> expected_columns = {
      {"jfr_jvm_information",
       join({{"jvm_name", "jvm_version", "jvm_arguments", "jvm_flags", "java_arguments", "jvm_start_epoch_ns",
              "jvm_pid"}})},
      {"jfr_initial_system_property", join({{"property_key", "property_value"}})},
      {"jfr_gc_heap_memory_usage", join({start, {"used_bytes", "committed_bytes", "max_bytes"}})},
      {"jfr_gc_heap_memory_pool_usage", join({start, {"name", "used_bytes", "committed_bytes", "max_bytes"}})},
      {"jfr_gc_heap_summary",
       join({{"gc_id", "before_event_start_epoch_ns", "before_used_bytes"}, with_prefix("before_heap_space", space),
             {"after_event_start_epoch_ns", "after_used_bytes"}, with_prefix("after_heap_space", space)})},
      {"jfr_garbage_collection",
       join({start, {"event_duration_ns", "gc_id", "gc_name", "gc_cause", "sum_of_pauses_ns", "longest_pause_ns"},
             with_prefix("event_thread", thread)})},
      {"jfr_object_allocation_sample",
       join({start, {"weight_bytes"}, with_prefix("event_thread", thread), with_prefix("object_class", klass)})},
      {"jfr_java_thread_statistics",
       join({start, {"active_count", "daemon_count", "accumulated_count", "peak_count"}})},
      {"jfr_thread_start",
       join({start, with_prefix("event_thread", thread), with_prefix("thread", thread),
             with_prefix("parent_thread", thread)})},
      {"jfr_thread_end", join({start, with_prefix("event_thread", thread), with_prefix("thread", thread)})},
      {"jfr_thread_sleep", join({start, {"event_duration_ns", "sleep_time_ns"}, with_prefix("event_thread", thread)})},
      {"jfr_thread_park",
       join({start, {"event_duration_ns", "timeout_ns", "until_epoch_ms", "parked_object_address"},
             with_prefix("event_thread", thread), with_prefix("parked_class", klass)})},
      {"jfr_execution_sample", join({start, {"state"}, with_prefix("sampled_thread", thread)})},
      {"jfr_native_method_sample", join({start, {"state"}, with_prefix("sampled_thread", thread)})},
      {"jfr_java_monitor_enter",
       join({start, {"event_duration_ns", "address"}, with_prefix("event_thread", thread),
             with_prefix("monitor_class", klass), with_prefix("previous_owner", thread)})},
      {"jfr_java_monitor_wait",
       join({start, {"event_duration_ns", "timeout_ns", "timed_out", "address"}, with_prefix("event_thread", thread),
             with_prefix("monitor_class", klass), with_prefix("notifier", thread)})},
      {"jvm_flags", join({start, {"name", "value", "origin", "type"}})},
  };
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(out / "events")) files.insert(entry.path().filename());
  // Together with the lookup of each expected name in the loop, this total rules out extra files:
  // 17 entries, all 17 names found. The recordings table therefore must not be written into
  // `events`.
  EXPECT_EQ(files.size(), 17U);
  for (const auto& [table, columns] : expected_columns) {
    EXPECT_TRUE(files.count(table + ".parquet")) << table;
    EXPECT_EQ(columns_of(out, table), columns) << table;
  }
  // One `recording_id`, then 3 + 5 columns for the state before and 2 + 5 for the state after make
  // 16.
  EXPECT_EQ(expected_columns.at("jfr_gc_heap_summary").size(), 16U);

  // Row counts against `jfr summary`: one row per event for the ordinary
  // tables, the six flag events together in jvm_flags.
  const auto counts = summary_counts(summary.out);
  // Holds only tables where one event gives one row. The heap summary is left out because its row
  // carries both a before and an after event, and the JVM information because repeated events
  // collapse into one row.
  const std::map<std::string, std::string> ordinary = {
      {"jdk.GCHeapMemoryUsage", "jfr_gc_heap_memory_usage"},
      {"jdk.GCHeapMemoryPoolUsage", "jfr_gc_heap_memory_pool_usage"},
      {"jdk.GarbageCollection", "jfr_garbage_collection"},
      {"jdk.ObjectAllocationSample", "jfr_object_allocation_sample"},
      {"jdk.JavaThreadStatistics", "jfr_java_thread_statistics"},
      {"jdk.ThreadStart", "jfr_thread_start"},
      {"jdk.ThreadEnd", "jfr_thread_end"},
      {"jdk.ThreadSleep", "jfr_thread_sleep"},
      {"jdk.ThreadPark", "jfr_thread_park"},
      {"jdk.ExecutionSample", "jfr_execution_sample"},
      {"jdk.NativeMethodSample", "jfr_native_method_sample"},
      {"jdk.JavaMonitorEnter", "jfr_java_monitor_enter"},
      {"jdk.JavaMonitorWait", "jfr_java_monitor_wait"},
  };
  // A type that the summary does not list counts as 0. Its table must still exist and be empty, or
  // the query for its rows fails.
  auto count = [&](const std::string& type) { return counts.count(type) ? counts.at(type) : 0; };
  for (const auto& [type, table] : ordinary) EXPECT_EQ(count_rows(out, table), count(type)) << type;
  // Guards against an empty comparison: with no samples at all, the equality checks on execution
  // samples further down would hold trivially.
  EXPECT_GT(count("jdk.ExecutionSample"), 0U);
  std::uint64_t flags = 0;
  for (const char* type : {"jdk.BooleanFlag", "jdk.IntFlag", "jdk.UnsignedIntFlag", "jdk.LongFlag",
                           "jdk.UnsignedLongFlag", "jdk.StringFlag"}) {
    flags += count(type);
  }
  EXPECT_GT(flags, 0U);
  EXPECT_EQ(count_rows(out, "jvm_flags"), flags);
  // The `type` column holds the event name without "jdk." and "Flag", so "jdk.UnsignedIntFlag"
  // becomes "UnsignedInt". Zero rows may carry another text.
  EXPECT_EQ(query_lines("SELECT count(*) FROM " + table_source(out, "jvm_flags") +
                        " WHERE type NOT IN ('Boolean', 'Int', 'UnsignedInt', 'Long', 'UnsignedLong', 'String')"),
            std::vector<std::string>{"0"});
  // Each chunk repeats the JVM information; its first one makes one row.
  EXPECT_GE(count("jdk.JVMInformation"), 2U);
  const auto info_json = nlohmann::json::parse(info.out)["recording"]["events"];
  // Must stop the test here, because the next line indexes element 0.
  ASSERT_GE(info_json.size(), 1U);
  const auto& first_info = info_json[0]["values"];
  const std::int64_t pid = first_info["pid"].get<std::int64_t>();
  const std::int64_t jvm_start = iso_nanos(first_info["jvmStartTime"].get<std::string>());
  // `query_lines` joins the columns of a row with "|". Comparing with a one-element vector also
  // proves that the table has exactly one row.
  EXPECT_EQ(query_lines("SELECT jvm_pid, jvm_start_epoch_ns, jvm_name FROM " + table_source(out, "jfr_jvm_information")),
            std::vector<std::string>{std::to_string(pid) + "|" + std::to_string(jvm_start) + "|" +
                                     first_info["jvmName"].get<std::string>()});

  // Execution samples: thread, thread id and state as a multiset, start
  // times within a microsecond.
  std::multiset<std::string> printed;
  // Repeated keys are normal, as a thread is often sampled many times in the same state, so both
  // containers must keep duplicates.
  std::multimap<std::string, std::int64_t> printed_times;
  const auto samples_json = nlohmann::json::parse(samples.out);
  // A sample may name no thread (one that ended before the chunk was
  // written): the jfr tool prints null, the table holds NULL.
  const auto text_of = [](const nlohmann::json& v, const char* member) -> std::string {
    // Produces the same text as the query output: "NULL" for anything absent, strings without
    // quotes, and numbers in decimal. A null thread is not an object, so each of its members also
    // becomes "NULL".
    if (!v.is_object() || !v.contains(member) || v[member].is_null()) return "NULL";
    const auto& m = v[member];
    return m.is_string() ? m.get<std::string>() : std::to_string(m.get<std::int64_t>());
  };
  for (const auto& e : samples_json["recording"]["events"]) {
    const auto& v = e["values"];
    // A default-constructed json value is null. It is static so that the reference taken on the
    // next line can refer to it without a copy.
    static const nlohmann::json kNone;
    const nlohmann::json& thread = v.contains("sampledThread") ? v["sampledThread"] : kNone;
    // A typical key is "main|4711|STATE_RUNNABLE"; a sample without a thread gives "NULL|NULL|"
    // followed by the state. The order must match the first three columns of the query below.
    const std::string key = text_of(thread, "javaName") + "|" + text_of(thread, "osThreadId") + "|" + text_of(v, "state");
    printed.insert(key);
    printed_times.emplace(key, iso_nanos(v["startTime"].get<std::string>()));
  }
  std::multiset<std::string> converted_samples;
  std::multimap<std::string, std::int64_t> converted_times;
  for (const auto& line : query_lines("SELECT sampled_thread_java_name, sampled_thread_os_thread_id, state, "
                                      "event_start_epoch_ns FROM " + table_source(out, "jfr_execution_sample"))) {
    // The start time is the last column, so splitting at the last "|" stays correct even when a
    // thread name contains that character.
    const std::size_t last = line.rfind('|');
    converted_samples.insert(line.substr(0, last));
    converted_times.emplace(line.substr(0, last), std::stoll(line.substr(last + 1)));
  }
  EXPECT_EQ(converted_samples, printed);
  std::vector<std::pair<std::string, std::int64_t>> a(printed_times.begin(), printed_times.end()),
      b(converted_times.begin(), converted_times.end());
  // A multimap keeps equal keys in insertion order, which may differ between the two sources.
  // Sorting by key and then time pairs the nth printed sample of a key with the nth converted one.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // The loop below indexes `b` by the size of `a`, so a mismatch has to end the test first.
  ASSERT_EQ(a.size(), b.size());
  std::size_t far = 0;
  // Adds 1 for each pair whose keys differ or whose times are more than 1000 ns apart. Counting
  // them yields one failure instead of one for each sample.
  for (std::size_t i = 0; i < a.size(); ++i) far += a[i].first != b[i].first || std::llabs(a[i].second - b[i].second) > 1000;
  EXPECT_EQ(far, 0U);

  // The recordings row: complete, spanning the first to the last chunk.
  int chunks = 0;
  const auto [first_start, last_end] = chunk_span(lumetra::testsupport::ReadFile(file.string()), chunks);
  EXPECT_GE(chunks, 2);
  // Selecting every column also fixes their number and order: id, file name, pid, JVM start, first
  // chunk start, last chunk end, then "true" and "NULL".
  EXPECT_EQ(query_lines("SELECT * FROM " + table_source(out, "jfr_recordings")),
            std::vector<std::string>{"0|a.jfr|" + std::to_string(pid) + "|" + std::to_string(jvm_start) + "|" +
                                     std::to_string(first_start) + "|" + std::to_string(last_end) + "|true|NULL"});
}

}  // namespace
}  // namespace lumetra::injector
