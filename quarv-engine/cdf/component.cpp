/*
 * Turns a component's stored file into a stream of its plain content. Component::Open finds the
 * file, wraps its descriptor in a FileReader and, for a compressed component, puts a ZstdReader on
 * top that owns the FileReader and pulls input from it on demand. ReadAll drains such a stream
 * into a string under a size limit and closes it whether or not reading succeeded. The rest
 * handles component types, shared error values and the building of match paths.
 */
#include "quarv-engine/cdf/component.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <vector>

#include "quarv-engine/cdf/manifest.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::cdf {
namespace {

class FileReader final : public ReadCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // A closed descriptor is answered with EBADF before any system call is made. A short count is
  // passed on as it is, so callers must read on until they get 0.
  Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_) return util::NewSysError("read", path_, EBADF);
    const ssize_t got = util::RetryOnEINTR([&] { return ::read(fd_.get(), buf, n); });
    if (got < 0) return util::NewSysError("read", path_, errno);
    return static_cast<size_t>(got);
  }

  Error Close() override {
    if (int e = fd_.Close()) return util::NewSysError("close", path_, e);
    return nullptr;
  }

 private:
  util::UniqueFd fd_;
  std::string path_;
};

// Decompresses a Zstandard stream of one or more frames read from a file.
class ZstdReader final : public ReadCloser {
 public:
  // Takes over dctx, which must be freed exactly once: Close sets it to null so that the
  // destructor skips it.
  ZstdReader(std::unique_ptr<ReadCloser> file, ZSTD_DCtx* dctx)
      : file_(std::move(file)), dctx_(dctx), inbuf_(ZSTD_DStreamInSize()) {}
  ~ZstdReader() override {
    if (dctx_) ZSTD_freeDCtx(dctx_);
  }

  // Loops until there is output, an error or the real end. The decoder may take input, such as a
  // frame header, without giving any bytes, and returning 0 then would look like the end of the
  // stream.
  Result<size_t> Read(char* buf, size_t n) override {
    // The first failure sticks: later reads return the same error and do not feed the decoder
    // again.
    if (err_) return err_;
    if (!dctx_) return errors::New("read of a closed compressed component");
    // The loop returns a count only once bytes came out or the input ended, so a request without
    // room is answered here. This 0 does not mean the end of the stream.
    if (n == 0) return size_t{0};
    for (;;) {
      // Input is refilled only when used up. At the end of the file the decoder is still called
      // below, as it may hold decompressed bytes that did not fit into the caller's buffer
      // earlier.
      if (in_.pos == in_.size && !eof_) {
        auto got = file_->Read(inbuf_.data(), inbuf_.size());
        if (!got.ok()) return err_ = got.error();
        if (*got == 0) {
          eof_ = true;
        } else {
          in_ = ZSTD_inBuffer{inbuf_.data(), *got, 0};
          saw_input_ = true;
        }
      }
      ZSTD_outBuffer out{buf, n, 0};
      const size_t consumed_before = in_.pos;
      size_t ret = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(ret)) return err_ = errors::New(std::string("zstd: ") + ZSTD_getErrorName(ret));
      if (ret == 0) {
        in_frame_ = false;  // a frame is complete and fully flushed
      } else if (in_.pos > consumed_before || out.pos > 0) {
        // Set only when the call made progress. After a finished frame, a call without input
        // returns a nonzero hint for the next frame, and counting that as an open frame would turn
        // a proper end into an error.
        in_frame_ = true;
      }
      if (out.pos > 0) return out.pos;
      // The file may end only between frames and after at least one byte of input. An empty file
      // or one cut inside a frame is an error, not a short result.
      if (in_.pos == in_.size && eof_) {
        if (!saw_input_ || in_frame_) return err_ = errors::New("zstd: unexpected end of compressed data");
        return size_t{0};
      }
    }
  }

  Error Close() override {
    if (dctx_) {
      ZSTD_freeDCtx(dctx_);
      dctx_ = nullptr;
    }
    return file_->Close();
  }

 private:
  std::unique_ptr<ReadCloser> file_;
  ZSTD_DCtx* dctx_;
  std::vector<char> inbuf_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool eof_ = false;
  bool saw_input_ = false;
  bool in_frame_ = false;  // inside a frame that has not been completed yet
  Error err_;
};

}  // namespace

