/*
 * Runs parameter definitions built from script values through extraction and checks either the
 * typed lists that come back or the catalogue failure. Most cases go through Recipe, and those
 * expected to fail through RecipeFailure, which flattens the error into key, metadata and cause so
 * that tables of cases can compare it as plain text. The option converters, the metadata reader
 * and the choice between computed and static options are also called directly, since their results
 * are finer than what extraction reports. The tests share no mutable state and can run in any
 * order.
 */
#include "quarv-engine/parameters/parameters.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarv-engine/parameters/test_helpers.h"

namespace lumetra::parameters {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

semver::SemVer V(int64_t major, int64_t minor, int64_t patch) { return semver::SemVer{major, minor, patch}; }

// Version 1.0.0 is the default because it is the highest at which plain string options pass, so
// tests about other rules can write short option lists. The name "demo" is what failures must then
// carry as their source.
Result<ExtractedParameters> Recipe(std::vector<ParameterDefinition> defs, semver::SemVer v = V(1, 0, 0)) {
  return ExtractRecipeParameters(defs, "demo", v);
}

// Expects extraction to fail and returns the flattened failure. The placeholder check sits here so
// that each case using this helper also proves that its failure can be rendered in full, whatever
// else the case compares.
Failure RecipeFailure(std::vector<ParameterDefinition> defs, semver::SemVer v = V(1, 0, 0)) {
  auto r = Recipe(std::move(defs), v);
  EXPECT_FALSE(r.ok());
  Failure f = Describe(r.error());
  // Every failure fills the placeholders of its catalogue entry.
  EXPECT_EQ(errors::TextOf(message::ValidateMetadataPlaceholders(r.error())), "<nil>") << f.Key;
  return f;
}

// The kind names and their option word in conversion errors.
struct OptionKind {
  // The two words differ because both select kinds share one converter, which says "select" for
  // either, while radio has its own.
  const char* Type;
  const char* Word;
};
const OptionKind kOptionKinds[] = {{"radio", "radio"}, {"single_select", "select"}, {"multi_select", "select"}};

// The version limit is inclusive: 1.0.0 still takes plain strings and 1.0.1, the next patch, does
// not. Each version is tried with all three kinds that have options, since radio and select have
// separate threshold constants that could drift apart.
TEST(ExtractParameters, PlainOptionsOnlyUpToApiVersion100) {
  struct Case {
    semver::SemVer Version;
    bool PlainAllowed;
  };
  // The cases lie on both sides of the limit, with 1.0.0 and 1.0.1 as the closest pair; 1.1.0 and
  // 2.0.0 show that minor and major count as well as patch.
  const Case cases[] = {{V(0, 9, 0), true}, {V(1, 0, 0), true}, {V(1, 0, 1), false}, {V(1, 1, 0), false},
                        {V(2, 0, 0), false}};
  for (const auto& kind : kOptionKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.Type) + " at " + c.Version.String());
      auto plain = Recipe({Def("p", Obj({{"type", kind.Type}, {"options", List({"a", "b"})}}))}, c.Version);
      if (c.PlainAllowed) {
        ASSERT_TRUE(plain.ok()) << errors::TextOf(plain.error());
      } else {
        ASSERT_FALSE(plain.ok());
        Failure f = Describe(plain.error());
        EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
        EXPECT_EQ(MetaOr(f, "paramName"), "p");
        EXPECT_EQ(MetaOr(f, "source"), "demo");
        // The cause names the recipe's own version, not the limit. For radio at 1.0.1 it reads
        // "radio options for recipe api_version 1.0.1 must use option objects".
        EXPECT_EQ(f.Cause, std::string(kind.Word) + " options for recipe api_version " + c.Version.String() +
                               " must use option objects");
      }
      // Option objects are accepted at every version.
      auto objects = Recipe({Def("p", Obj({{"type", kind.Type}, {"options", List({Obj({{"value", "a"}})})}}))},
                            c.Version);
      EXPECT_TRUE(objects.ok()) << errors::TextOf(objects.error());
    }
  }
}

