/*
 * Checks binding, the read-outs of bound values, the masking of secrets and the validation step,
 * by declaring parameters through the extraction functions and binding small maps to them. Most
 * tests are tables of cases whose failures are taken apart into a key and metadata, so they pin
 * the message key and the quoted value instead of the wording. Bind and BindFailure go through the
 * recipe entry point with the source "demo". The tool integration entry point is called directly
 * where its keys or its treatment of null differ.
 */
#include "quarv-engine/parameters/binding.h"

#include <gtest/gtest.h>

#include "quarv-engine/parameters/test_helpers.h"
#include "quarv-engine/util/mask.h"

namespace lumetra::parameters {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// One parameter of every kind, with defaults, plus the parameters validation
// looks at.
std::shared_ptr<const Parameters> Declared() {
  // Every parameter has a default that is not empty, so a test can tell a default that stood in
  // from an empty value that was supplied.
  auto r = ExtractToolIntegrationParameters(
      {
          Def("in", Obj({{"type", "input"}, {"defaultValue", "d"}})),
          Def("one", Obj({{"type", "single_select"}, {"options", List({"a", "b"})}, {"defaultValue", "a"}})),
          Def("many", Obj({{"type", "multi_select"}, {"options", List({"a", "b"})}, {"defaultValue", List({"b"})}})),
          Def("box", Obj({{"type", "checkbox"}, {"defaultValue", true}})),
          Def("pick", Obj({{"type", "radio"}, {"options", List({"x", "y"})}, {"defaultValue", "y"}})),
      },
      "tool");
  // EXPECT rather than ASSERT, because an ASSERT that fails returns without a value and cannot be
  // used in a function that returns one. After a failure the callers get an empty set of
  // declarations, not a null pointer.
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  return std::make_shared<const Parameters>(r.ok() ? r->Params : Parameters{});
}

Result<BoundParameters> Bind(const ValueMap& supplied) { return BindRecipeParameters(supplied, "demo", Declared()); }

// Expects the binding to fail and gives back the failure in parts. It also checks the placeholders
// of the message, so every failure case that comes through here covers that as well. "<nil>" is
// the text of a null Error.
Failure BindFailure(const ValueMap& supplied) {
  auto r = Bind(supplied);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(errors::TextOf(message::ValidateMetadataPlaceholders(r.error())), "<nil>");
  return Describe(r.error());
}

TEST(BindParameters, EmptyMapGivesEveryDefault) {
  auto params = Declared();
  auto r = BindRecipeParameters({}, "demo", params);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Params, params);  // shared, not copied
  EXPECT_EQ(r->Values.Input, std::vector<std::string>{"d"});
  EXPECT_EQ(r->Values.SingleSelect, std::vector<std::string>{"a"});
  ASSERT_EQ(r->Values.MultiSelect.size(), 1u);
  // The element is an optional list, so this asks both that a value is present and that it equals
  // [b].
  EXPECT_EQ(r->Values.MultiSelect[0], std::vector<std::string>{"b"});
  EXPECT_EQ(r->Values.Checkbox, std::vector<bool>{true});
  EXPECT_EQ(r->Values.Radio, std::vector<std::string>{"y"});
}

TEST(BindParameters, SuppliedValuesPerKind) {
  struct Case {
    const char* Id;
    Value Supplied;
    Value Want;  // FindValue after binding
  };
  // Each row binds one id by itself and the other parameters take their defaults. Want is the form
  // after binding, which may differ from what was supplied: for "one" the list [a] becomes the
  // string a, and for "many" the string a becomes the list [a].
  const Case cases[] = {
      {"in", "typed", "typed"},
      {"in", "", ""},
      {"one", "b", "b"},
      {"one", List({"a"}), "a"},
      {"one", List({}), ""},  // an empty list is the empty value, not the default
      {"many", "a", List({"a"})},
      {"many", List({"a", "b"}), List({"a", "b"})},
      {"many", List({}), List({})},
      {"box", false, false},
      {"box", "TRUE", true},
      {"box", "False", false},
      {"pick", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + " = " + scriptutils::FormatValue(c.Supplied));
    auto r = Bind({{c.Id, c.Supplied}});
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    auto v = r->FindValue(c.Id);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(scriptutils::FormatValue(*v), scriptutils::FormatValue(c.Want));
    // The text alone cannot tell the boolean false from the string "false", so the kind is
    // compared too.
    EXPECT_EQ(v->kind(), c.Want.kind());
  }
}

