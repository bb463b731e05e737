#include "injector/src/main/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <system_error>

#include "injector/src/main/folder.h"
#include "injector/src/main/text.h"

namespace lumetra::injector {

namespace {

// The agent library's file, resolved as `open_existing_folder` resolves
// folders: every JVM loads what this path leads to, so another user's link
// on the way, or at the file, would have all of them run that user's code.
Result<std::filesystem::path> resolve_library(const std::string& path) {
  const std::filesystem::path given(path);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return InjectorError::system(EISDIR);
  const std::filesystem::path parent = given.has_parent_path() ? given.parent_path() : std::filesystem::path(".");
  auto folder = open_existing_folder(parent, "agent library");
  if (!folder) return folder.error();
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return InjectorError::system(errno);
  const bool link = S_ISLNK(st.st_mode);
  if (link && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return InjectorError::make(ErrorKind::InvalidInput, "the agent library is a link of another user");
  }
  util::UniqueFd file(::openat(folder->get(), name.c_str(), O_PATH | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!file) return InjectorError::system(errno);
  return resolved_path(file);
}

bool has_token(const std::vector<std::string_view>& tokens, std::string_view flag) {
  for (auto t : tokens) {
    if (t == flag) return true;
  }
  return false;
}

std::string join_texts(const std::vector<std::string>& texts, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? separator : "") + texts[i];
  return joined;
}

}  // namespace

Result<AgentCapture> make_agent_capture(const std::string& agent_path, const std::string& output_dir) {
  auto library = resolve_library(agent_path);
  if (!library) {
    // The system's text alone does not say which path it is about.
    InjectorError error = library.error();
    error.message = "agent library " + agent_path + ": " + error.message;
    return error;
  }
  // As root, on behalf of JVMs of any user: made and resolved link by link
  // (`open_own_folder`), so that no other user's link chooses where the
  // folders are made or where the agents write.
  auto opened = open_own_folder(output_dir, "jitdump output directory");
  if (!opened) return opened.error();
  auto dir = resolved_path(*opened);
  if (!dir) return dir.error();
  if (dir->string().find(',') != std::string::npos) {
    return InjectorError::make(ErrorKind::InvalidInput, "the jitdump output directory must not contain ','");
  }
  return AgentCapture{std::move(*library), std::move(*dir)};
}

std::string jitdump_path(const std::filesystem::path& dir, std::int32_t pid) {
  return dir.string() + "/jit-" + std::to_string(pid) + ".dump";
}

std::string agent_options_text(const AgentCapture& capture, std::int32_t pid) {
  return "filename=" + jitdump_path(capture.jitdump_dir, pid);
}

JvmRegistry& jvm_registry() {
  static JvmRegistry registry;
  return registry;
}

std::optional<UserActionError> check_jvm_options(const JvmPropertyTexts& texts, std::vector<UserAction>& actions,
                                                 std::ostream& err) {
  std::map<std::string, std::string> properties;
  std::uint64_t number = 1;
  std::string_view rest = texts.agent_properties;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (number == 1) continue;  // the date comment and whatever else comes first
      return UserActionError::properties_line(number, std::string(line));
    }
    std::string value;
    const std::string_view raw = line.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ':') {
        value.push_back(':');
        ++i;
      } else {
        value.push_back(raw[i]);
      }
    }
    properties.insert_or_assign(std::string(line.substr(0, eq)), std::move(value));
    ++number;
  }

  const auto args = properties.find("sun.jvm.args");
  if (args == properties.end()) {
    err << "Did not find a sun.jvm.args property to check for required options\n" << std::flush;
    return std::nullopt;
  }
  const auto tokens = split_at_white_space(args->second);
  if (!has_token(tokens, "-XX:+PreserveFramePointer")) {
    actions.push_back({UserActionCode::MustAddPreserveFramePointerOption, "-XX:+PreserveFramePointer", args->second,
                       texts.pid});
  }
  if (!has_token(tokens, "-XX:+EnableDynamicAgentLoading")) {
    actions.push_back({UserActionCode::ShouldAddEnableDynamicAgentLoading, "-XX:+EnableDynamicAgentLoading",
                       args->second, texts.pid});
  }
  return std::nullopt;
}

