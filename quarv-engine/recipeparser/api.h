#pragma once
// The recipe API: the operations a recipe's stage functions reach the engine
// through, the factory that makes one set of them per stage call, the
// exposers that put a stage kind's operations on the script object, and the
// conventions every operation follows (argument counts, lenient argument
// decoding, results by the naming rule, the three kinds of thrown value and
// the debug line).

#include <JavaScriptCore/JavaScript.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/notifiers/deferred.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"

namespace lumetra::recipeparser {

// One script call of an operation: its receiver and arguments. The values
// are valid for the duration of the call.
struct APICall {
  JSContextRef Ctx = nullptr;
  JSObjectRef Receiver = nullptr;
  const std::vector<JSValueRef>& Args;
};

// The result of an operation: a script value, or what to throw into the
// script (see the Throw helpers below; any other error is thrown as an Error
// object that carries it).
using APIResult = Result<JSValueRef>;

// The 28 operations. Scripts see each under its own name, except
// getPrimaryCPUName and getFirstSupportedCPUName, which they call
// getPrimaryCpuName and getFirstSupportedCpuName.
class RecipeAPI {
 public:
  virtual ~RecipeAPI() = default;
  virtual APIResult getRunDescriptions(const APICall& call) = 0;
  virtual APIResult getPrimaryCPUName(const APICall& call) = 0;
  virtual APIResult getFirstSupportedCPUName(const APICall& call) = 0;
  virtual APIResult listRunComponents(const APICall& call) = 0;
  virtual APIResult getToolCapabilities(const APICall& call) = 0;
  virtual APIResult readRunComponent(const APICall& call) = 0;
  virtual APIResult getRenderParameter(const APICall& call) = 0;
  virtual APIResult getRenderParameters(const APICall& call) = 0;
  virtual APIResult setDefaultRenderParameter(const APICall& call) = 0;
  virtual APIResult getWorkload(const APICall& call) = 0;
  virtual APIResult getParameter(const APICall& call) = 0;
  virtual APIResult getTool(const APICall& call) = 0;
  virtual APIResult runTools(const APICall& call) = 0;
  virtual APIResult probeTools(const APICall& call) = 0;
  virtual APIResult logInfo(const APICall& call) = 0;
  virtual APIResult logWarn(const APICall& call) = 0;
  virtual APIResult writeUserMessage(const APICall& call) = 0;
  virtual APIResult targetInfo(const APICall& call) = 0;
  virtual APIResult readHostFile(const APICall& call) = 0;
  virtual APIResult getTelemetrySpecification(const APICall& call) = 0;
  virtual APIResult retrieveFile(const APICall& call) = 0;
  virtual APIResult runCommand(const APICall& call) = 0;
  virtual APIResult isFullCaptureSupportEnabled(const APICall& call) = 0;
  virtual APIResult isRerenderingEnabled(const APICall& call) = 0;
  virtual APIResult isCPUSchedulingEnabled(const APICall& call) = 0;
  virtual APIResult isDrevikTimelineEnabled(const APICall& call) = 0;
  virtual APIResult isJfrCaptureEnabled(const APICall& call) = 0;
  virtual APIResult isDrevikSystemUtilizationEnabled(const APICall& call) = 0;
};

// Builds the operations for one call of a stage function: the recipe's
// interpreter, the flow's execution context (may be null), the stage
// context's context, command state and command channel, and the stage's
// clean-up list.
using APIFactory = std::function<std::shared_ptr<RecipeAPI>(
    scriptutils::Interpreter& vm, recipe::ExecutionContext* exec, const Context& ctx,
    std::shared_ptr<cmdsync::CommandState> cmd_state, cmdsync::CommandStateChannel* cmd_state_ch,
    std::shared_ptr<notifiers::DeferredActions> deferred)>;

// The factory of every parser the engine creates: a ConcreteRecipeAPI with
// an empty discovery cache.
std::shared_ptr<RecipeAPI> CreateConcreteAPI(scriptutils::Interpreter& vm, recipe::ExecutionContext* exec,
                                             const Context& ctx, std::shared_ptr<cmdsync::CommandState> cmd_state,
                                             cmdsync::CommandStateChannel* cmd_state_ch,
                                             std::shared_ptr<notifiers::DeferredActions> deferred);

// One row of a name table: the script name and the operation it calls.
struct APIRow {
  std::string_view ScriptName;
  APIResult (RecipeAPI::*Operation)(const APICall&);
};

// Puts the operations of one stage kind on a script object.
class APIExposer {
 public:
  virtual ~APIExposer() = default;
  // Defines, in table order, one function property per row (writable,
  // enumerable, configurable), stopping at the first failure; then sets
  // `engineVersion`.
  virtual Error ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const = 0;
};

// The ready stages, option functions and the validation function.
class ReadyStageAPIExposer final : public APIExposer {
 public:
  static const std::array<APIRow, 14>& Names();
  Error ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const override;
};

class RunStageAPIExposer final : public APIExposer {
 public:
  static const std::array<APIRow, 17>& Names();
  Error ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const override;
};

class RenderStageAPIExposer final : public APIExposer {
 public:
  static const std::array<APIRow, 14>& Names();
  Error ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const override;
};

// The shared body of the exposers.
Error ExposeAPI(const std::shared_ptr<RecipeAPI>& api, const scriptutils::ScriptValue& target,
                const APIRow* rows, size_t count);

// ---- conventions shared by the operations ----

// Writes "Recipe API: <name>" at debug level to the engine log.
void LogAPICall(std::string_view script_name);

// Throws the message text "<name> called with wrong number of parameters"
// (or `text` when given) unless exactly `want` arguments were passed.
Error CheckArgumentCount(const APICall& call, std::string_view script_name, size_t want, std::string_view text = {});

// What to return from an operation to throw a message text.
Error ThrowMessageText(JSContextRef ctx, std::string_view text);
// What to return to throw the engine error converted to a script value:
// converting it to a string gives the error's text, but it does not carry
// the error the way an Error object does.
Error ThrowEngineErrorValue(JSContextRef ctx, const Error& err);
// What to return to throw a script Error whose message is the error's text
// and which carries the error (a catalogue message then survives an
// uncaught throw).
Error ThrowErrorObject(JSContextRef ctx, const Error& err);

// Decodes an argument leniently (numeric texts for numbers and the like),
// record keys matched without regard to case, with the optional fields the
// patterns name and no unknown keys. A failure comes back ready to be
// returned (thrown as an engine error value).
Error DecodeArgument(JSContextRef ctx, JSValueRef value, const scriptutils::TypeDesc& type, void* dest,
                     const scriptutils::Patterns& optional = {});
template <typename T>
Error DecodeArgument(JSContextRef ctx, JSValueRef value, T* dest, const scriptutils::Patterns& optional = {}) {
  return DecodeArgument(ctx, value, scriptutils::TypeOf<T>(), dest, optional);
}

// An engine value as a script value: records by the interpreter's naming
// rule, lists as arrays, maps as objects, absent optionals as null.
template <typename T>
JSValueRef ToScriptValue(JSContextRef ctx, const T& value) {
  return scriptutils::TypedToJS(ctx, scriptutils::TypeOf<T>(), &value);
}

}  // namespace lumetra::recipeparser
