#pragma once
// Source-file content for the profile renderers: each file has an ordered
// list of candidate locations on the host or on the target, and its content
// comes from the first location that works. Target files are read through
// the target agent; at most four files are fetched at a time and the target
// is connected at most once per call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::sourcecontent {

using SourceLocation = std::string;
inline const SourceLocation kHostLocation = "host";
inline const SourceLocation kTargetLocation = "target";

using SourceFailureReason = std::string;
inline const SourceFailureReason kMissingHostMapping = "missing_host_mapping";
inline const SourceFailureReason kHostSourcePathFailed = "host_source_path_failed";
inline const SourceFailureReason kTargetSourcePathFailed = "target_source_path_failed";
inline const SourceFailureReason kTargetNotReachable = "target_not_reachable";
inline const SourceFailureReason kTargetAgentUnavailable = "target_agent_unavailable";

// The most content kept for one source file.
inline constexpr int64_t kMaxSourceBytes = int64_t{64} << 20;

struct SourceFileLocation {
  SourceLocation Location;
  std::string Path;
  bool operator==(const SourceFileLocation&) const = default;
};

struct SourceFile {
  std::vector<SourceFileLocation> Locations;
};

struct SourceFileFailure {
  SourceLocation Location;
  Error Err;
  SourceFailureReason Reason;
};

struct SourceFileContent {
  std::string Content;
  std::vector<SourceFileFailure> Failures;
  SourceFileLocation LoadedLocation;
};

struct TargetFetchResult {
  std::string Content;
  SourceFailureReason Reason;
  Error Err;
};
using targetFileFetcher = std::function<TargetFetchResult(const Context& ctx, const std::string& path)>;

std::vector<SourceFileContent> FetchSourceFiles(const Context& ctx, const std::vector<SourceFile>& files,
                                                const target::TargetPtr& target,
                                                const std::shared_ptr<targetsession::TargetSessionProvider>& provider);

// A whole target file, its path cleaned for the platform's operating system
// first. Reading stops with "source file larger than 64 MiB" past the cap.
Result<std::string> FetchTargetFile(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                    const conductor::TargetPlatform& platform, const std::string& path,
                                    const agent::RetrieveFileFunc& retrieve = nullptr);

// A regular host file of at most kMaxSourceBytes, opened without blocking
// (a FIFO or device is refused, not waited on). The path must be absolute:
// it is never resolved against the daemon's working directory.
Result<std::string> ReadHostSource(const std::string& path);

// Internal steps, exposed for tests.
std::vector<SourceFileContent> fetchSourceFiles(const Context& ctx, const std::vector<SourceFile>& files,
                                                const targetFileFetcher& fetcher, int workers);
SourceFileContent fetchSourceFile(const Context& ctx, const std::vector<SourceFileLocation>& locations,
                                  const targetFileFetcher& fetcher);
targetFileFetcher newTargetFileFetcher(std::shared_ptr<targetsession::TargetSessionProvider> provider,
                                       target::TargetPtr target, agent::RetrieveFileFunc retrieve);
std::string cleanTargetPath(const std::string& path, const std::string& os);

}  // namespace lumetra::sourcecontent
