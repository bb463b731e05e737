/*
 * Runs small JS tool scripts against the engine object and compares the JSON they return with
 * expected texts, while C++ doubles record what reached them. A Harness wraps one run function in
 * a tool source, builds a target and a host locality over two RecordingEngine doubles and one
 * shared RunCollector, and starts the runtime; Run then calls the run stage and serialises its
 * result on the script's loop. Engine calls can still be running after Run returns, so the doubles
 * guard their records with a mutex. Run and capability files are real files in a recorded run,
 * checked against its manifest. Globals and collector settings a script depends on must be in
 * place before Run.
 */
#include "quarv-engine/tool/scripted/engineobject.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/tool/recorded_run_testsupport.h"

namespace lumetra::tool::scripted {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Text(const Error& e) { return errors::TextOf(e); }

// A file that cannot be opened gives an empty string, so comparing with a non-empty text also
// proves that the file exists. Binary mode keeps line ends as they were written.
std::string ReadAllOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- doubles of the engine side ----

// A run file that is a real file on this host.
class LocalRunFile final : public FileHandle {
 public:
  explicit LocalRunFile(std::string path) : path_(std::move(path)), out_(path_, std::ios::binary | std::ios::trunc) {}
  // The stream's constructor does not throw when the file cannot be opened, so the creator has to
  // ask here before handing the file out.
  bool ok() const { return out_.is_open(); }
  // Checks the closed flag under the same lock as Close, so no append can slip in behind a close.
  // The flush makes the text readable on disk before the file is closed and brings a write failure
  // out in this call.
  Error Append(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return errors::New("host file handle is closed");
    out_ << text;
    out_.flush();
    return out_ ? nullptr : errors::New("write failed: " + path_);
  }
  // Closing again does nothing and succeeds, which the run file test relies on when its script
  // closes the same file twice.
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

// A process whose output is fixed, whose stdin is recorded and whose end
// comes with Kill or Finish.
class ScriptedProcess final : public ProcessHandle {
 public:
  // Each output gets its own pipe and writer thread, so construction does not have to wait for a
  // reader. Closing the writer after the text gives the reader an end, which lets a script's
  // for-await loop finish.
  explicit ScriptedProcess(std::string out, std::string err) {
    auto [r1, w1] = NewPipe();
    auto [r2, w2] = NewPipe();
    out_ = r1;
    err_ = r2;
    // The thread outlives the constructor, so it captures the writer and the text by value. The
    // writer needs the w = w1 form because w1 is a structured binding.
    feeders_.emplace_back([w = w1, out] {
      w->Write(out);
      w->Close();
    });
    feeders_.emplace_back([w = w2, err] {
      w->Write(err);
      w->Close();
    });
  }
  // The readers are closed before the joins because a script may never read a stream, as with the
  // process started without redirects. A feeder still waiting in Write has to be let go by that
  // close, or join would not return.
  ~ScriptedProcess() override {
    out_->CloseWithError(nullptr);
    err_->CloseWithError(nullptr);
    for (auto& t : feeders_) t.join();
  }
  // Ends the process with a code of its own, distinct from Kill's, so a script can tell from
  // exitCode which call ended it.
  Error Interrupt() override {
    Finish(130);
    return nullptr;
  }
  Error Kill() override {
    Finish(137);
    return nullptr;
  }
  int PID() const override { return 4242; }
  std::shared_ptr<Reader> Stderr() const override { return err_; }
  std::shared_ptr<Reader> Stdout() const override { return out_; }
  // Blocks until Finish has set a code and leaves the code in place, so several waiters get the
  // same answer. Without Kill, Interrupt or Finish it never returns.
  std::pair<int, Error> Wait() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return code_.has_value(); });
    return {*code_, nullptr};
  }
  // Accepts data whether or not the process was started with stdin open. The text "stdin is not
  // open for this process" in the handle test therefore comes from the script side, not from this
  // double.
  Error WriteStdin(const std::string& data) override {
    std::lock_guard<std::mutex> lk(mu_);
    stdin_ += data;
    return nullptr;
  }
  // The first code wins: after Kill, a Finish(0) still leaves 137. All waiters are woken because
  // more than one Wait may be pending.
  void Finish(int code) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!code_) code_ = code;
    cv_.notify_all();
  }
  std::string Stdin() {
    std::lock_guard<std::mutex> lk(mu_);
    return stdin_;
  }

 private:
  std::shared_ptr<PipeReader> out_, err_;
  std::vector<std::thread> feeders_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Empty while the process runs; Wait uses that as its condition.
  std::optional<int> code_;
  std::string stdin_;
};

// An engine that records its calls and keeps its files on this host.
class RecordingEngine final : public Engine {
 public:
  explicit RecordingEngine(std::string temp_root) : temp_root_(std::move(temp_root)) {}

