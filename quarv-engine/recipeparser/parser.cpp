/*
 * Runs a recipe script in an interpreter made for it, reads the `recipe` value the script leaves
 * and turns it into a recipe whose stages get the script's functions. ParseRecipe leads: it
 * refuses a file recorded as having ended a daemon, answers an unchanged file that hit a limit
 * from memory, installs `require`, then lets ParseRecipeJS evaluate and decode, and
 * getRecipeProperties convert. EvaluationStamp decides whether a remembered failure still holds.
 * The remembered failures are shared by the whole process under one mutex, while vm_ belongs to
 * the parser and is replaced at every parse, so conversion must follow the evaluation that filled
 * it.
 */
#include "quarv-engine/recipeparser/parser.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipeparser/unstoppable.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::recipeparser {

namespace {

// A terminated evaluation is reported with the limit it exceeded.
Error EvaluationError(const Error& err, std::chrono::milliseconds limit, const scriptutils::Interpreter& vm) {
  // A step that found the interpreter given up says why it was.
  if (errors::Is(err, scriptutils::ErrInterpreterUnusable()) && vm.TerminationError()) {
    return EvaluationError(vm.TerminationError(), limit, vm);
  }
  // IsLimitError recognises this message and the time limit one by their opening words, so a
  // change of wording here has to be made there too.
  if (errors::Is(err, scriptutils::ErrHeapLimitExceeded())) {
    return errors::New("recipe evaluation exceeded the heap limit of " + FormatHeapLimit(vm.HeapLimit()));
  }
  // The budget is shared with other scripts, so the same file may pass at another time;
  // IsLimitError does not match this text and the failure is not remembered.
  if (errors::Is(err, scriptutils::ErrHeapBudgetExceeded())) {
    return errors::New("recipe evaluation exceeded the heap budget of all scripts, " +
                       FormatHeapLimit(scriptutils::Interpreter::ProcessHeapBudget()));
  }
  if (errors::Is(err, scriptutils::ErrMemoryGroupFull())) {
    return errors::New("recipe evaluation stopped: " + vm.MemoryGroupShortText());
  }
  if (errors::Is(err, scriptutils::ErrExecutionTerminated())) {
    return errors::New("recipe evaluation exceeded the time limit of " + FormatTimeLimit(limit));
  }
  if (errors::Is(err, scriptutils::ErrExecutionStopped())) {
    return errors::New("recipe evaluation stopped: the engine is shutting down");
  }
  // Other errors pass through unchanged, which lets ThrownErrorName still find the script's
  // exception in them.
  return err;
}

// The `name` of a thrown error object ("SyntaxError", "ReferenceError"),
// empty for other failures.
std::string ThrownErrorName(const Error& err) {
  auto ex = errors::As<scriptutils::ScriptException>(err);
  if (!ex || !ex->Value().IsObject()) return {};
  // This can run a getter of the thrown object and so reach a limit itself. ParseRecipeJS
  // therefore asks the interpreter for a termination after calling this.
  auto name = ex->Value().Property("name");
  return name.ok() && name->Present() ? name->ToText() : std::string();
}

void Debug(std::string_view what, const Error& err) {
  logx::DefaultLogger()->Debug(std::string(what) + ": " + errors::TextOf(err));
}

// ---- recipe files whose evaluation ran out of time or heap ----
//
// A recipe that loops or allocates without end at its top level costs the
// whole time limit (or heap limit) at every parse. Such a failure is
// remembered per file with a stamp of what the
// evaluation read: the source, the time limit and every file below the
// recipe's folder (the modules that `require` may load). Until the stamp
// changes, the file gets the remembered error without being evaluated.

constexpr size_t kMaxStampedFiles = 4096;
// Folders count here but not among the stamped files, so the bound is wider: 4 * 4096 = 16384
// entries. Going past either bound gives an empty stamp, and the failure is then not remembered.
constexpr size_t kMaxStampedEntries = 4 * kMaxStampedFiles;
constexpr size_t kMaxRememberedFailures = 256;

struct TimedOutEvaluation {
  std::string stamp;
  Error err;
};

// Parses on threads still running at exit reach these: never freed.
std::mutex& TimedOutMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// The reference is to the live map: hold TimedOutMu for as long as it or an iterator into it is
// used.
std::unordered_map<std::string, TimedOutEvaluation>& TimedOut() {  // by canonical path
  static auto* timed_out = new std::unordered_map<std::string, TimedOutEvaluation>;
  return *timed_out;
}

// Goes by the text because EvaluationError builds a new error that no longer carries the
// interpreter's own one. Only limits that the file exceeds by itself match; a full memory group or
// a shutdown says nothing about the next try.
bool IsLimitError(const Error& err) {
  const std::string text = errors::TextOf(err);
  return text.starts_with("recipe evaluation exceeded the time limit of ") ||
         text.starts_with("recipe evaluation exceeded the heap limit of ");
}

}  // namespace

