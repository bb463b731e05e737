/*
 * Walks package directories on disk and turns what it finds into lists of files and a registry of
 * loaded scripts. Each public query runs findPackages anew, which calls findPackageFiles per
 * package and kind; that walks the tree into a local list and hands the accepted paths to
 * addPackageFile, where the first holder of a relative path is kept. Precedence therefore rests
 * wholly on the order of the calls: core first, then extensions sorted by name.
 * FindToolIntegrations goes further, resolving, reading and loading the scripts one by one, and a
 * script that fails at a step is logged and skipped.
 */
#include "quarv-engine/packages/manager/manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/tool/scripted/scripted.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::packages {

namespace fs = std::filesystem;

namespace {

// Tool-integration scripts are small programs; anything larger is refused
// rather than read into memory.
constexpr size_t kMaxToolIntegrationSize = 16 << 20;

std::string Q(const std::string& s) { return util::QuoteText(s); }

Error SysErrorOf(const std::string& op, const fs::path& path, const std::error_code& ec) {
  return util::NewSysError(op, path.string(), ec.value());
}

// Every entry below `dir` that is not a directory, as a path relative to the
// walk's root with "/" between its parts; each directory is read in lexical
// order of its entry names. Links are taken as entries, never followed.
Error walkFiles(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  // The error_code overloads are used so that a folder that is missing or cannot be read comes
  // back as an Error value instead of an exception.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return SysErrorOf("open", dir, ec);
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return SysErrorOf("readdir", dir, ec);
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; without
  // this check a half-read directory would pass for a complete one.
  if (ec) return SysErrorOf("readdir", dir, ec);
  // The order in which a directory iterator yields entries is unspecified. Sorting makes scans
  // repeatable, and matters beyond looks: among scripts that declare the same name and version,
  // the one scanned first is used.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code st_ec;
    // is_directory follows links, so a link to a directory answers true there and is ruled out by
    // the second test. Descending through links could loop forever or leave the package.
    const bool is_dir = e.is_directory(st_ec) && !e.is_symlink(st_ec);
    if (st_ec) return SysErrorOf("lstat", e.path(), st_ec);
    if (is_dir) {
      // A directory's files are put in at the place of the directory's own name: with a.js, b/x.js
      // and c.js the result is a.js, b/x.js, c.js. On an error `out` keeps what was gathered so
      // far, and it is up to the caller to drop it.
      if (auto err = walkFiles(e.path(), rel, out)) return err;
    } else {
      out.push_back(rel);
    }
  }
  return nullptr;
}

// <tool>/<version>/<file>, where <file> has an extension.
bool IsToolBundlePath(const std::string& rel) {
  // Cuts at the last slash, then at the first slash of what is left: "t/1.2/x.tar.gz" gives the
  // directory "t/1.2" and the file "x.tar.gz", then the tool "t" and the version "1.2".
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string dir = rel.substr(0, slash);
  const std::string file = rel.substr(slash + 1);
  // A dot anywhere in the file name counts as an extension, so "t/1.2/README" is refused here.
  if (file.empty() || file.find('.') == std::string::npos) return false;
  const size_t mid = dir.find('/');
  if (mid == std::string::npos) return false;
  const std::string tool = dir.substr(0, mid);
  const std::string version = dir.substr(mid + 1);
  // Deeper paths fail on the last test: "t/1.2/sub/x.tar.gz" yields the version "1.2/sub", which
  // still holds a slash.
  return !tool.empty() && !version.empty() && version.find('/') == std::string::npos;
}

std::string CoreToolsDir(const std::string& executable_dir) {
  return (fs::path(executable_dir) / KindSubdirectory(kToolBundleKind)).string();
}

// `path` with its links resolved, when that lies inside `folder` (links
// resolved as well); otherwise an error.
Result<std::string> ResolveInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  // The folder is resolved as well as the file. If the package directory were itself reached
  // through a link, comparing a resolved file with an unresolved folder would reject every script
  // in it. canonical needs an existing path, so a missing one ends in an error.
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return SysErrorOf("realpath", folder, ec);
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return SysErrorOf("realpath", path, ec);
  const std::string p = real_path.string();
  if (!util::IsChildPath(real_folder.string(), p)) {
    return errors::New("tool integration file " + Q(path) + " resolves to " + Q(p) + " outside of " +
                       Q(real_folder.string()));
  }
  return p;
}

}  // namespace

