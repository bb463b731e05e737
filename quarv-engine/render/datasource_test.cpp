/*
 * Follows data sources from configuration text to checked inputs: the parse functions turn text
 * into DataSource objects, ResolveDataSources turns those into table references, and
 * ValidateDataSources holds the references against manifest and ports. Errors are compared by
 * their text, so rewording a message breaks these tests. Further tests cover renderer identities,
 * port names and the pending entries that an output spec leaves in the manifest.
 */
#include "quarv-engine/render/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/render/renderer_test_util.h"
#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

using testing::ManifestSession;
using testing::Port;
using testing::PortRenderer;
using testing::TextOf;

// An absent ID is displayed as "undefined", but equality keeps absence apart from a value: with
// equal index and name, "a" and no ID differ, while two absent IDs match.
TEST(RendererRecords, DisplayIDAndIdentityEquality) {
  EXPECT_EQ((RendererConfig{"R", std::nullopt, ""}).GetDisplayID(), "undefined");
  EXPECT_EQ((RendererConfig{"R", "a", ""}).GetDisplayID(), "a");
  EXPECT_FALSE((RendererIdentity{1, "a", "R"}).Equals(RendererIdentity{1, std::nullopt, "R"}));
  EXPECT_TRUE((RendererIdentity{1, std::nullopt, "R"}).Equals(RendererIdentity{1, std::nullopt, "R"}));
}

// What blocks a second add is a stored map, whatever the second one holds: the empty map for "w"
// is refused and "t" stays. A name stored with nullopt counts as not yet filled, so "v" takes its
// map on the second call.
TEST(RendererRecords, WidgetDataSourcesRefuseASecondMapButNotAfterANullOne) {
  WidgetDataSources w;
  EXPECT_EQ(w.AddDataSources("w", TableRefMap{{"in", {TableRef{"t", false}}}}), nullptr);
  EXPECT_EQ(TextOf(w.AddDataSources("w", TableRefMap{})), "data sources for visualization 'w' already exist");
  EXPECT_EQ(w.Get().at("w")->at("in").front().Name, "t");

  EXPECT_EQ(w.AddDataSources("v", std::nullopt), nullptr);
  EXPECT_EQ(w.AddDataSources("v", TableRefMap{{"x", {TableRef{"u", true}}}}), nullptr);
  EXPECT_TRUE(w.Get().at("v")->at("x").front().Pending);
  EXPECT_TRUE(IsPending(*w.Get().at("v")));
  EXPECT_FALSE(IsPending(*w.Get().at("w")));
}

// The text lands inside the array of the single input "in", so one object makes one source;
// "other" is a key the parsers must pass over.
std::string Tables(const std::string& sources) {
  return R"({"other":1,"data_source":{"tables":{"in":[)" + sources + "]}}}";
}

// Gives null unless there is exactly one input with exactly one source, so callers check the count
// and fetch in one step. The pointer is borrowed from d, which has to stay alive while it is used.
const DataSource* Only(const Dependencies& d) {
  if (!d.Tables || d.Tables->size() != 1 || d.Tables->begin()->second.size() != 1) return nullptr;
  return d.Tables->begin()->second.front().get();
}

