// The injector program: JFR conversion, or the capture of one JVM or of
// every new JVM until Ctrl+C.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <syncstream>
#include <system_error>
#include <thread>

#include "injector/src/jfr_convert/convert.h"
#include "injector/src/main/capture.h"
#include "injector/src/main/discovery.h"
#include "injector/src/main/jfr_control.h"
#include "injector/src/main/options.h"
#include "injector/src/main/shutdown.h"

namespace lumetra::injector {

namespace {

std::atomic<bool> handler_installed{false};

// Once the Ctrl+C thread runs, the process ends without running the
// destructors of statics that thread may be using.
[[noreturn]] void end_process(int status) {
  std::cout << std::flush;
  std::cerr << std::flush;
  if (handler_installed) std::_Exit(status);
  std::exit(status);
}

Status attach_and_start(std::int32_t pid, const InjectorOptions& options, const std::optional<AgentCapture>& agent,
                        const std::optional<JfrOptions>& jfr, std::ostream& out = std::cout,
                        std::ostream& err = std::cerr) {
  auto attached = attach_to_jvm(pid);
  if (!attached) return attached.error();
  return start_capture_paths(pid, std::move(*attached), options, agent, jfr, jvm_registry(), out, err);
}

// One line, written whole even while other threads print.
void print_line(std::ostream& stream, const std::string& line) { stream << (line + "\n") << std::flush; }

// JVMs that monitoring is attaching, each on a thread of its own, so that a
// JVM that answers slowly, or a byte now and then, holds up neither the
// scans nor the other JVMs. A thread reports whether its JVM's capture
// started; the monitoring loop takes the reports after each scan.
class Attachments {
 public:
  // At most this many JVMs are attached at the same time; the others wait
  // for a later scan.
  static constexpr std::size_t kMaxAtOnce = 16;

  bool busy(std::int32_t pid) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running.count(pid) != 0;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running.size() >= kMaxAtOnce;
  }
  // Attaches `pid` and starts its captures on a thread of its own, which
  // holds copies of the options.
  void start(std::int32_t pid, const InjectorOptions& options, const std::optional<AgentCapture>& agent,
             const std::optional<JfrOptions>& jfr) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running.insert(pid);
    }
    const auto attach = [state = state_, pid, options, agent, jfr] {
      bool started = false;
      {
        std::osyncstream out(std::cout);
        std::osyncstream err(std::cerr);
        out.rdbuf()->set_emit_on_sync(true);
        err.rdbuf()->set_emit_on_sync(true);
        if (auto done = attach_and_start(pid, options, agent, jfr, out, err); !done) {
          print_line(err, "Failed to handle JVM with pid " + std::to_string(pid) + ": " + done.error().message);
        } else {
          print_line(out, "Successfully attached to JVM with pid " + std::to_string(pid));
          started = true;
        }
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->running.erase(pid);
      state->finished[pid] = started;
    };
    try {
      std::thread(attach).detach();
    } catch (const std::system_error&) {
      attach();  // no thread to be had: on this one
    }
  }
  // The JVMs whose attaching ended since the last call, and whether each
  // capture started.
  std::map<std::int32_t, bool> take_finished() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::exchange(state_->finished, {});
  }

 private:
  struct State {
    std::mutex mutex;
    std::set<std::int32_t> running;
    std::map<std::int32_t, bool> finished;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

[[noreturn]] void run_single_jvm(std::int32_t pid, const InjectorOptions& options,
                                 const std::optional<AgentCapture>& agent, const std::optional<JfrOptions>& jfr) {
  auto pids = scan_jvms();
  if (!pids) {
    std::cerr << "Could not confirm that pid " << pid << " is a JVM due to: " << pids.error().message << "\n";
    end_process(1);
  }
  if (!pids->count(pid)) {
    std::cerr << "Process " << pid << " is not detected as a JVM, exiting\n";
    end_process(2);
  }
  std::cout << "Attaching to JVM with pid " << pid << "\n" << std::flush;
  if (auto started = attach_and_start(pid, options, agent, jfr); !started) {
    std::cerr << "Failed to handle JVM with pid " << pid << ": " << started.error().message << "\n";
    end_process(1);
  }
  std::cout << "Successfully attached to JVM with pid " << pid << "\n" << std::flush;
  // Parked until Ctrl+C or a signal ends the process.
  for (;;) ::pause();
}

Status run_monitor(const InjectorOptions& options, const std::optional<AgentCapture>& agent,
                   const std::optional<JfrOptions>& jfr) {
  std::cout << (agent && jfr ? "Monitoring for new JVMs to attach the .so agent and start JFR capture"
                : agent      ? "Monitoring for new JVMs to attach the .so agent"
                             : "Monitoring JVMs for JFR capture")
            << "\n"
            << std::flush;
  std::set<std::int32_t> known;
  if (!options.attach_all) {
    auto running = scan_jvms();
    if (!running) return running.error();
    known = std::move(*running);
  }
  Attachments attachments;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto current = scan_jvms();
    if (!current) return current.error();
    // A pid that vanished is forgotten, so that it counts as new when it
    // comes back. A JVM whose capture started is known from now on; one
    // that failed is tried again.
    std::set<std::int32_t> next;
    for (std::int32_t pid : known) {
      if (current->count(pid)) next.insert(pid);
    }
    for (const auto& [pid, started] : attachments.take_finished()) {
      if (started && current->count(pid)) next.insert(pid);
    }
    for (std::int32_t pid : *current) {
      if (next.count(pid) || attachments.busy(pid)) continue;
      if (attachments.full()) break;
      print_line(std::cout, "Found new JVM with pid " + std::to_string(pid));
      attachments.start(pid, options, agent, jfr);
    }
    known = std::move(next);
  }
}

