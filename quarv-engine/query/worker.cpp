#include "quarv-engine/query/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/clientconn.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/listing.h"
#include "quarv-engine/util/memorygroup.h"
#include "quarv-engine/util/procstat/procstat.h"

extern char** environ;

namespace lumetra::query {

namespace {

// Frame types, each frame naming its request. Daemon to worker: go (the
// memory limit and the temporary space limit), a schema to make, a query,
// an interrupt of a running statement, a credit. Worker to daemon: result
// bytes, the end of a result, a failure.
constexpr char kGo = 'G';
constexpr char kSchema = 'S';
constexpr char kDropSchema = 'X';
constexpr char kQuery = 'Q';
constexpr char kInterrupt = 'I';
constexpr char kData = 'D';
constexpr char kEnd = 'E';
constexpr char kFail = 'F';
// The names of a result's columns, before its first data frame.
constexpr char kColumns = 'H';
// The daemon took a data frame of a result, so the worker may send one
// more: each result has at most kCredits frames in flight.
constexpr char kCredit = 'C';
// A request of the worker's service: its method and its message.
constexpr char kService = 'R';
constexpr int kCredits = 4;
// The key of the worker's one instance in its process.
constexpr const char* kInstanceKey = "worker";
// The worker's descriptors: its socket and its share of the daemon's disk
// total.
constexpr int kWorkerSocketFd = 3;
constexpr int kWorkerDiskTotalFd = 4;
// How long a new worker may take to open its instance.
constexpr std::chrono::seconds kStartWait{60};

// The largest frame either side accepts.
constexpr uint32_t kMaxFrame = 64u << 20;
// The exit code of a worker whose allocation failed outside DuckDB.
constexpr int kExitOutOfMemory = 3;
// The exit code of a worker whose instance DuckDB invalidated.
constexpr int kExitInvalidated = 4;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendFrame(int fd, char type, uint32_t id, std::string_view payload) {
  if (payload.size() + 5 > kMaxFrame) return false;
  const uint32_t len = static_cast<uint32_t>(payload.size() + 5);
  char head[9] = {static_cast<char>(len & 0xff),        static_cast<char>((len >> 8) & 0xff),
                  static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff),
                  type,
                  static_cast<char>(id & 0xff),          static_cast<char>((id >> 8) & 0xff),
                  static_cast<char>((id >> 16) & 0xff),  static_cast<char>((id >> 24) & 0xff)};
  return WriteAll(fd, head, sizeof head) && WriteAll(fd, payload.data(), payload.size());
}

// Reads exactly `n` bytes; false at the end of the stream or on an error.
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadFrame(int fd, char* type, uint32_t* id, std::string* payload) {
  unsigned char head[9];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), 4)) return false;
  const uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (len < 5 || len > kMaxFrame) return false;
  if (!ReadAll(fd, reinterpret_cast<char*>(head + 4), 5)) return false;
  *type = static_cast<char>(head[4]);
  *id = head[5] | (head[6] << 8) | (head[7] << 16) | (static_cast<uint32_t>(head[8]) << 24);
  payload->resize(len - 5);
  return len == 5 || ReadAll(fd, payload->data(), len - 5);
}

std::string PutString(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + s;
}

bool GetString(const std::string& in, size_t* pos, std::string* out) {
  if (in.size() - *pos < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[*pos + i])) << (8 * i);
  *pos += 4;
  if (in.size() - *pos < n) return false;
  *out = in.substr(*pos, n);
  *pos += n;
  return true;
}

// An error as it crosses the socket: the outermost catalogue message (its
// key and metadata) and the whole text.
// A failure crosses the socket as its whole chain: each link's text, and a
// catalogue message's code and metadata, with its causes, so that the
// daemon finds in it what it finds in a failure of its own process.
constexpr int kMaxErrorDepth = 64;

nlohmann::json ErrorToJSON(const Error& err, int depth) {
  nlohmann::json j;
  j["text"] = err ? err->Text() : std::string("unknown failure");
  if (!err) return j;
  if (auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err)) {
    j["code"] = m->Code();
    j["metadata"] = m->GetMetadata();
    j["grpc"] = {m->GetGRPCInfo().GRPCCode, m->GetGRPCInfo().GRPCMessage};
  }
  if (depth < kMaxErrorDepth) {
    nlohmann::json causes = nlohmann::json::array();
    for (const auto& c : err->Causes()) causes.push_back(ErrorToJSON(c, depth + 1));
    if (!causes.empty()) j["causes"] = std::move(causes);
  }
  return j;
}

Error ErrorFromJSON(const nlohmann::json& j, int depth) {
  if (!j.is_object()) return errors::New("render worker failure");
  const std::string text = j.contains("text") && j["text"].is_string() ? j["text"].get<std::string>()
                                                                       : std::string("render worker failure");
  std::vector<Error> causes;
  if (depth < kMaxErrorDepth && j.contains("causes") && j["causes"].is_array()) {
    for (const auto& c : j["causes"]) causes.push_back(ErrorFromJSON(c, depth + 1));
  }
  if (j.contains("code") && j["code"].is_string()) {
    if (auto m = message::New(j["code"].get<std::string>())) {
      message::Metadata md;
      if (j.contains("metadata") && j["metadata"].is_object()) {
        for (auto& [k, v] : j["metadata"].items()) {
          if (v.is_string()) md[k] = v.get<std::string>();
        }
      }
      m = message::WithMetadata(m, md);
      if (j.contains("grpc") && j["grpc"].is_array() && j["grpc"].size() == 2 && j["grpc"][0].is_number_unsigned() &&
          j["grpc"][1].is_string()) {
        m = message::WithGRPCInfo(m, message::GRPCInfo{j["grpc"][0].get<uint32_t>(), j["grpc"][1].get<std::string>()});
      }
      if (causes.empty()) return m;
      return message::WithCause(m, causes.size() == 1 ? causes.front() : errors::Join(std::move(causes)));
    }
  }
  if (causes.empty()) return errors::New(text);
  return errors::WithCauses(text, std::move(causes));
}

