#pragma once
// Test doubles of the runner and check tests: integrations whose stages
// follow a script, their factories, an engine whose run files are real host
// files, a capability publisher over a real run directory and its manifest
// updater, and a clock moved by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tool/clock.h"
#include "quarv-engine/tool/recorded_run_testsupport.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool::testing {

using namespace std::chrono_literals;

// Waits for a condition that other tasks make true; fails the test after a
// generous limit rather than hanging.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- a clock moved by hand ----

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->now;
  }
  std::unique_ptr<Timer> NewTimer(std::chrono::steady_clock::duration d) const override {
    auto t = std::make_shared<Entry>();
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      t->deadline = st_->now + d;
      st_->timers.push_back(t);
      if (t->deadline <= st_->now) t->fired.Close();
    }
    st_->cv.notify_all();
    return std::make_unique<FakeTimer>(st_, t);
  }
  // Moves time forward, firing every timer that comes due.
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->now += d;
    for (auto& t : st_->timers) {
      if (!t->stopped && t->deadline <= st_->now) t->fired.Close();
    }
  }
  // Time since the clock was made.
  std::chrono::steady_clock::duration Elapsed() const { return Now() - std::chrono::steady_clock::time_point{}; }
  // Waits until `n` timers are running (not stopped, not fired).
  bool WaitForTimers(size_t n) {
    std::unique_lock<std::mutex> lk(st_->mu);
    return st_->cv.wait_for(lk, 60s, [&] { return Running() == n; });
  }
  size_t RunningTimers() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return Running();
  }
  size_t TimersMade() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->timers.size();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    cmdsync::Signal fired;
    bool stopped = false;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::shared_ptr<Entry>> timers;
  };
  class FakeTimer final : public Timer {
   public:
    FakeTimer(std::shared_ptr<State> st, std::shared_ptr<Entry> e) : st_(std::move(st)), e_(std::move(e)) {}
    ~FakeTimer() override { Stop(); }
    cmdsync::Signal Fired() const override { return e_->fired; }
    void Stop() override {
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        e_->stopped = true;
      }
      st_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> st_;
    std::shared_ptr<Entry> e_;
  };
  size_t Running() const {
    size_t n = 0;
    for (auto& t : st_->timers) n += (!t->stopped && !t->fired.IsClosed()) ? 1 : 0;
    return n;
  }
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// ---- engine ----

class HostFile final : public FileHandle {
 public:
  explicit HostFile(std::string path) : path_(std::move(path)), out_(path_, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return out_.is_open(); }
  Error Append(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return errors::New("file already closed");
    out_ << text;
    return out_ ? nullptr : errors::New("write failed: " + path_);
  }
  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) out_.close();
    closed_ = true;
    return nullptr;
  }
  Result<std::string> Path() const override { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  std::ofstream out_;
  bool closed_ = false;
};

struct UserMessage {
  std::string level, text;
  bool operator==(const UserMessage&) const = default;
};

class FakeEngine final : public Engine {
 public:
  Error Chown(const std::string&, const std::string&, bool) override { return Unused(); }
  Result<std::shared_ptr<FileHandle>> CreateRunFile(const std::string& host_path) override {
    auto f = std::make_shared<HostFile>(host_path);
    if (!f->ok()) return errors::New("cannot create " + host_path);
    return std::shared_ptr<FileHandle>(f);
  }
  Result<std::string> CreateTempDir() override { return Unused(); }
  Error EndProgress(const std::string&) override { return Unused(); }
  std::pair<std::optional<process::CommandResult>, Error> ExecCommand(const process::LaunchCommand&) override {
    return {std::nullopt, Unused()};
  }
  conductor::PlatformConfiguration GetPlatform() const override { return {}; }
  void Log(const std::string&, const std::string&) override {}
  Error MakeWritable(const std::string&, bool) override { return Unused(); }
  Error Mkdir(const std::string&) override { return Unused(); }
  Error PreserveTempDir(const std::string&) override { return Unused(); }
  Result<std::string> ReadHostFile(const std::string&) override { return Unused(); }
  Error Rm(const std::string&, bool, bool) override { return Unused(); }
  Result<std::shared_ptr<ProcessHandle>> StartProcess(const process::StartProcess&) override { return Unused(); }
  Error StartProgressTracker(const std::string&) override { return Unused(); }
  Error UpdateProgress(const std::string&, const std::string&, double) override { return Unused(); }
  void WriteUserMessage(const std::string& level, const std::string& message) override {
    std::lock_guard<std::mutex> lk(mu_);
    messages_.push_back({level, message});
  }
  std::vector<UserMessage> Messages() const {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }

 private:
  static Error Unused() { return errors::New("not used by these tests"); }
  mutable std::mutex mu_;
  std::vector<UserMessage> messages_;
};

