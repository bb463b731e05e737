#include "quarv-cli/tools-builtin/syscall-trace/source/source.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <duckdb.h>

#include "parquet/direct_writer.h"
#include "parquet/table_writer.h"
#include "quarv-cli/tools-builtin/syscall-trace/source/parallel_parse.h"
#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"
#include "quarv-cli/tools-builtin/toolsupport/arrowschema.h"
#include "quarv-cli/tools-builtin/toolsupport/batchedwriter.h"
#include "quarv-cli/tools-builtin/toolsupport/flags.h"
#include "quarv-cli/tools-builtin/toolsupport/text.h"

namespace lumetra::tools::syscalltrace {

namespace fs = std::filesystem;
namespace pq = corlith::parquet;

namespace {

Error SystemError(const std::string& op, const std::string& path, int code) {
  return errors::New(op + " " + path + ": " + std::strerror(code));
}

// `text` with the glob characters escaped, so glob(3) takes it literally.
std::string GlobEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The columns of the syscall table.
const std::vector<ArrowField> kTraceFields = {
    {"ts_utc", "tsu:UTC", false}, {"pid", "l", false},   {"syscall", "u", false}, {"args", "u", false},
    {"duration_us", "l", true},   {"result", "u", false}, {"errno", "u", true},
};

// The temporary table of inputs too large to hold, written through DuckDB:
// rows also carry their input ordinal, and the writer sorts them by time,
// pid, call name and ordinal (which keeps the input order of equal calls),
// spilling to disk, and leaves the ordinal out of the file.
Result<std::unique_ptr<pq::table_writer_t>> OpenSortingTable(const std::string& path) {
  std::vector<pq::column_spec_t> columns = {
      {"ts_utc", pq::column_type_t::timestamp_us_utc, false}, {"pid", pq::column_type_t::int64, false},
      {"syscall", pq::column_type_t::utf8, false},            {"args", pq::column_type_t::utf8, false},
      {"duration_us", pq::column_type_t::int64, true},        {"result", pq::column_type_t::utf8, false},
      {"errno", pq::column_type_t::utf8, true},               {"ordinal", pq::column_type_t::int64, false},
  };
  pq::writer_properties_t properties;
  properties.compression = pq::compression_t::zstd;
  properties.row_group_length = kRowGroupRows;
  properties.order_by = {"ts_utc", "pid", "syscall", "ordinal"};
  properties.unwritten_columns = {"ordinal"};
  properties.whole_row_groups = true;
  auto writer = pq::table_writer_t::open(path, std::move(columns), std::move(properties));
  if (!writer.is_ok()) return StatusError(writer.status());
  return writer.take();
}

// The syscall table's file, written directly: the columns are REQUIRED or
// OPTIONAL as the Arrow schema says, and the texts carry the STRING logical
// type.
Result<std::unique_ptr<pq::direct_writer_t>> OpenDirectTraceTable(const std::string& outputPath) {
  auto schema = ArrowSchemaValue(kTraceFields, {});
  if (!schema.ok()) return schema.error();
  std::vector<pq::column_spec_t> columns;
  for (const ArrowField& field : kTraceFields) {
    const pq::column_type_t type = field.format == "tsu:UTC" ? pq::column_type_t::timestamp_us_utc
                                   : field.format == "l"     ? pq::column_type_t::int64
                                                             : pq::column_type_t::utf8;
    columns.push_back({field.name, type, field.nullable});
  }
  pq::direct_properties_t properties;
  properties.compression = pq::compression_t::zstd;
  properties.row_group_length = kRowGroupRows;
  properties.key_value_metadata = {{std::string(kArrowSchemaKey), *schema}};
  auto writer = pq::direct_writer_t::open(outputPath, std::move(columns), std::move(properties));
  if (!writer.is_ok()) return StatusError(writer.status());
  return writer.take();
}

// The syscall table on its way into the Parquet writer, which takes the
// rows already sorted by time, pid, call name and input order, written
// straight into its rooms of rows.
class SortedTraceWriter {
 public:
  static Result<std::unique_ptr<SortedTraceWriter>> Open(const std::string& outputPath) {
    auto writer = OpenDirectTraceTable(outputPath);
    if (!writer.ok()) return writer.error();
    return std::unique_ptr<SortedTraceWriter>(new SortedTraceWriter(std::move(*writer)));
  }

