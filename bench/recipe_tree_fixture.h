#pragma once
// Shared by the recipe lookup benchmarks: a package tree in a temporary
// folder (the executable's own recipes and the extension packages of a data
// folder, both found through the same hooks the daemon's lookup uses), the
// recipe API factory that lookup never reaches, and the median.

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/packages/packages.h"
#include "quarv-engine/recipeparser/files.h"

namespace lumetra::benchfixture {

// A temporary folder holding bin/ (the executable's folder, its recipes in
// bin/recipes) and data/ (QUVEXD_DATA_DIR, its packages in
// data/extensions/<package>/recipes). Removed, and the hook reset, when it
// goes.
class RecipeTree {
 public:
  // Empty when the folder cannot be made (the reason is printed).
  static std::optional<RecipeTree> Make(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return std::nullopt;
    }
    return RecipeTree(tmpl);
  }

  RecipeTree(RecipeTree&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  RecipeTree& operator=(RecipeTree&&) = delete;
  RecipeTree(const RecipeTree&) = delete;
  ~RecipeTree() {
    if (root_.empty()) return;
    packages::testhooks::SetExecutablePath(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Data() const { return root_ / "data"; }
  std::filesystem::path BuiltinRecipes() const { return root_ / "bin" / "recipes"; }
  std::filesystem::path PackageRecipes(const std::string& package) const {
    return Data() / "extensions" / package / "recipes";
  }

 private:
  explicit RecipeTree(std::filesystem::path root) : root_(std::move(root)) {
    const std::filesystem::path bin = root_ / "bin";
    std::filesystem::create_directories(bin / "recipes");
    setenv("QUVEXD_DATA_DIR", Data().c_str(), 1);
    packages::testhooks::SetExecutablePath([bin]() -> Result<std::string> { return (bin / "quvex").string(); });
  }

  std::filesystem::path root_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The recipe API is never reached: lookup only evaluates.
inline recipeparser::APIFactory NoAPI() {
  return [](scriptutils::Interpreter&, recipe::ExecutionContext*, const Context&,
            std::shared_ptr<cmdsync::CommandState>, cmdsync::CommandStateChannel*,
            std::shared_ptr<notifiers::DeferredActions>) -> std::shared_ptr<recipeparser::RecipeAPI> {
    return nullptr;
  };
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace lumetra::benchfixture
