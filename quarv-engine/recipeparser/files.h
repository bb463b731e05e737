#pragma once
// Recipe files: the `recipes` folders of the package directories, which
// entries count as recipes, and finding one recipe by path or by name.
//
// Lookup never leaves the recipe directories: a path is honoured only for a
// regular `*.js` file inside one of them (links resolved), and a name only
// ever yields `<recipe directory>/<name>.js`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipeparser/parser.h"

namespace lumetra::recipeparser {

// The largest recipe or module file that is read: a larger one (a sparse
// file of gigabytes, say) is refused before anything of it is read.
inline constexpr int64_t kMaxScriptFileBytes = int64_t{8} << 20;

// The text of the regular file at `path`, of at most kMaxScriptFileBytes;
// a FIFO or device is refused without waiting on it, and so is a file that
// is or grows larger than the limit ("... is N bytes, more than the limit of
// 8 MiB").
Result<std::string> ReadScriptFile(const std::string& path);

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Result<std::vector<std::string>> GetRecipeFiles() const = 0;
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
};

using RecipeErrorCallback = std::function<void(const std::string& path, const Error& err)>;
using RecipeMap = std::map<std::string, recipe::Recipe>;

class RecipeReader {
 public:
  virtual ~RecipeReader() = default;
  virtual bool IsRecipeValidFile(const std::string& path) const = 0;
  virtual Result<recipe::Recipe> ReadRecipe(const std::string& path) const = 0;
  virtual Result<RecipeMap> ReadRecipes(const RecipeErrorCallback& callback) const = 0;
};

// The operating system's file system.
class RecipeFileReader final : public FileReader {
 public:
  Result<std::vector<std::string>> GetRecipeFiles() const override;
  Result<std::string> ReadFile(const std::string& path) const override;
};

// Time limits that parsers created by the readers apply.
struct RecipeTimeLimits {
  std::chrono::milliseconds Evaluation = RecipeEvaluationTimeLimit;
  std::chrono::milliseconds Stage = RecipeStageTimeLimit;
};

class FileRecipeReader final : public RecipeReader {
 public:
  explicit FileRecipeReader(recipeparser::APIFactory factory = CreateConcreteAPI, featureflags::Flags flags = {})
      : APIFactory(std::move(factory)), FeatureFlags(flags) {}

  // Handed to every parser the reader creates.
  recipeparser::APIFactory APIFactory;
  featureflags::Flags FeatureFlags;
  RecipeTimeLimits TimeLimits;

  // A regular file named *.js that lies, links resolved, inside one of the
  // recipe directories.
  bool IsRecipeValidFile(const std::string& path) const override;
  Result<recipe::Recipe> ReadRecipe(const std::string& path) const override;
  Result<RecipeMap> ReadRecipes(const RecipeErrorCallback& callback) const override;
};

// The `recipes` folder of every package directory that exists there;
// engine.recipe.MISSING_DIRS when none does.
Result<std::vector<std::string>> GetRecipeDirs();
// The recipe files of every recipe directory, in directory order and by
// name within one. An entry counts only when it is, links resolved, a
// regular *.js file inside one of the recipe directories (the rule of
// IsRecipeValidFile); the others are logged and skipped.
Result<std::vector<std::string>> GetRecipeFiles();
// A valid recipe file given as a path, else `<directory>/<name>.js` of the
// first directory where that entry is a recipe file by the same rule, for a
// plain file name; empty when not found.
Result<std::string> GetRecipePath(const std::string& name_or_path);

Result<recipe::Recipe> ReadRecipe(const FileReader& reader, const std::string& path, const featureflags::Flags& flags,
                                  const APIFactory& factory, RecipeTimeLimits limits = {});
// Every recipe file parsed; failures of single files go to the callback
// and never fail the call.
Result<RecipeMap> ReadRecipes(const FileReader& reader, RecipeParser& parser, const RecipeErrorCallback& callback);
// One recipe by path or by name.
Result<recipe::Recipe> ParseRecipeHelper(const RecipeReader& reader, const std::string& name_or_path);
// The per-file failure recorded for a recipe name, if any.
std::pair<Error, bool> findRecipeParseError(const std::map<std::string, Error>& failures, const std::string& name);

// A regular file named *.js that lies, links resolved, inside one of the
// recipe directories.
bool IsRecipeValidFile(const std::string& path);


}  // namespace lumetra::recipeparser