TEST(BindParameters, ValueErrorsCarryTheValueAsText) {
  struct Case {
    const char* Id;
    Value Supplied;
    std::string Key;
    std::string ValueText;
  };
  // For the input, the number of elements picks the key: no element or one gives
  // INPUT_VALUE_NOT_TEXT, two give INPUT_VALUE_REPEATED, even when the second is a number. The
  // checkbox accepts the two words true and false in any letter case but no number, so 1 is
  // refused.
  const Case cases[] = {
      {"box", "yes", "engine.parameters.INVALID_CHECKBOX_VALUE", "yes"},
      {"box", "Yes", "engine.parameters.INVALID_CHECKBOX_VALUE", "Yes"},  // as supplied, not lower-cased
      {"box", 1, "engine.parameters.INVALID_CHECKBOX_VALUE", "1"},
      {"one", List({"a", "b"}), "engine.parameters.INVALID_SINGLE_SELECT_VALUE", "[a b]"},
      {"one", List({5}), "engine.parameters.INVALID_SINGLE_SELECT_VALUE", "[5]"},
      {"one", true, "engine.parameters.INVALID_SINGLE_SELECT_VALUE", "true"},
      {"many", List({"a", 5}), "engine.parameters.INVALID_MULTI_SELECT_VALUE", "[a 5]"},
      {"many", 2.5, "engine.parameters.INVALID_MULTI_SELECT_VALUE", "2.5"},
      {"in", 5, "engine.parameters.INPUT_VALUE_NOT_TEXT", "5"},
      {"in", true, "engine.parameters.INPUT_VALUE_NOT_TEXT", "true"},
      {"in", List({"a"}), "engine.parameters.INPUT_VALUE_NOT_TEXT", "[a]"},
      {"in", List({}), "engine.parameters.INPUT_VALUE_NOT_TEXT", "[]"},
      {"in", List({"1", "2"}), "engine.parameters.INPUT_VALUE_REPEATED", "[1 2]"},
      {"in", List({"1", 2}), "engine.parameters.INPUT_VALUE_REPEATED", "[1 2]"},
      {"pick", true, "engine.parameters.INVALID_RADIO_INPUT_VALUE", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + " = " + scriptutils::FormatValue(c.Supplied));
    Failure f = BindFailure({{c.Id, c.Supplied}});
    EXPECT_EQ(f.Key, c.Key);
    EXPECT_EQ(MetaOr(f, "value"), c.ValueText);
    EXPECT_EQ(MetaOr(f, "paramName"), c.Id);
    EXPECT_EQ(MetaOr(f, "source"), "demo");
  }
}

