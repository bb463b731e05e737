/*
 * Runs one recording: starts a workload or attaches to a process, has zindle sample it and leaves
 * the files in one directory. runRecordCommand drives it: it cleans and validates the arguments,
 * lets the session resolve tool and target, then runs it and converts the result on request. While
 * the main thread waits for the tool, a timer or an interrupt may end the collection; both go
 * through stopCollection, whose mutex and running flags keep the stops from overlapping. Input
 * rejected here ends with code 2, failures of the tool or the workload start with 10.
 */
#include "zindle-helper/cmd/record.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "zindle-helper/cmd/root.h"
#include "zindle-helper/cmd_helpers/cmd_helpers.h"
#include "zindle-helper/platform/platform.h"

namespace zindle::cmd {
namespace {

using common::Error;
using common::ExitError;
namespace dp = data_processing;
namespace fs = std::filesystem;

constexpr const char* kCaptureFile = "zindle_data.json";
constexpr const char* kConfigFile = "sampling_config.json";

// A one-shot timer whose callback runs on a task of its own unless it is
// disarmed first.
class Timer {
public:
  // The worker uses the mutex, the condition and the flag as soon as it starts, so worker_ has to
  // stay the last member: members are constructed in the order of their declaration.
  Timer(std::chrono::milliseconds after, std::function<void()> fire)
      : worker_([this, after, fire = std::move(fire)] {
          std::unique_lock<std::mutex> lock(mtx_);
          // True means disarmed, false that the time ran out. The predicate is tested before
          // waiting too, so a Disarm that comes first is not missed.
          if (cv_.wait_for(lock, after, [this] { return disarmed_; })) return;
          lock.unlock();
          fire();
        }) {}
  ~Timer() { Disarm(); }
  // Returns only after the worker has ended, so a callback already running is waited for. It must
  // not be called from that callback, which would make the thread join itself.
  void Disarm() {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

private:
  std::mutex mtx_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread worker_;
};

}  // namespace

// The first broken rule is the one reported. Any negative PID means none was given, so -5 without
// a command counts as a missing target, while 0 passes here and is left to the PID lookup.
void RecordArgs::Validate() const {
  if (CollectionType != common::CollectionSamples && CollectionType != common::CollectionMetrics)
    throw ExitError(2, "unsupported collection type: " + CollectionType);
  bool samples = CollectionType == common::CollectionSamples;
  if (samples && !MetricsGroups.empty()) throw ExitError(2, "--metrics-group requires metrics collection");
  if (samples && DryRun) throw ExitError(2, "--dry-run requires metrics collection");
  // Called for its exception on an unknown name; the value is not kept.
  common::StringToFrequency(Frequency);
  if (Duration < 0) throw ExitError(2, "duration must not be negative");
  if (!DryRun && PID < 0 && WorkloadCmd.empty()) throw ExitError(2, "either --pid or --cmd must be specified");
  if (PID >= 0 && !WorkloadCmd.empty()) throw ExitError(2, "--pid and --cmd cannot be specified together");
}

// The wait runs on a second thread so that this one can give up at the deadline. After a time-out
// the child is terminated and its end still collected before the error is thrown.
std::string runZindleJSON(const std::string& zindlePath, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{zindlePath};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<platform::Child> child;
  try {
    child = platform::StartChild(argv, platform::StartOptions{});
  } catch (const std::system_error& e) {
    throw Error(std::string("could not run zindle discovery: ") + e.what());
  }
  platform::Child* raw = child.get();
  // The task holds a plain pointer, so the child must outlive it. The future is declared after
  // child and blocks in its destructor until the task is done, which covers an exception in
  // between.
  auto waited = std::async(std::launch::async, [raw] { return raw->Wait(); });
  bool timedOut = false;
  if (waited.wait_for(deadline) != std::future_status::ready) {
    timedOut = true;
    (void)child->Terminate();
  }
  platform::ExitStatus status = waited.get();
  if (timedOut) throw Error("zindle discovery timed out: context deadline exceeded");
  std::string out = child->TakeStdout();
  if (!status.Success()) {
    std::string err = child->TakeStderr();
    throw Error("zindle discovery failed: " + status.Text() + ": " + std::string(utils::TrimSpace(err)));
  }
  return out;
}

// A higher frequency means fewer events between samples: high gives 50000000, low 1000000000, and
// any other name, normal included, 200000000.
std::uint64_t metricSamplingPeriod(const std::string& frequency) {
  if (frequency == "low") return 1000000000;
  if (frequency == "high") return 50000000;
  return 200000000;
}

// Two discovery runs: the catalogue yields the event list, then a test of that list yields the
// schedule. A failing tool gives code 10, an unusable group or answer code 2. The deadline applies
// to each run, so both together may take twice as long.
dp::SamplingConfig prepareMetricsConfig(const RecordArgs& args, std::chrono::milliseconds deadline) {
  std::string zindle = cmd_helpers::ResolveZindlePath();
  std::string catalog;
  try {
    catalog = runZindleJSON(zindle, {"list", "--verbose", "--json"}, deadline);
  } catch (const Error& e) {
    throw ExitError(10, e.what());
  }
  std::uint64_t period = metricSamplingPeriod(args.Frequency);
  dp::SamplingConfig config;
  try {
    config = dp::NewSamplingConfig(catalog, args.MetricsGroups, period, args.Core);
  } catch (const std::exception& e) {
    throw ExitError(2, std::string("cannot configure metric collection: ") + e.what());
  }
  std::vector<std::string> test{"test", "--sampling-events", "-e", config.EventArgument(), "--json"};
  if (args.Core) {
    test.push_back("-c");
    test.push_back(std::to_string(*args.Core));
  }
  std::string results;
  try {
    results = runZindleJSON(zindle, test, deadline);
  } catch (const Error& e) {
    throw ExitError(10, e.what());
  }
  try {
    config.ApplySchedule(results);
  } catch (const std::exception& e) {
    throw ExitError(2, std::string("cannot determine sampling schedule: ") + e.what());
  }
  return config;
}

recordSession::recordSession(RecordArgs args, std::ostream& out)
    : args_(std::move(args)),
      zindleOutputDir_(args_.OutputDir),
      workloadConfig_(std::make_shared<runner::WorkloadConfig>()),
      out_(out) {
  workloadConfig_->PID = args_.PID;
  // The builder gets the same WorkloadConfig object the session goes on filling. A launched
  // workload has its PID only after startWorkload, so the command is first taken from the builder
  // in setupZindle.
  builder_ = runner::NewZindleCmd(args_.CollectionType, workloadConfig_);
  progress_ = std::make_unique<utils::ProgressIndicator>(std::chrono::seconds(2), 50, &out_);
  status_.WorkloadRequested = args_.PID < 0;
}

recordSession::~recordSession() {
  progress_->Stop();
  // Children still running are ended with the session.
  for (auto* p : {zindleProcess_.get(), workloadProcess_.get()})
    if (p && p->IsRunning()) {
      // An exception leaving a destructor would end the program, and a failed kill of the tool
      // must not keep the workload from being killed.
      try {
        p->Kill();
      } catch (const std::exception&) {
      }
    }
}

std::unique_ptr<recordSession> createRecordSession(const RecordArgs& args, std::ostream& out) {
  utils::CreateDirs(args.OutputDir);
  for (const char* name : {kCaptureFile, kConfigFile}) {
    std::string path = (fs::path(args.OutputDir) / name).string();
    std::error_code ec;
    // Links are not followed, so a link to a missing file also counts as an existing capture.
    auto status = fs::symlink_status(path, ec);
    if (!ec && status.type() != fs::file_type::not_found)
      throw ExitError(2, std::string("output directory already contains ") + name + ". Select a new capture directory");
    if (ec && ec != std::errc::no_such_file_or_directory) throw Error("stat " + path + ": " + ec.message(), ec);
  }
  return std::make_unique<recordSession>(args, out);
}

// Everything that can be resolved is resolved before the workload starts. Metrics discovery comes
// last, so a bad command or PID is reported without waiting for it.
void recordSession::processArgs() {
  builder_.ResolveDependencies();
  builder_.SetOutputPath((fs::path(zindleOutputDir_) / kCaptureFile).string());
  builder_.Duration = args_.Duration;
  builder_.Core = args_.Core;
  // Metrics recordings get call stacks whether or not they were asked for.
  builder_.CallStacks = args_.CallStacksEnabled || args_.CollectionType == common::CollectionMetrics;
  if (args_.PID < 0) workloadConfig_->ResolveCommand(args_.WorkloadCmd);
  else workloadConfig_->ResolvePID(args_.PID);
  builder_.SetSampleFrequency(common::SamplingFrequencyToFrequencyValue(args_.Frequency));
  if (args_.CollectionType == common::CollectionMetrics) prepareMetricsCapture();
}

// The configuration is saved before the recording starts. If the recording then fails, the file
// stays and createRecordSession refuses that directory the next time.
void recordSession::prepareMetricsCapture() {
  dp::SamplingConfig config = prepareMetricsConfig(args_, discoveryDeadline);
  try {
    utils::WriteToJSONFile((fs::path(zindleOutputDir_) / kConfigFile).string(), config.ToJSON());
  } catch (const Error& e) {
    throw ExitError(10, std::string("cannot save sampling configuration: ") + e.what());
  }
  builder_.Events = config.EventArgument();
  spdlog::warn("Metrics use estimated equal-rotation exposure. Actual event running time is unavailable in zindle 5.8");
}

void recordSession::startWorkload() {
  workloadProcess_ = std::make_unique<runner::ProcessRunner>(workloadConfig_->Command);
  try {
    workloadProcess_->Start();
  } catch (const std::exception& e) {
    throw ExitError(10, std::string("failed to start workload process: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(stopMtx_);
    status_.WorkloadRunning = true;
  }
  workloadConfig_->PID = workloadProcess_->GetPID();
}

void recordSession::setupZindle() {
  if (workloadConfig_->PID < 0) throw ExitError(10, "PID missing, unable to record zindle samples");
  zindleProcess_ = std::make_unique<runner::ProcessRunner>(builder_.Get());
}

// If the start fails, the flag stays false and stopZindle does nothing; the guard in
// runRecordCommand still stops a launched workload.
void recordSession::startZindle() {
  spdlog::info("Starting zindle for PID {} ...", workloadConfig_->PID);
  try {
    zindleProcess_->Start();
  } catch (const std::exception& e) {
    throw ExitError(10, std::string("failed to start zindle: ") + e.what());
  }
  spdlog::debug("Zindle process started...");
  std::lock_guard<std::mutex> lock(stopMtx_);
  status_.ZindleRunning = true;
}

void recordSession::run() {
  if (status_.WorkloadRequested) startWorkload();
  setupZindle();
  progress_->Start();
  struct StopProgress {
    utils::ProgressIndicator& p;
    ~StopProgress() { p.Stop(); }
  } stopProgress{*progress_};
  startZindle();

  // From here until the wait ends, an interrupt at the helper's console stops
  // the recording instead of ending the helper.
  platform::InterruptRouting routing([this] { stopWithNotice("Interrupt signal received, stopping recording..."); });
  spdlog::debug("Listening for interrupt signals");

  // For an attached process the duration handed to the builder is the only limit. The timer is
  // declared last and so destroyed first, which joins its callback while the routing and the
  // progress guard still exist.
  std::unique_ptr<Timer> timer;
  if (args_.Duration != 0 && status_.WorkloadRequested) {
    timer = std::make_unique<Timer>(std::chrono::seconds(args_.Duration), [this] {
      stopWithNotice("Duration (" + std::to_string(args_.Duration) + " seconds) reached, stopping recording...");
    });
  }
  waitForCompletion();
}

void recordSession::stopWithNotice(const std::string& notice) {
  progress_->Stop();
  {
    std::lock_guard<std::mutex> lock(outMtx_);
    out_ << notice << "\n" << std::flush;
  }
  stopCollection();
}

// Output files are written before the error is thrown, so a failed recording keeps the text of
// both children.
void recordSession::waitForCompletion() {
  std::string zindleError = waitForZindle();
  writeOutput(zindleProcess_.get(), "zindle");
  if (status_.WorkloadRequested && workloadProcess_ && workloadProcess_->Started()) workloadProcess_->Wait();
  writeOutput(workloadProcess_.get(), "workload");
  if (!zindleError.empty()) throw ExitError(10, "error stopping zindle: " + zindleError);
}

// The tool may have ended by itself or through a stop on another thread. In the first case
// stopCollection clears the flag and stops the workload; in the second its mutex holds this thread
// until that stop is over and ZindleStopError is settled. The tool's own error takes precedence.
std::string recordSession::waitForZindle() {
  std::string waitError;
  if (zindleProcess_ && zindleProcess_->Started()) {
    zindleProcess_->Wait();
    waitError = zindleProcess_->WaitError();
  }
  progress_->Stop();
  stopCollection();
  if (!waitError.empty()) return waitError;
  std::lock_guard<std::mutex> lock(stopMtx_);
  return status_.ZindleStopError;
}

void recordSession::writeOutput(const runner::ProcessRunner* process, const std::string& name) {
  if (!process) return;
  try {
    process->WriteOutput(zindleOutputDir_, name + "_stdout.txt", name + "_stderr.txt");
  } catch (const std::exception& e) {
    spdlog::warn("Failed to write {} output to {}: {}", name, zindleOutputDir_, e.what());
  }
}

// The tool goes first, so a workload that has not ended by itself outlives it. The mutex is held
// for the whole stop; a second caller waits, then finds both flags cleared.
void recordSession::stopCollection() {
  std::lock_guard<std::mutex> lock(stopMtx_);
  stopZindle();
  stopWorkloadProcess();
}

void recordSession::stopZindle() {
  if (!zindleProcess_ || !status_.ZindleRunning) return;
  // Cleared before the attempt, so a failed stop is not tried again.
  status_.ZindleRunning = false;
  if (!zindleProcess_->IsRunning()) {
    spdlog::info("Zindle with PID {} is no longer running", zindleProcess_->GetPID());
    return;
  }
  spdlog::info("Stopping zindle collection (zindle PID: {})...", zindleProcess_->GetPID());
  try {
    zindleProcess_->InterruptOrKill(zindleGrace, true);
    status_.ZindleStopError.clear();
    spdlog::debug("Zindle process stopped...");
  } catch (const std::exception& e) {
    status_.ZindleStopError = e.what();
    spdlog::error("Failed to stop zindle: {}", e.what());
  }
}

void recordSession::stopWorkloadProcess() {
  if (!workloadProcess_ || !status_.WorkloadRunning) return;
  if (workloadProcess_->IsRunning()) {
    spdlog::info("Stopping workload process with PID {}...", workloadProcess_->GetPID());
    try {
      workloadProcess_->InterruptOrKill(workloadGrace, true);
      spdlog::debug("Workload process stopped...");
    } catch (const std::exception& e) {
      // Only logged: unlike a failed stop of the tool, this leaves the exit code alone.
      spdlog::error("Failed to stop workload process: {}", e.what());
    }
  } else {
    spdlog::info("Workload with PID {} is no longer running", workloadProcess_->GetPID());
  }
  status_.WorkloadRunning = false;
}

// Not reached when run() throws. Exceptions from runReformat pass through unchanged, so a
// conversion failure keeps its own exit code.
void recordSession::runReformatIfNeeded() {
  if (!args_.ReformatEnabled) return;
  std::string processed = (fs::path(zindleOutputDir_) / "processed_data").string();
  try {
    utils::CreateDirs(processed);
  } catch (const Error& e) {
    throw ExitError(10, std::string("failed to create post-processed data directory: ") + e.what());
  }
  runReformat(zindleOutputDir_, processed, args_.CollectionType, args_.KeepUnknownSymbols);
}

std::string cleanOutputDir(const std::string& dir) {
#ifdef _WIN32
  return utils::CleanOSPath(dir);
#else
  // The same lexical cleaning by the rules of this platform's paths.
  if (dir.empty()) return ".";
  // Purely textual, without looking at the disk: "/x/capture/./" becomes "/x/capture/" and the
  // loop then drops the slash. A lone "/" is kept by the size test.
  std::string clean = fs::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
#endif
}

void runRecordCommand(RecordArgs args, std::ostream& out) {
  args.OutputDir = cleanOutputDir(args.OutputDir);
  args.Validate();
  // A dry run ends before createRecordSession, so it leaves no output directory.
  if (args.DryRun) {
    (void)prepareMetricsConfig(args);
    return;
  }
  spdlog::info("Starting to record {}...", args.CollectionType);
  auto session = createRecordSession(args, out);
  session->processArgs();
  // Covers exceptions from run(): being declared after session it is destroyed first, so children
  // get an interrupt and a grace period before the session's destructor resorts to killing them.
  struct StopAtExit {
    recordSession& s;
    ~StopAtExit() { s.stopCollection(); }
  } stopAtExit{*session};
  session->run();
  session->runReformatIfNeeded();
  spdlog::info("Recording finished!");
}

}  // namespace zindle::cmd
