#include "quarv-engine/agent/receivefile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <zstd.h>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::agent {

using util::QuoteText;

Result<size_t> ReportProgressRequest::Write(const char*, size_t n) const {
  if (Callback) Callback(static_cast<int64_t>(n));
  return n;
}

TransferDestination NewTransferDestination(std::string local_path, bool compressed) {
  TransferDestination d;
  d.local_path_ = std::move(local_path);
  d.compressed_ = compressed;
  return d;
}

namespace {

constexpr size_t kWriteBufferSize = 262144;
// How much written data the page cache holds before its write-back to the
// disk is started (see BufferedFile).
constexpr off_t kWritebackStep = 8 << 20;
// The chunk size asked of the agent: fewer, larger messages cost the agent
// less per byte. An agent that knows no such request sends 64 KiB chunks.
constexpr uint32_t kChunkRequest = 1 << 20;

// Where received bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(const char* data, size_t n) = 0;
  // Writes the bytes of `slices` in order; the sink may keep references to
  // them instead of copying (`slices` is left in a valid, unspecified state).
  virtual Error TakeSlices(std::vector<grpc::Slice>& slices) {
    for (const auto& s : slices) {
      if (Error err = Write(reinterpret_cast<const char*>(s.begin()), s.size())) return err;
    }
    return nullptr;
  }
};

// A 256 KiB buffer in front of a file descriptor. Received chunks are not
// copied into it: the buffer holds the slices they were received in and
// writes them with one gathering write once 256 KiB are there. Every 8 MiB
// written, the write-back of what came before is started, so that the disk
// writes while the stream still arrives: the single sync at the end then
// finds little left to write, instead of the whole file.
class BufferedFile final : public ByteSink {
 public:
  explicit BufferedFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(const char* data, size_t n) override {
    if (pending_ + n > kWriteBufferSize) {
      if (Error err = Flush()) return err;
      if (n >= kWriteBufferSize) return writeAll(data, n);
    }
    // Copied bytes gather in a piece of their own after the last chunk.
    if (pieces_.empty() || !copied_) {
      pieces_.emplace_back();
      pieces_.back().bytes.reserve(kWriteBufferSize);
      copied_ = true;
    }
    pieces_.back().bytes.append(data, n);
    pending_ += n;
    return nullptr;
  }
  Error TakeSlices(std::vector<grpc::Slice>& slices) override {
    size_t n = 0;
    for (const auto& s : slices) n += s.size();
    if (pending_ + n > kWriteBufferSize) {
      if (Error err = Flush()) return err;
    }
    for (auto& s : slices) {
      if (s.size() == 0) continue;
      pieces_.emplace_back();
      pieces_.back().slice = std::move(s);
    }
    pending_ += n;
    copied_ = false;
    if (pending_ >= kWriteBufferSize) return Flush();
    return nullptr;
  }
  Error Flush() {
    std::vector<iovec> iov;
    iov.reserve(pieces_.size());
    for (auto& p : pieces_) {
      if (p.size() > 0) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    Error err = writeAll(iov.data(), iov.size());
    pieces_.clear();
    pending_ = 0;
    copied_ = false;
    return err;
  }

 private:
  Error writeAll(const char* data, size_t n) {
    iovec one{const_cast<char*>(data), n};
    return writeAll(&one, 1);
  }
  Error writeAll(iovec* iov, size_t count) {
    while (count > 0) {
      ssize_t put =
          util::RetryOnEINTR([&] { return ::writev(fd_, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX))); });
      if (put < 0) {
        return util::NewSysError("write", name_, errno);
      }
      written_ += put;
      // Step over what was written, whole pieces first.
      size_t left = static_cast<size_t>(put);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    if (written_ - started_ >= kWritebackStep) {
      // Only a start: its failure (a file system without it) leaves the
      // work to the final sync, which reports what matters.
      (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return nullptr;
  }
  // Copied bytes, or a received slice held until it is written.
  struct Piece {
    std::string bytes;
    grpc::Slice slice;
    const char* data() const {
      return slice.size() > 0 ? reinterpret_cast<const char*>(slice.begin()) : bytes.data();
    }
    size_t size() const { return slice.size() > 0 ? slice.size() : bytes.size(); }
  };
  int fd_;
  std::string name_;
  std::vector<Piece> pieces_;
  size_t pending_ = 0;  // bytes in pieces_
  bool copied_ = false;  // the last piece holds copied bytes
  off_t written_ = 0;  // bytes handed to the file
  off_t started_ = 0;  // bytes whose write-back has been started
};

// One Zstandard stream at the default level, written into `out`.
class ZstdSink final : public ByteSink {
 public:
  explicit ZstdSink(ByteSink& out) : out_(out) {}
  ~ZstdSink() override {
    if (cs_) ZSTD_freeCStream(cs_);
  }
  Error Init() {
    cs_ = ZSTD_createCStream();
    if (!cs_) return errors::New("out of memory");
    size_t r = ZSTD_CCtx_setParameter(cs_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(r)) return errors::New(ZSTD_getErrorName(r));
    out_buf_.resize(ZSTD_CStreamOutSize());
    return nullptr;
  }
  Error Write(const char* data, size_t n) override {
    ZSTD_inBuffer in{data, n, 0};
    while (in.pos < in.size) {
      if (Error err = step(&in, ZSTD_e_continue).error()) return err;
    }
    return nullptr;
  }
  // Ends the stream.
  Error Close() {
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      auto left = step(&in, ZSTD_e_end);
      if (!left.ok()) return left.error();
      if (*left == 0) return nullptr;
    }
  }
  bool Closed() const { return closed_; }

 private:
  Result<size_t> step(ZSTD_inBuffer* in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_buf_.data(), out_buf_.size(), 0};
    size_t r = ZSTD_compressStream2(cs_, &out, in, mode);
    if (ZSTD_isError(r)) return errors::New(ZSTD_getErrorName(r));
    if (out.pos > 0) {
      if (Error err = out_.Write(out_buf_.data(), out.pos)) return err;
    }
    return r;
  }
  ByteSink& out_;
  ZSTD_CStream* cs_ = nullptr;
  std::vector<char> out_buf_;
  bool closed_ = false;
};

