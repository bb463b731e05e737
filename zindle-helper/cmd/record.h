#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/sampling_config.h"
#include "zindle-helper/runner/runner.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::cmd {

// Arguments of the record command.
struct RecordArgs {
  std::string OutputDir = "zindle_data";
  std::string CollectionType;
  std::int64_t PID = -1;
  std::string WorkloadCmd;
  std::string Frequency = "normal";
  std::int64_t Duration = 0;
  bool ReformatEnabled = false;
  bool CallStacksEnabled = false;
  bool KeepUnknownSymbols = false;
  std::vector<std::string> MetricsGroups;
  std::optional<std::uint32_t> Core;
  bool DryRun = false;

  // Throws common::ExitError with code 2.
  void Validate() const;
};

struct CollectionStatus {
  bool ZindleRunning = false;
  std::string ZindleStopError;  // empty when the tool stopped cleanly
  bool WorkloadRunning = false;
  bool WorkloadRequested = false;
};

// How long a discovery command of the counter tool may run.
inline constexpr std::chrono::milliseconds kDiscoveryDeadline{30000};

// Runs one discovery command of the tool and returns its standard output.
// Throws common::Error with the failure texts of a time-out, a non-zero exit
// or a start failure.
std::string runZindleJSON(const std::string& zindlePath, const std::vector<std::string>& args,
                          std::chrono::milliseconds deadline = kDiscoveryDeadline);

// Events per sample of a metrics recording for a frequency name.
std::uint64_t metricSamplingPeriod(const std::string& frequency);

// Asks the tool for its catalogue and schedule and builds the configuration.
data_processing::SamplingConfig prepareMetricsConfig(const RecordArgs& args,
                                                     std::chrono::milliseconds deadline = kDiscoveryDeadline);

// One recording.
class recordSession {
public:
  recordSession(RecordArgs args, std::ostream& out);
  ~recordSession();

  void processArgs();
  void run();
  void stopCollection();
  void runReformatIfNeeded();
  void prepareMetricsCapture();

  const RecordArgs& args() const { return args_; }
  runner::ZindleCommandBuilder& builder() { return builder_; }
  const runner::WorkloadConfig& workload() const { return *workloadConfig_; }

  // Grace periods of the two stops and the discovery deadline; tests shorten them.
  std::chrono::milliseconds zindleGrace{15000};
  std::chrono::milliseconds workloadGrace{3000};
  std::chrono::milliseconds discoveryDeadline = kDiscoveryDeadline;

private:
  void startWorkload();
  void setupZindle();
  void startZindle();
  // Ends the progress dots, prints the notice and stops the collection.
  void stopWithNotice(const std::string& notice);
  void waitForCompletion();
  std::string waitForZindle();
  // Stores a child's output as <name>_stdout.txt and <name>_stderr.txt; a
  // failure only warns.
  void writeOutput(const runner::ProcessRunner* process, const std::string& name);
  void stopZindle();
  void stopWorkloadProcess();

  RecordArgs args_;
  std::string zindleOutputDir_;
  std::shared_ptr<runner::WorkloadConfig> workloadConfig_;
  runner::ZindleCommandBuilder builder_;
  CollectionStatus status_;
  std::unique_ptr<runner::ProcessRunner> zindleProcess_;
  std::unique_ptr<runner::ProcessRunner> workloadProcess_;
  std::unique_ptr<utils::ProgressIndicator> progress_;
  std::mutex stopMtx_;
  std::mutex outMtx_;
  std::ostream& out_;
};

// Creates the output directory and the session; ExitError 2 when it already
// holds a capture.
std::unique_ptr<recordSession> createRecordSession(const RecordArgs& args, std::ostream& out);

// The output directory cleaned lexically by the platform's path rules.
std::string cleanOutputDir(const std::string& dir);

// The whole record command after option parsing.
void runRecordCommand(RecordArgs args, std::ostream& out);

}  // namespace zindle::cmd
