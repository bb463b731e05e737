#pragma once
// Standard output and standard error of a managed process (discarded, sent to
// a file, kept for a caller to stream, or both) and its standard input
// (empty, or fed once by the caller).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::process {

// The numbers are the protocol's; any other number behaves like NONE.
enum class RedirectMode : int { NONE = 0, FILE = 1, STREAM = 2, BOTH = 3 };

struct StreamRedirect {
  RedirectMode Mode = RedirectMode::NONE;
  std::string FilePath;
};

// The protocol's numbers; any other number is refused.
enum class StdinMode : int { NONE = 0, BUFFER = 1 };

struct StreamChunk {
  std::string_view Data;
};

// The receiving side of a drain.
class StreamChunkSender {
 public:
  virtual ~StreamChunkSender() = default;
  virtual lumetra::Context Context() = 0;
  // The bytes are only valid during the call.
  virtual Error Send(const StreamChunk& chunk) = 0;
};

inline constexpr size_t kStreamChunkSize = 4096;

// One output stream of a process.
class streamHandle {
 public:
  ~streamHandle();
  streamHandle(const streamHandle&) = delete;
  streamHandle& operator=(const streamHandle&) = delete;

  // What the process gets as the stream: -1 for the null device.
  int writerTarget() const;
  // True for the first caller only.
  bool markUsed() { return !once.exchange(true); }
  // Closes the agent's write ends and the file.
  void closeWriters();
  // closeWriters, then the read end.
  void close();
  bool streams() const { return reader >= 0 || follow >= 0; }

  // Moves the stream to `sender` (see drainStream).
  Error drain(StreamChunkSender& sender);

  int reader = -1;  // STREAM: read end of the stream pipe
  int writer = -1;  // STREAM: write end; BOTH: write end of the copy pipe
  int file = -1;    // FILE and BOTH: the redirect file

 private:
  friend Result<std::shared_ptr<streamHandle>> newStreamHandle(RedirectMode mode, const std::string& path);
  streamHandle() = default;
  void copy(int from);

  std::atomic<bool> once{false};
  // BOTH: every block the process writes goes to the file at the process's
  // pace; a drain follows the file from its start through `follow` until the
  // copier has finished.
  int follow = -1;
  std::thread copier_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t copied_ = 0;
  bool copyDone_ = false;
  std::mutex closeMu_;
};

// A handle for `mode`; FILE and BOTH create the file at `path` (mode 0666
// before the umask), opened once in the directory its path names then; a
// name taken by then (a file, a link) fails with EEXIST.
Result<std::shared_ptr<streamHandle>> newStreamHandle(RedirectMode mode, const std::string& path);

// Standard input of a process.
class redirectHandle {
 public:
  ~redirectHandle() { (void)close(); }
  redirectHandle(const redirectHandle&) = delete;
  redirectHandle& operator=(const redirectHandle&) = delete;

  // Closes the write end, then the read end, once:
  // "error closing redirect handle: <errors>".
  Error close();
  // Writes all of `data` to the write end (waiting while the pipe is full).
  Error write(std::string_view data);
  bool hasPipe() const { return hasPipe_; }

  int pr = -1;  // read end, for the process
  int pw = -1;  // write end, kept by the agent

 private:
  friend Result<std::shared_ptr<redirectHandle>> newRedirectHandle(int mode);
  redirectHandle() = default;
  std::mutex mu_;
  bool closed_ = false;
  bool hasPipe_ = false;
};

// NONE: no pipe; BUFFER: a pipe ("error creating pipe: <cause>"); any other
// number: "unsupported redirect mode: <n>".
Result<std::shared_ptr<redirectHandle>> newRedirectHandle(int mode);

// Checks a cleaned redirect path: it must hold no NUL, must not exist and its
// parent must be a directory.
Error validateFilePath(const std::string& path);

// Drains `h` to `sender` once in chunks of at most 4096 bytes; the second
// attempt fails with "stream already consumed".
Error drainStream(streamHandle& h, const std::string& name, StreamChunkSender& sender);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
using util::ToValidUTF8;

}  // namespace lumetra::process
