/*
 * Exercises capability loading from manifest to result. Most tests describe a run as a list of
 * files, let the fixture create it in a temporary collection, and compare either the loaded maps
 * or the exact error text. Duplicate listings are tested with a hand-made model that returns the
 * same component twice.
 */
#include "quarv-engine/run/capabilities.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"

namespace lumetra::run {
namespace {

using testing::NewCollection;
using testing::TempDir;
using testing::WriteFile;

const cdf::ComponentType kCPU{"tool_capabilities/cpu_counter", "1.0"};
const cdf::ComponentType kSeries{"tool_capabilities/counter", "1.0"};
const cdf::ComponentType kOther{"tool_capabilities/flag", "1.0"};

struct File {
  std::string path;
  cdf::ComponentType type;
  std::string content;
  // When false, the file is written to the run directory but left out of the manifest, so the
  // loader should not find it.
  bool in_manifest = true;
};

class RunCapabilitiesTest : public ::testing::Test {
 protected:
  // Goes through the real collection: the manifest is built first, CreateRun makes the directory,
  // and only then can the files be written below it. The model is loaded last, from what is on
  // disk.
  std::shared_ptr<const cdf::ModelView> Run(const std::vector<File>& files) {
    auto builder = c_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion}, cdf::kMetadataFileName);
    for (const auto& f : files) {
      if (f.in_manifest) builder->AddComponent(f.type, f.path);
    }
    auto [id, err] = c_->CreateRun(*builder, testing::FinishedMetadata());
    EXPECT_EQ(err, nullptr);
    for (const auto& f : files) WriteFile(c_->GetRunPath(id) + "/" + f.path, f.content);
    auto model = c_->LoadRun(id);
    EXPECT_TRUE(model.ok()) << errors::TextOf(model.error());
    return *model;
  }
  // Returns an empty string when the load succeeds, so a comparison with "" asserts success.
  std::string ErrorOf(const std::vector<File>& files) {
    auto r = LoadRunCapabilities({Run(files)});
    return r.ok() ? "" : r.error()->Text();
  }

  TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // initialiser uses the directory's path.
  std::shared_ptr<RunCollection> c_ = NewCollection(dir_.path() + "/runs");
};

// An outcome with a single binding, to "s1". Tests make it pass or fail by adding or omitting a
// capability file named s1.json in the same invocation.
const std::string kCollected =
    R"({"state":"collected","payload":{"title":"CPU Cycles","units":"cycles","bindings":[{"seriesCapabilityId":"s1"}]}})";

TEST_F(RunCapabilitiesTest, FilesCapabilitiesByInvocation) {
  // Five files go into the second run, but only x.json and y.json should load. z.json sits one
  // segment too deep, x.txt has the wrong extension, and hidden.json is absent from the manifest.
  auto r = LoadRunCapabilities({Run({}),
                                Run({{"tool/perf/capabilities/x.json", kOther, R"({"state":"ok","payload":{"a":1},"other":true})"},
                                     {"tool/perf/0/capabilities/y.json", kOther, ""},
                                     {"tool/perf/1/2/capabilities/z.json", kOther, "{}"},
                                     {"tool/perf/1/capabilities/x.txt", kOther, "{}"},
                                     {"tool/perf/capabilities/hidden.json", kOther, "{}", false}})});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->size(), 2u);
  // A run without capabilities still gets a result, which keeps results aligned with the models
  // passed in.
  EXPECT_TRUE((*r)[0].CapabilitiesPerTool.empty());
  const auto& tools = (*r)[1].CapabilitiesPerTool;
  ASSERT_EQ(tools.size(), 2u);
  // Only x is filed here; hidden.json shares the directory, so a loader that scanned the disk
  // would give two.
  ASSERT_EQ(tools.at("tool/perf").size(), 1u);
  const auto& x = tools.at("tool/perf").at("x");
  EXPECT_EQ(x.State, "ok");
  EXPECT_EQ(x.Payload->at("a"), 1);
  EXPECT_EQ(x.ComponentType, kOther);
  const auto& y = tools.at("tool/perf/0").at("y");  // empty file: empty state, no payload
  EXPECT_EQ(y.State, "");
  EXPECT_FALSE(y.Payload.has_value());
}