// One list may mix both forms, because tool integrations are extracted as version 1.0.0. The four
// options cover a plain string, an object without a label, one with label and metadata, and one
// whose label has the wrong type.
TEST(ExtractParameters, ToolIntegrationsMixPlainAndObjectOptions) {
  auto r = ExtractToolIntegrationParameters(
      {Def("mode", Obj({{"type", "radio"},
                        {"defaultValue", "fast"},
                        {"options", List({"fast", Obj({{"value", "slow"}, {"description", "Slow mode"}}),
                                          Obj({{"value", "x"}, {"label", "Ex"}, {"metadata", Obj({{"k", "v"}})}}),
                                          Obj({{"value", "y"}, {"label", 7}})})}}))},
      "tool");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  ASSERT_EQ(r->Params.Radio.size(), 1u);
  const auto& p = r->Params.Radio[0];
  EXPECT_EQ(p.DefaultValue, "fast");
  // The values follow the order of the declared list whatever form each option had, so position i
  // here and in OptionItems is the same option.
  EXPECT_EQ(p.Options, (std::vector<std::string>{"fast", "slow", "x", "y"}));
  const std::vector<ParameterOption> want = {
      {"fast", "fast", "", std::nullopt},  // a plain option's label is its value
      {"slow", "", "Slow mode", std::nullopt},
      {"x", "Ex", "", StringMap{{"k", "v"}}},
      {"y", "", "", std::nullopt},  // a label that is no string is left empty
  };
  // Only a plain option gets its value as label. An object without a usable label keeps an empty
  // one, so "slow" is not labelled "slow", and the number 7 as a label is dropped without an
  // error, unlike a bad value or bad metadata.
  EXPECT_EQ(p.OptionItems, want);
  EXPECT_TRUE(r->OptionsFunctions.empty());
}