  // Recorded lines are the operation's name and its arguments with single spaces between, such as
  // "chown /c u false". Tests compare whole lines, so a change of format here has to be made in
  // their expectations too.
  Error Chown(const std::string& p, const std::string& o, bool r) override {
    return Note("chown " + p + " " + o + " " + B(r));
  }
  Result<std::shared_ptr<FileHandle>> CreateRunFile(const std::string& host_path) override {
    std::error_code ec;
    // Fails when a parent is a regular file, as for dir/notes.txt/inner once dir/notes.txt exists.
    // The error_code form turns that into a returned error instead of an exception.
    fs::create_directories(fs::path(host_path).parent_path(), ec);
    if (ec) return errors::New("mkdir " + host_path + ": " + ec.message());
    auto f = std::make_shared<LocalRunFile>(host_path);
    if (!f->ok()) return errors::New("cannot create " + host_path);
    return std::shared_ptr<FileHandle>(f);
  }
  // Directories are numbered by how many were made before, so the first is tmp0. Nothing is taken
  // out of temps_, which keeps the names distinct.
  Result<std::string> CreateTempDir() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::string p = temp_root_ + "/tmp" + std::to_string(temps_.size());
    fs::create_directories(p);
    temps_.insert(p);
    return p;
  }
  Error EndProgress(const std::string& t) override { return Note("end " + t); }
  // Notes the call before it judges it, so a refused empty command is on record too. Otherwise the
  // result is fixed, with Rc 3 whatever the command says, which lets a test check how a script
  // sees a non-zero exit.
  std::pair<std::optional<process::CommandResult>, Error> ExecCommand(const process::LaunchCommand& lc) override {
    std::string line = "exec";
    for (const auto& c : lc.Command) line += " " + c;
    line += " wd=" + lc.WorkingDirectory + " priv=" + B(lc.AsPrivileged);
    for (const auto& [k, v] : lc.Environment) line += " " + k + "=" + v;
    Note(line);
    if (lc.Command.empty()) return {std::nullopt, errors::New("agent.api.MISSING_COMMAND")};
    process::CommandResult r;
    r.Rc = 3;
    r.Stdout = "out";
    r.Stderr = "err";
    return {r, nullptr};
  }
  conductor::PlatformConfiguration GetPlatform() const override { return {"x86_64", "Linux"}; }
  void Log(const std::string& level, const std::string& message) override { Note("log " + level + " " + message); }
  Error MakeWritable(const std::string& p, bool r) override { return Note("writable " + p + " " + B(r)); }
  // Can be held in the middle of the call, so that a test has an engine operation in flight for as
  // long as it needs. Note comes before the lock because it takes mu_ itself and the mutex is not
  // recursive. The wait gives mu_ up, so HoldMkdir and Calls still work meanwhile.
  Error Mkdir(const std::string& p) override {
    Note("mkdir " + p);
    std::unique_lock<std::mutex> lk(mu_);
    mkdir_entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_mkdir_; });
    return nullptr;
  }
  // Accepts just the paths CreateTempDir returned, compared as text. It adds to calls_ directly
  // because mu_ is already held and Note would lock it again.
  Error PreserveTempDir(const std::string& p) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!temps_.count(p)) return errors::New("temporary directory \"" + p + "\" is not managed by this engine");
    calls_.push_back("preserve " + p);
    return nullptr;
  }
  // The system's error text is part of the message, in the form "open <path>: No such file or
  // directory". The directory check comes first because a directory also exists and would pass the
  // second check.
  Result<std::string> ReadHostFile(const std::string& host_path) override {
    std::error_code ec;
    if (fs::is_directory(host_path, ec)) return errors::New("read " + host_path + ": " + std::strerror(EISDIR));
    if (!fs::exists(host_path, ec)) return errors::New("open " + host_path + ": " + std::strerror(ENOENT));
    return ReadAllOf(host_path);
  }
  Error Rm(const std::string& p, bool r, bool f) override { return Note("rm " + p + " " + B(r) + " " + B(f)); }
  // Writes each redirect as mode number, colon and file path, and stdin as 0 or 1. A start with
  // stdout 'STREAM' and stderr 'both' to /e gives "start x out=2: err=3:/e stdin=0".
  Result<std::shared_ptr<ProcessHandle>> StartProcess(const process::StartProcess& req) override {
    std::string line = "start";
    for (const auto& c : req.LaunchCommand.Command) line += " " + c;
    line += " out=" + std::to_string(static_cast<int>(req.Stdout.Mode)) + ":" + req.Stdout.FilePath;
    line += " err=" + std::to_string(static_cast<int>(req.Stderr.Mode)) + ":" + req.Stderr.FilePath;
    line += " stdin=" + std::to_string(req.Stdin);
    Note(line);
    if (req.LaunchCommand.Command.empty()) return errors::New("agent.api.MISSING_COMMAND");
    // Both streams carry text whatever the redirect modes are, so a null stdout in a script shows
    // that the script side withheld the stream.
    auto p = std::make_shared<ScriptedProcess>("hello from stdout", "hello from stderr");
    std::lock_guard<std::mutex> lk(mu_);
    // Kept in start order for Process(i). A start refused above is not counted, so indexes can
    // differ from the number of start lines.
    processes_.push_back(p);
    return std::shared_ptr<ProcessHandle>(p);
  }
  Error StartProgressTracker(const std::string& t) override { return Note("start-progress " + t); }
  // A stream prints 50 as "50", whereas std::to_string on a double would give "50.000000".
  Error UpdateProgress(const std::string& t, const std::string& m, double pct) override {
    std::ostringstream s;
    s << "progress " << t << " " << m << " " << pct;
    return Note(s.str());
  }
  void WriteUserMessage(const std::string& level, const std::string& message) override {
    Note("user " + level + " " + message);
  }

  // Returns a copy made under the lock, so the caller can walk it while script calls still add
  // lines.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  bool Called(const std::string& line) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  // Set it to true before the script runs. Setting it to false wakes a Mkdir that is already
  // waiting.
  void HoldMkdir(bool hold) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_mkdir_ = hold;
    cv_.notify_all();
  }
  // mkdir_entered_ stays true once set, so this also returns when Mkdir got there first. For the
  // same reason it marks the first Mkdir of an engine and cannot be used to wait for a second one.
  void WaitMkdirEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return mkdir_entered_; });
  }
  // Gives null for an index no process was started for, so a test should assert on the pointer
  // before using it.
  std::shared_ptr<ScriptedProcess> Process(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < processes_.size() ? processes_[i] : nullptr;
  }

 private:
  static std::string B(bool b) { return b ? "true" : "false"; }
  // Returns the success value, so an operation that needs nothing more than a record can be
  // written as one return statement.
  Error Note(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(line);
    return nullptr;
  }
  std::string temp_root_;
  std::mutex mu_;
  // Shared by the two waits on the flags below, each with its own condition, which is why the
  // wakers use notify_all.
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::set<std::string> temps_;
  bool hold_mkdir_ = false;
  bool mkdir_entered_ = false;
  // Holding the processes here lets a test inspect or finish one after the script has dropped its
  // handle.
  std::vector<std::shared_ptr<ScriptedProcess>> processes_;
};

// The arguments of one QueueFileRetrieval call, in the order that call takes them, because it is
// filled by position.
struct Retrieval {
  std::string entity, source, name, type;
  tool::TransferOptions options;
};

// Records components in a real run's manifest; retrievals are only noted.
// Names in `failRecording` fail to record.
class RunCollector final : public FileCollector, public CapabilityPublisher, public ComponentPathProvider {
 public:
  // The updater is borrowed from the recorded run, which has to outlive every use of this
  // collector.
  explicit RunCollector(run::RunManifestUpdater* updater) : updater_(updater) {}
  Result<std::string> AddComponent(const std::string& entity_dir, const std::string& type,
                                   const std::string& file_name) override {
    {
      // The block ends the lock before the updater is called, so mu_ covers the collector's own
      // state and is not held during manifest work.
      std::lock_guard<std::mutex> lk(mu_);
      // Compared with the file name as the caller gave it, before any normalising, and checked
      // before the manifest is touched, so a refused name leaves no entry.
      if (failRecording.count(file_name)) return errors::New("recording failed for " + file_name);
    }
    // Normalising drops "." elements and resolves "..", so two spellings of one place lead to the
    // same manifest entry. ComponentPath does the same and so agrees with AddComponent.
    std::string manifest_path = (fs::path(entity_dir) / file_name).lexically_normal().string();
    if (Error err = updater_->AddComponent(manifest_path, cdf::ComponentType{type, "1.0"})) return err;
    return updater_->ComponentPath(manifest_path);
  }
  Result<std::string> ComponentPath(const std::string& entity_dir, const std::string& file_name) override {
    return updater_->ComponentPath((fs::path(entity_dir) / file_name).lexically_normal().string());
  }
  // Filled by the test after the Harness is built and before Run, without the lock, since the
  // script is not calling the collector yet.
  std::set<std::string> failRecording;
  Error QueueFileRetrieval(const std::string& entity_dir, const std::string& source_path, const std::string& file_name,
                           const std::string& type, const tool::TransferOptions& options) override {
    std::lock_guard<std::mutex> lk(mu_);
    retrievals_.push_back({entity_dir, source_path, file_name, type, options});
    return nullptr;
  }
  // Writes the file first and records it second, so the manifest gets no entry for a file whose
  // write failed. The write callback receives the final path, whose parent directories have just
  // been made.
  Error PublishCapabilityComponent(const std::string& entity_dir, const std::string& type, const std::string& file_name,
                                   const std::function<Error(const std::string& path)>& write) override {
    std::string manifest_path = (fs::path(entity_dir) / file_name).string();
    std::string path = updater_->ComponentPath(manifest_path);
    fs::create_directories(fs::path(path).parent_path());
    Error err = write(path);
    if (!err) err = updater_->AddComponent(manifest_path, cdf::ComponentType{type, "1.0"});
    if (err) {
      std::error_code ec;
      // Removes what a failed write or a failed recording left behind. The error_code form keeps a
      // failing remove from throwing in place of the error returned below.
      fs::remove(path, ec);
    }
    return err;
  }
  std::vector<Retrieval> Retrievals() {
    std::lock_guard<std::mutex> lk(mu_);
    return retrievals_;
  }

