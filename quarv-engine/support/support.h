#pragma once
// Support packages: one zip archive with what support needs to diagnose a
// problem (recent engine and front-end logs, chosen runs and a summary of all
// runs, the settings file, the stored targets, a host description and the
// versions involved).
//
// Everything is staged in a private folder (mkdtemp, 0700), zipped into a
// randomly named 0600 temporary file beside the final archive and then moved
// to the first free name <base>.zip, <base>_1.zip, ... without ever replacing
// an existing file. The staging folder and the temporary file are removed on
// every way out. Optional parts that fail are logged as warnings through the
// call's logger and left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::run {
class RunCollection;
}

namespace lumetra::support {

struct PackageResult {
  std::string PackagePath;
  int64_t PackageSizeBytes = 0;
};

// The configuration written into host_info.json: a JSON object whose keys
// are listed in lexical order.
using ConfigMap = nlohmann::json;

// The distinguished "logs not found" error; recognised with errors::Is also
// when wrapped.
const Error& ErrLogsNotFound();

// Runs a program with arguments under the context (killed when the context
// ends) and returns its standard output and standard error combined.
using CommandRunner =
    std::function<Result<std::string>(const Context&, const std::string& program, const std::vector<std::string>& args)>;
// The disk usage report of the host.
using DiskUsageFunc = std::function<Result<std::string>(const Context&)>;

CommandRunner defaultCommandRunner();
// "df -h" through defaultCommandRunner.
Result<std::string> diskUsagePosix(const Context& ctx);

// Everything a package is made of; see the header comment.
struct PackageRequest {
  ConfigMap Config = ConfigMap::object();
  std::shared_ptr<run::RunCollection> Runs;
  std::vector<std::string> RunIDs;
  std::string OutputDirectory;
  std::string CLIVersion;
  std::string GUIVersion;
  int64_t LogCount = 0;
  std::string EngineLogFile;
  std::string GUILogLocation;
  std::string ConfigDirectory;
  // The engine's own version, for versions.json.
  std::string EngineVersion;
};

Result<PackageResult> CreateSupportPackage(const Context& ctx, const PackageRequest& req);

// ---- the steps, for tests ----

// What the package left out although it was there: one line per source,
// naming it and why (a link another user controls, a FIFO), never anything
// of what it names. The package keeps them in its file "left_out.txt".
using LeftOut = std::vector<std::string>;

// Every file and folder the package reads is found as a user's file is
// (util::UserFile): links are followed only when this process's user or
// root controls them, so that a package made by root of a user's folders
// takes in no file a link of that user names; the file is then read
// through the descriptor opened once, and anything but a regular file is
// refused without being opened. A source refused so is left out and, with
// `left_out`, noted there. Each of `masked` (the environment values of the
// runs) is masked in every copied line where it stands as a word, as in the
// runs the package ships: a JSON line has its string values masked and
// stays valid JSON.
Error collectEngineLogs(const Context& ctx, const std::string& logs_dir, int64_t count,
                        const std::string& configured_log_file, LeftOut* left_out = nullptr,
                        const std::vector<std::string>& masked = {});
Error collectGUILogs(const Context& ctx, const std::string& logs_dir, int64_t count, const std::string& location,
                     LeftOut* left_out = nullptr, const std::vector<std::string>& masked = {});
// The newest log files of `dir` (newest first), at most `limit` when it is
// above 0. With a suffix, a name counts when it ends with the suffix or holds
// the suffix followed by "." (rotated logs), without regard to case.
Result<std::vector<std::string>> recentLogFiles(const std::string& dir, int64_t limit, const std::string& suffix,
                                                LeftOut* left_out = nullptr);
Error collectRuns(const Context& ctx, const run::RunCollection& runs, const std::string& package_dir,
                  const std::vector<std::string>& run_ids);
Error collectRunSummaries(const Context& ctx, const run::RunCollection& runs, const std::string& package_dir);
Error collectSettings(const Context& ctx, const std::string& package_dir, const std::string& config_dir,
                      LeftOut* left_out = nullptr);
Error collectTargets(const std::string& package_dir);
Error collectHostInfoWithOpts(const Context& ctx, const ConfigMap& config, const std::string& package_dir,
                              const DiskUsageFunc& disk_usage);
std::string getKernelDescription(const Context& ctx);
Error writeMetadataFile(const std::string& package_dir, std::chrono::system_clock::time_point created);
Error writeVersionFile(const std::string& package_dir, const std::string& cli_version,
                       const std::string& engine_version, const std::string& gui_version);
Result<std::string> createArchive(const Context& ctx, const std::string& package_dir, const std::string& output_dir,
                                  const std::string& base_name);
Error zipDir(const Context& ctx, const std::string& dir, const std::string& zip_path);
// A link or anything but a regular file at `src` is handled as the sources
// above are, and refused with an error saying why.
Error copyFile(const Context& ctx, const std::string& src, const std::string& dst);

// "support_pkg_YYYY-MM-DD_hh-mm-ss" for a UTC time.
std::string archiveBaseName(std::chrono::system_clock::time_point t);

}  // namespace lumetra::support