std::string EncodeError(const Error& err) {
  return ErrorToJSON(err, 0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error DecodeError(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("render worker: unreadable failure");
  return ErrorFromJSON(j, 0);
}

bool WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::atomic<uint64_t> group_counter{0};

constexpr std::string_view kGroupPrefix = "lumetra-render-";

// The process ID in a worker group's name "lumetra-render-<pid>-<n>"; none
// for another name.
std::optional<pid_t> GroupOwner(std::string_view name) {
  if (name.substr(0, kGroupPrefix.size()) != kGroupPrefix) return std::nullopt;
  name.remove_prefix(kGroupPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  if (name.find_first_not_of("0123456789", dash + 1) != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

namespace {

// Runs `spawn` on a thread that lasts as long as the process. The kernel
// sends a worker its death signal when the thread that started it ends, not
// only the daemon: a worker started on a request's thread would end with
// that thread.
int SpawnFromALastingThread(const std::function<int()>& spawn) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<const std::function<int()>*, std::promise<int>*>> queue;
  };
  // Never destroyed: the thread waits on it until the process ends.
  static Spawner* spawner = [] {
    auto* s = new Spawner();
    std::thread([s] {
      for (;;) {
        std::unique_lock lk(s->mu);
        s->cv.wait(lk, [s] { return !s->queue.empty(); });
        auto [fn, done] = s->queue.front();
        s->queue.pop_front();
        lk.unlock();
        done->set_value((*fn)());
      }
    }).detach();
    return s;
  }();
  std::promise<int> done;
  auto result = done.get_future();
  {
    std::lock_guard lk(spawner->mu);
    spawner->queue.emplace_back(&spawn, &done);
  }
  spawner->cv.notify_one();
  return result.get();
}

}  // namespace

uint64_t WorkerMemoryMargin(uint64_t memory_bytes) { return std::max<uint64_t>(memory_bytes / 4, 256ull << 20); }

Result<std::unique_ptr<RenderWorker>> RenderWorker::Start(const std::string& program, WorkerBounds bounds,
                                                          const std::vector<std::string>& run_roots,
                                                          const std::string& service_config) {
  if (bounds.memory_bytes == 0) bounds.memory_bytes = render::SessionMemoryBytes();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errors::New(std::string("render worker: socketpair: ") + std::strerror(errno));
  }
  // Room for a few frames of a result in flight, so that the worker writes
  // its next frame while the daemon relays the last.
  for (int fd : sv) {
    int size = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // What the worker's files take on the state disk counts against the
  // daemon's one total: the worker gets a share of it, or does not start.
  std::shared_ptr<render::DiskTotal> total = render::ProcessStateDiskTotal();
  if (!total || total->Descriptor() < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return errors::New("render worker: the bound of the render files on the state disk cannot be shared with it");
  }
  // The child's end becomes its descriptor 3 and the total its 4 by dup2,
  // which clears close-on-exec only where the two numbers differ: both are
  // first put above them.
  int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  int total_fd = ::fcntl(total->Descriptor(), F_DUPFD_CLOEXEC, 10);
  if (child < 0 || total_fd < 0) {
    const int err = errno;
    if (child >= 0) ::close(child);
    if (total_fd >= 0) ::close(total_fd);
    ::close(sv[0]);
    return errors::New(std::string("render worker: ") + std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, child, kWorkerSocketFd);
  posix_spawn_file_actions_adddup2(&actions, total_fd, kWorkerDiskTotalFd);
  // The worker holds its socket, its share of the disk total and the
  // standard streams, none of the daemon's other descriptors (its
  // listeners, the runs' files).
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerDiskTotalFd + 1);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string mode = kRenderWorkerMode, fdarg = std::to_string(kWorkerSocketFd),
              totalarg = std::to_string(kWorkerDiskTotalFd), parent = std::to_string(::getpid());
  std::string prog = program;
  char* argv[] = {prog.data(), mode.data(), fdarg.data(), totalarg.data(), parent.data(), nullptr};
  pid_t pid = -1;
  int rc = SpawnFromALastingThread(
      [&] { return ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(child);
  ::close(total_fd);
  if (rc != 0) {
    ::close(sv[0]);
    return errors::New("render worker: cannot start " + program + ": " + std::strerror(rc));
  }
  std::unique_ptr<RenderWorker> w(new RenderWorker());
  w->pid_ = pid;
  w->fd_ = sv[0];
  w->bounds_ = bounds;
  w->total_ = std::move(total);
  const uint64_t bound = bounds.memory_bytes + WorkerMemoryMargin(bounds.memory_bytes);
  // The worker waits for "go" before it opens its instance: what bounds it
  // is in place before its first statement.
  if (!SanitizedBuild()) {
    // RLIMIT_DATA counts what the worker can write to (heap, thread
    // stacks, DuckDB's buffers), not the address space its allocator
    // reserves per thread, which RLIMIT_AS would count.
    struct rlimit lim {bound, bound};
    if (::prlimit(pid, RLIMIT_DATA, &lim, nullptr) != 0) {
      const int err = errno;
      w->Abort();
      return errors::New(std::string("render worker: cannot bound its memory: ") + std::strerror(err));
    }
    w->rlimited_ = true;
  }
  if (const auto parent = util::OwnMemoryGroup()) {
    auto group = util::MemoryGroupAt({}, parent->kind);
    // A group of the same name may be left by an earlier process that had
    // this process's ID and was killed: it is removed when nothing is in it
    // any more, and passed over when something is.
    const auto make = [&] { return ::mkdir(group.dir.c_str(), 0700) == 0; };
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
      group.dir = parent->dir + "/lumetra-render-" + std::to_string(::getpid()) + "-" +
                  std::to_string(group_counter.fetch_add(1) + 1);
      made = make();
      // Gone meanwhile (another daemon's sweep of ended processes' groups
      // took it): made afresh as well.
      if (!made && errno == EEXIST && (::rmdir(group.dir.c_str()) == 0 || errno == ENOENT)) made = make();
      if (!made && errno != EEXIST && errno != EBUSY && errno != ENOTEMPTY) break;
    }
    if (made) {
      const bool v1 = group.kind == util::MemoryGroupDirectory::Kind::kV1;
      bool ok = WriteFile(group.dir + "/" + group.limit_file, std::to_string(bound));
      if (ok) {
        // No swap beyond the bound where the kernel accounts it (v1 counts
        // memory and swap together, v2 swap alone).
        (void)WriteFile(group.dir + "/" + group.swap_file, v1 ? std::to_string(bound) : "0");
        ok = WriteFile(group.dir + "/cgroup.procs", std::to_string(pid));
      }
      if (ok) {
        w->group_ = std::move(group);
      } else {
        ::rmdir(group.dir.c_str());
      }
    }
  }
  if (!w->rlimited_ && !w->group_) {
    // Unbounded, the worker would be the fault it exists to contain.
    w->Abort();
    return errors::New("render worker: neither resource limits nor a memory cgroup can bound it on this host");
  }
  // The instance's memory, and the spill and scratch space the daemon's
  // configuration gives each instance (0: the worker's default, taken for
  // the same file system).
  nlohmann::json go = {{"memory", bounds.memory_bytes},
                       {"temp", render::GetSessionResourceLimits().temp_bytes},
                       {"disk", render::GetSessionResourceLimits().disk_bytes},
                       {"roots", run_roots},
                       {"service", service_config}};
  if (!SendFrame(w->fd_, kGo, 0, go.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    w->Abort();
    return errors::New("render worker: it ended at its start");
  }
  // The worker answers once its instance is open: a request's deadline
  // counts from then.
  {
    char t = 0;
    uint32_t id = 0;
    std::string frame;
    struct pollfd p {w->fd_, POLLIN, 0};
    int n = 0;
    while ((n = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait).count()))) < 0 && errno == EINTR) {
    }
    if (n <= 0 || !ReadFrame(w->fd_, &t, &id, &frame) || t != kEnd) {
      Error why = t == kFail ? DecodeError(frame) : errors::New(n == 0 ? "it did not open its instance in time" : "it ended at its start");
      w->Abort();
      return errors::Wrap("render worker", why);
    }
  }
  RenderWorker* self = w.get();
  w->reader_ = std::thread([self] { self->ReadLoop(); });
  return w;
}

void RenderWorker::Abort() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    render::RemoveInstanceTempDirectoriesOfEndedProcesses();
    if (total_) total_->ReleaseProcess(pid_);
    pid_ = -1;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  dead_ = true;
}

RenderWorker::~RenderWorker() {
  if (!reader_.joinable()) {
    Abort();
  } else {
    // A worker whose socket is shut closes its instance, which removes the
    // instance's temporary directory; one that does not within the grace
    // is killed.
    ::shutdown(fd_, SHUT_WR);
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, bounds_.kill_grace, [this] { return dead_; })) {
      kill_reason_ = "it was closed";
      if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    lk.unlock();
    reader_.join();
    ::close(fd_);
    fd_ = -1;
  }
  if (group_) {
    for (int i = 0; i < 100 && ::rmdir(group_->dir.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
  }
}

std::vector<std::string> RemoveRenderGroupsOfEndedProcesses() {
  std::vector<std::string> removed;
  const auto parent = util::OwnMemoryGroup();
  if (!parent) return removed;
  util::UniqueFd dir(::open(parent->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return removed;
  const auto names = util::FolderNamesAt(dir.get());
  if (!names) return removed;
  for (const auto& name : *names) {
    const auto owner = GroupOwner(name);
    if (!owner || *owner == ::getpid() || util::ProcessRuns(*owner)) continue;
    // The kernel removes a group only while no process is in it.
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(name);
  }
  return removed;
}

bool RenderWorker::Alive() {
  std::lock_guard lk(mu_);
  return !dead_;
}

uint64_t RenderWorker::PeakMemoryBytes() const { return group_ ? util::MemoryGroupPeakBytes(*group_) : 0; }

uint64_t RenderWorker::OomKills() const { return group_ ? util::MemoryGroupOomKills(*group_) : 0; }

Error RenderWorker::DeathMessage(const std::string& reason) const {
  return message::WithMetadata(
      message::New("engine.render.session_query.WORKER_ENDED"),
      {{"reason", reason},
       {"limit", std::to_string(bounds_.memory_bytes + WorkerMemoryMargin(bounds_.memory_bytes))},
       {"memoryKey", "render-memory-limit-bytes"},
       {"deadline", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounds_.statement_deadline).count())}});
}

// One request: the frames the worker sent for it, its deadline and whether
// it was interrupted.
struct RenderWorker::Slot {
  uint32_t id = 0;
  std::string owner;
  std::deque<std::pair<char, std::string>> frames;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds allowed{0};
  bool interrupted = false;
  bool timed_out = false;
  bool finished = false;
};

// Reads the worker's frames into their requests' slots; at the end of the
// stream, reaps the worker and ends every request with its death.
void RenderWorker::ReadLoop() {
  for (;;) {
    char t = 0;
    uint32_t id = 0;
    std::string frame;
    if (!ReadFrame(fd_, &t, &id, &frame)) break;
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      it->second->frames.emplace_back(t, std::move(frame));
      cv_.notify_all();
    }
  }
  // The worker closed its end: it is ending, and its exit says why. It
  // gets the grace to end by itself, since a worker that shuts its socket
  // and then exits (one whose instance DuckDB invalidated) would otherwise
  // be killed first and its reason lost; one still there is killed.
  int status = 0;
  pid_t got = -1;
  const auto grace_end = std::chrono::steady_clock::now() + bounds_.kill_grace;
  for (;;) {
    got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0 || std::chrono::steady_clock::now() >= grace_end) break;
    ::usleep(2000);
  }
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  std::string reason;
  {
    std::lock_guard lk(mu_);
    reason = kill_reason_;
  }
  if (reason.empty()) {
    reason = "it ended";
    const bool oom_kill = got > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && OomKills() > 0;
    if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kExitInvalidated) {
      reason = "DuckDB invalidated its database after a fatal error";
    } else if ((got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory) || oom_kill) {
      reason = "a statement needed more memory than it may use";
    } else if (got > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
      reason = std::string("it ended with signal ") + std::to_string(WTERMSIG(status));
    } else if (got > 0 && WIFSIGNALED(status)) {
      reason = "it was killed";
    }
  }
  // What the ended worker spilled and kept goes now, not at the daemon's
  // next start, and with it its share of the disk total.
  render::RemoveInstanceTempDirectoriesOfEndedProcesses();
  if (total_) total_->ReleaseProcess(pid_);
  std::lock_guard lk(mu_);
  death_ = DeathMessage(reason);
  dead_ = true;
  pid_ = -1;
  cv_.notify_all();
}

