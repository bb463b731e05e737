#include "quarv-engine/tool/deployer/deployer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::tool::deployer {

namespace {

logging::FieldLogger Log() { return logging::ProcessLogger()->WithFields({}); }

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

// The size of a host file; none when it cannot be looked at.
std::optional<int64_t> HostSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// ---- the listing of a bundle ----

constexpr size_t kTarBlock = 512;

// A NUL-terminated field of a tar header.
std::string HeaderText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// An octal number field, or the base-256 form that large values take.
std::optional<int64_t> HeaderNumber(const unsigned char* field, size_t size) {
  if (field[0] & 0x80) {
    int64_t v = field[0] & 0x3f;
    for (size_t i = 1; i < size; ++i) {
      if (v > (INT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == 0)) ++i;
  bool any = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < size; ++i) {
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  }
  return any ? std::optional<int64_t>(v) : std::nullopt;
}

// Writers sum the header's bytes as unsigned or, as some old ones do, as
// signed chars; unpackers accept either, so the listing does too.
bool ChecksumMatches(const unsigned char* block) {
  auto stored = HeaderNumber(block + 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// A decimal number of a pax record ("size", "mtime" without a fraction).
std::optional<int64_t> PaxNumber(const std::string& value) {
  if (value.empty() || value.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "./a/b/" -> "a/b"; empty for the archive's root.
std::string EntryPath(std::string p) {
  while (p.starts_with("./")) p.erase(0, 2);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p == "." ? std::string() : p;
}

// The records "<length> <key>=<value>\n" of a pax extended header.
std::vector<std::pair<std::string, std::string>> PaxRecords(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t space = data.find(' ', pos);
    if (space == std::string::npos) break;
    size_t len = 0;
    try {
      len = std::stoul(data.substr(pos, space - pos));
    } catch (...) {
      break;
    }
    if (len == 0 || pos + len > data.size()) break;
    const std::string record = data.substr(space + 1, pos + len - space - 2);  // without the line end
    const size_t eq = record.find('=');
    if (eq != std::string::npos) out.emplace_back(record.substr(0, eq), record.substr(eq + 1));
    pos += len;
  }
  return out;
}

}  // namespace

Result<std::vector<BundleEntry>> listBundleEntries(const std::string& archive_path, std::vector<std::string>* refused) {
  auto fail = [&](const std::string& why) { return errors::New("read bundle " + archive_path + ": " + why); };
  gzFile raw = ::gzopen(archive_path.c_str(), "rb");
  if (!raw) return util::NewSysError("open", archive_path, errno ? errno : ENOMEM);
  std::unique_ptr<std::remove_pointer_t<gzFile>, int (*)(gzFile)> gz(raw, ::gzclose);
  // Reads exactly n bytes; fewer only at the end of the data.
  auto read = [&](void* buf, size_t n) -> Result<size_t> {
    size_t got = 0;
    while (got < n) {
      const int r = ::gzread(gz.get(), static_cast<char*>(buf) + got, static_cast<unsigned>(n - got));
      if (r < 0) {
        int code = 0;
        const char* text = ::gzerror(gz.get(), &code);
        return fail(text ? text : "decompression failed");
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  // The data of an entry, rounded up to whole blocks; kept when `keep`.
  auto data = [&](int64_t size, std::string* keep) -> Error {
    std::vector<char> buf(64 * 1024);
    int64_t left = (size + static_cast<int64_t>(kTarBlock) - 1) / static_cast<int64_t>(kTarBlock) *
                   static_cast<int64_t>(kTarBlock);
    int64_t wanted = size;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto got = read(buf.data(), n);
      if (!got.ok()) return got.error();
      if (*got != n) return fail("archive ends inside an entry");
      if (keep && wanted > 0) keep->append(buf.data(), static_cast<size_t>(std::min<int64_t>(wanted, *got)));
      wanted -= static_cast<int64_t>(*got);
      left -= static_cast<int64_t>(n);
    }
    return nullptr;
  };

  std::vector<BundleEntry> out;
  int64_t unpacked = 0;
  std::optional<std::string> next_path;  // from a GNU long name or a pax header
  std::optional<int64_t> next_size;
  std::optional<int64_t> next_mtime;
  unsigned char block[kTarBlock];
  for (;;) {
    auto got = read(block, kTarBlock);
    if (!got.ok()) return got.error();
    if (*got == 0) break;  // no end blocks: the entries read are all there is
    if (*got != kTarBlock) return fail("archive ends inside a header");
    if (std::all_of(block, block + kTarBlock, [](unsigned char c) { return c == 0; })) break;
    if (!ChecksumMatches(block)) return fail("header checksum mismatch");
    const char* h = reinterpret_cast<const char*>(block);
    auto size = HeaderNumber(block + 124, 12);
    auto mtime = HeaderNumber(block + 136, 12);
    if (!size || *size < 0) return fail("bad entry size");
    const char type = h[156];
    if (type == 'L' || type == 'x') {
      std::string text;
      if (Error err = data(*size, &text)) return err;
      if (type == 'L') {
        next_path = std::string(text.c_str());
      } else {
        for (const auto& [key, value] : PaxRecords(text)) {
          if (key == "path") next_path = value;
          if (key == "size") {
            next_size = PaxNumber(value);
            if (!next_size) return fail("bad pax size " + value);
          }
          if (key == "mtime") {
            try {
              next_mtime = static_cast<int64_t>(std::stod(value));
            } catch (...) {
            }
          }
        }
      }
      continue;
    }
    if (type == 'g' || type == 'K') {
      if (Error err = data(*size, nullptr)) return err;
      continue;
    }
    // Files, folders and links are what a bundle holds, and devices and
    // FIFOs are named to be refused; any other kind (sparse files, volume
    // labels, multi-volume parts, a vendor's own) is data the listing cannot
    // follow, so the bundle is not read further.
    static constexpr std::string_view kKnownTypes("01234567", 9);  // with '\0'
    if (kKnownTypes.find(type) == std::string_view::npos) {
      return fail("entry of unsupported type '" + std::string(1, std::isprint(static_cast<unsigned char>(type)) ? type : '?') +
                  "'");
    }
    std::string path = HeaderText(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      const std::string prefix = HeaderText(h + 345, 155);
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    if (next_path) path = *next_path;
    if (next_size) size = next_size;
    if (next_mtime) mtime = next_mtime;
    next_path.reset();
    next_size.reset();
    next_mtime.reset();
    const bool regular = type == '0' || type == '\0' || type == '7';
    const bool dir = type == '5';
    if (regular) {
      unpacked += *size;
      if (unpacked > kMaxUnpackedBundleBytes) {
        return fail("files hold more than " + std::to_string(kMaxUnpackedBundleBytes >> 20) + " MiB unpacked");
      }
    }
    // Links and devices carry no data of their own.
    if (Error err = data(regular ? *size : 0, nullptr)) return err;
    path = EntryPath(path);
    if (refused) {
      const auto mode = HeaderNumber(block + 100, 8);
      if (type == '3' || type == '4') {
        refused->push_back(path + ": device node");
      } else if (type == '6') {
        refused->push_back(path + ": FIFO");
      } else if ((regular || dir) && mode && (*mode & 06000) != 0) {
        refused->push_back(path + ": set-ID bit");
      }
    }
    if (path.empty() || (!regular && !dir)) continue;
    out.push_back(BundleEntry{path, dir, regular ? *size : 0, mtime.value_or(0)});
  }
  return out;
}

namespace {

// The first unpacked folder or file that is not as the bundle lists it;
// none when all are. Entries that would lie outside the tool directory are
// not looked at.
std::optional<std::string> unpackedMismatch(const std::vector<BundleEntry>& entries, const std::string& tool_dir,
                                            conductor::TargetFilesystem& fs) {
  using namespace std::chrono;
  for (const auto& e : entries) {
    if (util::IsAbsolutePath(e.Path) || util::ContainsParentPathSegment(e.Path)) continue;
    auto st = fs.FileStat(util::JoinPath({tool_dir, e.Path}));
    if (!st.ok()) return e.Path + ": " + errors::TextOf(st.error());
    if (st->IsDir() != e.IsDir) return e.Path + ": " + (e.IsDir ? "not a folder" : "a folder");
    if (e.IsDir) continue;
    if (st->Size() != e.Size) {
      return e.Path + ": size " + std::to_string(st->Size()) + " instead of " + std::to_string(e.Size);
    }
    // Unpacking gives each file the time of its header; a later write
    // changes it. A side that reports no times is not compared.
    const auto side = st->ModTime();
    if (side.time_since_epoch().count() != 0 && e.ModTime != 0) {
      const int64_t secs = duration_cast<seconds>(side.time_since_epoch()).count();
      if (secs != e.ModTime) {
        return e.Path + ": modified at " + std::to_string(secs) + " instead of " + std::to_string(e.ModTime);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string getToolDeployFileName(const std::string& tool_name, const std::string& os, const std::string& arch) {
  return tool_name + "-" + os + "-" + arch + ".tar.gz";
}

Error checkToolNameAndVersion(const std::string& tool_name, const std::string& version) {
  if (!util::IsPlainName(tool_name)) return errors::New("invalid tool name or version: " + util::QuoteText(tool_name));
  if (!util::IsPlainName(version)) return errors::New("invalid tool name or version: " + util::QuoteText(version));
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
  // What was unpacked must still be what the bundle holds: a damaged or
  // replaced file is a broken deployment, although its marker is there.
  if (HostSize(host_archive_path)) {
    auto entries = listBundleEntries(host_archive_path);
    if (!entries.ok()) {
      log.WithError(entries.error()).Warn("tool deployment not compared with its bundle: bundle cannot be listed");
    } else if (auto mismatch = unpackedMismatch(*entries, tool_dir, fs)) {
      log.WithField("file", *mismatch).Info("tool deployment invalid: unpacked file differs from the bundle");
      return false;
    }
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
        return errors::New("deployment path " + util::QuoteText(p) + " cannot be passed to PowerShell");
      }
    }
    return "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command \"$bundle = " +
           util::QuotePowerShell(bundle_path) +
           "; Set-Location -LiteralPath ([System.IO.Path]::GetDirectoryName($bundle)); tar -zxf "
           "([System.IO.Path]::GetFileName($bundle)) -C " +
           util::QuotePowerShell(tool_dir) + "\"";
  }
  // -o: the files are the side's user's, never the archive's owners.
  return "tar -zxof " + util::QuoteShellWord(bundle_path) + " -C " + util::QuoteShellWord(tool_dir);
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
  // A bundle is files and folders: device nodes, FIFOs and set-ID files
  // are never unpacked on a side, and a bundle the check cannot read whole
  // is not unpacked either, as the side's unpacker may read more of it.
  std::vector<std::string> refused;
  auto listed = listBundleEntries(paths.BundleHostPath, &refused);
  if (!listed.ok()) {
    md["srcPath"] = paths.BundleHostPath;
    return Msg("engine.tool.deployer.UNREADABLE_BUNDLE", md, listed.error());
  }
  if (!refused.empty()) {
    std::string entries;
    for (const auto& r : refused) entries += (entries.empty() ? "" : ", ") + util::QuoteText(r);
    md["entries"] = entries;
    md["srcPath"] = paths.BundleHostPath;
    return Msg("engine.tool.deployer.UNSAFE_BUNDLE_ENTRIES", md, nullptr);
  }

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
