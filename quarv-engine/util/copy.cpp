/*
 * Moves bytes from a Reader to a Writer through one 32 KiB buffer and supplies the descriptor and
 * string ends of such a copy. The bytes of a read are written before its error or end of input is
 * looked at, so a last chunk that arrives together with either still reaches the destination.
 */
#include "quarv-engine/util/copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {

ReadResult FdReader::Read(char* buf, size_t len) {
  const ssize_t n = RetryOnEINTR([&] { return ::read(fd_, buf, len); });
  if (n < 0) return {0, false, NewSysError("read", "", errno)};
  return {static_cast<size_t>(n), n == 0, nullptr};
}

WriteResult FdWriter::Write(const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = RetryOnEINTR([&] { return ::write(fd_, data + done, len - done); });
    // Bytes taken by earlier rounds are still reported, so the caller's count stays true after a
    // failure.
    if (n < 0) return {done, NewSysError("write", "", errno)};
    done += static_cast<size_t>(n);
  }
  return {done, nullptr};
}

ReadResult StringReader::Read(char* buf, size_t len) {
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, pos_ == data_.size(), nullptr};
}

const Error& ErrShortWrite() {
  static const Error& e = errors::Immortal(errors::New("short write"));
  return e;
}

CopyResult CopyWithContext(const Context& ctx, Writer& dst, Reader& src) {
  if (auto err = ctx.Err()) return {0, err};
  std::vector<char> buf(32 * 1024);
  int64_t copied = 0;
  for (;;) {
    if (auto err = ctx.Err()) return {copied, err};
    ReadResult r = src.Read(buf.data(), buf.size());
    if (r.n > 0) {
      WriteResult w = dst.Write(buf.data(), r.n);
      copied += static_cast<int64_t>(w.n);
      if (w.err) return {copied, w.err};
      // The bytes of a short write are already in the count: 8 taken of 16 returns 8 with the
      // error.
      if (w.n != r.n) return {copied, ErrShortWrite()};
    }
    if (r.err) return {copied, r.err};
    if (r.eof) return {copied, nullptr};
  }
}

}  // namespace lumetra::util
