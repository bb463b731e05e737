#pragma once
// The agent's end of a group controller's diagnostics pipe: the controller
// writes its log as one JSON object per line ("level", "msg", "time" and its
// fields) to the write end, inherited as a descriptor; the agent re-logs each
// record with "controller_time" and "controller_pid".

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::process {

class controllerLogPipe {
 public:
  ~controllerLogPipe();
  controllerLogPipe(const controllerLogPipe&) = delete;
  controllerLogPipe& operator=(const controllerLogPipe&) = delete;

  // Records are re-logged through `log` (null: the process logger).
  // Failure: "create controller log pipe: <cause>".
  static Result<std::unique_ptr<controllerLogPipe>> New(std::shared_ptr<logging::Logger> log = nullptr);

  // After the controller has started with the write end as a descriptor:
  // closes this process's copy of the write end and starts the reader.
  void start(pid_t controller_pid);
  // Closes the write end, ends the reader (what it has not read yet is
  // dropped) and waits until it has finished.
  void close();
  // Blocks until the reader has seen end of input (or was closed).
  void waitDone();

  int writerFd() const { return writer; }

  // What the controller reported it could not clean up after its workload
  // (a record with the field "cleanup_failure", and "cleanup_errno" when a
  // system call refused); null when it reported nothing.
  Error cleanupFailure();

  int reader = -1;
  int writer = -1;

 private:
  explicit controllerLogPipe(std::shared_ptr<logging::Logger> log) : log_(std::move(log)) {}
  void read(pid_t controller_pid);
  void noteCleanupFailure(const nlohmann::json& record);

  std::shared_ptr<logging::Logger> log_;
  int stop_ = -1;  // eventfd that makes the reader give up
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool done_ = false;
  Error cleanupFailure_;
};

inline Result<std::unique_ptr<controllerLogPipe>> newControllerLogPipe(std::shared_ptr<logging::Logger> log = nullptr) {
  return controllerLogPipe::New(std::move(log));
}

// The longest line of a controller's diagnostics a reader holds: a record
// is far shorter, so a longer line is no record.
inline constexpr size_t kMaxControllerRecordBytes = size_t{1} << 20;

// One line of a controller's diagnostics as a record: the JSON object it
// holds, read by util::ParseJSON (a NUL byte or nesting past its bound is
// refused); none for anything else.
std::optional<nlohmann::json> parseControllerRecord(std::string_view line);

// Re-logs one controller record through `log` (see controllerLogPipe).
void relogControllerRecord(const logging::Logger& log, const nlohmann::json& record, pid_t controller_pid);

}  // namespace lumetra::process
