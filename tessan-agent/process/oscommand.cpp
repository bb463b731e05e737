#include "tessan-agent/process/oscommand.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"
#include "tessan-agent/process/pipestock.h"

extern char** environ;

namespace lumetra::process {

namespace {

struct ChildFailure {
  int step;
  int err;
};

// What the child does between its creation and its program, prepared by the
// parent: the child shares the parent's memory until it runs its program
// (see Cmd::Start), so it reads this and only makes system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workdir;
  int cgroup_dir;
  bool setsid;
  bool setpgid;
  int pdeathsig;
  const cpu_set_t* cpus;
  size_t cpus_size;
  int* files;  // the child's scratch copy: it rewrites the entries
  int nfiles;
  int report;
  bool handlersCleared;  // the kernel reset the caught signals (CLONE_CLEAR_SIGHAND)
  // The limits this process started with, for the program (LimitOwnResources).
  bool restoreLimits;
  rlimit core;
  rlimit nofile;
  bool defaultSignals;  // ignored signals back at their default too
};

// The kernel's form of a signal action, for rt_sigaction without the C
// library's wrapper.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child's side. Every step is a raw system call: no wrapper of the C
// library or of a sanitizer runs on the shared memory of the parent, whose
// calling thread is suspended until the program runs or the child ends.
#define LUM_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// close_range(2)'s flag that marks the range close-on-exec instead of closing it.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

LUM_CHILD_CODE int ChildFail(const ChildPlan& plan, StartStep step) {
  ChildFailure f{static_cast<int>(step), errno};
  (void)syscall(SYS_write, plan.report, &f, sizeof f);
  (void)syscall(SYS_exit_group, 127);
  return 127;
}

LUM_CHILD_CODE int RunChild(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  auto fail = [&plan](StartStep step) LUM_CHILD_CODE { return ChildFail(plan, step); };
  // Handlers of the parent must not run in the child: they would run on the
  // parent's memory. Caught signals go back to their default (the program
  // would get that anyway); ignored ones stay ignored, except SIGPIPE, which
  // the program starts with at its default whatever this process does.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  if (plan.defaultSignals) {
    for (int sig = 1; sig < 65; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
  } else if (plan.handlersCleared) {
    // The kernel reset every caught one when it made the child.
    (void)syscall(SYS_rt_sigaction, SIGPIPE, &dfl, nullptr, 8);
  } else {
    for (int sig = 1; sig < 65; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction old{};
      if (syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
      bool caught = old.handler != SIG_DFL && old.handler != SIG_IGN;
      if (caught || (sig == SIGPIPE && old.handler != SIG_DFL)) (void)syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
  }
  // The program starts with no blocked signals, whatever this process blocks.
  uint64_t none = 0;
  (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  if (plan.cgroup_dir >= 0) {
    long procs = syscall(SYS_openat, plan.cgroup_dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs >= 0) {
      (void)syscall(SYS_write, procs, "0", 1);
      (void)syscall(SYS_close, procs);
    }
  }
  if (plan.restoreLimits) {
    (void)syscall(SYS_setrlimit, RLIMIT_CORE, &plan.core);
    (void)syscall(SYS_setrlimit, RLIMIT_NOFILE, &plan.nofile);
  }
  if (plan.setsid && syscall(SYS_setsid) < 0) return fail(StartStep::kSetsid);
  if (!plan.setsid && plan.setpgid && syscall(SYS_setpgid, 0, 0) != 0) return fail(StartStep::kSetpgid);
  if (plan.pdeathsig != 0 && syscall(SYS_prctl, PR_SET_PDEATHSIG, plan.pdeathsig, 0, 0, 0) != 0)
    return fail(StartStep::kPdeathsig);
  if (plan.cpus && syscall(SYS_sched_setaffinity, 0, plan.cpus_size, plan.cpus) != 0) return fail(StartStep::kAffinity);
  // Move every source descriptor above the targets first, so that placing
  // one cannot overwrite another still to be placed; afterwards no source is
  // its own target, so dup3 places each one with close-on-exec cleared.
  for (int i = 0; i < plan.nfiles; ++i) {
    if (plan.files[i] < plan.nfiles) {
      long moved = syscall(SYS_fcntl, plan.files[i], F_DUPFD_CLOEXEC, plan.nfiles);
      if (moved < 0) return fail(StartStep::kFiles);
      plan.files[i] = static_cast<int>(moved);
    }
  }
  for (int i = 0; i < plan.nfiles; ++i) {
    if (syscall(SYS_dup3, plan.files[i], i, 0) < 0) return fail(StartStep::kFiles);
  }
  // The program gets the descriptors it was given and no others: those of
  // this process that lack close-on-exec (a file another thread has open
  // for writing, say) close at the exec. The report pipe stays open until
  // then. Kernels before 5.11 refuse the flag and keep the old behaviour.
  (void)syscall(SYS_close_range, static_cast<unsigned>(plan.nfiles), ~0U, kCloseRangeCloexec);
  if (plan.workdir && syscall(SYS_chdir, plan.workdir) != 0) return fail(StartStep::kChdir);
  (void)syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  return fail(StartStep::kExec);
}

// clone3 with CLONE_CLEAR_SIGHAND makes the child with every caught signal
// back at its default, which saves the child asking the kernel for each of
// the 64 signals. The child runs `fn(arg)` on `stack` and then exits; the
// parent gets the child's pid or -errno. Where the kernel (before 5.5) or a
// seccomp filter refuses it, the start goes through clone instead.
#ifndef CLONE_CLEAR_SIGHAND
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif

struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
};

// On x86-64; elsewhere starts use clone.
#if defined(__x86_64__)
#define LUM_HAVE_CLONE3_RUN 1
extern "C" long lum_clone3_run(CloneArgs* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .text
  .globl lum_clone3_run
  .hidden lum_clone3_run
  .type lum_clone3_run, @function
  .p2align 4
lum_clone3_run:
  .cfi_startproc
  movq %rdx, %r8
  movq %rcx, %r9
  movl $435, %eax
  syscall
  testq %rax, %rax
  jnz 1f
  .cfi_undefined rip
  xorl %ebp, %ebp
  movq %r9, %rdi
  callq *%r8
  movl %eax, %edi
  movl $60, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size lum_clone3_run, .-lum_clone3_run
)");
#endif

// Whether starts use clone3 with CLONE_CLEAR_SIGHAND: 1 yes, 0 no, -1 not
// known yet (the first start tries it).
std::atomic<int> g_clone3{-1};

// Room for the child's few frames until its program runs.
constexpr size_t kChildStackSize = 256 * 1024;
// The part of it that the child's frames use.
constexpr size_t kChildStackUsed = 16 * 1024;

// The stack a thread's children run on until their programs run: made at
// the thread's first start and kept, since a start suspends its thread until
// its child needs the stack no more. It saves a start the mapping, the
// unmapping and the page faults of a new stack.
struct ChildStack {
  void* base = nullptr;
  ~ChildStack() {
    if (base) ::munmap(base, kChildStackSize);
  }
};
thread_local ChildStack t_childStack;

// The calling thread's child stack; nullptr, with errno set, when it cannot
// be made.
void* ThreadChildStack() {
  if (!t_childStack.base) {
    void* p = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    t_childStack.base = p;
  }
  return t_childStack.base;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    default: {
      const char* d = ::strsignal(sig);
      return d ? d : "signal " + std::to_string(sig);
    }
  }
}

ProcessState StateOf(int status) {
  ProcessState s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
  }
  return s;
}

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Whether a name occurs twice among `entries`, looked at in place.
template <typename Entries>
bool RepeatsAName(const Entries& entries) {
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(EnvName(e));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

std::vector<char*> InheritedEnvironmentInPlace() {
  std::vector<char*> entries;
  for (char** e = environ; e && *e; ++e) entries.push_back(*e);
  if (RepeatsAName(entries)) entries.clear();
  return entries;
}

void UseKernelHandlerReset(bool use) { g_clone3.store(use ? -1 : 0, std::memory_order_relaxed); }

void PrepareChildStack() {
  auto* stack = static_cast<volatile char*>(ThreadChildStack());
  if (!stack) return;
  for (size_t at = kChildStackSize - kChildStackUsed; at < kChildStackSize; at += 4096) stack[at] = 0;
}

std::string ExitError::Text() const {
  if (state_.exited) return "exit status " + std::to_string(state_.exit_code);
  if (state_.signaled) return "signal: " + SignalName(state_.signal);
  return "exit status unknown";
}

const Error& ErrNotFound() {
  static const Error err = errors::New("executable file not found in $PATH");
  return err;
}

const Error& ErrDot() {
  static const Error err = errors::New("cannot run executable found relative to current directory");
  return err;
}

const Error& ErrProcessDone() {
  static const Error err = errors::New("process already finished");
  return err;
}

std::string LookupError::Text() const { return "exec: " + util::QuoteText(name_) + ": " + errors::TextOf(cause_); }

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Error StartStepError(StartStep step, int err, const std::string& path, const std::string& dir) {
  switch (step) {
    case StartStep::kAffinity:
      return errors::Wrap("set CPU affinity", util::NewSysError("sched_setaffinity", "", err));
    case StartStep::kChdir:
      return util::NewSysError("chdir", dir, err);
    case StartStep::kExec:
      return util::NewSysError("fork/exec", path, err);
    case StartStep::kSetsid:
      return util::NewSysError("setsid", "", err);
    case StartStep::kSetpgid:
      return util::NewSysError("setpgid", "", err);
    case StartStep::kPdeathsig:
      return util::NewSysError("prctl", "", err);
    case StartStep::kFiles:
      return util::NewSysError("dup2", "", err);
  }
  return util::NewSysError("fork/exec", path, err);
}

std::vector<std::string> DedupEnv(std::vector<std::string>&& env) {
  if (!RepeatsAName(env)) return std::move(env);
  return DedupEnv(static_cast<const std::vector<std::string>&>(env));
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Runs on every start: names are looked at in place, and each kept entry
  // is copied once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(env.size());
  std::vector<const std::string*> kept;
  kept.reserve(env.size());
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvName(*it)).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

Cmd::~Cmd() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  if (remove_after_done_) remove_after_done_();
}

void Cmd::BindContext(Context ctx, std::function<Error()> cancel, std::chrono::milliseconds grace) {
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  grace_ = grace;
}

std::vector<std::string> Cmd::Environ() const {
  if (env) return *env;
  std::vector<std::string> out = ProcessEnviron();
  if (!dir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    out.push_back("PWD=" + (ec ? dir : abs.lexically_normal().string()));
  }
  return out;
}

Error Cmd::Start() {
  if (pid_ > 0) return errors::New("exec: already started");
  if (start_err) return start_err;
  if (ctx_) {
    if (Error err = ctx_->Err()) return err;
  }

  // Everything the child needs is made before it is started: the child only
  // makes system calls.
  // The inherited environment goes to the child as it is when no name
  // repeats in it: copying it costs tens of allocations per start. Its
  // strings stay valid meanwhile (setenv and unsetenv never free them).
  std::vector<std::string> env_list;
  std::vector<char*> envp;
  if (!env && dir.empty()) envp = InheritedEnvironmentInPlace();
  if (envp.empty()) {
    env_list = DedupEnv(Environ());
    for (auto& e : env_list) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* program = path.c_str();
  const char* workdir = dir.empty() ? nullptr : dir.c_str();
  const int cgroup_dir = cgroup_fd;

  int null_fd = -1;
  if (stdin_fd < 0 || stdout_fd < 0 || stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return util::NewSysError("open", "/dev/null", errno);
  }
  std::vector<int> files = {stdin_fd < 0 ? null_fd : stdin_fd, stdout_fd < 0 ? null_fd : stdout_fd,
                            stderr_fd < 0 ? null_fd : stderr_fd};
  files.insert(files.end(), extra_files.begin(), extra_files.end());
  const int nfiles = static_cast<int>(files.size());

  cpu_set_t* cpus = nullptr;
  size_t cpus_size = 0;
  if (cpu_mask) {
    cpus = CPU_ALLOC(kCpuMaskWords * 64);
    cpus_size = CPU_ALLOC_SIZE(kCpuMaskWords * 64);
    CPU_ZERO_S(cpus_size, cpus);
    for (size_t w = 0; w < cpu_mask->size() && w < kCpuMaskWords; ++w) {
      for (int b = 0; b < 64; ++b) {
        if ((*cpu_mask)[w] >> b & 1u) CPU_SET_S(w * 64 + static_cast<size_t>(b), cpus_size, cpus);
      }
    }
  }

  int report[2];
  if (int e = TakePipe(report); e != 0) {
    if (null_fd >= 0) ::close(null_fd);
    if (cpus) CPU_FREE(cpus);
    return util::NewSysError("pipe", "", e);
  }

  // The child is made with the parent's memory shared and the calling
  // thread suspended until the program runs (the way posix_spawn starts a
  // program): copying the page tables of a large multi-threaded agent, and
  // the copy-on-write faults after it, cost it milliseconds per start.
  // Every signal is blocked meanwhile, so that no handler runs in the child
  // before it has reset them.
  ChildPlan plan{program, argv.data(), envp.data(), workdir,    cgroup_dir, setsid, setpgid,
                 pdeathsig, cpus,    cpus_size,   files.data(), nfiles,     report[1], false,
                 StartLimits().known, StartLimits().core, StartLimits().nofile, default_signals};
  pid_t pid = -1;
  int fork_errno = 0;
  void* stack = ThreadChildStack();
  if (!stack) {
    fork_errno = errno;
  } else {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = -1;
#if defined(LUM_HAVE_CLONE3_RUN)
    if (g_clone3.load(std::memory_order_relaxed) != 0) {
      CloneArgs ca{};
      ca.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
      ca.exit_signal = SIGCHLD;
      ca.stack = reinterpret_cast<uint64_t>(stack);
      ca.stack_size = kChildStackSize;
      plan.handlersCleared = true;
      long r = lum_clone3_run(&ca, sizeof ca, RunChild, &plan);
      if (r >= 0) {
        pid = static_cast<pid_t>(r);
        g_clone3.store(1, std::memory_order_relaxed);
      } else if (r == -ENOSYS || r == -EINVAL || r == -EPERM) {
        // Not to be had here: clone from now on.
        g_clone3.store(0, std::memory_order_relaxed);
      } else {
        fork_errno = static_cast<int>(-r);
      }
    }
#endif
    if (pid < 0 && fork_errno == 0) {
      plan.handlersCleared = false;
      pid = ::clone(RunChild, static_cast<char*>(stack) + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
      fork_errno = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (cpus) CPU_FREE(cpus);
  if (pid < 0) {
    ::close(report[0]);
    return util::NewSysError("fork/exec", path, fork_errno);
  }

  ChildFailure failure{};
  const ssize_t got = util::RetryOnEINTR([&] { return ::read(report[0], &failure, sizeof failure); });
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    util::RetryOnEINTR([&] { return ::waitpid(pid, &status, 0); });
    return StartStepError(static_cast<StartStep>(failure.step), failure.err, path, dir);
  }

  Started(pid);
  return nullptr;
}

Error Cmd::Adopt(pid_t pid) {
  if (pid_ > 0) return errors::New("exec: already started");
  if (ctx_) {
    if (Error err = ctx_->Err()) return err;
  }
  Started(pid);
  return nullptr;
}

void Cmd::Started(pid_t pid) {
  pid_ = pid;
  if (ctx_) {
    remove_after_done_ = ctx_->AfterDone([this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ctx_done_ = true;
      }
      cv_.notify_all();
    });
    watcher_ = std::thread([this] { Watch(); });
  }
}

void Cmd::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return ctx_done_ || exited_; });
  if (exited_) return;
  lock.unlock();
  // The process has not been reaped yet (Wait reaps only after this task
  // ended), so its pid still names it.
  Error hook_err;
  if (cancel_) {
    hook_err = cancel_();
  } else if (::kill(pid_, SIGKILL) != 0) {
    hook_err = errno == ESRCH ? ErrProcessDone() : util::NewSysError("kill", "", errno);
  }
  Error err;
  if (!hook_err) {
    err = ctx_->Err();
  } else if (!errors::Is(hook_err, ErrProcessDone())) {
    err = errors::Wrap("error sending signal to command", hook_err);
  }
  lock.lock();
  watch_err_ = err;
  if (grace_.count() <= 0) return;
  if (cv_.wait_for(lock, grace_, [this] { return exited_; })) return;
  lock.unlock();
  ::kill(pid_, SIGKILL);
}

