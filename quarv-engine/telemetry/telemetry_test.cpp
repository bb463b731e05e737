/*
 * Checks the telemetry catalog, the document decoder, the queries on a parsed document and the
 * case folding under them. Most catalog tests build a fresh catalog from generated tables, so no
 * cached document passes from one test to the next; others call the decoder directly on small
 * inline documents. Object identity shows what the cache shares, while value comparison shows that
 * separately parsed documents agree. The process catalog is global state: the test that replaces
 * it must restore the built-in one before it ends.
 */
#include "quarv-engine/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lumetra::telemetry {
namespace {

// An invented document of the documented shape for model `n`.
std::string ModelDoc(int n) {
  // Only the product name depends on `n`, so that field tells which model's document a lookup
  // returned. "$schema", "document", "ignored" and "function" have no matching field in the parsed
  // types and must be skipped without an error.
  return R"({"$schema":"x","document":{"quality":"fixture"},
    "product_configuration":{"product_name":"Test Core )" + std::to_string(n) + R"(","ignored":1},
    "events":{"EV_A":{"code":"0x0001","title":"Event A","description":"Counts A."}},
    "metrics":{"m_a":{"title":"Metric A","formula":"EV_A","description":"About A.","units":"per cycle",
                       "events":["EV_A"],"sample_events":["EV_A"]}},
    "groups":{"function":{},"metrics":{"g":{"title":"G","description":"Group G.","metrics":["m_a"]}}}})";
}

// 13 model documents "Tcore-01" ... "Tcore-13" and 17 generic names
// "Gcore-01" ... "Gcore-17", as the three data tables give them.
std::string ModelsTable(int count = 13) {
  std::string out = "{";
  for (int i = 1; i <= count; ++i) {
    char name[32];
    // Zero padding makes byte order agree with numeric order: "Tcore-09" sorts before "Tcore-13",
    // whereas an unpadded "Tcore-9" would sort after it and become the last name.
    std::snprintf(name, sizeof(name), "Tcore-%02d", i);
    out += std::string(i > 1 ? "," : "") + "\"" + name + "\":" + ModelDoc(i);
  }
  return out + "}";
}
std::string GenericList() {
  std::string out = "[";
  // Counts down so that the list arrives in descending order; a catalog that merely copied it
  // would fail the sorting test.
  for (int i = 17; i >= 1; --i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Gcore-%02d", i);
    out += std::string(i < 17 ? "," : "") + "\"" + name + "\"";
  }
  return out + "]";
}
// The member here is "product_configurations", a plural the decoder doesn't know, so the product
// name stays empty even though the document holds one.
const std::string kGenericDoc =
    R"({"product_configurations":[{"product_name":"x"}],"metrics":{"g_m":{"title":"Generic Metric"}}})";

std::shared_ptr<TelemetryCatalog> Fixture(std::string generic_doc = kGenericDoc) {
  auto c = TelemetryCatalog::FromTables(ModelsTable(), GenericList(), std::move(generic_doc));
  EXPECT_TRUE(c.ok()) << errors::TextOf(c.error());
  return c.ok() ? *c : nullptr;
}

TEST(TelemetryCatalog, SupportedModelsInByteOrderANewListEachCall) {
  auto c = Fixture();
  auto names = c->SupportedCPUModels();
  // 13 models plus 17 generic names. 'G' sorts before 'T' in byte order, so the generic names come
  // first.
  ASSERT_EQ(names.size(), 30u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "Gcore-01");
  EXPECT_EQ(names.back(), "Tcore-13");
  // Emptying the returned list must not touch the catalog, which the next call shows by giving 30
  // names again.
  names.clear();
  EXPECT_EQ(c->SupportedCPUModels().size(), 30u);

  // Without the generic text the generic names are not served.
  auto bare = Fixture("");
  EXPECT_EQ(bare->SupportedCPUModels().size(), 13u);
  auto none = bare->GetTelemetryData("Gcore-05");
  // An unknown model is a successful result holding a null pointer, so callers have to check both
  // levels: first for an error, then for a document.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(bare->SpecificationText("Gcore-05"), std::nullopt);
}