const scriptutils::RecordDesc& StageProperty::Fields() {
  static const auto d = scriptutils::RecordBuilder<StageProperty>("StageProperty")
                            .Field("Name", &StageProperty::Name)
                            .Field("Description", &StageProperty::Description)
                            .Field("Exec", &StageProperty::Exec)
                            .Build();
  return *d;
}

// Where a third argument is given, it is the name the script uses. The list of optional fields in
// ParseRecipeJS spells `mcp_guidance` and `status` that way, so a renamed field must be changed in
// both places.
const scriptutils::RecordDesc& Recipe::Fields() {
  static const auto d = scriptutils::RecordBuilder<Recipe>("Recipe")
                            .Field("Name", &Recipe::Name)
                            .Field("Title", &Recipe::Title)
                            .Field("Version", &Recipe::Version)
                            .Field("APIVersion", &Recipe::APIVersion, "api_version")
                            .Field("Description", &Recipe::Description)
                            .Field("MCPGuidance", &Recipe::MCPGuidance, "mcp_guidance")
                            .Field("Status", &Recipe::Status, "status")
                            .Field("Parameters", &Recipe::Parameters)
                            .Field("RenderParameters", &Recipe::RenderParameters)
                            .Field("RunStages", &Recipe::RunStages)
                            .Field("ReadyStages", &Recipe::ReadyStages)
                            .Field("RenderStages", &Recipe::RenderStages)
                            .Field("ParameterValidation", &Recipe::ParameterValidation)
                            .Field("Deployments", &Recipe::Deployments)
                            .Build();
  return *d;
}