// These cases use version 1.0.0, where plain strings are allowed; at a higher version the list
// with "a" would be refused for its form before the bad element was reported.
TEST(ExtractParameters, OptionConversionErrors) {
  struct Case {
    const char* Type;
    Value Options;
    std::string Cause;
  };
  // Indexes count from 0 and name the first bad element: in the list "a", true the string passes
  // and the boolean is reported at index 1. A nested list is no option even when it holds valid
  // strings.
  const Case cases[] = {
      {"radio", List({5}), "radio option at index 0 must be a string or object"},
      {"single_select", List({"a", true}), "select option at index 1 must be a string or object"},
      {"multi_select", List({List({"a"})}), "select option at index 0 must be a string or object"},
      {"single_select", List({Obj({{"label", "x"}})}), "select option object at index 0 must contain a string value field"},
      {"radio", List({Obj({{"value", 3}})}), "radio option object at index 0 must contain a string value field"},
      {"multi_select", List({Obj({{"value", "a"}, {"metadata", Obj({{"k", 1}})}})}),
       "select option at index 0: metadata field \"k\" must be a string"},
      {"radio", List({Obj({{"value", "a"}}), Obj({{"value", "b"}, {"metadata", "text"}})}),
       "radio option at index 1: metadata must be an object with string values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cause);
    Failure f = RecipeFailure({Def("p", Obj({{"type", c.Type}, {"options", c.Options}}))});
    EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
    EXPECT_EQ(f.Cause, c.Cause);
    EXPECT_EQ(MetaOr(f, "paramName"), "p");
  }
}

// Absent metadata and present metadata are kept apart by the optional. An empty string is a valid
// entry and is kept.
TEST(ExtractParameters, OptionMetadata) {
  auto none = optionMetadata(Value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = optionMetadata(Obj({{"a", "1"}, {"b", ""}}));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(**some, (StringMap{{"a", "1"}, {"b", ""}}));
  // Null is accepted in place of the whole metadata but not as one of its entries, where it counts
  // as a value that is not a string.
  EXPECT_EQ(errors::TextOf(optionMetadata(Obj({{"a", Value()}})).error()), "metadata field \"a\" must be a string");
  EXPECT_EQ(errors::TextOf(optionMetadata(List({})).error()), "metadata must be an object with string values");
}

// Options that are left out, empty, a lone string or a lone option object all end in the same
// failure. The converter itself lets a value that is no list through without an error, so it is
// extraction that must refuse the empty outcome. There is no cause because no conversion failed.
TEST(ExtractParameters, MissingStaticOptions) {
  const Value absent;
  const Value options[] = {absent, List({}), Value("a"), Obj({{"value", "a"}})};
  for (const auto& kind : kOptionKinds) {
    for (const auto& o : options) {
      SCOPED_TRACE(std::string(kind.Type) + " with " + scriptutils::FormatValue(o));
      ValueMap config{{"type", kind.Type}};
      // The absent case leaves the member out of the map altogether, as a script that never wrote
      // `options` would.
      if (!o.IsAbsent()) config["options"] = o;
      Failure f = RecipeFailure({Def("p", Value(config))});
      EXPECT_EQ(f.Key, "engine.parameters.OPTIONS_EMPTY_STATIC");
      EXPECT_EQ(MetaOr(f, "paramName"), "p");
      EXPECT_EQ(MetaOr(f, "source"), "demo");
      EXPECT_FALSE(f.HasCause);
    }
  }
}

TEST(ExtractParameters, OptionsFunctionsAreCollectedWithTheirKindIndex) {
  // A function reference stands for the script function; extraction only
  // carries it.
  const scriptutils::FunctionRef fn;
  // The definitions interleave the kinds so that the position in the kind's list differs from the
  // position in the declaration: r1 is third overall but second among the radios, hence index 1.
  auto r = Recipe({
      Def("r0", Obj({{"type", "radio"}, {"options", List({"a"})}})),
      Def("s0", Obj({{"type", "single_select"}, {"options", Value(fn)}, {"defaultValue", "not-an-option"}})),
      Def("r1", Obj({{"type", "radio"}, {"options", Value(fn)}, {"requiresTools", true}})),
      Def("m0", Obj({{"type", "multi_select"}, {"options", Value(fn)}, {"defaultValue", List({"zz"})}})),
  });
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  // Only three of the four parameters are collected, since r0 has a static list. They come in
  // declaration order, not grouped by kind.
  ASSERT_EQ(r->OptionsFunctions.size(), 3u);
  const auto& f = r->OptionsFunctions;
  EXPECT_EQ(f[0].ParameterID, "s0");
  EXPECT_EQ(f[0].ParameterType, kSingleSelect);
  EXPECT_EQ(f[0].ParameterIndex, 0);
  EXPECT_FALSE(f[0].RequiresTools);
  EXPECT_EQ(f[1].ParameterID, "r1");
  EXPECT_EQ(f[1].ParameterType, kRadio);
  EXPECT_EQ(f[1].ParameterIndex, 1);
  EXPECT_TRUE(f[1].RequiresTools);
  EXPECT_EQ(f[2].ParameterType, kMultiSelect);
  EXPECT_EQ(f[2].ParameterIndex, 0);
  // Parameters with computed options have no static ones, and the default
  // is not tested.
  EXPECT_TRUE(r->Params.Radio[1].Options.empty());
  // The default is kept as written although nothing offers it yet; the options are known only
  // after the function has run.
  EXPECT_EQ(r->Params.SingleSelect[0].DefaultValue, "not-an-option");
  EXPECT_EQ(r->Params.MultiSelect[0].DefaultValue, (std::vector<std::string>{"zz"}));
}

// Two keys are in play. Select kinds report a default of the wrong type, or a member that does not
// decode, as an invalid default together with the value, while input, checkbox and radio report a
// configuration that does not decode as an invalid parameter without one.
TEST(ExtractParameters, DefaultsAgainstOptionsAndTypes) {
  struct Case {
    const char* Name;
    Value Config;
    std::string Key;
    std::string ValueMeta;  // "<absent>" when the failure carries none
  };
  const Value ab = List({"a", "b"});
  // What `value` holds depends on the fault. A multi-select default that is a list of strings
  // reports just the element that is no option, so a and x give "x", but a list with a non-string
  // in it is reported whole, as "[a 2.5]". The bad requiresTools case has no default at all and
  // therefore shows "<nil>".
  const Case cases[] = {
      {"multi default not an option", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", List({"a", "x"})}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "x"},
      {"multi empty element", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", List({""})}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", ""},
      {"radio default", Obj({{"type", "radio"}, {"options", ab}, {"defaultValue", "c"}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "c"},
      {"single default", Obj({{"type", "single_select"}, {"options", ab}, {"defaultValue", "c"}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "c"},
      {"single numeric default", Obj({{"type", "single_select"}, {"options", ab}, {"defaultValue", 5}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "5"},
      {"multi text default", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", "a"}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "a"},
      {"multi mixed default", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", List({"a", 2.5})}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "[a 2.5]"},
      {"single bad requiresTools", Obj({{"type", "single_select"}, {"options", ab}, {"requiresTools", "yes"}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE", "<nil>"},
      {"input numeric default", Obj({{"type", "input"}, {"defaultValue", 5}}), "engine.parameters.INVALID_PARAM",
       "<absent>"},
      {"input custom not text", Obj({{"type", "input"}, {"custom", Obj({{"k", 1}})}}),
       "engine.parameters.INVALID_PARAM", "<absent>"},
      {"checkbox text default", Obj({{"type", "checkbox"}, {"defaultValue", "true"}}),
       "engine.parameters.INVALID_PARAM", "<absent>"},
      {"radio bad custom", Obj({{"type", "radio"}, {"options", ab}, {"custom", Obj({{"k", false}})}}),
       "engine.parameters.INVALID_PARAM", "<absent>"},
      {"radio numeric default", Obj({{"type", "radio"}, {"options", ab}, {"defaultValue", 1}}),
       "engine.parameters.INVALID_PARAM", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Failure f = RecipeFailure({Def("p", c.Config)});
    EXPECT_EQ(f.Key, c.Key);
    EXPECT_EQ(MetaOr(f, "value"), c.ValueMeta);
    EXPECT_EQ(MetaOr(f, "paramName"), "p");
    EXPECT_EQ(MetaOr(f, "source"), "demo");
    EXPECT_FALSE(f.HasCause);
  }
}

// An empty string, a default left out, an empty list and null all pass although none of them is
// among the options a and b. An empty string inside a multi-select list is different: it is tested
// like any element and refused.
TEST(ExtractParameters, EmptyDefaultsAreNeverTested) {
  const Value ab = List({"a", "b"});
  auto r = Recipe({Def("r", Obj({{"type", "radio"}, {"options", ab}, {"defaultValue", ""}})),
                   Def("s", Obj({{"type", "single_select"}, {"options", ab}})),
                   Def("m", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", List({})}})),
                   Def("m2", Obj({{"type", "multi_select"}, {"options", ab}, {"defaultValue", Value()}}))});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  // An empty list stays a present default with no elements, which callers can tell from having no
  // default.
  EXPECT_EQ(r->Params.MultiSelect[0].DefaultValue, std::vector<std::string>{});
  // A null default leaves the multi-select without one.
  EXPECT_FALSE(r->Params.MultiSelect[1].DefaultValue.has_value());
}

// Every configuration here gives the plain invalid-parameter failure with neither value nor cause,
// whether the type is unknown, the value is not a map or a member cannot be carried.
TEST(ExtractParameters, ConfigurationsThatFitNoKind) {
  const Value configs[] = {
      Obj({{"type", "Radio"}, {"options", List({"a"})}}),
      Obj({{"type", "text"}}),
      Obj({{"Type", "input"}}),  // `type` must be written exactly so
      Obj({{"type", 5}}),
      Value(),
      Value("input"),
      List({Obj({{"type", "input"}})}),
      Value(scriptutils::FunctionRef()),
      // A script function left in a member of a kind without options.
      Obj({{"type", "input"}, {"options", Value(scriptutils::FunctionRef())}}),
      Obj({{"type", "checkbox"}, {"extra", List({Value(scriptutils::FunctionRef())})}}),
      Obj({{"type", "input"}, {"weight", std::numeric_limits<double>::infinity()}}),
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(scriptutils::FormatValue(c));
    // A valid checkbox comes first, so the test also shows that the failure names the definition
    // that is wrong and that a good one before it does not rescue the result.
    Failure f = RecipeFailure({Def("ok", Obj({{"type", "checkbox"}})), Def("p", c)});
    EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
    EXPECT_EQ(MetaOr(f, "paramName"), "p");
    EXPECT_EQ(MetaOr(f, "value"), "<absent>");
    EXPECT_FALSE(f.HasCause);
  }
}

// Order runs 0, 1, 2, 3 over checkbox, input and the two radios, so clients can restore the
// declared sequence from the separate lists. The ids x and y each occur twice, once across kinds
// and once within a kind, and no entry replaces another.
TEST(ExtractParameters, OrderCountsAcrossKindsAndDuplicateIdsAreKept) {
  ParameterDefinition cb = Def("x", Obj({{"type", "checkbox"}, {"defaultValue", true}}));
  cb.Label = "Check";
  cb.Description = "A box";
  cb.Required = true;
  // The second condition has an empty value, which must survive the copy into VisibleWhen rather
  // than be dropped.
  cb.Visible_When = {{"mode", "fast"}, {"other", ""}};
  auto r = Recipe({cb,
                   Def("x", Obj({{"type", "input"}, {"DefaultValue", "d"}, {"CUSTOM", Obj({{"unit", "ms"}})}})),
                   Def("y", Obj({{"type", "radio"}, {"options", List({"a"})}, {"defaultValue", "a"}})),
                   Def("y", Obj({{"type", "radio"}, {"options", List({"b"})}}))});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  const Parameters& p = r->Params;
  ASSERT_EQ(p.Checkbox.size(), 1u);
  ASSERT_EQ(p.Input.size(), 1u);
  ASSERT_EQ(p.Radio.size(), 2u);
  EXPECT_TRUE(p.SingleSelect.empty());
  EXPECT_TRUE(p.MultiSelect.empty());
  EXPECT_EQ(p.Checkbox[0].Order, 0);
  EXPECT_EQ(p.Input[0].Order, 1);
  EXPECT_EQ(p.Radio[0].Order, 2);
  EXPECT_EQ(p.Radio[1].Order, 3);
  EXPECT_EQ(p.Radio[0].ID, p.Radio[1].ID);

  EXPECT_TRUE(p.Checkbox[0].DefaultValue);
  EXPECT_EQ(p.Checkbox[0].Label, "Check");
  EXPECT_EQ(p.Checkbox[0].Description, "A box");
  EXPECT_TRUE(p.Checkbox[0].Required);
  EXPECT_EQ(p.Checkbox[0].VisibleWhen, (std::vector<ParameterDependency>{{"mode", "fast"}, {"other", ""}}));
  // Members other than `type` and `options` are found in any letter case.
  EXPECT_EQ(p.Input[0].DefaultValue, "d");
  EXPECT_EQ(p.Input[0].Custom, (StringMap{{"unit", "ms"}}));
  EXPECT_EQ(p.Radio[0].DefaultValue, "a");
  EXPECT_EQ(p.Radio[1].Options, std::vector<std::string>{"b"});
}

// A null default counts as one left out, so the checkbox falls back to false instead of failing as
// the text "true" does.
TEST(ExtractParameters, KindDefaultsWhenMembersAreLeftOut) {
  auto r = Recipe({Def("i", Obj({{"type", "input"}})), Def("c", Obj({{"type", "checkbox"}, {"defaultValue", Value()}})),
                   Def("m", Obj({{"type", "multi_select"}, {"options", List({"a"})}}))});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Params.Input[0].DefaultValue, "");
  EXPECT_FALSE(r->Params.Input[0].Custom.has_value());
  EXPECT_FALSE(r->Params.Checkbox[0].DefaultValue);
  EXPECT_FALSE(r->Params.MultiSelect[0].DefaultValue.has_value());
}

// The same faults are reported under the integration catalogue's keys, with the tool's name as
// source. The default failure is the exception and keeps the recipes' key.
TEST(ExtractParameters, ToolIntegrationKeys) {
  struct Case {
    Value Config;
    std::string Key;
  };
  const Case cases[] = {
      {Obj({{"type", "Radio"}}), "engine.integration_parameters.INVALID_PARAM"},
      {Obj({{"type", "radio"}, {"options", List({5})}}), "engine.integration_parameters.INVALID_PARAM"},
      {Obj({{"type", "radio"}}), "engine.integration_parameters.OPTIONS_EMPTY_STATIC"},
      // The catalogue has no tool-integration variant of the default key.
      {Obj({{"type", "radio"}, {"options", List({"a"})}, {"defaultValue", "b"}}),
       "engine.parameters.INVALID_DEFAULT_PARAM_VALUE"},
  };
  for (const auto& c : cases) {
    auto r = ExtractToolIntegrationParameters({Def("p", c.Config)}, "perf");
    ASSERT_FALSE(r.ok());
    Failure f = Describe(r.error());
    EXPECT_EQ(f.Key, c.Key);
    EXPECT_EQ(MetaOr(f, "source"), "perf");
    EXPECT_EQ(errors::TextOf(message::ValidateMetadataPlaceholders(r.error())), "<nil>");
  }
}

TEST(ExtractParameters, NoDefinitionsGiveEmptyLists) {
  auto r = Recipe({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Params.Input.empty());
  EXPECT_TRUE(r->OptionsFunctions.empty());
}

// Called directly, the converters return the bare cause without a parameter name or catalogue key,
// because they are given only the options and a version.
TEST(ConvertOptions, ExportedConvertersUseTheirWordAndThreshold) {
  auto radio = ConvertRecipeRadioOptionValuesAndItems(List({"a"}), V(1, 2, 3));
  EXPECT_EQ(errors::TextOf(radio.error()), "radio options for recipe api_version 1.2.3 must use option objects");
  // An object and a plain string in one list at exactly the limit: both are taken, and only the
  // plain one gets its value "w" as label.
  auto select = ConvertRecipeSelectOptionValuesAndItems(List({Obj({{"value", "v"}, {"label", "L"}}), "w"}), V(1, 0, 0));
  ASSERT_TRUE(select.ok());
  EXPECT_EQ(select->Values, (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(select->Items[0].Label, "L");
  EXPECT_EQ(select->Items[1].Label, "w");
  // Anything but a list gives no options and no error.
  auto none = ConvertRecipeSelectOptionValuesAndItems(Value("a"), V(2, 0, 0));
  // Version 2.0.0 would refuse a plain string inside a list, but the bare string is no list, so
  // the version rule is not reached.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Values.empty());
  EXPECT_TRUE(none->Items.empty());
}

// An entry that is absent means no list yet and falls back to the static options; an entry that is
// present but empty is a real answer and must not fall back.
TEST(OptionsOrDefault, ComputedListWinsWhenPresent) {
  const std::vector<ParameterOption> declared = {{"d", "D", "", std::nullopt}};
  const std::vector<ParameterOption> computed_items = {{"c1", "", "", std::nullopt}, {"c2", "", "", std::nullopt}};
  // Indexes 0, 1 and 2 are absent, filled and empty. Indexes 3 and -1 lie outside and must behave
  // like an absent entry rather than read out of bounds.
  const ComputedOptions computed = {std::nullopt, computed_items, std::vector<ParameterOption>{}};
  struct Case {
    int Index;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {0, {"d"}},         // not computed yet
      {1, {"c1", "c2"}},  // computed
      {2, {}},            // computed and empty
      {3, {"d"}},         // past the list
      {-1, {"d"}},
  };
  // Both getters are held to the same expected values, the items being reduced to their values
  // first, so the two cannot disagree about when the computed list wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(GetParameterOptionValuesOrDefault(computed, c.Index, {"d"}), c.Want);
    std::vector<std::string> item_values;
    for (const auto& item : GetParameterOptionItemsOrDefault(computed, c.Index, declared)) {
      item_values.push_back(item.Value);
    }
    EXPECT_EQ(item_values, c.Want);
  }
}

}  // namespace
}  // namespace lumetra::parameters