Error Cmd::Wait() {
  if (pid_ <= 0) return errors::New("exec: not started");
  if (state_) return errors::New("exec: Wait was already called");
  // Wait for the end without reaping, so that a cancellation racing with it
  // never signals a pid that has been reused.
  siginfo_t info{};
  util::RetryOnEINTR([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (remove_after_done_) {
    remove_after_done_();
    remove_after_done_ = nullptr;
  }
  int status = 0;
  {
    // No signal of SignalUnlessReaped is in flight from here on, and none
    // is sent after: the pid may be reused once reaped.
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
  }
  const pid_t r = util::RetryOnEINTR([&] { return ::waitpid(pid_, &status, 0); });
  if (r < 0) return util::NewSysError("wait", "", errno);
  state_ = StateOf(status);
  if (!state_->Success()) return std::make_shared<ExitError>(*state_);
  std::lock_guard<std::mutex> lock(mu_);
  return watch_err_;
}

int Cmd::SignalUnlessReaped(pid_t target, int sig) {
  return UnlessReaped([&] { return ::kill(target, sig) == 0 ? 0 : errno; });
}

int Cmd::UnlessReaped(const std::function<int()>& send) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0 || reaped_) return ESRCH;
  return send();
}

namespace {
StartResourceLimits& RecordedStartLimits() {
  static StartResourceLimits limits;
  return limits;
}
}  // namespace

const StartResourceLimits& StartLimits() { return RecordedStartLimits(); }

void RecordStartLimits() {
  StartResourceLimits& saved = RecordedStartLimits();
  if (saved.known) return;
  if (::getrlimit(RLIMIT_CORE, &saved.core) != 0 || ::getrlimit(RLIMIT_NOFILE, &saved.nofile) != 0) return;
  saved.known = true;
}

void DisableOwnCoreDumps() {
  RecordStartLimits();
  // A core dump would write the process's memory (its tokens, typed
  // passwords, what it was sent) to a file.
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return;
  core.rlim_cur = 0;
  (void)::setrlimit(RLIMIT_CORE, &core);
}

void LimitOwnResources() {
  DisableOwnCoreDumps();
  // Every descriptor it may have: a flood of connections must not leave it
  // without one for its own work.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return;
  nofile.rlim_cur = nofile.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &nofile);
}

}  // namespace lumetra::process