Result<std::shared_ptr<RenderWorker::Slot>> RenderWorker::Open(const Context& ctx, const std::string& owner,
                                                               char type, const std::string& payload,
                                                               std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  // A turn within the worker's bound on requests at once, and within the
  // session's share of it.
  while (!dead_ && (running_ >= kMaxRequestsPerWorker || per_owner_[owner] >= kMaxRequestsPerSession)) {
    if (ctx.Done()) return detail::PreferContextError(ctx, errors::New("render worker: no turn"));
    cv_.wait_for(lk, std::chrono::milliseconds(100));
  }
  if (dead_) return death_;
  auto slot = std::make_shared<Slot>();
  slot->id = ++next_id_;
  slot->owner = owner;
  slot->allowed = deadline.count() > 0 ? deadline : bounds_.statement_deadline;
  slot->deadline = std::chrono::steady_clock::now() + slot->allowed;
  slots_[slot->id] = slot;
  ++running_;
  ++per_owner_[owner];
  std::lock_guard wl(wmu_);
  (void)SendFrame(fd_, type, slot->id, payload);
  return slot;
}

void RenderWorker::Finish(Slot& slot) {
  std::lock_guard lk(mu_);
  if (slot.finished) return;
  slot.finished = true;
  slots_.erase(slot.id);
  --running_;
  if (--per_owner_[slot.owner] == 0) per_owner_.erase(slot.owner);
  cv_.notify_all();
}

