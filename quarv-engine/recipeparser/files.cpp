#include "quarv-engine/recipeparser/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/text.h"

namespace lumetra::recipeparser {

namespace fs = std::filesystem;

namespace {

Error Catalogue(std::string_view key, message::Metadata metadata, Error cause = nullptr) {
  return message::WithMetadata(cause ? message::Wrap(key, cause) : message::New(key), metadata);
}

bool IsRecipeFileName(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_directory(ec)) return false;
  return entry.path().extension() == ".js";
}

// The recipe directories with their links resolved; one that does not
// resolve holds nothing.
std::vector<fs::path> ResolvedDirs(const std::vector<std::string>& dirs) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::path d = fs::canonical(dir, ec);
    if (!ec) out.push_back(std::move(d));
  }
  return out;
}

enum class Containment { kRecipe, kNotARegularFile, kOutside };

// Whether `path`, links resolved, is a regular *.js file below one of the
// resolved recipe directories `dirs`.
Containment CheckRecipeFile(const std::string& path, const std::vector<fs::path>& dirs) {
  if (path.empty() || path.find('\0') != std::string::npos) return Containment::kNotARegularFile;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(resolved, ec) || resolved.extension() != ".js") return Containment::kNotARegularFile;
  for (const auto& d : dirs) {
    if (util::IsChildPath(d.string(), resolved.string())) return Containment::kRecipe;
  }
  return Containment::kOutside;
}

// True for an entry of a recipe directory that is a recipe; the others are
// logged and skipped.
bool AcceptRecipeEntry(const std::string& path, const std::vector<fs::path>& dirs) {
  switch (CheckRecipeFile(path, dirs)) {
    case Containment::kRecipe:
      return true;
    case Containment::kOutside:
      logx::DefaultLogger()->Warnf("skipping recipe file `{}`: it resolves outside the recipe directories", path);
      return false;
    case Containment::kNotARegularFile:
      logx::DefaultLogger()->Debugf("skipping recipe file `{}`: not a regular file", path);
      return false;
  }
  return false;
}

std::string LastElement(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

Result<std::vector<std::string>> GetRecipeDirs() {
  auto exe = packages::ExecutablePath();
  if (!exe.ok()) {
    return message::Wrap("common.UNKNOWN_ERROR",
                         errors::Wrap("error retrieving " + terminology::GetProductBinaryName() +
                                          " executable directory",
                                      exe.error()));
  }
  std::vector<std::string> searched, used;
  for (const auto& pkg : packages::GetPackageDirs(*exe)) {
    std::string dir = (fs::path(pkg) / "recipes").string();
    searched.push_back(dir);
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (st.type() == fs::file_type::not_found) continue;
    used.push_back(dir);
  }
  if (used.empty()) {
    // Where the user would install a package is named too.
    auto extensions = packages::GetExtensionsDir();
    return Catalogue("engine.recipe.MISSING_DIRS",
                     {{"paths", util::DisplayErrorStringSlice(searched)},
                      {"extensionsDir", extensions.ok() ? *extensions : std::string("(unknown)")}});
  }
  return used;
}

Result<std::vector<std::string>> GetRecipeFiles() {
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return dirs.error();
  const auto resolved_dirs = ResolvedDirs(*dirs);
  std::vector<std::string> files;
  bool listed = false;
  for (const auto& dir : *dirs) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsRecipeFileName(*it)) names.push_back(it->path().filename().string());
    }
    if (ec) continue;
    listed = true;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = (fs::path(dir) / n).string();
      // The same rule as a recipe given by path: a link leading out of the
      // recipe directories is never read.
      if (AcceptRecipeEntry(path, resolved_dirs)) files.push_back(std::move(path));
    }
  }
  if (!listed) return Catalogue("engine.recipe.UNREADABLE_DIRS", {{"paths", util::DisplayErrorStringSlice(*dirs)}});
  return files;
}

Result<std::vector<std::string>> RecipeFileReader::GetRecipeFiles() const { return recipeparser::GetRecipeFiles(); }

Result<std::string> ReadScriptFile(const std::string& path) {
  auto too_large = [&](int64_t size) {
    return errors::New(path + " is " + std::to_string(size) + " bytes, more than the limit of " +
                       std::to_string(kMaxScriptFileBytes >> 20) + " MiB");
  };
  // A file of the user's recipe folders (or of the extension packages in
  // their home): found without following a link another user controls, and
  // read only when it is a regular file.
  struct stat st {};
  auto opened = util::OpenUserFileToRead(path, &st);
  if (!opened.ok()) return opened.error();
  const util::UniqueFd fd = std::move(opened).value();
  if (st.st_size > kMaxScriptFileBytes) return too_large(st.st_size);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return util::NewSysError("read", path, errno);
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<int64_t>(out.size()) + n > kMaxScriptFileBytes) return too_large(out.size() + n);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> RecipeFileReader::ReadFile(const std::string& path) const { return ReadScriptFile(path); }

bool FileRecipeReader::IsRecipeValidFile(const std::string& path) const { return recipeparser::IsRecipeValidFile(path); }

