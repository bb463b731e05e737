// The workload and parameter flags of the recipe commands and the start
// command they make.
#include "quarv-cli/service/recipe/recipe.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarv-engine/grpcserver/conversion/parameterbounds.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::service::recipe {

namespace {

Error Msg(const std::string& key, const message::Metadata& meta = {}) {
  return message::WithMetadata(message::New(key), meta);
}

bool Given(const cli::FlagSet& flags, const std::string& name) {
  const cli::Flag* f = flags.Lookup(name);
  return f && f->Changed();
}

constexpr int64_t kMinPID = 1;
constexpr int64_t kMaxPID = 2147483647;

}  // namespace

int64_t CountedFlag::Value() const { return flag_ ? flag_->GetInt() : 0; }

std::shared_ptr<CountedFlag> NewCountedInt64Flag(cli::FlagSet& flags, const std::string& name, int64_t def,
                                                 const std::string& usage) {
  auto counted = std::make_shared<CountedFlag>();
  counted->flag_ = flags.Int(name, "", def, usage);
  counted->flag_->set_each_use = true;
  counted->flag_->type_word = "int64";
  // The check runs once per parsed value and the value is stored when it
  // passes, so counting here counts the successful settings.
  counted->flag_->validate = [count = counted->count_](const nlohmann::json&) {
    ++*count;
    return std::string();
  };
  return counted;
}

Result<bool> ValidateAndroidLaunchFlags(const cli::FlagSet& flags) {
  const bool p = Given(flags, "android-package");
  const bool a = Given(flags, "android-activity");
  const bool r = Given(flags, "android-activity-arguments");
  if (r && !p && !a) {
    return Msg("cli.cmd.validation.FLAG_REQUIRES_FLAG",
               {{"flag", "--android-activity-arguments"}, {"requiredFlag", "--android-package --android-activity"}});
  }
  if (p != a) {
    return Msg("cli.cmd.validation.FLAG_REQUIRES_FLAG",
               {{"flag", p ? "--android-package" : "--android-activity"},
                {"requiredFlag", p ? "--android-activity" : "--android-package"}});
  }
  return p;
}

Result<Workload> ValidateWorkloadFlags(const cli::FlagSet& flags, int64_t pid, const std::string& workload,
                                       const std::string& cmd) {
  auto android = ValidateAndroidLaunchFlags(flags);
  if (!android.ok()) return android.error();
  const std::vector<std::pair<std::string, bool>> candidates = {
      {"--pid", Given(flags, "pid")},
      {"--workload", Given(flags, "workload")},
      {"--system-wide", Given(flags, "system-wide")},
      {"--android-package/--android-activity", *android},
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].second) continue;
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      if (candidates[j].second) {
        return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
                   {{"flag1", candidates[i].first}, {"flag2", candidates[j].first}, {"cmd", cmd}});
      }
    }
    break;
  }
  if (Given(flags, "pid") && (pid < kMinPID || pid > kMaxPID)) {
    return Msg("cli.cmd.recipe.common.INVALID_PID", {{"value", std::to_string(pid)},
                                                     {"minPid", std::to_string(kMinPID)},
                                                     {"maxPid", std::to_string(kMaxPID)},
                                                     {"cmd", cmd}});
  }
  Workload w;
  w.Command = workload;
  w.PID = Given(flags, "system-wide") ? -1 : static_cast<int32_t>(pid);
  w.AndroidLaunch = *android;
  return w;
}

Result<quarv::ToolDeploy> DeploymentTypeFromFlags(bool deploy, bool force) {
  if (deploy && force) {
    return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
               {{"flag1", "--deploy-tools"}, {"flag2", "--deploy-tools-force"}, {"cmd", "recipe run"}});
  }
  if (deploy) return quarv::AUTO;
  if (force) return quarv::AUTO_FORCE;
  return quarv::NONE;
}