TEST(TelemetryCatalog, LookupIsExact) {
  auto c = Fixture();
  // Near misses: other case, a space for the hyphen, a trailing space, the empty name, and the
  // number just past the 13 models in the table.
  for (const std::string name : {"tcore-01", "TCORE-01", "Tcore 01", "Tcore-01 ", "", "Tcore-14"}) {
    auto got = c->GetTelemetryData(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, nullptr) << name;
    EXPECT_EQ(c->SpecificationText(name), std::nullopt) << name;
  }
  auto doc = c->GetTelemetryData("Tcore-03");
  ASSERT_TRUE(doc.ok());
  ASSERT_NE(*doc, nullptr);
  EXPECT_EQ((*doc)->ProductConfiguration.ProductName, "Test Core 3");
  ASSERT_EQ((*doc)->Metrics.size(), 1u);
  const Metric& m = (*doc)->Metrics.at("m_a");
  EXPECT_EQ(m.Formula, "EV_A");
  EXPECT_EQ(m.Samples, std::vector<std::string>{"EV_A"});
  EXPECT_EQ((*doc)->Events.at("EV_A").Code, "0x0001");
  // The fixture event has no such member, so the field keeps its default.
  EXPECT_FALSE((*doc)->Events.at("EV_A").Common);
  // The text lookup gives the model's own document.
  auto text = c->SpecificationText("Tcore-03");
  ASSERT_TRUE(text.has_value());
  auto reparsed = ParseTelemetryJSON(*text);
  ASSERT_TRUE(reparsed.ok());
  // Compares the contents field by field, which ties the text lookup and the parsed lookup to the
  // same document.
  EXPECT_EQ(*reparsed, **doc);
}

TEST(TelemetryCatalog, GenericNamesShareTheGenericDocumentButNotTheCache) {
  auto c = Fixture();
  auto a = c->GetTelemetryData("Gcore-02");
  auto b = c->GetTelemetryData("Gcore-09");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(*a, nullptr);
  ASSERT_NE(*b, nullptr);
  EXPECT_EQ((*a)->ProductConfiguration.ProductName, "");
  EXPECT_EQ((*a)->Metrics.at("g_m").Title, "Generic Metric");
  // The cache is keyed by model name, not by document text, so two generic names hold two objects
  // with equal contents.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(c->SpecificationText("Gcore-09"), kGenericDoc);
  // The second request gives the identical object.
  auto again = c->GetTelemetryData("Gcore-02");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), a->get());
}

TEST(TelemetryCatalog, ParseFailureIsNotCached) {
  // A document whose metrics are a list: every request parses it again and
  // fails again, since failures are not cached.
  auto c = std::make_shared<TelemetryCatalog>(std::map<std::string, std::string>{{"Bad-1", R"({"metrics":[1]})"}},
                                              std::vector<std::string>{}, "");
  auto first = c->GetTelemetryData("Bad-1");
  ASSERT_FALSE(first.ok());
  auto second = c->GetTelemetryData("Bad-1");
  ASSERT_FALSE(second.ok());
  // A fresh parse reports the same decoder error each time.
  EXPECT_EQ(errors::TextOf(first.error()), errors::TextOf(second.error()));
}

TEST(ParseTelemetryJSON, MembersMatchWithoutCaseAndTypesAreChecked) {
  auto p = ParseTelemetryJSON(
      R"({"PRODUCT_CONFIGURATION":{"Product_Name":"X 1"},"Metrics":{"k":{"TITLE":"T","Events":["E"]}},"extra":[1]})");
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  EXPECT_EQ(p->ProductConfiguration.ProductName, "X 1");
  EXPECT_EQ(p->Metrics.at("k").Title, "T");
  EXPECT_EQ(p->Metrics.at("k").Events, std::vector<std::string>{"E"});
  // In turn: a list where an object belongs, a number as event code, a string where a group needs
  // its metric list, a document cut short, and a top level that isn't an object.
  for (const std::string bad : {R"({"metrics":[]})", R"({"events":{"E":{"code":17}}})",
                                R"({"groups":{"metrics":{"g":{"metrics":"m"}}}})", "{", "[]"}) {
    EXPECT_FALSE(ParseTelemetryJSON(bad).ok()) << bad;
  }
}

