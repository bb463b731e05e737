#include "tessan-agent/controller/controller.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"
#include "quarv-engine/util/timeutil.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/oscommand.h"
#include "tessan-agent/process/supervision/groupcontroller.h"
#include "tessan-agent/process/supervision/manager.h"

namespace lumetra::agentcmd {

Error ControllerJSONFormatter::Format(const logging::Entry& entry, std::string& out) const {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [key, value] : entry.data) {
    // Fields never replace the three fixed keys.
    bool fixed = key == "level" || key == "msg" || key == "time";
    obj[fixed ? "fields." + key : key] = value;
  }
  obj["level"] = std::string(logging::LevelString(entry.level));
  obj["msg"] = entry.message;
  obj["time"] = util::LocalRFC3339(entry.time);
  try {
    out += obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errors::New(std::string("format log entry: ") + e.what());
  }
  out += '\n';
  return nullptr;
}

namespace {
std::once_flag g_textFormat;

// What a queued process log holds waiting for its writer at most.
constexpr size_t kQueuedLogBound = size_t{1} << 20;

// The diagnostics output of a controller made in advance, made with it for
// the descriptor that every controller of the manager is given, so that the
// controller's log set-up only installs it: the sink and the format.
struct preparedLog {
  int fd = -1;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<const logging::Formatter> format;
};
preparedLog g_preparedLog;

void prepareLog(int fd) {
  g_preparedLog.fd = fd;
  g_preparedLog.sink = logging::internal::NewFileSink(logging::LogFile::Borrow(fd, "controller-log"));
  g_preparedLog.format = std::make_shared<ControllerJSONFormatter>();
}

// The process log's text format, set once per process: a controller made
// from a prepared process finds it set already.
// 16 hex digits from the kernel's random source.
std::string RandomSuffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Without the random source: the clock's nanoseconds, which a planter
    // would have to hit exactly.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    v = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(ts.tv_sec);
  }
  return fmt::format("{:016x}", v);
}

void setTextFormatOnce() {
  std::call_once(g_textFormat,
                 [] { logging::ProcessLogger()->SetFormatter(std::make_shared<logging::TextFormatter>()); });
}
}  // namespace

Error openProcessLog(bool console, const std::shared_ptr<logging::LogFile>& out,
                     const std::shared_ptr<logging::LogFile>& err_out, LogWrites writes) {
  std::shared_ptr<logging::LogFile> target = out;
  if (!console) {
    std::time_t tt = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    // The pid keeps apart the logs of agents started in the same second
    // from one directory.
    const std::string stem = terminology::GetAgentBinaryName() + "_" + stamp + "_" + std::to_string(::getpid());
    std::string name = stem + ".log";
    // The log is always a new file of this process: whatever already has
    // the name (a file, a link, a FIFO someone else put there) is never
    // opened, and a name no one can guess ahead, "<stem>_<random>.log", is
    // taken instead: names planted for a predicted pid and second cannot
    // use up the tries.
    constexpr int kNameTries = 100;
    auto file = logging::LogFile::OpenNew(name, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK, 0600);
    for (int n = 1; n < kNameTries && !file.ok() && util::ErrnoOf(file.error()) == EEXIST; ++n) {
      name = stem + "_" + RandomSuffix() + ".log";
      file = logging::LogFile::OpenNew(name, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK, 0600);
    }
    if (!file.ok()) {
      const auto& report = err_out ? err_out : out;
      (void)report->Write(fmt::format("Could not open log file {}: {}\n", name, file.error()->Text()));
      return file.error();
    }
    target = *file;
  }
  logging::internal::SetProcessSink(writes == LogWrites::kQueued
                                        ? logging::internal::NewQueuedFileSink(target, kQueuedLogBound)
                                        : logging::internal::NewFileSink(target));
  setTextFormatOnce();
  return nullptr;
}