Result<std::map<std::string, std::string>> ParseEnvVars(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) return Msg("cli.cmd.validation.INVALID_ENV_VAR", {{"envVarString", v}});
    // The environment ends a value at its first NUL: the workload would get
    // part of it. Only the name is shown; the value may be a secret.
    if (const size_t nul = v.find('\0'); nul != std::string::npos) {
      return Msg("cli.cmd.validation.ENV_VAR_WITH_NUL", {{"envVarName", v.substr(0, std::min(eq, nul))}});
    }
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

Result<std::vector<std::string>> ReadAssignmentsFile(const std::string& flag, const std::string& path, int stdin_fd) {
  auto refused = [&](const char* code, message::Metadata extra = {}) {
    extra["flag"] = flag;
    extra["path"] = path;
    return message::WithMetadata(message::New(code), std::move(extra));
  };
  auto unreadable = [&](Error cause) {
    return message::WithCause(refused("cli.cmd.recipe.common.ASSIGNMENTS_FILE"), std::move(cause));
  };
  util::UniqueFd opened;
  int fd = stdin_fd;
  if (path != "-") {
    opened.reset(util::RetryOnEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!opened) return unreadable(util::NewSysError("open", path, errno));
    fd = opened.get();
  }
  std::string data;
  char buf[65536];
  // Every copy of the contents is wiped before it is let go: they are
  // secrets the user kept off the command line.
  auto wipe = [&] {
    ::explicit_bzero(buf, sizeof buf);
    ::explicit_bzero(data.data(), data.size());
  };
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      const int err = errno;
      wipe();
      return unreadable(util::NewSysError("read", path == "-" ? "standard input" : path, err));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxAssignmentsFileBytes) {
      wipe();
      return refused("cli.cmd.recipe.common.ASSIGNMENTS_FILE_TOO_LARGE",
                     {{"limit", util::FormatBytesIEC(kMaxAssignmentsFileBytes)}});
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t number = 1; start < data.size(); ++number) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A bad line is named by its number only: it may be a value typed
    // without its name.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      ::explicit_bzero(line.data(), line.size());
      for (auto& l : out) ::explicit_bzero(l.data(), l.size());
      ::explicit_bzero(data.data(), data.size());
      return refused("cli.cmd.recipe.common.ASSIGNMENTS_FILE_LINE", {{"line", std::to_string(number)}});
    }
    // Names and values go on as protocol-buffer text, which holds UTF-8
    // only. The line is named by its number and its name; its value may be a
    // secret.
    if (!util::IsValidUTF8(line)) {
      const std::string name = util::QuoteText(util::ToValidUTF8(std::string_view(line).substr(0, eq)));
      ::explicit_bzero(line.data(), line.size());
      for (auto& l : out) ::explicit_bzero(l.data(), l.size());
      ::explicit_bzero(data.data(), data.size());
      return refused("cli.cmd.recipe.common.ASSIGNMENTS_FILE_NOT_UTF8",
                     {{"line", std::to_string(number)}, {"name", name}});
    }
    out.push_back(std::move(line));
  }
  ::explicit_bzero(data.data(), data.size());
  return out;
}

Result<std::vector<std::string>> AssignmentsFromFlags(const cli::FlagSet& flags, const std::string& name,
                                                      const std::string& file_flag) {
  std::vector<std::string> out;
  if (Given(flags, file_flag)) {
    auto lines = ReadAssignmentsFile("--" + file_flag, flags.Lookup(file_flag)->GetString());
    if (!lines.ok()) return lines.error();
    out = std::move(*lines);
  }
  for (const auto& v : flags.Lookup(name)->GetStringArray()) out.push_back(v);
  return out;
}

