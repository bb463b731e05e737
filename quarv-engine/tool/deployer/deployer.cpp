#include "quarv-engine/tool/deployer/deployer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include "quarv-engine/cdf/semver/quote.h"
#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::tool::deployer {

namespace {

logging::FieldLogger Log() { return logging::ProcessLogger()->WithFields({}); }

bool IsPlainName(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A permission problem of the side, whether the side reports an errno or
// only the text of its transport's status.
bool IsPermissionError(const Error& err) {
  const int e = util::ErrnoOf(err);
  if (e == EACCES || e == EPERM) return true;
  std::string text = errors::TextOf(err);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("permission denied") != std::string::npos;
}

message::Message Msg(const char* key, const message::Metadata& md, const Error& cause = nullptr) {
  return message::WithCause(message::WithMetadata(message::New(key), md), cause);
}

// PowerShell single-quoted literal: every single quote doubled.
std::string PowerShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The size of a host file; none when it cannot be looked at.
std::optional<int64_t> HostSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

std::string getToolDeployFileName(const std::string& tool_name, const std::string& os, const std::string& arch) {
  return tool_name + "-" + os + "-" + arch + ".tar.gz";
}

Error checkToolNameAndVersion(const std::string& tool_name, const std::string& version) {
  if (!IsPlainName(tool_name)) return errors::New("invalid tool name or version: " + semver::QuoteText(tool_name));
  if (!IsPlainName(version)) return errors::New("invalid tool name or version: " + semver::QuoteText(version));
  return nullptr;
}

conductor::FileMode toolDeploymentPerm(const std::string& os) { return os == "Android" ? 0711 : 0700; }

ToolDeploymentPaths getToolTargetPath(const std::string& arch, const std::string& os, const std::string& tool_name,
                                      const std::string& version, const std::string& deploy_root) {
  ToolDeploymentPaths p;
  p.ToolDir = util::JoinPath({deploy_root, tool_name, version});
  p.BundleTargetPath = util::JoinPath({p.ToolDir, getToolDeployFileName(tool_name, os, arch)});
  return p;
}

Result<ToolDeploymentPaths> CreateToolDeploymentPaths(const std::string& arch, const std::string& os,
                                                      const std::string& tool_name, const std::string& version,
                                                      const packages::PackageManager& pm,
                                                      const std::string& deploy_root) {
  if (auto err = checkToolNameAndVersion(tool_name, version)) return err;
  auto bundle = pm.GetToolBundle(tool_name + "/" + version + "/" + getToolDeployFileName(tool_name, os, arch));
  if (!bundle.ok()) return bundle.error();
  ToolDeploymentPaths p = getToolTargetPath(arch, os, tool_name, version, deploy_root);
  p.BundleHostPath = bundle->Path();
  return p;
}

Result<conductor::FileInfo> GetToolBundleFileInfo(const std::string& arch, const std::string& os,
                                                   const std::string& tool_name, const std::string& version,
                                                   const packages::PackageManager& pm) {
  if (auto err = checkToolNameAndVersion(tool_name, version)) return err;
  auto bundle = pm.GetToolBundle(tool_name + "/" + version + "/" + getToolDeployFileName(tool_name, os, arch));
  if (!bundle.ok()) return bundle.error();
  const std::string path = bundle->Path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::NewSysError("stat", path, errno);
  conductor::FileMode mode = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) mode |= conductor::kModeDir;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return conductor::FileInfo(util::BasePath(path), static_cast<int64_t>(st.st_size), mode,
                             std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime));
}

bool isToolDeployed(const std::string& tool_dir, const std::string& dest_archive_path,
                    const std::string& host_archive_path, conductor::TargetFilesystem& fs,
                    const std::string& tool_name, const std::string& version, const std::string& arch,
                    const std::string& os) {
  (void)arch;
  (void)os;
  auto log = Log().WithField("tool", tool_name).WithField("version", version);
  log.Debug("checking tool deployment: verifying bundle exists");
  auto archive = fs.FileStat(dest_archive_path);
  if (!archive.ok() || archive->Size() == 0) {
    log.WithField("bundle", util::BasePath(dest_archive_path))
        .WithField("error", archive.ok() ? std::string() : errors::TextOf(archive.error()))
        .Info("tool deployment invalid: bundle missing or empty");
    return false;
  }
  // A rebuilt bundle of the same version must reach the side: an archive
  // that differs in size from the host's is an old deployment.
  if (auto host_size = HostSize(host_archive_path); host_size && *host_size != archive->Size()) {
    log.WithField("bundle", util::BasePath(dest_archive_path))
        .WithField("deployedSize", archive->Size())
        .WithField("hostSize", *host_size)
        .Info("tool deployment invalid: bundle differs from the host bundle");
    return false;
  }
  log.Debug("checking tool deployment: verifying deployment marker exists");
  const std::string marker = util::JoinPath({tool_dir, kDeploymentMarker});
  auto st = fs.FileStat(marker);
  if (!st.ok()) {
    log.WithField("marker", marker)
        .WithField("error", errors::TextOf(st.error()))
        .Info("tool deployment invalid: deployment marker missing");
    return false;
  }
  log.Info("tool deployment valid");
  return true;
}