util::OrderedJSON ComponentType::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["name"] = Name;
  j["schema_version"] = SchemaVersion;
  return j;
}

Error ComponentType::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("name", Name)) return err;
  return r.Get("schema_version", SchemaVersion);
}

const ComponentType& UnknownComponentType() {
  static const ComponentType t{"unknown", ""};
  return t;
}

std::string DetailedTypeList(const std::vector<ComponentType>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ' ';
    out += types[i].DetailedString();
  }
  return out + "]";
}

bool IsLogComponentType(std::string_view name) { return name == "log-text" || name == "log-json"; }

const Error& ComponentNotFound() {
  // Each call returns the same object, which a comparison by identity depends on.
  static const Error& e = errors::Immortal(errors::New("component not found"));
  return e;
}

const Error& ComponentPendingTransfer() {
  static const Error& e = errors::Immortal(errors::New("component pending transfer"));
  return e;
}

Result<std::unique_ptr<ReadCloser>> Component::Open() const {
  // The run's folders are found as a user's folders are (no link another
  // user controls is followed), and the file is opened in the folder that
  // holds it, never through a link at its own name.
  auto found = util::UserFile::Open(AbsolutePath);
  if (!found.ok()) return found.error();
  // Reported as ENOENT, so a missing folder looks to callers just like a missing file.
  if (found->FolderMissing()) return util::NewSysError("open", AbsolutePath, ENOENT);
  int fd = ::openat(found->DirFd(), found->Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::NewSysError("open", AbsolutePath, errno);
  auto file = std::make_unique<FileReader>(fd, AbsolutePath);
  if (!Compressed) return std::unique_ptr<ReadCloser>(std::move(file));
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) {
    // The close result is dropped, because the decoder failure is what the caller gets.
    file->Close();
    return errors::Wrap("open compressed component " + util::QuoteText(RelativePath),
                        errors::New("zstd: cannot allocate a decoder"));
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<ZstdReader>(std::move(file), dctx));
}

Result<std::string> Component::ReadAll(uint64_t limit) const {
  auto opened = Open();
  if (!opened.ok()) return opened.error();
  auto& stream = *opened;
  std::string data;
  std::vector<char> buf(64 * 1024);
  Error read_err;
  for (;;) {
    auto got = stream->Read(buf.data(), buf.size());
    if (!got.ok()) {
      read_err = got.error();
      break;
    }
    if (*got == 0) break;
    // data never grows past limit, so the subtraction cannot wrap. With limit 10 and 6 bytes held,
    // a chunk of 4 is accepted and one of 5 fails before it is appended.
    if (*got > limit - data.size()) {
      read_err = errors::New("component " + util::QuoteText(RelativePath) + " is larger than " +
                             std::to_string(limit) + " bytes, the most that is read into memory at once");
      break;
    }
    data.append(buf.data(), *got);
  }
  // Reached from every exit of the loop, so the stream is closed after a failed read too.
  Error close_err = stream->Close();
  if (read_err) return read_err;
  if (close_err) return close_err;
  return data;
}

std::string Component::GlobPath(std::string_view suffix) const {
  if (!Compressed) return AbsolutePath + std::string(suffix);
  std::string_view base = AbsolutePath;
  std::string_view zst = kCompressedSuffix;
  // The length check comes first because the subtraction would wrap for a shorter path. A
  // compressed path without the ending is kept whole: "/r/odd" with "-1" gives "/r/odd-1.zst".
  if (base.size() >= zst.size() && base.substr(base.size() - zst.size()) == zst) base.remove_suffix(zst.size());
  return std::string(base) + std::string(suffix) + std::string(zst);
}

}  // namespace lumetra::cdf