// A NUL would cut the value where the script or a command reads it: a value
// holding one is refused for every kind, wherever in a list it sits, and
// before any other check of the value.
TEST(BindParameters, ValuesHoldingNulAreRefused) {
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  // Several rows would fail for another reason if the NUL were not checked first. The two-element
  // list for "in" would count as repeated, "true" with a trailing NUL is neither checkbox word,
  // and "unknown" matches no parameter. The single key expected below therefore shows the order of
  // the checks.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"in", Value(nul)},
      {"in", Value(std::string("\0", 1))},
      {"in", List({"x", Value(nul)})},
      {"one", Value(nul)},
      {"one", List({Value(nul)})},
      {"many", List({"a", Value(nul)})},
      {"box", Value(std::string("true\0", 5))},
      {"pick", Value(std::string("x\0", 2))},
      {"unknown", Value(nul)},
  };
  for (const auto& [id, v] : cases) {
    SCOPED_TRACE(std::string(id) + " = " + scriptutils::FormatValue(v));
    Failure f = BindFailure({{id, v}});
    EXPECT_EQ(f.Key, "engine.parameters.VALUE_HOLDS_NUL");
    EXPECT_EQ(MetaOr(f, "paramName"), id);
    EXPECT_EQ(MetaOr(f, "source"), "demo");
  }
  // The same refusal through the tool integration entry point, which differs in the prefix of the
  // key.
  auto tool = BindToolIntegrationParameters({{"in", Value(nul)}}, "perf", Declared());
  ASSERT_FALSE(tool.ok());
  EXPECT_EQ(Describe(tool.error()).Key, "engine.integration_parameters.VALUE_HOLDS_NUL");
  auto repeated = BindToolIntegrationParameters({{"in", List({"a", "b"})}}, "perf", Declared());
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(Describe(repeated.error()).Key, "engine.integration_parameters.INPUT_VALUE_REPEATED");
  // Without a NUL the same texts bind.
  EXPECT_TRUE(Bind({{"in", "ab"}, {"many", List({"a", "b"})}}).ok());
}

