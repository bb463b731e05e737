/*
 * Starts the profiler agent in a JVM, at launch or by a later attach, and closes its jitdump
 * output at unload. Load and attach both parse their options and go through one set-up, which
 * picks the path, locks the shared JVMTI environment, and opens the file before it installs the
 * handler and turns events on. An attach text can instead be a control word, which runs its steps
 * without set-up. A process-wide failure string carries the reason for a failed attach into the
 * JVM's agent properties. A mutex-guarded flag, cleared by set-up and set at unload, limits each
 * set-up to one close record.
 */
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

// The newline joins the text before writing, so both normally leave in one write. A short write
// resumes where it stopped: if 10 of the banner's 22 bytes go out, the next round sends 12. An
// error or a zero result drops the rest silently.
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

// What went wrong in the last set-up, for the attach status.
std::string& setup_failure() {
  static std::string* failure = new std::string;
  return *failure;
}

// Reports a set-up failure on the JVM's standard error and keeps it for the
// attach status, with `detail` (what it was about and the system's reason)
// after it there.
void report_setup_failure(const std::string& message, const std::string& detail = {}) {
  report_agent_error(message);
  setup_failure() = detail.empty() ? message : message + " " + detail;
}

// Clears a pending Java exception; whether there was one.
bool clear_exception(JNIEnv* env) {
  // JNI forbids most calls while an exception is pending, so the callers run this after each call
  // that may throw.
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Puts the outcome of an attach set-up into the JVM's agent properties
// (those of the attach command "agentProperties"), where the attaching tool
// reads it right after the load: `kAttachStatusProperty` = "ok", or
// "failed: " and the reason. Nothing is put when the JVM offers no agent
// properties.
void publish_attach_status(JavaVM* vm, const std::string& status) {
  JNIEnv* env = nullptr;
  // GetEnv does not attach the thread, so this works only on a thread the JVM already knows.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK || env == nullptr) return;
  jclass support = nullptr;
  // The first name is that of JDK 9 and later, the second that of JDK 8. A failed FindClass leaves
  // an exception that must go before the next try.
  for (const char* name : {"jdk/internal/vm/VMSupport", "sun/misc/VMSupport"}) {
    support = env->FindClass(name);
    if (clear_exception(env)) support = nullptr;
    if (support != nullptr) break;
  }
  if (support == nullptr) return;
  const jmethodID get = env->GetStaticMethodID(support, "getAgentProperties", "()Ljava/util/Properties;");
  if (clear_exception(env) || get == nullptr) return env->DeleteLocalRef(support);
  jobject properties = env->CallStaticObjectMethod(support, get);
  env->DeleteLocalRef(support);
  if (clear_exception(env) || properties == nullptr) return;
  jclass type = env->GetObjectClass(properties);
  const jmethodID set =
      env->GetMethodID(type, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
  env->DeleteLocalRef(type);
  if (!clear_exception(env) && set != nullptr) {
    jstring key = env->NewStringUTF(kAttachStatusProperty);
    if (clear_exception(env)) key = nullptr;
    // ASCII, which modified UTF-8 (what NewStringUTF takes) spells alike:
    // the reason's other bytes (of a path) become '?'.
    std::string ascii = status;
    for (char& c : ascii) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') c = '?';
    }
    jstring value = env->NewStringUTF(ascii.c_str());
    if (clear_exception(env)) value = nullptr;
    if (key != nullptr && value != nullptr) {
      jobject previous = env->CallObjectMethod(properties, set, key, value);
      if (!clear_exception(env) && previous != nullptr) env->DeleteLocalRef(previous);
    }
    clear_exception(env);
    if (key != nullptr) env->DeleteLocalRef(key);
    if (value != nullptr) env->DeleteLocalRef(value);
  }
  env->DeleteLocalRef(properties);
}

// Rethrows the exception being handled to learn its type, so it may be called only inside a catch
// block; elsewhere the bare throw ends the process.
void report_unexpected(std::string_view where) {
  try {
    throw;
  } catch (const std::exception& e) {
    report_agent_error(std::string("Unexpected failure in ") + std::string(where) + ": " + e.what());
  } catch (...) {
    report_agent_error(std::string("Unexpected failure in ") + std::string(where));
  }
}

// The caller holds shared->mutex. The first failing step returns -1 and later steps do not run,
// but earlier ones are not undone: refused callbacks leave the new handler installed.
int setup_agent_locked(const std::shared_ptr<jvmti::SharedJvmtiEnv>& shared, jvmti::JavaVm vm,
                       const std::string& path, bool attaching) {
  const jvmti::JvmtiEnv env = shared->env;
  jvmti::Capabilities caps;
  caps.add(jvmti::Capabilities::kCanGenerateCompiledMethodLoadEvents);
  auto format = env.get_jlocation_format();
  if (!format) {
    report_setup_failure("Error getting jlocation format");
    return -1;
  }
  // Line number tables are keyed by bytecode index, so the line and source file capabilities are
  // of use only when locations are in that form.
  if (*format == jvmti::kJlocationJvmbci) {
    caps.add(jvmti::Capabilities::kCanGetSourceFileName);
    caps.add(jvmti::Capabilities::kCanGetLineNumbers);
  }
  if (env.add_capabilities(caps)) {
    setup_failure() = "Error adding capabilities";
    return -1;
  }

  // Opened before the handler is made, so a path that fails installs no handler without a file.
  auto opened = open_jitdump(path);
  if (!opened) {
    report_setup_failure("Error opening jitdump file", path + ": " + opened.error().text());
    return -1;
  }
  jvmti::install_event_handler(std::make_unique<JitdumpHandler>(*opened));

  env.enable_event(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  env.enable_event(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  if (env.set_event_callbacks()) {
    report_setup_failure("Error enabling callbacks");
    return -1;
  }
  {
    auto& flag = handler_unloaded();
    std::lock_guard lock(flag.mutex);
    // Makes the next unload write a close record for this handler, even if an earlier one was
    // already closed.
    flag.value = false;
  }
  if (attaching) {
    // Runs after the callbacks are set, because the replayed events arrive through them. A failure
    // loses only code compiled before the attach, so set-up goes on.
    if (auto err = env.generate_compile_events()) {
      report_agent_error("Could not generate compilation events for existing state: " +
                         std::string(jvmti::jvmti_error_text(*err)));
    }
    auto& pw = process_watchdog();
    std::lock_guard lock(pw.mutex);
    // Created by the first attach and kept; later attaches only resume it if it has stopped. An
    // agent loaded at launch never gets here, so it needs no ACKs to keep writing.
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
  // A filename given as empty still counts as given and does not fall back. Without one, process
  // 4242 writes jit-4242.dump in its working directory.
  if (auto it = options.find("filename"); it != options.end()) {
    path = it->second;
  } else {
    path = "jit-" + std::to_string(::getpid()) + ".dump";
  }
  // Keeps the reason of an earlier failed set-up out of this one's status.
  setup_failure().clear();
  auto got = vm.get_env(jvmti::kJvmtiVersion9);
  if (!got) {
    report_setup_failure("Could not get JVMTI environment");
    return -1;
  }
  auto shared = jvmti::shared_jvmti_env_or_create(*got);
  std::lock_guard lock(shared->mutex);
  return setup_agent_locked(shared, vm, path, attaching);
}

}  // namespace lumetra::agent

using lumetra::agent::report_agent_error;

// Returns 0 even when set-up fails, since any other value would make the JVM abort its start.
// Exceptions stop here because they must not cross into the JVM's C code.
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
    // The attach itself succeeds either way (a failing Agent_OnAttach would
    // leave the library loaded for good); the outcome goes to the tool in
    // the agent properties.
    std::string status = "ok";
    if (lumetra::agent::setup_agent(lumetra::jvmti::JavaVm(vm), std::move(parsed), true) != 0) {
      report_agent_error("Failed to set up jitdump writer during attach");
      const std::string& why = lumetra::agent::setup_failure();
      status = "failed: " + (why.empty() ? std::string("the jitdump writer was not set up") : why);
    }
    lumetra::agent::publish_attach_status(vm, status);
  } catch (...) {
    lumetra::agent::report_unexpected("Agent_OnAttach");
    try {
      lumetra::agent::publish_attach_status(vm, "failed: unexpected failure in Agent_OnAttach");
    } catch (...) {
    }
  }
  return 0;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
  try {
    {
      auto& flag = lumetra::agent::handler_unloaded();
      std::lock_guard lock(flag.mutex);
      // The lock ends with this block because the callback below takes the same non-recursive
      // mutex.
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