TEST_F(RunCapabilitiesTest, CPUCounterOutcomesAreChecked) {
  const std::string series = R"({"state":"collected","payload":{"key_type":1,"series_id":3}})";
  // The baseline that passes: the id of the second file, "s1", is the one the binding names. The
  // first file shows that an id may contain a dot, since only the final ".json" is cut off,
  // leaving "counter.cpu_cycles".
  EXPECT_EQ(ErrorOf({{"tool/perf/capabilities/counter.cpu_cycles.json", kCPU, kCollected},
                     {"tool/perf/capabilities/s1.json", kSeries, series}}),
            "");
  // The errors arise at different stages. "null" decodes without error and is refused only by the
  // CPU check, as is the embedded component type. The deeply nested payload fails while decoding:
  // its 600 arrays exceed the 512 levels allowed, and this is reported before the payload is found
  // not to be an object.
  struct Case {
    std::vector<File> files;
    std::string err;
  } cases[] = {
      {{{"tool/perf/capabilities/counter.cpu_cycles.json", kCPU, kCollected}},
       "CPU binding \"s1\" is missing from its tool invocation"},
      {{{"tool/perf/capabilities/c.json", kCPU, "null"}}, "CPU capability \"c\" outcome must be a JSON object"},
      {{{"tool/perf/capabilities/c.json", kCPU,
         R"({"componentType":{"name":"tool_capabilities/cpu_counter","version":"1.0"},"state":"x","payload":{}})"}},
       "CPU component type belongs in the manifest"},
      {{{"tool/perf/capabilities/counter.cpu_cycles.json", kCPU, kCollected},
        {"tool/perf/capabilities/s1.json", kSeries, R"({"state":"collected","payload":{"key_type":1,"series_id":3.5}})"}},
       "CPU binding series_id must be a non-negative safe integer"},
      {{{"tool/perf/capabilities/counter.cpu_cycles.json", kCPU,
         R"({"state":"available","payload":{"title":"CPU Cycles","units":"cycles","bindings":[]}})"}},
       "invalid CPU capability state or payload: \"available\""},
      // Bytes past a NUL are not dropped, and nesting is bounded as in every
      // JSON file read.
      {{{"tool/perf/capabilities/counter.cpu_cycles.json", kCPU, std::string(kCollected) + '\0' + "junk"}},
       "invalid JSON: a NUL byte at byte " + std::to_string(std::string(kCollected).size() + 1) + " of " +
           std::to_string(std::string(kCollected).size() + 5) + "; a JSON text holds none"},
      {{{"tool/perf/capabilities/c.json", kCPU, "{\"payload\":" + std::string(600, '[') + std::string(600, ']') + "}"}},
       "invalid JSON: JSON nesting deeper than 512 levels"},
  };
  // In the NUL case, with n bytes of valid JSON, the NUL is byte n + 1 counting from one, and the
  // four letters after it bring the total to n + 5.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.files), c.err);
  // An empty file of a CPU counter type is a JSON decoding error.
  EXPECT_NE(ErrorOf({{"tool/perf/capabilities/c.json", kCPU, ""}}), "");
  // The same capability files under another invocation are checked on their own.
  EXPECT_EQ(ErrorOf({{"tool/perf/0/capabilities/counter.cpu_cycles.json", kCPU, kCollected},
                     {"tool/perf/1/capabilities/s1.json", kSeries, series}}),
            "CPU binding \"s1\" is missing from its tool invocation");
}

// A model that lists fixed components (a run whose listing names one
// capability twice, as a damaged or hand-edited run can).
class ListedModel final : public cdf::ModelView {
 public:
  explicit ListedModel(std::vector<cdf::Component> components) : components_(std::move(components)) {}
  std::string BasePath() const override { return "/listed"; }
  // Ignores the pattern and returns the list as given, repeats included, so the loader itself has
  // to notice the duplicate.
  Result<std::vector<cdf::Component>> FindComponents(std::string_view) const override { return components_; }
  Result<std::vector<cdf::Entity>> FindEntities(std::string_view) const override { return std::vector<cdf::Entity>{}; }
  Result<std::vector<cdf::Component>> ListEntityComponents(const cdf::Entity&) const override { return components_; }
  Result<std::vector<cdf::Component>> ListEntityComponentsByTypeName(const cdf::Entity&, std::string_view) const override {
    return components_;
  }
  Result<std::vector<cdf::Component>> ListEntityComponentsMatching(const cdf::Entity&,
                                                                   const cdf::ComponentPredicate&) const override {
    return components_;
  }
  cdf::Metadata GetMetadata() const override { return {}; }
  std::vector<cdf::PathMigration> Migrations() const override { return {}; }
  // LoadRunCapabilities calls only FindComponents and Migrations, so the resolving methods can
  // simply fail.
  Result<cdf::Component> ResolveComponent(std::string_view) const override { return errors::New("none"); }
  Result<cdf::Component> ResolveComponentByManifestPattern(std::string_view) const override { return errors::New("none"); }
  Result<cdf::VersionedComponent> ResolveComponentByPatternExpectTypeV(std::string_view, std::string_view,
                                                                       const semver::VersionRange&) const override {
    return errors::New("none");
  }
  Result<cdf::Component> ResolveComponentExpectType(std::string_view, const cdf::ComponentType&) const override {
    return errors::New("none");
  }
  Result<cdf::VersionedComponent> ResolveComponentExpectTypeV(std::string_view, std::string_view,
                                                              const semver::VersionRange&) const override {
    return errors::New("none");
  }
  Result<cdf::Component> ResolveComponentExpectTypes(std::string_view, const std::vector<cdf::ComponentType>&) const override {
    return errors::New("none");
  }

 private:
  std::vector<cdf::Component> components_;
};

TEST_F(RunCapabilitiesTest, DuplicateInTheSecondRunFailsEverything) {
  auto first = Run({{"tool/perf/capabilities/x.json", kOther, "{}"}});
  // The file has to exist because the loader reads and decodes each component before it tries to
  // file it under its id.
  WriteFile(dir_.path() + "/x.json", "{}");
  cdf::Component c{kOther, "tool/perf/capabilities/x.json", dir_.path() + "/x.json", false};
  // The first copy is filed normally and the second collides with it.
  auto second = std::make_shared<ListedModel>(std::vector<cdf::Component>{c, c});
  auto r = LoadRunCapabilities({first, second});
  // The valid first run does not survive as a partial result.
  ASSERT_FALSE(r.ok());
  // Runs are numbered from zero in the message, so the second model is "run 1".
  EXPECT_EQ(r.error()->Text(), "duplicate capability: run 1, tool invocation tool/perf, id x");
}

}  // namespace
}  // namespace lumetra::run
