/*
 * Exercises the JSON helpers from value to text and back, against exact expected strings.
 * Endpoint, Record and Limits stand in for application types: encoding goes through their ToJSON,
 * and decoding hands them a JSONObjectReader through FromJSON, nested records included. Errors are
 * pointer-like and null on success, which is why tests assert ok() or nullptr before they touch a
 * result. Later tests compare parsing with the bare check and with the JSON library's own parser,
 * then cover files on disk, reformatting, deep copies, parse time and NUL bytes. The tests share
 * no state, and those that need files make their own temporary directory.
 */
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/jsonnesting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <ctime>

#include <gtest/gtest.h>

#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::util {
namespace {

namespace fs = std::filesystem;

// The smallest record with both directions. It is used alone and as the element type of
// Record::Endpoints, so its member names also turn up inside nested error paths.
struct Endpoint {
  std::string Host;
  int ServerPort = 0;

  // Members come out in the order they are assigned here, so swapping these lines changes the
  // encoded text that several tests compare byte for byte.
  OrderedJSON ToJSON() const {
    OrderedJSON j = OrderedJSON::object();
    j["host"] = Host;
    j["server_port"] = ServerPort;
    return j;
  }
  // Stops at the first member that fails. A member missing from the text is no error and leaves
  // the field as it was: {"HOST":"i"} decodes with ServerPort still 0.
  Error FromJSON(const JSONObjectReader& r) {
    if (auto err = r.Get("host", Host)) return err;
    return r.Get("server_port", ServerPort);
  }
};

// Members deliberately declared out of alphabetical order.
struct Record {
  std::string Zeta;
  double Alpha = 0;
  // Has two distinct empty states: no value is written as null, a present but empty list as [].
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Counts;
  std::vector<Endpoint> Endpoints;
  std::string Note;  // left out when empty
  // Written in UTC with whole seconds and left out when unset, yet the offset it was parsed with
  // stays available.
  std::optional<UTCRFC3339Time> Start;
  bool Flag = false;

  OrderedJSON ToJSON() const {
    OrderedJSON j = OrderedJSON::object();
    j["zeta"] = Zeta;
    j["alpha"] = Alpha;
    // ToJSONValue turns optionals, maps and vectors into JSON, and each Endpoint in a vector goes
    // through its own ToJSON.
    j["tags"] = ToJSONValue(Tags);
    j["counts"] = ToJSONValue(Counts);
    j["endpoints"] = ToJSONValue(Endpoints);
    // Adds the key only when there is something to write, unlike the plain assignments above,
    // whose keys are present even for null or empty values.
    PutOmitEmpty(j, "note", Note);
    PutOmitEmpty(j, "start", Start);
    j["flag"] = Flag;
    return j;
  }
  // The order of the reads does not depend on the order in the text; it only decides which error
  // is returned when several members are bad.
  Error FromJSON(const JSONObjectReader& r) {
    if (auto err = r.Get("zeta", Zeta)) return err;
    if (auto err = r.Get("alpha", Alpha)) return err;
    if (auto err = r.Get("tags", Tags)) return err;
    if (auto err = r.Get("counts", Counts)) return err;
    if (auto err = r.Get("endpoints", Endpoints)) return err;
    if (auto err = r.Get("note", Note)) return err;
    if (auto err = r.Get("start", Start)) return err;
    return r.Get("flag", Flag);
  }
};

// Gives a test a directory of its own and deletes it with its contents when the test's scope ends,
// also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; a const
    // string or a literal would not do.
    std::string tmpl = (fs::temp_directory_path() / "jsonfile-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(EncodeJSONTest, RecordMembersInDeclarationOrderAndMapKeysSorted) {
  Record r;
  r.Zeta = "z";
  r.Alpha = 1.5;
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61) and the expected order is B, a,
  // b.
  r.Counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  r.Endpoints = {{"127.0.0.1", 5001}};
  auto out = EncodeJSON(r);
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  // Note is empty and Start unset, so neither key appears, while the unset Tags still shows as
  // null.
  EXPECT_EQ(*out, R"({"zeta":"z","alpha":1.5,"tags":null,"counts":{"B":3,"a":1,"b":2},)"
                  R"("endpoints":[{"host":"127.0.0.1","server_port":5001}],"flag":false})");
}

