#include "quarv-cli/service/prompt/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::prompt {

Result<std::string> ReadUntilNewline(int fd) {
  std::string out;
  char c = 0;
  for (;;) {
    ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, &c, 1); });
    if (n < 0) {
      return util::NewSysError("read", "", errno);
    }
    if (n == 0 || c == '\n') return out;
    out.push_back(c);
  }
}

std::string TrimTrailingCR(std::string s) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

TerminalInput::TerminalInput(const Streams& streams) {
  fd_ = ::open(streams.Tty.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd_ >= 0) {
    owned_ = true;
  } else {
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
  }
  return std::string(util::TrimUnicodeSpace(got));
}

}  // namespace lumetra::prompt