 private:
  run::RunManifestUpdater* updater_;
  std::mutex mu_;
  std::vector<Retrieval> retrievals_;
};

// A recorded run whose manifest the collectors update, beside a temporary
// directory for the test's other files.
struct RunDir {
  std::string Path() const { return recorded.Path(); }
  bool HasEntry(const std::string& path) const { return recorded.Entry(path).has_value(); }

  testsupport::TempDir dir;
  tool::testing::RecordedRun recorded;
  // Initialised from recorded, so it must stay declared after it. It points into this RunDir's
  // recorded run and is valid as long as that is.
  run::RunManifestUpdater* const updater = recorded.Updater();
};

// Attaches both locality names as metadata, which the message keys can use when they are turned
// into text.
Error CopyError(const std::string& key, const std::string& src, const std::string& dst) {
  return message::WithMetadata(message::New(key), {{"sourceLocality", src}, {"destinationLocality", dst}});
}

// The JS prelude of every fixture: settle(p) gives {ok} or {err, value}.
constexpr const char* kHelpers = R"JS(
async function settle(p) {
  try { return { ok: await p }; }
  catch (e) {
    var v = e && e.value;
    var out = { err: e && e.message };
    if (v && v.unavailable !== undefined) out.unavailable = v.unavailable;
    if (v && typeof v.Error === 'function') out.hasError = true;
    return out;
  }
}
function thrown(f) { try { f(); return null; } catch (e) { return e.message; } }
)JS";

// One tool instance whose run stage is given, on two recording localities.
struct Harness {
  // Declared first because the initialisers below take paths and the updater from it. It is also
  // destroyed last, after the members that use its directory.
  RunDir run;
  std::shared_ptr<RecordingEngine> target = std::make_shared<RecordingEngine>(run.dir.Join("target-tmp"));
  std::shared_ptr<RecordingEngine> host = std::make_shared<RecordingEngine>(run.dir.Join("host-tmp"));
  std::shared_ptr<RunCollector> collector = std::make_shared<RunCollector>(run.updater);
  IntegrationContext context;
  std::shared_ptr<ScriptToolInstance> instance;
  std::function<void()> stop;
  EngineLocality targetLocality, hostLocality;

  // The setup callback runs when the context has its defaults and before the instance is created,
  // so a test can change flags or add a capability request the script will see. kHelpers is put in
  // front of the tool source, which makes settle and thrown visible to run_fn.
  explicit Harness(const std::string& run_fn, std::function<void(IntegrationContext&)> setup = nullptr) {
    std::string source = std::string(kHelpers) +
                         "var tool = { name: 'fixture', version: '1', description: { short: 's', long: 'l' }, "
                         "probe: function () {}, validate: function () {}, run: " +
                         run_fn + ", reformat: function () {}, onStop: function () {}, onCancel: function () {} };\n";
    auto src = LoadFromSource(source, run.dir.Join("fixture.js"));
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so the
    // check is an EXPECT followed by an early return.
    EXPECT_TRUE(src.ok()) << Text(src.ok() ? nullptr : src.error());
    if (!src.ok()) return;
    targetLocality = Locality(kTargetLocality, target);
    hostLocality = Locality(kHostLocality, host);
    // The target refuses every copy, with one of two errors: a source other than "target" is an
    // unsupported source, and "target" itself is an unsupported destination. This lets a test tell
    // from the key which check answered.
    targetLocality.CopyFrom = [](const std::string& s, const std::string&, const std::string&) -> Error {
      if (s != "target") return CopyError("engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY", s, "target");
      return CopyError("engine.tool.copy_from.UNSUPPORTED_DESTINATION_LOCALITY", s, "target");
    };
    // Copies for real between two paths on this machine when the source is "target", replacing an
    // existing destination, so a test can check the bytes that arrived.
    hostLocality.CopyFrom = [](const std::string& s, const std::string& from, const std::string& to) -> Error {
      if (s != "target") return CopyError("engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY", s, "host");
      std::error_code ec;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      return ec ? errors::New("copy " + from + ": " + ec.message()) : nullptr;
    };
    context.Name = "fixture";
    context.Version = "1";
    context.OutputEntityDir = OutputEntityDir("fixture", 0);
    // Assigned after CopyFrom is set, because the context takes a copy and a later change to
    // targetLocality would not reach it.
    context.DefaultEngineLocality = targetLocality;
    // Captures this, so a Harness has to stay where it was built. Names are matched exactly:
    // "host" resolves, while "Host" gives the unsupported locality error with the name in its
    // metadata.
    context.ResolveLocality = [this](const std::string& name) -> Result<EngineLocality> {
      if (name == kTargetLocality) return targetLocality;
      if (name == kHostLocality) return hostLocality;
      return Error(message::WithMetadata(message::New("engine.tool.locality.UNSUPPORTED"), {{"locality", name}}));
    };
    if (setup) setup(context);
    auto inst = (*src)->NewIntegration(context);
    EXPECT_TRUE(inst.ok()) << Text(inst.ok() ? nullptr : inst.error());
    if (!inst.ok()) return;
    instance = std::dynamic_pointer_cast<ScriptToolInstance>(*inst);
    auto s = instance->StartRuntime();
    EXPECT_TRUE(s.ok());
    stop = *s;
  }
  ~Harness() {
    // Empty when the constructor left early or a test took the function over to stop the runtime
    // itself.
    if (stop) stop();
  }
  // Both localities get the same collector, so files emitted through either end up in one record,
  // while each has its own engine to show which side a call reached. ToolsRoot contains the name,
  // as in /opt/host-tools, so the two differ.
  EngineLocality Locality(const std::string& name, std::shared_ptr<RecordingEngine> eng) {
    EngineLocality l;
    l.Name = name;
    l.Engine = eng;
    l.FileCollector = collector;
    l.CapabilityPublisher = collector;
    l.ToolsRoot = "/opt/" + name + "-tools";
    return l;
  }
  // What the run stage returned, as JSON; "error: …" when it failed.
  std::string Run() {
    // Waits for an async run function and gives the value it resolved to. A failure becomes text,
    // so a test can compare either outcome with one EXPECT_EQ.
    auto r = instance->callStage(instance->Binding().Run, "Run");
    if (!r.ok()) return "error: " + r.error()->Text();
    std::string out;
    instance->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
      JSStringRef s = JSValueCreateJSONString(vm.Context(), r->Get(), 0, nullptr);
      // A run function that returns nothing gives undefined without quotes, while a returned
      // string keeps its JSON quotes. The value is serialised on the loop because it belongs to
      // the script's context, and the string must be released by its owner here.
      out = s ? scriptutils::StringText(s) : "undefined";
      if (s) JSStringRelease(s);
      return nullptr;
    });
    return out;
  }
  // Matches OutputEntityDir("fixture", 0), which is tool/fixture/0 relative to the run.
  std::string EntityFile(const std::string& rel) { return run.Path() + "/tool/fixture/0/" + rel; }
};

