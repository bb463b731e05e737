/*
 * Runs one command to its end and gathers what it prints. RunDirectCommand prepares the command,
 * gives it the write ends of two pipes, starts it, waits for it and then collects both outputs.
 * Each pipe is drained by a thread of its own, which works on local variables and publishes them
 * under the mutex when it ends; an eventfd can stop it early. The process group is killed before
 * the outputs are awaited, since a surviving writer would hold the pipes open.
 */
#include "tessan-agent/process/direct.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::process {

Result<std::unique_ptr<commandOutput>> newCommandOutput(std::string name) {
  std::unique_ptr<commandOutput> out(new commandOutput(std::move(name)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::NewSysError("pipe", "", errno);
  out->reader_ = fds[0];
  out->writer_ = fds[1];
  out->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (out->stop_ < 0) {
    Error err = util::NewSysError("eventfd", "", errno);
    out->close();
    return err;
  }
  // The thread starts last, once the descriptors it reads without a lock are set. Its raw pointer
  // stays valid because the destructor joins it.
  commandOutput* raw = out.get();
  out->task_ = std::thread([raw] { raw->Collect(); });
  return out;
}

commandOutput::~commandOutput() { close(); }

void commandOutput::Collect() {
  std::string data;
  size_t dropped = 0;
  Error err;
  char buf[64 * 1024];
  for (;;) {
    pollfd p[2] = {{reader_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int n = util::RetryOnEINTR([&] { return ::poll(p, 2, -1); });
    if (n < 0) {
      err = util::NewSysError("poll", "", errno);
      break;
    }
    // Stop wins over data: when both are ready, the loop ends without reading what is still in the
    // pipe.
    if (p[1].revents != 0) break;
    ssize_t got = ::read(reader_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = util::NewSysError("read", "", errno);
      break;
    }
    if (got == 0) break;
    // Past the limit the output is read and dropped, so that the command
    // never blocks on a full pipe.
    size_t room = kMaxCommandOutputBytes - std::min(kMaxCommandOutputBytes, data.size());
    // With room for 10 bytes and 65536 read, 10 are kept and 65526 are counted as dropped.
    size_t keep = std::min(room, static_cast<size_t>(got));
    data.append(buf, keep);
    dropped += static_cast<size_t>(got) - keep;
  }
  std::lock_guard<std::mutex> lock(mu_);
  data_ = std::move(data);
  dropped_ = dropped;
  err_ = err;
  done_ = true;
  cv_.notify_all();
}

std::pair<std::string, Error> commandOutput::wait(std::chrono::milliseconds grace) {
  // The reader sees the end of the pipe only when no write end is open, so this copy has to go
  // before the wait.
  if (writer_ >= 0) {
    ::close(writer_);
    writer_ = -1;
  }
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mu_);
    in_time = cv_.wait_for(lock, grace, [this] { return done_; });
  }
  if (!in_time) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_, &one, sizeof one);
    (void)ignored;
  }
  // The lock is released by now: Collect needs it to publish its result, and joining while holding
  // it would deadlock.
  if (task_.joinable()) task_.join();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Error> errs;
  if (!in_time) errs.push_back(errors::New(name_ + ": grace period expired before the output was complete"));
  errs.push_back(err_);
  if (dropped_ > 0) {
    errs.push_back(errors::New(name_ + " exceeded the limit of " + std::to_string(kMaxCommandOutputBytes) +
                               " bytes kept in memory; " + std::to_string(dropped_) + " more bytes were discarded"));
  }
  return {data_, errors::Join(std::move(errs))};
}

// Joining first keeps the descriptors open while the thread polls them; setting them to -1 lets
// the destructor call this again.
void commandOutput::close() {
  if (task_.joinable()) {
    if (stop_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(stop_, &one, sizeof one);
      (void)ignored;
    }
    task_.join();
  }
  for (int* fd : {&reader_, &writer_, &stop_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void BindKillingGroup(Cmd& cmd, const Context& ctx) {
  Cmd* raw = &cmd;
  cmd.BindContext(
      ctx,
      [raw]() -> Error {
        // A negative pid addresses the group whose id is the leader's pid, which is why
        // NewDirectCommand sets setpgid.
        if (::kill(-raw->Pid(), SIGKILL) == 0) return nullptr;
        if (errno == ESRCH) return ErrProcessDone();
        return util::NewSysError("kill", "", errno);
      },
      kDirectCommandGracePeriod);
}

Result<std::unique_ptr<Cmd>> NewDirectCommand(const Context& ctx, const LaunchCommand& lc) {
  if (Error err = ValidateLaunchCommand(lc)) return err;
  if (lc.AsPrivileged || !lc.Affinity.empty()) return ErrUnsupportedLaunchRequest();
  if (Error err = CheckWorkingDirectory(lc.WorkingDirectory)) return err;
  auto prepared = newLaunchCommand(lc);
  std::unique_ptr<Cmd> cmd = std::move(prepared->command);
  cmd->setpgid = true;
  BindKillingGroup(*cmd, ctx);
  return cmd;
}

std::pair<std::optional<CommandResult>, Error> RunDirectCommand(const Context& ctx, const LaunchCommand& lc) {
  auto made = NewDirectCommand(ctx, lc);
  if (!made.ok()) return {std::nullopt, made.error()};
  launchCommand launch(std::move(*made), {}, lc.TemporaryDirectory);
  Cmd& cmd = *launch.command;

  auto out = newCommandOutput("standard output");
  if (!out.ok()) return {std::nullopt, out.error()};
  auto err_out = newCommandOutput("standard error");
  if (!err_out.ok()) {
    (*out)->close();
    return {std::nullopt, err_out.error()};
  }
  cmd.stdin_fd = -1;
  cmd.stdout_fd = (*out)->writer();
  cmd.stderr_fd = (*err_out)->writer();

  Error run_err = launch.start();
  const bool started = run_err == nullptr;
  if (started) run_err = launch.wait();
  const auto& state = cmd.State();
  // Only a death by SIGKILL after cancellation is reported as the context's error; a command that
  // exited by itself keeps its own status even if the context has ended since.
  if (run_err && launch.cancelled && state && state->signaled && state->signal == SIGKILL) {
    if (Error ctx_err = ctx.Err()) run_err = ctx_err;
  }
  // No descendant may keep running or keep the output pipes open.
  if (started) ::kill(-cmd.Pid(), SIGKILL);

  // The waits run one after the other, each with its own 2 s, so an escaped child holding both
  // pipes can delay the return by about 4 s.
  auto [stdout_bytes, stdout_err] = (*out)->wait(kDirectCommandGracePeriod);
  auto [stderr_bytes, stderr_err] = (*err_out)->wait(kDirectCommandGracePeriod);
  // A run error hides output errors: exit code 3 with truncated output reports just the exit
  // status.
  Error err = run_err ? run_err : errors::Join({stdout_err, stderr_err});

  CommandResult result;
  if (state && state->exited) result.Rc = state->exit_code;
  result.Stdout = std::move(stdout_bytes);
  result.Stderr = std::move(stderr_bytes);
  if (launch.cleanupErr) err = errors::Join({err, launch.cleanupErr});
  return {result, err};
}

}  // namespace lumetra::process
