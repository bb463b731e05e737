#include "injector/src/main/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lumetra::injector {

namespace {

constexpr std::uint32_t kDumpTimeoutSeconds = 30;
constexpr std::uint32_t kStopTimeoutSeconds = 5;

}  // namespace

Status install_ctrl_c_handler(std::function<void()> on_interrupt) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return InjectorError::make(ErrorKind::Other, "the Ctrl+C handler is already installed");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    installed = false;
    return InjectorError::system(rc);
  }
  try {
    std::thread([set, on_interrupt = std::move(on_interrupt)] {
      ::pthread_setname_np(::pthread_self(), "ctrl-c");
      int signal = 0;
      while (::sigwait(&set, &signal) != 0 || signal != SIGINT) {
      }
      on_interrupt();
    }).detach();
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    installed = false;
    return InjectorError::system(e.code().value());
  }
  return Ok();
}

Status install_ctrl_c_handler() { return install_ctrl_c_handler([] { shutdown_all_jvms(); }); }

void shut_down_jvms(std::map<std::int32_t, RegisteredJvm>& jvms, std::ostream& out, std::ostream& err) {
  for (auto& [pid, entry] : jvms) {
    if (entry.agent_loaded) {
      out << "Sending shutdown message to VM with pid " << pid << "\n" << std::flush;
      (void)shutdown_agent(entry.jvm);
    }
    if (entry.jfr_recording) {
      out << "Sending JFR dump and stop commands to VM with pid " << pid << "\n" << std::flush;
      const JfrOptions& recording = *entry.jfr_recording;
      if (auto dumped = send_jfr_command(entry.jvm, pid, jfr_dump_command(recording), kDumpTimeoutSeconds, out);
          !dumped) {
        err << "Failed to dump JFR recording for pid " << pid << ": " << dumped.error().message << "\n" << std::flush;
      }
      if (auto stopped = send_jfr_command(entry.jvm, pid, jfr_stop_command(recording), kStopTimeoutSeconds, out);
          !stopped) {
        err << "Failed to stop JFR recording for pid " << pid << ": " << stopped.error().message << "\n"
            << std::flush;
      }
    }
  }
  jvms.clear();
}

void shutdown_all_jvms() {
  std::cout << "\nReceived Ctrl+C, shutting down all VMs...\n" << std::flush;
  JvmRegistry& registry = jvm_registry();
  // Held to the end: a JVM the main thread is still starting waits here and
  // is never registered half-way through the shutdown.
  registry.mutex.lock();
  shut_down_jvms(registry.jvms);
  std::cout << std::flush;
  std::cerr << std::flush;
  std::fflush(nullptr);
  // The main thread may be blocked on the registry's mutex: no destructors
  // of statics run.
  std::_Exit(0);
}

}  // namespace lumetra::injector