// ---- the object ----

TEST(EngineObjectTest, TwentyEightFunctionsInOrderAndPerObjectProperties) {
  // The names are listed before extra is added, so it does not show up among them. Asking the
  // second object for extra proves that withLocality returns an object with properties of its own.
  Harness h(R"JS(function (engine) {
    var keys = Object.getOwnPropertyNames(engine);
    var allFunctions = keys.every(function (k) { return typeof engine[k] === 'function'; });
    var other = engine.withLocality('target');
    engine.extra = 1;
    return { keys: keys, allFunctions: allFunctions, proto: Object.getPrototypeOf(engine) === Object.prototype,
             otherHasExtra: 'extra' in other, otherKeys: Object.keys(other).length };
  })JS");
  std::string keys;
  // Builds the JSON list from the library's own name table, so the check covers order and
  // completeness without repeating the names here. The fixed count of 28 then catches a change to
  // the table itself.
  for (const auto& n : EngineObjectFunctionNames()) keys += (keys.empty() ? "\"" : ",\"") + n + "\"";
  EXPECT_EQ(h.Run(), "{\"keys\":[" + keys + "],\"allFunctions\":true,\"proto\":true,\"otherHasExtra\":false,"
                     "\"otherKeys\":28}");
}

// Covers how omitted and loosely typed flags arrive: rm('/a') reaches the engine as false false,
// and the number 1 given for a flag in rm2 arrives as true. Operations without a value of their
// own resolve to true.
TEST(EngineObjectTest, DirectoryOperations) {
  Harness h(R"JS(async function (engine) {
    var dir = await engine.createTempDir();
    return {
      rm: await engine.rm('/a'), rm2: await engine.rm('/b', true, 1),
      mk: await engine.mkDir('/m'), w: await engine.makeWritable('/w', true), c: await engine.chown('/c', 'u'),
      tmpIsText: typeof dir, kept: await engine.preserveTempDir(dir),
      unknown: await settle(engine.preserveTempDir('/nope')), dir: dir };
  })JS");
  std::string out = h.Run();
  // Matches a part of the result because the temporary path at its end differs from run to run.
  EXPECT_NE(out.find("\"rm\":true,\"rm2\":true,\"mk\":true,\"w\":true,\"c\":true,\"tmpIsText\":\"string\",\"kept\":true"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"unknown\":{\"err\":\"temporary directory \\\"/nope\\\" is not managed by this engine\""),
            std::string::npos)
      << out;
  EXPECT_TRUE(h.target->Called("rm /a false false"));
  EXPECT_TRUE(h.target->Called("rm /b true true"));
  EXPECT_TRUE(h.target->Called("writable /w true"));
  EXPECT_TRUE(h.target->Called("chown /c u false"));
  EXPECT_TRUE(h.target->Called("mkdir /m"));
  EXPECT_TRUE(fs::is_directory(h.run.dir.Join("target-tmp/tmp0")));
}

// The catalogue write fails by throwing at the call rather than through a promise, which is why
// the script uses thrown and not settle. An unknown key and a placeholder without a value are both
// refused.
TEST(EngineObjectTest, LogsMessagesProgressAndCatalogueMessages) {
  Harness h(R"JS(function (engine) {
    engine.log('debug', 'a log');
    engine.writeUserMessage('info', 'hello');
    engine.startProgressTracker('t'); engine.updateProgress('t', 'half', 50); engine.endProgress('t');
    engine.writeCatalogMessage('engine.tool.locality.UNSUPPORTED', { locality: 'moon' });
    return { unknown: thrown(function () { engine.writeCatalogMessage('no.such.key', {}); }),
             unset: thrown(function () { engine.writeCatalogMessage('engine.tool.locality.UNSUPPORTED'); }) };
  })JS");
  EXPECT_EQ(h.Run(), "{\"unknown\":\"unknown message code \\\"no.such.key\\\"\",\"unset\":\"message "
                     "'engine.tool.locality.UNSUPPORTED' has the following unset placeholders: locality\"}");
  EXPECT_TRUE(h.target->Called("log debug a log"));
  EXPECT_TRUE(h.target->Called("user info hello"));
  EXPECT_TRUE(h.target->Called("progress t half 50"));
  EXPECT_TRUE(h.target->Called("end t"));
  auto calls = h.target->Calls();
  ASSERT_FALSE(calls.empty());
  // The two failing writes come after the moon message, so finding it last proves that they sent
  // nothing to the engine. rfind with position 0 is a prefix test and leaves the rest of the
  // message text open.
  EXPECT_EQ(calls.back().rfind("user error The engine locality `moon` is not supported.", 0), 0u) << calls.back();
}

// Searches the catalogue for a warning instead of naming one, so the test does not depend on a
// particular key.
TEST(EngineObjectTest, WarningCatalogueMessageIsWrittenAtWarnLevel) {
  std::string warning;
  for (const auto& key : message::CatalogKeys()) {
    auto entry = message::Lookup(*message::New(key));
    // An entry with a placeholder in its message, explanation or advice is passed over, because
    // the script gives null for the values and the write would fail on an unset placeholder.
    if (entry && entry->Severity == "Warning" && entry->Message.find('{') == std::string::npos &&
        entry->Explanation.find('{') == std::string::npos && entry->Advice.find('{') == std::string::npos) {
      warning = key;
      break;
    }
  }
  ASSERT_FALSE(warning.empty());
  Harness h("function (engine) { engine.writeCatalogMessage('" + warning + "', null); }");
  EXPECT_EQ(h.Run(), "undefined");
  auto calls = h.target->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The catalogue's severity "Warning" has to arrive as the level "warn". The size check above
  // makes this the one call the script caused.
  EXPECT_EQ(calls[0].rfind("user warn ", 0), 0u) << calls[0];
}