TEST(Payload, FindMetricByName) {
  // "b_fe" is written before "a_fe" on purpose: the result must follow identifier order, not
  // document order.
  auto p = ParseTelemetryJSON(R"({"metrics":{
      "b_fe":{"title":" Frontend Bound "},
      "a_fe":{"title":"FRONTEND BOUND"},
      "c":{"title":"straße ÄRGER"}}})");
  ASSERT_TRUE(p.ok());
  // Two titles match: the lowest identifier wins, on every run.
  auto [id, m, found] = p->FindMetricByName("frontend bound");
  EXPECT_TRUE(found);
  EXPECT_EQ(id, "a_fe");
  EXPECT_EQ(m.Title, "FRONTEND BOUND");
  // Only the stored title is trimmed. A space at either end of the argument stays in the
  // comparison and prevents the match, even though the title of "b_fe" has such spaces itself.
  EXPECT_FALSE(std::get<2>(p->FindMetricByName(" Frontend Bound")));
  EXPECT_FALSE(std::get<2>(p->FindMetricByName("Frontend Bound ")));
  EXPECT_EQ(std::get<0>(p->FindMetricByName("STRASSE ärger")), "");  // ß has no simple fold to "ss"
  EXPECT_EQ(std::get<0>(p->FindMetricByName("STRAßE ärger")), "c");
  EXPECT_EQ(std::get<0>(p->FindMetricByName("straße ärger")), "c");
  auto [none_id, none_m, none_found] = p->FindMetricByName("Backend Bound");
  EXPECT_FALSE(none_found);
  EXPECT_EQ(none_id, "");
  EXPECT_EQ(none_m, Metric{});

  // The earlier match came from "a_fe", whose title has no outer spaces, so it proves nothing
  // about trimming; here the only candidate needs it.
  auto only = ParseTelemetryJSON(R"({"metrics":{"fe":{"title":" Frontend Bound "}}})");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(std::get<0>(only->FindMetricByName("frontend bound")), "fe");
}

TEST(Payload, Groups) {
  // "m1" stands twice in "z_group", yet that group may be reported only once, and "M1" in "other"
  // must not count as "m1".
  auto p = ParseTelemetryJSON(R"({"groups":{"metrics":{
      "z_group":{"description":"Zed.","metrics":["m1","m1","m2"]},
      "a_group":{"description":"Ay.","metrics":["m1"]},
      "other":{"metrics":["M1"]}}}})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->GetGroupNamesByMetricID("m1"), (std::vector<std::string>{"a_group", "z_group"}));
  EXPECT_EQ(p->GetGroupNamesByMetricID("m2"), (std::vector<std::string>{"z_group"}));
  EXPECT_TRUE(p->GetGroupNamesByMetricID("m3").empty());
  EXPECT_EQ(p->GetGroupDescriptionByName("a_group"), (std::pair<std::string, bool>{"Ay.", true}));
  // A group without a description is still found: the flag, not the empty text, tells it from an
  // unknown group.
  EXPECT_EQ(p->GetGroupDescriptionByName("other"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(p->GetGroupDescriptionByName("A_group"), (std::pair<std::string, bool>{"", false}));
}

TEST(TelemetryCatalog, RacingFirstRequests) {
  auto c = Fixture();
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::shared_ptr<const Payload>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Odd slots ask for the table model and even ones for a generic name, so each name has four
      // first requests competing.
      auto d = c->GetTelemetryData(i % 2 ? "Tcore-07" : "Gcore-11");
      if (d.ok()) got[i] = *d;
    });
  // All threads must have finished before the slots are read.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NE(got[i], nullptr);
    // Slots 0 and 1 stand for the two names. Contents are compared rather than pointers, because
    // racing requests may each have parsed their own object.
    EXPECT_EQ(*got[i], *got[i % 2]);
  }
  // Once settled, every caller gets the one cached object.
  auto settled = c->GetTelemetryData("Tcore-07");
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->get(), c->GetTelemetryData("Tcore-07")->get());
}

TEST(TelemetryCatalog, BadTables) {
  struct Case {
    std::string models, generic;
  };
  // In turn: a model table that is a list, a model whose document is a string, a generic table
  // that is an object, a generic name that is a number, one name in both tables, and JSON cut
  // short. The generic text passed below is "{}", which is not empty, so the generic names are in
  // use when the duplicate is judged.
  for (const auto& c : std::vector<Case>{{"[]", "[]"},
                                         {R"({"A-1":"text"})", "[]"},
                                         {"{}", "{}"},
                                         {"{}", "[1]"},
                                         {R"({"A-1":{}})", R"(["A-1"])"},
                                         {"{", "[]"}}) {
    EXPECT_FALSE(TelemetryCatalog::FromTables(c.models, c.generic, "{}").ok()) << c.models << " " << c.generic;
  }
}