  // Appends `events` in order, column by column, as many rows at a time as
  // the writer's room holds.
  Error Append(std::span<const TraceEventView> events) {
    while (!events.empty()) {
      if (filled_ == room_) {
        if (Error err = Commit()) return err;
        auto room = writer_->room_in_place();
        if (!room.is_ok()) return StatusError(room.status());
        room_ = room.value();
        auto ts = writer_->values_in_place(kTs, pq::column_type_t::timestamp_us_utc);
        if (!ts.is_ok()) return StatusError(ts.status());
        auto pid = writer_->values_in_place(kPID, pq::column_type_t::int64);
        if (!pid.is_ok()) return StatusError(pid.status());
        auto duration = writer_->values_in_place(kDuration, pq::column_type_t::int64);
        if (!duration.is_ok()) return StatusError(duration.status());
        ts_ = static_cast<int64_t*>(ts.value());
        pid_ = static_cast<int64_t*>(pid.value());
        duration_ = static_cast<int64_t*>(duration.value());
      }
      const size_t count = std::min(room_ - filled_, events.size());
      const std::span<const TraceEventView> rows = events.first(count);
      events = events.subspan(count);
      texts_.resize(count);
      if (nullsSize_ < count) {
        nulls_ = std::make_unique<bool[]>(count);
        nullsSize_ = count;
      }
      const std::span<bool> nulls(nulls_.get(), count);
      bool noDuration = false;
      for (size_t k = 0; k < count; ++k) {
        const TraceEventView& e = rows[k];
        ts_[filled_ + k] = e.timestampUS;
        pid_[filled_ + k] = e.pid;
        duration_[filled_ + k] = e.hasDuration ? e.durationUS : 0;
        nulls[k] = !e.hasDuration;
        noDuration |= !e.hasDuration;
      }
      pq::status_t s = noDuration ? writer_->nulls_in_place(kDuration, filled_, nulls) : pq::status_t::ok();
      const auto texts = [&](Column column, std::string_view TraceEventView::*field) {
        for (size_t k = 0; k < count; ++k) texts_[k] = rows[k].*field;
        return writer_->texts_in_place(column, texts_);
      };
      if (s.is_ok()) s = texts(kSyscall, &TraceEventView::syscall);
      if (s.is_ok()) s = texts(kArgs, &TraceEventView::args);
      if (s.is_ok()) s = texts(kResult, &TraceEventView::result);
      if (s.is_ok()) {
        // A call without an errno name has none.
        for (size_t k = 0; k < count; ++k) {
          texts_[k] = rows[k].errno_;
          nulls[k] = rows[k].errno_.empty();
        }
        s = writer_->texts_in_place(kErrno, texts_, nulls);
      }
      if (!s.is_ok()) return StatusError(s);
      filled_ += count;
    }
    return nullptr;
  }

  // Writes the last rows and puts the file in place.
  Error Close() {
    Error committed = Commit();
    Error closed = StatusError(writer_->close());
    return committed ? committed : closed;
  }

 private:
  enum Column : size_t { kTs, kPID, kSyscall, kArgs, kDuration, kResult, kErrno };

  explicit SortedTraceWriter(std::unique_ptr<pq::direct_writer_t> writer) : writer_(std::move(writer)) {}

  Error Commit() {
    if (filled_ == 0) return nullptr;
    const size_t rows = filled_;
    filled_ = 0;
    room_ = 0;
    return StatusError(writer_->commit_in_place(rows));
  }

  std::unique_ptr<pq::direct_writer_t> writer_;
  size_t room_ = 0;
  size_t filled_ = 0;
  int64_t* ts_ = nullptr;
  int64_t* pid_ = nullptr;
  int64_t* duration_ = nullptr;
  // The texts of a column and the null flags of the rows being appended.
  std::vector<std::string_view> texts_;
  std::unique_ptr<bool[]> nulls_;
  size_t nullsSize_ = 0;
};

unsigned HostThreads() { return std::max(1U, std::thread::hardware_concurrency()); }

// Parses the inputs on several threads, holding every row, then hands the
// rows to the writer in the table's order; the summary goes to standard
// error before the file is completed.
Error convertInMemory(const std::vector<TraceInputFile>& inputs, SortedTraceWriter& writer) {
  ParseTraceStats stats;
  SortedTraceRows rows;
  TraceParseOptions options;
  options.threads = std::min(HostThreads(), kParseThreadsLimit);
  // Texts that are not UTF-8 were repaired as their lines were read.
  if (Error err = parseTraceInputs(inputs, options, stats, rows)) return err;
  if (Error err = rows.VisitBatches(options.threads,
                                        [&writer](std::span<const TraceEventView> e) { return writer.Append(e); })) {
    return err;
  }
  stats.report(std::cerr);
  std::cerr.flush();
  return writer.Close();
}

// The rows of inputs too large to hold, on their way into the temporary
// table that DuckDB sorts (OpenSortingTable).
class SortingTraceWriter {
 public:
  static Result<std::unique_ptr<SortingTraceWriter>> Open(const std::string& outputPath) {
    auto writer = OpenSortingTable(outputPath);
    if (!writer.ok()) return writer.error();
    return std::unique_ptr<SortingTraceWriter>(new SortingTraceWriter(std::move(*writer)));
  }