// An input is secret when its custom entries say so; such a value is never
// quoted by a binding failure (the type error an MCP client gets back) nor
// kept by what a run stores, and texts that carry it are masked.
TEST(SecretInputs, DeclarationBindingFailuresAndMasking) {
  // Inside this test the local type hides the function Declared(), so the parameters used further
  // down are extracted separately.
  struct Declared {
    std::optional<StringMap> custom;
    bool secret;
  };
  // Either entry is enough, in any letter case, and "secret" set to "false" does not undo a
  // password type.
  const std::vector<Declared> declared = {
      {std::nullopt, false},
      {StringMap{{"type", "text"}}, false},
      {StringMap{{"secret", "false"}}, false},
      {StringMap{{"secret", "true"}}, true},
      {StringMap{{"secret", "TRUE"}}, true},
      {StringMap{{"type", "password"}}, true},
      {StringMap{{"type", "Password"}, {"secret", "false"}}, true},
      {StringMap{{"secret", "true"}, {"type", "password"}}, true},
  };
  for (const auto& d : declared) {
    InputParameter p;
    p.Custom = d.custom;
    EXPECT_EQ(IsSecretInput(p), d.secret) << (d.custom ? d.custom->size() : 0);
  }

  // Two secret inputs, one marked by both entries and one by its type alone, beside a plain input
  // and a checkbox that must stay readable.
  auto params = ExtractRecipeParameters(
      {
          Def("api_key", Obj({{"type", "input"}, {"custom", Obj({{"secret", "true"}, {"type", "password"}})}})),
          Def("token", Obj({{"type", "input"}, {"custom", Obj({{"type", "password"}})}})),
          Def("name", Obj({{"type", "input"}})),
          Def("on", Obj({{"type", "checkbox"}, {"defaultValue", false}})),
      },
      "demo", semver::SemVer{1, 0, 0});
  ASSERT_TRUE(params.ok()) << errors::TextOf(params.error());
  auto shared = std::make_shared<const Parameters>(params->Params);

  // A value of the wrong type: the secret's is masked, the plain one's kept.
  const std::vector<std::pair<Value, std::string>> wrong_values = {
      {Value(5), "engine.parameters.INPUT_VALUE_NOT_TEXT"},
      {List({"BAD-marker-1"}), "engine.parameters.INPUT_VALUE_NOT_TEXT"},
      {Value(true), "engine.parameters.INPUT_VALUE_NOT_TEXT"},
      {List({"BAD-marker-1", "BAD-marker-2"}), "engine.parameters.INPUT_VALUE_REPEATED"},
      {Value(std::string("BAD-marker-1\0rest", 17)), "engine.parameters.VALUE_HOLDS_NUL"},
  };
  for (const auto& [wrong, key] : wrong_values) {
    auto r = BindRecipeParameters({{"api_key", wrong}}, "demo", shared);
    ASSERT_FALSE(r.ok());
    Failure f = Describe(r.error());
    EXPECT_EQ(f.Key, key);
    if (key == "engine.parameters.VALUE_HOLDS_NUL") {
      EXPECT_EQ(MetaOr(f, "value"), "<absent>");  // no value is quoted at all
      continue;
    }
    EXPECT_EQ(MetaOr(f, "value"), util::kMaskedValue);
    // Looks through the whole error text and not just its metadata, so a marker leaking into the
    // wording would be caught too.
    EXPECT_EQ(errors::TextOf(r.error()).find("marker"), std::string::npos);
  }
  // The counterpart: the same mistake on a plain input still quotes the value.
  auto plain = BindRecipeParameters({{"name", 5}}, "demo", shared);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(MetaOr(Describe(plain.error()), "value"), "5");

  // The value of "name" contains the text of api_key on purpose. The masked map goes by which
  // input is secret and not by content, so that text must survive there.
  auto bound = BindRecipeParameters(
      {{"api_key", "key-marker-2931"}, {"token", "tok"}, {"name", "key-marker-2931 is a name"}, {"on", true}}, "demo",
      shared);
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
  EXPECT_TRUE(bound->IsSecret("api_key"));
  EXPECT_TRUE(bound->IsSecret("token"));
  EXPECT_FALSE(bound->IsSecret("name"));
  EXPECT_FALSE(bound->IsSecret("on"));
  // In the order of declaration, with the plain input left out although it holds the same text.
  EXPECT_EQ(bound->SecretValues(), (std::vector<std::string>{"key-marker-2931", "tok"}));
  ValueMap stored = bound->CollapseToMapMasked();
  EXPECT_EQ(stored.at("api_key").AsString(), util::kMaskedValue);
  EXPECT_EQ(stored.at("token").AsString(), util::kMaskedValue);
  EXPECT_EQ(stored.at("name").AsString(), "key-marker-2931 is a name");  // not a secret input
  EXPECT_TRUE(stored.at("on").AsBool());
  EXPECT_EQ(bound->CollapseToMap().at("api_key").AsString(), "key-marker-2931");  // the run still uses it
  // Masking goes by text, not by words: the secret "tok" is also found at the start of the
  // parameter name "token", so that name comes out as the mask followed by "en". Three matches are
  // replaced in total.
  EXPECT_EQ(bound->MaskSecrets("quvex recipe run x --param api_key=key-marker-2931 --param token=tok"),
            std::string("quvex recipe run x --param api_key=") + util::kMaskedValue + " --param " +
                util::kMaskedValue + "en=" + util::kMaskedValue);
  // An empty secret masks nothing.
  auto empty = BindRecipeParameters({{"api_key", ""}}, "demo", shared);
  // An empty secret still binds. "token" is not supplied and has no default, so there is no secret
  // text to mask at all.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->SecretValues().empty());
  EXPECT_EQ(empty->CollapseToMapMasked().at("api_key").AsString(), "");
  EXPECT_EQ(empty->MaskSecrets("unchanged"), "unchanged");
}

