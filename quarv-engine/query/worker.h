#pragma once
// Render instances in worker processes. DuckDB's parser and binder take
// memory that no setting of the instance counts, so a statement's cost is
// bounded by the process that runs it: each render instance runs in a
// worker process of its own, started by the daemon, whose memory the
// operating system bounds (RLIMIT_DATA, and a memory cgroup
// where the host lets this process make one) and whose statements each have
// a wall-clock deadline. A worker that passes a bound ends alone: its
// sessions get a catalogue error naming the bound, and the daemon and the
// other instances go on.
//
// The daemon and its worker talk over a socket pair, in frames of a 4-byte
// little-endian length, a type byte and the payload. The worker starts only
// once the daemon has bounded it and sent "go".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/sessionfs.h"
#include "quarv-engine/util/memorygroup.h"

namespace lumetra::query {

// The first argument that starts a program of this project as a render
// worker; the second names the descriptor of its socket, the third that of
// its share of the daemon's bound of the render files on the state disk
// (render::DiskTotal), the fourth the daemon's process, with which the
// worker ends.
inline constexpr const char* kRenderWorkerMode = "__render-worker";

// What a worker may take.
struct WorkerBounds {
  // The instance's DuckDB memory limit (render-memory-limit-bytes).
  uint64_t memory_bytes = 0;
  // How long one statement may run (check, prepare and execution), after
  // which it is interrupted and fails with STATEMENT_DEADLINE; one that has
  // not stopped `kill_grace` later ends the worker.
  std::chrono::milliseconds statement_deadline{std::chrono::minutes(2)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
};

// What the operating system lets a worker take beyond its DuckDB memory
// limit: the parser and binder, the program itself and its threads. A
// quarter of the limit, at least 256 MiB.
uint64_t WorkerMemoryMargin(uint64_t memory_bytes);

// How many requests one worker runs at once, and how many of them one
// session may hold: one session's slow statements leave turns to the
// others of its instance.
inline constexpr int kMaxRequestsPerWorker = 8;
inline constexpr int kMaxRequestsPerSession = 4;


// What a worker serves besides its clients' statements: the renders of its
// instance and their sessions, made by a layer above this one. `Call` runs
// one request named by `method` on its serialised message and gives the
// serialised answer; a failure reaches the daemon with its message code,
// text and metadata.
class RenderWorkerService {
 public:
  virtual ~RenderWorkerService() = default;
  virtual Result<std::string> Call(const Context& ctx, const std::string& method, const std::string& request) = 0;
};

// Makes a worker's service once its instance is open and sandboxed:
// `config` is what the daemon gave RenderWorker::Start, `instance` connects
// every key to the worker's one instance. A null service: the worker
// serves its clients' statements only.
using RenderWorkerServiceMaker = std::function<Result<std::shared_ptr<RenderWorkerService>>(
    const std::string& config, const std::shared_ptr<render::DatabaseFactory>& instance)>;

// The daemon's side of one worker.
class RenderWorker {
 public:
  // Starts `program` with kRenderWorkerMode and the socket's descriptor,
  // bounds it and lets it open its instance, sandboxed to the run
  // directories `run_roots`: its clients read files only below them (and
  // below their own scratch directories), and its configuration is locked.
  // `service_config` reaches the worker's RenderWorkerServiceMaker.
  static Result<std::unique_ptr<RenderWorker>> Start(const std::string& program, WorkerBounds bounds,
                                                     const std::vector<std::string>& run_roots = {},
                                                     const std::string& service_config = "");
  ~RenderWorker();
  RenderWorker(const RenderWorker&) = delete;
  RenderWorker& operator=(const RenderWorker&) = delete;

  // Makes the schema of the session `session_id` ("vek_memory.<id>") in
  // the worker's instance.
  // Refused (TOO_MANY_SESSIONS) when the instance holds
  // render::kMaxSessionsPerInstance sessions already.
  Error CreateSchema(const Context& ctx, const std::string& session_id);
  // Drops the session's schema with all it holds (its session closed),
  // which gives its place back.
  Error DropSchema(const Context& ctx, const std::string& session_id);
  // Runs a client's `sql` in the session's schema, checked as every
  // client's statement is, and gives its result as an Arrow IPC stream. A
  // statement that passes the worker's bounds ends the worker with
  // WORKER_ENDED; the worker takes no request after that.
  Result<std::string> QueryArrowIPC(const Context& ctx, const std::string& session_id, const std::string& sql);
  // The same result as a stream read as the worker sends it (closing it
  // early interrupts the statement). A worker runs several requests at
  // once, within kMaxRequestsPerWorker and kMaxRequestsPerSession.
  Result<std::unique_ptr<ByteStream>> OpenArrowIPC(const Context& ctx, const std::string& session_id,
                                                   const std::string& sql);

