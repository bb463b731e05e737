#include "quarv-engine/recipeparser/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/terminology/terminology.h"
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

std::string LastElement(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

bool PathInside(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

bool IsPlainRecipeName(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string("/\\\0", 3)) ==
                                                                std::string::npos;
}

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
  if (used.empty()) return Catalogue("engine.recipe.MISSING_DIRS", {{"paths", util::DisplayErrorStringSlice(searched)}});
  return used;
}

Result<std::vector<std::string>> GetRecipeFiles() {
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return dirs.error();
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
    for (const auto& n : names) files.push_back((fs::path(dir) / n).string());
  }
  if (!listed) return Catalogue("engine.recipe.UNREADABLE_DIRS", {{"paths", util::DisplayErrorStringSlice(*dirs)}});
  return files;
}

Result<std::vector<std::string>> RecipeFileReader::GetRecipeFiles() const { return recipeparser::GetRecipeFiles(); }

Result<std::string> RecipeFileReader::ReadFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New("open " + path + ": " + std::error_code(errno, std::generic_category()).message());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::New("read " + path + ": input/output error");
  return ss.str();
}

bool FileRecipeReader::IsRecipeValidFile(const std::string& path) const { return recipeparser::IsRecipeValidFile(path); }

bool IsRecipeValidFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(resolved, ec) || resolved.extension() != ".js") return false;
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return false;
  for (const auto& dir : *dirs) {
    fs::path d = fs::canonical(dir, ec);
    if (!ec && PathInside(resolved, d)) return true;
  }
  return false;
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
  if (!IsPlainRecipeName(name_or_path)) return std::string();
  auto dirs = GetRecipeDirs();
  if (!dirs.ok()) return dirs.error();
  for (const auto& dir : *dirs) {
    std::string candidate = (fs::path(dir) / (name_or_path + ".js")).string();
    std::ifstream in(candidate);
    if (in.is_open()) return candidate;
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
  if (!IsPlainRecipeName(name_or_path)) return missing();
  std::map<std::string, Error> failures;
  auto all = reader.ReadRecipes([&](const std::string& path, const Error& err) { failures[path] = err; });
  if (!all.ok()) {
    auto dirs = GetRecipeDirs();
    std::vector<std::string> paths = dirs.ok() ? *dirs : std::vector<std::string>{};
    return Catalogue("engine.recipe.FAILED_TO_READ", {{"paths", util::DisplayErrorStringSlice(paths)}}, all.error());
  }
  if (auto it = all->find(name_or_path); it != all->end()) return std::move(it->second);
  if (auto [err, found] = findRecipeParseError(failures, name_or_path); found) return err;
  return missing();
}

}  // namespace lumetra::recipeparser