// Passing undefined as the options is refused as a type mismatch, while leaving the argument out
// is accepted, as three.bin shows. The names are checked for places outside the run, and a leading
// backslash counts as absolute just as a slash does.
TEST(EngineObjectTest, EmitOutputDecodingAndOptions) {
  Harness h(R"JS(function (engine) {
    var md = { name: 'x', version: '1.0' };
    var r = {
      noVersion: thrown(function () { engine.emitOutput('/r', 'a', { name: 'x' }); }),
      extra: thrown(function () { engine.emitOutput('/r', 'a', { name: 'x', version: '1', extra: 1 }); }),
      undef: thrown(function () { engine.emitOutput('/r', 'a', md, undefined); }),
      noMeta: thrown(function () { engine.emitOutput('/r', 'a'); }),
      escape: thrown(function () { engine.emitOutput('/r', '../../x', md); }),
      absolute: thrown(function () { engine.emitOutput('/r', '/etc/x', md); }),
      backslash: thrown(function () { engine.emitOutput('/r', '\\evil', md); }),
    };
    engine.emitOutput('/remote/three', 'three.bin', md);
    engine.emitOutput('/remote/four', 'sub/four.bin', md, { compressed: true, exclude: ['*.tmp'], immediateRetrieval: true });
    return r;
  })JS");
  EXPECT_EQ(h.Run(),
            "{\"noVersion\":\"has unset fields: version\",\"extra\":\"has unused fields: extra\",\"undef\":\"type "
            "mismatch\",\"noMeta\":\"argument is nil\",\"escape\":\"path \\\"../../x\\\" does not name a place inside "
            "the run: it holds a \\\"..\\\" element\",\"absolute\":\"path \\\"/etc/x\\\" does not name a place inside "
            "the run: it is absolute\",\"backslash\":\"path \\\"\\\\evil\\\" does not name a place inside the run: it "
            "is absolute\"}");
  auto rs = h.collector->Retrievals();
  // Seven refused calls come before the two good ones, so a count of two also shows that a refused
  // output is not queued.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].entity, "tool/fixture/0");
  EXPECT_EQ(rs[0].source, "/remote/three");
  EXPECT_EQ(rs[0].name, "three.bin");
  EXPECT_EQ(rs[0].type, "x");
  // Leaving out the options gives the default TransferOptions, field for field.
  EXPECT_EQ(rs[0].options, tool::TransferOptions{});
  EXPECT_EQ(rs[1].name, "sub/four.bin");
  EXPECT_FALSE(rs[1].options.Compressed);  // compression of run components is off
  EXPECT_TRUE(rs[1].options.ImmediateRetrieval);
  EXPECT_EQ(rs[1].options.Exclude, std::vector<std::string>{"*.tmp"});
}

// Asks for compression as the previous test does, with the feature flag set through the setup
// callback, so the option now reaches the collector.
TEST(EngineObjectTest, EmitOutputCompressesWhenTheFlagIsOn) {
  Harness h("function (engine) { engine.emitOutput('/r', 'a', { name: 'x', version: '1' }, { compressed: true }); }",
            [](IntegrationContext& c) { c.FeatureFlags.RunComponentCompression = true; });
  EXPECT_EQ(h.Run(), "undefined");
  auto rs = h.collector->Retrievals();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].options.Compressed);
}

// Both failures reject the promise. The missing file is marked unavailable, whereas the directory
// is an error without that mark.
TEST(EngineObjectTest, ReadHostFile) {
  Harness h(R"JS(async function (engine) {
    return { text: await engine.readHostFile(HOST_FILE), missing: await settle(engine.readHostFile(HOST_FILE + '.no')),
             dir: await settle(engine.readHostFile(HOST_DIR)) };
  })JS");
  // The fixture names its files through globals.
  std::string file = h.run.dir.Join("hostfile.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(file) << "host text";
  // The script reads these globals when its run function is called, so they can be set after the
  // Harness has loaded it. They are set on the loop because that is where the JS context is used.
  h.instance->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
    vm.SetGlobal("HOST_FILE", vm.NewString(file));
    vm.SetGlobal("HOST_DIR", vm.NewString(h.run.dir.path()));
    return nullptr;
  });
  std::string out = h.Run();
  EXPECT_NE(out.find("\"text\":\"host text\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"missing\":{\"err\":\"open " + file + ".no: No such file or directory\",\"unavailable\":true"),
            std::string::npos)
      << out;
  // The closing brace right after hasError is part of the check: an unavailable property on this
  // error would break the match.
  EXPECT_NE(out.find("\"dir\":{\"err\":\"read " + h.run.dir.path() + ": Is a directory\",\"hasError\":true}"),
            std::string::npos)
      << out;
}

// Uses two engine objects side by side to show which properties follow the locality and which do
// not. Name, tools root, engine and copy function differ between them, while the feature flags
// come out the same on both.
TEST(EngineObjectTest, LocalitiesFlagsPlatformAndCopies) {
  Harness h(R"JS(async function (engine) {
    var hostEngine = engine.withLocality('host');
    var src = SRC, dst = DST;
    var bad = thrown(function () { engine.withLocality('Host'); });
    return {
      bad: bad, first: engine.getLocality(), second: hostEngine.getLocality(),
      roots: [engine.toolsRoot(), hostEngine.toolsRoot()],
      fromHost: (await settle(engine.copyFrom('host', src, dst))).err,
      toTarget: (await settle(engine.copyFrom('target', src, dst))).err,
      toHost: await hostEngine.copyFrom('target', src, dst),
      platform: Object.keys(engine.getPlatform()), platformValue: engine.getPlatform(),
      flags: [engine.isFullCaptureSupportEnabled(), engine.isDrevikTimelineEnabled(), engine.isCPUSchedulingEnabled()],
      hostFlags: [hostEngine.isFullCaptureSupportEnabled(), hostEngine.isDrevikTimelineEnabled(),
                  hostEngine.isCPUSchedulingEnabled()],
      hostMkdir: await hostEngine.mkDir('/on-host') };
  })JS",
            [](IntegrationContext& c) {
              // The third flag keeps its default, so [true,false,true] also shows that the three
              // questions are answered separately.
              c.FeatureFlags.FullCaptureSupport = true;
              c.FeatureFlags.CPUScheduling = true;
            });
  std::string src = h.run.dir.Join("src.bin"), dst = h.run.dir.Join("dst.bin");
  std::ofstream(src) << "payload";
  h.instance->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
    vm.SetGlobal("SRC", vm.NewString(src));
    vm.SetGlobal("DST", vm.NewString(dst));
    return nullptr;
  });
  std::string out = h.Run();
  EXPECT_NE(out.find("\"bad\":\"engine.tool.locality.UNSUPPORTED"), std::string::npos) << out;
  EXPECT_NE(out.find("\"first\":\"target\",\"second\":\"host\",\"roots\":[\"/opt/target-tools\",\"/opt/host-tools\"]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"fromHost\":\"engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY"), std::string::npos) << out;
  EXPECT_NE(out.find("\"toTarget\":\"engine.tool.copy_from.UNSUPPORTED_DESTINATION_LOCALITY"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"toHost\":true,\"platform\":[\"Architecture\",\"OS\"],\"platformValue\":{\"Architecture\":"
                     "\"x86_64\",\"OS\":\"Linux\"},\"flags\":[true,false,true],\"hostFlags\":[true,false,true],"
                     "\"hostMkdir\":true"),
            std::string::npos)
      << out;
  // Checks the bytes in the destination, because the script's true alone would not prove that
  // anything was copied.
  EXPECT_EQ(ReadAllOf(dst), "payload");
  EXPECT_TRUE(h.host->Called("mkdir /on-host"));
  // Without this check, a call sent to both engines would pass.
  EXPECT_FALSE(h.target->Called("mkdir /on-host"));
}

