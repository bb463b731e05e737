#include "quarv-cli/tools-builtin/syscall-trace/source/parallel_parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "parquet/table_writer.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::tools::syscalltrace {

namespace pq = corlith::parquet;

namespace {

// One row of a run: the numbers inline, the texts back to back in the run's
// text (arguments, result, errno name).
struct Row {
  int64_t ts = 0;
  int64_t pid = 0;
  int64_t duration = -1;  // negative: none
  uint32_t name = 0;      // the rank of the call name among the run's names, later among all names
  uint32_t line = 0;      // the line within the chunk
  uint32_t text = 0;
  uint32_t argsLen = 0;
  uint32_t resultLen = 0;
  uint32_t errnoLen = 0;
};

// The order of the table within one chunk: time, pid, name, line.
bool RowLess(const Row& a, const Row& b) {
  if (a.ts != b.ts) return a.ts < b.ts;
  if (a.pid != b.pid) return a.pid < b.pid;
  if (a.name != b.name) return a.name < b.name;
  return a.line < b.line;
}

// The same across chunks, the chunk's index deciding before the line.
bool RowLess(const Row& a, uint32_t chunkA, const Row& b, uint32_t chunkB) {
  if (a.ts != b.ts) return a.ts < b.ts;
  if (a.pid != b.pid) return a.pid < b.pid;
  if (a.name != b.name) return a.name < b.name;
  if (chunkA != chunkB) return chunkA < chunkB;
  return a.line < b.line;
}

// Rows sorted in the table's order, with their texts and call names.
struct Run {
  uint32_t chunk = 0;
  std::vector<Row> rows;
  std::string text;
  std::vector<std::string> names;  // by rank
};

// The call names of a run as they come, each with an id.
class NameTable {
 public:
  uint32_t Id(std::string_view name) {
    if (last_ < names_.size() && names_[last_] == name) return last_;
    auto it = ids_.find(name);
    if (it == ids_.end()) {
      names_.emplace_back(name);
      it = ids_.emplace(names_.back(), static_cast<uint32_t>(names_.size() - 1)).first;
    }
    last_ = it->second;
    return last_;
  }

  // Gives the run its names in byte order, its rows their ranks, and sorts
  // the rows.
  void Sort(Run& run) {
    std::vector<uint32_t> byName(names_.size());
    std::iota(byName.begin(), byName.end(), 0U);
    std::sort(byName.begin(), byName.end(), [this](uint32_t a, uint32_t b) { return names_[a] < names_[b]; });
    std::vector<uint32_t> rank(names_.size());
    run.names.clear();
    run.names.reserve(names_.size());
    for (uint32_t r = 0; r < byName.size(); ++r) {
      rank[byName[r]] = r;
      run.names.push_back(std::move(names_[byName[r]]));
    }
    for (Row& row : run.rows) row.name = rank[row.name];
    std::sort(run.rows.begin(), run.rows.end(), [](const Row& a, const Row& b) { return RowLess(a, b); });
    ids_.clear();
    names_.clear();
  }