bool IsRecipeValidFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return false;
  return CheckRecipeFile(path, ResolvedDirs(*dirs)) == Containment::kRecipe;
}

Result<recipe::Recipe> FileRecipeReader::ReadRecipe(const std::string& path) const {
  return recipeparser::ReadRecipe(RecipeFileReader(), path, FeatureFlags, APIFactory, TimeLimits);
}

Result<RecipeMap> FileRecipeReader::ReadRecipes(const RecipeErrorCallback& callback) const {
  RecipeParserJS parser(APIFactory, FeatureFlags);
  parser.EvaluationTimeLimit = TimeLimits.Evaluation;
  parser.StageTimeLimit = TimeLimits.Stage;
  return recipeparser::ReadRecipes(RecipeFileReader(), parser, callback);
}

Result<std::string> GetRecipePath(const std::string& name_or_path) {
  if (IsRecipeValidFile(name_or_path)) return name_or_path;
  if (!util::IsPlainName(name_or_path)) return std::string();
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return dirs.error();
  const auto resolved_dirs = ResolvedDirs(*dirs);
  for (const auto& dir : *dirs) {
    std::string candidate = (fs::path(dir) / (name_or_path + ".js")).string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    // Only what the listing would take: a directory or a link leading out of
    // the recipe directories is no recipe, and a later directory may still
    // hold one.
    if (AcceptRecipeEntry(candidate, resolved_dirs)) return candidate;
  }
  return std::string();
}

Result<recipe::Recipe> ReadRecipe(const FileReader& reader, const std::string& path, const featureflags::Flags& flags,
                                  const APIFactory& factory, RecipeTimeLimits limits) {
  auto source = reader.ReadFile(path);
  if (!source.ok()) return source.error();
  RecipeParserJS parser(factory, flags);
  parser.EvaluationTimeLimit = limits.Evaluation;
  parser.StageTimeLimit = limits.Stage;
  return parser.ParseRecipe(path, *source);
}

Result<RecipeMap> ReadRecipes(const FileReader& reader, RecipeParser& parser, const RecipeErrorCallback& callback) {
  auto files = reader.GetRecipeFiles();
  if (!files.ok()) return files.error();
  RecipeMap recipes;
  std::map<std::string, std::string> paths;
  for (const auto& path : *files) {
    auto source = reader.ReadFile(path);
    if (!source.ok()) {
      callback(path, Catalogue("engine.recipeparser.recipe_reader.READ_RECIPE", {{"path", path}}, source.error()));
      continue;
    }
    auto parsed = parser.ParseRecipe(path, *source);
    if (!parsed.ok()) {
      callback(path, Catalogue("engine.recipeparser.recipe_reader.PARSE_RECIPE", {{"path", path}}, parsed.error()));
      continue;
    }
    if (auto it = paths.find(parsed->Name); it != paths.end()) {
      callback(path, Catalogue("engine.recipeparser.recipe_reader.DUPLICATE_RECIPE",
                               {{"path", path}, {"recipeName", parsed->Name}, {"existingPath", it->second}}));
      continue;
    }
    paths.emplace(parsed->Name, path);
    recipes.emplace(parsed->Name, std::move(*parsed));
  }
  return recipes;
}

std::pair<Error, bool> findRecipeParseError(const std::map<std::string, Error>& failures, const std::string& name) {
  std::vector<std::string> candidates = {name};
  std::string last = LastElement(name);
  if (last.find('.') == std::string::npos) candidates.push_back(name + ".js");
  candidates.push_back(last);
  for (const auto& [path, err] : failures) {
    for (const auto& c : candidates) {
      if (path == c || LastElement(path) == c) return {err, true};
    }
  }
  return {nullptr, false};
}

Result<recipe::Recipe> ParseRecipeHelper(const RecipeReader& reader, const std::string& name_or_path) {
  if (reader.IsRecipeValidFile(name_or_path)) {
    auto r = reader.ReadRecipe(name_or_path);
    if (!r.ok()) return Catalogue("engine.recipe.READ_FAILURE", {{"path", name_or_path}}, r.error());
    return r;
  }
  auto missing = [&] { return Catalogue("engine.recipe.DOES_NOT_EXIST", {{"recipe", name_or_path}}); };
  // Anything but a plain name is a path outside the recipe directories.
  if (!util::IsPlainName(name_or_path)) return missing();
  std::map<std::string, Error> failures;
  auto all = reader.ReadRecipes([&](const std::string& path, const Error& err) { failures[path] = err; });
  if (!all.ok()) {
    // Without any recipe directory (the package of a recorded run was
    // removed, say) the failure itself names the directories searched.
    auto dirs = GetRecipeDirs();
    if (!dirs.ok()) return all.error();
    return Catalogue("engine.recipe.FAILED_TO_READ", {{"paths", util::DisplayErrorStringSlice(*dirs)}}, all.error());
  }
  if (auto it = all->find(name_or_path); it != all->end()) return std::move(it->second);
  if (auto [err, found] = findRecipeParseError(failures, name_or_path); found) return err;
  return missing();
}

}  // namespace lumetra::recipeparser