  Error Append(const TraceEvent& e) {
    pq::table_writer_t& w = rows_.table();
    pq::status_t s = w.append_timestamp_us(e.timestampUS);
    if (s.is_ok()) s = w.append_int64(e.pid);
    if (s.is_ok()) s = w.append_utf8(e.syscall);
    if (s.is_ok()) s = w.append_utf8(e.args);
    if (s.is_ok()) s = e.hasDuration ? w.append_int64(e.durationUS) : w.append_null();
    if (s.is_ok()) s = w.append_utf8(e.result);
    if (s.is_ok()) s = e.errno_.empty() ? w.append_null() : w.append_utf8(e.errno_);
    if (s.is_ok()) s = w.append_int64(ordinal_++);
    if (!s.is_ok()) return StatusError(s);
    return rows_.EndRow();
  }

  // Sorts and writes the table and puts the file in place.
  Error Close() { return rows_.Close(); }

 private:
  explicit SortingTraceWriter(std::unique_ptr<pq::table_writer_t> writer) : rows_(std::move(writer), kBatchRows) {}

  BatchedTableWriter rows_;
  int64_t ordinal_ = 0;
};

// The events of a parse on their way from the parsing thread to the writing
// one, in batches, at most a few batches ahead of the writer.
class EventQueue {
 public:
  static constexpr size_t kBatchEvents = kEventBatch;
  static constexpr size_t kBatchesAhead = 4;

  // The parser's side: false once the writer has stopped taking events.
  bool Push(std::vector<TraceEvent>&& batch) {
    std::unique_lock lock(mutex_);
    spaceFree_.wait(lock, [this] { return stopped_ || batches_.size() < kBatchesAhead; });
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  void Finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.notify_one();
  }
  // The writer's side: false when the parser has finished and every batch
  // has been taken.
  bool Pop(std::vector<TraceEvent>& batch) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return finished_ || !batches_.empty(); });
    if (batches_.empty()) return false;
    batch = std::move(batches_.front());
    batches_.pop_front();
    spaceFree_.notify_one();
    return true;
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    batches_.clear();
    spaceFree_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable spaceFree_;
  std::deque<std::vector<TraceEvent>> batches_;
  bool finished_ = false;
  bool stopped_ = false;
};

// Parses every input in order, handing the events to `queue`.
Error parseInputs(const std::vector<TraceInputFile>& inputs, ParseTraceStats& stats, EventQueue& queue) {
  std::vector<TraceEvent> batch;
  batch.reserve(EventQueue::kBatchEvents);
  const auto sink = [&](TraceEvent&& e) -> Error {
    batch.push_back(std::move(e));
    if (batch.size() < EventQueue::kBatchEvents) return nullptr;
    if (!queue.Push(std::move(batch))) return errors::New("the writer stopped");
    batch = std::vector<TraceEvent>();
    batch.reserve(EventQueue::kBatchEvents);
    return nullptr;
  };
  for (const TraceInputFile& input : inputs) {
    std::ifstream in(input.path, std::ios::binary);
    if (!in.is_open()) return SystemError("open", input.path, errno);
    LineScanner lines(in);
    if (Error err = collectTraceEvents(lines, stats, input.path, input.defaultPID, input.hasDefaultPID, sink)) {
      return err;
    }
  }
  if (!batch.empty() && !queue.Push(std::move(batch))) return errors::New("the writer stopped");
  return nullptr;
}

// The inputs are parsed on a thread of their own while this one appends the
// events to the sorting writer in the order of the inputs. A failure of either ends
// the run as it would have ended with one thread: a writer failure at an
// event comes before any parse failure after that event.
Error convertInInputOrder(const std::vector<TraceInputFile>& inputs, SortingTraceWriter& writer) {
  ParseTraceStats stats;
  EventQueue queue;
  Error parsed;
  std::thread parser([&] {
    parsed = parseInputs(inputs, stats, queue);
    queue.Finish();
  });
  Error written;
  std::vector<TraceEvent> batch;
  while (!written && queue.Pop(batch)) {
    for (const TraceEvent& e : batch) {
      if ((written = writer.Append(e))) break;
    }
  }
  if (written) queue.Stop();
  parser.join();
  if (written) return written;
  if (parsed) return parsed;
  stats.report(std::cerr);
  std::cerr.flush();
  return writer.Close();
}

