#include "quarv-engine/tool/pipe.h"

#include <algorithm>
#include <cstring>

namespace lumetra::tool {

struct pipeState {
  std::mutex writeMu;  // one write at a time
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;
  bool writeClosed = false;
  Error writeErr;
  bool readClosed = false;
  Error readErr;
};

const Error& ErrClosedPipe() {
  static const Error& err = errors::Immortal(errors::New("read/write on closed pipe"));
  return err;
}

std::pair<std::string, Error> ReadAll(Reader& r) {
  std::string out;
  char buf[32 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return {std::move(out), n.error()};
    if (*n == 0) return {std::move(out), nullptr};
    out.append(buf, *n);
  }
}

Result<size_t> PipeReader::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->readClosed || s_->writeClosed || !s_->pending.empty(); });
  if (s_->readClosed) return ErrClosedPipe();
  if (!s_->pending.empty()) {
    const size_t n = std::min(len, s_->pending.size());
    std::memcpy(buf, s_->pending.data(), n);
    s_->pending.remove_prefix(n);
    if (s_->pending.empty()) s_->cv.notify_all();
    return n;
  }
  if (s_->writeErr) return s_->writeErr;
  return size_t{0};
}

void PipeReader::CloseWithError(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->readClosed) {
      s_->readClosed = true;
      s_->readErr = err ? err : ErrClosedPipe();
    }
  }
  s_->cv.notify_all();
}

Error PipeWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> wl(s_->writeMu);
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->readClosed) return s_->readErr;
  if (s_->writeClosed) return ErrClosedPipe();
  if (data.empty()) return nullptr;
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->pending.empty() || s_->readClosed; });
  if (!s_->pending.empty()) {
    s_->pending = {};
    return s_->readErr;
  }
  return nullptr;
}

void PipeWriter::CloseWithError(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->writeClosed) {
      s_->writeClosed = true;
      s_->writeErr = err;
    }
  }
  s_->cv.notify_all();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto s = std::make_shared<pipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace lumetra::tool
