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

#include "bench/recipe_tree_fixture.h"
#include "quarv-engine/recipeparser/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumetra;
using benchfixture::Median;
using benchfixture::NoAPI;

std::string RecipeSource(const std::string& name) {
  return "var recipe = {\n  Name: \"" + name + "\", Title: \"" + name + "\", Version: \"1.0.0\", api_version: \"1.0\",\n"
         "  Description: \"Recipe " + name + "\", Parameters: [],\n"
         "  RunStages: [{Name: \"Run\", Description: \"\", Exec: function (api) { api.logInfo(\"x\"); }}],\n"
         "  ReadyStages: [], RenderStages: [],\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int folders = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100000;
  constexpr int kPackages = 20;
  auto tree = benchfixture::RecipeTree::Make("recipe-tree-bench");
  if (!tree) return 1;

  std::string wanted;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = tree->PackageRecipes("pkg" + std::to_string(i % kPackages));
    fs::create_directories(dir);
    wanted = "r" + std::to_string(i);
    std::ofstream(dir / (wanted + ".js"), std::ios::binary) << RecipeSource(wanted);
  }
  for (int i = 0; i < folders; ++i) {
    fs::create_directory(tree->PackageRecipes("pkg" + std::to_string(i % kPackages)) / ("d" + std::to_string(i)));
  }

  recipeparser::FileRecipeReader reader(NoAPI());
  int failures = 0;
  std::vector<double> lookup_ms, find_ms;
  const std::string find_command = "find '" + tree->Data().string() + "' > /dev/null";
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
  return failures == 0 ? 0 : 1;
}
