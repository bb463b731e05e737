/*
 * Builds a support package, a zip of logs, runs, settings, targets, host facts and versions.
 * CreateSupportPackage drives it: it checks the run ids, stages a folder tree by calling the
 * collect functions in turn, and has createArchive zip the tree and move it to a free name in the
 * output folder. Logs and settings are opened through OpenSource, and the copy reads the
 * descriptor that was checked rather than the path again. Sources refused on the way gather in one
 * LeftOut list, which ends up in left_out.txt. Cancellation, run export errors and log errors
 * other than "not found" end the call, while missing logs and failed side data cost a warning.
 */
#include "quarv-engine/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/archive.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/copy.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/timeutil.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/oscommand.h"
#include "tessan-agent/systeminfo/systeminfo.h"

extern char** environ;

namespace lumetra::support {

namespace {

// Modes inside the staged tree. The temporary folder above it is made with 0700.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr const char* kFailed = "engine.support.collect.FAILED";

std::string Q(std::string_view s) { return util::QuoteText(s); }

// Callers let an error that is already a message through unwrapped, so that this general text does
// not cover a more exact one.
Error Failed(Error cause) { return message::Wrap(kFailed, std::move(cause)); }
Error Canceled(const Context& ctx, const Error& err) { return message::CancellationError(&ctx, err); }
// Once the context has ended, whatever error comes back counts as a cancellation, even an I/O
// error that names another cause.
bool IsCancellation(const Context& ctx, const Error& err) {
  return ctx.Done() || errors::Is(err, errors::Canceled()) || errors::Is(err, errors::DeadlineExceeded());
}

std::string Trim(std::string_view s) { return std::string(util::TrimUnicodeSpace(s)); }

std::string Join(const std::string& a, const std::string& b) { return util::JoinPath({a, b}); }

// Two-space indented JSON, the way every JSON file of the package is written.
template <typename J>
Error WriteJSON(const std::string& path, const J& value, const char* marshal_text, const char* write_text) {
  auto text = util::SerializeJSON(util::OrderedJSON(value), "  ");
  // A null text hands the bare error back, for callers that wrap or log it themselves.
  if (!text.ok()) return marshal_text ? errors::Wrap(marshal_text, text.error()) : text.error();
  if (auto err = util::WriteFileBytes(path, *text, kFileMode)) {
    return write_text ? errors::Wrap(write_text, err) : err;
  }
  return nullptr;
}

// A descriptor closed when the holder goes away.
using Fd = util::UniqueFd;

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so even a name cut short ends in a zero byte.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "unknown";
  std::string h = Trim(buf);
  return h.empty() ? "unknown" : h;
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  // A uid without an entry gives 0 and a null `out`, so the return value alone does not prove a
  // hit. The name points into `buf` and is copied into the returned string before `buf` goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_name && *out->pw_name) {
    return out->pw_name;
  }
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "unknown";
}

// Settled at compile time, as ArchWord is: both tell what the binary was built for and ask the
// running system nothing.
std::string OSWord() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

// One error object for the process. Callers match it with errors::Is to turn "no logs" into a
// warning, so a log collector that finds nothing has to return this and not a new error.
const Error& ErrLogsNotFound() {
  static const Error& e = errors::Immortal(errors::New("logs not found"));
  return e;
}