TEST(EncodeJSONTest, UnorderedMapKeysAreSorted) {
  // An unordered_map iterates in no defined order, so the sorted output has to come from the
  // encoder. Without that, equal maps could give different text.
  std::unordered_map<std::string, std::string> m{{"zz", "1"}, {"aa", "2"}, {"mm", "3"}, {"Ab", "4"}};
  auto out = EncodeJSON(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Ab":"4","aa":"2","mm":"3","zz":"1"})");
}

TEST(EncodeJSONTest, EscapesLikeHTMLSafeEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\rcr\\", R"("line\nfeed\ttab\rcr\\")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"("sep\u2028para\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFutf8\xC3", R"("bad\ufffdutf8\ufffd")"},
  };
  for (const auto& c : cases) {
    auto out = EncodeJSON(c.in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want);
  }
  // Map keys are escaped the same way.
  auto out = EncodeJSON(std::map<std::string, int>{{"<k>", 1}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"\u003ck\u003e":1})");
}

TEST(AppendJSONTest, AppendsWhatSerializeGivesAfterTheTextThere) {
  const OrderedJSON v = OrderedJSON::parse(R"({"s":"<a>\u2028\t\"q\"","n":[1,-2.5,1e-7,18446744073709551615],"o":{}})");
  auto whole = SerializeJSON(v);
  ASSERT_TRUE(whole.ok());
  // Starts with text in the buffer so that overwriting it, instead of appending, would be noticed.
  std::string out = "x";
  ASSERT_EQ(AppendJSON(out, v), nullptr);
  EXPECT_EQ(out, "x" + *whole);

  // Numbers as the serializer writes floating-point values; NaN and the
  // infinities fail and add nothing.
  const std::pair<double, const char*> numbers[] = {{1e21, "1e+21"}, {-0.0, "-0"}, {9007199254740993.0, "9007199254740992"},
                                                     {1.5e-10, "1.5e-10"}, {0.1, "0.1"}};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is already
  // 9007199254740992 before anything is written. Negative zero keeps its sign.
  for (const auto& [d, want] : numbers) {
    std::string n = "[";
    ASSERT_EQ(AppendJSONNumber(n, d), nullptr) << d;
    EXPECT_EQ(n, std::string("[") + want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string n = "[";
    EXPECT_NE(AppendJSONNumber(n, bad), nullptr);
    // A failed append leaves the buffer exactly as it was, so a caller can go on with the text it
    // had.
    EXPECT_EQ(n, "[");
  }
  // Without the HTML escapes "<", ">" and "&" stand for themselves; the rest
  // is escaped as before.
  std::string plain;
  AppendJSONString(plain, "<a&b>\n\xE2\x80\xA8\xFF");
  std::string raw;
  // The third argument turns off only the HTML escapes. The newline, U+2028 and the invalid byte
  // come out the same in both strings.
  AppendJSONString(raw, "<a&b>\n\xE2\x80\xA8\xFF", false);
  EXPECT_EQ(plain, R"("\u003ca\u0026b\u003e\n\u2028\ufffd")");
  EXPECT_EQ(raw, R"("<a&b>\n\u2028\ufffd")");
}

TEST(EncodeJSONTest, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Whole doubles lose their ".0". The neighbouring rows mark where exponents begin: 1e20 is
  // written with all its digits but 1e21 is not, and 0.000001 stays decimal where 1e-7 does not.
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    auto out = EncodeJSON(c.in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want) << c.in;
  }
  // Passing through a double would round this value up to 2^64, ending in 616, so unsigned
  // integers must keep their own path to the text.
  auto big = EncodeJSON(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big, "18446744073709551615");
}

