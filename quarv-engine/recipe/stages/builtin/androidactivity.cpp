/*
 * Asks the device, through the target's agent, to resolve the activity of an Android launch and
 * turns every answer but a match into one piece of readiness advice. The stage makes the call,
 * androidActivityCheckMessage grades the result and resolvedAndroidActivityMatches parses the
 * printed text. Grading goes from the coarsest failure to the finest: call error, exit code, the
 * reply that nothing was found, then the component name. Execute returns an empty result on all
 * its paths, so only the readiness notifier learns of a failure.
 */
#include "quarv-engine/recipe/stages/builtin/androidactivity.h"

#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::recipe::stages {

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A leading dot marks a short name: package "com.a" with ".Main" gives "com.a.Main", while
// "com.b.Main" comes back unchanged.
std::string qualified(const std::string& package, const std::string& activity) {
  return activity.starts_with(".") ? package + activity : activity;
}

}  // namespace

bool resolvedAndroidActivityMatches(const std::string& output, const std::string& package,
                                    const std::string& activity) {
  const std::string text = trim(output);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The trimmed answer is either the component alone or a "priority=" line followed by it; a third
  // line means something else was printed, so it counts as no match.
  if (lines.size() > 2) return false;
  if (lines.size() == 2 && !trim(lines[0]).starts_with("priority=")) return false;
  const std::string last = trim(lines.back());
  const auto slash = last.find('/');
  if (slash == std::string::npos) return false;
  if (last.substr(0, slash) != package) return false;
  const std::string resolved = last.substr(slash + 1);
  if (resolved.empty()) return false;
  // Both sides are expanded first, so an answer of "com.a/.Main" matches a request for
  // "com.a.Main", and the reverse.
  return qualified(package, resolved) == qualified(package, activity);
}

message::Message androidActivityCheckMessage(const Result<::CommandResult>& answer, const std::string& package,
                                             const std::string& activity) {
  const message::Metadata md{{"package", package}, {"activity", activity}};
  const char* kCheckFailed = "engine.recipe.stages.validate_android_activity_stage.CHECK_FAILED";
  // This test has to come first, because the exit code and output below exist only when the call
  // succeeded.
  if (!answer.ok()) return message::WithMetadata(message::Wrap(kCheckFailed, answer.error()), md);
  if (answer->rc() != 0) {
    return message::WithMetadata(
        message::Wrap(kCheckFailed, errors::New("activity resolution exited with code " +
                                                std::to_string(answer->rc()) + ": " + answer->stderr())),
        md);
  }
  // This reply holds no slash, so the matcher below would reject it as unexpected output; testing
  // it here gives it a message of its own.
  if (trim(answer->stdout()) == "No activity found") {
    return message::WithMetadata(
        message::New("engine.recipe.stages.validate_android_activity_stage.ACTIVITY_UNRESOLVED"), md);
  }
  if (!resolvedAndroidActivityMatches(answer->stdout(), package, activity)) {
    return message::WithMetadata(
        message::Wrap(kCheckFailed, errors::New("unexpected activity resolution output: " + util::QuoteText(answer->stdout()))),
        md);
  }
  return nullptr;
}

std::shared_ptr<ValidateAndroidActivityStage> NewValidateAndroidActivityStage(
    AgentConnSupplier agent, const std::shared_ptr<const tool::Workload>* workload) {
  return std::make_shared<ValidateAndroidActivityStage>(std::move(agent), workload);
}

StageResult ValidateAndroidActivityStage::Execute(StageContext& ctx) {
  const auto* wl = workload_ && *workload_ ? dynamic_cast<const tool::WorkloadAndroidLaunch*>(workload_->get())
                                           : nullptr;
  if (!wl) return {};  // only Android launches are checked
  auto agent = agentSupplier_ ? agentSupplier_() : nullptr;
  // Starting out as an error lets a missing supplier or a null connection take the same path as a
  // failed call and end as CHECK_FAILED advice.
  Result<::CommandResult> answer = errors::New("no agent connection to check the activity through");
  if (agent) {
    // Package and activity travel as arguments of their own, never through
    // a shell.
    ::ExecCommandRequest req;
    for (const std::string& arg : {std::string("cmd"), std::string("package"), std::string("resolve-activity"),
                                   std::string("--brief"), std::string("-n"),
                                   wl->PackageName + "/" + wl->ActivityName}) {
      req.add_command(arg);
    }
    answer = agent->Client()->ExecCommand(ctx.Context, req);
  }
  if (auto msg = androidActivityCheckMessage(answer, wl->PackageName, wl->ActivityName)) {
    if (ctx.ReadinessNotifier) ctx.ReadinessNotifier->OnReadinessProbed(ReadyOutput{"error", {{"", "error", msg}}});
  }
  return {};
}

}  // namespace lumetra::recipe::stages
