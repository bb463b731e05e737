/*
 * Runs shell lines, argument vectors and scripts on this host, and reduces what goes wrong to an
 * error kind plus one word from a fixed list. RunScript builds a launch and hands it to
 * RunProcess, which validates it, starts it and sorts the outcome; RunCommand skips that sorting
 * and leaves the raw error for ExtractRCFromError. A failure with a cause goes through
 * NewExecutionFailure, which tries several sources for a reason in a fixed order and ends in
 * NewExecutionErrorReason, where the word is filtered. Nothing is kept between calls, though
 * RunCommand reads the process environment anew each time.
 */
#include "quarv-engine/conductor/execution.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "api/rpc/rpc.h"
#include "google/rpc/error_details.pb.h"
#include "quarv-engine/conductor/script.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/oscommand.h"

extern char** environ;

namespace lumetra::conductor {

namespace {

// Matching is exact and case-sensitive, so "Timeout" is not a member. "unknown" is in the list
// itself, which lets an already filtered word pass the filter again unchanged.
constexpr std::array<const char*, 15> kReasons = {
    "unknown",          "cancelled",           "timeout",
    "not_found",        "permission_denied",   "unsupported",
    "connection_lost",  "invalid_request",     "not_a_directory",
    "invalid_protocol", "connection_refused",  "helper_exit_failure",
    "invalid_executable_format", "working_directory_not_found", "working_directory_permission_denied"};

bool IsReasonWord(const std::string& r) {
  for (const char* w : kReasons) {
    if (r == w) return true;
  }
  return false;
}

// A missing entry (passed as "") and an unlisted word both become "unknown", which
// NewExecutionFailure takes as leave to look further.
std::string LaunchReasonFrom(const std::string& word) {
  if (word != "unknown" && IsReasonWord(word)) return word;
  return "unknown";
}

}  // namespace

std::string KindName(ExecutionErrorKind kind) {
  switch (kind) {
    case ExecutionErrorKind::INVALID_REQUEST: return "INVALID_REQUEST";
    case ExecutionErrorKind::UNSUPPORTED: return "UNSUPPORTED";
    case ExecutionErrorKind::LAUNCH_FAILED: return "LAUNCH_FAILED";
    case ExecutionErrorKind::TRANSPORT_FAILED: return "TRANSPORT_FAILED";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "INVALID_REQUEST";
}

std::string FilterFailureReason(const std::string& reason) { return IsReasonWord(reason) ? reason : "unknown"; }

// Finds a status inside wrappers too: an error "ssh" around exit status 7 gives {7, none}. Once a
// status is found the error itself is dropped, so callers must check the number as well.
std::pair<int, Error> ExtractRCFromError(const Error& err) {
  if (!err) return {0, nullptr};
  // Optional rather than preset to -1, because -1 is a real status here: a process ended by a
  // signal gives {-1, none}, while an error without a status gives {-1, err}.
  std::optional<int> status;
  errors::Walk(err, [&](const Error& e) {
    if (auto* ec = dynamic_cast<const ExitCoder*>(e.get())) {
      status = ec->ExitStatus();
      return true;
    }
    if (auto* ee = dynamic_cast<const process::ExitError*>(e.get())) {
      status = ee->State().ExitCode();
      return true;
    }
    return false;
  });
  if (status) return {*status, nullptr};
  return {-1, err};
}

// The kind's name completes the catalogue key, for instance
// "engine.conductor.execution.TRANSPORT_FAILED", so KindName and the catalogue must change
// together. The field and the metadata get the same filtered word.
Error NewExecutionErrorReason(ExecutionErrorKind kind, const std::string& reason) {
  std::string filtered = FilterFailureReason(reason);
  auto msg = message::WithMetadata(message::New("engine.conductor.execution." + KindName(kind)),
                                   {{"failureReason", filtered}});
  return std::make_shared<ExecutionError>(kind, filtered, msg);
}

// The flag tells whether a launch report was found, not whether its word was known: a report
// saying "bogus" gives {"unknown", true}, a plain error {"unknown", false}.
std::pair<std::string, bool> ExecutionLaunchFailureReason(const Error& err) {
  if (!err) return {"unknown", false};
  if (auto m = message::IsMessage(err)) {
    if (m->Domain() == "quarv.execution" && m->Reason() == "LAUNCH_FAILURE") {
      auto it = m->GetMetadata().find("failureReason");
      return {LaunchReasonFrom(it == m->GetMetadata().end() ? "" : it->second), true};
    }
  }
  if (auto st = rpc::StatusOf(err)) {
    for (const auto& any : st->Details()) {
      if (!any.Is<google::rpc::ErrorInfo>()) continue;
      google::rpc::ErrorInfo info;
      // A detail that does not unpack is passed over, so a later one can still supply the reason.
      if (!any.UnpackTo(&info)) continue;
      if (info.domain() == "quarv.execution" && info.reason() == "LAUNCH_FAILURE") {
        auto it = info.metadata().find("failureReason");
        return {LaunchReasonFrom(it == info.metadata().end() ? "" : it->second), true};
      }
    }
  }
  return {"unknown", false};
}

Error NewExecutionFailure(ExecutionErrorKind kind, const Error& cause) {
  // An inner execution error settles the word, even when that word is "unknown"; only the kind is
  // replaced by the caller's.
  if (auto inner = errors::As<ExecutionError>(cause)) return NewExecutionErrorReason(kind, inner->FailureReason);
  std::string reason = process::FailureReasonForError(cause);
  auto [launch_reason, found] = ExecutionLaunchFailureReason(cause);
  // A report overrides the process-level reason even with "unknown". The status code then decides:
  // "bogus" under UNAVAILABLE ends as "connection_lost".
  if (found) reason = launch_reason;
  if (reason == "unknown") {
    uint32_t code = grpc::StatusCode::UNKNOWN;
    if (auto st = rpc::StatusOf(cause)) code = st->CodeNumber();
    switch (code) {
      case grpc::StatusCode::CANCELLED: reason = "cancelled"; break;
      case grpc::StatusCode::INVALID_ARGUMENT: reason = "invalid_request"; break;
      case grpc::StatusCode::DEADLINE_EXCEEDED: reason = "timeout"; break;
      case grpc::StatusCode::NOT_FOUND: reason = "not_found"; break;
      case grpc::StatusCode::PERMISSION_DENIED:
      case grpc::StatusCode::UNAUTHENTICATED: reason = "permission_denied"; break;
      case grpc::StatusCode::UNIMPLEMENTED: reason = "unsupported"; break;
      case grpc::StatusCode::UNAVAILABLE: reason = "connection_lost"; break;
      default: break;
    }
  }
  // Tried last, since an exit status says only that a helper failed, and a more telling reason
  // must not be hidden by it.
  if (reason == "unknown") {
    bool has_exit = errors::Walk(cause, [](const Error& e) { return dynamic_cast<const ExitCoder*>(e.get()) != nullptr; });
    if (has_exit) reason = "helper_exit_failure";
  }
  return NewExecutionErrorReason(kind, reason);
}

namespace {

bool ValidUTF8(const std::string& s) { return rpc::IsValidUTF8(s); }

bool validateUTF8Request(const process::LaunchCommand& c) {
  for (const auto& a : c.Command) {
    if (!ValidUTF8(a)) return false;
  }
  if (!ValidUTF8(c.WorkingDirectory)) return false;
  for (const auto& [k, v] : c.Environment) {
    if (!ValidUTF8(k) || !ValidUTF8(v)) return false;
  }
  return true;
}

}  // namespace

// The general check comes first because it refuses an empty command, and front() below needs an
// element.
Error ValidateProcessRequest(const process::LaunchCommand& command, const std::string& os) {
  if (process::ValidateLaunchCommand(command)) {
    return NewExecutionErrorReason(ExecutionErrorKind::INVALID_REQUEST, "unknown");
  }
  if (os == "Windows") {
    if (!validateUTF8Request(command)) return NewExecutionErrorReason(ExecutionErrorKind::UNSUPPORTED, "unknown");
    const std::string& exe = command.Command.front();
    auto slash = exe.rfind('/');
    auto dot = exe.rfind('.');
    // The dot must follow the last slash to begin an extension. "C:/tools/RUN.CMD" yields ".cmd"
    // and is refused; in "C:/tools.cmd/run" the dot belongs to a directory, so the launch passes.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      std::string ext = util::LowerASCII(exe.substr(dot));
      if (ext == ".cmd" || ext == ".bat") return NewExecutionErrorReason(ExecutionErrorKind::UNSUPPORTED, "unknown");
    }
  }
  return nullptr;
}

std::string HostOS() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Linux";
#endif
}

