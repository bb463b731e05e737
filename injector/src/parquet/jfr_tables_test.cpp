// The JFR table writer: files and their Parquet schema, row groups, row
// checks with rollback, replaced files and closing after a failure. Files
// are read back with DuckDB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "injector/src/parquet/jfr_tables.h"
#include "injector/src/parquet/testing_tables.h"
#include "parquet/table_writer.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/fd/rename.h"

namespace lumetra::injector {
namespace {

namespace fs = std::filesystem;
namespace pq = corlith::parquet;

jfr::JfrSchema builtin_schema() {
  auto schema = jfr::parse_jfr_schema(jfr::default_jfr_schema());
  EXPECT_TRUE(schema) << schema.error().message;
  return std::move(*schema);
}

using testing::query_lines;

std::string lit(const fs::path& p) { return testing::sql_path(p); }

std::vector<std::string> row_groups(const fs::path& file) {
  return query_lines("SELECT DISTINCT row_group_id, row_group_num_rows FROM parquet_metadata(" + lit(file) +
               ") ORDER BY row_group_id");
}

// A row of jfr_thread_end: recording_id, start and the two threads' cells.
std::vector<CellValue> thread_end_row(std::uint64_t id, std::int64_t start, std::string os_name = {}) {
  std::vector<CellValue> row{id, start};
  row.push_back(os_name.empty() ? CellValue{} : CellValue{os_name});
  row.resize(16);
  return row;
}

std::string error_of(const Status& s) { return s ? "ok" : s.error().message; }

struct Output {
  lumetra::testsupport::TempDir tmp{"jfr-tables"};
  fs::path dir = tmp.path();
  ParquetOutputSet set;