// Expects an interpreter on which nothing has run yet: the globals and limits are set first
// because the script's top level may already use them. The functions in the returned value belong
// to `vm` and are of use only together with it.
Result<Recipe> ParseRecipeJS(scriptutils::Interpreter& vm, std::string_view script_name, std::string_view source,
                             const featureflags::Flags& flags, std::chrono::milliseconds time_limit) {
  auto mapper = std::make_shared<scriptutils::JsonFieldNameMapper>();
  mapper->LowercaseMethodNames = false;
  vm.SetFieldNameMapper(mapper);

  if (Error err = scriptutils::SetLumetraGlobal(vm)) return errors::Wrap("setting Lumetra JS metadata", err);
  {
    // Adds to the `lumetra` object, so it has to come after SetLumetraGlobal. A failed lookup and
    // a failed assignment end in the same `err`.
    auto lumetra = vm.Global().Property("lumetra");
    Error err = lumetra.ok() ? lumetra->SetProperty("customPMUCaptureEnabled",
                                                    JSValueMakeBoolean(vm.Context(), flags.CustomPMUCapture))
                             : lumetra.error();
    if (err) return errors::Wrap("setting recipe feature flags", err);
  }
  if (Error err = setRecipeUtilsGlobal(vm)) return errors::Wrap("setting Lumetra recipe utilities", err);

  scriptutils::CallLimits limits{time_limit};
  // Reading the recipe object afterwards runs its getters and traps, and so
  // does reading a thrown value: they get the evaluation's limits, and a
  // reading cut at one fails the evaluation with it.
  vm.SetDefaultLimits(limits);
  // Gives a termination precedence over the error at hand. If a script throws an object whose
  // `name` getter loops, ThrownErrorName yields an empty name and the thrown error would be
  // reported; with this the caller gets the time limit instead.
  const auto cut = [&](Error err) {
    if (Error ended = vm.TerminationError()) return EvaluationError(ended, time_limit, vm);
    return err;
  };
  if (auto ran = vm.RunScript(source, script_name, limits); !ran.ok()) {
    Error err = EvaluationError(ran.error(), time_limit, vm);
    // Read before `cut` runs, since this very read may be what ends the interpreter. The result
    // only picks the wording of the log line.
    const bool syntax = ThrownErrorName(err) == "SyntaxError";
    err = cut(err);
    Debug(syntax ? "unable to compile recipe" : "unable to parse recipe", err);
    return err;
  }
  // Top-level let and const bindings are no properties of the global
  // object, so the binding is read by evaluating its name.
  auto value = vm.RunScript("recipe", "<recipe>", limits);
  if (!value.ok()) {
    // A ReferenceError means the script declared no such binding. A `var recipe;` without a value
    // raises none and is left to the decoding below.
    Error err = ThrownErrorName(value.error()) == "ReferenceError" ? errors::New("recipe not defined")
                                                                    : EvaluationError(value.error(), time_limit, vm);
    err = cut(err);
    Debug("unable to read recipe", err);
    return err;
  }
  Recipe decl;
  // These are paths within the recipe object that a script may leave out. The `\d+` stands for any
  // index, so Parameters[0].Visible_When and Parameters[12].Visible_When are both covered.
  std::vector<std::string> optional = {R"(Parameters\[\d+\]\.Visible_When)", "RenderParameters", "Deployments",
                                       "ParameterValidation", "mcp_guidance", "status"};
  scriptutils::Patterns unset;
  for (const auto& p : optional) unset.emplace_back(p);
  if (Error err = scriptutils::parseObjectFromJSWithRegex(*value, &decl, unset, true, {})) {
    err = cut(EvaluationError(err, time_limit, vm));
    Debug("unable to decode recipe", err);
    return err;
  }
  return decl;
}

// Gathers the tools of all deployments into one version per name and ignores dependencies of other
// types. The same tool twice with version 1.2 gives one entry; 1.2 and 1.3 are an error. Versions
// are compared as text, so 1.0 and 1.0.0 conflict as well.
Result<std::map<std::string, std::string>> collectToolVersions(
    const std::vector<recipe::DeploymentDeclaration>& deployments) {
  std::map<std::string, std::string> versions;
  for (const auto& decl : deployments) {
    for (const auto& dep : decl.Dependencies) {
      if (dep.Type != "tool") continue;
      // When the name is already there, emplace leaves the entry alone, so `it` shows the version
      // seen first.
      auto [it, added] = versions.emplace(dep.Name, dep.Version);
      if (!added && it->second != dep.Version) {
        return errors::New("tool " + util::QuoteText(dep.Name) + " appears with conflicting versions " +
                           util::QuoteText(it->second) + " and " + util::QuoteText(dep.Version));
      }
    }
  }
  return versions;
}