// The enum value is the index into this table, so a new kind must be added at the same position in
// both. The table is static because callers get a reference into it.
const std::string& KindSubdirectory(PackageFileKind kind) {
  static const std::string names[] = {"recipes", "tools", "tool-integrations"};
  return names[static_cast<int>(kind)];
}

std::string PackageFile::Path() const {
  return (fs::path(packageDir) / KindSubdirectory(kind) / relativePath).string();
}

packageFiles newPackageFiles() { return packageFiles{}; }

// The map holds positions in the list, not pointers, so entries stay valid when the vector grows.
// The list is only ever appended to here; removing or reordering elements would make the map point
// at the wrong files.
void addPackageFile(packageFiles& files, PackageFile file) {
  auto& map = file.kind == kToolBundleKind ? files.toolBundleMap : files.toolIntegrationMap;
  auto& list = file.kind == kToolBundleKind ? files.toolBundles : files.toolIntegrations;
  auto it = map.find(file.relativePath);
  if (it != map.end()) {
    logging::ProcessLogger()->Warnf("file {} in package {} also exists in package {}", Q(file.relativePath),
                                    Q(file.packageDir), Q(list[it->second].packageDir));
    return;
  }
  // The size before the append is the index the new file will get: 0 for the first, 1 for the
  // second. The path is copied into the map before `file` is moved from, so these two lines must
  // keep their order.
  map.emplace(file.relativePath, list.size());
  list.push_back(std::move(file));
}

Error findPackageFiles(PackageFileKind kind, const std::string& package_dir, packageFiles& files) {
  std::vector<std::string> found;
  // The walk fills a local list, so an error deep in the tree leaves `files` untouched even when
  // some paths had already been found.
  if (auto err = walkFiles(fs::path(package_dir) / KindSubdirectory(kind), "", found)) return err;
  for (auto& rel : found) {
    // Only bundles must have the three-part form; integration scripts are accepted at any depth
    // and under any name.
    if (kind == kToolBundleKind && !IsToolBundlePath(rel)) {
      logging::ProcessLogger()->Warnf("file {} in package {} does not match the expected path format: {}", Q(rel),
                                      Q(package_dir), (fs::path("name") / "version" / "bundle.ext").string());
      continue;
    }
    addPackageFile(files, PackageFile(kind, package_dir, std::move(rel)));
  }
  return nullptr;
}

Result<packageFiles> PackageManager::findPackages() const {
  packageFiles files = newPackageFiles();
  // This is the one scan step whose failure ends the whole operation; the later ones are logged
  // and the scan goes on with what it has.
  if (auto err = findPackageFiles(kToolBundleKind, executableDir, files)) {
    return message::WithCause(message::WithMetadata(message::New("engine.packages.LOAD_CORE_TOOL_BUNDLES"),
                                                    {{"executableToolsDir", CoreToolsDir(executableDir)}}),
                              err);
  }
  if (auto err = findPackageFiles(kToolIntegrationKind, executableDir, files)) {
    logging::ProcessLogger()->WithError(err).Warn("no tool integrations found in core package");
  }
  if (extensionsDir.empty()) return files;

  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(extensionsDir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Covers both a directory that cannot be opened and one that fails midway. The entries read so
  // far are dropped, so the caller gets the core package alone rather than an arbitrary part of
  // the extensions.
  if (ec) {
    logging::ProcessLogger()->WithError(SysErrorOf("open", extensionsDir, ec)).Warn("failed to read extensions directory");
    return files;
  }
  // This order sets the precedence between extensions: for a path held by both "a" and "b", the
  // copy in "a" is added first and wins.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    std::error_code dir_ec;
    // Links are followed here, unlike in walkFiles, so a link to a directory counts as a package.
    // Plain files, and entries whose type cannot be found out, are passed over without a warning.
    if (!e.is_directory(dir_ec)) continue;
    const std::string dir = e.path().string();
    const std::string name = e.path().filename().string();
    // The two kinds are collected independently, so a package that has only scripts or only
    // bundles still contributes what it has, at the cost of one warning.
    if (auto err = findPackageFiles(kToolBundleKind, dir, files)) {
      logging::ProcessLogger()->WithError(err).Warnf("no tool bundles found in extension package {}", Q(name));
    }
    if (auto err = findPackageFiles(kToolIntegrationKind, dir, files)) {
      logging::ProcessLogger()->WithError(err).Warnf("no tool integrations found in extension package {}", Q(name));
    }
  }
  return files;
}

