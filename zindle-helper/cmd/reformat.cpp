/*
 * Converts a recorded capture into the output format, either as samples or as estimated metrics.
 * runReformat picks the path by content type; both load the capture from the input directory, feed
 * it to a SampleCollection and export that to the output directory. The metrics path also needs
 * the sampling configuration stored beside the capture and checks the two against each other
 * before processing. Failures are rethrown as ExitError with a code per stage: 2 for an unknown
 * type, 20 for output, 21 for input access and 23 for a configuration that is invalid or doesn't
 * match.
 */
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zindle-helper/cmd/root.h"
#include "zindle-helper/data_processing/cr_sample_data.h"
#include "zindle-helper/data_processing/sampling_config.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::cmd {
namespace {

using common::ExitError;
namespace dp = data_processing;
namespace fs = std::filesystem;

constexpr const char* kCaptureFile = "zindle_data.json";
constexpr const char* kConfigFile = "sampling_config.json";

void createDirs(const std::string& dir) { utils::CreateDirs(dir); }

}  // namespace

void runReformat(const std::string& inputDir, const std::string& outputDir, const std::string& contentType,
                 bool keepUnknownSymbols) {
  if (contentType == common::CollectionMetrics) runReformatMetrics(inputDir, outputDir, keepUnknownSymbols);
  else if (contentType == common::CollectionSamples) runReformatSamples(inputDir, outputDir, keepUnknownSymbols);
  else throw ExitError(2, "unsupported collection type: " + contentType);
}

void runReformatSamples(const std::string& inputDir, const std::string& outputDir, bool keepUnknownSymbols) {
  try {
    // Done before the capture is read, so an unusable output directory is reported without loading
    // anything.
    createDirs(outputDir);
  } catch (const common::Error& e) {
    throw ExitError(20, std::string("failed to create output directory: ") + e.what());
  }
  spdlog::info("Processing samples data...");
  std::string capture = (fs::path(inputDir) / kCaptureFile).string();
  try {
    // Checked apart from loading so that a missing capture gets code 21 and a message naming the
    // directory. Errors thrown by the load itself pass through unchanged.
    utils::FileExists(capture);
  } catch (const common::Error& e) {
    throw ExitError(21, std::string("could not access ") + kCaptureFile + " in directory " + inputDir + ": " + e.what(),
                    e.Cause());
  }
  dp::ZindleSampleData data = dp::LoadZindleSamples(capture);
  dp::SampleCollection collection(dp::SampleCollectionConfig{keepUnknownSymbols});
  collection.ProcessZindleSamples(&data);
  try {
    collection.Export(outputDir);
  } catch (const common::Error& e) {
    throw ExitError(20, std::string("failed to export reformatted data: ") + e.what());
  }
}

void runReformatMetrics(const std::string& inputDir, const std::string& outputDir, bool /*keepUnknownSymbols*/) {
  std::string configPath = (fs::path(inputDir) / kConfigFile).string();
  std::string configText;
  try {
    utils::FileExists(configPath);
    std::ifstream in(configPath, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A failed open sets the fail bit without end-of-file, so it throws here and leaves through
    // the handler below with code 21.
    if (!in.good() && !in.eof()) throw common::Error("read " + configPath + ": input/output error");
    configText = buffer.str();
  } catch (const common::Error& e) {
    throw ExitError(21, std::string("cannot read sampling configuration: ") + e.what(), e.Cause());
  }

  dp::SamplingConfig config;
  // Catches std::exception rather than common::Error, so parsing and validation failures both end
  // as code 23.
  try {
    config = dp::SamplingConfig::FromJSON(configText);
    config.Validate();
  } catch (const std::exception& e) {
    throw ExitError(23, std::string("invalid sampling configuration: ") + e.what());
  }
  dp::ZindleSampleData data = dp::LoadZindleSamples((fs::path(inputDir) / kCaptureFile).string());
  try {
    // Has to pass before the events are processed, since the estimates rest on the configuration
    // describing this very capture.
    config.ValidateSamples(&data);
  } catch (const common::Error& e) {
    throw ExitError(23, std::string("capture does not match its sampling configuration: ") + e.what());
  }
  // Metrics keep unknown symbols whatever the option says: the estimates of
  // every event must add up over the whole capture.
  dp::SampleCollection collection(dp::SampleCollectionConfig{true});
  collection.ProcessZindleEvents(&data, config.EventNames(), config.PrimaryEvent);
  try {
    // Created only now, so rejected input leaves no new output directory behind.
    createDirs(outputDir);
  } catch (const common::Error& e) {
    throw ExitError(20, std::string("cannot create output directory: ") + e.what());
  }
  try {
    collection.ExportMetrics(outputDir, config);
  } catch (const common::Error& e) {
    throw ExitError(20, std::string("cannot export estimated metrics: ") + e.what());
  }
}

}  // namespace zindle::cmd
