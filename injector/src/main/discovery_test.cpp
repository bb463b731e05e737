// JVM discovery over scan directories of the test's own, and the attach
// handshake with processes that are not JVMs.

#include "injector/src/main/discovery.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "injector/src/main/testing_fake_jvm.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Child processes of this process's user that wait to be killed: pids a
// perf-data file can name.
class Pausers {
 public:
  explicit Pausers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
  }
  ~Pausers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string operator[](std::size_t i) const { return std::to_string(pids_[i]); }
  std::int32_t pid(std::size_t i) const { return pids_[i]; }

 private:
  std::vector<pid_t> pids_;
};

TEST(ScanJvms, PerfDataDirectoriesAndFileNames) {
  testsupport::TempDir root("injector-scan");
  Pausers p(6);
  ASSERT_GT(p.pid(5), 0);
  // A pid far above any pid the kernel hands out names no process: a
  // planted name, no JVM.
  for (const std::string& name : {p[0], "+" + p[1], std::string("2000000001"), std::string("abc"), std::string("-7"),
                                  std::string("0"), std::string("-1"), std::string("-0"), std::string("2147483648"),
                                  std::string("+"), p[0] + "x"}) {
    root.Write("hsperfdata_t/" + name, "");
  }
  root.Mkdir("hsperfdata_t/" + p[2]);  // a directory, not a file
  root.Write("hsperfdata_/" + p[3], "");
  root.Write("hsperfdata/" + p[4], "");  // no underscore
  root.Write("hsperfdata_ro/" + p[5], "");
  ::chmod(root.Join("hsperfdata_ro").c_str(), 0555);
  root.Write("hsperfdata_file", "");  // a file, not a directory
  fs::create_directory_symlink(root.Join("hsperfdata_t"), root.Join("hsperfdata_link"));

  auto pids = scan_jvms(root.path());
  ::chmod(root.Join("hsperfdata_ro").c_str(), 0755);
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_EQ(*pids, (std::set<std::int32_t>{p.pid(0), p.pid(1), p.pid(3)}));

  testsupport::TempDir empty("injector-scan-empty");
  auto none = scan_jvms(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = scan_jvms(empty.Join("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(ScanJvms, AFileNamingSomebodyElsesProcessIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testsupport::TempDir root("injector-scan-owner");
  // pid 1 belongs to root.
  const std::string planted = root.Write("hsperfdata_nobody/1", "");
  ASSERT_EQ(::chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  root.Write("hsperfdata_root/1", "");
  const std::string mine = root.Write("hsperfdata_x/" + std::to_string(::getpid()), "");
  auto pids = scan_jvms(root.path());
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, (std::set<std::int32_t>{1, ::getpid()}));
  ::unlink(root.Join("hsperfdata_root/1").c_str());
  pids = scan_jvms(root.path());
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, (std::set<std::int32_t>{::getpid()}));
}

TEST(ScanJvms, ALinkInAPerfDataDirectoryIsNoJvm) {
  testsupport::TempDir root("injector-scan-link");
  // The link's target is a plain file of this process's own user, so only
  // the link itself can tell it apart from a JVM's file.
  const std::string target = root.Write("elsewhere", "");
  root.Mkdir("hsperfdata_x");
  fs::create_symlink(target, root.Join("hsperfdata_x/" + std::to_string(::getpid())));
  Pausers other(1);
  root.Write("hsperfdata_x/" + other[0], "");
  auto pids = scan_jvms(root.path());
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_EQ(*pids, (std::set<std::int32_t>{other.pid(0)}));
}

// A thread's id resolves under /proc as its process's pid does, but names no
// process: a file naming it is no JVM, whoever's it is.
TEST(ScanJvms, AFileNamingAThreadIsNoJvm) {
  testsupport::TempDir root("injector-scan-thread");
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = static_cast<pid_t>(::gettid());
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  root.Write("hsperfdata_x/" + std::to_string(tid.load()), "");
  root.Write("hsperfdata_x/" + std::to_string(::getpid()), "");
  auto pids = scan_jvms(root.path());
  done = true;
  thread.join();
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_EQ(*pids, (std::set<std::int32_t>{::getpid()}));
}

// A shell that runs in `cwd`; with `catch_quit` it catches SIGQUIT (and
// so shows it in SigCgt) but never opens an attach socket.
pid_t StartShell(const std::string& cwd, bool catch_quit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const char* script = catch_quit ? "trap 'echo quit' QUIT; while :; do sleep 0.05; done" : "exec sleep 60";
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

// Waits until the process's signal mask shows a caught SIGQUIT.
bool WaitForHandler(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("SigCgt:");
    if (at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & 0x4) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AttachToJvm, AProcessThatNeverListensLeavesNoTriggerBehind) {
  testsupport::TempDir cwd("injector-attach-cwd");
  const std::string target = cwd.Write("precious", "keep");
  const pid_t pid = StartShell(cwd.path(), true);
  ASSERT_TRUE(WaitForHandler(pid));
  // Somebody planted a link at the trigger's name.
  const std::string trigger = cwd.Join(".attach_pid" + std::to_string(pid));
  fs::create_symlink(target, trigger);

  const auto start = std::chrono::steady_clock::now();
  auto r = attach_to_jvm(pid, AttachWait{5, 50ms});
  const auto took = std::chrono::steady_clock::now() - start;
  Kill(pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Socket file not found");
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_GE(took, 250ms);
  EXPECT_FALSE(fs::exists(fs::symlink_status(trigger)));
  EXPECT_EQ(testsupport::ReadFile(target), "keep");
}

// A process of another user that entered a root folder it may not write
// to: root neither removes nor makes anything there; the trigger goes into
// the process's /tmp, as the process's user's file, and is gone after.
TEST(AttachToJvm, TheTriggerGoesOnlyWhereTheProcesssUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the process as another user";
  testsupport::TempDir cwd("injector-attach-root-cwd");
  ASSERT_EQ(::chmod(cwd.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::chdir(cwd.path().c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", "trap 'echo quit' QUIT; while :; do sleep 0.05; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(WaitForHandler(pid));
  const std::string name = ".attach_pid" + std::to_string(pid);
  const std::string root_file = cwd.Write(name, "root's");
  const std::string in_tmp = "/proc/" + std::to_string(pid) + "/root/tmp/" + name;
  std::atomic<bool> done{false};
  std::atomic<long> seen_owner{-1};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::lstat(in_tmp.c_str(), &st) == 0) seen_owner = static_cast<long>(st.st_uid);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = attach_to_jvm(pid, AttachWait{10, 50ms});
  done = true;
  watcher.join();
  Kill(pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Socket file not found");
  EXPECT_EQ(testsupport::ReadFile(root_file), "root's");
  EXPECT_EQ(seen_owner.load(), 65534);
  EXPECT_FALSE(fs::exists(fs::symlink_status(in_tmp)));
}

TEST(AttachToJvm, ALinkAtTheSocketNameIsNeverConnected) {
  testsupport::TempDir dir("injector-attach-link");
  // A listening socket the process's own user owns, reached only through a
  // link planted at the attach socket's name.
  const std::string real = dir.Join("s");
  ASSERT_LT(real.size(), sizeof(sockaddr_un::sun_path));
  testing::FakeJvm listener(real, [](const testing::Request&) { return std::optional<std::string>("0\n"); });

  const pid_t pid = StartShell(dir.path(), true);
  ASSERT_TRUE(WaitForHandler(pid));
  const std::string planted = "/tmp/.java_pid" + std::to_string(pid);
  fs::remove(planted);
  fs::create_symlink(real, planted);
  auto r = attach_to_jvm(pid, AttachWait{2, 10ms});
  fs::remove(planted);
  Kill(pid);
  listener.Stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Socket file not found");
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

TEST(AttachToJvm, ProcessesThatDoNotCatchQuitAreNotSignalled) {
  testsupport::TempDir cwd("injector-attach-plain");
  const pid_t pid = StartShell(cwd.path(), false);
  std::this_thread::sleep_for(50ms);
  auto r = attach_to_jvm(pid, AttachWait{2, 10ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("does not catch SIGQUIT"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(cwd.Join(".attach_pid" + std::to_string(pid))));
  // Still alive: SIGQUIT would have ended it.
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0);
  Kill(pid);

  for (std::int32_t bad : {0, -7, 2000000001}) {
    auto gone = attach_to_jvm(bad, AttachWait{1, 1ms});
    ASSERT_FALSE(gone) << bad;
    EXPECT_EQ(gone.error().message, "Unable to find writable directory") << bad;
  }
}

// A process of user 65534 that catches SIGQUIT and waits, as a JVM does
// before it listens. With `mount_from`, it first enters a user and mount
// namespace of its own and mounts that path over its "/tmp/.java_pid<pid>",
// so that the socket's name, read through its /proc root, is another
// user's socket. Only system calls after the fork: the test is threaded.
// -1 when the child could not set itself up (`why` says how far it got).
pid_t StartNobody(const std::string& mount_from, int& why) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const auto fail = [&](char step) {
      (void)!::write(ready[1], &step, 1);
      ::_exit(3);
    };
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) fail('u');
    struct sigaction quit {};
    quit.sa_handler = [](int) {};
    if (::sigaction(SIGQUIT, &quit, nullptr) != 0) fail('s');
    if (!mount_from.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "/tmp/.java_pid%d", static_cast<int>(::getpid()));
      const int file = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (file < 0) fail('f');
      ::close(file);
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail('n');
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('p');
      if (::mount(mount_from.c_str(), name, nullptr, MS_BIND, nullptr) != 0) fail('m');
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'r';
  ::close(ready[0]);
  why = c;
  if (!ok && pid > 0) Kill(pid);
  return ok ? pid : -1;
}

// A listener at `path` whose listen() is made by a forked process of user
// 65534, so that the kernel names that process as the socket's peer. It
// answers every connection with "0\n" and counts nothing: whatever reaches
// it would be the injector talking to a stranger, which `FakeJvm` shows.
pid_t ListenAsNobody(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::chown(path.c_str(), 65534, 65534) != 0) return -1;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(fd, 16) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        (void)!::send(c, "0\n", 2, MSG_NOSIGNAL);
        ::close(c);
      }
    }
  }
  ::close(fd);
  ::close(ready[1]);
  char c = 0;
  const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok && pid > 0) Kill(pid);
  return ok ? pid : -1;
}

// Whether every connection the listener took ended before a byte came:
// the client refused it on connecting.
bool NothingRead(testing::FakeJvm& listener) {
  for (const auto& bytes : listener.Raw()) {
    if (!bytes.empty()) return false;
  }
  return true;
}

// A process of another user whose attach socket's name leads to a socket
// that the process does not serve: the kernel's word on the listener
// decides, so nothing is sent to it, however the file at the name looks.
TEST(AttachToJvm, ASocketServedByAnotherProcessThanTheJvmIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the processes as another user";
  testsupport::TempDir dir("injector-attach-peer");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string root_socket = dir.Join("root.sock");
  ASSERT_LT(root_socket.size(), sizeof(sockaddr_un::sun_path));
  testing::FakeJvm root_listener(root_socket, [](const testing::Request&) { return std::optional<std::string>("0\n"); });
  ASSERT_EQ(::chmod(root_socket.c_str(), 0600), 0);

  enum class Plant { MountedRootSocket, RootSocketGivenToTheUser, SocketOfAnotherProcessOfTheUser };
  for (const Plant plant : {Plant::MountedRootSocket, Plant::RootSocketGivenToTheUser,
                            Plant::SocketOfAnotherProcessOfTheUser}) {
    SCOPED_TRACE(static_cast<int>(plant));
    int why = 0;
    const pid_t jvm = StartNobody(plant == Plant::MountedRootSocket ? root_socket : "", why);
    if (jvm < 0 && plant == Plant::MountedRootSocket && (why == 'n' || why == 'm')) {
      std::cout << "[ SKIPPED  ] the mount spelling: no user namespace for user 65534 here\n";
      continue;
    }
    ASSERT_GT(jvm, 0) << "child set-up failed at step " << static_cast<char>(why);
    const std::string name = "/tmp/.java_pid" + std::to_string(jvm);
    std::unique_ptr<testing::FakeJvm> given;
    pid_t stranger = -1;
    if (plant == Plant::RootSocketGivenToTheUser) {
      given = std::make_unique<testing::FakeJvm>(name, [](const testing::Request&) {
        return std::optional<std::string>("0\n");
      });
      ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    } else if (plant == Plant::SocketOfAnotherProcessOfTheUser) {
      stranger = ListenAsNobody(name);
      ASSERT_GT(stranger, 0);
    }

    auto attached = attach_to_jvm(jvm, AttachWait{2, 10ms});
    ASSERT_TRUE(attached) << attached.error().message;
    auto reply = execute_attach_command(*attached, "properties", {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::ConnectionRefused);
    EXPECT_NE(reply.error().message.find("not the JVM's"), std::string::npos) << reply.error().message;
    auto jcmd = execute_jcmd(*attached, "JFR.check", 500ms);
    ASSERT_FALSE(jcmd);
    EXPECT_EQ(jcmd.error().kind, ErrorKind::ConnectionRefused);
    if (given) {
      EXPECT_TRUE(NothingRead(*given));
    }

    // Never signalled: it still runs.
    int st = 0;
    EXPECT_EQ(::waitpid(jvm, &st, WNOHANG), 0);
    Kill(jvm);
    if (stranger > 0) Kill(stranger);
    given.reset();
    ::unlink(name.c_str());
  }
  EXPECT_TRUE(NothingRead(root_listener));
}

// The listener must be the JVM's process, not merely its user's: a socket
// this process serves under another process's name is refused, and the same
// socket under this process's own name is talked to.
TEST(AttachToJvm, TheListenerIsCheckedByItsProcessNotOnlyItsUser) {
  testsupport::TempDir dir("injector-attach-own");
  const pid_t pid = StartShell(dir.path(), true);
  ASSERT_TRUE(WaitForHandler(pid));
  // The test listens under the shell's pid: the peer is this process, not
  // the shell, so the connection is refused; the check is by pid.
  const std::string name = "/tmp/.java_pid" + std::to_string(pid);
  testing::FakeJvm listener(name, [](const testing::Request&) { return std::optional<std::string>("0\nok\n"); });
  auto attached = attach_to_jvm(pid, AttachWait{2, 10ms});
  ASSERT_TRUE(attached) << attached.error().message;
  EXPECT_FALSE(execute_attach_command(*attached, "properties", {}));
  Kill(pid);

  // Under this process's own pid the listener is the peer expected.
  const std::string own = "/tmp/.java_pid" + std::to_string(::getpid());
  ::unlink(own.c_str());
  testing::FakeJvm self(own, [](const testing::Request&) { return std::optional<std::string>("0\nok\n"); });
  auto me = attach_to_jvm(::getpid(), AttachWait{2, 10ms});
  ASSERT_TRUE(me) << me.error().message;
  auto reply = execute_attach_command(*me, "properties", {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->output, "ok");
  listener.Stop();
  self.Stop();
}

// A JVM in a container knows itself by the pid of its own namespace and
// names its socket by it, in its own /tmp: reached by that name through its
// root, and still checked by its pid out here.
TEST(AttachToJvm, AJvmInAPidNamespaceOfItsOwnIsReachedByItsOwnPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid and mount namespace";
  // The JVM says its own pid once it listens, its parent the JVM's pid out
  // here: each through a pipe of its own, since the two writes may come in
  // either order.
  int ready[2], born[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(born, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(born[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(3);
    const pid_t jvm = ::fork();  // pid 1 of the new namespace
    if (jvm == 0) {
      struct sigaction quit {};
      quit.sa_handler = [](int) {};
      ::sigaction(SIGQUIT, &quit, nullptr);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        ::_exit(4);
      }
      char name[64];
      std::snprintf(name, sizeof name, "/tmp/.java_pid%d", static_cast<int>(::getpid()));
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(5);
      }
      const pid_t self = ::getpid();
      (void)!::write(ready[1], &self, sizeof self);
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char b = 0;
        for (int zeros = 0; zeros < 5 && ::read(c, &b, 1) == 1;) zeros += b == '\0';
        (void)!::send(c, "0\nin a container\n", 17, MSG_NOSIGNAL);
        ::close(c);
      }
    }
    if (jvm < 0) ::_exit(6);
    (void)!::write(born[1], &jvm, sizeof jvm);
    ::waitpid(jvm, nullptr, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(born[1]);
  pid_t inner = 0, outer = 0;
  const bool up = ::read(born[0], &outer, sizeof outer) == sizeof outer &&
                  ::read(ready[0], &inner, sizeof inner) == sizeof inner;
  ::close(ready[0]);
  ::close(born[0]);
  if (!up) {
    Kill(child);
    GTEST_SKIP() << "no pid namespace to be had here";
  }
  EXPECT_EQ(inner, 1);
  auto attached = attach_to_jvm(outer, AttachWait{2, 10ms});
  if (attached) {
    auto reply = execute_attach_command(*attached, "properties", {});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->output, "in a container");
  }
  ::kill(outer, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(attached) << attached.error().message;
}

}  // namespace
}  // namespace lumetra::injector