void RenderWorker::SendLocked(char type, uint32_t id) {
  std::lock_guard wl(wmu_);
  (void)SendFrame(fd_, type, id, "");
}

// The next frame of a request: interrupts its statement when `ctx` ends or
// its deadline passes, and ends the worker when it has not stopped
// bounds_.kill_grace later.
Error RenderWorker::Next(const Context& ctx, Slot& slot, char* type, std::string* frame) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  for (;;) {
    if (!slot.frames.empty()) {
      *type = slot.frames.front().first;
      *frame = std::move(slot.frames.front().second);
      slot.frames.pop_front();
      if (*type == kData) {
        SendLocked(kCredit, slot.id);
        return nullptr;
      }
      if (slot.timed_out && (*type == kEnd || *type == kFail)) {
        // Stopped by its deadline: the statement fails, and the worker and
        // its other sessions go on.
        return message::WithMetadata(
            message::New("engine.render.session_query.STATEMENT_DEADLINE"),
            {{"deadline", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(slot.allowed).count())}});
      }
      if (*type == kEnd || *type == kColumns) return nullptr;
      if (*type == kFail) {
        Error err = DecodeError(*frame);
        return slot.interrupted ? detail::PreferContextError(ctx, err) : err;
      }
      return errors::New("render worker: it answered out of turn");
    }
    if (dead_) return death_;
    auto now = Clock::now();
    if (ctx.Done() && !slot.interrupted) {
      SendLocked(kInterrupt, slot.id);
      slot.interrupted = true;
      slot.deadline = now + bounds_.kill_grace;
    }
    if (now >= slot.deadline) {
      if (slot.interrupted) {
        if (kill_reason_.empty()) {
          kill_reason_ = slot.timed_out ? "a statement did not stop at its deadline"
                                        : "a statement did not stop when its caller went away";
        }
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        cv_.wait(lk, [this] { return dead_; });
        return death_;
      }
      SendLocked(kInterrupt, slot.id);
      slot.interrupted = slot.timed_out = true;
      slot.deadline = now + bounds_.kill_grace;
      continue;
    }
    cv_.wait_for(lk, std::min<Clock::duration>(slot.deadline - now, std::chrono::milliseconds(100)));
  }
}

