#include "injector/src/main/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <syncstream>
#include <system_error>
#include <thread>
#include <vector>

#include "injector/src/main/discovery.h"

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

// The shutdown of one JVM: its agent's "SHUTDOWN", then its recording's
// dump and stop.
void shut_down_jvm(std::int32_t pid, RegisteredJvm& entry, std::ostream& out, std::ostream& err) {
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

void shut_down_jvms(std::map<std::int32_t, RegisteredJvm>& jvms, std::ostream& out, std::ostream& err) {
  // Every JVM on a thread of its own: one that answers slowly, or a byte
  // now and then, holds up none of the others, and as each exchange has its
  // deadline the slowest JVM bounds the whole. Each thread's lines reach the
  // streams whole, one line at a time, in that JVM's order.
  std::vector<std::thread> threads;
  threads.reserve(jvms.size());
  const auto shut_down = [&out, &err](std::int32_t pid, RegisteredJvm& entry) {
    std::osyncstream jvm_out(out);
    std::osyncstream jvm_err(err);
    jvm_out.rdbuf()->set_emit_on_sync(true);
    jvm_err.rdbuf()->set_emit_on_sync(true);
    shut_down_jvm(pid, entry, jvm_out, jvm_err);
  };
  for (auto& [pid, entry] : jvms) {
    try {
      threads.emplace_back(shut_down, pid, std::ref(entry));
    } catch (const std::system_error&) {
      shut_down(pid, entry);  // no thread to be had: on this one
    }
  }
  for (auto& thread : threads) thread.join();
  jvms.clear();
}

void shutdown_all_jvms() {
  std::cout << "\nReceived Ctrl+C, shutting down all VMs...\n" << std::flush;
  JvmRegistry& registry = jvm_registry();
  // Held to the end: a JVM the main thread is still starting waits here and
  // is never registered half-way through the shutdown.
  registry.mutex.lock();
  shut_down_jvms(registry.jvms);
  remove_pending_attach_triggers();
  std::cout << std::flush;
  std::cerr << std::flush;
  std::fflush(nullptr);
  // The main thread may be blocked on the registry's mutex: no destructors
  // of statics run.
  std::_Exit(0);
}

}  // namespace lumetra::injector