// The rows of the temporary table that the sorting writer wrote, in its
// order, handed to `writer` a chunk at a time, read through a DuckDB
// instance of their own that streams them.
Error CopySortedRows(const std::string& path, SortedTraceWriter& writer) {
  struct Instance {
    duckdb_database db = nullptr;
    duckdb_connection connection = nullptr;
    duckdb_prepared_statement prepared = nullptr;
    duckdb_result result{};
    bool hasResult = false;
    ~Instance() {
      if (hasResult) duckdb_destroy_result(&result);
      if (prepared != nullptr) duckdb_destroy_prepare(&prepared);
      if (connection != nullptr) duckdb_disconnect(&connection);
      if (db != nullptr) duckdb_close(&db);
    }
  } d;
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return errors::New("cannot create a DuckDB configuration");
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  duckdb_set_config(config, "preserve_insertion_order", "true");
  duckdb_set_config(config, "threads", "1");
  duckdb_set_config(config, "memory_limit", "256MiB");
  char* openError = nullptr;
  const bool opened = duckdb_open_ext(nullptr, &d.db, config, &openError) == DuckDBSuccess;
  duckdb_destroy_config(&config);
  if (!opened) {
    Error err = errors::New(openError != nullptr ? openError : "cannot open DuckDB");
    duckdb_free(openError);
    d.db = nullptr;
    return err;
  }
  if (duckdb_connect(d.db, &d.connection) != DuckDBSuccess) return errors::New("cannot connect to DuckDB");
  const std::string sql = "SELECT ts_utc, pid, syscall, args, duration_us, result, errno FROM read_parquet(" +
                          LiteralPathPattern(path) + ")";
  if (duckdb_prepare(d.connection, sql.c_str(), &d.prepared) != DuckDBSuccess) {
    return errors::New(duckdb_prepare_error(d.prepared));
  }
  d.hasResult = true;
  if (duckdb_execute_prepared_streaming(d.prepared, &d.result) != DuckDBSuccess) {
    return errors::New(duckdb_result_error(&d.result));
  }
  const auto valid = [](duckdb_vector v, idx_t row) {
    uint64_t* validity = duckdb_vector_get_validity(v);
    return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
  };
  const auto text = [](duckdb_vector v, idx_t row) {
    auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
    return std::string_view(duckdb_string_t_data(s), duckdb_string_t_length(*s));
  };
  std::vector<TraceEventView> events;
  while (true) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(d.result);
    if (chunk == nullptr) break;
    const idx_t rows = duckdb_data_chunk_get_size(chunk);
    duckdb_vector v[7];
    for (idx_t c = 0; c < 7; ++c) v[c] = duckdb_data_chunk_get_vector(chunk, c);
    // Timestamps with a time zone, like the integers, are 64-bit numbers.
    const auto* ts = static_cast<const int64_t*>(duckdb_vector_get_data(v[0]));
    const auto* pid = static_cast<const int64_t*>(duckdb_vector_get_data(v[1]));
    const auto* duration = static_cast<const int64_t*>(duckdb_vector_get_data(v[4]));
    events.resize(rows);
    for (idx_t r = 0; r < rows; ++r) {
      TraceEventView& e = events[r];
      e.timestampUS = ts[r];
      e.pid = pid[r];
      e.syscall = text(v[2], r);
      e.args = text(v[3], r);
      e.hasDuration = valid(v[4], r);
      e.durationUS = e.hasDuration ? duration[r] : 0;
      e.result = text(v[5], r);
      e.errno_ = valid(v[6], r) ? text(v[6], r) : std::string_view();
    }
    Error appended = writer.Append(events);
    duckdb_destroy_data_chunk(&chunk);
    if (appended) return appended;
  }
  if (const char* error = duckdb_result_error(&d.result); error != nullptr && *error != '\0') {
    return errors::New(error);
  }
  return nullptr;
}