TEST(BindParameters, UnknownNames) {
  // The known id beside the unknown one is valid, so one name is left over and the singular key is
  // used.
  Failure one = BindFailure({{"x", "1"}, {"in", "ok"}});
  EXPECT_EQ(one.Key, "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(one, "paramName"), "x");
  EXPECT_EQ(MetaOr(one, "source"), "demo");

  Failure two = BindFailure({{"y", true}, {"x", "1"}});
  EXPECT_EQ(two.Key, "engine.parameters.INVALID_PARAMS");
  // Either order of the two names is accepted here.
  EXPECT_TRUE(MetaOr(two, "paramNames") == "`x`, `y`" || MetaOr(two, "paramNames") == "`y`, `x`")
      << MetaOr(two, "paramNames");
  EXPECT_EQ(MetaOr(two, "source"), "demo");

  // Thousands of names are listed by the first few and a count.
  ValueMap many;
  // Starting at 10000 gives every name five digits, so sorting by text and by number agree and the
  // first names listed are known.
  for (int i = 0; i < 10000; ++i) many["p" + std::to_string(10000 + i)] = "v";
  Failure lots = BindFailure(many);
  EXPECT_EQ(lots.Key, "engine.parameters.INVALID_PARAMS");
  const std::string names = MetaOr(lots, "paramNames");
  EXPECT_EQ(names.rfind("`p10000`, `p10001`, ", 0), 0u) << names;
  // Twenty names are listed, p10000 to p10019, which leaves 10000 - 20 = 9980 for the count.
  EXPECT_TRUE(names.ends_with("`p10019` and 9980 more")) << names;

  // A value error is reported before names that match no parameter.
  Failure both = BindFailure({{"x", "1"}, {"pick", 3}});
  // "pick" is refused while its kind is bound, before the leftover "x" is looked for.
  EXPECT_EQ(both.Key, "engine.parameters.INVALID_RADIO_INPUT_VALUE");
}

TEST(BindParameters, NullMeansTheDefaultForKnownIdsOnly) {
  // Nulls for three known ids bind without an error, so none of them is counted as unknown.
  auto r = Bind({{"in", Value()}, {"box", Value()}, {"many", Value()}});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Values.Input, std::vector<std::string>{"d"});
  EXPECT_EQ(r->Values.Checkbox, std::vector<bool>{true});
  EXPECT_EQ(r->Values.MultiSelect[0], std::vector<std::string>{"b"});

  // No parameter asks for "zz", so its null is an unknown name like any other.
  Failure f = BindFailure({{"zz", Value()}});
  EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(f, "paramName"), "zz");
}