  void create() {
    auto created = create_output_tables(dir, builtin_schema());
    ASSERT_TRUE(created) << created.error().message;
    set = std::move(*created);
  }
  ParquetTableWriter& table(const std::string& name) { return *set.tables.at(name); }
};

TEST(jfr_tables, every_table_of_the_schema_with_its_parquet_schema) {
  Output out;
  out.create();
  ASSERT_EQ(out.set.tables.size(), 17U);
  ASSERT_TRUE(close_output_tables(out.set));
  for (const auto& [name, table] : out.set.tables) {
    const fs::path file = out.dir / "events" / (name + ".parquet");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(query_lines("SELECT count(*) FROM read_parquet(" + lit(file) + ")"), std::vector<std::string>{"0"});
  }
  // Physical types and annotations of a table with every type (DuckDB marks
  // signed 64-bit columns INT_64 too).
  const fs::path summary = out.dir / "events/jfr_java_monitor_wait.parquet";
  const auto schema = query_lines("SELECT name, type, converted_type FROM parquet_schema(" + lit(summary) + ") WHERE name IN "
                            "('recording_id', 'event_duration_ns', 'timed_out', 'address')");
  EXPECT_EQ(schema, (std::vector<std::string>{"recording_id|INT64|UINT_64", "event_duration_ns|INT64|INT_64",
                                              "timed_out|BOOLEAN|NULL", "address|BYTE_ARRAY|UTF8"}));
  // An empty table holds no row group; nothing is compressed; no key-value
  // metadata is written.
  EXPECT_TRUE(row_groups(summary).empty());
  const fs::path recordings = out.dir / "metadata/jfr_recordings.parquet";
  EXPECT_EQ(query_lines("SELECT name FROM parquet_schema(" + lit(recordings) + ") WHERE name <> 'duckdb_schema'"),
            (std::vector<std::string>{"recording_id", "source_jfr_relative_path", "jvm_pid", "jvm_start_epoch_ns",
                                      "recording_start_epoch_ns", "recording_end_epoch_ns", "parse_complete",
                                      "parse_error"}));
  EXPECT_EQ(query_lines("SELECT count(*) FROM parquet_kv_metadata(" + lit(recordings) + ")"),
            std::vector<std::string>{"0"});
}

TEST(jfr_tables, rows_go_in_groups_of_8192) {
  for (const std::uint64_t rows : {8192ULL, 8193ULL, 16384ULL}) {
    SCOPED_TRACE(rows);
    Output out;
    out.create();
    ParquetTableWriter& table = out.table("jfr_thread_end");
    for (std::uint64_t r = 0; r < rows; ++r) {
      auto row = thread_end_row(r, static_cast<std::int64_t>(r));
      ASSERT_TRUE(table.append_row(row));
    }
    EXPECT_EQ(table.written_rows() + table.buffered_rows(), rows);
    EXPECT_LT(table.buffered_rows(), kRowGroupRows);
    ASSERT_TRUE(close_output_tables(out.set));
    const fs::path file = out.dir / "events/jfr_thread_end.parquet";
    std::vector<std::string> expected;
    for (std::uint64_t done = 0; done < rows; done += kRowGroupRows) {
      expected.push_back(std::to_string(expected.size()) + "|" + std::to_string(std::min(kRowGroupRows, rows - done)));
    }
    EXPECT_EQ(row_groups(file), expected);
    EXPECT_EQ(query_lines("SELECT DISTINCT compression FROM parquet_metadata(" + lit(file) + ")"),
              std::vector<std::string>{"UNCOMPRESSED"});
    // Order and values survive the row groups.
    EXPECT_EQ(query_lines("SELECT count(*) FROM read_parquet(" + lit(file) + ") WHERE recording_id::BIGINT = "
                    "event_start_epoch_ns"),
              std::vector<std::string>{std::to_string(rows)});
  }
}

TEST(jfr_tables, rejected_rows_leave_no_trace) {
  Output out;
  out.create();
  ParquetTableWriter& table = out.table("jfr_thread_end");
  auto first = thread_end_row(1, 10, "a");
  ASSERT_TRUE(table.append_row(first));

  auto short_row = thread_end_row(2, 20, "bad");
  short_row.pop_back();
  EXPECT_EQ(error_of(table.append_row(short_row)), "missing value for jfr_thread_end.thread_virtual");
  auto null_id = thread_end_row(0, 30, "bad");
  null_id[0] = CellValue{};
  const Status refused = table.append_row(null_id);
  EXPECT_EQ(error_of(refused), "null value for required jfr_thread_end.recording_id");
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  auto text_in_int = thread_end_row(3, 40, "bad");
  text_in_int[1] = std::string("soon");
  EXPECT_EQ(error_of(table.append_row(text_in_int)),
            "unexpected value for jfr_thread_end.event_start_epoch_ns: expected int64, got string");
  auto signed_id = thread_end_row(3, 40, "bad");
  signed_id[0] = std::int64_t{3};
  EXPECT_EQ(error_of(table.append_row(signed_id)),
            "unexpected value for jfr_thread_end.recording_id: expected uint64, got int64");
  auto long_row = thread_end_row(4, 50, "bad");
  long_row.push_back(std::string("extra"));
  EXPECT_EQ(error_of(table.append_row(long_row)), "too many values for parquet table 'jfr_thread_end'");
  EXPECT_EQ(table.buffered_rows(), 1U);
  for (const auto& buffer : table.buffers()) EXPECT_EQ(buffer.definition_levels.size(), 1U) << buffer.spec.name;

  auto second = thread_end_row(std::numeric_limits<std::uint64_t>::max(), 60);
  ASSERT_TRUE(table.append_row(second));
  const Status unknown = append_gc_summary_row(out.set, "jfr_nothing", 0, 1, {}, {});
  EXPECT_EQ(error_of(unknown), "unknown parquet output table 'jfr_nothing'");
  EXPECT_EQ(unknown.error().kind, ErrorKind::Other);
  ASSERT_TRUE(close_output_tables(out.set));
  EXPECT_EQ(query_lines("SELECT recording_id, event_start_epoch_ns, event_thread_os_name FROM read_parquet(" +
                  lit(out.dir / "events/jfr_thread_end.parquet") + ")"),
            (std::vector<std::string>{"1|10|a", "18446744073709551615|60|NULL"}));
}

TEST(jfr_tables, recordings_rows) {
  Output out;
  out.create();
  RecordingSummary done{0, "a.jfr", 42, 1000, 2000, 3000, true, std::nullopt};
  RecordingSummary failed{1, "b.jfr", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "Invalid format"};
  ASSERT_TRUE(append_recording_row(out.set, done));
  ASSERT_TRUE(append_recording_row(out.set, failed));
  ASSERT_TRUE(close_output_tables(out.set));
  EXPECT_EQ(query_lines("SELECT * FROM read_parquet(" + lit(out.dir / "metadata/jfr_recordings.parquet") + ")"),
            (std::vector<std::string>{"0|a.jfr|42|1000|2000|3000|true|NULL",
                                      "1|b.jfr|NULL|NULL|NULL|NULL|false|Invalid format"}));
}

TEST(jfr_tables, existing_files_are_replaced_and_others_left_alone) {
  Output out;
  out.tmp.Write("events/jfr_thread_end.parquet", "not parquet");
  out.tmp.Write("events/notes.txt", "keep");
  out.tmp.Write("other.parquet", "keep too");
  out.create();
  // Until the tables are closed, the earlier file stays as it was.
  EXPECT_EQ(lumetra::testsupport::ReadFile(out.tmp / "events/jfr_thread_end.parquet"), "not parquet");
  auto row = thread_end_row(7, 70);
  ASSERT_TRUE(out.table("jfr_thread_end").append_row(row));
  ASSERT_TRUE(close_output_tables(out.set));
  EXPECT_EQ(query_lines("SELECT recording_id FROM read_parquet(" + lit(out.dir / "events/jfr_thread_end.parquet") + ")"),
            std::vector<std::string>{"7"});
  EXPECT_EQ(lumetra::testsupport::ReadFile(out.tmp / "events/notes.txt"), "keep");
  EXPECT_EQ(lumetra::testsupport::ReadFile(out.tmp / "other.parquet"), "keep too");
}

TEST(jfr_tables, a_failed_close_still_closes_the_other_tables) {
  Output out;
  out.create();
  auto row = thread_end_row(7, 70);
  ASSERT_TRUE(out.table("jfr_thread_end").append_row(row));
  // The unfinished file of jfr_thread_end cannot be written: a directory
  // stands in its place.
  const fs::path temporary = out.table("jfr_thread_end").path().parent_path();
  bool replaced = false;
  for (const auto& entry : fs::directory_iterator(temporary)) {
    const std::string name = entry.path().filename().string();
    if (lumetra::util::TempNameWriter(name, "jfr_thread_end.parquet") > 0) {
      fs::remove(entry.path());
      fs::create_directory(entry.path());
      replaced = true;
    }
  }
  ASSERT_TRUE(replaced);
  RecordingSummary done{0, "a.jfr", 42, 1000, 2000, 3000, true, std::nullopt};
  ASSERT_TRUE(append_recording_row(out.set, done));
  const Status closed = close_output_tables(out.set);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::Other);
  EXPECT_FALSE(closed.error().message.empty());
  EXPECT_FALSE(fs::exists(out.dir / "events/jfr_thread_end.parquet"));
  // Tables after it in name order, and the recordings table, are complete.
  EXPECT_EQ(query_lines("SELECT count(*) FROM read_parquet(" + lit(out.dir / "events/jfr_thread_start.parquet") + ")"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(query_lines("SELECT jvm_pid FROM read_parquet(" + lit(out.dir / "metadata/jfr_recordings.parquet") + ")"),
            std::vector<std::string>{"42"});
}

// Somebody who may write in the output folder plants its "events" or
// "metadata": a link to a victim's folder, a file, a folder of their own.
// Nothing is created in the victim's folder and none of its files replaced.
TEST(jfr_tables, planted_output_folders_are_refused) {
  struct Case {
    std::string sub;
    std::string plant;  // "link", "file" or "theirs"
    std::string error;
  };
  const std::vector<Case> cases = {
      {"events", "link", "is not a folder but a link or file"},
      {"metadata", "link", "is not a folder but a link or file"},
      {"events", "file", "is not a folder but a link or file"},
      {"events", "theirs", "belongs to another user"},
      {"metadata", "theirs", "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub + " " + c.plant);
    if (c.plant == "theirs" && ::geteuid() != 0) continue;  // no other user to be had
    lumetra::testsupport::TempDir tmp("jfr-tables");
    const fs::path out = tmp.Mkdir("out"), victim = tmp.Mkdir("victim");
    tmp.Write("victim/jfr_thread_end.parquet", "victim's");
    tmp.Write("victim/jfr_recordings.parquet", "victim's");
    if (c.plant == "link") fs::create_directory_symlink(victim, out / c.sub);
    if (c.plant == "file") tmp.Write("out/" + c.sub, "");
    if (c.plant == "theirs") {
      fs::create_directory(out / c.sub);
      ASSERT_EQ(::chown((out / c.sub).c_str(), 65534, 65534), 0);
    }
    auto created = create_output_tables(out, builtin_schema());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(created.error().message, "the output folder " + (out / c.sub).string() + " " + c.error);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"jfr_recordings.parquet", "jfr_thread_end.parquet"}));
    EXPECT_EQ(lumetra::testsupport::ReadFile(victim / "jfr_thread_end.parquet"), "victim's");
    EXPECT_EQ(lumetra::testsupport::ReadFile(victim / "jfr_recordings.parquet"), "victim's");
  }
}

// The output folder itself is taken as its subfolders are, and a link of
// another user on the way to it is not followed: root's tables never land
// in a folder somebody else chose.
TEST(jfr_tables, a_planted_output_folder_is_refused) {
  struct Case {
    std::string plant;  // what stands at tmp/pq
    std::string out;    // the folder asked for, beneath tmp
    std::string error;  // the message's end; empty: made
  };
  const std::vector<Case> cases = {
      {"link", "pq", "/pq is not a folder but a link or file"},
      {"link", "pq/", "/pq is not a folder but a link or file"},
      {"link", "pq/.", "/pq is not a folder but a link or file"},
      {"theirs", "pq", "/pq belongs to another user"},
      {"their link", "pq/x", "/pq is a link of another user"},
      {"their link", "pq/../pq/x", "/pq is a link of another user"},
      {"own link", "pq/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant + " " + c.out);
    if (c.plant.find("their") != std::string::npos && ::geteuid() != 0) continue;  // no other user to be had
    lumetra::testsupport::TempDir tmp("jfr-tables");
    const fs::path victim = tmp.Mkdir("victim");
    const fs::path pq = fs::path(tmp.path()) / "pq";
    if (c.plant == "theirs") {
      fs::create_directory(pq);
      ASSERT_EQ(::chown(pq.c_str(), 65534, 65534), 0);
    } else {
      fs::create_directory_symlink(victim, pq);
    }
    if (c.plant == "their link") {
      ASSERT_EQ(::lchown(pq.c_str(), 65534, 65534), 0);
    }
    auto created = create_output_tables(fs::path(tmp.path()) / c.out, builtin_schema());
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().message;
      ASSERT_TRUE(close_output_tables(*created));
      EXPECT_TRUE(fs::exists(victim / "x/events/jfr_thread_end.parquet"));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, ErrorKind::InvalidInput);
    const std::string message = created.error().message;
    EXPECT_TRUE(message.ends_with(c.error)) << message;
    EXPECT_TRUE(fs::is_empty(victim));
    if (c.plant == "theirs") {
      EXPECT_TRUE(fs::is_empty(pq));
    }
  }
}

// The folders are taken once: a link swapped in at their names while the
// tables are written leads nowhere; the tables land in the folders first
// made.
TEST(jfr_tables, folders_swapped_for_links_meanwhile_are_not_followed) {
  Output out;
  out.create();
  const fs::path victim = out.tmp.Mkdir("victim");
  for (const char* sub : {"events", "metadata"}) {
    fs::rename(out.dir / sub, out.dir / (std::string(sub) + ".moved"));
    fs::create_directory_symlink(victim, out.dir / sub);
  }
  auto row = thread_end_row(7, 70);
  ASSERT_TRUE(out.table("jfr_thread_end").append_row(row));
  ASSERT_TRUE(close_output_tables(out.set));
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(query_lines("SELECT recording_id FROM read_parquet(" +
                        lit(out.dir / "events.moved/jfr_thread_end.parquet") + ")"),
            std::vector<std::string>{"7"});
  EXPECT_TRUE(fs::exists(out.dir / "metadata.moved/jfr_recordings.parquet"));
}

TEST(jfr_tables, output_directory_that_cannot_be_made) {
  lumetra::testsupport::TempDir tmp("jfr-tables");
  tmp.Write("file", "x");
  auto created = create_output_tables(fs::path(tmp.path()) / "file", builtin_schema());
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().os_error, 0);
}

}  // namespace
}  // namespace lumetra::injector
