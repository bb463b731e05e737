// Host programs that run for a long time (the analyser of render filters):
// one merged output stream of which only the end is kept, a process group
// that the end of the context terminates politely first, and a parent-death
// signal so that the program never outlives the engine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/direct.h"
#include "tessan-agent/process/failure.h"

namespace lumetra::conductor {

namespace {

// The read side of the merged output: a task reads the pipe to its end,
// hands every piece to the listener and keeps the last `limit` bytes.
class TailReader {
 public:
  TailReader(size_t limit, std::function<void(std::string_view)> on_output)
      : limit_(limit), onOutput_(std::move(on_output)) {}
  ~TailReader() { close(); }

  Error open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::NewSysError("pipe", "", errno);
    reader_ = fds[0];
    writer_ = fds[1];
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return util::NewSysError("eventfd", "", errno);
    task_ = std::thread([this] { collect(); });
    return nullptr;
  }
  int writer() const { return writer_; }

  // Closes the run's write end and waits for the end of the output, at most
  // `grace`; what was read so far is kept either way.
  Error finish(std::chrono::milliseconds grace) {
    if (writer_ >= 0) {
      ::close(writer_);
      writer_ = -1;
    }
    bool in_time;
    {
      std::unique_lock<std::mutex> lock(mu_);
      in_time = cv_.wait_for(lock, grace, [this] { return done_; });
    }
    stopTask();
    std::lock_guard<std::mutex> lock(mu_);
    if (!in_time) return errors::New("combined output: grace period expired before the output was complete");
    return err_;
  }

  std::string tail() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_.size() > limit_ ? buf_.substr(buf_.size() - limit_) : buf_;
  }
  bool truncated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_ || buf_.size() > limit_;
  }

  void close() {
    stopTask();
    for (int* fd : {&reader_, &writer_, &stop_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  void stopTask() {
    if (!task_.joinable()) return;
    if (stop_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(stop_, &one, sizeof one);
      (void)ignored;
    }
    task_.join();
  }

  void collect() {
    char chunk[64 * 1024];
    Error err;
    for (;;) {
      pollfd p[2] = {{reader_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (util::RetryOnEINTR([&] { return ::poll(p, 2, -1); }) < 0) {
        err = util::NewSysError("poll", "", errno);
        break;
      }
      if (p[1].revents != 0) break;
      ssize_t got = ::read(reader_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        err = util::NewSysError("read", "", errno);
        break;
      }
      if (got == 0) break;
      std::string_view piece(chunk, static_cast<size_t>(got));
      if (onOutput_) onOutput_(piece);
      std::lock_guard<std::mutex> lock(mu_);
      buf_.append(piece);
      // Trimmed in large steps, so the copying stays linear in the output.
      if (buf_.size() > 2 * limit_ + sizeof chunk) {
        buf_.erase(0, buf_.size() - limit_);
        dropped_ = true;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    err_ = err;
    done_ = true;
    cv_.notify_all();
  }

  size_t limit_;
  std::function<void(std::string_view)> onOutput_;
  int reader_ = -1;
  int writer_ = -1;
  int stop_ = -1;
  std::thread task_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool dropped_ = false;
  std::string buf_;
  Error err_;
};

}  // namespace

std::pair<std::optional<CombinedOutputResult>, Error> LocalCommandRunner::RunProcessCombined(
    const Context& ctx, const process::LaunchCommand& command, const CombinedOutputOptions& options) const {
  if (Error err = ValidateProcessRequest(command, HostOS())) return {std::nullopt, err};
  if (Error err = process::ValidateLaunchCommand(command)) return {std::nullopt, err};
  if (command.AsPrivileged || !command.Affinity.empty())
    return {std::nullopt, NewExecutionErrorReason(ExecutionErrorKind::UNSUPPORTED, "unknown")};
  if (Error err = process::CheckWorkingDirectory(command.WorkingDirectory))
    return {std::nullopt, NewExecutionFailure(ExecutionErrorKind::LAUNCH_FAILED, err)};

  TailReader output(options.TailBytes, options.OnOutput);
  if (Error err = output.open()) return {std::nullopt, err};

  auto launch = process::newLaunchCommand(command);
  process::Cmd& cmd = *launch->command;
  cmd.setpgid = true;
  cmd.pdeathsig = SIGKILL;
  cmd.stdin_fd = -1;
  cmd.stdout_fd = output.writer();
  cmd.stderr_fd = output.writer();
  process::Cmd* raw = &cmd;
  // The context's end asks the whole group to stop; the binding kills the
  // program once the grace period has passed.
  cmd.BindContext(
      ctx,
      [raw]() -> Error {
        if (::kill(-raw->Pid(), SIGTERM) == 0) return nullptr;
        if (errno == ESRCH) return process::ErrProcessDone();
        return util::NewSysError("kill", "", errno);
      },
      options.TerminateGrace);

  Error run_err = launch->start();
  const bool started = run_err == nullptr;
  if (started) run_err = launch->wait();
  // Nothing the program started may keep running or hold the output open.
  if (started) ::kill(-cmd.Pid(), SIGKILL);
  Error out_err = output.finish(process::kDirectCommandGracePeriod);
  if (!started) return {std::nullopt, run_err};

  CombinedOutputResult result;
  const auto& state = cmd.State();
  if (state && state->exited) result.Rc = state->exit_code;
  result.Tail = output.tail();
  result.Truncated = output.truncated();
  if (launch->cancelled) {
    if (Error ctx_err = ctx.Err()) run_err = ctx_err;
  }
  Error err = run_err ? run_err : out_err;
  if (launch->cleanupErr) err = errors::Join({err, launch->cleanupErr});
  return {result, err};
}

}  // namespace lumetra::conductor