TEST(DataSourceParsing, FormsOfADataSource) {
  struct Case {
    std::string source;
    std::string table;      // a TableRefSource of this name, or
    std::string renderer;   // an OutputTableRef of this renderer
    int content_index = 0;
    std::string error;      // or this parse error
  };
  // The content index is cut toward zero, so 1.9 gives 1 and -1.9 gives -1; a missing index or one
  // given as a string counts as 0. In the error text object keys come out sorted: the last case
  // writes "b" before "a" and gets "a" first.
  const std::vector<Case> cases = {
      {R"({"name":"t"})", "t", "", 0, ""},
      {R"({"renderer_id":"r","output":"o"})", "", "r", 0, ""},
      {R"({"renderer_id":"r","output":"o","content_index":1.9})", "", "r", 1, ""},
      {R"({"renderer_id":"r","output":"o","content_index":-1.9})", "", "r", -1, ""},
      {R"({"renderer_id":"r","output":"o","content_index":"1"})", "", "r", 0, ""},
      // "name" together with the output form is the output form.
      {R"({"name":"t","renderer_id":"r","output":"o","content_index":2})", "", "r", 2, ""},
      {R"({"name":"t","x":1})", "", "", 0, "invalid DataSource format: map[name:t x:1]"},
      {R"({"name":5})", "", "", 0, "invalid DataSource format: map[name:5]"},
      {R"({"renderer_id":"r"})", "", "", 0, "invalid DataSource format: map[renderer_id:r]"},
      {R"({"renderer_id":"r","z":{"b":[1,2.5,null,true,1000000,0.00001],"a":"s"}})", "", "", 0,
       "invalid DataSource format: map[renderer_id:r z:map[a:s b:[1 2.5 <nil> true 1e+06 1e-05]]]"},
  };
  for (const auto& c : cases) {
    auto deps = ParseDependenciesFromConfig(Tables(c.source));
    if (!c.error.empty()) {
      ASSERT_FALSE(deps.ok()) << c.source;
      EXPECT_EQ(TextOf(deps.error()), "failed to parse dependencies from config: " + c.error) << c.source;
      auto widget = ParseDataSourcesFromConfig(Tables(c.source));
      ASSERT_FALSE(widget.ok()) << c.source;
      EXPECT_EQ(TextOf(widget.error()), "failed to parse data sources from config: " + c.error) << c.source;
      continue;
    }
    ASSERT_TRUE(deps.ok()) << c.source << ": " << TextOf(deps.error());
    const DataSource* s = Only(*deps);
    ASSERT_NE(s, nullptr) << c.source;
    if (!c.table.empty()) {
      auto* t = dynamic_cast<const TableRefSource*>(s);
      ASSERT_NE(t, nullptr) << c.source;
      EXPECT_EQ(t->Name, c.table);
    } else {
      auto* o = dynamic_cast<const OutputTableRef*>(s);
      ASSERT_NE(o, nullptr) << c.source;
      EXPECT_EQ(o->RendererID, c.renderer);
      EXPECT_EQ(o->Output, "o");
      EXPECT_EQ(o->ContentIndex, c.content_index) << c.source;
    }
    EXPECT_FALSE(deps->Renderers.has_value());
  }
}

TEST(DataSourceParsing, WhatAConfigurationDeclares) {
  // Empty text and a configuration without "data_source": nothing.
  for (const std::string text : {"", R"({"a":{"b":[1]}})", R"({"data_source":{}})"}) {
    auto deps = ParseDependenciesFromConfig(text);
    ASSERT_TRUE(deps.ok()) << text;
    EXPECT_FALSE(deps->Tables.has_value()) << text;
    EXPECT_FALSE(deps->Renderers.has_value()) << text;
    auto widget = ParseDataSourcesFromConfig(text);
    ASSERT_TRUE(widget.ok());
    EXPECT_FALSE(widget->has_value());
  }
  // A present but empty tables map is kept as present.
  auto empty = ParseDependenciesFromConfig(R"({"data_source":{"tables":{}}})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->Tables.has_value());
  EXPECT_TRUE(empty->Tables->empty());

  // Sources keep their written order, so t2 is expected at position 1. Input "b" keeps its entry
  // with an empty list; dropping it is left to ResolveDataSources.
  auto deps = ParseDependenciesFromConfig(
      R"({"data_source":{"tables":{"a":[{"name":"t1"},{"name":"t2"}],"b":[]},
          "renderers":[{"renderer_id":"x","extra":{"deep":[1]}},{"renderer_id":"y"}]}})");
  ASSERT_TRUE(deps.ok()) << TextOf(deps.error());
  ASSERT_TRUE(deps->Renderers.has_value());
  ASSERT_EQ(deps->Renderers->size(), 2u);
  EXPECT_EQ((*deps->Renderers)[0].RendererID, "x");
  EXPECT_EQ((*deps->Renderers)[1].RendererID, "y");
  ASSERT_EQ(deps->Tables->at("a").size(), 2u);
  EXPECT_EQ(dynamic_cast<const TableRefSource*>(deps->Tables->at("a")[1].get())->Name, "t2");
  EXPECT_TRUE(deps->Tables->at("b").empty());

  // Widgets read the tables only.
  auto widget = ParseDataSourcesFromConfig(R"({"data_source":{"renderers":[{"renderer_id":5}]}})");
  ASSERT_TRUE(widget.ok()) << TextOf(widget.error());
  EXPECT_FALSE(widget->has_value());
  auto bad_renderers = ParseDependenciesFromConfig(R"({"data_source":{"renderers":[{"renderer_id":5}]}})");
  EXPECT_FALSE(bad_renderers.ok());

  auto invalid = ParseDependenciesFromConfig("{not json");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(TextOf(invalid.error()).rfind("failed to parse dependencies from config: invalid JSON", 0), 0u)
      << TextOf(invalid.error());
}

