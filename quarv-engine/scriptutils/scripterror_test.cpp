#include "quarv-engine/scriptutils/scripterror.h"

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::scriptutils {
namespace {

TEST(StackFrames, ParseAndAdjust) {
  ScriptOrigin origin{"/opt/tools/tool.js", 9};
  struct Case {
    const char* line;
    bool matched;
    ScriptStackEntry want;
  };
  const Case cases[] = {
      {"collect@/opt/tools/tool.js:14:7", true, {"tool.js", "collect", 5, 7}},
      {"global code@/opt/tools/tool.js:30:1", true, {"tool.js", "", 21, 1}},
      {"  eval code@/opt/tools/tool.js:12:3", true, {"tool.js", "", 3, 3}},
      {"@/opt/tools/tool.js:11:29", true, {"tool.js", "", 2, 29}},
      {"collect@/opt/tools/tool.js:4:7", true, {"tool.js", "collect", 1, 7}},
      {"load@C:\\work\\lib.js:8:2", true, {"lib.js", "load", 8, 2}},
      {"other@/opt/tools/other.js:14:7", true, {"other.js", "other", 14, 7}},
      {"f@/opt/tools/tool.js:20:99999999999999999999", true, {"tool.js", "f", 11, 0}},
      {"at collect (/opt/tools/tool.js:14:7(12))", true, {"tool.js", "collect", 5, 7}},
      {"at /opt/tools/tool.js:30:1(40)", true, {"tool.js", "", 21, 1}},
      {"    at load (C:\\work\\lib.js:8:2)", true, {"lib.js", "load", 8, 2}},
      {"forEach@[native code]", false, {}},
      {"Error: boom", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    StackFrame f = origin.parseAndAdjustFrame(c.line);
    EXPECT_EQ(f.Matched, c.matched) << c.line;
    // For a line that is no frame only the flag is checked; the other fields are left open.
    if (!c.matched) continue;
    EXPECT_EQ((ScriptStackEntry{f.File, f.Function, f.Line, f.Column}), c.want) << c.line;
  }
}

TEST(StackFrames, SourceFileComparisonForm) {
  // All three spellings clean to /opt/tools/tool.js. If one failed to compare equal, the offset
  // would not apply and the line would stay 14.
  const char* sources[] = {"\\opt\\tools\\tool.js", "//opt/tools//tool.js", "/opt/./tools/x/../tool.js"};
  for (const char* s : sources) {
    ScriptOrigin origin{s, 9};
    EXPECT_EQ(origin.parseAndAdjustFrame("collect@/opt/tools/tool.js:14:7").Line, 5) << s;
  }
  // A drive letter that the interpreter lowered still names the same file.
  ScriptOrigin windows{"C:\\work\\lib.js", 2};
  EXPECT_EQ(windows.parseAndAdjustFrame("load@c:\\work\\lib.js:8:2").Line, 6);
  // The doubled backslash counts as one separator, "b\.." cancels out, and only the drive letter
  // changes case.
  EXPECT_EQ(ComparisonPath("C:\\a\\\\b\\..\\c.js"), "c:/a/c.js");
  // An empty source name matches no frame, so the offset of 9 has no effect and 14 stays 14.
  ScriptOrigin none{"", 9};
  EXPECT_EQ(none.parseAndAdjustFrame("collect@/opt/tools/tool.js:14:7").Line, 14);
  // A path of slashes alone has no last element to show, so the file is given as "/" rather than
  // as empty text.
  EXPECT_EQ(none.parseAndAdjustFrame("x@///:1:1").File, "/");
}

TEST(ScriptErrorText, ErrorAndFormatStack) {
  ScriptError e;
  e.Message = "disk full";
  // Without frames the message stands alone, with no trailing space.
  EXPECT_EQ(e.Error(), "disk full");
  EXPECT_EQ(e.FormatStack(), "");
  e.Stack = {{"tool.js", "collect", 5, 7}, {"tool.js", "", 21, 1}};
  EXPECT_EQ(e.Error(), "disk full tool.js:collect:5:7");
  EXPECT_EQ(e.Text(), "disk full tool.js:collect:5:7");
  // A frame without a function keeps its place between the colons, hence "::", and the last line
  // has no newline after it.
  EXPECT_EQ(e.FormatStack(), "tool.js:collect:5:7\ntool.js::21:1");
}

// Each test gets a fresh fixture and so its own interpreter; globals set in a test are seen by the
// scripts it runs later. Values held in a test body are destroyed before interp_, which is a
// member of the fixture.
class ThrownValues : public ::testing::Test {
 protected:
  // The value the script throws.
  ScriptValue Thrown(std::string_view src, std::string_view file = "/opt/tools/tool.js") {
    auto r = interp_.RunScript(src, file);
    EXPECT_FALSE(r.ok());
    auto ex = errors::As<ScriptException>(r.error());
    EXPECT_TRUE(ex);
    // EXPECT_TRUE does not end the function, so a missing exception must be handled here; the test
    // has already failed and goes on with an empty value.
    return ex ? ex->Value() : ScriptValue();
  }
  Interpreter interp_;
  ScriptOrigin origin_{"/opt/tools/tool.js", 9};
};

TEST_F(ThrownValues, RealStacksBehindAPrelude) {
  std::string prelude;
  for (int i = 0; i < 9; ++i) prelude += "// engine line " + std::to_string(i + 1) + "\n";
  std::string file =
      "'use strict';\n"
      "function collect(items) {\n"
      "  const out = [];\n"
      "  if (items.length === 0) {\n"
      "    throw new Error(' nothing to collect ');\n"
      "  }\n"
      "}\n"
      "[1].forEach(() => collect([]));\n";
  Error err = origin_.processScriptError(Thrown(prelude + file));
  auto se = std::dynamic_pointer_cast<const ScriptError>(err);
  ASSERT_TRUE(se) << errors::TextOf(err);
  // The spaces around the thrown text are trimmed.
  EXPECT_EQ(se->Message, "nothing to collect");
  // The frames between collect and the top-level code are left open, as the arrow function and
  // forEach may add some; only the first and the last are checked.
  ASSERT_GE(se->Stack.size(), 2u);
  EXPECT_EQ(se->Stack[0].File, "tool.js");
  EXPECT_EQ(se->Stack[0].Function, "collect");
  EXPECT_EQ(se->Stack[0].Line, 5);
  // A search limited to position 0 is a prefix test; it leaves the column, which the interpreter
  // chooses, unchecked.
  EXPECT_EQ(se->FormatStack().rfind("tool.js:collect:5:", 0), 0u) << se->FormatStack();
  EXPECT_EQ(se->Stack.back().Function, "");
  EXPECT_EQ(se->Stack.back().Line, 8);
}

TEST_F(ThrownValues, PlainValuesAndStructuredFields) {
  auto boom = std::dynamic_pointer_cast<const ScriptError>(origin_.processScriptError(Thrown("throw 'boom';")));
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->Message, "boom");
  EXPECT_TRUE(boom->Stack.empty());
  EXPECT_EQ(boom->Code, "");
  EXPECT_FALSE(boom->Metadata);

  // Fields that are not text are turned into it: the number 42 gives "42" and an Error as cause
  // gives "Error: root". Metadata members that are null or undefined are dropped, not stored as
  // empty text.
  auto coded = std::dynamic_pointer_cast<const ScriptError>(origin_.processScriptError(
      Thrown("const e = new Error('m'); e.code = 42; e.cause = new Error('root');"
             "e.metadata = {path: '/tmp', size: 3, skip: null, gone: undefined}; throw e;")));
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "42");
  EXPECT_EQ(coded->Cause, "Error: root");
  ASSERT_TRUE(coded->Metadata);
  EXPECT_EQ(*coded->Metadata, (std::map<std::string, std::string>{{"path", "/tmp"}, {"size", "3"}}));

  // A null code reads like a missing one, and a metadata object without members gives no map at
  // all rather than an empty map.
  StructuredMessage empty = ExtractStructuredMessage(Thrown("throw {code: null, metadata: {}};"));
  EXPECT_EQ(empty.Code, "");
  EXPECT_FALSE(empty.Metadata);
  // Metadata that is no object is ignored without losing the code beside it.
  StructuredMessage not_object = ExtractStructuredMessage(Thrown("throw {code: 'engine.x.Y', metadata: 'text'};"));
  EXPECT_EQ(not_object.Code, "engine.x.Y");
  EXPECT_FALSE(not_object.Metadata);
  auto no_message = std::dynamic_pointer_cast<const ScriptError>(origin_.processScriptError(Thrown("throw 12;")));
  ASSERT_TRUE(no_message);
  EXPECT_EQ(no_message->Message, "12");
}

TEST_F(ThrownValues, EngineErrorObjectsGiveTheirCatalogueMessageBack) {
  message::Message msg = message::WithMetadata(message::New("engine.recipe.stages.SCRIPTED_STAGE_ERROR"),
                                               {{"stage", "run"}});
  // The wrap puts the message one cause deep, so it is found only by following the causes.
  Error wrapped = errors::Wrap("tool failed", msg);
  ASSERT_EQ(interp_.SetGlobal("engineErr",
                              ScriptValue(interp_.Context(), MakeEngineErrorObject(interp_.Context(), wrapped))),
            nullptr);
  auto& log = testsupport::LogRecorder::Process();
  // Empties the recorder first, so that the check below sees only what this conversion logs.
  log.Take();
  Error thrown = origin_.processScriptError(Thrown("throw engineErr;"));
  // Errors are shared pointers, so equality here means the very same message object, not one with
  // equal text.
  EXPECT_EQ(thrown, Error(msg));
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(scriptObjectToMessageImpl(Thrown("throw engineErr;")), msg);

  // As the reason of a rejected promise.
  auto r = interp_.RunScript("var reason; Promise.reject(engineErr).catch(e => { reason = e; });", "/t/p.js");
  ASSERT_TRUE(r.ok());
  auto reason = interp_.Global().Property("reason");
  ASSERT_TRUE(reason.ok());
  EXPECT_EQ(origin_.processScriptError(*reason), Error(msg));

  // An engine error without a catalogue message gives a ScriptError.
  ASSERT_EQ(interp_.SetGlobal("plainErr", ScriptValue(interp_.Context(), MakeEngineErrorObject(
                                                                             interp_.Context(), errors::New("plain")))),
            nullptr);
  auto se = std::dynamic_pointer_cast<const ScriptError>(origin_.processScriptError(Thrown("throw plainErr;")));
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Message, "plain");
  EXPECT_EQ(scriptObjectToMessageImpl(ScriptValue()), nullptr);
}

}  // namespace
}  // namespace lumetra::scriptutils
