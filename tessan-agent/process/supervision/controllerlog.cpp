#include "tessan-agent/process/supervision/controllerlog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/pipestock.h"

namespace lumetra::process {
namespace {

logging::Level controllerLevel(const nlohmann::json& record) {
  auto it = record.find("level");
  if (it == record.end() || !it->is_string()) return logging::Level::Warn;
  const std::string name = it->get<std::string>();
  std::optional<logging::Level> level =
      name == "warning" ? std::optional<logging::Level>(logging::Level::Warn) : logging::ParseLevelName(name);
  if (!level) return logging::Level::Warn;
  if (*level == logging::Level::Panic || *level == logging::Level::Fatal) return logging::Level::Error;
  return *level;
}

}  // namespace

std::optional<nlohmann::json> parseControllerRecord(std::string_view line) {
  auto parsed = util::ParseJSON(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return nlohmann::json(*parsed);
}

void relogControllerRecord(const logging::Logger& log, const nlohmann::json& record, pid_t controller_pid) {
  logging::Level level = controllerLevel(record);
  if (!log.IsLevelEnabled(level)) return;
  std::string msg;
  if (auto it = record.find("msg"); it != record.end() && it->is_string()) msg = it->get<std::string>();
  logging::Fields fields;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == "level" || it.key() == "msg" || it.key() == "time") continue;
    fields[it.key()] = it.value();
  }
  auto t = record.find("time");
  fields["controller_time"] = t == record.end() ? logging::FieldValue(nullptr) : logging::FieldValue(*t);
  fields["controller_pid"] = controller_pid;
  log.LogEntry(level, msg, std::move(fields));
}

Result<std::unique_ptr<controllerLogPipe>> controllerLogPipe::New(std::shared_ptr<logging::Logger> log) {
  int fds[2];
  if (int e = TakePipe(fds); e != 0) {
    return errors::Wrap("create controller log pipe", util::NewSysError("pipe", "", e));
  }
  int stop = TakeEventFd();
  if (stop < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errors::Wrap("create controller log pipe", util::NewSysError("eventfd", "", e));
  }
  std::unique_ptr<controllerLogPipe> p(new controllerLogPipe(log ? std::move(log) : logging::ProcessLogger()));
  p->reader = fds[0];
  p->writer = fds[1];
  p->stop_ = stop;
  return p;
}

controllerLogPipe::~controllerLogPipe() {
  close();
  if (stop_ >= 0) ::close(stop_);
}

void controllerLogPipe::start(pid_t controller_pid) {
  if (writer >= 0) {
    ::close(writer);
    writer = -1;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  thread_ = std::thread([this, controller_pid] { read(controller_pid); });
}

void controllerLogPipe::read(pid_t controller_pid) {
  std::string buf;
  Error failure;
  char chunk[4096];
  bool closed = false;
  for (;;) {
    pollfd fds[2] = {{reader, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (util::RetryOnEINTR([&] { return ::poll(fds, 2, -1); }) < 0) {
      failure = util::NewSysError("poll", "", errno);
      break;
    }
    if (fds[1].revents != 0) {
      closed = true;  // the read end is being closed: not worth a warning
      break;
    }
    ssize_t n = ::read(reader, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = util::NewSysError("read", "", errno);
      break;
    }
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    // Decode every complete line; the last piece waits for more input.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      std::optional<nlohmann::json> record = parseControllerRecord(line);
      if (!record) {
        failure = errors::New("invalid JSON record: " + std::string(line.substr(0, 200)));
        break;
      }
      relogControllerRecord(*log_, *record, controller_pid);
      noteCleanupFailure(*record);
    }
    if (failure) break;
    buf.erase(0, start);
    if (buf.size() > kMaxControllerRecordBytes) {
      failure = errors::New("controller record longer than " + std::to_string(kMaxControllerRecordBytes) + " bytes");
      break;
    }
    if (n == 0) {
      // A last record without its line end.
      if (buf.find_first_not_of(" \t\r") != std::string::npos) {
        std::optional<nlohmann::json> record = parseControllerRecord(buf);
        if (!record) {
          failure = errors::New("unexpected end of JSON input");
        } else {
          relogControllerRecord(*log_, *record, controller_pid);
          noteCleanupFailure(*record);
        }
      }
      break;
    }
  }
  if (failure && !closed) {
    log_->WithError(failure).WithField("controller_pid", controller_pid).Warn("failed to read controller diagnostics");
  }
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void controllerLogPipe::noteCleanupFailure(const nlohmann::json& record) {
  auto text = record.find("cleanup_failure");
  if (text == record.end() || !text->is_string()) return;
  int code = 0;
  if (auto e = record.find("cleanup_errno"); e != record.end() && e->is_number_integer()) code = e->get<int>();
  // Without a refusal the processes outlived their SIGKILL for the whole
  // grace time.
  Error err = errors::Wrap(text->get<std::string>(),
                           code > 0 ? util::NewSysError("kill", "", code) : errors::DeadlineExceeded());
  std::lock_guard<std::mutex> lock(mu_);
  cleanupFailure_ = err;
}

Error controllerLogPipe::cleanupFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  return cleanupFailure_;
}

void controllerLogPipe::waitDone() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !started_ || done_; });
}

void controllerLogPipe::close() {
  if (writer >= 0) {
    ::close(writer);
    writer = -1;
  }
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  if (reader >= 0) {
    ::close(reader);
    reader = -1;
  }
}

}  // namespace lumetra::process