// A NUL byte ends the text for the library's reader; the configuration is
// refused, not read up to it, by both readers.
TEST(DataSourceParsing, AConfigurationWithANULByteIsRefused) {
  // The NUL stands after a complete object, inside a string value and between two members. The
  // first text would parse if reading stopped at the NUL. The pieces are joined as std::string
  // because building one from a single literal would end at its first NUL.
  const std::string cases[] = {
      std::string(R"({"data_source":{"tables":{"a":[{"name":"t"}]}}})") + '\0' + "junk",
      std::string(R"({"x":"a)") + '\0' + R"(","data_source":{"tables":{"a":[{"name":"t"}]}}})",
      std::string(R"({"data_source":{"tables":{"a":[{"name":"t"}]}})") + '\0' + R"(,"y":1})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto deps = ParseDependenciesFromConfig(text);
    ASSERT_FALSE(deps.ok());
    EXPECT_THAT(TextOf(deps.error()),
                ::testing::StartsWith("failed to parse dependencies from config: invalid JSON: a NUL byte at byte "));
    auto widget = ParseDataSourcesFromConfig(text);
    ASSERT_FALSE(widget.ok());
    EXPECT_THAT(TextOf(widget.error()), ::testing::HasSubstr("invalid JSON: a NUL byte at byte "));
  }
}

std::string Nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// At 100000 levels a reader that called itself once per level could run out of stack, and the test
// would crash rather than fail an expectation.
TEST(DataSourceParsing, DeepNestingIsAnsweredWithoutRecursion) {
  // Keys that are not read may nest to any depth.
  const std::string deep = Nested(100000, "1");
  auto ignored = ParseDependenciesFromConfig(R"({"x":)" + deep +
                                             R"(,"data_source":{"y":)" + deep +
                                             R"(,"tables":{"in":[{"name":"t"}]},"renderers":[{"renderer_id":"a","z":)" +
                                             deep + "}]}}");
  ASSERT_TRUE(ignored.ok()) << TextOf(ignored.error());
  EXPECT_EQ(dynamic_cast<const TableRefSource*>(Only(*ignored))->Name, "t");
  ASSERT_EQ(ignored->Renderers->size(), 1u);

  // Inside a data source the nesting is refused, not followed.
  auto inside = ParseDependenciesFromConfig(Tables(R"({"name":"t","x":)" + deep + "}"));
  // A source with both "name" and "x" is malformed anyway, but the message names the depth limit,
  // so the depth error takes precedence over the form error.
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(TextOf(inside.error()), "failed to parse dependencies from config: data sources nest deeper than 256 levels");
}

// The manifest is empty here, yet resolving succeeds: a direct name is carried over unchecked and
// not pending. Only ValidateDataSources notices that "t" is missing. An empty name is the
// exception and already fails in Resolve.
TEST(DataSourceResolving, TableReferenceResolvesAndIsLookedUpOnValidation) {
  ManifestSession s;
  auto deps = ParseDependenciesFromConfig(Tables(R"({"name":"t"})"));
  ASSERT_TRUE(deps.ok());
  auto refs = ResolveDataSources(s, *deps->Tables, {});
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->at("in"), (std::vector<TableRef>{{"t", false}}));
  InputSpec spec{{Port("in", "x")}};
  EXPECT_EQ(TextOf(ValidateDataSources(s.Manifest(), *refs, spec)), "table 't' not found in manifest");
  EXPECT_EQ(TextOf(TableRefSource("").Resolve(s, {}).error()), "TableRefSource has no name set");
}

// One producer, "r" at index 0, declares output "o" of type "x" with a table per run. The session
// has two runs but only run1 has a table, so at first content index 0 resolves and index 1 does
// not.
class OutputRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    producer_ = std::make_shared<PortRenderer>("P", std::vector<PortSpec>{},
                                               std::vector<PortSpec>{Port("o", "x", CardinalityPerRun)});
    ASSERT_EQ(producer_->Configure(Config{RendererIdentity{0, "r", "P"}, ""}), nullptr);
    renderers_ = {producer_};
    table_ = s_.Manifest().AddEntry(producer_->Info("x", {run::RunID{"run1"}}));
  }
  Result<TableRef> Resolve(const std::string& rid, const std::string& output, int index) {
    return OutputTableRef(rid, output, index).Resolve(s_, renderers_);
  }
  ManifestSession s_{{"run1", "run2"}};
  std::shared_ptr<PortRenderer> producer_;
  RendererList renderers_;
  std::string table_;
};