std::vector<std::string> HostCommandEnvironment(char* const* env) {
  static constexpr std::array<std::string_view, 26> kKept = {
      "PATH",          "HOME",          "USER",           "LOGNAME",         "SHELL",           "LANG",
      "LANGUAGE",      "LC_ALL",        "TZ",             "TMPDIR",          "SUDO_UID",        "SUDO_GID",
      "SUDO_USER",     "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
      "DISPLAY",       "WAYLAND_DISPLAY", "ASAN_OPTIONS",  "UBSAN_OPTIONS",  "LSAN_OPTIONS",    "TSAN_OPTIONS",
      "MSAN_OPTIONS",  "TERM",
  };
  std::vector<std::string> out;
  if (env == nullptr) return out;
  for (char* const* e = env; *e; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    // Splitting at the first '=' keeps values that contain more of them, such as
    // "ASAN_OPTIONS=detect_leaks=1". Entries with no '=' or no name are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    // The locale's categories (LC_CTYPE, LC_MESSAGES, ...) go with it.
    const bool locale = name.size() > 3 && name.substr(0, 3) == "LC_" &&
                        std::all_of(name.begin() + 3, name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    if (locale || std::find(kKept.begin(), kKept.end(), name) != kKept.end()) out.emplace_back(entry);
  }
  return out;
}

CommandOutput LocalCommandRunner::RunCommand(const std::string& command_line) {
  process::LaunchCommand lc;
  // `env -i` starts the shell with the kept entries only; the process
  // launcher itself always adds this process's environment.
  lc.Command = {"/usr/bin/env", "-i"};
  // `env` reads arguments containing '=' as assignments and takes the first one without as the
  // program, so these must precede /bin/sh. HostCommandEnvironment lets through only entries with
  // a name and '='.
  for (auto& entry : HostCommandEnvironment(environ)) lc.Command.push_back(std::move(entry));
  lc.Command.insert(lc.Command.end(), {"/bin/sh", "-c", command_line});
  auto [result, err] = process::RunDirectCommand(Context::Background(), lc);
  CommandOutput out;
  if (result) {
    out.Stdout = std::move(result->Stdout);
    out.Stderr = std::move(result->Stderr);
  }
  out.Err = err;
  return out;
}

namespace {

// Looks at the outermost error only; an exit error wrapped in another one does not count as an
// ordinary finish.
bool IsPlainExitError(const Error& err) { return err && dynamic_cast<const process::ExitError*>(err.get()) != nullptr; }

}  // namespace

std::pair<std::optional<process::CommandResult>, Error> LocalCommandRunner::RunProcess(
    const Context& ctx, const process::LaunchCommand& command) const {
  if (auto err = ValidateProcessRequest(command, HostOS())) return {std::nullopt, err};
  auto [result, err] = process::RunDirectCommand(ctx, command);
  if (!result) {
    if (errors::Is(err, process::ErrUnsupportedLaunchRequest())) {
      return {std::nullopt, NewExecutionErrorReason(ExecutionErrorKind::UNSUPPORTED, "unknown")};
    }
    return {std::nullopt, NewExecutionFailure(ExecutionErrorKind::LAUNCH_FAILED, err)};
  }
  if (!err || IsPlainExitError(err)) return {result, nullptr};
  // Context errors go back unconverted, since NewExecutionFailure does not attach its cause and
  // callers could no longer recognise a cancel with errors::Is.
  if (errors::Is(err, errors::Canceled()) || errors::Is(err, errors::DeadlineExceeded())) return {result, err};
  return {result, NewExecutionFailure(ExecutionErrorKind::LAUNCH_FAILED, err)};
}

std::pair<std::optional<process::CommandResult>, Error> LocalCommandRunner::RunScript(
    const Context& ctx, const ScriptRequest* request) const {
  auto lc = ScriptCommand(request, HostOS());
  // A refused script never reaches RunProcess; an accepted one is validated there once more as an
  // ordinary launch.
  if (!lc.ok()) return {std::nullopt, lc.error()};
  return RunProcess(ctx, *lc);
}

}  // namespace lumetra::conductor
