/*
 * Drives CopyWithContext with readers and writers that fail, fall short or cancel at a chosen
 * point, and checks both the error and the byte count each time. The count matters as much as the
 * error, because it must equal what the writer took before the copy stopped. The string and
 * descriptor classes serve as the well-behaved ends.
 */
#include "quarv-engine/util/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarv-engine/util/oserror.h"

namespace lumetra::util {
namespace {

// Cancels the context once a number of bytes went through.
class CancellingWriter final : public Writer {
 public:
  CancellingWriter(Context::CancelFunc cancel, size_t after) : cancel_(std::move(cancel)), after_(after) {}
  WriteResult Write(const char* data, size_t len) override {
    out_.append(data, len);
    // The bytes are kept before cancelling and the write still succeeds, so the chunk in hand
    // counts in full and only the copy's next context check sees the end.
    if (out_.size() >= after_) cancel_();
    return {len, nullptr};
  }
  size_t size() const { return out_.size(); }

 private:
  Context::CancelFunc cancel_;
  size_t after_;
  std::string out_;
};

class ShortWriter final : public Writer {
 public:
  WriteResult Write(const char*, size_t len) override { return {len / 2, nullptr}; }
};

class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(Error err) : err_(std::move(err)) {}
  // Reports bytes and an error in the same result, to show that a failing write's partial count is
  // added before the copy returns.
  WriteResult Write(const char*, size_t len) override { return {len > 10 ? 10 : len, err_}; }

 private:
  Error err_;
};

class FailingReader final : public Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  ReadResult Read(char* buf, size_t len) override {
    // The first call delivers up to 7 bytes without end of input, which makes the copy come back
    // for the call that fails.
    if (calls_++ == 0) {
      std::fill(buf, buf + std::min<size_t>(len, 7), 'r');
      return {std::min<size_t>(len, 7), false, nullptr};
    }
    return {0, false, err_};
  }

 private:
  Error err_;
  int calls_ = 0;
};

TEST(CopyWithContextTest, CopiesEverything) {
  // The size is no multiple of the chunk: three chunks of 32768 make 98304, and the fourth read
  // brings the last 1696 together with the end of input.
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  StringReader src(data);
  StringWriter dst;
  auto r = CopyWithContext(Context::Background(), dst, src);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.copied, 100000);
  EXPECT_EQ(dst.str(), data);
}

TEST(CopyWithContextTest, EndedContextCopiesNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  StringReader src("data");
  StringWriter dst;
  auto r = CopyWithContext(ctx, dst, src);
  EXPECT_EQ(r.err, errors::Canceled());
  EXPECT_EQ(r.copied, 0);
  EXPECT_TRUE(dst.str().empty());
}

TEST(CopyWithContextTest, CancelStopsAfterCurrentChunk) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StringReader src(std::string(10 * 32768, 'x'));
  // A threshold of 1 is met by the first chunk, so of the ten chunks available exactly one, 32768
  // bytes, gets through.
  CancellingWriter dst(cancel, 1);
  auto r = CopyWithContext(ctx, dst, src);
  EXPECT_EQ(r.err, errors::Canceled());
  EXPECT_EQ(r.copied, 32768);
  EXPECT_EQ(dst.size(), 32768u);
}

TEST(CopyWithContextTest, WriteAndReadFailures) {
  {
    StringReader src("0123456789abcdef");
    ShortWriter dst;
    auto r = CopyWithContext(Context::Background(), dst, src);
    EXPECT_EQ(r.err, ErrShortWrite());
    EXPECT_EQ(r.copied, 8);
  }
  {
    Error failure = NewSysError("write", "", ENOSPC);
    StringReader src(std::string(100, 'a'));
    FailingWriter dst(failure);
    auto r = CopyWithContext(Context::Background(), dst, src);
    EXPECT_EQ(r.err, failure);
    // All 100 bytes arrive in one read, and the writer takes 10 of them along with its error.
    EXPECT_EQ(r.copied, 10);
  }
  {
    Error failure = errors::New("read broke");
    FailingReader src(failure);
    StringWriter dst;
    auto r = CopyWithContext(Context::Background(), dst, src);
    EXPECT_EQ(r.err, failure);
    EXPECT_EQ(r.copied, 7);
    EXPECT_EQ(dst.str(), "rrrrrrr");
  }
}

TEST(CopyWithContextTest, ThroughPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string payload = "hello through a pipe";
  // The payload is small enough for the pipe to hold, so this write finishes although nobody reads
  // yet.
  ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  ::close(fds[1]);
  FdReader src(fds[0]);
  StringWriter dst;
  // With the write end closed, the first read returns the 20 bytes without end of input and the
  // second returns 0, which FdReader reports as the end. Were that end still open, the second read
  // would block.
  auto r = CopyWithContext(Context::Background(), dst, src);
  ::close(fds[0]);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(dst.str(), payload);
}

}  // namespace
}  // namespace lumetra::util