TEST(ProcessCatalog, ShippedTablesAreEmptyAndInstallingReplacesThem) {
  EXPECT_TRUE(BuiltinCatalog()->SupportedCPUModels().empty());
  EXPECT_TRUE(SupportedCPUModels().empty());
  auto none = GetTelemetryData("anything");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // Taken before the replacement to show that installing a catalog leaves earlier references valid
  // and still pointing at the old one.
  const TelemetryCatalog& before = ProcessCatalog();
  InstallProcessCatalog(Fixture());
  EXPECT_EQ(SupportedCPUModels().size(), 30u);
  auto doc = GetTelemetryData("Tcore-01");
  ASSERT_TRUE(doc.ok());
  ASSERT_NE(*doc, nullptr);
  // A reference taken before stays usable.
  EXPECT_TRUE(before.SupportedCPUModels().empty());
  // Installing null brings the built-in catalog back, and the tests that expect empty tables
  // depend on this.
  InstallProcessCatalog(nullptr);
  EXPECT_TRUE(SupportedCPUModels().empty());
}

}  // namespace
}  // namespace lumetra::telemetry

namespace lumetra::telemetry {
namespace {

TEST(EqualFold, LettersOfSeveralAlphabets) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Several pairs rule out shortcuts. "Ÿ" and "ÿ" are not a fixed distance of 32 apart, both small
  // sigmas equal the capital, and the Kelvin sign takes three bytes against one for "k", so
  // unequal lengths don't prove unequal texts. "\xFF" and "\xFE" would wrongly match if invalid
  // bytes were all replaced by one substitute character. The overlong "\xC1\x81" would decode to
  // (1 << 6) | 1 = 0x41, 'A', and so match "a".
  for (const auto& c : std::vector<Case>{{"ÀÉÎ", "àéî", true},
                                         {"Ÿ", "ÿ", true},
                                         {"ĀĹŽ", "āĺž", true},
                                         {"ΣΑΣ", "σας", true},
                                         {"ПРИВЕТ Ё", "привет ё", true},
                                         {"\xE2\x84\xAA", "k", true},  // Kelvin sign
                                         {"ß", "ss", false},
                                         {"a", "ab", false},
                                         {"\xFF", "\xFE", false},
                                         {"\xFF", "\xFF", true},
                                         // Forms that are not UTF-8 are their bytes, never
                                         // the character they would spell.
                                         {"\xC1\x81", "a", false},          // overlong 'A'
                                         {"\xE0\x81\x81", "A", false},
                                         {"\xC1\x81", "\xC1\x81", true},
                                         {"\xED\xA0\x80", "\xED\xA0\x81", false},  // surrogates
                                         {"\xC3", "\xC3", true},            // cut short
                                         {"", "", true}})
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace lumetra::telemetry

namespace lumetra::telemetry {
namespace {

TEST(TelemetryCatalog, FromDirectory) {
  // The process id keeps the directories of test runs going on at the same time apart.
  const std::string dir = ::testing::TempDir() + "telemetry-tables-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before a catalog reads it.
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
  write("models.json", R"({"Dir-1":{"product_configuration":{"product_name":"D 1"}}})");
  write("generic-models.json", R"(["Dir-G"])");
  // Loaded before the generic document exists: that is no error, but "Dir-G" isn't served until
  // the file is there.
  auto without_generic = TelemetryCatalog::FromDirectory(dir);
  ASSERT_TRUE(without_generic.ok()) << errors::TextOf(without_generic.error());
  EXPECT_EQ((*without_generic)->SupportedCPUModels(), std::vector<std::string>{"Dir-1"});
  write("generic-calveth.json", R"({"metrics":{}})");
  auto with_generic = TelemetryCatalog::FromDirectory(dir);
  ASSERT_TRUE(with_generic.ok());
  // '1' (0x31) sorts before 'G' (0x47).
  EXPECT_EQ((*with_generic)->SupportedCPUModels(), (std::vector<std::string>{"Dir-1", "Dir-G"}));
  // Unlike the generic document, the model table is required.
  std::filesystem::remove(dir + "/models.json");
  EXPECT_FALSE(TelemetryCatalog::FromDirectory(dir).ok());
  std::filesystem::remove_all(dir);
  // The shipped tables have this layout too.
  auto shipped =
      TelemetryCatalog::FromDirectory(std::string(LUMETRA_SOURCE_DIR) + "/quarv-engine/telemetry/data/public");
  ASSERT_TRUE(shipped.ok()) << errors::TextOf(shipped.error());
  EXPECT_TRUE((*shipped)->SupportedCPUModels().empty());
}

}  // namespace
}  // namespace lumetra::telemetry