Result<google::protobuf::Value> assignParamValue(const std::string& text, const google::protobuf::Value* existing) {
  google::protobuf::Value out;
  if (existing == nullptr) {
    if (text == "true" || text == "false") {
      out.set_bool_value(text == "true");
    } else {
      out.set_string_value(text);
    }
    return out;
  }
  switch (existing->kind_case()) {
    case google::protobuf::Value::kListValue:
      out = *existing;
      out.mutable_list_value()->add_values()->set_string_value(text);
      return out;
    case google::protobuf::Value::kStringValue:
      out.mutable_list_value()->add_values()->set_string_value(existing->string_value());
      out.mutable_list_value()->add_values()->set_string_value(text);
      return out;
    case google::protobuf::Value::kBoolValue:
      out.mutable_list_value()->add_values()->set_string_value(existing->bool_value() ? "true" : "false");
      out.mutable_list_value()->add_values()->set_string_value(text);
      return out;
    default:
      return message::Wrap("common.UNKNOWN_ERROR",
                           errors::New("cannot assign string value '" + text + "' to existing non-string type"));
  }
}

Result<std::map<std::string, google::protobuf::Value>> ParseInputParameters(const std::vector<std::string>& values) {
  std::map<std::string, google::protobuf::Value> out;
  for (const auto& v : values) {
    const size_t eq = v.find('=');
    // A bare name was once taken as an empty value; it is more often a
    // value typed without its name, which would be sent as a name.
    if (eq == std::string::npos) return Msg("cli.cmd.recipe.common.PARAM_WITHOUT_VALUE", {{"param", v}});
    const std::string name = v.substr(0, eq);
    const std::string value = v.substr(eq + 1);
    auto it = out.find(name);
    auto assigned = assignParamValue(value, it == out.end() ? nullptr : &it->second);
    if (!assigned.ok()) return assigned.error();
    out[name] = std::move(*assigned);
  }
  if (Error err = grpcserver::CheckRequestParameters(out)) return err;
  return out;
}

quarv::RecipeWorkload workloadToProto(const Workload& w, bool include_environment) {
  quarv::RecipeWorkload out;
  if (w.AndroidLaunch) {
    auto* a = out.mutable_android_launch_workload();
    a->set_package_name(w.AndroidPackageName);
    a->set_activity_name(w.AndroidActivityName);
    a->set_activity_arguments(w.AndroidActivityArguments);
  } else if (w.PID == -1) {
    out.mutable_system_wide_workload();
  } else if (w.PID < 0) {
    auto* l = out.mutable_launch_workload();
    l->set_command(w.Command);
    if (include_environment) {
      for (const auto& [k, v] : w.Environment) (*l->mutable_environment())[k] = v;
    }
    l->set_working_dir(w.WorkingDir);
    l->set_use_shell(w.UseShell);
  } else {
    out.mutable_attach_workload()->set_pid(w.PID);
  }
  return out;
}

quarv::RecipeStartCommand StartCommand(const RecipeExecutionCtx& ctx) {
  quarv::RecipeStartCommand s;
  if (auto t = grpcserver::TargetToProto(ctx.Target)) *s.mutable_target() = *t;
  s.set_target_name(ctx.TargetName);
  s.set_output_directory(ctx.Output);
  s.set_name(ctx.RecipeName);
  s.set_run_name(ctx.RunName);
  s.set_group_name(ctx.GroupName);
  s.set_install_path(ctx.ToolInstallPath);
  s.set_deployment_type(ctx.ToolDeploymentType);
  *s.mutable_workload() = workloadToProto(ctx.Workload, true);
  auto* paths = s.mutable_host_source_code_paths();
  for (const auto& p : ctx.HostSourceCodePaths) paths->add_paths(p);
  s.set_timeout(ctx.Workload.Timeout);
  for (const auto& [k, v] : ctx.Params) (*s.mutable_parameters())[k] = v;
  s.set_no_cleanup_working_area(ctx.NoCleanupWorkingArea);
  s.set_detach_background_transfers(ctx.DetachBackgroundTransfers);
  return s;
}

}  // namespace lumetra::service::recipe