// Stopping the runtime has to wait for a promise whose engine call is still running and must let
// its then-callback run. The run function returns without awaiting mkDir, so Run finishes while
// the call is held.
TEST(EngineObjectTest, PendingPromiseKeepsStopWaiting) {
  Harness h("function (engine) { engine.mkDir('/slow').then(function () { engine.log('info', 'settled'); }); }");
  // Has to come before Run, or the directory call could finish before there is anything to wait
  // for.
  h.target->HoldMkdir(true);
  EXPECT_EQ(h.Run(), "undefined");
  // Makes sure the call is really in flight when the stop begins; otherwise the timeout below
  // could be measuring something else.
  h.target->WaitMkdirEntered();
  auto stop = std::move(h.stop);
  // The test now owns the stop function. A moved-from std::function has no specified content, so
  // it is cleared explicitly to keep the destructor from stopping a second time.
  h.stop = nullptr;
  // The stop is expected to block, so it runs on another thread while this one stays free to
  // release the directory call.
  auto stopped = std::async(std::launch::async, [stop] { stop(); });
  // Stop cannot finish while the directory is being made.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  h.target->HoldMkdir(false);
  stopped.get();
  // The log line comes from the promise's callback, so finding it after the stop has returned
  // shows that the callback was not dropped.
  EXPECT_TRUE(h.target->Called("log info settled"));
}

// ---- commands and processes ----

TEST(EngineObjectTest, ExecCommandResultAndArgumentErrors) {
  // Errors found while decoding name the argument, cmd or opts, in front of their text. An empty
  // command is a valid list and gets past decoding, so its error is the engine's own and has no
  // such prefix. A non-zero exit code is a normal result and does not reject.
  Harness h(R"JS(async function (engine) {
    function err(p) { return settle(p).then(function (r) { return r.err; }); }
    return {
      ok: await engine.execCommand(['sh', '-c', 'exit 3'], { workingDirectory: '/w', environment: { A: 'b' } }),
      keys: Object.keys(await engine.execCommand(['true'], {})),
      noOpts: await err(engine.execCommand(['true'])),
      timeout: await err(engine.execCommand(['true'], { timeout: 5 })),
      nullWd: await err(engine.execCommand(['true'], { workingDirectory: null })),
      numberArg: await err(engine.execCommand(['sh', 5], {})),
      fnOpt: await err(engine.execCommand(['true'], { environment: { A: function () {} } })),
      empty: await err(engine.execCommand([], {})) };
  })JS");
  std::string out = h.Run();
  EXPECT_NE(out.find("\"ok\":{\"rc\":3,\"stdout\":\"out\",\"stderr\":\"err\"},\"keys\":[\"rc\",\"stdout\",\"stderr\"]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"noOpts\":\"invalid value for argument 'opts': argument is nil\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"timeout\":\"invalid value for argument 'opts': has unused fields: timeout\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"nullWd\":\"invalid value for argument 'opts': type mismatch"), std::string::npos) << out;
  // The match ends after the argument's name, leaving the wording of the type error open.
  EXPECT_NE(out.find("\"numberArg\":\"invalid value for argument 'cmd': "), std::string::npos) << out;
  EXPECT_NE(out.find("\"fnOpt\":\"invalid value for argument 'opts': type mismatch: functions are not allowed\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"empty\":\"agent.api.MISSING_COMMAND\""), std::string::npos) << out;
  // Shows that the working directory and the environment entry reached the engine, and that the
  // command is unprivileged when the script does not ask for privilege.
  EXPECT_TRUE(h.target->Called("exec sh -c exit 3 wd=/w priv=false A=b"));
}

// The script reads both streams to their end first, then has two waits pending when it kills the
// process, so both must resolve with 137. The process started without options has null streams,
// refuses writeStdin, and can still be interrupted and waited for.
TEST(EngineObjectTest, StartProcessHandles) {
  Harness h(R"JS(async function (engine) {
    var streamed = await engine.startProcess(['x'], { stdout: { redirect: 'STREAM' }, stderr: { redirect: 'both', path: '/e' } });
    var out = '', err = '';
    for await (const c of streamed.stdout) out += c;
    for await (const c of streamed.stderr) err += c;
    var plain = await engine.startProcess(['y'], {});
    var fed = await engine.startProcess(['cat'], { stdinOpen: true });
    var w1 = engine.kill === undefined;
    var waits = [streamed.wait(), streamed.wait()];
    var killed = await streamed.kill();
    var done = await Promise.all(waits);
    return {
      keys: Object.keys(streamed), out: out, err: err, plainStreams: [plain.stdout, plain.stderr],
      pidType: typeof streamed.pid(), pid: streamed.pid(),
      notOpen: (await settle(plain.writeStdin('x'))).err, fed: await fed.writeStdin('text in'),
      killed: killed, done: done, interrupted: await plain.interrupt(), plainWait: await plain.wait(),
      pipe: (await settle(engine.startProcess(['z'], { stdout: { redirect: 'pipe' } }))).err,
      errPipe: (await settle(engine.startProcess(['z'], { stderr: { redirect: 'tee' } }))).err };
  })JS");
  std::string out = h.Run();
  EXPECT_NE(out.find("\"keys\":[\"pid\",\"kill\",\"interrupt\",\"wait\",\"stdout\",\"stderr\",\"writeStdin\"],"
                     "\"out\":\"hello from stdout\",\"err\":\"hello from stderr\",\"plainStreams\":[null,null],"
                     "\"pidType\":\"number\",\"pid\":4242,\"notOpen\":\"stdin is not open for this process\","
                     "\"fed\":true,\"killed\":true,\"done\":[{\"exitCode\":137},{\"exitCode\":137}],"
                     "\"interrupted\":true,\"plainWait\":{\"exitCode\":130},"
                     "\"pipe\":\"stdout.redirect invalid mode: pipe\",\"errPipe\":\"stderr.redirect invalid mode: tee\""),
            std::string::npos)
      << out;
  // The recorded modes show the redirect words after decoding: 2 for 'STREAM', 3 with its path for
  // 'both', and 0 where the script gave none.
  EXPECT_TRUE(h.target->Called("start x out=2: err=3:/e stdin=0"));
  EXPECT_TRUE(h.target->Called("start y out=0: err=0: stdin=0"));
  EXPECT_TRUE(h.target->Called("start cat out=0: err=0: stdin=1"));
  // Processes are counted from 0 in start order, so 2 is the cat process. ASSERT stops the test
  // here on null, before the pointer is used.
  ASSERT_NE(h.target->Process(2), nullptr);
  EXPECT_EQ(h.target->Process(2)->Stdin(), "text in");
  // The script never ends this process, and its Wait would block until a code is set.
  h.target->Process(2)->Finish(0);
}