Result<std::string> RenderWorker::Call(const Context& ctx, const std::string& owner, char type,
                                       const std::string& payload, std::chrono::milliseconds deadline) {
  auto slot = Open(ctx, owner, type, payload, deadline);
  if (!slot.ok()) return slot.error();
  std::string out;
  for (;;) {
    char t = 0;
    std::string frame;
    if (Error err = Next(ctx, **slot, &t, &frame)) {
      Finish(**slot);
      return err;
    }
    if (t == kEnd) {
      Finish(**slot);
      return out;
    }
    out += frame;
  }
}

Result<std::string> RenderWorker::CallService(const Context& ctx, const std::string& owner,
                                              const std::string& method, const std::string& request,
                                              std::chrono::milliseconds deadline) {
  return Call(ctx, owner, kService, PutString(method) + PutString(request), deadline);
}

Error RenderWorker::CreateSchema(const Context& ctx, const std::string& session_id) {
  auto r = Call(ctx, session_id, kSchema, session_id);
  return r.ok() ? nullptr : r.error();
}

Error RenderWorker::DropSchema(const Context& ctx, const std::string& session_id) {
  auto r = Call(ctx, session_id, kDropSchema, session_id);
  return r.ok() ? nullptr : r.error();
}

Result<std::string> RenderWorker::QueryArrowIPC(const Context& ctx, const std::string& session_id,
                                                const std::string& sql) {
  auto stream = OpenArrowIPC(ctx, session_id, sql);
  if (!stream.ok()) return stream.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*stream)->Close();
  return out;
}

void RenderWorker::Drain(Slot& slot) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (;;) {
    char t = 0;
    std::string frame;
    Error err = Next(ctx, slot, &t, &frame);
    if (err || t == kEnd) break;
  }
  Finish(slot);
}

// A result read as the worker sends it.
class RenderWorker::Stream final : public ByteStream {
 public:
  Stream(RenderWorker& w, Context ctx, std::shared_ptr<Slot> slot)
      : w_(w), ctx_(std::move(ctx)), slot_(std::move(slot)) {}
  ~Stream() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    while (off_ == pending_.size()) {
      if (done_) return failed_ ? Result<size_t>(failed_) : Result<size_t>(size_t{0});
      char t = 0;
      pending_.clear();
      off_ = 0;
      if (Error err = w_.Next(ctx_, *slot_, &t, &pending_)) {
        failed_ = err;
        done_ = true;
        pending_.clear();
        w_.Finish(*slot_);
        return err;
      }
      if (t == kEnd) {
        done_ = true;
        pending_.clear();
        w_.Finish(*slot_);
      }
    }
    const size_t k = std::min(n, pending_.size() - off_);
    std::memcpy(buf, pending_.data() + off_, k);
    off_ += k;
    return k;
  }

  Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    if (!done_) {
      // The rest of the result is not wanted: the statement is interrupted.
      done_ = true;
      w_.Drain(*slot_);
    }
    w_.Finish(*slot_);
    return nullptr;
  }

 private:
  RenderWorker& w_;
  Context ctx_;
  std::shared_ptr<Slot> slot_;
  std::string pending_;
  size_t off_ = 0;
  bool done_ = false;
  bool closed_ = false;
  Error failed_;
};

Result<std::unique_ptr<ByteStream>> RenderWorker::OpenArrowIPC(const Context& ctx, const std::string& session_id,
                                                               const std::string& sql) {
  auto table = Execute(ctx, session_id, sql, kFormatArrowStream, false);
  if (!table.ok()) return table.error();
  return static_cast<ByteStreamTableAccessor&>(**table).OpenReader();
}