std::string GetToolPath(const std::string& tool_name, const std::string& version, const std::string& arch,
                        const std::string& os, const std::string& deploy_root, conductor::TargetFilesystem& fs) {
  if (auto err = checkToolNameAndVersion(tool_name, version)) {
    Log().WithError(err).Warn("tool path not looked up");
    return "";
  }
  const ToolDeploymentPaths p = getToolTargetPath(arch, os, tool_name, version, deploy_root);
  return isToolDeployed(p.ToolDir, p.BundleTargetPath, "", fs, tool_name, version, arch, os) ? p.BundleTargetPath
                                                                                              : "";
}

Error createToolDeploymentDir(const std::string& arch, const std::string& os, conductor::TargetFilesystem& fs,
                              const std::string& tool_dir, const std::string& tool_name, const std::string& version) {
  (void)arch;
  auto err = fs.CreateDirTree(tool_dir, toolDeploymentPerm(os));
  if (!err) return nullptr;
  const message::Metadata md = {{"toolName", tool_name}, {"version", version}, {"toolDir", tool_dir}};
  return Msg(IsPermissionError(err) ? "engine.tool.deployer.CREATE_TOOL_DEPLOYMENT_DIR_PERMISSION_DENIED"
                                    : "engine.tool.deployer.CREATE_TOOL_DEPLOYMENT_DIR",
             md, err);
}

Result<std::string> unpackCommand(const std::string& os, const std::string& bundle_path, const std::string& tool_dir) {
  if (os == "Windows") {
    // The script travels inside one double-quoted argument of PowerShell's
    // command line, where a double quote would end it and "%" is expanded by
    // the shell that starts PowerShell; such paths are refused.
    for (const auto& p : {bundle_path, tool_dir}) {
      if (p.find_first_of("\"%") != std::string::npos) {
        return errors::New("deployment path " + semver::QuoteText(p) + " cannot be passed to PowerShell");
      }
    }
    return "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command \"$bundle = " + PowerShellQuote(bundle_path) +
           "; Set-Location -LiteralPath ([System.IO.Path]::GetDirectoryName($bundle)); tar -zxf "
           "([System.IO.Path]::GetFileName($bundle)) -C " +
           PowerShellQuote(tool_dir) + "\"";
  }
  return "tar -zxf " + conductor::QuoteShellWord(bundle_path) + " -C " + conductor::QuoteShellWord(tool_dir);
}