// A required parameter given null is refused by its kind's message, even
// where a default would stand in; an optional one takes its default.
TEST(BindParameters, NullIsRefusedForARequiredParameterOfEveryKind) {
  // One declaration per kind, each with a default, so a refusal cannot come from there being
  // nothing to fall back on.
  struct Case {
    const char* id;
    Value config;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"in", Obj({{"type", "input"}, {"defaultValue", "d"}}), "engine.parameters.INVALID_INPUT_VALUE"},
      {"one", Obj({{"type", "single_select"}, {"options", List({"a"})}, {"defaultValue", "a"}}),
       "engine.parameters.INVALID_SINGLE_SELECT_VALUE"},
      {"many", Obj({{"type", "multi_select"}, {"options", List({"a"})}, {"defaultValue", List({"a"})}}),
       "engine.parameters.INVALID_MULTI_SELECT_VALUE"},
      {"box", Obj({{"type", "checkbox"}, {"defaultValue", true}}), "engine.parameters.INVALID_CHECKBOX_VALUE"},
      {"pick", Obj({{"type", "radio"}, {"options", List({"x"})}, {"defaultValue", "x"}}),
       "engine.parameters.INVALID_RADIO_INPUT_VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The two rounds differ in the Required flag alone, which shows that the flag and not the null
    // decides the outcome.
    for (bool required : {true, false}) {
      ParameterDefinition def = Def(c.id, c.config);
      def.Required = required;
      auto params = ExtractToolIntegrationParameters({def}, "tool");
      ASSERT_TRUE(params.ok()) << errors::TextOf(params.error());
      auto declared = std::make_shared<const Parameters>(params->Params);
      // The recipe entry point refuses null for required parameters; the tool integration one,
      // tried at the end of the round with the same declarations, does not.
      auto r = BindRecipeParameters({{c.id, Value()}}, "demo", declared);
      if (!required) {
        EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(errors::TextOf(message::ValidateMetadataPlaceholders(r.error())), "<nil>");
      Failure f = Describe(r.error());
      EXPECT_EQ(f.Key, c.key);
      EXPECT_EQ(MetaOr(f, "paramName"), c.id);
      // Values a tool integration is given by script code keep null as the
      // default.
      EXPECT_TRUE(BindToolIntegrationParameters({{c.id, Value()}}, "tool", declared).ok());
    }
  }
}

TEST(BindParameters, ToolIntegrationKeys) {
  auto r = BindToolIntegrationParameters({{"box", "maybe"}}, "perf", Declared());
  ASSERT_FALSE(r.ok());
  Failure f = Describe(r.error());
  EXPECT_EQ(f.Key, "engine.integration_parameters.INVALID_CHECKBOX_VALUE");
  EXPECT_EQ(MetaOr(f, "source"), "perf");
  // The numbers are of no matter: no parameter reads these ids, so their values are not checked
  // for type. Two unknown names give the plural key.
  auto unknown = BindToolIntegrationParameters({{"a", 1}, {"b", 2}}, "perf", Declared());
  EXPECT_EQ(Describe(unknown.error()).Key, "engine.integration_parameters.INVALID_PARAMS");
}

TEST(BoundParameters, ReadOuts) {
  // An id shared by several kinds, and an empty single-select.
  auto r = ExtractRecipeParameters(
      {
          Def("s", Obj({{"type", "radio"}, {"options", List({"r"})}, {"defaultValue", "r"}})),
          Def("s", Obj({{"type", "checkbox"}})),
          Def("e", Obj({{"type", "single_select"}, {"options", List({"a"})}})),
          Def("i", Obj({{"type", "input"}})),
          Def("rr", Obj({{"type", "radio"}, {"options", List({"a"})}})),
          Def("m", Obj({{"type", "multi_select"}, {"options", List({"a"})}})),
      },
      "demo", semver::SemVer{1, 0, 0});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  auto bound = BindRecipeParameters({}, "demo", std::make_shared<const Parameters>(r->Params));
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());

  // "s" is declared as a radio with default "r" and as a checkbox without one. Collapsing writes
  // the checkbox first and the radio over it, so "r" remains.
  ValueMap collapsed = bound->CollapseToMap();
  EXPECT_EQ(collapsed.count("e"), 0u);  // an empty single-select is left out
  EXPECT_EQ(collapsed.at("i"), Value(""));
  EXPECT_EQ(collapsed.at("rr"), Value(""));
  EXPECT_EQ(collapsed.at("s"), Value("r"));  // radio comes after checkbox
  EXPECT_TRUE(collapsed.at("m").IsAbsent());  // no value and no default
  // Five distinct ids are declared; "e" is left out for being empty, which leaves s, i, rr and m.
  EXPECT_EQ(collapsed.size(), 4u);

  // FindValue still reports the empty single-select that the collapsed map drops, so the two
  // read-outs differ for this id.
  auto e = bound->FindValue("e");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Value(""));
  // The opposite of the map: FindValue stops at the first match, so the checkbox hides the radio.
  EXPECT_EQ(bound->FindValue("s"), Value(false));  // checkbox is searched first
  EXPECT_FALSE(bound->FindValue("nope").has_value());
}

