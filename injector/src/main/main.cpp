// The injector program: JFR conversion, or the capture of one JVM or of
// every new JVM until Ctrl+C.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <tuple>
#include <vector>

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
  // At most this many JVMs are attached at the same time, and at most
  // `kMaxAtOncePerOwner` of one user's, so that one user's JVMs, however
  // many and however slow, leave most places to the JVMs of others.
  static constexpr std::size_t kMaxAtOnce = 16;
  static constexpr std::size_t kMaxAtOncePerOwner = 4;

  bool busy(std::int32_t pid) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running.count(pid) != 0;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running.size() >= kMaxAtOnce;
  }
  // Whether another JVM of `owner` may be attached now.
  bool owner_has_room(uid_t owner) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t of_owner = 0;
    for (const auto& [pid, running_owner] : state_->running) of_owner += running_owner == owner;
    return of_owner < kMaxAtOncePerOwner;
  }
  // Attaches `pid` of `owner` and starts its captures on a thread of its
  // own, which holds copies of the options.
  void start(std::int32_t pid, uid_t owner, const InjectorOptions& options, const std::optional<AgentCapture>& agent,
             const std::optional<JfrOptions>& jfr) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running[pid] = owner;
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
    std::map<std::int32_t, uid_t> running;  // pid, owner
    std::map<std::int32_t, bool> finished;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The JVMs the scans found that are neither captured nor being attached,
// in the order they are to be served: JVMs never tried first, in the order
// they were found, then those that failed, fewest failures first, each
// only once its pause after its last failure is over. Whatever a JVM does,
// it only ever waits behind JVMs found before it or failed less often, so
// slow or failing JVMs, of one user or many, cannot keep a new one out.
class AttachQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // The pause after the n-th failure: 1 s, doubled after each further
  // failure, at most this.
  static constexpr std::chrono::seconds kMaxPause{30};

  // Keeps the JVMs still in the scan and enters the new ones.
  void update(const std::set<std::int32_t>& candidates) {
    for (auto at = waiting_.begin(); at != waiting_.end();) {
      at = candidates.count(at->first) ? std::next(at) : waiting_.erase(at);
    }
    for (std::int32_t pid : candidates) {
      if (!waiting_.count(pid)) waiting_.emplace(pid, Entry{next_order_++, 0, Clock::now()});
    }
  }
  void failed(std::int32_t pid) {
    auto at = waiting_.find(pid);
    if (at == waiting_.end()) return;
    Entry& e = at->second;
    e.order = next_order_++;  // behind the others with as many failures
    const int doublings = std::min(e.failures, 5);
    ++e.failures;
    e.not_before = Clock::now() + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxPause);
  }
  void forget(std::int32_t pid) { waiting_.erase(pid); }
  // Being attached: not due again until it failed.
  void taken(std::int32_t pid) {
    auto at = waiting_.find(pid);
    if (at != waiting_.end()) at->second.not_before = Clock::time_point::max();
  }
  // The JVMs due now, in the order to serve them.
  std::vector<std::int32_t> due() const {
    const auto now = Clock::now();
    std::vector<std::tuple<int, std::uint64_t, std::int32_t>> order;
    for (const auto& [pid, e] : waiting_) {
      if (e.not_before <= now) order.emplace_back(e.failures, e.order, pid);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::int32_t> pids;
    for (const auto& entry : order) pids.push_back(std::get<2>(entry));
    return pids;
  }

 private:
  struct Entry {
    std::uint64_t order;
    int failures;
    Clock::time_point not_before;
  };
  std::map<std::int32_t, Entry> waiting_;
  std::uint64_t next_order_ = 0;
};

// At most this many JVMs are captured at once, and at most
// `kMaxRegisteredPerOwner` of one user's: a JVM past them waits until
// others end (the registry itself refuses one that attaches under way
// would take past them).
constexpr std::size_t kMaxRegistered = JvmRegistry::kMaxJvms;
constexpr std::size_t kMaxRegisteredPerOwner = JvmRegistry::kMaxJvmsPerOwner;

struct RegisteredCounts {
  std::size_t total = 0;
  std::map<uid_t, std::size_t> by_owner;
};

// Lets go of the registry's JVMs whose process ended (or whose pid another
// process took since), so that neither their entries nor their keep-alive
// stay, and no command of the shutdown reaches whatever has the pid now.
// The count of those left, in all and by owner.
RegisteredCounts let_go_of_ended_jvms() {
  std::vector<RegisteredJvm> ended;
  RegisteredCounts counts;
  {
    JvmRegistry& registry = jvm_registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto at = registry.jvms.begin(); at != registry.jvms.end();) {
      const JvmPeer& peer = at->second.jvm.peer();
      if (peer.start_time != 0 && process_start_time(peer.pid) != peer.start_time) {
        ended.push_back(std::move(at->second));
        at = registry.jvms.erase(at);
        continue;
      }
      ++counts.total;
      ++counts.by_owner[peer.uid];
      ++at;
    }
  }
  // Released outside the lock: each says it detaches.
  ended.clear();
  return counts;
}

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
  AttachQueue queue;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto current = scan_jvms();
    if (!current) return current.error();
    // A pid that vanished is forgotten, so that it counts as new when it
    // comes back. A JVM whose capture started is known from now on; one
    // that failed is tried again after its pause.
    std::set<std::int32_t> next;
    for (std::int32_t pid : known) {
      if (current->count(pid)) next.insert(pid);
    }
    for (const auto& [pid, started] : attachments.take_finished()) {
      if (started && current->count(pid)) {
        next.insert(pid);
        queue.forget(pid);
      } else {
        queue.failed(pid);
      }
    }
    std::set<std::int32_t> candidates;
    for (std::int32_t pid : *current) {
      if (!next.count(pid)) candidates.insert(pid);
    }
    queue.update(candidates);
    const auto registered = let_go_of_ended_jvms();
    for (std::int32_t pid : queue.due()) {
      if (attachments.full()) break;
      if (attachments.busy(pid)) continue;
      struct stat process {};
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0) continue;
      if (!attachments.owner_has_room(process.st_uid)) continue;
      // Attaches that end meanwhile may pass these by the few in flight.
      if (registered.total >= kMaxRegistered) break;
      if (const auto of = registered.by_owner.find(process.st_uid);
          of != registered.by_owner.end() && of->second >= kMaxRegisteredPerOwner) {
        continue;
      }
      print_line(std::cout, "Found new JVM with pid " + std::to_string(pid));
      queue.taken(pid);
      attachments.start(pid, process.st_uid, options, agent, jfr);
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