namespace {

std::vector<std::string> DecodeNames(const std::string& frame, bool* ok) {
  std::vector<std::string> names;
  size_t pos = 0;
  *ok = true;
  while (pos < frame.size()) {
    std::string name;
    if (!GetString(frame, &pos, &name)) {
      *ok = false;
      break;
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// The columns of a result the worker runs.
class RenderWorkerColumns {
 public:
  explicit RenderWorkerColumns(std::vector<std::string> names) : names_(std::move(names)) {}
  size_t Count() const { return names_.size(); }
  ColumnDescription At(size_t i) const { return ColumnDescription{names_.at(i)}; }

 private:
  std::vector<std::string> names_;
};

// An Arrow result of the worker: its one reader is the stream of the
// request.
class RenderWorker::ArrowTable final : public ByteStreamTableAccessor {
 public:
  ArrowTable(std::vector<std::string> names, std::unique_ptr<Stream> stream)
      : columns_(std::move(names)), stream_(std::move(stream)) {}
  ~ArrowTable() override { (void)Close(); }
  size_t ColumnCount() const override { return columns_.Count(); }
  ColumnDescription Column(size_t index) const override { return columns_.At(index); }
  TableFormat Format() const override { return kFormatArrowStream; }
  Result<std::unique_ptr<ByteStream>> OpenReader() override {
    if (!stream_) return errors::New("query failed: the result's reader was opened already");
    return std::unique_ptr<ByteStream>(std::move(stream_));
  }
  Error Close() override {
    if (stream_) (void)stream_->Close();
    stream_.reset();
    return nullptr;
  }

 private:
  RenderWorkerColumns columns_;
  std::unique_ptr<Stream> stream_;
};

// A result of Struct rows of the worker, a chunk a frame.
class RenderWorker::StructTable final : public ProtoStructTableAccessor {
 public:
  StructTable(RenderWorker& w, Context ctx, std::shared_ptr<Slot> slot, std::vector<std::string> names)
      : w_(w), ctx_(std::move(ctx)), slot_(std::move(slot)), columns_(std::move(names)) {}
  ~StructTable() override { (void)Close(); }
  size_t ColumnCount() const override { return columns_.Count(); }
  ColumnDescription Column(size_t index) const override { return columns_.At(index); }
  TableFormat Format() const override { return kFormatProtobufStruct; }

  Result<std::vector<google::protobuf::Struct>> NextChunk() override {
    if (failed_) return failed_;
    if (done_) return ErrEndOfData();
    char t = 0;
    std::string frame;
    if (Error err = w_.Next(ctx_, *slot_, &t, &frame)) {
      failed_ = err;
      done_ = true;
      w_.Finish(*slot_);
      return err;
    }
    if (t == kEnd) {
      done_ = true;
      w_.Finish(*slot_);
      return ErrEndOfData();
    }
    google::protobuf::ListValue rows;
    if (!rows.ParseFromString(frame)) {
      failed_ = errors::New("render worker: an unreadable chunk of rows");
      done_ = true;
      w_.Drain(*slot_);
      return failed_;
    }
    std::vector<google::protobuf::Struct> out;
    out.reserve(static_cast<size_t>(rows.values_size()));
    for (auto& v : *rows.mutable_values()) out.push_back(std::move(*v.mutable_struct_value()));
    return out;
  }

  Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    if (!done_) {
      done_ = true;
      w_.Drain(*slot_);
    }
    return nullptr;
  }

 private:
  RenderWorker& w_;
  Context ctx_;
  std::shared_ptr<Slot> slot_;
  RenderWorkerColumns columns_;
  bool done_ = false;
  bool closed_ = false;
  Error failed_;
};

Result<std::unique_ptr<TableAccessorCloser>> RenderWorker::Execute(const Context& ctx, const std::string& session_id,
                                                                   const std::string& sql, const std::string& format,
                                                                   bool read_only) {
  if (format != kFormatArrowStream && format != kFormatProtobufStruct) {
    return errors::New("query failed: unsupported format: '" + format + "'");
  }
  auto slot = Open(ctx, session_id, kQuery,
                   PutString(session_id) + PutString(sql) + PutString(format) + PutString(read_only ? "r" : ""));
  if (!slot.ok()) return slot.error();
  // The statement's failure comes before its columns, as Execute's does.
  char t = 0;
  std::string frame;
  if (Error err = Next(ctx, **slot, &t, &frame)) {
    Finish(**slot);
    return err;
  }
  bool ok = t == kColumns;
  std::vector<std::string> names = ok ? DecodeNames(frame, &ok) : std::vector<std::string>{};
  if (!ok) {
    if (t != kEnd) Drain(**slot);
    Finish(**slot);
    return errors::New("render worker: it answered out of turn");
  }
  if (format == kFormatArrowStream) {
    return std::unique_ptr<TableAccessorCloser>(
        std::make_unique<ArrowTable>(std::move(names), std::make_unique<Stream>(*this, ctx, std::move(*slot))));
  }
  return std::unique_ptr<TableAccessorCloser>(std::make_unique<StructTable>(*this, ctx, std::move(*slot), std::move(names)));
}

// ---- the pool ----

Result<std::shared_ptr<RenderWorker>> RenderWorkerPool::Get(const std::string& key,
                                                            const std::vector<std::string>& run_roots) {
  std::shared_ptr<RenderWorker> ended;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      Entry& e = workers_[key];
      if (e.worker && e.worker->Alive()) return e.worker;
      if (!e.starting) {
        e.starting = true;
        ended = std::move(e.worker);
        break;
      }
      started_.wait(lk);
    }
  }
  // The ended worker is let go and the new one started outside the lock.
  ended.reset();
  auto w = RenderWorker::Start(program_, bounds_, run_roots, service_config_);
  std::lock_guard lk(mu_);
  Entry& e = workers_[key];
  e.starting = false;
  started_.notify_all();
  if (!w.ok()) {
    if (!e.worker) workers_.erase(key);
    return w.error();
  }
  e.worker = std::move(*w);
  return e.worker;
}

void RenderWorkerPool::Drop(const std::string& key, const RenderWorker* only) {
  std::shared_ptr<RenderWorker> w;
  {
    std::lock_guard lk(mu_);
    auto it = workers_.find(key);
    if (it == workers_.end() || !it->second.worker || (only != nullptr && it->second.worker.get() != only)) return;
    w = std::move(it->second.worker);
    // A start in progress keeps its place; the key's lookups wait for it.
    if (!it->second.starting) workers_.erase(it);
  }
}

size_t RenderWorkerPool::Running() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [key, e] : workers_) n += e.worker && e.worker->Alive() ? 1 : 0;
  return n;
}

// ---- the worker ----

namespace {

class Server {
 public:
  Server(int fd, int total_fd, RenderWorkerServiceMaker maker)
      : fd_(fd), total_fd_(total_fd), maker_(std::move(maker)) {}