Error setupControllerLogPipe(int fd) {
  if (fd == 1 || fd == 2) {
    // A standard descriptor (the root worker's controller, started through
    // sudo, which passes on no other): the log keeps a private copy, and the
    // child gets the null device in its place.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return errors::Wrap("configure controller log descriptor", util::NewSysError("fcntl", "", errno));
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, fd) < 0) {
      Error err = errors::Wrap("configure controller log descriptor", util::NewSysError("open", "/dev/null", errno));
      if (null >= 0) ::close(null);
      ::close(copy);
      return err;
    }
    ::close(null);
    fd = copy;
  }
  // FD_CLOEXEC is the only descriptor flag: it is set without reading the others.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return errors::Wrap("configure controller log descriptor", util::NewSysError("fcntl", "", errno));
  }
  if (g_preparedLog.fd == fd && g_preparedLog.sink) {
    // As openProcessLog(true, ...) and the format below, with what was made
    // ahead.
    preparedLog prepared = std::move(g_preparedLog);
    g_preparedLog = preparedLog{};
    logging::internal::SetProcessSink(std::move(prepared.sink));
    setTextFormatOnce();
    logging::ProcessLogger()->SetFormatter(std::move(prepared.format));
    return nullptr;
  }
  auto file = logging::LogFile::Borrow(fd, "controller-log");
  if (Error err = openProcessLog(true, file)) return err;
  logging::ProcessLogger()->SetFormatter(std::make_shared<ControllerJSONFormatter>());
  return nullptr;
}

Error startGroupController(const std::vector<std::string>& args, bool wait_for_child, int child_pid_fd) {
  process::GroupControllerConfig cfg;
  cfg.GraceTimeout = std::chrono::seconds(5);
  cfg.SendChildWaitStatus = wait_for_child;
  cfg.ChildPidFd = child_pid_fd;
  auto gc = process::NewGroupController(cfg);
  if (!gc) return errors::New("failed to create group controller: no controller");
  util::ScopeCleaner closer([&] { gc->Close(); });
  if (Error err = gc->Init()) return errors::Wrap("failed to initialize process", err);
  if (Error err = gc->SpawnProcess(args)) return errors::Wrap("failed to spawn process", err);
  logging::ProcessLogger()->Infof("Spawned process: [{}]", fmt::join(args, " "));
  if (wait_for_child) return gc->WaitForChildProcess();
  gc->WaitUntilEOF();
  return nullptr;
}

void addGroupControllerCommand(CLI::App& root, const std::string& product, GroupControllerCommand& cmd) {
  CLI::App* gcCmd =
      root.add_subcommand("start-group-controller", fmt::format("Start the group controller for the {} agent.", product));
  gcCmd->footer(fmt::format(
      "Start the group controller for the {} agent, which spawns processes and manages them under a process group "
      "and additionally, when available, a cgroup.",
      product));
  gcCmd->add_flag("--wait-for-child", cmd.waitForChild,
                  "Wait for the child process to exit. Otherwise, the default behaviour waits to recieve EOF on stdin "
                  "before exiting.");
  gcCmd->add_option("--child-pid-fd", cmd.childPidFd, "File descriptor to write the child PID to. Ignored if <= 0.")
      ->capture_default_str();
  gcCmd->add_option("--log-fd", cmd.logFd, "File descriptor for controller diagnostics.")->capture_default_str();
  gcCmd->add_option("args", cmd.childArgs, "The child's command line");
  cmd.app = gcCmd;
}

Error runGroupControllerCommand(const GroupControllerCommand& cmd) {
  if (cmd.logFd >= 0) {
    if (Error e = setupControllerLogPipe(cmd.logFd)) return e;
  } else {
    if (Error e = openProcessLog(false, logging::LogFile::Borrow(2, "stderr"))) return e;
  }
  return startGroupController(cmd.childArgs, cmd.waitForChild, cmd.childPidFd);
}

