// Throughput of the data tools against cat of the same bytes.
//   bench_data_tools [folder] [rows] [rounds]
// colquill: a QUVP stream of `rows` rows (int32, int64, an 8-byte text; 10^7
// by default) is piped into colquill by cat, against cat piping the same
// file into cat >/dev/null; so are a wide stream (1024 int64 columns,
// rows / 1000 rows: 80 MiB by default) and a stream of long texts (an int64
// and a 64 KiB text, rows / 1250 rows: 512 MiB by default). source: a trace
// of `rows` completed system-call lines is converted, against cat of the
// same file into /dev/null. Each tool and its cat take turns for `rounds`
// rounds (3 by default). Prints the
// medians of rows (lines) per second, the peak resident memory of the tool
// and the ratio of the tool's time to cat's. BENCH_COLQUILL and BENCH_SOURCE
// name other binaries of the tools (another build's, say).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct Outcome {
  double seconds = 0;
  long peak_rss_kib = 0;  // of the last program of the pipe
  bool ok = false;
};

// Runs `cat input | program args...` (program's output to /dev/null).
Outcome Pipe(const std::string& input, const std::vector<std::string>& program) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto start = clock_type::now();
  const pid_t cat = ::fork();
  if (cat == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("cat", "cat", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t tool = ::fork();
  if (tool == 0) {
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  Outcome o;
  int status = 0;
  struct rusage usage {};
  ::waitpid(cat, &status, 0);
  ::wait4(tool, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  o.peak_rss_kib = usage.ru_maxrss;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

// Runs a program alone.
Outcome Alone(const std::vector<std::string>& program) {
  const auto start = clock_type::now();
  const pid_t tool = ::fork();
  if (tool == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  struct rusage usage {};
  ::wait4(tool, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  o.peak_rss_kib = usage.ru_maxrss;
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

void Put(std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }

void WriteStream(const fs::path& path, std::uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  std::string header("QUVP\x01\x00\x00\x00\x03\x00", 10);
  header += std::string("\x01\x00" "a\x01" "\x01\x00" "b\x02" "\x01\x00" "c\x03", 12);
  out << header;
  std::string chunk;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto a = static_cast<std::int32_t>(i);
    const auto b = static_cast<std::int64_t>(i * 1000003);
    char text[16];
    std::snprintf(text, sizeof text, "r%07llu", static_cast<unsigned long long>(i % 10000000));
    const std::uint32_t len = 8;
    Put(chunk, &a, 4);
    Put(chunk, &b, 8);
    Put(chunk, &len, 4);
    Put(chunk, text, 8);
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

// 1024 int64 columns; column c of row r holds r * 1024 + c.
void WriteWideStream(const fs::path& path, std::uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  constexpr std::uint16_t kColumns = 1024;
  std::string chunk("QUVP\x01\x00\x00\x00", 8);
  Put(chunk, &kColumns, 2);
  for (std::uint16_t c = 0; c < kColumns; ++c) {
    std::string name(1, 'c');
    name += std::to_string(c);
    const auto length = static_cast<std::uint16_t>(name.size());
    Put(chunk, &length, 2);
    chunk += name;
    chunk += '\x02';
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint16_t c = 0; c < kColumns; ++c) {
      const auto v = static_cast<std::int64_t>(r * kColumns + c);
      Put(chunk, &v, 8);
    }
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

// An int64 and a 64 KiB text of printable noise (which SNAPPY cannot
// shrink much) per row.
void WriteLongStream(const fs::path& path, std::uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << std::string("QUVP\x01\x00\x00\x00\x02\x00" "\x01\x00" "i\x02" "\x01\x00" "t\x03", 18);
  constexpr std::uint32_t kLength = 65536;
  std::string block(kLength + 4096, '\0');
  std::uint32_t seed = 1;
  for (char& c : block) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(' ' + 1 + (seed >> 16) % 94);
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto v = static_cast<std::int64_t>(r);
    out.write(reinterpret_cast<const char*>(&v), 8);
    out.write(reinterpret_cast<const char*>(&kLength), 4);
    out.write(block.data() + r * 7919 % 4096, kLength);
  }
}

void WriteTrace(const fs::path& path, std::uint64_t lines) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  char line[160];
  for (std::uint64_t i = 0; i < lines; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "%llu 1700000000.%06llu read(3, \"\\x7f\\x45\\x4c\\x46\"..., 832) = 832 <0.000004>\n",
                                static_cast<unsigned long long>(1000 + i % 7),
                                static_cast<unsigned long long>(i % 1000000));
    chunk.append(line, static_cast<size_t>(n));
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians over the rounds: the tool's time and peak RSS, cat's time and
// the ratio of the two times round by round.
void Report(const char* what, std::uint64_t rows, const std::vector<Outcome>& tool, const std::vector<Outcome>& cat) {
  std::vector<double> seconds, rss, cat_seconds, ratios;
  bool ok = true;
  for (size_t i = 0; i < tool.size(); ++i) {
    seconds.push_back(tool[i].seconds);
    rss.push_back(tool[i].peak_rss_kib / 1024.0);
    cat_seconds.push_back(cat[i].seconds);
    ratios.push_back(tool[i].seconds / cat[i].seconds);
    ok = ok && tool[i].ok;
  }
  const double s = Median(seconds);
  std::printf("%-14s %12.0f rows/s  %8.2f s  peak RSS %7.1f MiB | cat %8.3f s | ratio tool/cat %.1f%s\n", what,
              rows / s, s, Median(rss), Median(cat_seconds), Median(ratios), ok ? "" : "  (tool FAILED)");
}

// The binary of a tool: the environment's, else this build's.
std::string Binary(const char* variable, const char* built) {
  const char* given = std::getenv(variable);
  return given != nullptr && *given != '\0' ? given : built;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string colquill_binary = Binary("BENCH_COLQUILL", COLQUILL_BINARY);
  const std::string source_binary = Binary("BENCH_SOURCE", SOURCE_BINARY);
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench-data-tools";
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000ull;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  fs::create_directories(folder);
  const fs::path stream = folder / "rows.quvp";
  const fs::path trace = folder / "trace" / "R";
  fs::create_directories(trace.parent_path());
  WriteStream(stream, rows);

  // Each tool and its cat in turn, round after round, so that a drift of
  // the machine's speed reaches both alike.
  std::vector<Outcome> cat_stream, colquill, cat_trace, source;
  for (int round = 0; round < rounds; ++round) {
    cat_stream.push_back(Pipe(stream.string(), {"cat"}));
    colquill.push_back(Pipe(stream.string(), {colquill_binary, "--output", (folder / "rows.parquet").string()}));
  }
  Report("colquill", rows, colquill, cat_stream);
  fs::remove(stream);
  fs::remove(folder / "rows.parquet");

  // A wide stream and one of long texts, each file made only for its turn.
  const std::uint64_t wide_rows = std::max<std::uint64_t>(1, rows / 1000);
  const std::uint64_t long_rows = std::max<std::uint64_t>(1, rows / 1250);
  const struct {
    const char* name;
    std::uint64_t rows;
    void (*write)(const fs::path&, std::uint64_t);
  } shapes[] = {{"wide", wide_rows, WriteWideStream}, {"long", long_rows, WriteLongStream}};
  for (const auto& shape : shapes) {
    const fs::path input = folder / (std::string(shape.name) + ".quvp");
    shape.write(input, shape.rows);
    std::vector<Outcome> cat_shape, tool_shape;
    for (int round = 0; round < rounds; ++round) {
      cat_shape.push_back(Pipe(input.string(), {"cat"}));
      tool_shape.push_back(Pipe(input.string(), {colquill_binary, "--output", (folder / "shape.parquet").string()}));
    }
    Report((std::string("colquill ") + shape.name).c_str(), shape.rows, tool_shape, cat_shape);
    for (const Outcome& o : tool_shape) colquill.push_back(o);
    fs::remove(input);
    fs::remove(folder / "shape.parquet");
  }
  WriteTrace(trace, rows);
  for (int round = 0; round < rounds; ++round) {
    cat_trace.push_back(Pipe(trace.string(), {"cat"}));
    source.push_back(
        Alone({source_binary, "--output", (folder / "trace.parquet").string(), "--raw-output", trace.string()}));
  }
  Report("source", rows, source, cat_trace);
  fs::remove_all(folder);
  bool ok = true;
  for (const Outcome& o : colquill) ok = ok && o.ok;
  for (const Outcome& o : source) ok = ok && o.ok;
  return ok ? 0 : 1;
}