TEST_F(OutputRefs, FindTheProducersTableForTheRun) {
  auto ok = Resolve("r", "o", 0);
  ASSERT_TRUE(ok.ok()) << TextOf(ok.error());
  EXPECT_EQ(ok->Name, table_);
  EXPECT_FALSE(ok->Pending);

  struct Case {
    std::string rid, output;
    int index;
    std::string error;
  };
  // Index 1 names run2, which has no table yet, while index 5 lies past the two runs and is
  // reported with an empty run ID instead of being read.
  const std::vector<Case> cases = {
      {"q", "o", 0, "rendererID 'q' not found for output 'o'"},
      {"r", "o", 1, "table for runID 'run2' not found, for output 'o' and rendererID 'r'"},
      {"r", "o", 5, "table for runID '' not found, for output 'o' and rendererID 'r'"},
      {"r", "zz", 0, "failed to get output 'zz' from renderer 'r'"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(Resolve(c.rid, c.output, c.index).error()), c.error) << c.error;

  // A second matching table is ambiguous; one of another type is not counted.
  s_.Manifest().AddEntry(producer_->Info("y", {run::RunID{"run1"}}));
  EXPECT_TRUE(Resolve("r", "o", 0).ok());
  // This entry covers both runs. Run1 now has two tables of type "x", which is refused rather than
  // settled by picking one; run2 has just this one, so index 1 resolves to it.
  s_.Manifest().AddEntry(producer_->Info("x", {run::RunID{"run1"}, run::RunID{"run2"}}));
  EXPECT_EQ(TextOf(Resolve("r", "o", 0).error()),
            "multiple tables found with matching component for output 'o', rendererID 'r' and runID 'run1'");
  EXPECT_EQ(Resolve("r", "o", 1)->Name, s_.Manifest().Entries().back().TableName());

  // No renderer object at the entry's index.
  RendererList none(1);
  // The list holds one null pointer at index 0. The manifest still has entries for "r", so the
  // lookup gets as far as the renderer list and must test the pointer before using it.
  EXPECT_EQ(TextOf(OutputTableRef("r", "o", 0).Resolve(s_, none).error()), "renderer with ID 'r' not found");
}

TEST_F(OutputRefs, OnlyTablesOfTheOutputsTypeMatch) {
  s_.Manifest().Entries().clear();
  s_.Manifest().AddEntry(producer_->Info("y", {run::RunID{"run1"}}));
  EXPECT_EQ(TextOf(Resolve("r", "o", 0).error()), "no table found with matching component for output 'o', rendererID 'r'");
}

TEST_F(OutputRefs, PendingEntriesResolveAsPending) {
  s_.Manifest().Entries().clear();
  // Index 0, ID "r" and name "P" repeat the producer's identity, which ties the new entries to it.
  // The per-run output gives one entry for each of the two runs, so entry i belongs to content
  // index i.
  emitPendingRendererOutputSpec(s_, producer_->GetOutputSpec(), 0, "r", "P");
  ASSERT_EQ(s_.Manifest().Entries().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto ref = Resolve("r", "o", i);
    ASSERT_TRUE(ref.ok()) << TextOf(ref.error());
    EXPECT_TRUE(ref->Pending);
    EXPECT_EQ(ref->Name, s_.Manifest().Entries()[static_cast<size_t>(i)].TableName());
  }
}

TEST(DataSourceValidation, InputsAgainstPortsAndManifest) {
  ManifestSession s;
  Manifest& m = s.Manifest();
  RendererIdentity id{0, std::nullopt, "P"};
  const auto a1 = m.AddEntry(NewManifestEntryInfo({"a", "1.0"}, id, {}, false));
  const auto a2 = m.AddEntry(NewManifestEntryInfo({"a", "1.0"}, id, {}, false));
  const auto b = m.AddEntry(NewManifestEntryInfo({"b", "2.0"}, id, {}, false));
  InputSpec spec{{Port("in", "a"), Port("other", "b", CardinalityOne, "2.0")}};

  struct Case {
    TableRefMap inputs;
    std::string error;
  };
  // The cases also fix which error wins: "extra" and the wrong type of "in" are reported though
  // "other" is missing as well, so given inputs are checked before absent ones. With nothing
  // given, the first port, "in", is named.
  const std::vector<Case> cases = {
      {{{"in", {{a1}, {a2}}}, {"other", {{b}}}}, ""},
      {{{"in", {}}, {"other", {{b}}}}, "data source 'in' has no tables"},
      {{{"in", {{a1}, {b}}}}, "data source 'in' has tables with different component types: 'a:1.0' and 'b:2.0'"},
      {{{"in", {{a1}}}, {"extra", {{b}}}}, "data source 'extra' not found in input spec"},
      {{{"in", {{b}}}}, "data source 'in' has component type 'b:2.0', expected 'a:1.0'"},
      {{{"in", {{a1}}}}, "required input 'other' not provided in data sources"},
      {{}, "required input 'in' not provided in data sources"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(ValidateDataSources(m, c.inputs, spec)), TextOf(c.error.empty() ? nullptr : errors::New(c.error))) << c.error;

  // An input configured with an empty list is no input at all.
  DataSourcesMap given{{"in", {std::make_shared<TableRefSource>(a1)}}, {"other", {}}};
  auto refs = ResolveDataSources(s, given, {});
  ASSERT_TRUE(refs.ok());
  // Because the entry is dropped, the message below is about a missing input and not "has no
  // tables", which a directly built map with an empty list gets above.
  EXPECT_FALSE(refs->contains("other"));
  EXPECT_EQ(TextOf(ValidateDataSources(m, *refs, spec)), "required input 'other' not provided in data sources");
  // "nothing" is no port of the spec. With a table it would be refused like "extra"; without one
  // it never reaches validation, and the call succeeds.
  DataSourcesMap unknown_empty{{"in", {std::make_shared<TableRefSource>(a1)}},
                               {"other", {std::make_shared<TableRefSource>(b)}},
                               {"nothing", {}}};
  refs = ResolveDataSources(s, unknown_empty, {});
  EXPECT_EQ(ValidateDataSources(m, *refs, spec), nullptr);
}

TEST(PortValidation, Names) {
  struct Case {
    std::vector<PortSpec> ports;
    std::string error;
  };
  // Uniqueness goes by the port name alone: two ports "p" clash although their types differ. A
  // leading digit and a hyphen break the identifier rule, while an empty name gets its own
  // message.
  const std::vector<Case> cases = {
      {{Port("p", "x"), Port("_q9", "y")}, ""},
      {{Port("p", "x"), Port("p", "y")}, "duplicate port name: p"},
      {{Port("9p", "x")}, "invalid port name: 9p: must be a valid identifier"},
      {{Port("a-b", "x")}, "invalid port name: a-b: must be a valid identifier"},
      {{Port("", "x")}, "empty port name"},
      {{Port("p", "")}, "port p has empty component type name"},
  };
  for (const auto& c : cases) {
    Error err = ValidatePortSpec(c.ports);
    EXPECT_EQ(err ? err->Text() : "", c.error);
  }
  PortRenderer bad_in("R", {Port("p", "x"), Port("p", "x")}, {});
  EXPECT_EQ(TextOf(ValidatePortSpecs(bad_in)), "renderer R has invalid input spec: duplicate port name: p");
  PortRenderer bad_out("R", {Port("p", "x")}, {Port("9", "x")});
  EXPECT_EQ(TextOf(ValidatePortSpecs(bad_out)), "renderer R has invalid output spec: invalid port name: 9: must be a valid identifier");
  // Inputs and outputs may share names.
  PortRenderer shared("R", {Port("p", "x")}, {Port("p", "x")});
  EXPECT_EQ(ValidatePortSpecs(shared), nullptr);
}

TEST(PendingOutputs, OneEntryPerRunOrOneForAllRuns) {
  ManifestSession s({"r1", "r2", "r3"});
  // Three runs give three entries for the per-run port and one shared entry for the next, four in
  // all. The cast makes a cardinality that is neither of the two, and the count shows that such a
  // port adds nothing.
  OutputSpec spec{{Port("per", "x", CardinalityPerRun), Port("one", "y", CardinalityOne),
                   PortSpec{"odd", "", static_cast<Cardinality>(7), {"z", "1.0"}}}};
  emitPendingRendererOutputSpec(s, spec, 2, "id", "R");
  const auto& e = s.Manifest().Entries();
  ASSERT_EQ(e.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e[i].Info().ComponentType().Name, "x");
    EXPECT_EQ(e[i].Info().AssociatedContent(), (std::vector<run::RunID>{run::RunID{"r" + std::to_string(i + 1)}}));
    EXPECT_TRUE(e[i].Info().Pending());
    EXPECT_FALSE(e[i].IsHidden());
    EXPECT_TRUE(e[i].Info().RendererIdentity().Equals(RendererIdentity{2, "id", "R"}));
  }
  EXPECT_EQ(e[3].Info().ComponentType().Name, "y");
  EXPECT_EQ(e[3].Info().AssociatedContent().size(), 3u);
  // Recording again adds nothing: the entries are there already.
  emitPendingRendererOutputSpec(s, spec, 2, "id", "R");
  EXPECT_EQ(s.Manifest().Entries().size(), 4u);
  // Another identity is another renderer's output.
  emitPendingRendererOutputSpec(s, OutputSpec{{Port("one", "y")}}, 3, "id", "R");
  EXPECT_EQ(s.Manifest().Entries().size(), 5u);
}

}  // namespace
}  // namespace lumetra::render