 private:
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  size_t last_ = std::numeric_limits<size_t>::max();
};

// A call with texts outside ASCII, kept whole for the check of its texts.
struct Suspect {
  uint32_t line = 0;
  uint64_t before = 0;  // the calls before it in its chunk, later in the input
  TraceEvent event;
};

void KeepIfSuspect(std::vector<Suspect>& suspects, uint32_t line, uint64_t before, const TraceEventView& e) {
  if (pq::is_ascii(e.syscall) && pq::is_ascii(e.args) && pq::is_ascii(e.result) && pq::is_ascii(e.errno_)) {
    return;
  }
  TraceEvent copy;
  copy.timestampUS = e.timestampUS;
  copy.pid = e.pid;
  copy.syscall = e.syscall;
  copy.args = e.args;
  copy.durationUS = e.durationUS;
  copy.hasDuration = e.hasDuration;
  copy.result = e.result;
  copy.errno_ = e.errno_;
  suspects.push_back({line, before, std::move(copy)});
}

void AddRow(Run& run, NameTable& names, const TraceEventView& e, uint32_t line) {
  Row r;
  r.ts = e.timestampUS;
  r.pid = e.pid;
  r.duration = e.hasDuration ? e.durationUS : -1;
  r.name = names.Id(e.syscall);
  r.line = line;
  r.text = static_cast<uint32_t>(run.text.size());
  r.argsLen = static_cast<uint32_t>(e.args.size());
  r.resultLen = static_cast<uint32_t>(e.result.size());
  r.errnoLen = static_cast<uint32_t>(e.errno_.size());
  run.text.append(e.args).append(e.result).append(e.errno_);
  run.rows.push_back(r);
}

TraceEventView ViewOf(const TraceEvent& e) {
  return {e.timestampUS, e.pid, e.syscall, e.args, e.durationUS, e.hasDuration, e.result, e.errno_};
}

// A line of a chunk that is not a completed call.
struct OtherLine {
  uint32_t line = 0;
  uint32_t rowsBefore = 0;
  std::string text;
  ParsedLine parsed;
};

struct Chunk {
  size_t file = 0;
  // A chunk of a regular file is read by its parsing thread: the lines that
  // start within [begin, end), or from begin on for the file's last chunk.
  int fd = -1;
  uint64_t begin = 0;
  uint64_t end = 0;
  bool last = false;
  Error readFailure;
  std::string bytes;  // the chunk's lines, until parsed
  Run run;
  std::vector<OtherLine> others;
  std::vector<Suspect> suspects;
  uint32_t lines = 0;
  bool tooLong = false;
};

Error TooLongLine() {
  return errors::New("trace line longer than " + std::to_string(LineScanner::kMaxLine) + " bytes");
}

// Splits a chunk into lines as LineScanner does and parses them.
void ParseChunk(Chunk& chunk, const TraceInputFile& input) {
  const std::string_view data = chunk.bytes;
  NameTable names;
  chunk.run.text.reserve(data.size() / 2);
  size_t pos = 0;
  uint32_t line = 0;
  TraceEventView view;
  std::string repaired;
  while (pos < data.size()) {
    const size_t newline = data.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? data.size() : newline;
    if (end - pos > LineScanner::kMaxLine) {
      chunk.tooLong = true;
      break;
    }
    std::string_view text = data.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = validUTF8Line(text, repaired);
    if (scanCompletedTraceLine(text, input.defaultPID, input.hasDefaultPID, view)) {
      KeepIfSuspect(chunk.suspects, line, chunk.run.rows.size(), view);
      AddRow(chunk.run, names, view, line);
    } else {
      ParsedLine parsed = parseTraceLine(text, input.defaultPID, input.hasDefaultPID);
      if (const auto* event = std::get_if<TraceEvent>(&parsed)) {
        KeepIfSuspect(chunk.suspects, line, chunk.run.rows.size(), ViewOf(*event));
        AddRow(chunk.run, names, ViewOf(*event), line);
      } else {
        chunk.others.push_back({line, static_cast<uint32_t>(chunk.run.rows.size()), std::string(text), std::move(parsed)});
      }
    }
    ++line;
    pos = end == data.size() ? end : end + 1;
  }
  chunk.lines = line;
  chunk.run.rows.shrink_to_fit();
  chunk.run.text.shrink_to_fit();
  names.Sort(chunk.run);
}

// Runs `task(i)` for every i below `n` on up to `threads` threads.
void ParallelFor(unsigned threads, size_t n, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < n; i = next++) task(i);
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min<size_t>(threads, n) > 1 ? std::min<size_t>(threads, n) - 1 : 0;
  for (size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

// The chunks read so far on their way to the parsing threads.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t limit) : limit_(limit) {}

  void Push(Chunk* chunk) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queued_.size() < limit_; });
    queued_.push_back(chunk);
    ready_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // Buffers of parsed chunks, for the reading of the next ones.
  void Recycle(std::string&& buffer) {
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < limit_) spare_.push_back(std::move(buffer));
  }
  void DropBuffers() {
    std::lock_guard lock(mutex_);
    spare_.clear();
  }
  std::string Buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  Chunk* Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queued_.empty(); });
    if (queued_.empty()) return nullptr;
    Chunk* chunk = queued_.front();
    queued_.pop_front();
    space_.notify_one();
    return chunk;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Chunk*> queued_;
  std::vector<std::string> spare_;
  size_t limit_;
  bool closed_ = false;
};

