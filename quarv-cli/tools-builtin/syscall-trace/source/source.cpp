#include "quarv-cli/tools-builtin/syscall-trace/source/source.h"

#include <glob.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "parquet/table_writer.h"
#include "quarv-cli/tools-builtin/syscall-trace/source/parallel_parse.h"
#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"
#include "quarv-cli/tools-builtin/toolsupport/arrowschema.h"
#include "quarv-cli/tools-builtin/toolsupport/batchedwriter.h"
#include "quarv-cli/tools-builtin/toolsupport/flags.h"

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

// The syscall table on its way into the Parquet writer, which takes the
// rows already sorted by time, pid, call name and input order, whole row
// groups at a time, written straight into its row groups.
class ParquetTraceWriter {
 public:
  static Result<std::unique_ptr<ParquetTraceWriter>> Open(const std::string& outputPath) {
    const std::vector<ArrowField> fields = {
        {"ts_utc", "tsu:UTC", false}, {"pid", "l", false},   {"syscall", "u", false}, {"args", "u", false},
        {"duration_us", "l", true},   {"result", "u", false}, {"errno", "u", true},
    };
    auto schema = ArrowSchemaValue(fields, {});
    if (!schema.ok()) return schema.error();
    std::vector<pq::column_spec_t> columns = {
        {"ts_utc", pq::column_type_t::timestamp_us_utc, false}, {"pid", pq::column_type_t::int64, false},
        {"syscall", pq::column_type_t::utf8, false},            {"args", pq::column_type_t::utf8, false},
        {"duration_us", pq::column_type_t::int64, true},        {"result", pq::column_type_t::utf8, false},
        {"errno", pq::column_type_t::utf8, true},
    };
    pq::writer_properties_t properties;
    properties.compression = pq::compression_t::zstd;
    properties.row_group_length = kRowGroupRows;
    properties.key_value_metadata = {{std::string(kArrowSchemaKey), *schema}};
    properties.whole_row_groups = true;
    auto writer = pq::table_writer_t::open(outputPath, std::move(columns), std::move(properties));
    if (!writer.is_ok()) return StatusError(writer.status());
    return std::unique_ptr<ParquetTraceWriter>(new ParquetTraceWriter(writer.take()));
  }

  Error Append(const TraceEventView& e) {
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
    ts_[filled_] = e.timestampUS;
    pid_[filled_] = e.pid;
    pq::status_t s = writer_->text_in_place(kSyscall, e.syscall);
    if (s.is_ok()) s = writer_->text_in_place(kArgs, e.args);
    if (e.hasDuration) {
      duration_[filled_] = e.durationUS;
    } else if (s.is_ok()) {
      s = writer_->null_in_place(kDuration, filled_);
    }
    if (s.is_ok()) s = writer_->text_in_place(kResult, e.result);
    if (s.is_ok()) s = e.errno_.empty() ? writer_->null_in_place(kErrno, filled_) : writer_->text_in_place(kErrno, e.errno_);
    if (!s.is_ok()) return StatusError(s);
    ++filled_;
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

  explicit ParquetTraceWriter(std::unique_ptr<pq::table_writer_t> writer) : writer_(std::move(writer)) {}

  Error Commit() {
    if (filled_ == 0) return nullptr;
    const size_t rows = filled_;
    filled_ = 0;
    room_ = 0;
    return StatusError(writer_->commit_in_place(rows));
  }

  std::unique_ptr<pq::table_writer_t> writer_;
  size_t room_ = 0;
  size_t filled_ = 0;
  int64_t* ts_ = nullptr;
  int64_t* pid_ = nullptr;
  int64_t* duration_ = nullptr;
};

// The writer refuses texts that are not UTF-8 as it takes them, so that the
// first text refused is the first in the order rows reach it. Texts outside
// ASCII go through a writer of their own first, in input order, so that a
// run refuses the first such text of its input whatever the table's order.
class TextCheck {
 public:
  explicit TextCheck(std::string outputPath) : path_(std::move(outputPath) + ".text-check") {}

  Error operator()(const TraceEventView& e) {
    if (!writer_) {
      auto writer = pq::table_writer_t::open(path_, {{"text", pq::column_type_t::utf8, false}});
      if (!writer.is_ok()) return StatusError(writer.status());
      writer_ = writer.take();
    }
    // The texts in the order of the table's columns; a call without an
    // errno name has none.
    if (Error err = Check(e.syscall)) return err;
    if (Error err = Check(e.args)) return err;
    if (Error err = Check(e.result)) return err;
    return e.errno_.empty() ? nullptr : Check(e.errno_);
  }

 private:
  Error Check(std::string_view text) {
    pq::status_t s = writer_->append_utf8(text);
    if (s.is_ok()) s = writer_->end_row();
    return StatusError(s);
  }

  std::string path_;
  // Never closed: it leaves no file.
  std::unique_ptr<pq::table_writer_t> writer_;
};

unsigned HostThreads() { return std::max(1U, std::thread::hardware_concurrency()); }

// Parses the inputs on several threads, then hands the rows to the writer in
// the table's order; the summary goes to standard error before the file is
// completed.
Error parseTraceFiles(const std::vector<TraceInputFile>& inputs, const std::string& outputPath,
                      ParquetTraceWriter& writer) {
  ParseTraceStats stats;
  SortedTraceRows rows;
  TraceParseOptions options;
  options.threads = std::min(HostThreads(), kParseThreadsLimit);
  auto check = std::make_shared<TextCheck>(outputPath);
  options.checkTexts = [check](const TraceEventView& e) { return (*check)(e); };
  if (Error err = parseTraceInputs(inputs, options, stats, rows)) return err;
  if (Error err = rows.Visit(options.threads, [&writer](const TraceEventView& e) { return writer.Append(e); })) {
    return err;
  }
  stats.report(std::cerr);
  std::cerr.flush();
  return writer.Close();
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

Error parseTraceFile(const std::string& rawPath, const std::string& outputPath) {
  // DuckDB's threads encode the row groups side by side.
  (void)pq::configure_engine({.threads = std::min(HostThreads(), kEncodeThreadsLimit)});
  auto inputs = discoverTraceInputs(rawPath);
  if (!inputs.ok()) return inputs.error();
  auto writer = ParquetTraceWriter::Open(outputPath);
  if (!writer.ok()) return writer.error();
  return parseTraceFiles(*inputs, outputPath, **writer);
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
