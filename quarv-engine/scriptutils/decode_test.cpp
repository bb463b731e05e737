#include "quarv-engine/scriptutils/decode.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarv-engine/scriptutils/hostobjects.h"

namespace lumetra::scriptutils {
namespace {

struct Item {
  std::string Name;
  int64_t Size = 0;
  static const RecordDesc& Fields() {
    static const auto d =
        RecordBuilder<Item>("Item").Field("Name", &Item::Name, "name").Field("Size", &Item::Size, "size").Build();
    return *d;
  }
};

struct Param {
  std::string Name;
  std::vector<std::string> Options;
  static const RecordDesc& Fields() {
    static const auto d =
        RecordBuilder<Param>("Param").Field("Name", &Param::Name).Field("Options", &Param::Options).Build();
    return *d;
  }
};

struct Recipe {
  std::vector<Param> Parameters;
  static const RecordDesc& Fields() {
    static const auto d = RecordBuilder<Recipe>("Recipe").Field("Parameters", &Recipe::Parameters).Build();
    return *d;
  }
};

struct LaunchOptions {
  std::vector<std::string> Args;
  std::map<std::string, std::string> Environment;
  static const RecordDesc& Fields() {
    static const auto d = RecordBuilder<LaunchOptions>("LaunchOptions")
                              .Field("Args", &LaunchOptions::Args, "args")
                              .Field("Environment", &LaunchOptions::Environment, "environment")
                              .Build();
    return *d;
  }
};

struct Scalars {
  std::string Text;
  int32_t Int = 0;
  uint16_t Small = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  FunctionRef Fn;
  Value Free;
  std::vector<std::string> List;
  std::string Hidden;
  static const RecordDesc& Fields() {
    static const auto d = RecordBuilder<Scalars>("Scalars")
                              .Field("Text", &Scalars::Text, "text")
                              .Field("Int", &Scalars::Int, "int")
                              .Field("Small", &Scalars::Small, "small,omitempty")
                              .Field("Real", &Scalars::Real, "real")
                              .Field("Flag", &Scalars::Flag, "flag,omitempty")
                              .Field("Maybe", &Scalars::Maybe, "maybe,omitempty")
                              .Field("Fn", &Scalars::Fn, "fn")
                              .Field("Free", &Scalars::Free, "free")
                              .Field("List", &Scalars::List, "list")
                              .Field("Hidden", &Scalars::Hidden, "-")
                              .Build();
    return *d;
  }
};

const Patterns kNone;
Patterns Excuse(std::initializer_list<const char*> res) {
  Patterns out;
  for (const char* r : res) out.emplace_back(r);
  return out;
}

class Decode : public ::testing::Test {
 protected:
  ScriptValue Eval(std::string_view src) {
    auto r = interp_.RunScript(src, "/t/decode.js");
    EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
    return r.ok() ? *r : ScriptValue();
  }
  template <typename T>
  std::string Lenient(std::string_view src, T* dest, const Patterns& unset = Excuse({".*"}),
                      const Patterns& unused = kNone) {
    return errors::TextOf(parseObjectFromJSWithRegex(Eval(src), dest, unset, true, unused));
  }
  template <typename T>
  std::string Strict(std::string_view src, T* dest) {
    return errors::TextOf(parseObjectFromJSWithRegex(Eval(src), dest, Excuse({".*"}), false, kNone));
  }
  Interpreter interp_;
};

TEST_F(Decode, UnknownKeysAreReportedUnlessExcused) {
  Item item;
  EXPECT_EQ(Lenient("({name: 'x', Extra: 1})", &item, Excuse({"size"})), "has unused fields: Extra");
  EXPECT_EQ(item.Name, "x");
  EXPECT_EQ(Lenient("({name: 'x', Extra: 1})", &item, Excuse({"size"}), Excuse({"^Extra$"})), "<nil>");
  // Unset and unused together: the unset error first, one per line.
  EXPECT_EQ(Lenient("({Extra: 1})", &item, kNone), "has unset fields: name,size\nhas unused fields: Extra");
}

TEST_F(Decode, KeysMatchIgnoringCaseWhenNoExactKeyExists) {
  Item item;
  EXPECT_EQ(Lenient("({NAME: 'upper', size: 2})", &item, kNone), "<nil>");
  EXPECT_EQ(item.Name, "upper");
  EXPECT_EQ(item.Size, 2);
  Item exact;
  EXPECT_EQ(Lenient("({NAME: 'upper', name: 'exact', size: 1})", &exact, kNone, Excuse({"NAME"})), "<nil>");
  EXPECT_EQ(exact.Name, "exact");
}

TEST_F(Decode, UnsetPathsNameListElements) {
  Recipe r;
  const char* src = "({Parameters: [{Name: 'a', Options: []}, {Name: 'b', Options: ['x']}, {Name: 'c'}]})";
  EXPECT_EQ(Lenient(src, &r, kNone), "has unset fields: Parameters[2].Options");
  Recipe excused;
  EXPECT_EQ(Lenient(src, &excused, Excuse({R"(Parameters\[\d+\]\.Options)"})), "<nil>");
  ASSERT_EQ(excused.Parameters.size(), 3u);
  EXPECT_EQ(excused.Parameters[1].Options, std::vector<std::string>{"x"});
  // A key present with null keeps the default and is not unset.
  Item item;
  item.Size = 9;
  EXPECT_EQ(Lenient("({name: 'n', size: null})", &item, kNone), "<nil>");
  EXPECT_EQ(item.Size, 9);
}

TEST_F(Decode, StrictModeNamesTheMismatchByPath) {
  std::vector<std::string> args;
  EXPECT_EQ(Strict("[5]", &args), "type mismatch:  element expects string");
  LaunchOptions opts;
  EXPECT_EQ(Strict("({environment: {A: null}})", &opts), "type mismatch: environment value expects string");
  EXPECT_EQ(Strict("({args: ['a', null]})", &opts), "type mismatch: args element expects string");
  EXPECT_EQ(Strict("({args: ['a'], environment: {A: 'b'}})", &opts), "<nil>");
  EXPECT_EQ(opts.Environment.at("A"), "b");
  Item item;
  EXPECT_EQ(Strict("({name: 'x', size: '12'})", &item), "type mismatch: size expects int64");
}

TEST_F(Decode, CyclesAreRefusedButSharedValuesAreNot) {
  Value free;
  const char* cyclic = "(() => { const o = {a: 1}; o.self = o; return o; })()";
  EXPECT_EQ(Strict(cyclic, &free), "type mismatch: cyclic values are not allowed");
  EXPECT_EQ(Lenient(cyclic, &free), "type mismatch: cyclic values are not allowed");
  const char* shared = "(() => { const s = {k: 'v'}; return {left: s, right: s}; })()";
  EXPECT_EQ(Strict(shared, &free), "<nil>");
  EXPECT_EQ(FormatValue(free), "map[left:map[k:v] right:map[k:v]]");
}

TEST_F(Decode, LenientConversions) {
  struct Case {
    const char* src;
    const char* want;  // the decoded record's JSON, or the error
  };
  const Case cases[] = {
      {"({text: true})", R"({"text":"1","int":0,"real":0.0,"fn":null,"free":null,"list":[]})"},
      {"({text: 2.5, int: '12'})", R"({"text":"2.5","int":12,"real":0.0,"fn":null,"free":null,"list":[]})"},
      {"({int: '0x1f', real: '1e3'})", R"({"text":"","int":31,"real":1000.0,"fn":null,"free":null,"list":[]})"},
      {"({int: '017', flag: 'T'})", R"({"text":"","int":15,"real":0.0,"flag":true,"fn":null,"free":null,"list":[]})"},
      {"({int: '', flag: 1, small: -1})",
       R"({"text":"","int":0,"small":65535,"real":0.0,"flag":true,"fn":null,"free":null,"list":[]})"},
      {"({int: 7.9, list: 'one'})", R"({"text":"","int":7,"real":0.0,"fn":null,"free":null,"list":["one"]})"},
      {"({list: {}, free: [1, 'a']})", R"({"text":"","int":0,"real":0.0,"fn":null,"free":[1,"a"],"list":[]})"},
      {"({int: 'abc'})", "1 error(s) decoding:\n\n* cannot parse 'int' as int: parsing \"abc\": invalid syntax"},
      {"({int: '99999999999'})",
       "1 error(s) decoding:\n\n* cannot parse 'int' as int: parsing \"99999999999\": value out of range"},
      {"({flag: 'yes'})", "1 error(s) decoding:\n\n* cannot parse 'flag' as bool: parsing \"yes\": invalid syntax"},
      // Control characters in the quoted value are escaped, not copied.
      {"({flag: 'y\\r\\x01'})",
       "1 error(s) decoding:\n\n* cannot parse 'flag' as bool: parsing \"y\\r\\x01\": invalid syntax"},
      {"({text: [1]})",
       "1 error(s) decoding:\n\n* 'text' expected type 'string', got unconvertible type 'list', value: '[1]'"},
  };
  for (const auto& c : cases) {
    Scalars s;
    std::string err = Lenient(c.src, &s);
    if (err != "<nil>") {
      EXPECT_EQ(err, c.want) << c.src;
      continue;
    }
    auto j = EncodeJSON(s);
    ASSERT_TRUE(j.ok()) << c.src;
    EXPECT_EQ(j->dump(), c.want) << c.src;
  }
}

TEST_F(Decode, MapsFromListsInLenientMode) {
  std::map<std::string, std::string> m;
  EXPECT_EQ(Lenient("[{a: '1'}, {b: 2}]", &m), "<nil>");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  std::map<std::string, std::string> empty;
  EXPECT_EQ(Lenient("[]", &empty), "<nil>");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Lenient("[{a: '1'}, 'x']", &empty), "1 error(s) decoding:\n\n* '[1]' expected a map, got 'string'");
  EXPECT_EQ(Strict("[]", &m), "type mismatch:  expects map[string]string");
}

TEST_F(Decode, StrictModeRefusesConversions) {
  Scalars s;
  EXPECT_EQ(Strict("({int: '12'})", &s), "type mismatch: int expects int32");
  EXPECT_EQ(Strict("({text: true})", &s), "type mismatch: text expects string");
  EXPECT_EQ(Strict("({list: 'one'})", &s), "type mismatch: list expects []string");
  EXPECT_EQ(Strict("({int: 12, text: 't', fn: function () {}})", &s), "<nil>");
  EXPECT_EQ(s.Int, 12);
  EXPECT_FALSE(s.Fn.Empty());
}

TEST_F(Decode, AbsentAndMissingArguments) {
  Item item;
  EXPECT_EQ(errors::TextOf(parseObjectFromJSWithRegex(ScriptValue(), &item, kNone, true, kNone)), "argument is nil");
  EXPECT_EQ(Lenient("null", &item), "type mismatch");
  EXPECT_EQ(Lenient("undefined", &item), "type mismatch");
  EXPECT_EQ(Lenient("'text'", &item), "'' expected a map, got 'string'");
}

TEST_F(Decode, SeveralFailuresAreListedSorted) {
  Scalars s;
  EXPECT_EQ(Lenient("({text: {}, int: 'x', flag: 'maybe'})", &s),
            "3 error(s) decoding:\n\n"
            "* 'text' expected type 'string', got unconvertible type 'map', value: 'map[]'\n"
            "* cannot parse 'flag' as bool: parsing \"maybe\": invalid syntax\n"
            "* cannot parse 'int' as int: parsing \"x\": invalid syntax");
  Recipe r;
  EXPECT_EQ(Lenient("({Parameters: [{Name: 1}, {Name: []}, 'p']})", &r),
            "2 error(s) decoding:\n\n"
            "* 'Parameters[1].Name' expected type 'string', got unconvertible type 'list', value: '[]'\n"
            "* 'Parameters[2]' expected a map, got 'string'");
}

TEST_F(Decode, HostileShapesFailAtOnce) {
  Value free;
  EXPECT_EQ(Lenient("(() => { let a = []; for (let i = 0; i < 300; i++) a = [a]; return a; })()", &free),
            "script value nests deeper than 256 levels");
  EXPECT_EQ(Lenient("(() => { const a = []; a.length = 4294967295; return a; })()", &free),
            "script value holds more than 1048576 values");
  EXPECT_EQ(Lenient("(() => { let a = [1]; for (let i = 0; i < 40; i++) a = [a, a]; return a; })()", &free),
            "script value holds more than 1048576 values");
  EXPECT_EQ(Lenient("(() => { let a = []; for (let i = 0; i < 200; i++) a = [a]; return a; })()", &free), "<nil>");
}

// A string or key the script holds once is copied out at every place it is
// referenced from: what those copies add up to is bounded by the
// interpreter's heap limit, however the references are spelled, while the
// script itself stays far below it.
TEST_F(Decode, CopiesOfSharedTextStopAtTheHeapLimit) {
  interp_.SetHeapLimit(size_t{16} << 20);
  const std::string past = "script value holds more than 16777216 bytes of text";
  struct Case {
    const char* name;
    const char* source;
    std::string want;
  };
  const Case cases[] = {
      {"one string in many places", "Array(100).fill('x'.repeat(1 << 20))", past},
      {"one long key in many places", "Array(100).fill({['k'.repeat(1 << 20)]: 1})", past},
      {"doubling references", "(() => { let a = ['x'.repeat(1 << 12)]; for (let i = 0; i < 14; i++) a = [a, a]; return a; })()",
       past},
      {"text in a map of maps", "(() => { const s = {t: 'y'.repeat(1 << 19)}; return {a: Array(20).fill(s), b: Array(20).fill(s)}; })()",
       past},
      {"below the bound", "Array(10).fill('x'.repeat(1 << 20))", "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value free;
    EXPECT_EQ(Lenient(c.source, &free), c.want);
  }
}

TEST_F(Decode, ExportedTreeKinds) {
  auto tree = ExportValue(interp_.Context(), Eval("({i: 3, d: 0.5, big: 2 ** 70, s: 's', b: false, n: null, "
                                                   "u: undefined, l: [1, [2]], f() {}})")
                                                  .Get());
  ASSERT_TRUE(tree.ok());
  const ValueMap& m = tree->AsMap();
  EXPECT_EQ(m.at("i").kind(), Value::Kind::Int);
  EXPECT_EQ(m.at("d").kind(), Value::Kind::Double);
  EXPECT_EQ(m.at("big").kind(), Value::Kind::Double);
  EXPECT_TRUE(m.at("n").IsAbsent());
  EXPECT_TRUE(m.at("u").IsAbsent());
  EXPECT_EQ(m.at("f").kind(), Value::Kind::Function);
  EXPECT_EQ(FormatValue(m.at("l")), "[1 [2]]");
}

TEST(FormatValue, DefaultTextForms) {
  EXPECT_EQ(FormatValue(Value(ValueList{"a", "b"})), "[a b]");
  EXPECT_EQ(FormatValue(Value()), "<nil>");
  EXPECT_EQ(FormatValue(Value(true)), "true");
  EXPECT_EQ(FormatValue(Value(int64_t{-12})), "-12");
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {{0.5, "0.5"},       {1e6, "1e+06"},     {123456.0, "123456"}, {1e-5, "1e-05"},
                        {0.0001, "0.0001"}, {2.5e21, "2.5e+21"}, {-3.25, "-3.25"},     {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(Value(c.d)), c.want) << c.d;
}

TEST_F(Decode, JSONFormAndScriptObjects) {
  Scalars s;
  s.Text = "t";
  s.Hidden = "never shown";
  s.Maybe = "m";
  auto obj = ValueToScriptObject(interp_, s);
  ASSERT_TRUE(obj.ok()) << errors::TextOf(obj.error());
  ASSERT_EQ(interp_.SetGlobal("obj", *obj), nullptr);
  EXPECT_EQ(Eval("JSON.stringify(obj)").ToText(),
            R"({"text":"t","int":0,"real":0,"maybe":"m","fn":null,"free":null,"list":[]})");
  s.Fn = FunctionRef(Eval("(function () {})"));
  EXPECT_EQ(errors::TextOf(ValueToScriptObject(interp_, s).error()), "json: unsupported type: function");
  std::vector<std::string> not_object{"a"};
  EXPECT_EQ(errors::TextOf(ValueToScriptObject(interp_, not_object).error()),
            "json: cannot unmarshal array into an object");
  auto arr = ValuesToScriptArray(interp_, std::vector<Item>{{"a", 1}, {"b", 2}});
  ASSERT_TRUE(arr.ok());
  ASSERT_EQ(interp_.SetGlobal("arr", *arr), nullptr);
  EXPECT_EQ(Eval("Array.isArray(arr) + ':' + arr.map(i => i.name + i.size).join(',')").ToText(), "true:a1,b2");
}

TEST_F(Decode, HostRecordsComeBackAsThemselves) {
  Item original{"host", 42};
  ASSERT_EQ(interp_.SetGlobal("rec", RecordToScript(interp_.Context(), original)), nullptr);
  Item back;
  EXPECT_EQ(errors::TextOf(parseObjectFromJSWithRegex(Eval("rec"), &back, kNone, true, kNone)), "<nil>");
  EXPECT_EQ(back.Name, "host");
  EXPECT_EQ(back.Size, 42);
  Param wrong;
  EXPECT_EQ(Lenient("rec", &wrong),
            "'' expected type 'Param', got unconvertible type 'Item', value: '<Item>'");
  // Inside a plain object too.
  struct Holder {
    Item Inner;
    static const RecordDesc& Fields() {
      static const auto d = RecordBuilder<Holder>("Holder").Field("Inner", &Holder::Inner, "inner").Build();
      return *d;
    }
  } h;
  EXPECT_EQ(errors::TextOf(parseObjectFromJSWithRegex(Eval("({inner: rec})"), &h, kNone, false, kNone)), "<nil>");
  EXPECT_EQ(h.Inner.Size, 42);
}

}  // namespace
}  // namespace lumetra::scriptutils
