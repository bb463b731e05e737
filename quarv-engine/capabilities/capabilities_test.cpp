/*
 * Pins down, largely through tables of inputs and expected error texts, how capability documents
 * are read and refused. Small helpers build well-formed JSON for the two CPU counter families; a
 * row changes some part of it, a parser reads it, and the resulting error is compared as text.
 * Later tests carry decoded values further: reading their bindings, deriving incomplete values,
 * checking a set of discovered native counters and serialising outcomes. Messages that go through
 * ErrText are compared in full, so rewording one in the engine means changing it here too. The
 * tests build their own inputs and need no particular order.
 */
#include "quarv-engine/capabilities/capabilities.h"

#include <gtest/gtest.h>

namespace lumetra::capabilities {
namespace {

// Wraps a payload in the outer record of the logical family. Nothing is checked here, so a test
// can pass a state that does not fit the payload and leave the refusal to the parser.
JSON Logical(const std::string& state, JSON payload) {
  return JSON{{"componentType", {{"name", kCPUCounterType}, {"version", "1.0"}}}, {"state", state}, {"payload", payload}};
}

// The title and units are those of the catalogue entry "counter.cpu_cycles", which the parser
// compares letter for letter. The default has to be an empty array: a default-constructed JSON is
// null, and null bindings are refused as a missing field.
JSON CyclesPayload(JSON bindings = JSON::array()) {
  return JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", bindings}};
}

JSON Native(const std::string& state, JSON payload) {
  return JSON{{"componentType", {{"name", kNativeCPUCounterType}, {"version", "1.0"}}}, {"state", state}, {"payload", payload}};
}

// The defaults belong to the ID "nativecounter.cpu_pmu.11": the prefix, the PMU id, a dot, then
// the event code without its "0x". A test that changes either argument must change the ID to
// match, unless the mismatch is what it tests. Units, category and binding are left out because an
// available native counter is valid without them.
JSON NativePayload(const std::string& pmu = "cpu_pmu", const std::string& code = "0x11") {
  return JSON{{"title", "Instructions"}, {"pmu", {{"id", pmu}, {"name", "CPU PMU"}}}, {"eventCode", code}};
}

// A null Error means success and becomes "", so one string comparison per row covers both the
// accepted and the refused inputs.
std::string ErrText(const Error& e) { return e ? e->Text() : ""; }

TEST(Catalogue, HoldsCpuCyclesAndChecksItsRules) {
  auto defs = Definitions();
  // Adding an entry to the catalogue means raising this count.
  ASSERT_EQ(defs.size(), 1u);
  auto d = LookupDefinition("counter.cpu_cycles");
  // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Title, "CPU Cycles");
  EXPECT_EQ(d->Units, "cycles");
  defs.clear();
  EXPECT_TRUE(LookupDefinition("counter.cpu_cycles").has_value());  // the copy was cleared

  // Each document breaks one rule: no entries at all, an ID starting with "-", a title that is
  // just a space and so counts as empty, a component version other than 1.0, and a member the
  // definition does not know.
  struct Case {
    std::string doc, err;
  } cases[] = {
      {"{}", "capability catalogue must not be empty"},
      {R"({"-x":{"componentType":{"name":"tool_capabilities/cpu_counter","version":"1.0"},"title":"T","units":"u"}})",
       "capability \"-x\" requires a valid ID, title and units"},
      {R"({"x":{"componentType":{"name":"tool_capabilities/cpu_counter","version":"1.0"},"title":" ","units":"u"}})",
       "capability \"x\" requires a valid ID, title and units"},
      {R"({"x":{"componentType":{"name":"tool_capabilities/cpu_counter","version":"2.0"},"title":"T","units":"u"}})",
       "capability \"x\" has an unsupported component type/version"},
      {R"({"x":{"componentType":{"name":"tool_capabilities/cpu_counter","version":"1.0"},"title":"T","units":"u","extra":1}})",
       "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(detail::LoadDefinitions(c.doc).error()), c.err) << c.doc;
}

TEST(CPUCounterValues, Table) {
  // The outcome flag selects the rules, so the same JSON can pass one way and fail the other:
  // "collected" with binding s1 is valid as an outcome but refused as discovery, and "incomplete"
  // behaves likewise. The reason must also suit the state: "unavailable" accepts "not_supported",
  // but not "record_failed", even as an outcome. The payload's presence check wants the exact key,
  // so "Title" leaves "title" missing. An optional member such as the reason may be absent, but
  // not null.
  struct Case {
    std::string name;
    JSON raw;
    bool outcome;
    std::string err;  // "" = valid
  } cases[] = {
      {"available discovery", Logical("available", CyclesPayload()), false, ""},
      {"collected without binding", Logical("collected", CyclesPayload()), true,
       "invalid CPU capability state or payload: \"collected\""},
      {"collected as discovery", Logical("collected", CyclesPayload(JSON::array({{{"seriesCapabilityId", "s1"}}}))), false,
       "invalid CPU capability state or payload: \"collected\""},
      {"collected outcome", Logical("collected", CyclesPayload(JSON::array({{{"seriesCapabilityId", "s1"}}}))), true, ""},
      {"no bindings", Logical("available", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}}), false,
       "missing or null field \"bindings\""},
      {"null bindings", Logical("available", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", nullptr}}), false,
       "missing or null field \"bindings\""},
      {"null reason", Logical("available", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}, {"reason", nullptr}}),
       false, "missing or null field \"reason\""},
      {"Title key", Logical("available", JSON{{"Title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}}), false,
       "missing or null field \"title\""},
      {"wrong title", Logical("available", JSON{{"title", "CPU cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}}), false,
       "capability \"counter.cpu_cycles\" requires title \"CPU Cycles\", units \"cycles\" and bindings"},
      {"duplicate binding",
       Logical("collected", CyclesPayload(JSON::array({{{"seriesCapabilityId", "s1"}}, {{"seriesCapabilityId", "s1"}}}))), true,
       "invalid or duplicate series binding \"s1\""},
      {"unavailable not_supported", Logical("unavailable", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}, {"reason", "not_supported"}}),
       false, ""},
      {"unavailable record_failed", Logical("unavailable", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}, {"reason", "record_failed"}}),
       true, "invalid CPU capability state or payload: \"unavailable\""},
      {"incomplete discovery", Logical("incomplete", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}, {"reason", "output_unverified"}}),
       false, "invalid CPU capability state or payload: \"incomplete\""},
      {"incomplete outcome", Logical("incomplete", JSON{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", JSON::array()}, {"reason", "output_unverified"}}),
       true, ""},
      {"unknown top key", [] { JSON j = Logical("available", CyclesPayload()); j["extra"] = 1; return j; }(), false,
       "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    // The ID stays fixed for the whole table, so title and units are measured against the same
    // catalogue entry.
    auto [v, err] = ParseCPUCounterValue("counter.cpu_cycles", c.raw, c.outcome);
    EXPECT_EQ(ErrText(err), c.err) << c.name;
  }
  // The value itself is valid, as the first row of the table shows, so the refusal can come from
  // nothing but the ID that is not in the catalogue.
  EXPECT_EQ(ErrText(ParseCPUCounterValue("counter.other", Logical("available", CyclesPayload()), false).second),
            "unsupported CPU capability \"counter.other\" or component type/version");
}

TEST(NativeCPUCounterValues, Table) {
  // The event code must be "0x" in lower case, then lower-case hex digits without a leading zero;
  // "0x0" is the one code that may start with zero. Rows with a bad code carry an ID ending in the
  // same digits, so the code is at fault and not a mismatch. In "wrong id", code 0x11 calls for an
  // ID ending in ".11" and ".12" is given. In "upper pmu" the expected and given IDs are equal,
  // yet the upper-case PMU is still refused. Text made of spaces counts as empty, also in optional
  // members.
  struct Case {
    std::string name, id;
    JSON raw;
    bool outcome;
    std::string err;
  } cases[] = {
      {"valid", "nativecounter.cpu_pmu.11", Native("available", NativePayload()), false, ""},
      {"zero code", "nativecounter.cpu_pmu.0", Native("available", NativePayload("cpu_pmu", "0x0")), false, ""},
      {"leading zero", "nativecounter.cpu_pmu.00", Native("available", NativePayload("cpu_pmu", "0x00")), false,
       "native CPU counter \"nativecounter.cpu_pmu.00\" requires a canonical hexadecimal eventCode"},
      {"upper X", "nativecounter.cpu_pmu.1b", Native("available", NativePayload("cpu_pmu", "0X1b")), false,
       "native CPU counter \"nativecounter.cpu_pmu.1b\" requires a canonical hexadecimal eventCode"},
      {"upper digits", "nativecounter.cpu_pmu.1B", Native("available", NativePayload("cpu_pmu", "0x1B")), false,
       "native CPU counter \"nativecounter.cpu_pmu.1B\" requires a canonical hexadecimal eventCode"},
      {"no prefix", "nativecounter.cpu_pmu.1b", Native("available", NativePayload("cpu_pmu", "1b")), false,
       "native CPU counter \"nativecounter.cpu_pmu.1b\" requires a canonical hexadecimal eventCode"},
      {"upper pmu", "nativecounter.CPU.11", Native("available", NativePayload("CPU", "0x11")), false,
       "invalid native CPU counter capability ID \"nativecounter.CPU.11\": expected \"nativecounter.CPU.11\" from PMU and eventCode"},
      {"wrong id", "nativecounter.cpu_pmu.12", Native("available", NativePayload()), false,
       "invalid native CPU counter capability ID \"nativecounter.cpu_pmu.12\": expected \"nativecounter.cpu_pmu.11\" from PMU and eventCode"},
      {"blank description", "nativecounter.cpu_pmu.11",
       Native("available", [] { JSON p = NativePayload(); p["description"] = "  "; return p; }()), false,
       "native CPU counter \"nativecounter.cpu_pmu.11\" requires non-empty description when present"},
      {"blank pmu name", "nativecounter.cpu_pmu.11",
       Native("available", [] { JSON p = NativePayload(); p["pmu"]["name"] = " "; return p; }()), false,
       "native CPU counter \"nativecounter.cpu_pmu.11\" requires non-empty pmu.name"},
      {"collected with binding", "nativecounter.cpu_pmu.11",
       Native("collected", [] { JSON p = NativePayload(); p["binding"] = {{"seriesCapabilityId", "s"}}; return p; }()), true, ""},
      {"bad binding", "nativecounter.cpu_pmu.11",
       Native("collected", [] { JSON p = NativePayload(); p["binding"] = {{"seriesCapabilityId", "-s"}}; return p; }()), true,
       "native CPU counter \"nativecounter.cpu_pmu.11\" has invalid series binding \"-s\""},
      {"wrong type", "nativecounter.cpu_pmu.11",
       [] { JSON j = Native("available", NativePayload()); j["componentType"]["version"] = "2.0"; return j; }(), false,
       "unsupported native CPU counter component type/version for \"nativecounter.cpu_pmu.11\""},
      {"unknown payload key", "nativecounter.cpu_pmu.11",
       Native("available", [] { JSON p = NativePayload(); p["bogus"] = "x"; return p; }()), false, "json: unknown field \"bogus\""},
  };
  for (const auto& c : cases) {
    // Unlike the logical family, no catalogue entry is involved: the ID is checked against the PMU
    // id and event code in the payload.
    auto [v, err] = ParseNativeCPUCounterValue(c.id, c.raw, c.outcome);
    EXPECT_EQ(ErrText(err), c.err) << c.name;
  }
}

TEST(CapabilityValues, DispatchAndBindings) {
  // Two different series on one counter are allowed; it is a repeated one that the parser refuses.
  JSON collected = Logical("collected", CyclesPayload(JSON::array({{{"seriesCapabilityId", "s1"}}, {{"seriesCapabilityId", "s2"}}})));
  auto [v, err] = ParseCPUCounterCapabilityValue("counter.cpu_cycles", collected, true);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  auto b = v.Bindings();
  ASSERT_EQ(b.size(), 2u);
  // The order of the bindings in the payload is kept.
  EXPECT_EQ(b[0].SeriesCapabilityID, "s1");
  EXPECT_EQ(b[1].SeriesCapabilityID, "s2");

  // A native counter holds a single "binding" object where the logical one holds a "bindings"
  // list. Bindings() hides the difference, so callers need not know the family.
  JSON native = Native("collected", [] { JSON p = NativePayload(); p["binding"] = {{"seriesCapabilityId", "n"}}; return p; }());
  auto [nv, nerr] = ParseCPUCounterCapabilityValue("nativecounter.cpu_pmu.11", native, true);
  ASSERT_EQ(nerr, nullptr) << ErrText(nerr);
  ASSERT_EQ(nv.Bindings().size(), 1u);
  EXPECT_EQ(nv.Bindings()[0].SeriesCapabilityID, "n");

  // The type name alone chooses the family, and it is looked at before the ID: "x" is no catalogue
  // ID either, but the error reported is the one about the type.
  JSON other = collected;
  other["componentType"]["name"] = "tool_capabilities/counter";
  EXPECT_EQ(ErrText(ParseCPUCounterCapabilityValue("x", other, true).second),
            "unsupported counter component type \"tool_capabilities/counter\"");
  // The strict reading of the family parser must also hold through the dispatcher, so an unknown
  // outer member is refused and not dropped.
  JSON extra = collected;
  extra["x"] = 1;
  EXPECT_EQ(ErrText(ParseCPUCounterCapabilityValue("counter.cpu_cycles", extra, true).second), "json: unknown field \"x\"");
}

TEST(CounterSeries, Table) {
  // Shared by the rows in which series_id is present but is not an acceptable number.
  const std::string must = "CPU binding series_id must be a non-negative safe integer";
  // What counts is the numeric value, not how it is stored: 3.0 passes as 3, while 3.5, -1 and the
  // text "3" fail. The upper limit is 2^53-1, so 9007199254740991 passes and 9007199254740992
  // fails; beyond it a double can no longer tell neighbouring integers apart. An absent or null
  // member gets the broader message about the reference, as do a wrong state and a wrong version.
  struct Case {
    JSON payload;
    std::string state, version, err;
  } cases[] = {
      {{{"key_type", 0}, {"series_id", 3}}, "collected", "1.0", ""},
      {{{"key_type", 0}, {"series_id", 3.0}}, "collected", "1.0", ""},
      {{{"key_type", 0}, {"series_id", 3.5}}, "collected", "1.0", must},
      {{{"key_type", 0}, {"series_id", -1}}, "collected", "1.0", must},
      {{{"key_type", 0}, {"series_id", 9007199254740991ULL}}, "collected", "1.0", ""},
      {{{"key_type", 0}, {"series_id", 9007199254740992ULL}}, "collected", "1.0", must},
      {{{"key_type", 0}, {"series_id", "3"}}, "collected", "1.0", must},
      {{{"key_type", -2}, {"series_id", 3}}, "collected", "1.0", "CPU binding key_type must be a non-negative safe integer"},
      {{{"series_id", 3}}, "collected", "1.0", "CPU binding must reference a collected counter version 1.0 with key_type and series_id"},
      {{{"key_type", 0}, {"series_id", nullptr}}, "collected", "1.0",
       "CPU binding must reference a collected counter version 1.0 with key_type and series_id"},
      {{{"key_type", 0}, {"series_id", 3}}, "available", "1.0",
       "CPU binding must reference a collected counter version 1.0 with key_type and series_id"},
      {{{"key_type", 0}, {"series_id", 3}}, "collected", "2.0",
       "CPU binding must reference a collected counter version 1.0 with key_type and series_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(ValidateCPUCounterSeries(kCounterSeriesType, c.version, c.state, c.payload)), c.err) << c.payload.dump();
  }
}


TEST(CapabilityRequests, CanonicalFormAndRefusals) {
  // Repeats within one list are dropped and the first occurrence keeps its place, without sorting:
  // b, a, b becomes b, a. The same ID in both lists is an error, since it cannot be both a must
  // and a may. IDs are checked for their form and not looked up in the catalogue, which is why "a"
  // and "b" pass. Refused rows leave the expected lists empty because these are not compared.
  struct Case {
    JSON raw;
    std::vector<std::string> required, optional;
    std::string err;
  } cases[] = {
      {JSON::parse(R"({"required":["counter.cpu_cycles","counter.cpu_cycles"],"optional":[]})"), {"counter.cpu_cycles"}, {}, ""},
      {JSON::parse(R"({"required":["b","a","b"],"optional":["c","c","d"]})"), {"b", "a"}, {"c", "d"}, ""},
      {JSON::parse(R"({"required":[],"optional":[]})"), {}, {}, ""},
      {JSON::parse(R"({"required":["a"],"optional":["a"]})"), {}, {}, "capability \"a\" is both required and optional"},
      {JSON::parse(R"({"required":["x"],"optional":["y","x"]})"), {}, {}, "capability \"x\" is both required and optional"},
      {JSON::parse(R"({"required":[]})"), {}, {}, "missing or null field \"optional\""},
      {JSON::parse(R"({"required":null,"optional":[]})"), {}, {}, "missing or null field \"required\""},
      {JSON::parse(R"({"required":[],"optional":[],"k":1})"), {}, {}, "unknown field \"k\""},
      {JSON::parse(R"({"required":["a b"],"optional":[]})"), {}, {}, "invalid capability ID \"a b\""},
      {JSON::parse(R"({"required":[""],"optional":[]})"), {}, {}, "invalid capability ID \"\""},
  };
  for (const auto& c : cases) {
    auto r = ParseCapabilityRequest(c.raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.raw.dump();
      EXPECT_EQ(r.error()->Text(), c.err) << c.raw.dump();
      // A refused request holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.raw.dump() << ": " << r.error()->Text();
    EXPECT_EQ(r->Required, c.required);
    EXPECT_EQ(r->Optional, c.optional);
    // Running a canonical request through again gives it back unchanged.
    auto again = ParseCapabilityRequest(r->ToJSON());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
    // Equal structs could still be written differently; comparing the text also covers the order
    // of members and list entries.
    EXPECT_EQ(r->ToJSON().dump(), again->ToJSON().dump());
  }
  // Members must be lists of text.
  EXPECT_FALSE(ParseCapabilityRequest(JSON::parse(R"({"required":[1],"optional":[]})")).ok());
  // A lone string is not taken as a list of one.
  EXPECT_FALSE(ParseCapabilityRequest(JSON::parse(R"({"required":"a","optional":[]})")).ok());
  EXPECT_FALSE(ParseCapabilityRequest(JSON::parse(R"([])")).ok());
}

TEST(NativeDiscovery, InconsistentPMUNamesAreReportedTheSameWayEveryTime) {
  // Uses EXPECT because a fatal ASSERT returns without a value, which does not compile in a lambda
  // that returns one.
  auto parse = [](const std::string& id, JSON payload) {
    auto [v, err] = ParseNativeCPUCounterValue(id, Native("available", payload), false);
    EXPECT_EQ(err, nullptr) << ErrText(err);
    return v;
  };
  // Same PMU id as the default payload but another name, which makes the two counters contradict
  // each other once they are in one set. Each is valid on its own, so parsing accepts both.
  JSON other = NativePayload("cpu_pmu", "0x8");
  other["pmu"]["name"] = "Another name";
  // The map sorts IDs as text, so ".11" comes before ".8". The order of checking therefore does
  // not depend on the order of insertion.
  std::map<std::string, NativeCPUCounterValue> values{
      {"nativecounter.cpu_pmu.11", parse("nativecounter.cpu_pmu.11", NativePayload())},
      {"nativecounter.cpu_pmu.8", parse("nativecounter.cpu_pmu.8", other)},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ErrText(ValidateNativeCPUCounterDiscovery(values)), "inconsistent PMU metadata for \"cpu_pmu\"");
  }
  // Same names on one PMU, and different PMUs, are fine.
  values.erase("nativecounter.cpu_pmu.8");
  // Shares its PMU id and name with the counter ending in ".11", so several events on one PMU are
  // shown to be fine.
  values["nativecounter.cpu_pmu.12"] = parse("nativecounter.cpu_pmu.12", NativePayload("cpu_pmu", "0x12"));
  values["nativecounter.other_pmu.1"] = parse("nativecounter.other_pmu.1", [] {
    JSON p = NativePayload("other_pmu", "0x1");
    p["pmu"]["name"] = "Other";
    return p;
  }());
  EXPECT_EQ(ValidateNativeCPUCounterDiscovery(values), nullptr);
  // A value that is no valid discovery value fails with its own error, first
  // in ID order.
  auto collected = values["nativecounter.cpu_pmu.12"];
  // The state is changed on the decoded struct, after the parser accepted it, so the refusal below
  // must come from the check of the set itself.
  collected.State = "collected";
  values["nativecounter.cpu_pmu.12"] = collected;
  EXPECT_EQ(ErrText(ValidateNativeCPUCounterDiscovery(values)),
            "invalid native CPU counter \"nativecounter.cpu_pmu.12\" state or payload: \"collected\"");
}

TEST(CapabilityValueOperations, IncompleteKeepsTheOriginalAndMarshalsSorted) {
  // The members are given unsorted, and ordered JSON keeps them that way. The sorted text expected
  // further down thus has to come from MarshalOutcome.
  JSON raw = Logical("collected", JSON{{"units", "cycles"},
                                       {"title", "CPU Cycles"},
                                       {"bindings", JSON::array({JSON{{"seriesCapabilityId", "series.a"}}})}});
  auto [v, err] = ParseCPUCounterCapabilityValue("counter.cpu_cycles", raw, true);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_TRUE(v.SatisfiesRequiredSelection());
  EXPECT_FALSE(v.FailsCollectionRegardlessOfPolicy());

  // Derives a new value: the state becomes "incomplete" and the reason is added, while title,
  // units and bindings are carried over. Keeping the bindings means the series already collected
  // can still be found.
  auto inc = v.Incomplete("reformat_failed");
  EXPECT_EQ(inc.State, "incomplete");
  EXPECT_EQ(inc.Reason(), "reformat_failed");
  EXPECT_EQ(inc.Payload["title"], "CPU Cycles");
  ASSERT_EQ(inc.Bindings().size(), 1u);
  EXPECT_EQ(inc.Bindings()[0].SeriesCapabilityID, "series.a");
  EXPECT_TRUE(inc.FailsCollectionRegardlessOfPolicy());
  EXPECT_FALSE(inc.SatisfiesRequiredSelection());
  // The value it was made from is unchanged.
  EXPECT_EQ(v.State, "collected");
  // Checks the payload as well as the state, because a payload shared between the two values would
  // show the added reason here.
  EXPECT_FALSE(v.Payload.contains("reason"));
  // And it is still a valid outcome.
  auto [back, back_err] = ParseCPUCounterCapabilityValue(
      "counter.cpu_cycles", JSON{{"componentType", {{"name", kCPUCounterType}, {"version", "1.0"}}},
                                 {"state", inc.State},
                                 {"payload", inc.Payload}},
      true);
  // The derived state and reason must satisfy the outcome rules of the parser, bindings included.
  EXPECT_EQ(back_err, nullptr) << ErrText(back_err);

  auto text = v.MarshalOutcome();
  ASSERT_TRUE(text.ok());
  // Keys are sorted at each level, so "payload" precedes "state" and "bindings" precedes "title".
  // The component type is not part of this text.
  EXPECT_EQ(*text,
            R"({"payload":{"bindings":[{"seriesCapabilityId":"series.a"}],"title":"CPU Cycles","units":"cycles"},"state":"collected"})");

  // State and reason count together: "record_failed" fails the collection when the state is
  // "incomplete" but not when it is "unavailable", and "incomplete" with "output_unverified" does
  // not fail it.
  struct Case {
    std::string state, reason;
    bool fails;
  } cases[] = {{"incomplete", "record_failed", true},
               {"incomplete", "output_unverified", false},
               {"unavailable", "record_failed", false},
               {"collected", "", false}};
  for (const auto& c : cases) {
    // Built by hand without a component type or bindings, so the answer has to follow from the
    // state and reason alone.
    CPUCounterCapabilityValue x;
    x.State = c.state;
    // With no reason given the member stays absent, which Reason() reports as "".
    if (!c.reason.empty()) x.Payload["reason"] = c.reason;
    EXPECT_EQ(x.FailsCollectionRegardlessOfPolicy(), c.fails) << c.state << " " << c.reason;
  }
  // A payload that is no object counts as empty.
  CPUCounterCapabilityValue odd;
  odd.State = "available";
  // Setting a member by name on a JSON array throws, so Incomplete has to start from an empty
  // object here. The result then holds nothing but the reason.
  odd.Payload = JSON::array();
  auto odd_inc = odd.Incomplete("record_failed");
  EXPECT_EQ(*odd_inc.MarshalOutcome(), R"({"payload":{"reason":"record_failed"},"state":"incomplete"})");
}

TEST(CatalogueDeathTest, EmptyEmbeddedCatalogueStopsTheProgram) {
  // This style starts the test program afresh for the child process instead of only forking, which
  // avoids trouble with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call runs in a child process, so its exit does not end the test run. The child must exit
  // with status 1, and its error output is searched for the text, which is read as a regular
  // expression.
  EXPECT_EXIT(detail::MustLoadDefinitions("{}"), ::testing::ExitedWithCode(1),
              "invalid embedded capability definitions: capability catalogue must not be empty");
  // Runs in the test process itself: a valid document makes the function return the definitions
  // instead of exiting.
  EXPECT_EQ(detail::MustLoadDefinitions(R"({"c.x":{"componentType":{"name":"tool_capabilities/cpu_counter","version":"1.0"},"title":"T","units":"u"}})").size(), 1u);
}

}  // namespace
}  // namespace lumetra::capabilities