TEST(EncodeJSONTest, UnsupportedFloatsFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Record r;
    // The bad number sits inside a record, so the failure has to travel out of the member and fail
    // the whole encode.
    r.Alpha = v;
    auto out = EncodeJSON(r);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error()->Text().find("json: unsupported value"), std::string::npos);
  }
}

TEST(EncodeJSONTest, OmitEmptyAndOptionalMembers) {
  Record r;
  // A present but empty list must give [], as opposed to the null of an unset one.
  r.Tags = std::vector<std::string>{};
  r.Note = "n";
  // 12:34:56.789 at +02:00 is 10:34:56.789 in UTC. The fraction is cut off, not rounded, so the
  // expected text says 56 and not 57.
  r.Start = UTCRFC3339Time::Parse("2024-05-01T12:34:56.789+02:00").value();
  auto out = EncodeJSON(r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"zeta":"","alpha":0,"tags":[],"counts":{},"endpoints":[],"note":"n",)"
                  R"("start":"2024-05-01T10:34:56Z","flag":false})");
}

TEST(DecodeJSONTest, IgnoresUnknownMembersAndMatchesNamesWithoutCase) {
  // The member "extra" has no field, and its nested content is skipped as a whole.
  auto r = DecodeJSON<Endpoint>(R"({"Host":"example","SERVER_PORT":7,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Host, "example");
  EXPECT_EQ(r->ServerPort, 7);
}

TEST(DecodeJSONTest, ExactMemberNameWinsOverCaseInsensitiveOne) {
  // The exact name stands between two folded ones, so neither "first wins" nor "last wins" could
  // give the right answer by chance: they would yield "folded" and "folded2".
  auto r = DecodeJSON<Endpoint>(R"({"HOST":"folded","host":"exact","Host":"folded2"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Host, "exact");
}

TEST(DecodeJSONTest, NullLeavesFieldUnchanged) {
  // FromJSONValue fills an object that already exists. Starting from values other than the
  // defaults tells "left unchanged" apart from "reset to zero".
  Endpoint e{"keep", 9};
  auto parsed = ParseJSON(R"({"host":null,"server_port":null})");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(FromJSONValue(*parsed, e), nullptr);
  EXPECT_EQ(e.Host, "keep");
  EXPECT_EQ(e.ServerPort, 9);
}

TEST(DecodeJSONTest, NestedRecordsListsMapsAndTimes) {
  auto r = DecodeJSON<Record>(
      R"({"zeta":"z","alpha":2,"tags":["a","b"],"counts":{"x":1},)"
      R"("endpoints":[{"host":"h","server_port":1},{"HOST":"i"}],"start":"2024-05-01T12:34:56.5+02:00","flag":true})");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Alpha, 2.0);
  ASSERT_TRUE(r->Tags.has_value());
  EXPECT_EQ(*r->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Counts.at("x"), 1);
  ASSERT_EQ(r->Endpoints.size(), 2u);
  // The second endpoint has a folded name and no port, so name matching and missing members hold
  // inside lists too.
  EXPECT_EQ(r->Endpoints[1].Host, "i");
  ASSERT_TRUE(r->Start.has_value());
  EXPECT_EQ(r->Start->ToFormattedString(), "2024-05-01T10:34:56Z");
  // The text form is in UTC, but the offset of the input is kept: two hours are 7200 seconds.
  EXPECT_EQ(r->Start->OffsetSeconds(), 7200);
  EXPECT_TRUE(r->Flag);
}

TEST(DecodeJSONTest, TypingIsStrict) {
  struct Case {
    const char* json;
    const char* want_error;
  };
  // 3000000000 is above the int32 maximum of 2147483647, so it is refused, not wrapped. The
  // message quotes the number when the field is numeric and gives only its kind when the field is
  // a string. A mismatch at the top level names no field.
  const Case cases[] = {
      {R"({"server_port":"80"})", "json: cannot unmarshal string into field server_port of type int32"},
      {R"({"server_port":1.5})", "json: cannot unmarshal number 1.5 into field server_port of type int32"},
      {R"({"server_port":3000000000})",
       "json: cannot unmarshal number 3000000000 into field server_port of type int32"},
      {R"({"host":5})", "json: cannot unmarshal number into field host of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJSON<Endpoint>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error()->Text(), c.want_error);
  }
  // The error path counts list elements from 0, so the second endpoint is endpoints[1].
  auto nested = DecodeJSON<Record>(R"({"endpoints":[{"host":"a"},{"server_port":true}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error()->Text(), "json: cannot unmarshal bool into field endpoints[1].server_port of type int32");
}

TEST(DecodeJSONTest, MalformedTextFails) {
  // Empty text fails here, although ReadJSONFile accepts a file of zero bytes. That allowance
  // belongs to the file reader, not to the decoder.
  for (const char* text : {"", " \n", "{", "{\"host\":\"x\"} trailing", "{'a':1}"}) {
    auto r = DecodeJSON<Endpoint>(text);
    EXPECT_FALSE(r.ok()) << text;
  }
}

TEST(DecodeJSONTest, BareText) {
  auto enc = EncodeJSON(std::string("password & key"));
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, R"("password \u0026 key")");
  // Decoding undoes the HTML escape, so the escaping changes the text but not the value.
  auto dec = DecodeJSON<std::string>(*enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, "password & key");
}

// Deep nesting is refused before it becomes a value: copying, comparing or
// writing one of 100,000 levels would overflow the stack.
TEST(ParseJSONTest, NestingIsBoundedBeforeAnyValueIsBuilt) {
  // Builds `depth` nested containers. nest(2, '[', ']') gives [[]], while nest(2, '{', '}') gives
  // {"a":{"a":1}}: every object level needs a key, so the innermost one needs a value as well.
  auto nest = [](int depth, char open, char close, const std::string& inner = "") {
    std::string open_part;
    for (int i = 0; i < depth; ++i) open_part += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    return open_part + (inner.empty() ? (open == '{' ? "1" : "") : inner) + std::string(depth, close);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The first two rows sit on either side of the limit. In the row with backslashes the string is
  // one escaped backslash and ends at the next quote, so the 600 lists after it do count. The
  // siblings open 801 lists in total but are never more than 401 deep.
  const std::vector<Case> cases = {
      {"512 lists", nest(512, '[', ']'), true},
      {"513 lists", nest(513, '[', ']'), false},
      {"513 objects", nest(513, '{', '}'), false},
      {"100,000 lists", nest(100000, '[', ']'), false},
      {"100,000 objects", nest(100000, '{', '}'), false},
      {"brackets inside a string do not count", "[\"" + std::string(2000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"deep after a string with backslashes", "[\"\\\\\"," + nest(600, '[', ']') + "]", false},
      {"siblings do not add up", "[" + nest(400, '[', ']') + "," + nest(400, '[', ']') + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : errors::TextOf(parsed.error()));
    if (!c.ok) {
      EXPECT_EQ(errors::TextOf(parsed.error()), "invalid JSON: JSON nesting deeper than 512 levels");
      // Decoding into a map must refuse the same text, which shows that the limit also holds for
      // callers that never call ParseJSON themselves.
      EXPECT_FALSE((DecodeJSON<std::map<std::string, OrderedJSON>>(c.text).ok()));
    }
    // The check without a value agrees.
    Error checked = CheckJSON(c.text);
    EXPECT_EQ(checked == nullptr, c.ok);
    if (checked) {
      EXPECT_EQ(errors::TextOf(checked), errors::TextOf(parsed.error()));
    }
  }
}

// CheckJSON accepts what ParseJSON accepts and fails as it fails, word for
// word, without building the value.
TEST(ParseJSONTest, CheckingATextFailsAsParsingIt) {
  // Mixes well-formed and malformed texts, among them a byte order mark, a number beyond the range
  // of double, repeated names, a comment and a raw control byte. The test demands only that both
  // functions agree, so the table does not record which texts are accepted.
  const std::vector<std::string> texts = {
      "{}", " [1, 2.50, -0, 1e400, \"x\"] ", "\xEF\xBB\xBF{\"a\":null}", "123456789012345678901234567890",
      "{\"a\":1,\"a\":2}", "", " ", "{", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "// c\n{}", "{} x", "\"\x01\"",
      "\"\xff\"", "[tru]", "{'a':1}", "[01]", "\"\\u12\"", "[1] [2]", "nul",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = ParseJSON(text);
    Error checked = CheckJSON(text);
    EXPECT_EQ(checked == nullptr, parsed.ok());
    // EXPECT_EQ does not end the test, so this guard keeps the comparison from using a null error
    // when the two functions disagree.
    if (!parsed.ok() && checked) {
      EXPECT_EQ(errors::TextOf(checked), errors::TextOf(parsed.error()));
    }
  }
}

TEST(JSONFileTest, ReadJSONFileZeroBytesGivesZeroRecordButBlankFails) {
  TempDir dir;
  ASSERT_EQ(WriteFileBytes(dir / "empty.json", "", 0644), nullptr);
  // A file of zero bytes reads as a default record, whereas the file below, holding only a space
  // and a newline, is parsed and fails.
  auto r = ReadJSONFile<Endpoint>(dir / "empty.json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Host, "");
  EXPECT_EQ(r->ServerPort, 0);

  ASSERT_EQ(WriteFileBytes(dir / "blank.json", " \n", 0644), nullptr);
  EXPECT_FALSE(ReadJSONFile<Endpoint>(dir / "blank.json").ok());

  auto missing = ReadJSONFile<Endpoint>(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  // The cause survives in the returned error, so a caller can tell an absent file from a malformed
  // one.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(JSONFileTest, WriteAndReadBack) {
  TempDir dir;
  Endpoint e{"::1", 443};
  ASSERT_EQ(WriteJSONFile(dir / "in-place.json", e, 0600), nullptr);
  ASSERT_EQ(WriteJSONFileAtomic(dir / "atomic.json", e, 0640), nullptr);
  for (const char* name : {"in-place.json", "atomic.json"}) {
    auto raw = ReadFileBytes(dir / name);
    ASSERT_TRUE(raw.ok());
    // Both writers produce the same bytes, with no newline at the end.
    EXPECT_EQ(*raw, R"({"host":"::1","server_port":443})");
    auto back = ReadJSONFile<Endpoint>(dir / name);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Host, "::1");
    EXPECT_EQ(back->ServerPort, 443);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "atomic.json").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // In place: an existing longer file is truncated.
  ASSERT_EQ(WriteFileBytes(dir / "in-place.json", std::string(500, ' '), 0600), nullptr);
  ASSERT_EQ(WriteJSONFile(dir / "in-place.json", e, 0600), nullptr);
  // Compares raw bytes because reading the record back would prove nothing: spaces left after the
  // 32 bytes of JSON are legal whitespace and would still parse.
  EXPECT_EQ(*ReadFileBytes(dir / "in-place.json"), R"({"host":"::1","server_port":443})");
}

// Has only FromJSON because it is only ever decoded. Its fields differ in type so that the hook
// can tell them apart by target.
struct Limits {
  int64_t MaxRows = 0;
  double Ratio = 0;
  std::string Mode;
  std::map<std::string, int> Weights;

  Error FromJSON(const JSONObjectReader& r) {
    if (auto err = r.Get("max_rows", MaxRows)) return err;
    if (auto err = r.Get("ratio", Ratio)) return err;
    if (auto err = r.Get("mode", Mode)) return err;
    return r.Get("weights", Weights);
  }
};

TEST(DecodeJSONWithHookTest, HookSeesTargetTypeAndNumbersFitAnyNumericField) {
  std::vector<std::string> seen_int64_values;
  // The hook gets each value together with the C++ type it is meant for, before conversion, and
  // what it returns is decoded in its place. Returning v unchanged means "no opinion".
  DecodeHook hook = [&](const OrderedJSON& v, std::type_index target) -> Result<OrderedJSON> {
    // Sizes written with a unit turn into a number for integer fields.
    if (target == std::type_index(typeid(int64_t))) {
      seen_int64_values.push_back(v.dump());
      if (v.is_string() && v.get<std::string>() == "1k") return OrderedJSON(1000);
    }
    return v;
  };
  auto r = DecodeJSONWithHook<Limits>(R"({"MAX_ROWS":"1k","ratio":3,"mode":"fast","weights":{"a":2.9}})", hook);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->MaxRows, 1000);
  EXPECT_EQ(r->Ratio, 3.0);
  EXPECT_EQ(r->Mode, "fast");
  // With the hook decoder a fraction is cut to fit an integer field, so 2.9 becomes 2. Plain
  // DecodeJSON refuses 1.5 for an int.
  EXPECT_EQ(r->Weights.at("a"), 2);
  // Exactly one entry: the hook saw an int64 target once, and saw the text "1k" before its own
  // replacement by 1000. The inner quotes come from dump().
  EXPECT_EQ(seen_int64_values, std::vector<std::string>{"\"1k\""});
}

TEST(DecodeJSONWithHookTest, TextIsNeverConvertedAndTopLevelMustBeObject) {
  // A null hook is allowed and means no hook. Digits in quotes remain text and are not turned into
  // a number.
  auto r = DecodeJSONWithHook<Limits>(R"({"max_rows":"12"})", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "json: cannot unmarshal string into field max_rows of type int64");
  auto bad = DecodeJSONWithHook<Limits>("[1,2]", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text(), "json: cannot unmarshal array into value of type object");
  Error hook_err = errors::New("hook refused");
  auto refused = DecodeJSONWithHook<Limits>(R"({"mode":"x"})",
                                            [&](const OrderedJSON& v, std::type_index t) -> Result<OrderedJSON> {
                                              if (t == std::type_index(typeid(std::string))) return hook_err;
                                              return v;
                                            });
  ASSERT_FALSE(refused.ok());
  // Compares the error itself, not its wording, so the hook's error has to come back without being
  // wrapped or replaced.
  EXPECT_EQ(refused.error(), hook_err);
}

TEST(StructToMapTest, GivesGenericObject) {
  auto m = StructToMap(Endpoint{"h", 2});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["host"], "h");
  EXPECT_EQ((*m)["server_port"], 2);
  // A string encodes well but is not an object, so there is no map to return and the call fails.
  auto not_object = StructToMap(std::string("text"));
  EXPECT_FALSE(not_object.ok());
}

TEST(ReformatJSONTest, CompactAndIndentKeepTokens) {
  const std::string raw = " { \"b\" : [ 1.50 , {} , [ ] , \"<x>\" ] ,\n \"a\" : { \"k\" : null } } ";
  auto compact = CompactJSON(raw);
  ASSERT_TRUE(compact.ok());
  // Tokens are copied, not parsed and rewritten: 1.50 keeps its final zero and "b" stays ahead of
  // "a". The exception is the HTML characters in strings, which are escaped.
  EXPECT_EQ(*compact, R"({"b":[1.50,{},[],"\u003cx\u003e"],"a":{"k":null}})");
  auto indented = IndentJSON(*compact, "  ");
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented,
            "{\n  \"b\": [\n    1.50,\n    {},\n    [],\n    \"\\u003cx\\u003e\"\n  ],\n"
            "  \"a\": {\n    \"k\": null\n  }\n}");
  EXPECT_FALSE(CompactJSON("{\"a\":").ok());
}

TEST(SerializeJSONTest, IndentedLayout) {
  OrderedJSON v = OrderedJSON::object();
  v["profilingFocus"] = "server";
  v["list"] = OrderedJSON::array({1, "a&b"});
  v["empty"] = OrderedJSON::object();
  auto out = SerializeJSON(v, "  ");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n  \"profilingFocus\": \"server\",\n  \"list\": [\n    1,\n    \"a\\u0026b\"\n  ],\n"
            "  \"empty\": {}\n}");
  // An empty object has no line break inside even at the top level, as with the nested one above.
  EXPECT_EQ(*SerializeJSON(OrderedJSON::object(), "  "), "{}");
}

TEST(IsJSONTest, OnlyObjectsAndArrays) {
  struct Case {
    const char* text;
    bool want;
  };
  // 42 and "s" are valid JSON but not containers, so they give false. A container followed by
  // other text gives false too, since the whole text has to be valid.
  const Case cases[] = {
      {" [1] ", true}, {"{}", true},  {"{\"a\":[1,{}]}", true}, {"42", false}, {"\"s\"", false}, {"{", false},
      {"", false},     {"  ", false}, {"[1] x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSON(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumetra::util

namespace lumetra::util {
namespace {

// A null pointer is a permitted argument and yields an empty optional, not an empty object.
TEST(DeepCopyJSONObjectTest, NoneGivesNone) { EXPECT_FALSE(DeepCopyJSONObject(nullptr).has_value()); }

TEST(DeepCopyJSONObjectTest, CopySharesNothingAtAnyDepth) {
  nlohmann::json original = nlohmann::json::parse(
      R"({"name":"x","n":1.5,"on":true,"none":null,"inner":{"list":[1,{"deep":"a"},[[{"k":"v"}]]]}})");
  // A separate snapshot to compare with later; checking the original only against the copy could
  // not show which of them had changed.
  const nlohmann::json before = original;
  auto copy = DeepCopyJSONObject(&original);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, original);

  // Changing the copy at every level leaves the original as it was ...
  (*copy)["name"] = "changed";
  (*copy)["inner"]["list"][1]["deep"] = "b";
  (*copy)["inner"]["list"][2][0][0]["k"] = "w";
  (*copy)["inner"]["list"].push_back(4);
  EXPECT_EQ(original, before);
  // ... and the other way round.
  original["inner"]["added"] = 1;
  // Adds the member one level down because a copy that shared inner objects would still look
  // independent at the top.
  EXPECT_FALSE(copy->at("inner").contains("added"));
  EXPECT_EQ(copy->at("inner").at("list").at(2).at(0).at(0).at("k"), "w");
}

}  // namespace
}  // namespace lumetra::util

namespace lumetra::util {
namespace {

// The text of an object of `n` members "k<i>": <i>.
std::string ObjectOf(size_t n) {
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) {
    // The comma goes before every member but the first, so ObjectOf(2) is {"k0":0,"k1":1} and
    // ObjectOf(0) is {}.
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The CPU time this thread spent parsing `text`, the least of three runs.
double ParseCPUSeconds(const std::string& text) {
  // Zero is only a placeholder: no measured time would be below it, which is why the first run is
  // taken unconditionally. Taking the least of the runs drops those slowed by other activity.
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    timespec a {}, b {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto parsed = ParseJSON(text);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_TRUE(parsed.ok());
    // The nanosecond difference may be negative and still add up: from 1.9 s to 2.1 s it is 1 +
    // (-0.8) = 0.2 s.
    const double spent = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    if (run == 0 || spent < best) best = spent;
  }
  return best;
}

// Whatever the members, names said twice and nesting, a text reads as the
// library's own reader reads it: the same members in the same order, a
// name said twice in its first place with its last value.
TEST(ParseJSONTest, ReadsEveryObjectAsTheLibrarysReaderDoes) {
  std::string many_with_twice = ObjectOf(100);
  // Inserts just before the closing brace. k3 then occurs three times and must end as null in its
  // original fourth place, k99 turns from a number into an object, and "new" comes last.
  many_with_twice.insert(many_with_twice.size() - 1, R"(,"k3":"again","k99":{"x":[1,2]},"new":true,"k3":null)");
  const std::string texts[] = {
      "{}",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"a":{"a":1,"a":2}},"a":[{"z":1,"y":2,"z":3}]})",
      ObjectOf(31),
      ObjectOf(32),
      ObjectOf(1000),
      many_with_twice,
      "[" + ObjectOf(50) + "," + ObjectOf(40) + ",[]]",
      R"({"n":1.0,"u":18446744073709551615,"i":-3,"s":"\u00e9","e":1e3,"t":false,"z":null})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto ours = ParseJSON(text);
    ASSERT_TRUE(ours.ok()) << errors::TextOf(ours.error());
    const OrderedJSON theirs = OrderedJSON::parse(text);
    EXPECT_EQ(*ours, theirs);
    // Comparing the text as well catches what equality lets through: the library holds 1 and 1.0
    // to be equal, but dumps them differently.
    EXPECT_EQ(ours->dump(), theirs.dump());
  }
  // And fails where it fails, with its message.
  for (const std::string bad : {R"({"a":1,})", R"({"a" 1})", "[1,2", R"({"k0":0,"k1":})"}) {
    auto ours = ParseJSON(bad);
    ASSERT_FALSE(ours.ok()) << bad;
    try {
      const OrderedJSON read = OrderedJSON::parse(bad);
      (void)read;
      ADD_FAILURE() << "the library read " << bad;
    } catch (const nlohmann::json::exception& e) {
      const std::string what = e.what();
      // The library's message carries a prefix of its own, so the engine's message, with "invalid
      // JSON: " removed, is looked for inside it and not compared whole.
      EXPECT_NE(what.find(errors::TextOf(ours.error()).substr(std::string("invalid JSON: ").size())), std::string::npos)
          << errors::TextOf(ours.error()) << " / " << what;
    }
  }
}

// An object of eight times the members costs about eight times as much to
// read, not sixty-four: compared with a read of the smaller one in the
// same run.
TEST(ParseJSONTest, AnObjectOfManyMembersIsReadInLinearTime) {
  const std::string small = ObjectOf(5000), large = ObjectOf(40000);
  (void)ParseCPUSeconds(small);  // warmed up
  const double small_cpu = ParseCPUSeconds(small);
  const double large_cpu = ParseCPUSeconds(large);
  // Linear growth gives a ratio near 8 and quadratic growth near 64. The limit of 24 leaves
  // threefold room for timing noise while still catching the quadratic case.
  EXPECT_LT(large_cpu, small_cpu * 24) << "5,000 members: " << small_cpu << " s, 40,000: " << large_cpu << " s";
}

// The library's reader stops at a NUL byte as at the end of the text; every
// reader here refuses a text holding one instead of dropping what follows.
TEST(ParseJSONTest, ATextWithANulByteIsRefusedNotCutShort) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. Without it the strings would end at the
  // first NUL and the first two would be plain valid JSON.
  const std::string texts[] = {
      "{\"a\":1}\0{\"b\":2}"s,
      "{\"a\":1}\0"s,
      "[1,2]\0garbage"s,
      "\0"s,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto parsed = ParseJSON(text);
    ASSERT_FALSE(parsed.ok()) << parsed->dump();
    // Looks only for the fixed part because the position varies: the first text has its NUL at
    // byte 8 of 15, counted from 1.
    EXPECT_NE(errors::TextOf(parsed.error()).find("a NUL byte at byte"), std::string::npos)
        << errors::TextOf(parsed.error());
    EXPECT_NE(CheckJSON(text), nullptr);
    EXPECT_FALSE(IsJSON(text));
    EXPECT_FALSE(CompactJSON(text).ok());
  }
  // Escaped, it is a character of a string like any other.
  auto escaped = ParseJSON(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->at("a").get<std::string>(), "x"s + '\0' + "y");
}

}  // namespace
}  // namespace lumetra::util