void write_user_actions(const std::string& path, const JvmPropertyTexts& texts, std::ostream& err) {
  const auto report = [&](const UserActionError& e) {
    err << "problem occurred writing user actions " << e.message() << "\n" << std::flush;
  };
  std::vector<UserAction> actions;
  if (auto failed = check_jvm_options(texts, actions, err)) return report(*failed);
  auto opened = open_user_actions_file(path);
  if (auto* failed = std::get_if<UserActionError>(&opened)) return report(*failed);
  const int fd = std::get<int>(opened);
  const std::string timestamp =
      format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  for (const auto& action : actions) {
    if (auto failed = write_user_action_record(fd, timestamp, action)) {
      ::close(fd);
      return report(*failed);
    }
  }
  ::close(fd);
}

Status start_capture_paths(std::int32_t pid, JvmConnection jvm, const InjectorOptions& options,
                           const std::optional<AgentCapture>& agent, const std::optional<JfrOptions>& jfr,
                           JvmRegistry& registry, std::ostream& out, std::ostream& err) {
  // A place in the registry is held from here until the entry is made or
  // the start failed, so that attaches under way together cannot pass
  // the bounds.
  const std::uint32_t owner = jvm.peer().uid;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.jvms.count(pid) && !registry.starting.count(pid)) {
      std::size_t total = registry.starting.size(), of_owner = 0;
      for (const auto& [other, uid] : registry.starting) of_owner += uid == owner;
      for (const auto& [other, entry] : registry.jvms) {
        ++total;
        of_owner += entry.jvm.peer().uid == owner;
      }
      if (of_owner >= JvmRegistry::kMaxJvmsPerOwner) {
        return InjectorError::make(ErrorKind::Other, "the injector captures " +
                                                         std::to_string(JvmRegistry::kMaxJvmsPerOwner) +
                                                         " JVMs of user " + std::to_string(owner) + " already");
      }
      if (total >= JvmRegistry::kMaxJvms) {
        return InjectorError::make(ErrorKind::Other, "the injector captures " +
                                                         std::to_string(JvmRegistry::kMaxJvms) + " JVMs already");
      }
    }
    registry.starting[pid] = owner;
  }
  struct Release {
    JvmRegistry& registry;
    std::int32_t pid;
    ~Release() {
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.starting.erase(pid);
    }
  } release{registry, pid};

  std::vector<std::string> failures;
  bool jfr_started = false;
  bool agent_loaded = false;
  if (jfr) {
    if (auto started = start_jfr_recording(jvm, pid, *jfr, out); !started) {
      failures.push_back("JFR capture failed: " + started.error().message);
    } else {
      jfr_started = true;
    }
  }
  if (agent) {
    auto loaded = load_agent(jvm, agent->agent_library.string(), agent_options_text(*agent, pid));
    if (!loaded) {
      failures.push_back(".so agent capture failed: " + loaded.error().message);
    } else {
      agent_loaded = true;
      if (options.user_actions_file && loaded->first && loaded->second) {
        write_user_actions(*options.user_actions_file, JvmPropertyTexts{*loaded->first, *loaded->second, pid}, err);
      }
    }
  }
  if ((agent || jfr) && !agent_loaded && !jfr_started) {
    return InjectorError::make(ErrorKind::Other,
                               "failed to start requested capture paths: " + join_texts(failures, "; "));
  }
  for (const auto& failure : failures) err << "JVM with pid " << pid << ": " << failure << "\n";
  err << std::flush;

  std::optional<RegisteredJvm> replaced;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.starting.erase(pid);
    auto entry = RegisteredJvm{std::move(jvm), jfr_started ? jfr : std::optional<JfrOptions>{}, agent_loaded};
    auto at = registry.jvms.find(pid);
    if (at == registry.jvms.end()) {
      registry.jvms.emplace(pid, std::move(entry));
    } else {
      replaced.emplace(std::move(at->second));
      at->second = std::move(entry);
    }
  }
  // The entry replaced (a pid reused by a new JVM) is let go outside the lock.
  return Ok();
}

}  // namespace lumetra::injector