  // Runs a client's `sql` in the session's schema as Execute (query.h)
  // does in this process, in the format `format` (kFormatArrowStream or
  // kFormatProtobufStruct), read-only when `read_only`: the same columns,
  // the same Arrow bytes or Struct rows, the same failures. The accessor
  // reads the result as the worker sends it; the worker must outlive it.
  Result<std::unique_ptr<TableAccessorCloser>> Execute(const Context& ctx, const std::string& session_id,
                                                       const std::string& sql, const std::string& format,
                                                       bool read_only);

  // Runs `method` of the worker's service on `request` as one request of
  // `owner` (a session's id, or the caller's name), within the statement
  // deadline `deadline` (0: the worker's).
  Result<std::string> CallService(const Context& ctx, const std::string& owner, const std::string& method,
                                  const std::string& request,
                                  std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // Whether the worker still runs (a dead one takes no request again).
  bool Alive();
  pid_t pid() const { return pid_; }
  // Whether the worker runs in a memory cgroup of its own, and whether the
  // resource limits bound it (not in a build with the address sanitizer,
  // whose shadow memory is counted by them).
  bool in_memory_group() const { return group_.has_value(); }
  bool rlimited() const { return rlimited_; }
  // The most memory the worker's group held (0 without a group).
  uint64_t PeakMemoryBytes() const;

 private:
  struct Slot;
  class Stream;
  class ArrowTable;
  class StructTable;
  RenderWorker() = default;
  Result<std::shared_ptr<Slot>> Open(const Context& ctx, const std::string& owner, char type,
                                     const std::string& payload,
                                     std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
  Error Next(const Context& ctx, Slot& slot, char* type, std::string* frame);
  void Finish(Slot& slot);
  // Interrupts a request whose result is not wanted and reads its frames
  // to its end (within the grace before the kill), then finishes it.
  void Drain(Slot& slot);
  // Sends a frame without payload; holds mu_.
  void SendLocked(char type, uint32_t id);
  Result<std::string> Call(const Context& ctx, const std::string& owner, char type, const std::string& payload,
                           std::chrono::milliseconds deadline = std::chrono::milliseconds(0));
  void ReadLoop();
  // Kills and reaps a worker whose reader never started.
  void Abort();
  Error DeathMessage(const std::string& reason) const;
  // How many of the group's processes the kernel's OOM killer ended.
  uint64_t OomKills() const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex wmu_;  // one frame at a time on the socket
  pid_t pid_ = -1;
  int fd_ = -1;
  bool dead_ = false;
  std::string kill_reason_;
  bool rlimited_ = false;
  std::optional<util::MemoryGroupDirectory> group_;
  // The daemon's bound of the render files on the state disk, of which the
  // worker holds a share; given back when the worker ended.
  std::shared_ptr<render::DiskTotal> total_;
  WorkerBounds bounds_;
  Error death_;
  std::thread reader_;
  std::map<uint32_t, std::shared_ptr<Slot>> slots_;
  uint32_t next_id_ = 0;
  int running_ = 0;
  std::map<std::string, int> per_owner_;
};

// The workers of the daemon's render instances, by database key. A session
// keeps the worker it was made on: when that worker ends, the session's
// requests get its WORKER_ENDED, while the next session of the key gets a
// new worker, which opens the instance again.
class RenderWorkerPool {
 public:
  RenderWorkerPool(std::string program, WorkerBounds bounds, std::string service_config = "")
      : program_(std::move(program)), bounds_(bounds), service_config_(std::move(service_config)) {}
  // The key's running worker; a new one, sandboxed to `run_roots` (the
  // key's runs' directories), when it has none or its worker ended.
  Result<std::shared_ptr<RenderWorker>> Get(const std::string& key, const std::vector<std::string>& run_roots = {});
  // Ends the key's worker (its last session closed); with `only`, only
  // when that worker is still the key's.
  void Drop(const std::string& key, const RenderWorker* only = nullptr);
  // How many workers run.
  size_t Running();

 private:
  // A key's worker, or the start of one in progress: the pool's lock is
  // not held while a worker starts, so another key's lookup is not held
  // behind it, and lookups of the same key wait for that one start.
  struct Entry {
    std::shared_ptr<RenderWorker> worker;
    bool starting = false;
  };
  std::mutex mu_;
  std::condition_variable started_;
  std::string program_;
  WorkerBounds bounds_;
  std::string service_config_;
  std::map<std::string, Entry> workers_;
};

// Removes the empty memory groups that ended processes left for their
// workers in this process's memory group ("lumetra-render-<pid>-<n>", a
// daemon that was killed leaves them): those of a process that still runs,
// this one among them, and those with a process in them stay. Returns the
// names removed.
std::vector<std::string> RemoveRenderGroupsOfEndedProcesses();

// The worker's side: serves the daemon on `fd` until it closes the socket;
// its files count against the disk total whose region is `total_fd`. The
// program's exit code. Without `service`, it serves only its clients'
// statements.
int RunRenderWorker(int fd, int total_fd, const RenderWorkerServiceMaker& service = nullptr);

// Reads the descriptor argument of a worker's command line and runs it; 2
// when it is not a descriptor.
int RenderWorkerMain(const std::vector<std::string>& args, const RenderWorkerServiceMaker& service = nullptr);

}  // namespace lumetra::query