// ---- a run directory and its manifest ----

// Stores components the way a recipe run does: the file is written at its
// place in the run directory, then recorded in the manifest; a failure of
// either removes the file. Names in `fail_recording` fail to record.
class RunPublisher final : public CapabilityPublisher {
 public:
  explicit RunPublisher(run::RunManifestUpdater* updater) : updater_(updater) {}
  Error PublishCapabilityComponent(const std::string& entity_dir, const std::string& component_type,
                                   const std::string& file_name,
                                   const std::function<Error(const std::string& path)>& write) override {
    std::string manifest_path = (std::filesystem::path(entity_dir) / file_name).string();
    std::string path = updater_->ComponentPath(manifest_path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Error err = write(path);
    if (!err) {
      std::lock_guard<std::mutex> lk(mu_);
      if (fail_recording.count(file_name)) err = errors::New("recording failed for " + file_name);
    }
    // Every capability component type is of version 1.0.
    if (!err) err = updater_->AddComponent(manifest_path, cdf::ComponentType{component_type, "1.0"});
    if (err) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    return err;
  }
  void FailRecording(const std::string& file_name) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_recording.insert(file_name);
  }

 private:
  run::RunManifestUpdater* updater_;
  std::mutex mu_;
  std::set<std::string> fail_recording;
};

// A recorded run with a manifest updater, an engine and a target locality
// whose publisher stores into the run.
class RunFixture {
 public:
  RunFixture() {
    publisher = std::make_shared<RunPublisher>(run_.Updater());
    locality.Name = kTargetLocality;
    locality.Engine = engine;
    locality.CapabilityPublisher = publisher;
  }

  std::string RunPath() const { return run_.Path(); }
  std::string File(const std::string& rel) const { return RunPath() + "/" + rel; }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(File(rel)); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(File(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  cdf::Manifest Manifest() const { return *run_.ReadManifest(); }
  // The manifest entry with this path, if any.
  std::optional<cdf::ManifestEntry> Entry(const std::string& path) const { return run_.Entry(path); }
  run::RunManifestUpdater* Updater() { return run_.Updater(); }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RunPublisher> publisher;
  EngineLocality locality;

 private:
  RecordedRun run_;
};

// ---- integrations that follow a script ----

// What every instance made by one factory does. Set it up before use.
struct Script {
  ProbeResult probe;
  Error probe_err;
  bool check_blocks = false;  // Probe and Validate wait for Cancel
  // Called at the start of Probe and Validate, on the task that runs them.
  std::function<void()> during_check;
  std::vector<ProbeAdvice> advice;
  Error validate_err;
  Error run_err;
  bool run_blocks = false;  // Run waits for Stop, Cancel or Release
  bool stop_releases = true;
  bool end_releases = true;  // EndRun releases a blocked Run
  bool cancel_releases = true;
  Error stop_err, cancel_err, reformat_err, start_err;
  // Called at the end of Cancel, after it has released a blocked check or
  // run, on the task that cancels.
  std::function<void()> during_cancel;
  bool reports_collection_finished = false;
  // Called inside Run with the invocation's own context.
  std::function<void(IntegrationContext&)> during_run;
  // The integration keeps a copy of its context made when it is created (as
  // tool scripts do), rather than the caller's context itself.
  bool copies_context = false;
};

// Shared record of what happened, across instances.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count(events.begin(), events.end(), e);
  }
};

class FakeIntegration final : public ToolIntegration {
 public:
  FakeIntegration(std::shared_ptr<Script> script, std::shared_ptr<Journal> journal, IntegrationContext* ctx,
                  std::string name)
      : script_(std::move(script)), journal_(std::move(journal)), ctx_(ctx), name_(std::move(name)) {
    if (script_->reports_collection_finished) finished_ = cmdsync::Signal();
    if (script_->copies_context) {
      own_ctx_ = *ctx;
      ctx_ = &own_ctx_;
    }
  }
  Error Cancel() override {
    journal_->Add(name_ + ".Cancel");
    if (script_->cancel_releases) release.Close();
    cancelled.Close();
    if (script_->during_cancel) script_->during_cancel();
    return script_->cancel_err;
  }
  std::optional<cmdsync::Signal> CollectionFinished() override { return finished_; }
  Result<ProbeResult> Probe() override {
    journal_->Add(name_ + ".Probe");
    if (script_->during_check) script_->during_check();
    if (script_->check_blocks) cancelled.Wait();
    if (script_->probe_err) return script_->probe_err;
    return script_->probe;
  }
  IntegrationProperties Properties() override { return {name_, "1", {}, false, "", "", {}}; }
  Error Reformat() override {
    journal_->Add(name_ + ".Reformat");
    return script_->reformat_err;
  }
  Error Run() override {
    journal_->Add(name_ + ".Run");
    run_started.Close();
    if (script_->during_run) script_->during_run(*ctx_);
    if (script_->run_blocks) release.Wait();
    return script_->run_err;
  }
  Result<std::function<void()>> StartRuntime() override {
    journal_->Add(name_ + ".StartRuntime");
    if (script_->start_err) return script_->start_err;
    return std::function<void()>([j = journal_, n = name_] { j->Add(n + ".StopRuntime"); });
  }
  Error Stop() override {
    journal_->Add(name_ + ".Stop");
    stopped.Close();
    if (script_->stop_releases) release.Close();
    return script_->stop_err;
  }
  void EndRun() override {
    journal_->Add(name_ + ".EndRun");
    if (script_->end_releases) release.Close();
  }
  Result<std::vector<ProbeAdvice>> Validate() override {
    journal_->Add(name_ + ".Validate");
    if (script_->during_check) script_->during_check();
    if (script_->check_blocks) cancelled.Wait();
    if (script_->validate_err) return script_->validate_err;
    return script_->advice;
  }
  void ReportCollectionFinished() {
    if (finished_) finished_->Close();
  }

