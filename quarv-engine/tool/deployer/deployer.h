#pragma once
// The tool deployer: brings one version of one tool onto one side of a run
// (the target or the host) and tells whether it is already there.
//
// A tool travels as a bundle, a gzip-compressed tar archive named
// <tool>-<OS>-<architecture>.tar.gz that a package on the host holds under
// tools/<tool>/<version>/. Deploying copies the archive into
// <deploy root>/<tool>/<version>/ on the side, unpacks it there and then
// writes the empty marker ".extracted"; only a directory holding a non-empty
// archive (of the host archive's size, where that is known) and the marker
// counts as deployed. A failed copy, unpack or marker write removes the tool
// directory again. Nothing is kept in memory between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::packages {
class PackageManager;
}  // namespace lumetra::packages

namespace lumetra::tool::deployer {

// Numbered like the service protocol's ToolDeploy; any other value acts as
// kToolDeployAuto.
using ToolDeploymentMode = int32_t;
inline constexpr ToolDeploymentMode kToolDeployNone = 0;       // no deployment stages at all
inline constexpr ToolDeploymentMode kToolDeployAuto = 1;       // deploy when not deployed
inline constexpr ToolDeploymentMode kToolDeployAutoForce = 2;  // remove and deploy again
inline constexpr ToolDeploymentMode kToolDeployCheck = 3;      // only report
inline constexpr ToolDeploymentMode kToolDeployEnsure = 4;     // only report; missing is an error

using ReconcileResult = std::string;
inline const ReconcileResult kReconcileNoAction = "NoAction";
inline const ReconcileResult kReconcileDeploy = "Deploy";
inline const ReconcileResult kReconcileDeployed = "Deployed";

inline constexpr const char* kDeploymentMarker = ".extracted";

// The deploy root of a run.
struct BaseToolDeploymentPaths {
  std::string DeployedToolsDirectory;
};

// Where one tool lies on one side, and its archive on the host.
struct ToolDeploymentPaths {
  std::string ToolDir;           // <root>/<tool>/<version>
  std::string BundleTargetPath;  // <ToolDir>/<bundle file name>
  std::string BundleHostPath;    // empty where only the side's paths are needed
};

struct ToolDeploymentOptions {
  std::string Locality;  // "target" or "host", for messages
  std::shared_ptr<conductor::CommandRunner> CommandRunner;
  std::shared_ptr<conductor::TargetFilesystem> Filesystem;
  ToolDeploymentPaths Paths;
  std::vector<conductor::ReportProgressRequest> ProgressRequests;
};

// "<tool>-<os>-<architecture>.tar.gz".
std::string getToolDeployFileName(const std::string& tool_name, const std::string& os, const std::string& arch);

// A tool name or version becomes a path element only when it is plain: not
// empty, ".", "..", and without "/", "\" or NUL. Otherwise
// "invalid tool name or version: <quoted>".
Error checkToolNameAndVersion(const std::string& tool_name, const std::string& version);

// The side's paths under `deploy_root` and the host archive from the package
// manager (whose errors come back unchanged).
Result<ToolDeploymentPaths> CreateToolDeploymentPaths(const std::string& arch, const std::string& os,
                                                      const std::string& tool_name, const std::string& version,
                                                      const packages::PackageManager& pm,
                                                      const std::string& deploy_root);
// The host archive's file information (its size drives copy progress); the
// operating system's error when the file cannot be looked at.
Result<conductor::FileInfo> GetToolBundleFileInfo(const std::string& arch, const std::string& os,
                                                   const std::string& tool_name, const std::string& version,
                                                   const packages::PackageManager& pm);
// The side's paths, without the host archive. The name and version must
// have passed checkToolNameAndVersion.
ToolDeploymentPaths getToolTargetPath(const std::string& arch, const std::string& os, const std::string& tool_name,
                                      const std::string& version, const std::string& deploy_root);
// The deployed archive's path on the side, or "" when the tool is not
// deployed there (or its name or version is not plain).
std::string GetToolPath(const std::string& tool_name, const std::string& version, const std::string& arch,
                        const std::string& os, const std::string& deploy_root, conductor::TargetFilesystem& fs);

// Brings the tool into the state the mode asks for. "NoAction" comes with
// every error except ENSURE's, which comes with "Deploy".
std::pair<ReconcileResult, Error> ReconcileTool(const std::string& arch, const std::string& os,
                                                const std::string& tool_name, const std::string& version,
                                                ToolDeploymentMode mode, const ToolDeploymentOptions& options);

// ---- internals, exposed for tests ----

// One regular file or folder that a bundle unpacks to, as its archive's
// headers list it. Path is relative to the tool directory, with "/" between
// its parts; ModTime is in whole seconds since the epoch.
struct BundleEntry {
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModTime = 0;
  bool operator==(const BundleEntry&) const = default;
};

// What the regular files of one bundle may hold together once unpacked.
inline constexpr int64_t kMaxUnpackedBundleBytes = int64_t{1} << 30;

// The folders and regular files of a gzip-compressed tar archive on the
// host, in archive order (links and other entries are left out); an error
// for a file that is no such archive, for an entry the listing cannot follow
// (a sparse file, a kind tar archives do not define) and for files that
// hold more than kMaxUnpackedBundleBytes together.
// Entries that are never unpacked on a side go to `refused` when given, one
// text each ("<path>: device node", "<path>: FIFO", "<path>: set-ID bit").
Result<std::vector<BundleEntry>> listBundleEntries(const std::string& archive_path,
                                                   std::vector<std::string>* refused = nullptr);

// A non-empty archive and the marker; when `host_archive_path` names a
// readable host file, the archive must also have its size, and every folder
// and regular file the host archive lists must be in the tool directory,
// the files with the size and (where the side reports times) the
// modification time that the archive gives them.
bool isToolDeployed(const std::string& tool_dir, const std::string& dest_archive_path,
                    const std::string& host_archive_path, conductor::TargetFilesystem& fs,
                    const std::string& tool_name, const std::string& version, const std::string& arch,
                    const std::string& os);
Error deployTool(const std::string& arch, const std::string& os, const std::string& tool_name,
                 const std::string& version, const ToolDeploymentOptions& options);
Error createToolDeploymentDir(const std::string& arch, const std::string& os, conductor::TargetFilesystem& fs,
                              const std::string& tool_dir, const std::string& tool_name, const std::string& version);
// 0711 on "Android", 0700 elsewhere.
conductor::FileMode toolDeploymentPerm(const std::string& os);
// The command that unpacks the archive into the tool directory on a side of
// the OS: PowerShell on "Windows", the POSIX shell elsewhere (its files
// belong to the side's user, whoever owned them in the archive). A Windows path
// holding a double quote or "%" cannot be passed through PowerShell's
// command line and is refused.
Result<std::string> unpackCommand(const std::string& os, const std::string& bundle_path, const std::string& tool_dir);

}  // namespace lumetra::tool::deployer