// The time is UTC, as no zone is applied: 7:08:09 on 5 March 2024 gives
// support_pkg_2024-03-05_07-08-09. Two packages made in the same second share this name, which
// createArchive settles with a suffix.
std::string archiveBaseName(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  // Flooring to days first leaves 0 to 86399 seconds here; 25689 splits into 7 h, 8 min and 9 s.
  const std::chrono::hh_mm_ss hms(secs - days);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "support_pkg_%04d-%02u-%02u_%02ld-%02ld-%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// ---- commands ----

CommandRunner defaultCommandRunner() {
  // Returns standard output and standard error as one text when the command exits with 0. On any
  // other end the text is dropped and the error holds just the program and its status.
  return [](const Context& ctx, const std::string& program,
            const std::vector<std::string>& args) -> Result<std::string> {
    if (auto err = ctx.Err()) return err;
    int pipefd[2];
    // Close-on-exec keeps the write end out of children that other threads start meanwhile; one of
    // them holding it would delay the end of file the read loop waits for.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return util::NewSysError("pipe", program, errno);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The caller may be a process of many threads (the daemon): the child
    // is started by process::Cmd, which runs none of this process's code in
    // it, gives it no blocked signal and the limits this process started
    // with (not the daemon's raised ones), and puts it in a process group
    // of its own, so that ending the command ends its children. A bare name
    // is looked up on this process's PATH.
    pid_t pid = -1;
    {
      // Only the process id leaves this scope; the waitpid after the read loop collects the child.
      process::Cmd cmd;
      // "df" is looked up, while "/bin/df" or "./df" is taken as it stands.
      if (program.find('/') == std::string::npos) {
        auto found = process::lookPathInEnvironment(program, process::ProcessEnviron());
        if (!found.ok()) {
          ::close(pipefd[0]);
          ::close(pipefd[1]);
          return found.error();
        }
        cmd.path = *found;
      } else {
        cmd.path = program;
      }
      // The list begins with the program name, which becomes the child's argv[0].
      cmd.args = std::move(argv_s);
      cmd.stdout_fd = pipefd[1];
      cmd.stderr_fd = pipefd[1];
      cmd.setpgid = true;
      cmd.default_signals = true;
      if (Error err = cmd.Start()) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return err;
      }
      pid = cmd.Pid();
    }
    ::close(pipefd[1]);
    std::string out;
    bool killed = false;
    char buf[4096];
    for (;;) {
      // Killing the whole group needs the setpgid above, since -pid names the child's group. The
      // loop then reads on until the pipe closes, and `killed` keeps the signals from being sent
      // again.
      if (!killed && ctx.Done()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      struct pollfd p {pipefd[0], POLLIN, 0};
      // Waking every 100 ms lets a command that prints nothing be cancelled: a timeout returns 0
      // and goes round to the context check.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(pipefd[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means that every writer has closed the pipe, which is why this process closed
      // its own copy after the start. A grandchild that still holds the write end keeps the loop
      // going after the command itself has exited.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    util::RetryOnEINTR([&] { return ::waitpid(pid, &status, 0); });
    // A command killed above reports the context's error rather than "signal: 9", and its partial
    // output is dropped.
    if (killed) return ctx.Err() ? ctx.Err() : errors::Canceled();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    // Gives texts such as "df: exit status 1" or "df: signal: 15".
    std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal: " + std::to_string(WTERMSIG(status));
    return errors::New(program + ": " + why);
  };
}

// A df that prints its table but exits with a non-zero status counts as failed, and the table is
// lost with it.
Result<std::string> diskUsagePosix(const Context& ctx) { return defaultCommandRunner()(ctx, "df", {"-h"}); }

// ---- files ----

namespace {

const char* FileTypeName(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

// A source found as a user's file is (see support.h): a regular file or a
// folder, open for reading.
struct Source {
  Fd fd;
  // On success this comes from the open descriptor, so type and times belong to what `fd` reads.
  struct stat st {};
};

// Finds `path`. Nothing there gives a SysError with ENOENT; a link another
// user controls, a link naming nothing and anything but a regular file or a
// folder give an error without an errno (see IsRefusal); other failures a
// SysError.
Result<Source> OpenSource(const std::string& path) {
  auto found = util::UserFile::Open(path);
  if (!found.ok()) return found.error();
  // A missing folder on the way is reported like a missing file, so callers have one ENOENT case
  // to handle.
  if (found->FolderMissing()) return util::NewSysError("open", path, ENOENT);
  Source s;
  // A link still standing at this name is seen as a link and refused by the type check below.
  if (::fstatat(found->DirFd(), found->Name().c_str(), &s.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return util::NewSysError("lstat", path, errno);
  }
  const bool dir = S_ISDIR(s.st.st_mode);
  // Nothing but a regular file or a folder is opened: opening a FIFO waits
  // for a writer and opening a device can act on it.
  if (!dir && !S_ISREG(s.st.st_mode)) {
    return errors::New(path + " is not a regular file (it is " + FileTypeName(s.st.st_mode) + ")");
  }
  // The type was checked a moment ago, but the name may have changed hands since. O_NONBLOCK keeps
  // the open from hanging on a FIFO put there, O_NOCTTY from adopting a terminal, and O_NOFOLLOW
  // makes a new link fail with ELOOP.
  const int flags = dir ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  s.fd.reset(util::RetryOnEINTR([&] { return ::openat(found->DirFd(), found->Name().c_str(), flags); }));
  if (!s.fd) {
    // Made without an errno on purpose: that is what lets IsRefusal count it as a refusal.
    if (errno == ELOOP) return errors::New(path + " became a symbolic link while it was opened");
    return util::NewSysError("open", path, errno);
  }
  struct stat now {};
  if (::fstat(s.fd.get(), &now) != 0) return util::NewSysError("stat", path, errno);
  // Device and inode show that the object opened is the one checked. The type is compared too,
  // because an inode number can be given out again after a file is deleted.
  if ((now.st_mode & S_IFMT) != (s.st.st_mode & S_IFMT) || now.st_dev != s.st.st_dev || now.st_ino != s.st.st_ino) {
    return errors::New(path + " was replaced while it was opened");
  }
  s.st = now;
  // A second name the user gave a file of anyone's (where hard links to
  // others' files are allowed) is not read for them.
  if (auto err = util::RefuseSecondNames(found->DirFd(), s.st, path)) return err;
  return s;
}

// Whether OpenSource refused what it found rather than failed to look.
bool IsRefusal(const Error& err) { return err && util::ErrnoOf(err) == 0; }

// The reason names the source.
void Note(LeftOut* left_out, const Error& why) {
  // A null list means that the caller keeps no notes.
  if (left_out) left_out->push_back(errors::TextOf(why));
}

// Copies from the descriptor's current position, so the caller passes one freshly opened. Folders
// missing above `dst` are made.
Error CopyFrom(const Context& ctx, int in_fd, const std::string& dst) {
  if (auto err = util::MkdirAll(util::DirPath(dst), kDirMode)) return err;
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (!out.valid()) return util::NewSysError("open", dst, errno);
  // The mode given to open is cut by the umask: with 077, 0666 becomes 0600. Setting it on the
  // descriptor gives 0644 whatever the umask is.
  if (::fchmod(out.get(), kFileMode) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int e = errno;
    ::unlink(dst.c_str());
    return util::NewSysError("chmod", dst, e);
  }
  util::FdReader r(in_fd);
  util::FdWriter w(out.get());
  auto res = util::CopyWithContext(ctx, w, r);
  // A copy that failed or was cancelled half-way is removed, so that no cut-off file gets into the
  // package.
  if (res.err) {
    ::close(out.release());
    ::unlink(dst.c_str());
    return res.err;
  }
  // release() takes the descriptor from its holder, whose destructor would otherwise close the
  // number a second time. The result is checked because some file systems report a failed write
  // only at close.
  if (::close(out.release()) != 0) return util::NewSysError("close", dst, errno);
  return nullptr;
}

}  // namespace

// Unlike CopyLogs, this returns a refusal to the caller as an error and notes it nowhere.
Error copyFile(const Context& ctx, const std::string& src, const std::string& dst) {
  if (auto err = ctx.Err()) return err;
  auto in = OpenSource(src);
  if (!in.ok()) return in.error();
  if (S_ISDIR(in->st.st_mode)) return errors::New(src + " is not a regular file (it is a directory)");
  return CopyFrom(ctx, in->fd.get(), dst);
}

// Lists matching files directly in `dir`, newest first, at most `limit` of them, or all when
// `limit` is 0 or less. A missing folder, a refused one and one without a match all give
// ErrLogsNotFound; a refusal is noted as well.
Result<std::vector<std::string>> recentLogFiles(const std::string& dir, int64_t limit, const std::string& suffix,
                                                LeftOut* left_out) {
  auto folder = OpenSource(dir);
  if (!folder.ok()) {
    if (util::IsNotExist(folder.error())) return ErrLogsNotFound();
    if (IsRefusal(folder.error())) {
      Note(left_out, folder.error());
      return ErrLogsNotFound();
    }
    return errors::Wrap("failed to read recent logs directory " + Q(dir), folder.error());
  }
  if (!S_ISDIR(folder->st.st_mode)) {
    return errors::Wrap("failed to read recent logs directory " + Q(dir), util::NewSysError("open", dir, ENOTDIR));
  }
  const int dir_fd = folder->fd.get();
  // closedir closes the descriptor it was given, so the stream gets a duplicate. The original
  // stays with `folder` and serves the fstatat calls below.
  DIR* listing = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    return errors::Wrap("failed to read recent logs directory " + Q(dir), util::NewSysError("open", dir, errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::string lower_suffix = suffix;
  std::transform(lower_suffix.begin(), lower_suffix.end(), lower_suffix.begin(), ::tolower);
  struct Candidate {
    std::string path;
    struct timespec mod;
  };
  std::vector<Candidate> found;
  int read_errno = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart, provided it
    // was cleared before the call.
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (!entry) {
      read_errno = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = Join(dir, name);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return errors::Wrap("failed to get info for recent log file " + Q(path), util::NewSysError("stat", path, errno));
    }
    // Folders are skipped without a note, and the search does not go down into them.
    if (S_ISDIR(st.st_mode)) continue;
    if (!lower_suffix.empty()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      const bool ends = lower.size() >= lower_suffix.size() &&
                        lower.compare(lower.size() - lower_suffix.size(), lower_suffix.size(), lower_suffix) == 0;
      // Lets rotated logs in. With ".log", "Engine.LOG" passes by its end and "engine.log.1" by
      // containing ".log.", while "engine.log-old" and "catalog.txt" are passed over.
      if (!ends && lower.find(lower_suffix + ".") == std::string::npos) continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Followed only as a user's file is; what it names decides.
      auto named = OpenSource(path);
      if (!named.ok()) {
        if (util::IsNotExist(named.error())) continue;
        if (IsRefusal(named.error())) {
          Note(left_out, named.error());
          continue;
        }
        return errors::Wrap("failed to get info for recent log file " + Q(path), named.error());
      }
      // The link is ranked by the modification time of the file it names, while the path kept is
      // the link's own.
      st = named->st;
      if (S_ISDIR(st.st_mode)) continue;
    } else if (!S_ISREG(st.st_mode)) {
      // The name filter has already run, so a socket or FIFO with an unrelated name leaves no
      // note.
      Note(left_out, errors::New(path + " is not a regular file (it is " + FileTypeName(st.st_mode) + ")"));
      continue;
    }
#if defined(__APPLE__)
    found.push_back({path, st.st_mtimespec});
#else
    found.push_back({path, st.st_mtim});
#endif
  }
  // A listing that broke off is an error even if files were found, since the newest ones may be
  // among those not seen.
  if (read_errno != 0) {
    return errors::Wrap("failed to read recent logs directory " + Q(dir), util::NewSysError("readdir", dir, read_errno));
  }
  if (found.empty()) return ErrLogsNotFound();
  // Nanoseconds decide between files changed within the same second; files with equal times keep
  // the order of the listing.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    return a.mod.tv_nsec > b.mod.tv_nsec;
  });
  // With a limit of 3 and five files, the three newest stay.
  if (limit > 0 && static_cast<size_t>(limit) < found.size()) found.resize(static_cast<size_t>(limit));
  std::vector<std::string> out;
  for (auto& c : found) out.push_back(std::move(c.path));
  return out;
}

namespace {

// Copies each of `files` into `dir` under its base name. A file refused
// when it is opened for the copy (a link put there since it was chosen) is
// left out and noted.
Error CopyLogs(const Context& ctx, const std::vector<std::string>& files, const std::string& dir,
               const char* failure, LeftOut* left_out) {
  for (const auto& p : files) {
    if (auto err = ctx.Err()) return err;
    const std::string dst = Join(dir, util::BasePath(p));
    // The files were chosen by path, so each is opened and checked again here. One that has
    // vanished since is a failure, not a refusal, and ends the copy.
    auto in = OpenSource(p);
    Error err = !in.ok() ? in.error()
                : S_ISDIR(in->st.st_mode) ? errors::New(p + " is not a regular file (it is a directory)")
                                          : nullptr;
    if (err && IsRefusal(err)) {
      Note(left_out, err);
      continue;
    }
    if (!err) err = CopyFrom(ctx, in->fd.get(), dst);
    if (err) return errors::Wrap(std::string(failure) + " " + Q(p) + " to " + Q(dst), err);
  }
  return nullptr;
}

}  // namespace

// The configured log file comes first, then the newest logs of the state directory until `count`
// files are chosen. A `count` of 0 or less sets no limit.
Error collectEngineLogs(const Context& ctx, const std::string& logs_dir, int64_t count,
                        const std::string& configured_log_file, LeftOut* left_out) {
  const std::string engine_dir = Join(logs_dir, "engine");
  if (auto err = util::MkdirAll(engine_dir, kDirMode)) {
    return errors::Wrap("failed to create engine logs directory " + Q(engine_dir), err);
  }
  if (auto err = ctx.Err()) return err;

  std::vector<std::string> chosen;
  std::set<std::string> seen;
  const std::string configured = Trim(configured_log_file);
  // "stdout" stands for a stream, so no file of that name is looked for.
  if (!configured.empty() && configured != "stdout") {
    auto found = OpenSource(configured);
    if (found.ok()) {
      if (!S_ISDIR(found->st.st_mode)) {
        chosen.push_back(configured);
        // Remembered in cleaned form, so that the state directory's listing does not add the same
        // path again.
        seen.insert(util::CleanPath(configured));
      }
    } else if (IsRefusal(found.error())) {
      Note(left_out, found.error());
    } else if (const int e = util::ErrnoOf(found.error()); e != ENOENT && e != ENOTDIR) {
      return errors::Wrap("failed to access configured engine log file " + Q(configured), found.error());
    }
  }

  // With a `count` of 1 and the configured file found, the state directory is not read at all.
  if (count <= 0 || static_cast<int64_t>(chosen.size()) < count) {
    auto state = userdirs::StateDir();
    if (!state.ok()) return errors::Wrap("failed to get state directory", state.error());
    // Asks for the full `count`, although one place may be taken, because the configured file can
    // be among the results. With 3, the list may hold it and two others: it is skipped as seen and
    // the two fill the remaining places.
    auto recent = recentLogFiles(*state, count, ".log", left_out);
    if (!recent.ok()) {
      // An empty state directory does not matter once the configured file is chosen; other errors
      // still end the collection.
      if (!(errors::Is(recent.error(), ErrLogsNotFound()) && !chosen.empty())) return recent.error();
    } else {
      for (const auto& p : *recent) {
        if (count > 0 && static_cast<int64_t>(chosen.size()) >= count) break;
        // Only the spelling of the path is compared: "/a/./x.log" and "/a/x.log" count as one,
        // whereas two links to the same file count as two.
        const std::string clean = util::CleanPath(p);
        if (!seen.insert(clean).second) continue;
        chosen.push_back(p);
      }
    }
  }
  if (chosen.empty()) return ErrLogsNotFound();
  return CopyLogs(ctx, chosen, engine_dir, "failed to copy engine log file", left_out);
}

Error collectGUILogs(const Context& ctx, const std::string& logs_dir, int64_t count, const std::string& location,
                     LeftOut* left_out) {
  const std::string gui_dir = Join(logs_dir, "gui");
  // Made before the location is looked at, so the package has this folder even when no GUI log is
  // found.
  if (auto err = util::MkdirAll(gui_dir, kDirMode)) {
    return errors::Wrap("failed to create GUI logs directory " + Q(gui_dir), err);
  }
  if (auto err = ctx.Err()) return err;
  const std::string loc = Trim(location);
  if (loc.empty()) return ErrLogsNotFound();
  auto found = OpenSource(loc);
  if (!found.ok()) {
    if (IsRefusal(found.error())) {
      Note(left_out, found.error());
      return ErrLogsNotFound();
    }
    if (const int e = util::ErrnoOf(found.error()); e == ENOENT || e == ENOTDIR) return ErrLogsNotFound();
    return errors::Wrap("failed to access GUI log directory " + Q(loc), found.error());
  }
  std::vector<std::string> files;
  // A folder gives its newest `count` logs. A single file is taken whatever its name, and `count`
  // plays no part.
  if (S_ISDIR(found->st.st_mode)) {
    // recentLogFiles opens the folder itself, so this descriptor is no longer needed.
    found->fd.reset();
    auto recent = recentLogFiles(loc, count, ".log", left_out);
    if (!recent.ok()) return recent.error();
    files = std::move(*recent);
  } else {
    files.push_back(loc);
  }
  return CopyLogs(ctx, files, gui_dir, "failed to copy GUI log file", left_out);
}

Error collectRuns(const Context& ctx, const run::RunCollection& runs, const std::string& package_dir,
                  const std::vector<std::string>& run_ids) {
  const std::string runs_dir = Join(package_dir, "runs");
  if (auto err = util::MkdirAll(runs_dir, kDirMode)) {
    return Failed(errors::Wrap("failed to create runs directory " + Q(runs_dir), err));
  }
  for (const auto& id : run_ids) {
    if (auto err = ctx.Err()) return Canceled(ctx, err);
    // The package is made to be handed to others: the runs go in with
    // their environment values masked, as in runs.json.
    if (auto err = runs.ExportRun(ctx, run::RunID{id}, runs_dir, /*mask_env=*/true)) {
      // The order matters: a cancellation is reported as one, an error that is already a message
      // passes unchanged, and the rest get the general failure text.
      if (IsCancellation(ctx, err)) return Canceled(ctx, err);
      if (message::IsMessage(err)) return err;
      return Failed(err);
    }
  }
  return nullptr;
}

// Writes runs.json beside the runs that collectRuns exported. It covers the descriptions the store
// returns, whichever ids were asked for.
Error collectRunSummaries(const Context& ctx, const run::RunCollection& runs, const std::string& package_dir) {
  auto summaries = runs.RunDescriptionsForExport(ctx);
  if (!summaries.ok()) return summaries.error();
  const std::string runs_dir = Join(package_dir, "runs");
  if (auto err = util::MkdirAll(runs_dir, kDirMode)) return err;
  util::OrderedJSON doc = util::OrderedJSON::object();
  // Set up as an array first, so that a store without runs gives [] and not null.
  doc["runs"] = util::OrderedJSON::array();
  for (auto& s : *summaries) doc["runs"].push_back(std::move(s));
  return WriteJSON(Join(runs_dir, "runs.json"), doc, nullptr, nullptr);
}

Error collectSettings(const Context& ctx, const std::string& package_dir, const std::string& config_dir,
                      LeftOut* left_out) {
  if (auto err = ctx.Err()) return err;
  // No configuration folder, like no settings file, is a success with nothing copied.
  if (config_dir.empty()) return nullptr;
  const std::string src = Join(config_dir, "settings.json");
  auto in = OpenSource(src);
  if (!in.ok()) {
    if (util::IsNotExist(in.error())) return nullptr;
    // A refused file is both noted for left_out.txt and returned, so the caller logs it as well.
    if (IsRefusal(in.error())) Note(left_out, in.error());
    return in.error();
  }
  if (S_ISDIR(in->st.st_mode)) {
    Error err = errors::New(src + " is not a regular file (it is a directory)");
    Note(left_out, err);
    return err;
  }
  if (auto err = ctx.Err()) return err;
  // CopyFrom makes the "settings" folder, so a missing settings file leaves no empty folder
  // behind.
  return CopyFrom(ctx, in->fd.get(), Join(Join(package_dir, "settings"), "settings.json"));
}

Error collectTargets(const std::string& package_dir) {
  auto manager = target::NewDefaultTargetManager();
  if (!manager) return errors::New("target configuration path cannot be determined");
  auto config = manager->ReadTargetConfig();
  if (!config.ok()) return config.error();
  const std::string dir = Join(package_dir, "targets");
  if (auto err = util::MkdirAll(dir, kDirMode)) return err;
  util::OrderedJSON doc = util::OrderedJSON::object();
  // An empty schema version is left out, whereas "default" is written even when empty.
  if (!config->SchemaVersion.empty()) doc["schema_version"] = config->SchemaVersion;
  doc["default"] = config->Default;
  util::OrderedJSON targets = util::OrderedJSON::object();
  for (const auto& [name, t] : config->Targets) {  // std::map: names in order
    auto stored = target::ToJSONTarget(t);
    // One target that cannot be converted ends the collection before targets.json is written, so
    // the package gets the whole list or none of it.
    if (!stored.ok()) return stored.error();
    targets[name] = stored->ToJSON();
  }
  doc["targets"] = std::move(targets);
  return WriteJSON(Join(dir, "targets.json"), doc, nullptr, nullptr);
}

// Gives "D (K)" from an OS description D and a kernel version K, or K alone when the description
// fails or is blank. Without a kernel version the result is empty, which collectHostInfoWithOpts
// turns into "unknown".
std::string getKernelDescription(const Context& ctx) {
  systeminfo::LinuxSystemInfo si;
  auto kernel = si.GetKernelVersion();
  if (!kernel.ok()) {
    logx::FromContext(ctx).Warnf("failed to collect kernel version for support package: {}", kernel.error()->Text());
    return "";
  }
  const std::string k = Trim(*kernel);
  if (k.empty()) return "";
  auto os = si.GetOSDescription();
  if (os.ok()) {
    const std::string d = Trim(*os);
    if (!d.empty()) return d + " (" + k + ")";
  }
  return k;
}

Error collectHostInfoWithOpts(const Context& ctx, const ConfigMap& config, const std::string& package_dir,
                              const DiskUsageFunc& disk_usage) {
  const std::string dir = Join(package_dir, "system");
  if (auto err = util::MkdirAll(dir, kDirMode)) return err;

  // Works on a copy and takes anything but an object, null included, as an empty configuration.
  nlohmann::json cfg = config.is_object() ? config : nlohmann::json::object();
  auto add_dir = [&](const char* key, const Result<std::string>& d) {
    // A value the caller supplied wins; the standard folders only fill keys that are absent.
    if (!cfg.contains(key) && d.ok() && !d->empty()) cfg[key] = *d;
  };
  add_dir("data-dir", userdirs::DataDir());
  add_dir("state-dir", userdirs::StateDir());
  add_dir("config-dir", userdirs::ConfigDir());

  std::string kernel = Trim(getKernelDescription(ctx));
  util::OrderedJSON info = util::OrderedJSON::object();
  info["hostname"] = HostName();
  info["user"] = UserName();
  info["os"] = OSWord();
  info["arch"] = ArchWord();
  info["kernel"] = kernel.empty() ? "unknown" : kernel;
  if (!cfg.empty()) info["config"] = util::OrderedJSON(cfg);
  // Written before the disk usage command runs, so that a failure there costs disk_usage.txt and
  // nothing else.
  if (auto err = WriteJSON(Join(dir, "host_info.json"), info, nullptr, nullptr)) return err;

  auto usage = disk_usage(ctx);
  // A cancellation during the command also lands here as a warning; createArchive checks the
  // context again and ends the call.
  if (!usage.ok()) {
    logx::FromContext(ctx).Warnf("failed to collect disk usage for support package: {}", usage.error()->Text());
    return nullptr;
  }
  std::string text = *usage;
  if (!text.empty() && text.back() != '\n') text += '\n';
  return util::WriteFileBytes(Join(dir, "disk_usage.txt"), text, kFileMode);
}

// `created` is the instant the archive is named after, so the name and the metadata agree.
Error writeMetadataFile(const std::string& package_dir, std::chrono::system_clock::time_point created) {
  util::OrderedJSON doc = util::OrderedJSON::object();
  doc["generated_at"] = util::UTCRFC3339Time(created).ToFormattedString();
  return WriteJSON(Join(package_dir, "metadata.json"), doc, "failed to marshal support metadata",
                   "failed to write support metadata");
}

Error writeVersionFile(const std::string& package_dir, const std::string& cli_version,
                       const std::string& engine_version, const std::string& gui_version) {
  util::OrderedJSON doc = util::OrderedJSON::object();
  const std::string cli = Trim(cli_version), gui = Trim(gui_version);
  doc["cli_version"] = cli.empty() ? "unknown" : cli;
  // Written as given, without the trimming and the "unknown" that the other two versions get.
  doc["engine_version"] = engine_version;
  doc["gui_version"] = gui.empty() ? "unknown" : gui;
  return WriteJSON(Join(package_dir, "versions.json"), doc, "failed to marshal version data",
                   "failed to write version file");
}


namespace {

// The base of the temporary folders a package is made in (util/fd/rename.h
// names them after it and the writer's process): a call killed mid-way
// leaves its folder behind, and the next call removes those whose process
// is gone, with everything in them.
constexpr std::string_view kStagingBase = "support_pkg";
// Base of the second temporary folder, which holds the zip until it is renamed. When an output
// directory is given, it stands there beside the staging folder.
constexpr std::string_view kArchiveTempBase = "support_pkg.zip";

// A temporary folder of this call, made in an open folder and removed with
// the object. `path` reaches it through its own descriptor, so that what is
// written there stays there whatever is renamed or linked in the folder
// holding it meanwhile.
struct TempFolder {
  // Borrowed, not owned: the destructor removes the folder through it, so the descriptor's owner
  // must outlive this object. Both users declare the owner first for that reason.
  int parent = -1;
  // Empty until the folder exists, which tells the destructor whether there is anything to remove.
  std::string name;
  util::UniqueFd fd;
  // Resolves only in this process and while `fd` is open; a child process given this path would
  // look among its own descriptors.
  std::string path;

  TempFolder() = default;
  // A copy would remove the folder a second time, while the other object may still be using it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!name.empty()) (void)util::RemoveTempDirAt(parent, name);
  }
};

Result<std::unique_ptr<TempFolder>> MakeTempFolder(int parent, const std::string& parent_path, std::string_view base) {
  (void)util::SweepDeadTempDirsAt(parent, base);
  auto t = std::make_unique<TempFolder>();
  t->parent = parent;
  std::string name;
  if (int e = util::MakeTempDirAt(parent, base, 0700, &name)) {
    return util::NewSysError("mkdir", Join(parent_path, util::TempNameFor(base, ::getpid(), 0)), e);
  }
  // Set before the folder is opened, so that the destructor removes it even when the open fails.
  t->name = name;
  t->fd.reset(util::RetryOnEINTR(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!t->fd) return util::NewSysError("open", Join(parent_path, name), errno);
  t->path = "/proc/self/fd/" + std::to_string(t->fd.get());
  return t;
}

// The folder `dir` (made, with the missing folders on the way, as a user's
// folders are: root gives what it makes in another user's folder to that
// user, and no link another user controls is followed), open once. A
// package holds runs and logs: the folders made for it are the owner's
// alone, as exported runs' are; an existing folder keeps its mode.
Result<util::UniqueFd> OpenOutputFolder(const std::string& dir, std::string_view probe) {
  // `probe` merely gives UserFile::Open a name inside `dir`, so that it finds or makes the folder
  // holding it. Whether that name exists does not matter here.
  auto found = util::UserFile::Open(Join(dir, std::string(probe)), run::kExportDirMode);
  if (!found.ok()) return found.error();
  // Opening "." gives a descriptor of its own, which stays valid after `found` is gone. O_PATH is
  // enough for the calls that take a folder descriptor and needs no read permission on the folder.
  util::UniqueFd fd(util::RetryOnEINTR([&] { return ::openat(found->DirFd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return util::NewSysError("open", dir, errno);
  return fd;
}

}  // namespace

// Zips `package_dir` and returns the path of the archive. The zip grows in a temporary folder
// inside the output folder, so the last step is a rename within one file system and no
// half-written archive appears under the final name.
Result<std::string> createArchive(const Context& ctx, const std::string& package_dir, const std::string& output_dir,
                                  const std::string& base_name) {
  const std::string dir = output_dir.empty() ? "." : output_dir;
  if (auto err = ctx.Err()) return err;

  auto out = OpenOutputFolder(dir, kArchiveTempBase);
  if (!out.ok()) return errors::Wrap("failed to create temporary archive in " + dir, out.error());
  auto temp = MakeTempFolder(out->get(), dir, kArchiveTempBase);
  if (!temp.ok()) return errors::Wrap("failed to create temporary archive in " + dir, temp.error());
  const std::string zip_name = base_name + ".zip";
  if (auto err = zipDir(ctx, package_dir, (*temp)->path + "/" + zip_name)) return err;
  if (auto err = ctx.Err()) return err;
  // Only the owner reads the package, whatever the daemon's umask; it is
  // made so before it has a name another user could open.
  if (::fchmodat((*temp)->fd.get(), zip_name.c_str(), run::kExportFileMode, 0) != 0) {
    return errors::Wrap("failed to make the support package archive private",
                        util::NewSysError("chmod", Join(dir, zip_name), errno));
  }
  // What root makes in another user's folder is that user's.
  if (auto owner = util::OwnerForNewIn(out->get());
      owner && ::fchownat((*temp)->fd.get(), zip_name.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return errors::Wrap("failed to give the support package archive to its folder's owner",
                        util::NewSysError("chown", Join(dir, zip_name), errno));
  }

  // Tries base.zip, base_1.zip, base_2.zip and so on until a name is free. Each round looks at the
  // context first.
  for (int n = 0;; ++n) {
    if (auto err = ctx.Err()) return err;
    const std::string name = n == 0 ? zip_name : base_name + "_" + std::to_string(n) + ".zip";
    const std::string candidate = Join(dir, name);
    struct stat st {};
    // The name itself is examined, so even a link that points nowhere counts as taken.
    if (::fstatat(out->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) {
      return errors::Wrap("failed to check if archive " + candidate + " already exists",
                          util::NewSysError("lstat", candidate, errno));
    }
    // The rename refuses an existing name, which closes the gap after the check above: a file put
    // there in between gives EEXIST instead of being overwritten.
    const int e = util::RenameNoReplaceAt((*temp)->fd.get(), zip_name.c_str(), out->get(), name.c_str());
    if (e == 0) return candidate;
    if (e == EEXIST) continue;  // taken meanwhile: the next suffix
    return errors::Wrap("failed to move support package archive to " + candidate,
                        util::NewSysError("rename", candidate, e));
  }
}

Result<PackageResult> CreateSupportPackage(const Context& ctx, const PackageRequest& req) {
  const std::string cli_version = Trim(req.CLIVersion);
  const std::string gui_version = Trim(req.GUIVersion);
  // Checked before anything is made on disk, so an unknown run id fails without leaving work
  // behind.
  if (!req.RunIDs.empty()) {
    if (!req.Runs) return Failed(errors::New("no run store"));
    std::vector<run::RunID> ids;
    for (const auto& id : req.RunIDs) ids.push_back(run::RunID{id});
    if (auto err = req.Runs->EnsureRunsExist(ids)) return err;
  }
  if (auto err = ctx.Err()) return Canceled(ctx, err);

  const auto now = std::chrono::system_clock::now();
  std::string stage_parent;
  // Declared before `staging_folder`, so it is destroyed after it: removing the staging folder
  // still needs this descriptor.
  util::UniqueFd stage_parent_fd;
  if (!req.OutputDirectory.empty()) {
    auto fd = OpenOutputFolder(req.OutputDirectory, kStagingBase);
    if (!fd.ok()) {
      return Failed(errors::Wrap("failed to create temporary output directory " + Q(req.OutputDirectory), fd.error()));
    }
    stage_parent_fd = std::move(*fd);
    stage_parent = req.OutputDirectory;
  } else {
    // Only the staging goes to the temporary directory; createArchive puts the archive into the
    // current directory when no output directory is given.
    const char* t = std::getenv("TMPDIR");
    stage_parent = (t && *t) ? t : "/tmp";
    stage_parent_fd.reset(
        util::RetryOnEINTR([&] { return ::open(stage_parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!stage_parent_fd) {
      return Failed(errors::Wrap("failed to create temporary directory for support package",
                                 util::NewSysError("open", stage_parent, errno)));
    }
  }
  auto staging_folder = MakeTempFolder(stage_parent_fd.get(), stage_parent, kStagingBase);
  if (!staging_folder.ok()) {
    return Failed(errors::Wrap("failed to create temporary directory for support package", staging_folder.error()));
  }
  const std::string staging = (*staging_folder)->path;

  const std::string base = archiveBaseName(now);
  const std::string package_dir = Join(staging, base);
  const std::string logs_dir = Join(package_dir, "logs");
  if (auto err = util::MkdirAll(logs_dir, kDirMode)) {
    return Failed(errors::Wrap("failed to create logs directory " + Q(logs_dir), err));
  }
  // At least one log file is asked for: 0 or -5 becomes 1, so the collectors' "no limit" meaning
  // of such values does not arise from here.
  const int64_t count = req.LogCount < 1 ? 1 : req.LogCount;
  auto log = logx::FromContext(ctx);

  LeftOut left_out;
  if (auto err = collectEngineLogs(ctx, logs_dir, count, req.EngineLogFile, &left_out)) {
    // Tested first, because an error that comes after the context has ended must be reported as a
    // cancellation whatever its own kind.
    if (IsCancellation(ctx, err)) return Canceled(ctx, err);
    if (!errors::Is(err, ErrLogsNotFound())) return err;
    log.Warnf("failed to include engine logs in support package: {}", err->Text());
  }
  if (auto err = collectGUILogs(ctx, logs_dir, count, req.GUILogLocation, &left_out)) {
    if (IsCancellation(ctx, err)) return Canceled(ctx, err);
    if (!errors::Is(err, ErrLogsNotFound())) return err;
    log.Warnf("failed to include GUI logs in support package: {}", err->Text());
  }
  if (!req.RunIDs.empty()) {
    // Runs were asked for by id, so failing to export one ends the call, unlike the extras below.
    if (auto err = collectRuns(ctx, *req.Runs, package_dir, req.RunIDs)) return err;
  }
  // The steps that follow only warn about their errors, so a cancellation is caught here before
  // they start.
  if (auto err = ctx.Err()) return Canceled(ctx, err);

  // Without a run store this becomes a warning and the package is made all the same; requested ids
  // have already been turned down above in that case.
  Error summaries = req.Runs ? collectRunSummaries(ctx, *req.Runs, package_dir) : errors::New("no run store");
  if (summaries) log.Warnf("failed to include run summaries in support package: {}", summaries->Text());
  if (auto err = collectSettings(ctx, package_dir, req.ConfigDirectory, &left_out)) {
    log.Warnf("failed to include settings in support package: {}", err->Text());
  }
  if (auto err = collectTargets(package_dir)) {
    log.Warnf("failed to include targets configuration in support package: {}", err->Text());
  }
  if (auto err = collectHostInfoWithOpts(ctx, req.Config, package_dir, diskUsagePosix)) {
    log.Warnf("failed to include host information in support package: {}", err->Text());
  }
  // Comes after the last collector that adds to the list, and before the archive is made, so that
  // the notes are part of the package.
  if (!left_out.empty()) {
    std::string text;
    for (const auto& line : left_out) {
      log.Warnf("left out of the support package: {}", line);
      text += line + "\n";
    }
    if (auto err = util::WriteFileBytes(Join(package_dir, "left_out.txt"), text, kFileMode)) return Failed(err);
  }
  if (auto err = writeMetadataFile(package_dir, now)) return Failed(err);
  if (auto err = writeVersionFile(package_dir, cli_version, req.EngineVersion, gui_version)) return Failed(err);

  auto archive = createArchive(ctx, package_dir, req.OutputDirectory, base);
  if (!archive.ok()) {
    if (IsCancellation(ctx, archive.error())) return Canceled(ctx, archive.error());
    return Failed(archive.error());
  }
  struct stat st {};
  if (::stat(archive->c_str(), &st) != 0) return Failed(util::NewSysError("stat", *archive, errno));
  if (st.st_size < 0) return Failed(errors::New("negative archive size"));
  // On return the staging folder is removed by its holder, as on the error paths above; the
  // archive remains.
  return PackageResult{*archive, static_cast<int64_t>(st.st_size)};
}

}  // namespace lumetra::support