Result<PackageFile> PackageManager::GetToolBundle(const std::string& relative_path) const {
  auto files = findPackages();
  if (!files.ok()) return files.error();
  // The lookup is an exact string match on the scanned path, so the caller must pass "/"
  // separators and the full file name.
  auto it = files->toolBundleMap.find(relative_path);
  if (it != files->toolBundleMap.end()) return files->toolBundles[it->second];
  const std::string ext_tools = extensionsDir.empty() ? std::string(KindSubdirectory(kToolBundleKind))
                                                      : (fs::path(extensionsDir) / "tools").string();
  return message::WithMetadata(message::New("engine.packages.LOAD_TOOL_BUNDLE"),
                               {{"toolName", relative_path},
                                {"executableToolsDir", CoreToolsDir(executableDir)},
                                {"extensionsToolsDir", ext_tools}});
}

Result<std::vector<PackageFile>> PackageManager::ListToolBundles() const {
  auto files = findPackages();
  if (!files.ok()) return files.error();
  // `files` is a local scan result that nobody else holds, so its list can be moved out instead of
  // copied.
  return std::move(files->toolBundles);
}

Result<std::vector<PackageFile>> PackageManager::ListToolIntegrations() const {
  auto files = findPackages();
  if (!files.ok()) return files.error();
  return std::move(files->toolIntegrations);
}

Result<tool::Registry> PackageManager::FindToolIntegrations() const {
  auto files = findPackages();
  if (!files.ok()) return files.error();
  tool::Registry registry;
  std::map<tool::integrationID, std::string> loaded_from;
  for (const auto& file : files->toolIntegrations) {
    // The unresolved path is the one used in logs, as the script's source name and in duplicate
    // records; the resolved one serves only for reading.
    const std::string path = file.Path();
    const std::string folder = (fs::path(file.packageDir) / KindSubdirectory(kToolIntegrationKind)).string();
    // Only scripts that really live in the package's integration folder are
    // run: a link pointing elsewhere would let any file on the host be
    // executed as a tool integration.
    auto resolved = ResolveInside(path, folder);
    if (!resolved.ok()) {
      logging::ProcessLogger()->WithError(resolved.error()).Warnf("failed to load tool integration from source (path: {})",
                                                                   Q(path));
      continue;
    }
    // The resolved file is read, so a link changed after the check cannot
    // lead elsewhere.
    auto text = util::ReadSmallFile(*resolved, kMaxToolIntegrationSize);
    if (!text.ok()) {
      logging::ProcessLogger()->WithError(text.error()).Warnf("failed to read tool integration file (path: {})", Q(path));
      continue;
    }
    auto source = tool::scripted::LoadFromSource(*text, path);
    if (!source.ok()) {
      logging::ProcessLogger()->WithError(source.error()).Warnf("failed to load tool integration from source (path: {})",
                                                                 Q(path));
      continue;
    }
    logging::ProcessLogger()->Debugf("loaded tool integration from file {}", Q(path));
    // Identity comes from what the script declares, not from its file name, so two files with
    // different names can still clash. It is known only after loading, which is why addPackageFile
    // cannot catch such clashes.
    const tool::integrationID id{(*source)->Name(), (*source)->Version()};
    // As with recipes, the first integration of a name and version is the
    // one used: a later package never replaces the code of an earlier one.
    auto earlier = loaded_from.find(id);
    if (earlier != loaded_from.end()) {
      Error duplicate = message::WithMetadata(message::New("engine.packages.DUPLICATE_TOOL_INTEGRATION"),
                                              {{"toolName", id.Name},
                                               {"version", id.Version},
                                               {"path", path},
                                               {"existingPath", earlier->second}});
      logging::ProcessLogger()
          ->WithField("toolIntegration", id.Name)
          .WithField("version", id.Version)
          .Warnf("tool integration {} {} from {} is not used: the one from {} has its name and version", id.Name,
                 id.Version, Q(path), Q(earlier->second));
      // The duplicate is also kept in the registry, beside the path of the unused script, so
      // callers can report it without reading the log.
      registry.Duplicates.emplace_back(path, std::move(duplicate));
      continue;
    }
    // Recorded only once a script has loaded, so a broken script never blocks a later working one
    // from taking the same name and version.
    loaded_from[id] = path;
    registry.RegisterTool(*source);
  }
  return registry;
}

std::shared_ptr<PackageManager> NewPackageManager(std::string executable_dir, std::string extensions_dir) {
  return std::make_shared<PackageManager>(std::move(executable_dir), std::move(extensions_dir));
}

}  // namespace lumetra::packages