TEST(EngineObjectTest, RedirectWords) {
  // A mode of -1 stands for a word that is refused.
  struct Case {
    std::string word;
    int mode;
  };
  // Letter case is ignored and the empty word means the same as "none". Spaces are not trimmed, so
  // " file" is refused although "file" gives 1.
  for (const auto& c : std::vector<Case>{
           {"", 0}, {"none", 0}, {"NONE", 0}, {"file", 1}, {"Stream", 2}, {"BOTH", 3}, {"pipe", -1}, {" file", -1}}) {
    EXPECT_EQ(jsRedirectToStream(c.word), c.mode) << c.word;
  }
}

// ---- run files ----

TEST(EngineObjectTest, RunFileAppendsCloseAndPath) {
  // The thousand appends are not awaited one by one, only the close is, so the test requires that
  // appends keep their order and that close comes after those already asked for. The refused names
  // cover an empty one, absolute ones, ones that climb out and one that is the directory itself.
  Harness h(R"JS(async function (engine) {
    var md = { name: 'notes', version: '1.0' };
    var noVersion = (await settle(engine.createRunFile('bad.txt', { name: 'notes' }))).err;
    var f = await engine.createRunFile('dir/notes.txt', md);
    await f.append('one'); await f.append('two');
    var closed = await f.close();
    var after = (await settle(f.append('three'))).err;
    var again = await f.close();
    var many = await engine.createRunFile('many.txt', md);
    for (var i = 0; i < 1000; i++) many.append(i + '\n');
    await many.close();
    var refused = [];
    for (const n of ['../../x', '/etc/x', 'a/../../x', '', '\\evil', './']) {
      refused.push((await settle(engine.createRunFile(n, md))).err);
    }
    return { noVersion: noVersion, keys: Object.keys(f), closed: closed, after: after, again: again, path: f.path(),
             refused: refused, underFile: (await settle(engine.createRunFile('dir/notes.txt/inner', md))).err !== undefined,
             unrecorded: (await settle(engine.createRunFile('unrecorded.txt', md))).err };
  })JS");
  // The collector looks the name up when the script records the file, so adding it after the
  // Harness was built still takes effect.
  h.collector->failRecording.insert("unrecorded.txt");
  std::string out = h.Run();
  std::string path = h.EntityFile("dir/notes.txt");
  // Appending after the close rejects with the file handle's own text, while closing again
  // resolves to true.
  EXPECT_NE(out.find("\"noVersion\":\"has unset fields: version\",\"keys\":[\"append\",\"close\",\"path\"],"
                     "\"closed\":true,\"after\":\"host file handle is closed\",\"again\":true,\"path\":\"" +
                     path + "\""),
            std::string::npos)
      << out;
  // The run store's own rule, with its texts, for every name a script gives.
  const std::string inside = " does not name a place inside the run: ";
  // The script's '\\evil' is a single backslash before the word. It appears doubled in the
  // message's quoting and doubled again in the JSON, which explains the run of backslashes in the
  // literal.
  EXPECT_NE(out.find("\"refused\":[\"path \\\"../../x\\\"" + inside + "it holds a \\\"..\\\" element\",\"path "
                     "\\\"/etc/x\\\"" + inside + "it is absolute\",\"path \\\"a/../../x\\\"" + inside +
                     "it holds a \\\"..\\\" element\",\"path \\\"\\\"" + inside + "it is empty\",\"path "
                     "\\\"\\\\evil\\\"" + inside + "it is absolute\",\"path \\\"./\\\"" + inside +
                     "it names the run directory itself\"]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"underFile\":true,\"unrecorded\":\"recording failed for unrecorded.txt\""), std::string::npos)
      << out;
  // Neither failure leaves a file or a manifest entry.
  EXPECT_FALSE(h.run.HasEntry("tool/fixture/0/dir/notes.txt/inner"));
  EXPECT_FALSE(h.run.HasEntry("tool/fixture/0/unrecorded.txt"));
  EXPECT_FALSE(fs::exists(h.EntityFile("unrecorded.txt")));
  // The text 'three' was appended after the close and must be missing here.
  EXPECT_EQ(ReadAllOf(path), "onetwo");
  std::string expected;
  // One number per line from 0 to 999, so a lost, repeated or reordered append changes the text.
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(ReadAllOf(h.EntityFile("many.txt")), expected);
  // Metadata without a version is refused before it leaves either a file or a manifest entry.
  EXPECT_FALSE(fs::exists(h.EntityFile("bad.txt")));
  EXPECT_FALSE(h.run.HasEntry("tool/fixture/0/bad.txt"));
  EXPECT_TRUE(h.run.HasEntry("tool/fixture/0/dir/notes.txt"));
  EXPECT_FALSE(fs::exists(h.run.Path() + "/x"));
  // Taken from tool/fixture/0, the name ../../x would lead to tool/x.
  EXPECT_FALSE(fs::exists(h.run.Path() + "/tool/x"));
}

// ---- capabilities ----