Error SystemError(const std::string& op, const std::string& path, int code) {
  return errors::New(op + " " + path + ": " + std::strerror(code));
}

// Reads `fd` into `buffer` until it holds `size` bytes or the file ends.
Error ReadUpTo(int fd, std::string& buffer, size_t size, bool& eof) {
  size_t have = buffer.size();
  buffer.resize(std::max(size, have));
  while (have < buffer.size()) {
    const ssize_t got = util::RetryOnEINTR([&] { return ::read(fd, buffer.data() + have, buffer.size() - have); });
    if (got < 0) {
      const int code = errno;
      buffer.resize(have);
      return errors::New(std::string("read: ") + std::strerror(code));
    }
    if (got == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(got);
  }
  buffer.resize(have);
  return nullptr;
}

// Appends up to `size` bytes of `fd` from `offset` to `out`; `eof` when the
// file ends first.
Error ReadAt(int fd, uint64_t offset, size_t size, std::string& out, bool& eof) {
  size_t have = out.size();
  out.resize(have + size);
  const size_t want = out.size();
  while (have < want) {
    const ssize_t got =
        util::RetryOnEINTR([&] { return ::pread(fd, out.data() + have, want - have, static_cast<off_t>(offset)); });
    if (got < 0) {
      const int code = errno;
      out.resize(have);
      return errors::New(std::string("read: ") + std::strerror(code));
    }
    if (got == 0) {
      eof = true;
      break;
    }
    have += static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  out.resize(have);
  return nullptr;
}

// The lines of a regular file's chunk into its bytes: those that start
// within the chunk, the last one read whole (or until it is longer than any
// allowed line).
Error ReadRegion(Chunk& chunk, std::string& out) {
  constexpr size_t kStep = 65536;
  out.clear();
  const uint64_t from = chunk.begin == 0 ? 0 : chunk.begin - 1;
  bool eof = false;
  if (Error err = ReadAt(chunk.fd, from, chunk.end - from, out, eof)) return err;
  uint64_t next = from + out.size();
  // Past the line that runs into the chunk, which an earlier chunk holds.
  size_t start = 0;
  if (chunk.begin > 0) {
    size_t searched = 0;
    while (true) {
      // A line feed at the chunk's last byte starts a line of the next chunk.
      const size_t limit = chunk.last ? out.size() : std::min<size_t>(out.size(), chunk.end - from - 1);
      const void* newline = limit > searched ? std::memchr(out.data() + searched, '\n', limit - searched) : nullptr;
      if (newline != nullptr) {
        start = static_cast<size_t>(static_cast<const char*>(newline) - out.data()) + 1;
        break;
      }
      if (!chunk.last || eof) {
        out.clear();
        return nullptr;
      }
      // The file's last chunk takes what the file has grown by as well.
      searched = out.size();
      out.erase(0, searched);
      searched = 0;
      if (Error err = ReadAt(chunk.fd, next, kStep, out, eof)) return err;
      next += out.size();
    }
  }
  // The rest of the file for its last chunk, else the rest of the last line.
  if (chunk.last) {
    while (!eof) {
      const size_t before = out.size();
      if (Error err = ReadAt(chunk.fd, next, std::max(kStep, before), out, eof)) return err;
      next += out.size() - before;
    }
  } else if (!eof && !out.empty() && out.back() != '\n') {
    const void* newline = out.size() > start ? ::memrchr(out.data() + start, '\n', out.size() - start) : nullptr;
    const size_t lineStart =
        newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - out.data()) + 1 : start;
    while (!eof && out.size() - lineStart <= LineScanner::kMaxLine + 1) {
      const size_t before = out.size();
      if (Error err = ReadAt(chunk.fd, next, std::max(kStep, before - lineStart), out, eof)) return err;
      next += out.size() - before;
      const void* end = out.size() > before ? std::memchr(out.data() + before, '\n', out.size() - before) : nullptr;
      if (end != nullptr) {
        out.resize(static_cast<size_t>(static_cast<const char*>(end) - out.data()) + 1);
        break;
      }
    }
  }
  out.erase(0, start);
  return nullptr;
}

// Cuts the files into chunks at line feeds and queues them. A failure ends
// the reading; the chunks before it stay queued.
Error ReadChunks(const std::vector<TraceInputFile>& inputs, size_t chunkBytes,
                 std::vector<std::unique_ptr<Chunk>>& chunks, std::vector<int>& regularFiles, ChunkQueue& queue) {
  const auto dispatch = [&](size_t file, std::string&& bytes) {
    auto chunk = std::make_unique<Chunk>();
    chunk->file = file;
    chunk->bytes = std::move(bytes);
    chunk->run.chunk = static_cast<uint32_t>(chunks.size());
    chunks.push_back(std::move(chunk));
    queue.Push(chunks.back().get());
  };
  for (size_t file = 0; file < inputs.size(); ++file) {
    const int fd = ::open(inputs[file].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", inputs[file].path, errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // The parsing threads read a regular file's chunks themselves.
      regularFiles.push_back(fd);
      const auto size = static_cast<uint64_t>(st.st_size);
      uint64_t begin = 0;
      do {
        auto chunk = std::make_unique<Chunk>();
        chunk->file = file;
        chunk->fd = fd;
        chunk->begin = begin;
        chunk->end = std::min<uint64_t>(size, begin + chunkBytes);
        chunk->last = chunk->end == size;
        chunk->run.chunk = static_cast<uint32_t>(chunks.size());
        begin = chunk->end;
        chunks.push_back(std::move(chunk));
        queue.Push(chunks.back().get());
      } while (begin < size);
      continue;
    }
    std::string buffer;
    bool eof = false;
    Error failure;
    while (!eof && !failure) {
      // Reads until the buffer holds a chunk's bytes and a line feed.
      size_t searched = 0;
      size_t cut = std::string::npos;
      size_t want = chunkBytes;
      while (true) {
        failure = ReadUpTo(fd, buffer, want, eof);
        // Only the bytes just read can hold the last line feed.
        const void* newline = buffer.size() > searched
                                  ? ::memrchr(buffer.data() + searched, '\n', buffer.size() - searched)
                                  : nullptr;
        if (newline != nullptr) cut = static_cast<const char*>(newline) - buffer.data() + 1;
        if (failure || eof || cut != std::string::npos) break;
        // A line feed is still to come: a line longer than any allowed ends
        // the reading.
        if (buffer.size() > LineScanner::kMaxLine) {
          failure = TooLongLine();
          break;
        }
        searched = buffer.size();
        want = buffer.size() + std::max(chunkBytes, buffer.size());
      }
      if (eof && !failure) {
        if (!buffer.empty()) dispatch(file, std::move(buffer));
        break;
      }
      if (cut != std::string::npos) {
        std::string rest = queue.Buffer();
        rest.assign(buffer, cut);
        buffer.resize(cut);
        dispatch(file, std::move(buffer));
        buffer = std::move(rest);
      }
      // A read failure after a line longer than allowed ends at that line.
      if (failure && buffer.size() > LineScanner::kMaxLine) failure = TooLongLine();
    }
    ::close(fd);
    if (failure) return failure;
  }
  return nullptr;
}

}  // namespace

