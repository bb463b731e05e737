#pragma once
// Questions at the terminal. When standard input is a terminal the question
// goes to standard error and the answer is read from the controlling
// terminal; when standard input is redirected one line is read from it a byte
// at a time, so that whatever follows the line stays for the next reader.

#include <cstddef>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::prompt {

// Where a question is put and its answer read (the process's own standard
// streams and controlling terminal by default).
struct Streams {
  int In = 0;
  int Err = 2;
  std::string Tty = "/dev/tty";
};

// The longest answer taken, line feed not counted: an answer is a line a
// person types or pastes, never a stream.
constexpr size_t kMaxAnswerBytes = 4096;

// One line from `fd`, read one byte per read call: the bytes before the
// first line feed, or everything up to the end of input. A read error is
// returned instead of the bytes; so is cli.service.targetlogin.ANSWER_TOO_LONG
// (metadata `limit`) once a byte past kMaxAnswerBytes came before a line
// feed, and nothing more is read then. The bytes are gathered in a fixed buffer
// that is wiped before return.
Result<std::string> ReadUntilNewline(int fd);
// ReadUntilNewline for a secret: an input that ends before its first byte
// is no answer (cli.service.targetlogin.NO_ANSWER), not an empty one; an
// empty line still answers "".
Result<std::string> ReadAnswer(int fd);

// Whether `err` is ANSWER_TOO_LONG or NO_ANSWER. Callers pass it on as it
// is: it names the real cause, where a wrapper would hide it.
bool IsAnswerRefusal(const Error& err);

// Asks `question` and returns the answer. At a terminal: the answer with
// surrounding white space removed (end of input ends the answer). With
// input redirected: one line without its trailing carriage returns; the
// question is written only when `show_when_redirected` is set. Either way an
// answer longer than kMaxAnswerBytes fails with ANSWER_TOO_LONG.
Result<std::string> PromptLine(const std::string& question, bool show_when_redirected = false);
Result<std::string> PromptLineWith(const Streams& streams, const std::string& question,
                                   bool show_when_redirected = false);

// A descriptor for reading the answer at a terminal: the controlling
// terminal opened for reading and writing, else standard input. Closes what
// it opened.
class TerminalInput {
 public:
  explicit TerminalInput(const Streams& streams);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// Writes all of `text` to `fd`, ignoring failures (questions are a
// courtesy; the answer is what counts).
void WriteAll(int fd, const std::string& text);

// `s` without the carriage returns at its end.
std::string TrimTrailingCR(std::string s);

}  // namespace lumetra::prompt
