// The measurement catalogue, specifications made from profiler column
// names (with and without a telemetry document), and the order and group
// operations over a real session's measurement reference catalogue.
#include "quarv-engine/renderimpls/measurements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using ::testing::ElementsAre;
using Tags = std::vector<std::string>;
using Aliases = std::map<std::string, std::string>;

// A fixture that fails to parse is recorded as a non-fatal failure and an empty Payload is
// returned, so the calling test runs on; mismatches after that message usually follow from the
// broken JSON.
telemetry::Payload Doc(const std::string& json) {
  auto p = telemetry::ParseTelemetryJSON(json);
  EXPECT_TRUE(p.ok()) << errors::TextOf(p.error());
  return p.ok() ? *p : telemetry::Payload{};
}

// One metric " frontend bound " under K in group G, with a described and an
// undescribed event.
const std::string kFrontendDoc = R"({
  "product_configuration":{"product_name":"Fixture Core"},
  "events":{"STALL_FE":{"title":"Frontend stall","description":"Slots with no operation delivered."}},
  "metrics":{"K":{"title":" frontend bound ","formula":"STALL_FE / SLOTS","description":"Share of stalled slots.",
                  "units":"percent of slots","events":["STALL_FE","SLOTS"]}},
  "groups":{"metrics":{"G":{"description":"Topdown level 1.","metrics":["K"]}}}})";

// The title's own blanks are kept, which is why two spaces stand before the bracket: " frontend
// bound " is followed by " [percent of slots]". An event with a title and a description takes two
// lines, and one that is missing from "events", like SLOTS, is listed by its bare key. The text
// ends without a line break.
const std::string kFrontendDescription =
    " frontend bound  [percent of slots]\n\nShare of stalled slots.\n\n    STALL_FE / SLOTS\n\n"
    "Composed of the following events:\n"
    "  - STALL_FE: Frontend stall\n      Slots with no operation delivered.\n"
    "  - SLOTS";

TEST(MeasurementCatalog, EntriesAndOrder) {
  const auto& catalog = measurementCatalog();
  ASSERT_EQ(catalog.size(), 113u);
  // A set drops repeats, so its size matching the entry count below proves that identifiers are
  // unique. Names get no such check, because some of them do repeat.
  std::set<std::string> ids;
  for (const auto& e : catalog) {
    ids.insert(e.Spec.Identifier);
    EXPECT_EQ(e.Spec.Name, e.Name);
    EXPECT_EQ(e.Spec.ShortDescription, e.ShortDescription);
    EXPECT_FALSE(e.ShortDescription.empty()) << e.Name;
    // One sentence: a single full stop, at the end.
    EXPECT_TRUE(e.ShortDescription.ends_with(".")) << e.Name;
    // The search is for a stop followed by a blank, so a point inside a number or an identifier
    // would not count as a second sentence.
    EXPECT_EQ(e.ShortDescription.find(". "), std::string::npos) << e.Name;
    // These fields stay empty in the catalogue because tags, groups and the long description
    // depend on the affiliation and the telemetry document of one look-up and are filled in on its
    // result.
    EXPECT_TRUE(e.Spec.Description.empty() && e.Spec.Tags.empty() && e.Spec.GroupIDs.empty()) << e.Name;
    const auto& id = e.Spec.Identifier;
    // The expected unit follows from the end of the identifier: "samples.percent" must carry
    // "percent", while "instr.ipc" matches no rule and falls through to "count". A new entry whose
    // suffix and unit disagree fails here.
    const std::string units = id.ends_with(".percent") ? "percent" : id.ends_with(".mpki") ? "mpki"
                              : id == "samples.count"  ? "samples"
                                                       : "count";
    EXPECT_EQ(e.Spec.Units, units) << id;
  }
  EXPECT_EQ(ids.size(), 113u);
  // Orders start at 1 and reach the catalogue size, which leaves 0 for an identifier that is not
  // catalogued. An affiliation suffix is not stripped at this level, so "samples.percent.self"
  // gives 0 although "samples.percent" gives 1.
  EXPECT_EQ(catalogBaseOrder("samples.percent"), 1);
  EXPECT_EQ(catalogBaseOrder("stalls.frontend.percent"), 113);
  EXPECT_EQ(catalogBaseOrder("fp.precision.single.percent"), 58);
  EXPECT_EQ(catalogBaseOrder("ops.mix.fp.single.percent"), 82);
  EXPECT_EQ(catalogBaseOrder("samples.percent.self"), 0);
  // Pins the zero-based index that the look-up test uses to read this entry again. Inserting an
  // entry before it shifts the index and the orders above.
  EXPECT_EQ(catalog[25].Name, "Instructions Per Cycle");
}