constexpr const char* kCapabilityScript = R"JS(async function (engine) {
  function e(p) { return settle(p).then(function (r) { return r.err === undefined ? r.ok : r.err; }); }
  var cpu = { name: 'tool_capabilities/cpu_counter', version: '1.0' };
  var series = { name: 'tool_capabilities/counter', version: '1.0' };
  var other = { name: 'my/type', version: '2' };
  var data = { state: 'collected', payload: { v: 1 } };
  var outcome = { state: 'collected', payload: { title: 'CPU Cycles', units: 'cycles', bindings: [{ seriesCapabilityId: 's' }] } };
  var host = engine.withLocality('host');
  return {
    dot: await e(engine.addToolCapability('.x', other, data)),
    blank: await e(engine.addToolCapability('a b', other, data)),
    first: await e(engine.addToolCapability('x', other, data)),
    repeat: await e(engine.addToolCapability('x', other, data)),
    hostRepeat: await e(host.addToolCapability('x', other, data)),
    noVersion: await e(engine.addToolCapability('y', { name: 'my/type' }, data)),
    corrected: await e(engine.addToolCapability('y', other, data)),
    noPayload: await e(engine.addToolCapability('z', other, { state: 'collected' })),
    zAfter: await e(engine.addToolCapability('z', other, data)),
    asCounter: await e(engine.addToolCapability('counter.cpu_cycles', series, outcome)),
    unbound: await e(engine.addToolCapability('counter.cpu_cycles', cpu, outcome)),
    series: await e(engine.addToolCapability('s', series, { state: 'collected', payload: { key_type: 1, series_id: 7 } })),
    bound: await e(engine.addToolCapability('counter.cpu_cycles', cpu, outcome)) };
})JS";

// Follows IDs through failure and success. A refused report does not use up its ID: y and z are
// accepted once their metadata or payload is right. A successful one does, also for the host
// object, so x is refused there. The counter outcome is refused until the series s it binds to has
// been saved, and then the same call succeeds.
TEST(EngineObjectTest, CapabilityReportsWithARequest) {
  auto outcomes = std::make_shared<CounterOutcomeSet>();
  Harness h(kCapabilityScript, [&](IntegrationContext& c) {
    // A counter outcome needs an explicit request and a set to be kept in, so the setup supplies
    // both before the instance is created.
    c.CapabilityRequest = std::make_shared<capabilities::CapabilityRequest>();
    c.CapabilityRequest->Required = {"counter.cpu_cycles"};
    c.counterOutcomes = outcomes;
  });
  std::string out = h.Run();
  const std::string invalid_id =
      "; must start with a letter or number and contain only letters, numbers, and the following symbols: ._-";
  EXPECT_EQ(out, "{\"dot\":\"addToolCapability: invalid capability ID \\\".x\\\"" + invalid_id +
                     "\",\"blank\":\"addToolCapability: invalid capability ID \\\"a b\\\"" + invalid_id +
                     "\",\"first\":true,\"repeat\":\"addToolCapability: capability ID \\\"x\\\" has already been "
                     "registered\",\"hostRepeat\":\"addToolCapability: capability ID \\\"x\\\" has already been "
                     "registered\",\"noVersion\":\"addToolCapability: has unset fields: version\",\"corrected\":true,"
                     "\"noPayload\":\"addToolCapability: has unset fields: payload\",\"zAfter\":true,"
                     "\"asCounter\":\"addToolCapability: engine.tool.COUNTER_COLLECTION_INVALID: reserved capability "
                     "\\\"counter.cpu_cycles\\\" requires component type tool_capabilities/cpu_counter version 1.0\","
                     "\"unbound\":\"addToolCapability: engine.tool.COUNTER_COLLECTION_INVALID: CPU binding \\\"s\\\" "
                     "has not been saved by this invocation\",\"series\":true,\"bound\":true}");
  // An ordinary capability is written at once, with the keys in the script's order and a line end
  // after the JSON.
  EXPECT_EQ(ReadAllOf(h.EntityFile("capabilities/x.json")), "{\"state\":\"collected\",\"payload\":{\"v\":1}}\n");
  EXPECT_TRUE(h.run.HasEntry("tool/fixture/0/capabilities/x.json"));
  EXPECT_TRUE(fs::exists(h.EntityFile("capabilities/s.json")));
  // The collected outcome waits for the end of the run.
  EXPECT_FALSE(fs::exists(h.EntityFile("capabilities/counter.cpu_cycles.json")));
  // The context holds the same outcome set the script reported into, so this writes what the run
  // collected.
  EXPECT_EQ(finalizeCounterOutcomes(h.context, ""), nullptr);
  // Unlike x.json, the staged outcome is written with its keys sorted: payload before state, and
  // bindings, title, units inside.
  EXPECT_EQ(ReadAllOf(h.EntityFile("capabilities/counter.cpu_cycles.json")),
            "{\"payload\":{\"bindings\":[{\"seriesCapabilityId\":\"s\"}],\"title\":\"CPU Cycles\",\"units\":"
            "\"cycles\"},\"state\":\"collected\"}\n");
}

// Neither a request nor an outcome set is given here, and the error names the missing request. The
// script returns the message as a string, which is why the expected text has JSON quotes around
// it.
TEST(EngineObjectTest, CapabilityOutcomesWithoutRequestOrStagedSet) {
  Harness h(R"JS(async function (engine) {
    var cpu = { name: 'tool_capabilities/cpu_counter', version: '1.0' };
    try { await engine.addToolCapability('counter.cpu_cycles', cpu, { state: 'unavailable', payload: {} }); }
    catch (e) { return e.message; }
  })JS");
  EXPECT_EQ(h.Run(), "\"addToolCapability: engine.tool.COUNTER_COLLECTION_INVALID: CPU outcome "
                     "\\\"counter.cpu_cycles\\\" has no explicit counter request\"");
}

// An unavailable outcome has no collected data to wait for, so its file must exist without a call
// to finalizeCounterOutcomes. Being listed as optional is enough of a request.
TEST(EngineObjectTest, UnavailableOutcomeIsStoredAtOnce) {
  auto outcomes = std::make_shared<CounterOutcomeSet>();
  Harness h(R"JS(async function (engine) {
    return await engine.addToolCapability('counter.cpu_cycles', { name: 'tool_capabilities/cpu_counter', version: '1.0' },
      { state: 'unavailable', payload: { title: 'CPU Cycles', units: 'cycles', bindings: [], reason: 'not_supported' } });
  })JS",
            [&](IntegrationContext& c) {
              c.CapabilityRequest = std::make_shared<capabilities::CapabilityRequest>();
              c.CapabilityRequest->Optional = {"counter.cpu_cycles"};
              c.counterOutcomes = outcomes;
            });
  EXPECT_EQ(h.Run(), "true");
  EXPECT_TRUE(fs::exists(h.EntityFile("capabilities/counter.cpu_cycles.json")));
  // The runtime is still running at this point, so the set is read under its own mutex.
  std::lock_guard<std::mutex> lk(outcomes->mu);
  EXPECT_EQ(outcomes->published.count("counter.cpu_cycles"), 1u);
}

// An ID starts with a letter or digit and goes on with those or with dot, underscore and hyphen,
// so "9.x_y-z" passes and "-a" does not. The ID becomes the file name capabilities/<id>.json, and
// refusing a slash keeps it a single name there.
TEST(EngineObjectTest, CapabilityIDGrammar) {
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"9.x_y-z", true}, {".x", false}, {"a b", false}, {"", false}, {"-a", false}, {"a/b", false}}) {
    EXPECT_EQ(isCapabilityIDValid(id), ok) << id;
  }
}

}  // namespace
}  // namespace lumetra::tool::scripted