  cmdsync::Signal run_started, stopped, cancelled, release;

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<Journal> journal_;
  IntegrationContext* ctx_;
  IntegrationContext own_ctx_;
  std::string name_;
  std::optional<cmdsync::Signal> finished_;
};

class FakeFactory : public Factory {
 public:
  FakeFactory(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  std::vector<runspec::DeploymentDeclaration> Deployments() const override { return {}; }
  std::vector<Migration> GetMigrations() const override { return {}; }
  std::string Name() const override { return name_; }
  std::string Version() const override { return "1"; }
  Result<std::shared_ptr<ToolIntegration>> NewIntegration(IntegrationContext& context) const override {
    if (construct_err) return construct_err;
    auto i = std::make_shared<FakeIntegration>(script, journal_, &context, name_);
    std::lock_guard<std::mutex> lk(mu_);
    made_.push_back(i);
    return std::shared_ptr<ToolIntegration>(i);
  }
  // The instances made so far, in order.
  std::vector<std::shared_ptr<FakeIntegration>> Made() const {
    std::lock_guard<std::mutex> lk(mu_);
    return made_;
  }
  std::shared_ptr<FakeIntegration> Last() const {
    auto m = Made();
    return m.empty() ? nullptr : m.back();
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  Error construct_err;

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<FakeIntegration>> made_;
};

// A factory that reports a capability interface version.
class FakeVersionedFactory final : public FakeFactory, public CapabilityInterfaceSupporter {
 public:
  FakeVersionedFactory(std::string name, std::shared_ptr<Journal> journal, std::string iface)
      : FakeFactory(std::move(name), std::move(journal)), iface_(std::move(iface)) {}
  std::string CapabilityInterfaceVersion() const override { return iface_; }

 private:
  std::string iface_;
};

// ---- capability values ----

inline scriptutils::Value ToValue(const nlohmann::ordered_json& j) {
  using scriptutils::Value;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      scriptutils::ValueMap m;
      for (const auto& [k, v] : j.items()) m[k] = ToValue(v);
      return Value(std::move(m));
    }
    case nlohmann::ordered_json::value_t::array: {
      scriptutils::ValueList l;
      for (const auto& v : j) l.push_back(ToValue(v));
      return Value(std::move(l));
    }
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return Value(j.get<int64_t>());
    default: return Value();
  }
}

inline nlohmann::ordered_json CyclesValue(const std::string& state, const std::string& reason = "",
                                          std::vector<std::string> bindings = {}) {
  nlohmann::ordered_json b = nlohmann::ordered_json::array();
  for (auto& s : bindings) b.push_back({{"seriesCapabilityId", s}});
  nlohmann::ordered_json payload{{"title", "CPU Cycles"}, {"units", "cycles"}, {"bindings", b}};
  if (!reason.empty()) payload["reason"] = reason;
  return {{"componentType", {{"name", "tool_capabilities/cpu_counter"}, {"version", "1.0"}}},
          {"state", state},
          {"payload", payload}};
}

inline nlohmann::ordered_json NativeValue(const std::string& pmu, const std::string& pmu_name, const std::string& code,
                                          const std::string& state = "available") {
  return {{"componentType", {{"name", "tool_capabilities/native_cpu_counter"}, {"version", "1.0"}}},
          {"state", state},
          {"payload", {{"title", "Event " + code}, {"pmu", {{"id", pmu}, {"name", pmu_name}}}, {"eventCode", code}}}};
}

inline std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

inline std::string TextOf(const Error& err) { return errors::TextOf(err); }

}  // namespace lumetra::tool::testing