Error deployTool(const std::string& arch, const std::string& os, const std::string& tool_name,
                 const std::string& version, const ToolDeploymentOptions& options) {
  message::Metadata md = {{"toolName", tool_name}, {"version", version}};
  const ToolDeploymentPaths& paths = options.Paths;
  auto& fs = *options.Filesystem;
  auto log = Log();

  // Refused before anything is created on the side.
  auto command = unpackCommand(os, paths.BundleTargetPath, paths.ToolDir);
  if (!command.ok()) return command.error();

  log.Info("generating deployment directory for tool deployment " + paths.ToolDir);
  if (auto err = createToolDeploymentDir(arch, os, fs, paths.ToolDir, tool_name, version)) return err;

  Error step;
  log.Infof("sending tool bundle {} to {}", paths.BundleHostPath, paths.BundleTargetPath);
  if (auto err = fs.CopyFromHost(paths.BundleHostPath, paths.BundleTargetPath, options.ProgressRequests)) {
    md["toolPath"] = paths.BundleTargetPath;
    md["srcPath"] = paths.BundleHostPath;
    step = Msg("engine.tool.deployer.COPY_TOOL", md, err);
  } else {
    log.Infof("Successfully moved file: {} to {}", paths.BundleHostPath, paths.BundleTargetPath);
    log.Info("inflating tool bundle \"" + *command + "\"");
    auto out = options.CommandRunner->RunCommand(*command);
    if (out.Err) {
      log.WithError(out.Err)
          .WithField("command", *command)
          .WithField("stdout", out.Stdout)
          .WithField("stderr", out.Stderr)
          .Error("failed to inflate tool bundle");
      md["toolPath"] = paths.BundleTargetPath;
      md["toolDir"] = paths.ToolDir;
      step = Msg("engine.tool.deployer.INFLATE_TOOL_BUNDLE", md, out.Err);
    } else {
      const std::string marker = util::JoinPath({paths.ToolDir, kDeploymentMarker});
      auto err = fs.CreateEmptyFile(marker, 0644);
      if (!err) return nullptr;
      md["markerPath"] = marker;
      log.WithField("tool", tool_name)
          .WithField("version", version)
          .WithField("markerPath", marker)
          .Warnf("failed to write deployment marker; cleaning up deployment: {}", errors::TextOf(err));
      step = Msg("engine.tool.deployer.WRITE_MARKER", md, err);
    }
  }

  // Clean-up: the side goes back to "not deployed".
  auto rm = fs.RemoveDirTree(paths.ToolDir);
  if (!rm || util::IsNotExist(rm)) return step;
  md["toolDir"] = paths.ToolDir;
  return Msg("engine.tool.deployer.REMOVE_FAILED_DEPLOYMENT", md, errors::Join({rm, step}));
}

std::pair<ReconcileResult, Error> ReconcileTool(const std::string& arch, const std::string& os,
                                                const std::string& tool_name, const std::string& version,
                                                ToolDeploymentMode mode, const ToolDeploymentOptions& options) {
  if (auto err = checkToolNameAndVersion(tool_name, version)) return {kReconcileNoAction, err};
  if (!options.Filesystem || !options.CommandRunner) {
    return {kReconcileNoAction, message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                                   errors::New("tool deployment needs a file system and a command runner"))};
  }
  auto log = Log();
  const ToolDeploymentPaths& paths = options.Paths;
  auto& fs = *options.Filesystem;
  log.Infof("Checking tool deployment {} {}", tool_name, version);
  const bool deployed =
      isToolDeployed(paths.ToolDir, paths.BundleTargetPath, paths.BundleHostPath, fs, tool_name, version, arch, os);

  auto remove_existing = [&]() -> Error {
    auto err = fs.RemoveDirTree(paths.ToolDir);
    if (!err || util::IsNotExist(err)) return nullptr;
    return Msg("engine.tool.deployer.REMOVE_EXISTING_TOOL",
               {{"toolName", tool_name}, {"version", version}, {"toolDir", paths.ToolDir}}, err);
  };

  switch (mode) {
    case kToolDeployAutoForce:
      log.Infof("Force deploying tool {} {}", tool_name, version);
      log.Infof("Removing existing tool deployment {}", paths.ToolDir);
      if (auto err = remove_existing()) return {kReconcileNoAction, err};
      break;
    case kToolDeployCheck:
    case kToolDeployEnsure:
      if (deployed) {
        log.Info("Tool already deployed, no deployment required");
        return {kReconcileNoAction, nullptr};
      }
      log.Info("Tool not deployed, deployment needed");
      if (mode == kToolDeployCheck) return {kReconcileDeploy, nullptr};
      return {kReconcileDeploy, Msg("tool_integrations.common.TOOL_NOT_DEPLOYED", {{"tool", tool_name},
                                                                                   {"deployPath", paths.ToolDir},
                                                                                   {"locality", options.Locality}})};
    default:
      if (deployed) {
        log.Infof("Tool {} {} already deployed, no deployment required", tool_name, version);
        return {kReconcileNoAction, nullptr};
      }
      // What an interrupted or outdated deployment left behind goes first:
      // the archive is copied exclusively and must not meet an old one.
      if (fs.FileStat(paths.ToolDir).ok()) {
        log.Infof("Removing incomplete tool deployment {}", paths.ToolDir);
        if (auto err = remove_existing()) return {kReconcileNoAction, err};
      }
      break;
  }
  log.Infof("Tool missing {} {}, deploying", version, tool_name);
  if (auto err = deployTool(arch, os, tool_name, version, options)) return {kReconcileNoAction, err};
  return {kReconcileDeployed, nullptr};
}

}  // namespace lumetra::tool::deployer