TEST(ValidateToolIntegrationParameterValues, RequiredValuesAndOptions) {
  auto params = ExtractToolIntegrationParameters(
      {
          Def("in", Obj({{"type", "input"}})),
          Def("one", Obj({{"type", "single_select"}, {"options", List({"a", "b"})}})),
          Def("many", Obj({{"type", "multi_select"}, {"options", List({"a", "b"})}})),
          Def("pick", Obj({{"type", "radio"}, {"options", List({"a", "b"})}})),
          Def("box", Obj({{"type", "checkbox"}})),
      },
      "perf");
  ASSERT_TRUE(params.ok()) << errors::TextOf(params.error());
  // Copies the extracted declarations and sets Required on the parameter with this id, leaving the
  // original as it was for the next case. The empty id matches none of them. Checkboxes are left
  // out because the validation does not look at them.
  auto required = [&](const std::string& id) {
    Parameters p = params->Params;
    for (auto& x : p.Input) x.Required |= x.ID == id;
    for (auto& x : p.SingleSelect) x.Required |= x.ID == id;
    for (auto& x : p.MultiSelect) x.Required |= x.ID == id;
    for (auto& x : p.Radio) x.Required |= x.ID == id;
    return std::make_shared<const Parameters>(p);
  };
  struct Case {
    const char* Name;
    const char* RequiredId;
    ValueMap Supplied;
    std::string Key;  // empty: passes
    std::string ValueText;
  };
  // The last row breaks three kinds at once, an input without its required value and two choices
  // outside their options; the input's key is expected because inputs are checked first.
  const Case cases[] = {
      {"nothing required, nothing supplied", "", {}, "", ""},
      {"required input without value", "in", {}, "engine.integration_parameters.INVALID_INPUT_VALUE", ""},
      {"required input with value", "in", {{"in", "v"}}, "", ""},
      {"required single-select empty", "one", {}, "engine.integration_parameters.INVALID_SINGLE_SELECT_VALUE", ""},
      {"single-select not an option", "", {{"one", "c"}}, "engine.integration_parameters.INVALID_SINGLE_SELECT_VALUE",
       "c"},
      {"labels are not options", "", {{"one", "A"}}, "engine.integration_parameters.INVALID_SINGLE_SELECT_VALUE",
       "A"},
      {"required multi-select empty", "many", {{"many", List({})}},
       "engine.integration_parameters.INVALID_MULTI_SELECT_VALUE", ""},
      {"multi-select empty element", "", {{"many", List({"a", ""})}},
       "engine.integration_parameters.INVALID_MULTI_SELECT_VALUE", ""},
      {"multi-select first bad value", "", {{"many", List({"a", "x", "y"})}},
       "engine.integration_parameters.INVALID_MULTI_SELECT_VALUE", "x"},
      {"radio not an option", "", {{"pick", "z"}}, "engine.integration_parameters.INVALID_RADIO_INPUT_VALUE", "z"},
      {"required radio empty", "pick", {}, "engine.integration_parameters.INVALID_RADIO_INPUT_VALUE", ""},
      {"every value valid", "", {{"one", "b"}, {"many", List({"b", "a"})}, {"pick", "a"}, {"box", true}}, "", ""},
      // Input first, then single-select, multi-select, radio.
      {"order of kinds", "in", {{"one", "c"}, {"pick", "z"}}, "engine.integration_parameters.INVALID_INPUT_VALUE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Binding has to succeed in every row, also where the value is not an option, so the failure
    // seen afterwards comes from the validation. A required id that is left out binds as empty
    // here, because leaving it out is not the same as giving null.
    auto bound = BindToolIntegrationParameters(c.Supplied, "perf", required(c.RequiredId));
    ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
    Error err = ValidateToolIntegrationParameterValues("perf", *bound);
    if (c.Key.empty()) {
      // A null Error reads as "<nil>", which is how a pass shows.
      EXPECT_EQ(errors::TextOf(err), "<nil>");
      continue;
    }
    Failure f = Describe(err);
    EXPECT_EQ(f.Key, c.Key);
    // For a required value that is empty the metadata must hold an empty text; an entry that is
    // not there at all would read "<absent>" and fail the comparison.
    EXPECT_EQ(MetaOr(f, "value"), c.ValueText);
    EXPECT_EQ(MetaOr(f, "source"), "perf");
    EXPECT_FALSE(MetaOr(f, "paramName").empty());
  }
}

}  // namespace
}  // namespace lumetra::parameters