namespace {

// A descriptor number in plain decimal digits, without a leading zero (the
// parser would read some of those differently).
bool parseFd(const std::string& text, size_t from, int* fd) {
  if (text.size() <= from || text.size() - from > 9) return false;
  if (text[from] == '0' && text.size() - from > 1) return false;
  int v = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *fd = v;
  return true;
}

// The command line the process manager gives every controller,
//   start-group-controller --wait-for-child --log-fd=N --child-pid-fd=M -- <child>...
// read without building the parser: it finds the same values in it.
bool parseManagerCommandLine(const std::vector<std::string>& args, GroupControllerCommand* cmd) {
  if (args.size() < 5 || args[0] != "start-group-controller" || args[1] != "--wait-for-child" || args[4] != "--") {
    return false;
  }
  static const std::string kLogFd = "--log-fd=", kChildPidFd = "--child-pid-fd=";
  if (args[2].compare(0, kLogFd.size(), kLogFd) != 0 || !parseFd(args[2], kLogFd.size(), &cmd->logFd)) return false;
  if (args[3].compare(0, kChildPidFd.size(), kChildPidFd) != 0 ||
      !parseFd(args[3], kChildPidFd.size(), &cmd->childPidFd)) {
    return false;
  }
  cmd->waitForChild = true;
  cmd->childArgs.assign(args.begin() + 5, args.end());
  return true;
}

}  // namespace

Error ExecuteGroupControllerCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (GroupControllerCommand fixed; parseManagerCommandLine(args, &fixed)) return runGroupControllerCommand(fixed);
  const std::string product = terminology::GetProductFullName();
  CLI::App root(fmt::format("The group controller of the {} agent", product),
                terminology::GetAgentBinaryName() + process::kControllerProgramSuffix);
  GroupControllerCommand gc;
  addGroupControllerCommand(root, product, gc);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << (root.got_subcommand(gc.app) ? gc.app->help() : root.help());
    return nullptr;
  } catch (const CLI::ParseError& e) {
    if (!root.got_subcommand(gc.app)) err << "Error: " << e.what() << "\n";
    return errors::New(e.what());
  }
  if (root.got_subcommand(gc.app)) return runGroupControllerCommand(gc);
  out << root.help();
  return nullptr;
}

void PrepareControllerRun() {
  // The manager's command line is read without the parser, so the parser
  // is not warmed here. A diagnostics line with fields, formatted and dropped.
  {
    logging::Entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = logging::Level::Warn;
    entry.message = fmt::format("writing child pid {} to fd {}", 1, 3);
    entry.data["error"] = "prepare";
    entry.data["pgid"] = 1;
    std::string line;
    (void)ControllerJSONFormatter().Format(entry, line);
  }
  // Heap and stack that the run writes: touched now, they are this
  // process's own pages rather than ones shared with the process it was
  // copied from.
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t size : {512, 1024, 2048, 4096, 8192, 16384, 32768}) {
      for (int i = 0; i < 2; ++i) {
        blocks.emplace_back(new char[size]);
        std::memset(blocks.back().get(), 0, size);
      }
    }
  }
  volatile char stack[64 << 10];
  for (size_t i = 0; i < sizeof stack; i += 256) stack[i] = 0;
  // And the stack the workload's start runs its child on.
  process::PrepareChildStack();
  // The log's text format, which the controller's log set-up would set.
  setTextFormatOnce();
  // The diagnostics output of the manager's controllers (--log-fd).
  prepareLog(process::kControllerLogFd);
}

int ControllerExitCode(const Error& err) {
  if (!err) return 0;
  if (auto exit = std::dynamic_pointer_cast<const process::ChildProcessExitError>(err)) return exit->ExitCode;
  std::fprintf(stderr, "%s\n", errors::TextOf(err).c_str());
  std::fflush(stderr);
  return 1;
}

void HandleRootCmdError(const Error& err) {
  int code = ControllerExitCode(err);
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace lumetra::agentcmd
