#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zindle-helper/common/common.h"
#include "zindle-helper/platform/platform.h"

namespace zindle::runner {

// The workload to be sampled.
struct WorkloadConfig {
  std::int64_t PID = -1;
  std::string PE;
  std::string PDB;
  std::vector<std::string> Command;

  // Parses and resolves a workload command line; ExitError 2, 5 or 6.
  void ResolveCommand(const std::string& commandLine);
  // Resolves the image and .pdb of a running process; ExitError 5 or 6.
  void ResolvePID(std::int64_t pid);
};

// Builds the sampling command line of zindle.exe.
struct ZindleCommandBuilder {
  std::string ZindlePath;
  common::ZindleCollectionType CollectionType;
  std::shared_ptr<WorkloadConfig> Workload;
  std::int64_t SampleFrequency = 100000;
  std::int64_t Duration = 0;
  bool CallStacks = false;
  std::string Events;
  std::optional<std::uint32_t> Core;
  std::vector<std::string> Args;

  void ResolveDependencies();
  void SetOutputPath(const std::string& path);
  void SetDuration(std::int64_t seconds) { Duration = seconds; }
  void SetSampleFrequency(std::int64_t value) { SampleFrequency = value; }
  // The complete argument list, tool path first; ExitError 2 without PE/PDB.
  std::vector<std::string> Get() const;
};

ZindleCommandBuilder NewZindleCmd(const common::ZindleCollectionType& type, std::shared_ptr<WorkloadConfig> workload);

// A child program in a console of its own whose output is collected and which
// is stopped by a CTRL+C delivered to that console.
class ProcessRunner {
public:
  explicit ProcessRunner(std::vector<std::string> cmdArgs);
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Starts the child; a stop request on the token kills it. Throws the start
  // failure (std::system_error) and leaves the runner unstarted.
  void Start(std::optional<std::stop_token> cancel = std::nullopt);
  int GetPID() const;
  bool IsRunning() const { return processRunning_.load(); }
  bool Started() const;
  int GetExitCode() const;
  // Stops the child once; later calls do nothing. Throws common::Error.
  void InterruptOrKill(std::chrono::milliseconds grace, bool killOnTimeout);
  void Kill();
  // Waits until the child has ended and its output is stored.
  void Wait();
  // Like Wait, but gives up after the timeout; true when the child ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  // After Wait: the wait failure ("exit status N", ...), empty on success.
  std::string WaitError() const;
  // Writes Stdout and Stderr into dir; throws common::Error.
  void WriteOutput(const std::string& dir, const std::string& stdoutName, const std::string& stderrName) const;

  // Filled once the child has ended.
  std::string Stdout, Stderr;
  int ExitCode = 0;

private:
  friend void InterruptProcess(ProcessRunner&, std::chrono::milliseconds, bool, platform::Console&);
  void waitForProcessCompletion();

  std::unique_ptr<platform::Child> child_;
  std::vector<std::string> cmdArgs_;
  std::atomic<bool> processRunning_{false};
  mutable std::mutex doneMtx_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::string waitErr_;
  bool interruptRequested_ = false;
  std::mutex interruptMtx_;
  std::thread waiter_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cancel_;
};

// Delivers CTRL+C to the child's console and waits up to the grace period,
// then kills the child when killOnTimeout. Serialised program-wide. Throws
// common::Error.
void InterruptProcess(ProcessRunner& runner, std::chrono::milliseconds grace, bool killOnTimeout,
                      platform::Console& console = platform::SystemConsole());

// How long InterruptProcess waits for the child to receive a console.
inline constexpr std::chrono::milliseconds kConsoleWait{5000};

}  // namespace zindle::runner