// Hands the chunks to `out` on a thread of its own, so that the stream is
// read while earlier chunks are written; at most kAheadBytes wait. Once a
// write has failed every later chunk is refused with its error.
class WriterThread final : public ByteSink {
 public:
  explicit WriterThread(ByteSink& out) : out_(out), thread_([this] { run(); }) {}
  ~WriterThread() override { (void)Finish(); }
  Error Write(const char* data, size_t n) override {
    std::vector<grpc::Slice> one;
    one.emplace_back(data, n);
    return TakeSlices(one);
  }
  Error TakeSlices(std::vector<grpc::Slice>& slices) override {
    size_t n = 0;
    for (const auto& s : slices) n += s.size();
    std::unique_lock<std::mutex> lk(mu_);
    room_.wait(lk, [&] { return err_ || queued_ == 0 || queued_ + n <= kAheadBytes; });
    if (err_) return err_;
    queue_.push_back(std::move(slices));
    queued_ += n;
    work_.notify_one();
    return nullptr;
  }
  // Waits for every chunk handed over to be written; the first write error.
  Error Finish() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  // The first write error so far.
  Error Failed() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  static constexpr size_t kAheadBytes = 8 << 20;
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<grpc::Slice> next = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      size_t n = 0;
      for (const auto& s : next) n += s.size();
      Error err = out_.TakeSlices(next);
      next.clear();
      lk.lock();
      queued_ -= n;
      if (err && !err_) {
        err_ = err;
        queue_.clear();
        queued_ = 0;
      }
      room_.notify_one();
      if (err_) {
        // Nothing more is written; wait only for the end.
        work_.wait(lk, [&] { return done_; });
        return;
      }
    }
  }
  ByteSink& out_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<grpc::Slice>> queue_;
  size_t queued_ = 0;
  bool done_ = false;
  Error err_;
  std::thread thread_;
};

// Every chunk of the stream into `sink`, reporting each chunk as it is
// handed over. The chunks' content goes to the sink as the slices it was
// received in.
Error SendStreamToWriter(const Context& ctx, rpc::ByteBufferClientStream& stream, WriterThread& sink,
                         const ReportProgress& progress) {
  ReportProgressRequest report{progress};
  grpc::ByteBuffer chunk;
  std::vector<grpc::Slice> content;
  for (;;) {
    chunk.Clear();
    Error err = stream.RecvBytes(&chunk);
    if (err && rpc::IsEndOfStream(err)) return nullptr;
    // A chunk that came before failed to be written: that is what ended
    // the transfer.
    if (Error werr = sink.Failed()) return errors::Wrap("write chunk", werr);
    if (Error done = ctx.Err()) return done;
    if (!err) err = targetagentproto::FileContentSlices(chunk, &content);
    if (err) return errors::Wrap("recv chunk", err);
    chunk.Clear();
    size_t n = 0;
    for (const auto& s : content) n += s.size();
    if (n == 0) continue;
    if (Error werr = sink.TakeSlices(content)) return errors::Wrap("write chunk", werr);
    if (progress) report.Write(nullptr, n);
  }
}

}  // namespace

