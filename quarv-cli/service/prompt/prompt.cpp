/*
 * Reads one-line answers and writes questions directly on file descriptors. PromptLineWith chooses
 * the path: redirected input goes through readLine and loses only trailing carriage returns, while
 * a terminal is read in chunks through TerminalInput and trimmed on both sides. ReadUntilNewline
 * and ReadAnswer share readLine and differ only when input ends before any byte. Both paths refuse
 * answers longer than kMaxAnswerBytes.
 */
#include "quarv-cli/service/prompt/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::prompt {

namespace {

// Zeroes `size` bytes at `p` in a way the compiler keeps, though nothing
// reads them afterwards.
void WipeBytes(char* p, size_t size) { ::explicit_bzero(p, size); }

Error AnswerTooLong() {
  return message::WithMetadata(message::New("cli.service.targetlogin.ANSWER_TOO_LONG"),
                               {{"limit", util::FormatBytesIEC(kMaxAnswerBytes)}});
}

}  // namespace

// Separates a refused answer from a failed read, whose system error has neither code.
bool IsAnswerRefusal(const Error& err) {
  auto m = message::IsMessage(err);
  return m && (m->Code() == "cli.service.targetlogin.ANSWER_TOO_LONG" || m->Code() == "cli.service.targetlogin.NO_ANSWER");
}

static Result<std::string> readLine(int fd, bool end_is_no_answer);

Result<std::string> ReadUntilNewline(int fd) { return readLine(fd, false); }

Result<std::string> ReadAnswer(int fd) { return readLine(fd, true); }

static Result<std::string> readLine(int fd, bool end_is_no_answer) {
  // The answer may be a secret: it is gathered in one fixed buffer, wiped
  // before return, rather than in a string whose growth would leave copies
  // of it in freed memory.
  std::array<char, kMaxAnswerBytes> buf;
  size_t len = 0;
  Result<std::string> out = std::string();
  for (;;) {
    char c = 0;
    // Reads a single byte at a time so that nothing after the newline is taken from the
    // descriptor; the next read starts at the following line.
    ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, &c, 1); });
    if (n < 0) {
      out = util::NewSysError("read", "", errno);
      break;
    }
    if (n == 0 && len == 0 && end_is_no_answer) {
      out = message::New("cli.service.targetlogin.NO_ANSWER");
      break;
    }
    // Input that ends without a newline still yields what was gathered.
    if (n == 0 || c == '\n') {
      out = std::string(buf.data(), len);
      break;
    }
    // Tested after the newline check, so an answer of exactly kMaxAnswerBytes is accepted if its
    // newline or the end of input follows.
    if (len == buf.size()) {
      out = AnswerTooLong();
      break;
    }
    buf[len++] = c;
  }
  WipeBytes(buf.data(), len);
  return out;
}

std::string TrimTrailingCR(std::string s) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, text.data() + done, text.size() - done); });
    // Gives up without reporting, so a question that cannot be written does not stop the answer
    // from being read.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

TerminalInput::TerminalInput(const Streams& streams) {
  fd_ = ::open(streams.Tty.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd_ >= 0) {
    owned_ = true;
  } else {
    // The fallback descriptor belongs to the caller; owned_ stays unset and the destructor leaves
    // it open.
    fd_ = streams.In;
  }
}

TerminalInput::~TerminalInput() {
  if (owned_) ::close(fd_);
}

Result<std::string> PromptLine(const std::string& question, bool show_when_redirected) {
  return PromptLineWith(Streams{}, question, show_when_redirected);
}

Result<std::string> PromptLineWith(const Streams& streams, const std::string& question, bool show_when_redirected) {
  if (!::isatty(streams.In)) {
    if (show_when_redirected) WriteAll(streams.Err, question);
    auto line = ReadUntilNewline(streams.In);
    if (!line.ok()) return line.error();
    return TrimTrailingCR(std::move(*line));
  }
  TerminalInput input(streams);
  WriteAll(streams.Err, question);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = util::RetryOnEINTR([&] { return ::read(input.fd(), buf, sizeof buf); });
    if (n < 0) {
      return util::NewSysError("read", "", errno);
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find('\n') != std::string::npos) {
      got.resize(got.find('\n') + 1);
      break;
    }
    if (got.size() > kMaxAnswerBytes) return AnswerTooLong();
  }
  // The one extra byte is the newline kept above, which is trimmed off below.
  if (got.size() > kMaxAnswerBytes + 1) return AnswerTooLong();
  return std::string(util::TrimUnicodeSpace(got));
}

}  // namespace lumetra::prompt
