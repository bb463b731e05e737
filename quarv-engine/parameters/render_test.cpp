/*
 * Checks the life of a render parameter: declarations are extracted into typed parameters, text
 * inputs are converted against them, the result is bound to a map that holds each declared id, and
 * defaults fill ids that are still null. Conversion and binding are tested apart because
 * conversion hands on values of the wrong type, which binding then refuses. Most tests work on the
 * four parameters built by Declared() and take failures apart with Describe and MetaOr. Cause
 * texts are compared literally, so rewording a message in the engine means changing the tables
 * here.
 */
#include "quarv-engine/parameters/render.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "quarv-engine/parameters/test_helpers.h"

namespace lumetra::parameters {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// The type is stored unchecked, so a case can carry a declaration that extraction must refuse,
// such as 5 or null.
RenderParameterDefinition RDef(std::string id, Value type) {
  RenderParameterDefinition d;
  d.ID = std::move(id);
  d.Config.Type = std::move(type);
  return d;
}

// Covers the four pairings of scalar type and list flag. The check is EXPECT, since ASSERT cannot
// be used in a function that returns a value; after a failed extraction callers get an empty list
// and go on.
RenderParameters Declared() {
  auto r = ExtractRenderParameters({RDef("n", "number"), RDef("s", "string"), RDef("ns", List({"number"})),
                                    RDef("ss", List({"string"}))},
                                   "demo");
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  return r.ok() ? *r : RenderParameters{};
}

TEST(RenderParameters, TypeDeclarations) {
  // Duplicate ids are kept, not merged or refused: "a" comes back twice, with orders 0 and 2.
  // Order follows the position in the list, whatever the id.
  auto ok = ExtractRenderParameters({RDef("a", "number"), RDef("b", List({"string"})), RDef("a", "string")}, "demo");
  ASSERT_TRUE(ok.ok()) << errors::TextOf(ok.error());
  const RenderParameters want = {{"a", "number", false, 0}, {"b", "string", true, 1}, {"a", "string", false, 2}};
  EXPECT_EQ(*ok, want);

  struct Case {
    Value Type;
    std::string Cause;
  };
  // Type names are matched with their case, so "Number" is unknown although "number" is valid. A
  // list must hold exactly one element, that element must be a string, and it must name a known
  // type.
  const Case cases[] = {
      {"Number", "unknown render parameter type: Number"},
      {"integer", "unknown render parameter type: integer"},
      {List({"number", "string"}), "array render parameter type must have exactly one element, got 2"},
      {List({}), "array render parameter type must have exactly one element, got 0"},
      {List({5}), "render parameter type array element must be a string"},
      {List({"float"}), "unknown render parameter type: float"},
      {Value(), "invalid render parameter type: <nil>"},
      {5, "invalid render parameter type: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cause);
    // A valid declaration stands before the bad one, so the paramName check shows that the failure
    // names the culprit and not simply the first entry.
    auto r = ExtractRenderParameters({RDef("ok", "string"), RDef("p", c.Type)}, "demo");
    ASSERT_FALSE(r.ok());
    Failure f = Describe(r.error());
    EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
    EXPECT_EQ(MetaOr(f, "paramName"), "p");
    EXPECT_EQ(MetaOr(f, "source"), "demo");
    EXPECT_EQ(f.Cause, c.Cause);
  }
}

TEST(RenderParameters, ConversionOfInputs) {
  struct Case {
    const char* Id;
    Value Input;
    Value Want;
  };
  // Number text may carry a sign and an exponent: "-0.25e2" is -0.25 times 100, so -25. For a list
  // parameter the text "null" gives an empty list, not an absent value. Elements of JSON text keep
  // their own types, which is why ["a"] converts even for the number list.
  const Case cases[] = {
      {"n", "12.5", 12.5},
      {"n", "+3", 3.0},
      {"n", "-0.25e2", -25.0},
      {"n", "1e-400", 0.0},  // rounds to zero; within the range of a double
      {"n", 3, 3},           // a number passes unchanged
      {"n", true, true},     // a wrong type is left to binding
      {"s", "12", "12"},
      {"ns", "[1, 2.5]", List({1.0, 2.5})},
      {"ns", "null", List({})},
      {"ns", "[\"a\"]", List({"a"})},
      {"ns", List({"1"}), List({"1"})},  // list elements are not converted
      {"ss", "[\"x\", \"y\"]", List({"x", "y"})},
      {"undeclared", "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + " = " + scriptutils::FormatValue(c.Input));
    auto r = ConvertRenderParameterInputs({{c.Id, c.Input}}, Declared(), "demo");
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    // Conversion returns just the ids it was given; adding the other declared ids as null is left
    // to binding.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(c.Id), c.Want) << scriptutils::FormatValue(r->at(c.Id));
  }
}

TEST(RenderParameters, ConversionFailures) {
  struct Case {
    const char* Id;
    Value Input;
    std::string CausePrefix;
    // When false, the cause must start with CausePrefix and go on after it, so the wording of the
    // underlying parser is not pinned down.
    bool Exact;
  };
  // "1e400" is too large for a double and fails as number text, whereas "Inf" and "NaN" are read
  // as numbers first and then refused as not finite, hence the two messages. The explicit length 7
  // (3 + 1 + 3 bytes) keeps the NUL and the text behind it; without it the string would end after
  // "[1]" and be a valid array. 600 brackets exceed the limit of 512 levels.
  const Case cases[] = {
      {"n", "abc", "expected number value for parameter \"n\": ", false},
      {"n", "1e400", "expected number value for parameter \"n\": ", false},
      {"n", "-1e400", "expected number value for parameter \"n\": ", false},
      {"n", "", "expected number value for parameter \"n\": ", false},
      {"n", "1,5", "expected number value for parameter \"n\": ", false},
      {"n", "Inf", "expected finite number for parameter \"n\"", true},
      {"n", "-Inf", "expected finite number for parameter \"n\"", true},
      {"n", "NaN", "expected finite number for parameter \"n\"", true},
      {"ns", "1,2", "expected JSON array value for parameter \"ns\": ", false},
      {"ns", "5", "expected JSON array value for parameter \"ns\": ", false},
      {"ns", "{\"a\": 1}", "expected JSON array value for parameter \"ns\": ", false},
      {"ns", Value(std::string("[1]\0[2]", 7)),
       "expected JSON array value for parameter \"ns\": invalid JSON: a NUL byte", false},
      {"ns", Value(std::string(600, '[') + std::string(600, ']')),
       "expected JSON array value for parameter \"ns\": invalid JSON: JSON nesting deeper than 512 levels", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Id) + " = " + scriptutils::FormatValue(c.Input));
    // One bad input fails the whole conversion, even beside a valid one, and the failure must name
    // the bad id.
    auto r = ConvertRenderParameterInputs({{"s", "fine"}, {c.Id, c.Input}}, Declared(), "demo");
    ASSERT_FALSE(r.ok());
    Failure f = Describe(r.error());
    EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
    EXPECT_EQ(MetaOr(f, "paramName"), c.Id);
    EXPECT_EQ(MetaOr(f, "value"), scriptutils::FormatValue(c.Input));
    EXPECT_EQ(MetaOr(f, "source"), "demo");
    if (c.Exact) {
      EXPECT_EQ(f.Cause, c.CausePrefix);
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a "starts
      // with" test.
      EXPECT_EQ(f.Cause.rfind(c.CausePrefix, 0), 0u) << f.Cause;
      EXPECT_GT(f.Cause.size(), c.CausePrefix.size()) << "the parser's own text follows";
    }
  }
}

TEST(RenderParameters, NumberTextIgnoresTheProcessLocale) {
  // A locale with a decimal comma must not change how "12.5" reads.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once because a later setlocale call may overwrite the string that the returned
  // pointer refers to.
  std::string saved = previous != nullptr ? previous : "C";
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr;
  auto r = ConvertRenderParameterInputs({{"n", "12.5"}, {"ns", "[0.5]"}}, Declared(), "demo");
  // The comma form must be refused even while the active locale would read it as twelve and a
  // half.
  auto comma = ConvertRenderParameterInputs({{"n", "12,5"}}, Declared(), "demo");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // changed locale to later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->at("n"), Value(12.5));
  EXPECT_EQ(r->at("ns"), List({0.5}));
  EXPECT_FALSE(comma.ok());
  if (!switched) GTEST_LOG_(INFO) << "no decimal-comma locale installed; checked in the C locale only";
}

TEST(RenderParameters, Binding) {
  // A null supplied for "s" is accepted and ends up the same as "ns", which is left out: both are
  // present in the map with a null value.
  auto bound = BindRenderParameters({{"n", 12.5}, {"ss", List({"a"})}, {"s", Value()}}, Declared(), "demo");
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
  const ValueMap want = {{"n", 12.5}, {"s", Value()}, {"ns", Value()}, {"ss", List({"a"})}};
  EXPECT_EQ(*bound->Values, want);
  EXPECT_EQ(bound->Parameters, Declared());

  struct Case {
    const char* Id;
    Value Supplied;
    std::string Cause;
  };
  // Binding does not parse text, so "12" is refused for a number although conversion would have
  // turned it into 12. Null is fine as a whole value but not as a list element. Indexes in the
  // causes count from 0.
  const Case cases[] = {
      {"s", 5, "expected string value for parameter 's'"},
      {"n", "12", "expected number value for parameter 'n'"},
      {"n", std::nan(""), "expected finite number for parameter 'n'"},
      {"ns", 1.0, "expected array value for parameter 'ns'"},
      {"ns", List({"a"}), "invalid value at index 0: expected number value for parameter 'ns'"},
      {"ns", List({1.0, Value()}), "invalid value at index 1: expected number value for parameter 'ns'"},
      {"ss", List({"a", true}), "invalid value at index 1: expected string value for parameter 'ss'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cause);
    auto r = BindRenderParameters({{c.Id, c.Supplied}}, Declared(), "demo");
    ASSERT_FALSE(r.ok());
    Failure f = Describe(r.error());
    EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
    EXPECT_EQ(MetaOr(f, "paramName"), c.Id);
    // For a bad element the metadata still shows the whole supplied list; only the cause tells
    // which index is wrong.
    EXPECT_EQ(MetaOr(f, "value"), scriptutils::FormatValue(c.Supplied));
    EXPECT_EQ(f.Cause, c.Cause);
  }

  // An id that no render parameter has fails without a value or cause.
  auto unknown = BindRenderParameters({{"zz", 1.0}}, Declared(), "demo");
  ASSERT_FALSE(unknown.ok());
  Failure f = Describe(unknown.error());
  EXPECT_EQ(f.Key, "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(f, "paramName"), "zz");
  EXPECT_EQ(MetaOr(f, "value"), "<absent>");
  EXPECT_FALSE(f.HasCause);
}

TEST(RenderParameters, ConvertedTextThenBinding) {
  // JSON text of strings converts for a number list, and binding refuses it.
  auto converted = ConvertRenderParameterInputs({{"ns", "[\"a\"]"}}, Declared(), "demo");
  ASSERT_TRUE(converted.ok());
  auto r = BindRenderParameters(*converted, Declared(), "demo");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Describe(r.error()).Cause, "invalid value at index 0: expected number value for parameter 'ns'");

  auto good = ConvertRenderParameterInputs({{"n", "7"}, {"ns", "[1, 2]"}}, Declared(), "demo");
  ASSERT_TRUE(good.ok());
  auto bound = BindRenderParameters(*good, Declared(), "demo");
  ASSERT_TRUE(bound.ok()) << errors::TextOf(bound.error());
  EXPECT_EQ(bound->Values->at("n"), Value(7.0));
  EXPECT_EQ(bound->Values->at("ns"), List({1.0, 2.0}));
}

TEST(RenderParameters, Defaults) {
  auto r = BindRenderParameters({{"s", "client"}}, Declared(), "demo");
  ASSERT_TRUE(r.ok());
  // Copies the pointer and not the map behind it, so a default set through `bound` is visible
  // through `shared` as well.
  BoundRenderParameters bound = *r;
  auto shared = bound.Values;  // what render stages are shown

  EXPECT_EQ(errors::TextOf(bound.SetDefaultRenderParameter("n", 4.0, "demo")), "<nil>");
  EXPECT_EQ(shared->at("n"), Value(4.0));
  // A second default and a default for a supplied value change nothing.
  EXPECT_EQ(errors::TextOf(bound.SetDefaultRenderParameter("n", 9.0, "demo")), "<nil>");
  EXPECT_EQ(errors::TextOf(bound.SetDefaultRenderParameter("s", "default", "demo")), "<nil>");
  EXPECT_EQ(shared->at("n"), Value(4.0));
  EXPECT_EQ(shared->at("s"), Value("client"));
  // A null default changes nothing either.
  EXPECT_EQ(errors::TextOf(bound.SetDefaultRenderParameter("ns", Value(), "demo")), "<nil>");
  EXPECT_TRUE(shared->at("ns").IsAbsent());

  // A refused default must leave the entry null; that is what lets the valid default for "ns" at
  // the end of this test still take effect.
  Failure wrong = Describe(bound.SetDefaultRenderParameter("ns", List({"x"}), "demo"));
  EXPECT_EQ(wrong.Key, "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(wrong, "value"), "[x]");
  EXPECT_EQ(wrong.Cause, "invalid value at index 0: expected number value for parameter 'ns'");
  EXPECT_TRUE(shared->at("ns").IsAbsent());

  Failure undeclared = Describe(bound.SetDefaultRenderParameter("zz", 1.0, "demo"));
  EXPECT_EQ(undeclared.Key, "engine.parameters.INVALID_PARAM");
  EXPECT_EQ(MetaOr(undeclared, "paramName"), "zz");
  EXPECT_EQ(MetaOr(undeclared, "source"), "demo");
  EXPECT_FALSE(undeclared.HasCause);

  EXPECT_EQ(errors::TextOf(bound.SetDefaultRenderParameter("ns", List({1.0, 2.0}), "demo")), "<nil>");
  EXPECT_EQ(shared->at("ns"), List({1.0, 2.0}));
}

TEST(RenderParameters, CollapseToMapIsACopy) {
  auto r = BindRenderParameters({{"n", 1.0}}, Declared(), "demo");
  ASSERT_TRUE(r.ok());
  ValueMap copy = r->CollapseToMap();
  // Four entries although one value was supplied, because binding adds each declared id.
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_TRUE(copy.at("s").IsAbsent());  // null entries included
  copy["n"] = 2.0;
  copy["extra"] = "x";
  EXPECT_EQ(r->Values->at("n"), Value(1.0));
  EXPECT_EQ(r->Values->count("extra"), 0u);
}

TEST(RenderParameters, ValidationOfUnknownTypes) {
  // Built by hand because extraction lets through only "number" and "string", so this case cannot
  // be reached from a declaration.
  RenderParameter odd{"p", "date", false, 0};
  EXPECT_EQ(errors::TextOf(validateRenderParameterValue(odd, "x")), "unknown parameter type 'date' for parameter 'p'");
  RenderParameter n{"p", "number", false, 0};
  EXPECT_EQ(errors::TextOf(validateRenderParameterValue(n, -std::numeric_limits<double>::infinity())),
            "expected finite number for parameter 'p'");
  // The check is for finiteness and not for size: the largest double passes while infinity is
  // refused.
  EXPECT_EQ(errors::TextOf(validateRenderParameterValue(n, std::numeric_limits<double>::max())), "<nil>");
}

}  // namespace
}  // namespace lumetra::parameters