struct SortedTraceRows::State {
  std::vector<Run> runs;
  std::vector<std::string> names;  // of every run, in byte order
  uint64_t rows = 0;
};

SortedTraceRows::SortedTraceRows() : state_(std::make_unique<State>()) {}
SortedTraceRows::~SortedTraceRows() = default;

uint64_t SortedTraceRows::size() const { return state_->rows; }

Error parseTraceInputs(const std::vector<TraceInputFile>& inputs, const TraceParseOptions& options,
                       ParseTraceStats& stats, SortedTraceRows& rows) {
  const unsigned threads = std::max(1U, options.threads);
  const size_t chunkBytes = std::max<size_t>(1, options.chunkBytes);
  std::vector<std::unique_ptr<Chunk>> chunks;
  ChunkQueue queue(static_cast<size_t>(threads) + 1);
  std::vector<std::thread> parsers;
  for (unsigned t = 0; t < threads; ++t) {
    parsers.emplace_back([&] {
      while (Chunk* chunk = queue.Pop()) {
        if (chunk->fd >= 0) {
          chunk->bytes = queue.Buffer();
          chunk->readFailure = ReadRegion(*chunk, chunk->bytes);
        }
        if (!chunk->readFailure) ParseChunk(*chunk, inputs[chunk->file]);
        queue.Recycle(std::move(chunk->bytes));
      }
    });
  }
  std::vector<int> regularFiles;
  Error read = ReadChunks(inputs, chunkBytes, chunks, regularFiles, queue);
  queue.Close();
  for (std::thread& t : parsers) t.join();
  for (const int fd : regularFiles) ::close(fd);
  queue.DropBuffers();

  // The first failure of the parse: a line too long, else the reading's.
  Error failure = read;
  size_t parsedChunks = chunks.size();
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (chunks[c]->readFailure || chunks[c]->tooLong) {
      failure = chunks[c]->readFailure ? chunks[c]->readFailure : TooLongLine();
      parsedChunks = c + 1;
      break;
    }
  }

  // The lines that are not completed calls, in input order, file by file.
  struct Joined {
    Run run;
    NameTable names;
  };
  std::vector<std::unique_ptr<Joined>> joined;
  std::vector<Suspect> suspects;
  uint64_t calls = 0;  // of the chunks settled so far
  size_t next = 0;
  for (size_t file = 0; file < inputs.size() && next < parsedChunks; ++file) {
    PendingTraceCalls pending(stats, inputs[file].path);
    int64_t base = 0;
    for (; next < parsedChunks && chunks[next]->file == file; ++next) {
      Chunk& chunk = *chunks[next];
      stats.parsed += static_cast<int64_t>(chunk.run.rows.size());
      Joined* into = nullptr;
      TraceEvent event;
      // The chunk's calls before each of its suspects: the completed ones
      // and the joined ones, which come at their resumed lines.
      uint64_t joinedSoFar = 0;
      size_t completed = 0;
      const auto keepCompletedBefore = [&](uint32_t line) {
        for (; completed < chunk.suspects.size() && chunk.suspects[completed].line < line; ++completed) {
          Suspect& suspect = chunk.suspects[completed];
          suspect.before += calls + joinedSoFar;
          suspects.push_back(std::move(suspect));
        }
      };
      for (OtherLine& other : chunk.others) {
        keepCompletedBefore(other.line);
        if (!pending.Settle(std::move(other.parsed), base + other.line + 1, other.text, event)) continue;
        const size_t size = event.args.size() + event.result.size() + event.errno_.size();
        if (into == nullptr || into->run.text.size() + size > std::numeric_limits<uint32_t>::max()) {
          joined.push_back(std::make_unique<Joined>());
          into = joined.back().get();
          into->run.chunk = chunk.run.chunk;
        }
        KeepIfSuspect(suspects, other.line, calls + other.rowsBefore + joinedSoFar, ViewOf(event));
        AddRow(into->run, into->names, ViewOf(event), other.line);
        ++joinedSoFar;
      }
      keepCompletedBefore(std::numeric_limits<uint32_t>::max());
      chunk.suspects = std::vector<Suspect>();
      calls += chunk.run.rows.size() + joinedSoFar;
      chunk.others = std::vector<OtherLine>();
      base += chunk.lines;
    }
    pending.Finish();
  }
  // The texts are checked in input order; of a failed parse, those of the
  // calls the writer would have taken before the failure.
  if (options.checkTexts) {
    const uint64_t batch = std::max<uint64_t>(1, options.checkBatch);
    const uint64_t checked = failure ? calls / batch * batch : std::numeric_limits<uint64_t>::max();
    for (const Suspect& suspect : suspects) {
      if (suspect.before >= checked) break;
      if (Error err = options.checkTexts(ViewOf(suspect.event))) return err;
    }
  }
  if (failure) return failure;
  suspects.clear();
  ParallelFor(threads, joined.size(), [&](size_t i) { joined[i]->names.Sort(joined[i]->run); });

  SortedTraceRows::State& state = *rows.state_;
  state.runs.clear();
  for (auto& chunk : chunks) {
    if (!chunk->run.rows.empty()) state.runs.push_back(std::move(chunk->run));
  }
  chunks.clear();
  for (auto& j : joined) state.runs.push_back(std::move(j->run));
  joined.clear();

  // The names of all runs ranked together; each run's rows take their
  // names' ranks among all, which keeps each run sorted.
  for (const Run& run : state.runs) state.names.insert(state.names.end(), run.names.begin(), run.names.end());
  std::sort(state.names.begin(), state.names.end());
  state.names.erase(std::unique(state.names.begin(), state.names.end()), state.names.end());
  ParallelFor(threads, state.runs.size(), [&](size_t i) {
    Run& run = state.runs[i];
    std::vector<uint32_t> rank(run.names.size());
    for (size_t n = 0; n < run.names.size(); ++n) {
      rank[n] = static_cast<uint32_t>(std::lower_bound(state.names.begin(), state.names.end(), run.names[n]) -
                                      state.names.begin());
    }
    for (Row& row : run.rows) row.name = rank[row.name];
    run.names = std::vector<std::string>();
  });
  state.rows = 0;
  for (const Run& run : state.runs) state.rows += run.rows.size();
  return nullptr;
}