TEST(MeasurementCatalog, LookupByName) {
  auto [ipc, found] = LookupMeasurementSpec("Instructions Per Cycle", "", nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(ipc.Identifier, "instr.ipc");
  EXPECT_EQ(ipc.Units, "count");
  EXPECT_EQ(ipc.Aliases, (Aliases{{"legacy", "IPC"}}));
  EXPECT_EQ(ipc.ShortDescription, "Average instructions retired per cycle.");

  // Two names occur twice; the earlier entry answers.
  struct Case {
    std::string name, identifier;
  };
  // The first match in catalogue order wins, so moving one of the repeated entries ahead of its
  // namesake would change the identifier that existing column names resolve to.
  const std::vector<Case> cases = {
      {"Single Precision Floating Point Percentage", "fp.precision.single.percent"},
      {"Double Precision Floating Point Percentage", "fp.precision.double.percent"}};
  for (const auto& c : cases) {
    auto [spec, ok] = LookupMeasurementSpec(c.name, "", nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(spec.Identifier, c.identifier);
  }
  // Catalogue names are matched with their exact case. A miss is reported by the flag of the pair
  // here, and by an empty string from FindBestCatalogMatch.
  EXPECT_FALSE(LookupMeasurementSpec("instructions per cycle", "", nullptr).second);
  EXPECT_EQ(FindBestCatalogMatch("instructions per cycle", "self"), "");
  // A look-up works on a copy: the catalogue keeps its empty tags.
  auto [copy, ok] = LookupMeasurementSpec("Instructions Per Cycle", "self", nullptr);
  ASSERT_TRUE(ok);
  // If the look-up handed out shared storage, this write would show up in the catalogue and in
  // every later look-up of the same name.
  copy.Aliases["x"] = "y";
  EXPECT_TRUE(measurementCatalog()[25].Spec.Tags.empty());
  EXPECT_EQ(measurementCatalog()[25].Spec.Aliases, (Aliases{{"legacy", "IPC"}}));
  EXPECT_EQ(measurementCatalog()[25].Spec.Identifier, "instr.ipc");
}

TEST(MeasurementCatalog, SMEMetricNames) {
  EXPECT_EQ(smeMetricIDs().size(), 15u);
  // The table maps display titles to telemetry keys, and several titles may share one key, as
  // these two do.
  EXPECT_EQ(smeMetricIDs().at("SVE Operations Percentage"), "sve_percentage");
  EXPECT_EQ(smeMetricIDs().at("Scalable Vector Operations Percentage"), "sve_percentage");
  // The document's title "SVE Share" resembles neither name looked up, so a hit can come only
  // through the alias table.
  auto doc = Doc(R"({"metrics":{"sve_percentage":{"title":"SVE Share","description":"d"}}})");
  for (const std::string title : {"SVE Operations Percentage", "Scalable Vector Operations Percentage"}) {
    auto [key, m, found] = findKovraMetric(title, doc);
    EXPECT_TRUE(found) << title;
    EXPECT_EQ(key, "sve_percentage");
  }
  // The metric must exist in the document.
  EXPECT_FALSE(std::get<2>(findKovraMetric("Backend SME CPU Bound", doc)));
}

TEST(MeasurementText, UnitsAndTitles) {
  struct Case {
    std::string in, out;
  };
  // Recognised units are found regardless of case and surrounding blanks, and the more specific
  // word wins: "Number_Percent" gives "percent" and "sample_counter" gives "samples", not "count".
  // Anything else comes back untouched, so " ns " keeps its blanks and "Bytes" its capital.
  for (const auto& c : std::vector<Case>{{" Number ", "count"},
                                         {"MPKI", "mpki"},
                                         {"percent", "percent"},
                                         {"Number_Percent", "percent"},
                                         {"sample_counter", "samples"},
                                         {"Bytes", "Bytes"},
                                         {" ns ", " ns "}})
    EXPECT_EQ(normalizeUnit(c.in), c.out) << c.in;
  // The cut is made at the first colon and the rest is trimmed, so later colons stay in the title.
  // Without a colon the whole trimmed text is the title, and a colon at the end leaves an empty
  // one.
  EXPECT_EQ(titleAfterColon(" a : b : c "), "b : c");
  EXPECT_EQ(titleAfterColon("  plain  "), "plain");
  EXPECT_EQ(titleAfterColon("x:"), "");
}

TEST(MeasurementSpecFromName, CatalogueWithoutTelemetry) {
  // For a catalogued name the description and unit passed in are not used: "ignored" and "ns" give
  // way to an empty description and the catalogue's "percent".
  auto s = CreateMeasurementSpecFromName("Frontend Bound", "self", "ignored", "ns", nullptr, "corlith-vavuziz");
  EXPECT_EQ(s.Identifier, "pipeline.topdown.frontend_bound.percent.self");
  EXPECT_EQ(s.Name, "Frontend Bound (self)");
  EXPECT_EQ(s.Units, "percent");
  EXPECT_EQ(s.Description, "");
  // Without a document no telemetry metric can be matched, so even a catalogued measurement is
  // tagged "kind:unknown". The display order depends on this tag.
  EXPECT_EQ(s.Tags, (Tags{"kind:unknown", "affiliation:self"}));
  // The alias name given as the last argument is not recorded for a catalogue hit, unlike for an
  // unknown measurement.
  EXPECT_TRUE(s.Aliases.empty());

  // A prefix such as "Topdown:" is dropped before the catalogue is searched, so both spellings of
  // the name lead to one identifier.
  auto topdown = CreateMeasurementSpecFromName("Topdown: Frontend Bound", "", "", "", nullptr, "a");
  EXPECT_EQ(topdown.Identifier, "pipeline.topdown.frontend_bound.percent");
  auto cycles = CreateMeasurementSpecFromName("Cycles: CPU Cycles", "total", "", "", nullptr, "a");
  EXPECT_EQ(cycles.Identifier, "cycles.cpu.percent.total");
  EXPECT_EQ(cycles.Tags, (Tags{"kind:unknown", "affiliation:total"}));
}

TEST(MeasurementSpecFromName, CatalogueWithTelemetry) {
  const auto doc = Doc(kFrontendDoc);
  // The document's title differs from this name in case and blanks and still matches, so the
  // telemetry comparison is looser than that of the catalogue.
  auto s = CreateMeasurementSpecFromName("Frontend Bound", "self", "ignored", "ns", &doc, "corlith-vavuziz");
  EXPECT_EQ(s.Identifier, "pipeline.topdown.frontend_bound.percent.self");
  // Tags are compared as a list, so their order matters: the telemetry key, the kind, the groups,
  // and the affiliation last.
  EXPECT_EQ(s.Tags, (Tags{"telemetry:K", "kind:metric", "group:G", "affiliation:self"}));
  EXPECT_EQ(s.Aliases, (Aliases{{"telemetry", "K"}}));
  EXPECT_EQ(s.Description, kFrontendDescription);
  // The result is a mixture: the long description comes from the document, while the short one
  // stays the catalogue's and not the document's "Share of stalled slots."
  EXPECT_EQ(s.ShortDescription, "Percentage of slots stalled by frontend supply limits.");

  // Known to the catalogue, not to the document: no telemetry tags, no
  // description, and no "kind:unknown" either.
  auto b = CreateMeasurementSpecFromName("Backend Bound", "", "", "", &doc, "a");
  EXPECT_EQ(b.Identifier, "pipeline.topdown.backend_bound.percent");
  EXPECT_TRUE(b.Tags.empty());
  EXPECT_EQ(b.Description, "");

  // With neither events nor groups the description ends after the formula, with no event heading
  // and no trailing line break.
  const auto bare = Doc(R"({"metrics":{"K":{"title":"Frontend Bound","formula":"F","description":"D","units":"u"}}})");
  EXPECT_EQ(buildMeasurementDescription("x: Frontend Bound", &bare),
            (std::pair<std::string, bool>{"Frontend Bound [u]\n\nD\n\n    F", true}));
  // A metric missing from the document and a missing document give the same answer, an empty text
  // with a false flag, so callers need no null check of their own.
  EXPECT_EQ(buildMeasurementDescription("Backend Bound", &bare), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(buildMeasurementDescription("Frontend Bound", nullptr), (std::pair<std::string, bool>{"", false}));
}

TEST(MeasurementSpecFromName, UnknownMeasurementsAndAffiliations) {
  auto s = CreateMeasurementSpecFromName("My Metric", "total", "D", "ns", nullptr, "A");
  // The identifier is a fixed prefix, the name in lower case with its blank turned into a point,
  // and the affiliation: "My Metric" with "total" becomes "unknown.measurement.my.metric.total".
  EXPECT_EQ(s.Identifier, "unknown.measurement.my.metric.total");
  EXPECT_EQ(s.Name, "My Metric (total)");
  EXPECT_EQ(s.Units, "ns");
  EXPECT_EQ(s.Description, "D");
  // The one description passed in fills both the short and the long field, as there is no
  // catalogue text to use.
  EXPECT_EQ(s.ShortDescription, "D");
  EXPECT_EQ(s.Tags, (Tags{"kind:unknown", "affiliation:total"}));
  // The alias holds the name as it was before the affiliation was added, so the profiler's column
  // can still be found from the specification.
  EXPECT_EQ(s.Aliases, (Aliases{{"A", "My Metric"}}));

  // The unit of an unknown measurement is kept as given.
  EXPECT_EQ(CreateMeasurementSpecFromName("My Metric", "", "", " Number ", nullptr, "A").Units, " Number ");

  struct Case {
    std::string affiliation, suffix;
    Tags tags;
  };
  // Identifier and name take the affiliation exactly as given, blanks and capitals included,
  // whereas the tag is trimmed and put in lower case. Tags exist for "self" and "total" alone:
  // "inclusive" changes the identifier and name but adds none. An empty affiliation adds neither a
  // point nor brackets.
  for (const auto& c : std::vector<Case>{{"Self", ".Self", {"kind:unknown", "affiliation:self"}},
                                         {" TOTAL ", ". TOTAL ", {"kind:unknown", "affiliation:total"}},
                                         {"inclusive", ".inclusive", {"kind:unknown"}},
                                         {"", "", {"kind:unknown"}}}) {
    auto a = CreateMeasurementSpecFromName("Frontend Bound", c.affiliation, "", "", nullptr, "A");
    EXPECT_EQ(a.Identifier, "pipeline.topdown.frontend_bound.percent" + c.suffix) << c.affiliation;
    EXPECT_EQ(a.Name, c.affiliation.empty() ? "Frontend Bound" : "Frontend Bound (" + c.affiliation + ")");
    EXPECT_EQ(a.Tags, c.tags) << c.affiliation;
  }
  // Applying the same affiliation twice adds its tag once.
  render::MeasurementSpec twice;
  // Only the tag is guarded against repetition. The identifier grows with each call, giving
  // ".self.self", so a specification should be affiliated once.
  AffiliateMeasurementSpec(twice, "self");
  AffiliateMeasurementSpec(twice, "self");
  EXPECT_EQ(twice.Tags, (Tags{"affiliation:self"}));
  EXPECT_EQ(twice.Identifier, ".self.self");
}

TEST(MeasurementSpecFromName, CloneSharesNothing) {
  render::MeasurementSpec a;
  a.Tags = {"t"};
  a.Aliases = {{"k", "v"}};
  a.ColumnRefs = {{"tab", "col", std::nullopt}};
  a.GroupIDs = {1};
  // Each container of the clone is changed below and the source is compared afterwards. Derived
  // measurements are built by editing such a clone, so shared storage would corrupt the
  // measurement they start from.
  auto b = cloneMeasurementSpec(a);
  b.Tags.push_back("u");
  b.Aliases["k"] = "w";
  b.ColumnRefs[0].Column = "other";
  b.GroupIDs.push_back(2);
  EXPECT_EQ(a.Tags, Tags{"t"});
  EXPECT_EQ(a.Aliases.at("k"), "v");
  EXPECT_EQ(a.ColumnRefs[0].Column, "col");
  EXPECT_EQ(a.GroupIDs, std::vector<int64_t>{1});
}

// A document of the newest family whose product name is P.
const std::string kKovraDoc = R"({
  "product_configuration":{"product_name":"P"},
  "metrics":{
    "K":{"title":"L1D Cache Miss Ratio","description":"Share of L1D accesses that missed.","units":"percent",
         "formula":"A / B"},
    "Q":{"title":"Widget Stall Ratio","description":"Widget stalls.","units":"percent"},
    "sve_percentage":{"title":"SVE Share","description":"SVE share."},
    "b":{"title":"b","description":"Bee."}},
  "groups":{"metrics":{"G1":{"metrics":["K"]},"G2":{"metrics":["K","Q"]}}}})";

TEST(KovraMeasurementSpec, FromTelemetryMetrics) {
  const auto doc = Doc(kKovraDoc);
  const std::vector<std::string> family = {"P"};

  // "Percentage" in the column name matches "Ratio" in the document's title. The identifier then
  // comes from the catalogue, while the key, both descriptions and the groups come from the
  // document.
  auto s = CreateMeasurementSpecFromName("P:L1D Cache Miss Percentage", "", "", "", &doc, "alias", family);
  EXPECT_EQ(s.Identifier, "cache.data.l1.miss.percent");
  EXPECT_EQ(s.Name, "L1D Cache Miss Percentage");
  // The caller's alias keeps the whole column name with its prefix, although Name has lost it.
  EXPECT_EQ(s.Aliases, (Aliases{{"alias", "P:L1D Cache Miss Percentage"}, {"telemetry", "K"}}));
  EXPECT_EQ(s.ShortDescription, "Share of L1D accesses that missed.");
  EXPECT_EQ(s.Description, "L1D Cache Miss Ratio [percent]\n\nShare of L1D accesses that missed.\n\n    A / B");
  // This path puts the kind before the telemetry key, the reverse of the general path. A metric
  // listed in two groups gets a tag for each.
  EXPECT_EQ(s.Tags, (Tags{"kind:metric", "telemetry:K", "group:G1", "group:G2"}));

  // Blanks around the prefix are tolerated. The metric is in the document but not in the
  // catalogue, so its identifier is "telemetry." plus its key.
  auto unknown = CreateMeasurementSpecFromName(" P : Widget Stall Percentage", "self", "", " Number ", &doc, "alias",
                                               family);
  EXPECT_EQ(unknown.Identifier, "telemetry.Q.self");
  EXPECT_EQ(unknown.Name, "Widget Stall Percentage (self)");
  // The unit passed in is normalised here, so " Number " becomes "count"; an unknown measurement
  // would have kept it as given. The document's "percent" does not replace it.
  EXPECT_EQ(unknown.Units, "count");
  EXPECT_EQ(unknown.Tags, (Tags{"kind:metric", "telemetry:Q", "group:G2", "affiliation:self"}));

  // Another family's model name: not this CPU's, so an unknown measurement.
  for (const std::string name : {"Calveth-x:Frontend Bound", "Olvaris-9: Frontend Bound", "kovra-2:Frontend Bound"}) {
    // "Frontend Bound" is itself catalogued, so it is the prefix alone that turns these names into
    // unknown measurements. A prefix such as "Topdown" would have been skipped instead.
    auto other = CreateMeasurementSpecFromName(name, "", "d", "u", &doc, "alias", family);
    EXPECT_TRUE(other.Identifier.starts_with("unknown.measurement.")) << name << " " << other.Identifier;
    EXPECT_EQ(other.Tags, Tags{"kind:unknown"});
    EXPECT_FALSE(createKovraMeasurementSpec(name, "", "", "alias", doc).second);
  }
  // Not a CPU name before the colon: the title after it.
  auto topdown = createKovraMeasurementSpec("Topdown: Widget Stall Percentage", "", "", "a", doc);
  ASSERT_TRUE(topdown.second);
  // With an empty affiliation the identifier ends at the key.
  EXPECT_EQ(topdown.first.Identifier, "telemetry.Q");
  // An alias-table title without a colon.
  auto sve = createKovraMeasurementSpec("Scalable Vector Operations Percentage", "", "", "a", doc);
  ASSERT_TRUE(sve.second);
  // The document calls this metric "SVE Share", so the title is resolved through the alias table
  // rather than by comparing titles.
  EXPECT_EQ(sve.first.Aliases.at("telemetry"), "sve_percentage");
  EXPECT_EQ(sve.first.Identifier, "telemetry.sve_percentage");
  // A title holding another colon.
  auto ab = createKovraMeasurementSpec("P:a:b", "", "", "a", doc);
  ASSERT_TRUE(ab.second);
  // "P:a:b" resolves to the metric titled "b", so neither "P" nor "a" takes part in the final
  // match.
  EXPECT_EQ(ab.first.Aliases.at("telemetry"), "b");
  // Nothing found: exactly the catalogue look-up of the whole name.
  auto fb = createKovraMeasurementSpec("P:Frontend Bound", "total", "", "a", doc);
  // Whole pairs are compared, so the found flag, tags and aliases must agree as well as the
  // identifier.
  EXPECT_EQ(fb, LookupMeasurementSpec("P:Frontend Bound", "total", &doc));
  EXPECT_EQ(fb.first.Identifier, "pipeline.topdown.frontend_bound.percent.total");

  // Without the family list the same document goes through the catalogue.
  auto plain = CreateMeasurementSpecFromName("P:L1D Cache Miss Percentage", "", "", "", &doc, "alias");
  EXPECT_EQ(plain.Identifier, "cache.data.l1.miss.percent");
  // The identifier is the same on both paths, but here "Percentage" does not match the document's
  // "Ratio", so no telemetry alias is attached.
  EXPECT_TRUE(plain.Aliases.empty());
  EXPECT_TRUE(kovraCoreNames().empty());
}

// ---- order and groups over a real session ----

class MeasurementOrderTest : public testing::RenderFixture {
 protected:
  // The base fixture must be set up before a session can be started. The renderer has an empty
  // schema and no content, as these tests need just the session's measurement store. A failed
  // assertion here keeps the test body from running with a null session_.
  void SetUp() override {
    RenderFixture::SetUp();
    session_ = StartOK({MakeRun({})}, "DummyRenderer", R"({"schema":[],"content":[]})");
    ASSERT_NE(session_, nullptr);
  }
  render::MeasurementsService& Service() { return session_->Reference()->Measurements(); }
  // Stores one specification and returns its id, or -1 after recording a failure. The identifier
  // doubles as the name, so measurements with different identifiers also have different names.
  int64_t Store(const std::string& identifier, const Tags& tags) {
    render::MeasurementSpec s;
    s.Identifier = identifier;
    s.Name = identifier;
    s.Tags = tags;
    auto ids = Service().Upsert(Context::Background(), {s});
    EXPECT_TRUE(ids.ok()) << errors::TextOf(ids.error());
    return ids.ok() && ids->size() == 1 ? ids->front() : -1;
  }
  std::shared_ptr<render::Session> session_;
};

TEST_F(MeasurementOrderTest, DisplayOrder) {
  const int64_t samples = Store("samples.count.self", {"kind:metric", "affiliation:self"});
  const int64_t feTotal = Store("pipeline.topdown.frontend_bound.percent.total", {"kind:metric", "affiliation:total"});
  const int64_t unknown = Store("unknown.measurement.x.self", {"kind:unknown", "affiliation:self"});
  const int64_t feSelf = Store("pipeline.topdown.frontend_bound.percent.self", {"kind:metric", "affiliation:self"});
  // The total is passed ahead of its self partner and "samples" twice. The result pairs self
  // before total whatever the input order, keeps one copy of a repeated id, and puts the unknown
  // measurement last.
  auto order = OrderCorlithMeasurements(*session_, {samples, feTotal, unknown, feSelf, samples});
  ASSERT_TRUE(order.ok()) << errors::TextOf(order.error());
  EXPECT_THAT(*order, ElementsAre(samples, feSelf, feTotal, unknown));

  // Catalogue measurements made without telemetry count as unknown; totals
  // that are not catalogued come last, in input order.
  const int64_t noTelemetry = Store("samples.percent.self", {"kind:unknown", "affiliation:self"});
  const int64_t otherTotal = Store("unknown.measurement.y.total", {"kind:unknown", "affiliation:total"});
  const int64_t ipc = Store("instr.ipc", {});
  // "samples.percent" has catalogue order 1, yet its "kind:unknown" tag moves it behind both known
  // measurements. "instr.ipc" has no tags at all and still counts as known, so it is the tag and
  // not a missing kind that decides. The uncatalogued total goes from first to last.
  auto mixed = OrderCorlithMeasurements(*session_, {otherTotal, noTelemetry, unknown, ipc, feSelf});
  ASSERT_TRUE(mixed.ok());
  EXPECT_THAT(*mixed, ElementsAre(feSelf, ipc, noTelemetry, unknown, otherTotal));

  auto empty = OrderCorlithMeasurements(*session_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An id that is not stored fails the whole call instead of being dropped from the result.
  EXPECT_FALSE(OrderCorlithMeasurements(*session_, {samples, 987654}).ok());
}

TEST_F(MeasurementOrderTest, ComputedPercentages) {
  const int64_t samples = Store("samples.count.self", {"affiliation:self"});
  const int64_t fe = Store("pipeline.topdown.frontend_bound.percent.self", {});
  // Identifier and tag have the shape that the percentage processor gives its results: the base's
  // identifier plus ".percent", and the tag "derived:percent".
  const int64_t derived = Store("samples.count.self.percent", {"derived:percent"});
  const int64_t untagged = Store("samples.count.self.percent.x", {});
  struct Case {
    OrderPriority priority;
    std::vector<int64_t> want;
  };
  // Lower places the percentage directly behind its base and Higher directly in front of it, so
  // {samples, fe} becomes {samples, derived, fe} or {derived, samples, fe}. The rest of the list
  // keeps its order.
  for (const auto& c : std::vector<Case>{{OrderPriority::Lower, {samples, derived, fe}},
                                         {OrderPriority::Higher, {derived, samples, fe}}}) {
    auto got = insertComputedMetricInOrderedList(*session_, {samples, fe}, derived, c.priority);
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    EXPECT_EQ(*got, c.want);
  }
  // A measurement without the derived tag is not inserted. The list comes back unchanged and the
  // call still succeeds, so success alone does not mean that the id was placed.
  auto left = insertComputedMetricInOrderedList(*session_, {samples, fe}, untagged, OrderPriority::Lower);
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(*left, ElementsAre(samples, fe));
  // The same holds when the base is not in the list, since there is then no place to insert next
  // to.
  auto noBase = insertComputedMetricInOrderedList(*session_, {fe}, derived, OrderPriority::Lower);
  ASSERT_TRUE(noBase.ok());
  EXPECT_THAT(*noBase, ElementsAre(fe));
  EXPECT_FALSE(insertComputedMetricInOrderedList(*session_, {samples, 987654}, derived, OrderPriority::Lower).ok());
}

TEST_F(MeasurementOrderTest, TelemetryGroups) {
  // G2 is written before G1 to show that groups come back sorted by name, and the group with a
  // blank name shows that such groups are left out.
  const auto doc = Doc(R"({"metrics":{"K":{"title":"k"},"L":{"title":"l"}},
    "groups":{"metrics":{"G2":{"description":"Second.","metrics":["K","L"]},
                         "G1":{"description":"First.","metrics":["K"]},
                         " ":{"metrics":["K"]}}}})");
  auto groups = CreateGroupSpecsByTelemetryID("K", &doc);
  ASSERT_EQ(groups.size(), 2u);
  // The id is 0 because these groups have not been stored yet.
  EXPECT_EQ(groups[0], (render::MeasurementGroup{0, "G1", "First."}));
  EXPECT_EQ(groups[1], (render::MeasurementGroup{0, "G2", "Second."}));
  EXPECT_TRUE(CreateGroupSpecsByTelemetryID("", &doc).empty());
  EXPECT_TRUE(CreateGroupSpecsByTelemetryID("K", nullptr).empty());

  auto spec = [](const std::string& id, std::optional<std::string> key) {
    render::MeasurementSpec s;
    s.Identifier = id;
    if (key) s.Aliases["telemetry"] = *key;
    return s;
  };
  // Two specifications share the key "K" and one has no telemetry alias, which covers reuse of a
  // group and the case with nothing to link.
  std::vector<render::MeasurementSpec> specs = {spec("a.self", "K"), spec("b", std::nullopt), spec("c", "L"),
                                                spec("d", "K")};
  ASSERT_EQ(UpsertAndLinkTelemetryGroups(specs, &doc, *session_), nullptr);
  auto g1 = Service().LookupGroupByName(Context::Background(), "G1");
  auto g2 = Service().LookupGroupByName(Context::Background(), "G2");
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_THAT(specs[0].GroupIDs, ElementsAre(*g1, *g2));
  EXPECT_TRUE(specs[1].GroupIDs.empty());
  EXPECT_THAT(specs[2].GroupIDs, ElementsAre(*g2));
  // Gets the same ids as the first specification with this key, so a group is stored once and
  // shared.
  EXPECT_THAT(specs[3].GroupIDs, ElementsAre(*g1, *g2));
  auto stored = Service().GetGroupByID(Context::Background(), *g1);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Description, "First.");

  // Without a document nothing changes.
  std::vector<render::MeasurementSpec> untouched = {spec("x", "K")};
  ASSERT_EQ(UpsertAndLinkTelemetryGroups(untouched, nullptr, *session_), nullptr);
  EXPECT_TRUE(untouched[0].GroupIDs.empty());

  // A failing store leaves every specification as it was.
  for (const std::string table : {"ref_measurement_group_links", "ref_measurement_groups"}) {
    Error dropped = session_->Database()->Conn()->Exec(Context::Background(), "DROP TABLE " + table);
    ASSERT_EQ(dropped, nullptr) << errors::TextOf(dropped);
  }
  std::vector<render::MeasurementSpec> failing = {spec("a", "K"), spec("c", "L")};
  // An id set beforehand shows whether a failed call clears or replaces existing links. The copy
  // is taken after this line, so it holds the 42.
  failing[0].GroupIDs = {42};
  const auto before = failing;
  EXPECT_NE(UpsertAndLinkTelemetryGroups(failing, &doc, *session_), nullptr);
  EXPECT_EQ(failing, before);
}

}  // namespace
}  // namespace lumetra::renderimpls