// Describes what an evaluation depends on as text: a first line with limit, source size and source
// hash, then a line with path, size and modification time per file. With a limit of 200 ms and a
// source of 30 bytes it begins with 200 and 30, separated by a tab. An empty result means that no
// stamp could be made, and must never be taken as a match.
std::string EvaluationStamp(const std::string& path, std::string_view source, std::chrono::milliseconds limit) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(path).parent_path(), fs::directory_options::none, ec);
  size_t entries = 0;
  // A failing increment also ends the loop, as does a folder that could not be opened; the check
  // of `ec` after the loop tells these from a completed walk.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Entries of every kind count: a tree of empty folders costs its walk
    // as much as one of files.
    if (++entries > kMaxStampedEntries) return {};
    std::error_code st;
    // Folders, dangling links and the like are passed over without giving up the stamp.
    if (!it->is_regular_file(st) || st) continue;
    const auto size = it->file_size(st);
    const auto mtime = it->last_write_time(st);
    if (st) return {};
    files.push_back(it->path().string() + "\t" + std::to_string(size) + "\t" +
                    std::to_string(mtime.time_since_epoch().count()));
    // Checked after adding, so 4096 files still get a stamp and the next one gives up.
    if (files.size() > kMaxStampedFiles) return {};
  }
  if (ec) return {};
  // The order in which a folder is listed is unspecified; without sorting, an unchanged folder
  // could give a different stamp.
  std::sort(files.begin(), files.end());
  // std::hash need only agree with itself within one run of the program, which is enough for the
  // stamps in TimedOut, as they are held in memory only.
  std::string stamp = std::to_string(limit.count()) + "\t" + std::to_string(source.size()) + "\t" +
                      std::to_string(std::hash<std::string_view>{}(source));
  for (const auto& f : files) stamp += "\n" + f;
  return stamp;
}

Result<recipe::Recipe> RecipeParserJS::ParseRecipe(std::string_view path, std::string_view source) {
  vm_ = std::make_shared<scriptutils::Interpreter>();
  // A leading '<' marks a source without a file. Such a name is not made canonical and skips both
  // the daemon record and the remembered failures.
  std::string name = path.empty() ? "<recipe>" : std::string(path);
  if (name.front() != '<') name = util::CanonicalPath(name);
  // The stamp walks the recipe's folder: it is made only for a file whose
  // failure is remembered, and for one that fails at a limit now, so that a
  // lookup of many good files costs no walk per file.
  if (name.front() != '<') {
    // One that ended an earlier daemon is not evaluated again unchanged.
    if (Error err = RecordedUnstoppableError(name, source)) return err;
    // Copied out so that the lock is not held while EvaluationStamp walks the folder, which would
    // make other parsing threads wait.
    std::optional<TimedOutEvaluation> remembered;
    {
      std::lock_guard<std::mutex> lk(TimedOutMu());
      if (auto it = TimedOut().find(name); it != TimedOut().end()) remembered = it->second;
    }
    if (remembered) {
      const std::string stamp = EvaluationStamp(name, source, EvaluationTimeLimit);
      // Without a stamp there is no proof that nothing changed, so the entry is dropped and the
      // file evaluated again.
      if (!stamp.empty() && remembered->stamp == stamp) {
        logx::DefaultLogger()->Infof("recipe file {} not evaluated again: it is unchanged since its evaluation "
                                     "exceeded a limit",
                                     util::QuoteText(name));
        return remembered->err;
      }
      std::lock_guard<std::mutex> lk(TimedOutMu());
      TimedOut().erase(name);
    }
  }
  // Has to precede the evaluation, as a recipe may call `require` at its top level. Running out of
  // memory here is reported in the same words as during the evaluation.
  if (Error err = setRecipeRequire(*vm_, name)) {
    if (errors::Is(err, scriptutils::ErrMemoryGroupFull()) || errors::Is(err, scriptutils::ErrInterpreterUnusable())) {
      return EvaluationError(err, EvaluationTimeLimit, *vm_);
    }
    return errors::Wrap("setting recipe module loader", err);
  }
  auto decl = ParseRecipeJS(*vm_, name, source, FeatureFlags, EvaluationTimeLimit);
  if (!decl.ok()) {
    std::string stamp;
    if (name.front() != '<' && IsLimitError(decl.error())) stamp = EvaluationStamp(name, source, EvaluationTimeLimit);
    if (!stamp.empty()) {
      std::lock_guard<std::mutex> lk(TimedOutMu());
      // At 256 entries the whole map is emptied instead of choosing one to drop. The files
      // forgotten this way cost one more evaluation each.
      if (TimedOut().size() >= kMaxRememberedFailures) TimedOut().clear();
      TimedOut()[name] = TimedOutEvaluation{std::move(stamp), decl.error()};
    }
    return decl.error();
  }
  return getRecipeProperties(*decl);
}