Error ReceiveFile(const Context& ctx, const std::string& remote_path, const std::string& local_path, bool compressed,
                  const targetagentproto::TargetAgentClient& client, const ReportProgress& progress,
                  const std::string& call_compression) {
  if (Error err = ctx.Err()) return err;
  // The folder is found once, its missing folders made on the way (0700,
  // as the run store's: what is received is a run's) through no link
  // another user controls: the temporary
  // file is made, renamed and removed in it, whatever is renamed above it
  // meanwhile. What root makes in a folder of another user (under sudo, a
  // run in the invoking user's store) is that user's.
  auto found = util::UserFile::Open(local_path, mode_t{0700});
  if (!found.ok()) {
    std::string parent = std::filesystem::path(local_path).parent_path().string();
    return errors::Wrap("mkdir " + QuoteText(parent.empty() ? "." : parent), found.error());
  }
  const std::string dir = util::DirPath(found->ResolvedPath());
  const std::string& base = found->Name();
  const int dir_fd = found->DirFd();
  const std::optional<util::FileOwner> owner = util::OwnerForNewIn(dir_fd);
  (void)util::SweepDeadTempsAt(dir_fd, base);
  std::string tmp_name;
  int fd = util::CreateTempAt(dir_fd, base, &tmp_name);
  if (fd < 0) {
    return errors::Wrap("create temporary file in " + QuoteText(dir), util::NewSysError("open", dir + "/" + tmp_name, errno));
  }
  const std::string tmp = dir + "/" + tmp_name;

  bool closed = false;
  bool renamed = false;
  // Clean-up on every way out: close, then remove unless renamed. Its error
  // counts only when nothing failed before.
  auto finish = [&](Error err) -> Error {
    if (!closed) {
      closed = true;
      if (::close(fd) != 0 && !err) err = errors::Wrap("close " + QuoteText(tmp), util::NewSysError("close", tmp, errno));
    }
    if (!renamed) {
      if (::unlinkat(dir_fd, tmp_name.c_str(), 0) != 0 && errno != ENOENT && !err) {
        err = util::NewSysError("remove", tmp, errno);
      }
    }
    return err;
  };

  BufferedFile file(fd, tmp);
  std::unique_ptr<ZstdSink> zstd;
  if (compressed) {
    zstd = std::make_unique<ZstdSink>(file);
    if (Error err = zstd->Init()) return finish(errors::Wrap("create zstd encoder", err));
  }
  ByteSink& sink = zstd ? static_cast<ByteSink&>(*zstd) : file;

  ::FileRequest req;
  req.set_path(remote_path);
  req.set_chunk_size(kChunkRequest);
  rpc::CallOptions opts;
  opts.compression = call_compression;
  auto stream = client.RetrieveFileBytes(ctx, req, opts);
  if (!stream.ok()) return finish(errors::Wrap("start retrieve " + QuoteText(dir), stream.error()));
  {
    WriterThread writer(sink);
    Error err = SendStreamToWriter(ctx, **stream, writer, progress);
    Error werr = writer.Finish();
    if (werr && (!err || !errors::Is(err, werr))) err = errors::Wrap("write chunk", werr);
    if (err) return finish(err);
  }
  if (zstd) {
    if (Error err = zstd->Close()) return finish(errors::Wrap("close zstd encoder for " + QuoteText(tmp), err));
  }
  if (Error err = file.Flush()) return finish(errors::Wrap("flush " + QuoteText(tmp), err));
  if (::fsync(fd) != 0) return finish(errors::Wrap("fsync " + QuoteText(tmp), util::NewSysError("fsync", tmp, errno)));
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return finish(errors::Wrap("chown " + QuoteText(tmp), util::NewSysError("chown", tmp, errno)));
  }
  closed = true;
  if (::close(fd) != 0) return finish(errors::Wrap("close " + QuoteText(tmp), util::NewSysError("close", tmp, errno)));
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, base.c_str()) != 0) {
    return finish(errors::Wrap("rename " + QuoteText(tmp) + " -> " + QuoteText(local_path),
                               util::NewSysError("rename", tmp, errno)));
  }
  renamed = true;
  // The new directory entry reaches stable storage too, so a crash right
  // after a finished transfer keeps the file.
  int dfd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return errors::Wrap("fsync " + QuoteText(dir), util::NewSysError("fsync", dir, e));
  }
  return nullptr;
}

}  // namespace lumetra::agent
