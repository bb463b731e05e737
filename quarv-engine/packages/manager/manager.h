#pragma once
// The package manager: finds the tool bundles and tool-integration scripts of
// the core package (the directory of the engine's executable) and of every
// extension package (each directory inside the extensions directory), decides
// which copy wins when two packages hold the same file, and loads the tool
// integrations into a registry.
//
// Precedence: the core package first, then the extension packages in
// ascending order of their directory names; for a relative path held by
// several packages the first one wins. The manager keeps no cache: every
// operation scans the disk again, so packages copied in while the daemon runs
// are seen by the next operation, and any number of tasks may use one
// manager at once.
//
// Package layout below a package directory P:
//   P/recipes/...                      found by the recipe search, not here
//   P/tools/<tool>/<version>/<file>    tool bundles (<file> has an extension)
//   P/tool-integrations/...            tool-integration scripts, any depth

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tool {
struct Registry;
}  // namespace lumetra::tool

namespace lumetra::packages {

// The kinds of package file, numbered like the table of their subdirectories.
enum PackageFileKind : int {
  kRecipeKind = 0,
  kToolBundleKind = 1,
  kToolIntegrationKind = 2,
};

// "recipes", "tools" or "tool-integrations".
const std::string& KindSubdirectory(PackageFileKind kind);

class PackageFile {
 public:
  PackageFile() = default;
  PackageFile(PackageFileKind kind, std::string package_dir, std::string relative_path)
      : kind(kind), packageDir(std::move(package_dir)), relativePath(std::move(relative_path)) {}

  PackageFileKind Kind() const { return kind; }
  const std::string& PackageDir() const { return packageDir; }
  // The path below the kind's subdirectory, "/" between its parts.
  const std::string& ID() const { return relativePath; }
  // <package dir>/<kind subdirectory>/<relative path>.
  std::string Path() const;

  bool operator==(const PackageFile&) const = default;

  PackageFileKind kind = kRecipeKind;
  std::string packageDir;
  std::string relativePath;
};

// The winning files of one scan, each kind in the order found.
struct packageFiles {
  std::map<std::string, size_t> toolBundleMap;
  std::map<std::string, size_t> toolIntegrationMap;
  std::vector<PackageFile> toolBundles;
  std::vector<PackageFile> toolIntegrations;
};
packageFiles newPackageFiles();

class PackageManager {
 public:
  PackageManager(std::string executable_dir, std::string extensions_dir)
      : executableDir(std::move(executable_dir)), extensionsDir(std::move(extensions_dir)) {}

  // The winning tool bundle with the relative path <tool>/<version>/<file>;
  // engine.packages.LOAD_TOOL_BUNDLE when no package holds it.
  Result<PackageFile> GetToolBundle(const std::string& relative_path) const;
  Result<std::vector<PackageFile>> ListToolBundles() const;
  Result<std::vector<PackageFile>> ListToolIntegrations() const;
  // A new registry with every winning tool-integration script that reads and
  // loads; a broken script is only logged and left out. A script is read
  // only while it lies inside its package's tool-integrations folder once
  // links are resolved. Scripts that declare the same name and version
  // replace one another in scan order (the last one stays, with a warning).
  Result<tool::Registry> FindToolIntegrations() const;

  const std::string& ExecutableDir() const { return executableDir; }
  const std::string& ExtensionsDir() const { return extensionsDir; }

  // The scan over both directories; engine.packages.LOAD_CORE_TOOL_BUNDLES
  // when the core package's tools cannot be collected.
  Result<packageFiles> findPackages() const;

 private:
  std::string executableDir;
  std::string extensionsDir;  // empty: no extension packages
};

// A manager over the core package directory and the extensions directory
// (which may be empty).
std::shared_ptr<PackageManager> NewPackageManager(std::string executable_dir, std::string extensions_dir);

// Collects one kind's files of one package into `files`. A failing walk adds
// nothing and returns the error.
Error findPackageFiles(PackageFileKind kind, const std::string& package_dir, packageFiles& files);
// Adds one file unless the kind already holds its relative path (then the
// earlier one stays, with a warning naming both packages).
void addPackageFile(packageFiles& files, PackageFile file);

}  // namespace lumetra::packages