// Converts the decoded declaration and stops at the first part that is invalid. `decl` must come
// from the interpreter now in vm_, because the stages are given its functions together with vm_.
Result<recipe::Recipe> RecipeParserJS::getRecipeProperties(const Recipe& decl) {
  recipe::Recipe out;
  out.Name = decl.Name;
  out.Title = decl.Title;
  out.Description = decl.Description;
  out.MCPGuidance = decl.MCPGuidance;
  out.Version = decl.Version;
  auto status = recipe::ParseRecipeStatus(decl.Status);
  if (!status.ok()) return status.error();
  out.Status = *status;
  // Parsed ahead of the parameters because both their extraction and the option stages take the
  // version.
  auto api = semver::ParseSemVer(decl.APIVersion);
  if (!api.ok()) return api.error();
  auto extracted = parameters::ExtractRecipeParameters(decl.Parameters, decl.Name, *api);
  if (!extracted.ok()) return extracted.error();
  out.Parameters = extracted->Params;
  auto render = parameters::ExtractRenderParameters(decl.RenderParameters, decl.Name);
  if (!render.ok()) return render.error();
  out.RenderParameters = *render;
  // Makes one stage per parameter whose options come from a function. A parameter type without a
  // stage class of its own fails the recipe.
  for (const auto& fn : extracted->OptionsFunctions) {
    std::string name = "Validating " + fn.ParameterID + " parameter options";
    std::shared_ptr<recipe::ParameterOptionsStage> stage;
    if (fn.ParameterType == parameters::kRadio) {
      stage = std::make_shared<ScriptedRadioParameterOptionStage>(name, fn.Callback, vm_, fn.RequiresTools, APIFactory,
                                                                  fn.ParameterIndex, *api, StageTimeLimit);
    } else if (fn.ParameterType == parameters::kMultiSelect) {
      stage = std::make_shared<ScriptedMultiSelectedParameterOptionStage>(
          name, fn.Callback, vm_, fn.RequiresTools, APIFactory, fn.ParameterIndex, *api, StageTimeLimit);
    } else if (fn.ParameterType == parameters::kSingleSelect) {
      stage = std::make_shared<ScriptedSingleSelectedParameterOptionStage>(
          name, fn.Callback, vm_, fn.RequiresTools, APIFactory, fn.ParameterIndex, *api, StageTimeLimit);
    } else {
      return errors::New("unsupported parameter type " + util::QuoteText(fn.ParameterType) + " for dynamic options");
    }
    out.ParameterOptionsStages.push_back(std::move(stage));
  }
  out.APIVersion = decl.APIVersion;
  for (const auto& e : decl.RunStages) {
    out.RunStages.push_back(std::make_shared<ScriptedRecipeStage>(e.Name, RunExposer(), e.Exec, vm_, false,
                                                                  APIFactory, StageTimeLimit));
  }
  for (const auto& e : decl.ReadyStages) {
    out.ReadyStages.push_back(std::make_shared<ScriptedReadyStage>(e.Name, ReadyExposer(), e.Exec, vm_, false,
                                                                   APIFactory, StageTimeLimit));
  }
  for (const auto& e : decl.RenderStages) {
    out.RenderStages.push_back(std::make_shared<ScriptedRenderStage>(e.Name, RenderExposer(), e.Exec, vm_, false,
                                                                     APIFactory, StageTimeLimit));
  }
  // Needs the name and parameters filled in above. It gets its own copy of the parameters, so
  // later changes to out.Parameters do not reach it. The stage is made even if the recipe left out
  // ParameterValidation, which is optional.
  out.ParameterValidationStage = std::make_shared<ScriptedEnabledParametersStage>(
      decl.ParameterValidation, vm_, APIFactory, out.Name, std::make_shared<const parameters::Parameters>(out.Parameters),
      StageTimeLimit);
  out.Deployments = decl.Deployments;
  // A version conflict between deployments fails the whole recipe, even though its stages have
  // been built by now.
  auto tools = collectToolVersions(decl.Deployments);
  if (!tools.ok()) return tools.error();
  out.ToolVersions = *tools;
  return out;
}

}  // namespace lumetra::recipeparser