Status run_injector(int argc, char** argv) {
  const InjectorOptions options = parse_injector_options(argc, argv);
  if (options.version) {
    std::cout << kInjectorVersion << "\n";
    end_process(0);
  }
  if (options.jfr_input_dir) {
    if (!options.jfr_parquet_output_dir) {
      std::cerr << "--jfr-input-dir requires --jfr-parquet-output-dir to be specified\n";
      end_process(1);
    }
    if (auto converted = convert_jfr_directory(*options.jfr_input_dir, *options.jfr_parquet_output_dir);
        !converted) {
      return converted.error();
    }
    end_process(0);
  }
  if (options.jfr_parquet_output_dir) {
    std::cerr << "--jfr-parquet-output-dir requires --jfr-input-dir to be specified\n";
    end_process(1);
  }
  const bool some_jfr = options.jfr_output_dir || options.jfr_name || options.jfr_settings;
  const bool all_jfr = options.jfr_output_dir && options.jfr_name && options.jfr_settings;
  if (some_jfr && !all_jfr) {
    std::cerr << "--jfr-output-dir, --jfr-name, and --jfr-settings are required when using JFR options\n";
    end_process(1);
  }
  if (!all_jfr && !options.agent_path) {
    std::cerr << "--agent-path or complete JFR options must be provided\n";
    end_process(1);
  }

  std::optional<AgentCapture> agent;
  if (options.agent_path) {
    auto made = make_agent_capture(*options.agent_path, options.output_dir.value_or("."));
    if (!made) return made.error();
    agent = std::move(*made);
  }
  std::optional<JfrOptions> jfr;
  if (all_jfr) {
    auto made = validate_jfr_options(*options.jfr_output_dir, *options.jfr_name, *options.jfr_settings);
    if (!made) return made.error();
    jfr = std::move(*made);
  }

  if (auto installed = install_ctrl_c_handler(); !installed) {
    std::cerr << "Error setting up signal handler: " << installed.error().message << "\n" << std::flush;
  } else {
    handler_installed = true;
  }
  if (options.pid) run_single_jvm(*options.pid, options, agent, jfr);
  return run_monitor(options, agent, jfr);
}

int program_main(int argc, char** argv) {
  if (auto ran = run_injector(argc, argv); !ran) {
    std::cerr << "Error: " << describe_error(ran.error()) << "\n";
    end_process(1);
  }
  end_process(0);
}

}  // namespace

}  // namespace lumetra::injector

int main(int argc, char** argv) { return lumetra::injector::program_main(argc, argv); }