  int Run() {
    char t = 0;
    uint32_t id = 0;
    std::string payload;
    if (!ReadFrame(fd_, &t, &id, &payload) || t != kGo) return 2;
    uint64_t memory = 0, temp = 0, disk = 0;
    std::vector<std::string> roots;
    std::string service_config;
    {
      auto go = nlohmann::json::parse(payload, nullptr, false);
      if (go.is_discarded() || !go.is_object()) return 2;
      try {
        memory = go.at("memory").get<uint64_t>();
        temp = go.at("temp").get<uint64_t>();
        disk = go.value("disk", uint64_t{0});
        roots = go.at("roots").get<std::vector<std::string>>();
        service_config = go.value("service", std::string());
      } catch (const nlohmann::json::exception&) {
        return 2;
      }
      if (memory == 0) return 2;
    }
    render::SetSessionResourceLimits({memory, temp, disk});
    // Its files count against the daemon's total, never a bound of its own.
    auto total = render::DiskTotal::Join(total_fd_);
    if (!total.ok()) {
      Send(kFail, 0, EncodeError(errors::Wrap("render worker", total.error())));
      return 1;
    }
    render::UseStateDiskTotal(*total);
    auto db = render::DuckDBFactory().Connect(kInstanceKey);
    if (!db.ok()) {
      Send(kFail, 0, EncodeError(db.error()));
      return 1;
    }
    db_ = *db;
    // The instance reads only its runs' directories, and its configuration
    // is locked, before the first client statement.
    if (Error err = render::DuckDBInstanceMap::Global().ApplyDuckDBSandboxForRunRoots(kInstanceKey, db_.get(), roots)) {
      Send(kFail, 0, EncodeError(err));
      return 1;
    }
    if (maker_) {
      // Every key the service connects to is the worker's one instance.
      auto service = maker_(service_config, std::make_shared<InstanceFactory>());
      if (!service.ok()) {
        Send(kFail, 0, EncodeError(service.error()));
        return 1;
      }
      service_ = *service;
    }
    Send(kEnd, 0, "");
    // This thread reads the daemon's frames; each request runs on a thread
    // of its own (the daemon bounds how many run at once).
    for (;;) {
      if (!ReadFrame(fd_, &t, &id, &payload)) break;
      std::unique_lock lk(mu_);
      if (t == kInterrupt || t == kCredit) {
        auto it = running_.find(id);
        if (it == running_.end()) continue;
        if (t == kInterrupt) it->second->cancel();
        if (t == kCredit) ++it->second->credits;
        cv_.notify_all();
        continue;
      }
      auto r = std::make_shared<Running>();
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      r->cancel = cancel;
      r->ctx = ctx;
      running_[id] = r;
      Prune();
      threads_.emplace_back();
      auto& slot = threads_.back();
      slot.done = std::make_shared<std::atomic<bool>>(false);
      slot.thread = std::thread([this, t, id, r, payload = std::move(payload), done = slot.done] {
        Serve(t, id, *r, payload);
        {
          std::lock_guard lk(mu_);
          running_.erase(id);
        }
        done->store(true);
      });
    }
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& [id, r] : running_) r->cancel();
      cv_.notify_all();
    }
    for (auto& th : threads_) th.thread.join();
    ::shutdown(fd_, SHUT_RDWR);
    service_.reset();
    db_->Close();
    return 0;
  }

 private:
  struct Running {
    Context ctx = Context::Background();
    Context::CancelFunc cancel;
    int credits = kCredits;
  };
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the threads of the requests that ended. Holds mu_.
  void Prune() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Send(char type, uint32_t id, std::string_view payload) {
    std::lock_guard lk(wmu_);
    (void)SendFrame(fd_, type, id, payload);
  }

  // Fails request `id`. A failure that found the instance invalidated by
  // DuckDB ends the worker once it is sent: the instance takes nothing
  // more, and the next render of its runs opens it again in a new worker.
  void Fail(uint32_t id, const Error& err) {
    Send(kFail, id, EncodeError(err));
    const bool invalidated = errors::Walk(err, [](const Error& e) {
      auto m = std::dynamic_pointer_cast<const message::MessageImpl>(e);
      return m && m->Code() == "engine.render.session_query.DATABASE_INVALIDATED";
    });
    if (invalidated) {
      std::lock_guard lk(wmu_);
      ::shutdown(fd_, SHUT_RDWR);
      ::_exit(kExitInvalidated);
    }
  }

  void Serve(char type, uint32_t id, Running& r, const std::string& payload) {
    const Context& ctx = r.ctx;
    if (type == kSchema || type == kDropSchema) {
      if (!render::SessionIDForm(payload)) {
        Fail(id, errors::New("render worker: not a session id"));
        return;
      }
      const std::string schema = std::string(render::kCompressedCatalog) + "." + payload;
      if (type == kDropSchema) {
        // The session closed: its schema goes, and its place with it.
        Error err = db_->Conn()->Exec(ctx, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        if (!err) {
          std::lock_guard lk(mu_);
          schemas_.erase(payload);
        }
        Send(err ? kFail : kEnd, id, err ? EncodeError(err) : "");
        return;
      }
      {
        // The instance holds as many sessions as one in the daemon would.
        std::lock_guard lk(mu_);
        if (schemas_.size() >= render::kMaxSessionsPerInstance) {
          Send(kFail, id,
               EncodeError(message::WithMetadata(message::New("engine.render.session.TOO_MANY_SESSIONS"),
                                                 {{"limit", std::to_string(render::kMaxSessionsPerInstance)}})));
          return;
        }
        if (!schemas_.insert(payload).second) {
          Fail(id, errors::New("render worker: the session's schema exists already"));
          return;
        }
      }
      Error err = db_->Conn()->Exec(ctx, "CREATE SCHEMA " + schema);
      if (err) {
        std::lock_guard lk(mu_);
        schemas_.erase(payload);
      }
      Send(err ? kFail : kEnd, id, err ? EncodeError(err) : "");
      return;
    }
    if (type == kService) {
      size_t pos = 0;
      std::string method, request;
      if (!GetString(payload, &pos, &method) || !GetString(payload, &pos, &request)) {
        Fail(id, errors::New("render worker: malformed service request"));
        return;
      }
      if (!service_) {
        Fail(id, errors::New("render worker: it serves no " + method));
        return;
      }
      auto answer = service_->Call(ctx, method, request);
      if (!answer.ok()) {
        Fail(id, answer.error());
        return;
      }
      // The answer in frames of at most a mebibyte, each within its credit.
      Error failure;
      constexpr size_t kPiece = 1 << 20;
      for (size_t off = 0; off < answer->size() && !failure; off += kPiece) {
        if ((failure = TakeCredit(r))) break;
        Send(kData, id, std::string_view(*answer).substr(off, kPiece));
      }
      if (failure) {
        Fail(id, failure);
      } else {
        Send(kEnd, id, "");
      }
      return;
    }
    if (type != kQuery) {
      Fail(id, errors::New("render worker: unknown request"));
      return;
    }
    size_t pos = 0;
    std::string schema, sql, format, flags;
    if (!GetString(payload, &pos, &schema) || !GetString(payload, &pos, &sql) || !GetString(payload, &pos, &format) ||
        !GetString(payload, &pos, &flags)) {
      Fail(id, errors::New("render worker: malformed query"));
      return;
    }
    auto opts = ExecuteOptionsForFormat(format);
    if (!opts.ok() || (format != kFormatArrowStream && format != kFormatProtobufStruct)) {
      Fail(id, opts.ok() ? errors::New("query failed: unsupported format: '" + format + "'")
                                            : opts.error());
      return;
    }
    auto table = Execute(ctx, *db_, sql, opts->Format, opts->Settings, flags == "r", schema);
    if (!table.ok()) {
      Fail(id, table.error());
      return;
    }
    std::string names;
    for (size_t i = 0; i < (*table)->ColumnCount(); ++i) names += PutString((*table)->Column(i).Name);
    if (names.size() + 5 > kMaxFrame) {
      (void)(*table)->Close();
      Fail(id, errors::New("render worker: the result's column names are too long"));
      return;
    }
    Send(kColumns, id, names);
    Error failure;
    if (auto* rows = dynamic_cast<ProtoStructTableAccessor*>(table->get())) {
      failure = SendRows(id, r, *rows);
    } else if (auto* bytes = dynamic_cast<ByteStreamTableAccessor*>(table->get())) {
      failure = SendBytes(id, r, *bytes);
    } else {
      failure = errors::New("render worker: a result of an unknown format");
    }
    (void)(*table)->Close();
    if (failure) {
      Fail(id, failure);
    } else {
      Send(kEnd, id, "");
    }
  }

  // Waits for a credit of the request: at most kCredits frames of a result
  // wait in the daemon. Fails when the result is no longer wanted.
  Error TakeCredit(Running& r) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return r.credits > 0 || closed_ || r.ctx.Done(); });
    if (closed_ || r.ctx.Done()) {
      return detail::PreferContextError(r.ctx, errors::New("render worker: the result is not wanted"));
    }
    --r.credits;
    return nullptr;
  }

  Error SendBytes(uint32_t id, Running& r, ByteStreamTableAccessor& table) {
    auto reader = table.OpenReader();
    if (!reader.ok()) return reader.error();
    std::string buf(1 << 20, '\0');
    Error failure;
    for (;;) {
      auto n = (*reader)->Read(buf.data(), buf.size());
      if (!n.ok()) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      if ((failure = TakeCredit(r))) break;
      Send(kData, id, std::string_view(buf.data(), *n));
    }
    (void)(*reader)->Close();
    return failure;
  }

  Error SendRows(uint32_t id, Running& r, ProtoStructTableAccessor& table) {
    for (;;) {
      auto rows = table.NextChunk();
      if (!rows.ok()) return errors::Is(rows.error(), ErrEndOfData()) ? nullptr : rows.error();
      if (rows->empty()) continue;
      google::protobuf::ListValue chunk;
      for (auto& row : *rows) *chunk.add_values()->mutable_struct_value() = std::move(row);
      std::string bytes = chunk.SerializeAsString();
      if (bytes.size() + 5 > kMaxFrame) return errors::New("render worker: a chunk of the result's rows is too large");
      if (Error err = TakeCredit(r)) return err;
      Send(kData, id, bytes);
    }
  }

  // Connects every key to the worker's one instance.
  class InstanceFactory final : public render::DatabaseFactory {
   public:
    Result<std::shared_ptr<render::Database>> Connect(const std::string&) override {
      return render::DuckDBFactory().Connect(kInstanceKey);
    }
  };

  int fd_;
  int total_fd_;
  RenderWorkerServiceMaker maker_;
  std::shared_ptr<RenderWorkerService> service_;
  std::shared_ptr<render::Database> db_;
  std::mutex wmu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<Running>> running_;
  std::list<Thread> threads_;
  // The sessions whose schemas the instance holds.
  std::set<std::string> schemas_;
  bool closed_ = false;
};

}  // namespace

int RunRenderWorker(int fd, int total_fd, const RenderWorkerServiceMaker& service) {
  try {
    return Server(fd, total_fd, service).Run();
  } catch (const std::bad_alloc&) {
    ::_exit(kExitOutOfMemory);
  }
}

int RenderWorkerMain(const std::vector<std::string>& args, const RenderWorkerServiceMaker& service) {
  if (args.size() != 4 || args[0] != kRenderWorkerMode) return 2;
  int fd = -1, total_fd = -1;
  pid_t parent = 0;
  try {
    fd = std::stoi(args[1]);
    total_fd = std::stoi(args[2]);
    parent = static_cast<pid_t>(std::stol(args[3]));
  } catch (...) {
    return 2;
  }
  // The worker ends with the daemon, also in the middle of a statement
  // that never looks at its socket.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 2;
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0 || total_fd < 0 || total_fd == fd || ::fcntl(total_fd, F_GETFD) < 0) return 2;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(total_fd, F_SETFD, FD_CLOEXEC);
  std::set_new_handler([] { ::_exit(kExitOutOfMemory); });
  return RunRenderWorker(fd, total_fd, service);
}

}  // namespace lumetra::query
