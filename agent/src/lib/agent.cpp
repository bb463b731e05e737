#include "agent/src/lib/agent.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "agent/src/lib/handler.h"
#include "agent/src/lib/jitdump.h"
#include "agent/src/lib/report.h"
#include "agent/src/watchdog/watchdog.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::agent {

namespace {

void write_stdout_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(STDOUT_FILENO, rest.data(), rest.size()); });
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report_unexpected(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    report_agent_error(std::string("Unexpected failure in ") + std::string(where) + ": " + e.what());
  } catch (...) {
    report_agent_error(std::string("Unexpected failure in ") + std::string(where));
  }
}

int setup_agent_locked(const std::shared_ptr<jvmti::SharedJvmtiEnv>& shared, jvmti::JavaVm vm,
                       const std::string& path, bool attaching) {
  const jvmti::JvmtiEnv env = shared->env;
  jvmti::Capabilities caps;
  caps.add(jvmti::Capabilities::kCanGenerateCompiledMethodLoadEvents);
  auto format = env.get_jlocation_format();
  if (!format) {
    report_agent_error("Error getting jlocation format");
    return -1;
  }
  if (*format == jvmti::kJlocationJvmbci) {
    caps.add(jvmti::Capabilities::kCanGetSourceFileName);
    caps.add(jvmti::Capabilities::kCanGetLineNumbers);
  }
  if (env.add_capabilities(caps)) return -1;

  auto opened = open_jitdump(path);
  if (!opened) {
    report_agent_error("Error opening jitdump file");
    return -1;
  }
  jvmti::install_event_handler(std::make_unique<JitdumpHandler>(*opened));

  env.enable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  env.enable_event(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  if (env.set_event_callbacks()) {
    report_agent_error("Error enabling callbacks");
    return -1;
  }
  {
    auto& flag = handler_unloaded();
    std::lock_guard lock(flag.mutex);
    flag.value = false;
  }
  if (attaching) {
    if (auto err = env.generate_compile_events()) {
      report_agent_error("Could not generate compilation events for existing state: " +
                         std::string(jvmti::jvmti_error_text(*err)));
    }
    auto& pw = process_watchdog();
    std::lock_guard lock(pw.mutex);
    if (!pw.watchdog) pw.watchdog = Watchdog::create(vm, shared);
    if (!pw.watchdog->is_running()) pw.watchdog->resume();
  }
  return 0;
}

}  // namespace

HandlerUnloaded& handler_unloaded() {
  static HandlerUnloaded* h = new HandlerUnloaded;
  return *h;
}

int setup_agent(jvmti::JavaVm vm, AgentOptions options, bool attaching) {
  std::string path;
  if (auto it = options.find("filename"); it != options.end()) {
    path = it->second;
  } else {
    path = "jit-" + std::to_string(::getpid()) + ".dump";
  }
  auto got = vm.get_env(jvmti::kJvmtiVersion9);
  if (!got) {
    report_agent_error("Could not get JVMTI environment");
    return -1;
  }
  auto shared = jvmti::shared_jvmti_env_or_create(*got);
  std::lock_guard lock(shared->mutex);
  return setup_agent_locked(shared, vm, path, attaching);
}

}  // namespace lumetra::agent

using lumetra::agent::report_agent_error;

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  try {
    lumetra::agent::write_stdout_line("Profiler agent loaded");
    auto parsed = lumetra::agent::parse_options(options);
    if (lumetra::agent::setup_agent(lumetra::jvmti::JavaVm(vm), std::move(parsed), false) != 0) {
      report_agent_error("Failed to set up jitdump writer during load");
    }
  } catch (...) {
    lumetra::agent::report_unexpected("Agent_OnLoad");
  }
  return 0;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  using lumetra::agent::AttachTextKind;
  try {
    const auto text = lumetra::agent::classify_attach_text(options);
    switch (text.kind) {
      case AttachTextKind::Absent:
        return 0;
      case AttachTextKind::NotUtf8:
        report_agent_error("Error parsing Agent_OnAttach options: " + text.error);
        return 0;
      case AttachTextKind::Shutdown:
        lumetra::agent::run_shutdown_steps();
        return 0;
      case AttachTextKind::Ack:
        lumetra::agent::run_ack_steps();
        return 0;
      case AttachTextKind::OptionList:
        break;
    }
    auto parsed = lumetra::agent::parse_options(options);
    lumetra::agent::write_stdout_line("Profiler agent attached");
    if (lumetra::agent::setup_agent(lumetra::jvmti::JavaVm(vm), std::move(parsed), true) != 0) {
      report_agent_error("Failed to set up jitdump writer during attach");
    }
  } catch (...) {
    lumetra::agent::report_unexpected("Agent_OnAttach");
  }
  return 0;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
  try {
    {
      auto& flag = lumetra::agent::handler_unloaded();
      std::lock_guard lock(flag.mutex);
      if (flag.value) return;
    }
    lumetra::jvmti::unload_event_handler([] {
      auto& flag = lumetra::agent::handler_unloaded();
      std::lock_guard lock(flag.mutex);
      flag.value = true;
    });
  } catch (...) {
    lumetra::agent::report_unexpected("Agent_OnUnload");
  }
}
