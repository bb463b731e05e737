// Recipe lookup in a large package tree: `ParseRecipeHelper` by name (what
// `quvex recipe info <name>` does in the daemon) over 2,000 recipe files
// and 100,000 empty folders, against a walk of the same tree by `find`,
// the least any lookup that looks at every entry can cost.
//   bench_recipe_tree [rounds] [files] [folders]
// The tree is 20 extension packages; each recipe folder holds its share of
// the files and of the empty folders. The looked-up recipe is the last one.
// Prints the median of each over `rounds` rounds (default 3) and the ratio.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarv-engine/packages/packages.h"
#include "quarv-engine/recipeparser/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumetra;

std::string RecipeSource(const std::string& name) {
  return "var recipe = {\n  Name: \"" + name + "\", Title: \"" + name + "\", Version: \"1.0.0\", api_version: \"1.0\",\n"
         "  Description: \"Recipe " + name + "\", Parameters: [],\n"
         "  RunStages: [{Name: \"Run\", Description: \"\", Exec: function (api) { api.logInfo(\"x\"); }}],\n"
         "  ReadyStages: [], RenderStages: [],\n};\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The recipe API is never reached: lookup only evaluates.
recipeparser::APIFactory NoAPI() {
  return [](scriptutils::Interpreter&, recipe::ExecutionContext*, const Context&,
            std::shared_ptr<cmdsync::CommandState>, cmdsync::CommandStateChannel*,
            std::shared_ptr<notifiers::DeferredActions>) -> std::shared_ptr<recipeparser::RecipeAPI> {
    return nullptr;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int folders = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100000;
  constexpr int kPackages = 20;
  char tmpl[] = "/tmp/recipe-tree-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root(tmpl);
  const fs::path bin = root / "bin";
  fs::create_directories(bin / "recipes");
  setenv("QUVEXD_DATA_DIR", (root / "data").c_str(), 1);
  packages::testhooks::SetExecutablePath([bin]() -> Result<std::string> { return (bin / "quvex").string(); });

  std::string wanted;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / "data/extensions" / ("pkg" + std::to_string(i % kPackages)) / "recipes";
    fs::create_directories(dir);
    wanted = "r" + std::to_string(i);
    std::ofstream(dir / (wanted + ".js"), std::ios::binary) << RecipeSource(wanted);
  }
  for (int i = 0; i < folders; ++i) {
    fs::create_directory(root / "data/extensions" / ("pkg" + std::to_string(i % kPackages)) / "recipes" /
                         ("d" + std::to_string(i)));
  }

  recipeparser::FileRecipeReader reader(NoAPI());
  int failures = 0;
  std::vector<double> lookup_ms, find_ms;
  const std::string find_command = "find '" + (root / "data").string() + "' > /dev/null";
  for (int round = 0; round < rounds; ++round) {
    // Alternating, so that both see the same state of the machine.
    auto t0 = Clock::now();
    auto r = recipeparser::ParseRecipeHelper(reader, wanted);
    lookup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r.ok() || r->Name != wanted) {
      ++failures;
      std::fprintf(stderr, "lookup failed: %s\n", r.ok() ? r->Name.c_str() : errors::TextOf(r.error()).c_str());
    }
    t0 = Clock::now();
    const int status = std::system(find_command.c_str());
    find_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  const double lookup = Median(lookup_ms);
  const double walk = Median(find_ms);
  std::printf("%d recipe files, %d empty folders, %d packages, %d rounds\n", files, folders, kPackages, rounds);
  std::printf("lookup by name: median %.1f ms (%.3f ms a file)\n", lookup, lookup / files);
  std::printf("find walk:      median %.1f ms\n", walk);
  std::printf("ratio lookup / find: %.1f\n", lookup / walk);
  packages::testhooks::SetExecutablePath(nullptr);
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
