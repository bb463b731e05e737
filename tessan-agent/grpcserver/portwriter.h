#pragma once
// Announcing the port a controller agent listens on: the port file
// "<dir>/quvex-agent_<pid>.port", one line on standard output and a log entry.
// Each announcement carries the agent's access token on a second line where
// the port is written for the agent's launcher (file and standard output).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcserver {

class PortWriter {
 public:
  virtual ~PortWriter() = default;
  virtual Error Write(int port) = 0;
  virtual Error Remove() = 0;
};

// "<port>\n" followed by "<token>\n" when there is a token.
std::string PortAnnouncement(int port, const std::string& token);

// The port file: written atomically with mode 0600 (a temporary file beside
// it, flushed, then renamed), deleted by Remove (a missing file counts as
// removed). The directory is never created.
class FilePortWriter final : public PortWriter {
 public:
  // `dir` empty: $TMPDIR when set and not empty, else /tmp.
  FilePortWriter(const std::string& dir, std::string token);
  Error Write(int port) override;
  Error Remove() override;
  const std::string& Path() const { return filename_; }

 private:
  std::string filename_;
  std::string token_;
};

// Prints the announcement to `out` (standard output when null).
class TerminalPortWriter final : public PortWriter {
 public:
  explicit TerminalPortWriter(std::ostream* out = nullptr, std::string token = {})
      : out_(out), token_(std::move(token)) {}
  Error Write(int port) override;
  Error Remove() override { return nullptr; }

 private:
  std::ostream* out_;
  std::string token_;
};

// Logs "Server port chosen" with the field "port".
class LoggingPortWriter final : public PortWriter {
 public:
  Error Write(int port) override;
  Error Remove() override { return nullptr; }
};

class NullPortWriter final : public PortWriter {
 public:
  Error Write(int) override { return nullptr; }
  Error Remove() override { return nullptr; }
};

// Every member in order, also after one has failed; the errors joined.
class CompositePortWriter final : public PortWriter {
 public:
  explicit CompositePortWriter(std::vector<std::shared_ptr<PortWriter>> writers) : Writers(std::move(writers)) {}
  Error Write(int port) override;
  Error Remove() override;
  std::vector<std::shared_ptr<PortWriter>> Writers;
};

std::shared_ptr<PortWriter> NewFilePortWriter(const std::string& dir, std::string token);

// The directory of the port file for the `--port-file-dir` value `dir`:
// `dir` itself, or when it is empty $TMPDIR when set and not empty, else
// /tmp.
std::string PortFileDirectory(const std::string& dir);

// The record of StoreFile's temporary files of this process, beside its
// port file: "<directory>/quvex-agent_<pid>.tempfiles".
std::string TemporariesRecordPath(const std::string& dir);

// Whether process `pid` is (still) an agent that may have written a file
// owned by `owner`: false when no such process runs, when it is a zombie,
// when none of its user ids is `owner`, or when it runs neither this
// program nor one named like the agent. A process that cannot be looked at
// counts as an agent.
bool RunsAnAgent(pid_t pid, uid_t owner);

// At the start of a controller agent: removes from the port-file directory
// (as PortFileDirectory resolves `dir`) what agents that no longer run left
// there when they were killed, and only what is provably theirs: port files
// "quvex-agent_<pid>.port" and their temporary files
// ".quvex-agent_<pid>.port.<pid>-<digits>.tmp" (".quvex-agent_<pid>.port.<digits>.tmp"
// from older agents), and StoreFile temporaries named
// in records "quvex-agent_<pid>.tempfiles" (then the record itself). A file
// is removed only when it is a regular file (never a link) of this
// process's user, last modified before `before`, and no agent runs as
// <pid> (RunsAnAgent); this process's own pid counts as a dead agent's,
// since nothing of this process is there yet. Each removal is logged;
// failures are logged as warnings.
void RemoveLeftoversOfDeadAgents(const std::string& dir, std::chrono::system_clock::time_point before);

}  // namespace lumetra::grpcserver