Error SortedTraceRows::Visit(unsigned threads, const std::function<Error(const TraceEventView&)>& visit) {
  return VisitBatches(threads, [&visit](std::span<const TraceEventView> rows) -> Error {
    for (const TraceEventView& row : rows) {
      if (Error err = visit(row)) return err;
    }
    return nullptr;
  });
}

Error SortedTraceRows::VisitBatches(unsigned threads,
                                    const std::function<Error(std::span<const TraceEventView>)>& visit) {
  State& s = *state_;
  if (s.rows == 0) return nullptr;
  threads = std::max(1U, threads);
  // Splits the order into parts of about equal size at keys sampled from
  // every run; each part is merged from the runs' slices on its own.
  struct Key {
    const Row* row;
    uint32_t chunk;
  };
  const auto keyLess = [](const Key& a, const Key& b) { return RowLess(*a.row, a.chunk, *b.row, b.chunk); };
  const size_t parts = s.rows < 65536 ? 1 : std::min<size_t>(16 * static_cast<size_t>(threads), s.rows / 8192);
  std::vector<Key> splitters;
  if (parts > 1) {
    const uint64_t stride = std::max<uint64_t>(1, s.rows / (parts * 64));
    std::vector<Key> samples;
    for (const Run& run : s.runs) {
      for (uint64_t i = stride - 1; i < run.rows.size(); i += stride) samples.push_back({&run.rows[i], run.chunk});
    }
    std::sort(samples.begin(), samples.end(), keyLess);
    for (size_t p = 1; p < parts && !samples.empty(); ++p) splitters.push_back(samples[p * samples.size() / parts]);
  }
  const size_t partCount = splitters.size() + 1;
  // bounds[p][r]: the first row of run r in part p.
  std::vector<std::vector<size_t>> bounds(partCount + 1, std::vector<size_t>(s.runs.size(), 0));
  for (size_t r = 0; r < s.runs.size(); ++r) {
    const Run& run = s.runs[r];
    for (size_t p = 1; p < partCount; ++p) {
      const Key& split = splitters[p - 1];
      bounds[p][r] = static_cast<size_t>(
          std::lower_bound(run.rows.begin(), run.rows.end(), split,
                           [&run](const Row& row, const Key& k) { return RowLess(row, run.chunk, *k.row, k.chunk); }) -
          run.rows.begin());
    }
    bounds[partCount][r] = run.rows.size();
  }

  // Each part is merged into rows of its own with their texts in its order,
  // so that the calling thread reads the rows one after another; the
  // merging runs a few parts ahead of it at most.
  struct Part {
    std::vector<Row> rows;
    std::string text;
  };
  const size_t ahead = static_cast<size_t>(threads) + 2;
  std::vector<Part> merged(partCount);
  std::vector<char> done(partCount, 0);
  size_t visiting = 0;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::atomic<size_t> next{0};
  const auto mergePart = [&](size_t p) {
    struct Cursor {
      const Row* at;
      const Row* end;
      const char* text;
      uint32_t chunk;
    };
    std::vector<Cursor> heap;
    size_t rows = 0;
    size_t bytes = 0;
    for (size_t r = 0; r < s.runs.size(); ++r) {
      const size_t b = bounds[p][r], e = bounds[p + 1][r];
      if (b >= e) continue;
      const Run& run = s.runs[r];
      heap.push_back({run.rows.data() + b, run.rows.data() + e, run.text.data(), run.chunk});
      rows += e - b;
      // The texts of a run's rows lie in its text in the rows' input order,
      // not in their sorted order: the size is the sum over the rows.
      for (size_t i = b; i < e; ++i) bytes += size_t{run.rows[i].argsLen} + run.rows[i].resultLen + run.rows[i].errnoLen;
    }
    Part out;
    out.rows.reserve(rows);
    out.text.reserve(bytes);
    const auto after = [](const Cursor& a, const Cursor& b) { return RowLess(*b.at, b.chunk, *a.at, a.chunk); };
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), after);
      Cursor& c = heap.back();
      Row row = *c.at;
      const size_t size = size_t{row.argsLen} + row.resultLen + row.errnoLen;
      out.text.append(c.text + row.text, size);
      out.rows.push_back(row);
      if (++c.at == c.end) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), after);
      }
    }
    std::lock_guard lock(mutex);
    merged[p] = std::move(out);
    done[p] = 1;
    ready.notify_all();
  };
  std::vector<std::thread> mergers;
  for (unsigned t = 0; t < std::min<size_t>(threads, partCount); ++t) {
    mergers.emplace_back([&] {
      for (size_t p = next++; p < partCount; p = next++) {
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] { return stop || p < visiting + ahead; });
          if (stop) return;
        }
        mergePart(p);
      }
    });
  }
  Error failed;
  std::vector<TraceEventView> views;
  for (size_t p = 0; p < partCount && !failed; ++p) {
    Part part;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return done[p] != 0; });
      part = std::move(merged[p]);
      visiting = p + 1;
      room.notify_all();
    }
    views.resize(part.rows.size());
    size_t at = 0;
    for (size_t i = 0; i < part.rows.size(); ++i) {
      const Row& row = part.rows[i];
      const std::string_view text(part.text.data() + at, size_t{row.argsLen} + row.resultLen + row.errnoLen);
      at += text.size();
      TraceEventView& view = views[i];
      view.timestampUS = row.ts;
      view.pid = row.pid;
      view.syscall = s.names[row.name];
      view.args = text.substr(0, row.argsLen);
      view.result = text.substr(row.argsLen, row.resultLen);
      view.errno_ = text.substr(size_t{row.argsLen} + row.resultLen);
      view.hasDuration = row.duration >= 0;
      view.durationUS = view.hasDuration ? row.duration : 0;
    }
    failed = visit(views);
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
    room.notify_all();
  }
  for (std::thread& t : mergers) t.join();
  return failed;
}

}  // namespace lumetra::tools::syscalltrace