// Inputs too large to hold: the sorting writer, which spills to disk, writes
// the rows sorted into a temporary table beside the output, and its rows
// then go to the syscall table in its order as rows sorted in memory do, so
// that the file is the same either way.
Error convertBySorting(const std::vector<TraceInputFile>& inputs, const std::string& outputPath) {
  const fs::path output(outputPath);
  struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } sorted{output.parent_path() / ("." + output.filename().string() + ".sorted-" + std::to_string(::getpid()))};
  {
    auto sorting = SortingTraceWriter::Open(sorted.path.string());
    if (!sorting.ok()) return sorting.error();
    if (Error err = convertInInputOrder(inputs, **sorting)) return err;
  }
  auto writer = SortedTraceWriter::Open(outputPath);
  if (!writer.ok()) return writer.error();
  if (Error err = CopySortedRows(sorted.path.string(), **writer)) return err;
  return (*writer)->Close();
}

Error ensureParentDir(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty() || parent == ".") return nullptr;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return errors::New("mkdir " + parent.string() + ": " + ec.message());
  return nullptr;
}

}  // namespace

bool pidFromTracePath(const std::string& path, const std::string& rawPath, int64_t* pid) {
  const std::string prefix = rawPath + ".";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest(path);
  rest.remove_prefix(prefix.size());
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return false;
  *pid = v;
  return true;
}

Result<std::vector<TraceInputFile>> discoverTraceInputs(const std::string& rawPath) {
  std::vector<TraceInputFile> inputs;
  struct stat st {};
  if (::stat(rawPath.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) inputs.push_back({rawPath, 0, false});
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return SystemError("stat", rawPath, errno);
  }
  const std::string pattern = GlobEscape(rawPath) + ".*";
  glob_t found{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> matches;
  if (rc == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) matches.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  if (rc != 0 && rc != GLOB_NOMATCH) return errors::New("glob " + pattern + ": cannot list matching files");
  std::sort(matches.begin(), matches.end());
  for (const std::string& match : matches) {
    if (::stat(match.c_str(), &st) != 0) return SystemError("stat", match, errno);
    if (S_ISDIR(st.st_mode)) continue;
    TraceInputFile input{match, 0, false};
    input.hasDefaultPID = pidFromTracePath(match, rawPath, &input.defaultPID);
    inputs.push_back(std::move(input));
  }
  if (inputs.empty()) return errors::New("no strace output files found for " + rawPath);
  return inputs;
}

uint64_t InMemoryInputLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4;
}

Error parseTraceFile(const std::string& rawPath, const std::string& outputPath, uint64_t inMemoryLimit) {
  // DuckDB's threads sort the rows of large inputs.
  (void)pq::configure_engine({.threads = std::min(HostThreads(), kEncodeThreadsLimit)});
  auto inputs = discoverTraceInputs(rawPath);
  if (!inputs.ok()) return inputs.error();
  // The rows are held in memory, about as many bytes as the input's; inputs
  // of unknown size or larger than the limit go through the sorting writer,
  // which spills to disk.
  uint64_t size = 0;
  for (const TraceInputFile& input : *inputs) {
    struct stat st {};
    if (::stat(input.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      size = std::numeric_limits<uint64_t>::max();
      break;
    }
    size += static_cast<uint64_t>(st.st_size);
  }
  if (size > inMemoryLimit) {
    return convertBySorting(*inputs, outputPath);
  }
  auto writer = SortedTraceWriter::Open(outputPath);
  if (!writer.ok()) return writer.error();
  return convertInMemory(*inputs, **writer);
}

int Main(int argc, char** argv) {
  CLI::App app("Converts strace output to the syscall table.", "syscall-trace");
  app.prefix_command();
  app.set_help_flag();
  std::string output;
  std::string raw;
  app.add_option("--output", output, "Path to output Parquet.");
  app.add_option("--raw-output", raw, "Path to raw strace output.");
  bool help = false;
  app.add_flag("-h,--help", help);
  try {
    ParseFlags(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (help) {
    std::cerr << "help requested\n";
    return 2;
  }
  if (output.empty()) {
    std::cerr << "--output is required\n";
    return 2;
  }
  if (raw.empty()) {
    std::cerr << "--raw-output is required\n";
    return 2;
  }
  if (Error err = ensureParentDir(output)) {
    std::cerr << "failed to create output directory: " << err->Text() << "\n";
    return 2;
  }
  if (Error err = ensureParentDir(raw)) {
    std::cerr << "failed to create raw output directory: " << err->Text() << "\n";
    return 2;
  }
  if (Error err = parseTraceFile(raw, output)) {
    std::cerr << "failed to parse strace output: " << err->Text() << "\n";
    return 4;
  }
  return 0;
}

}  // namespace lumetra::tools::syscalltrace
