#pragma once
// SSH peers for tests: an OpenSSH sshd on 127.0.0.1 with its own
// configuration, host key and authorized keys, and a small paramiko server
// for password and keyboard-interactive prompts. Each listens on a port
// reserved for the test process (testsupport::FreePort).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::ssh::testing {

// Runs a shell command line; true when it exits with status 0.
inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A new key pair at `path` (and `path`.pub); `passphrase` may be empty.
inline bool MakeKey(const std::string& path, const std::string& type = "ed25519",
                    const std::string& passphrase = "") {
  return Sh("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C test -f '" + path + "' </dev/null >/dev/null 2>&1");
}

// Whether child `pid` has ended, without collecting it.
inline bool PeerEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

// Starts `python3 script args...` with its standard output on a pipe and
// waits (up to 60 s) for it to print "READY", which the test servers do once
// they listen. The test process may run a daemon's threads and catch, ignore
// or block signals: the peer runs none of its code and starts with every
// signal at its default (testsupport::Spawn). The child's process id goes to `pid` (-1 when none started);
// true when it got ready.
inline bool StartReadyPythonPeer(const std::string& script, const std::vector<std::string>& args, pid_t* pid) {
  *pid = -1;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> words = {"/usr/bin/python3", script};
  words.insert(words.end(), args.begin(), args.end());
  testsupport::SpawnSpec spec;
  spec.argv = std::move(words);
  spec.Dup(out[1], 1);
  *pid = testsupport::Spawn(spec);
  ::close(out[1]);
  std::string got;
  char buf[64];
  pollfd p{out[0], POLLIN, 0};
  while (*pid > 0 && got.find("READY") == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  return got.find("READY") != std::string::npos;
}

// "type base64" of a public key file.
inline std::string PublicKeyLine(const std::string& pub_path) {
  std::string l = testsupport::ReadFile(pub_path);
  return l.substr(0, l.find(' ', l.find(' ') + 1));
}

// sshd -D on 127.0.0.1. `extra` holds further configuration lines.
class Sshd {
 public:
  explicit Sshd(const std::string& extra = "") : dir_("lumetra-sshd") {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    MakeKey(dir_ / "host_ed25519");
    port_ = testsupport::FreePort();
    testsupport::WriteFile(dir_ / "authorized_keys", "");
    conf_ = dir_.Write("sshd_config", "ListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_ed25519") +
                                          "\nAuthorizedKeysFile " + (dir_ / "authorized_keys") +
                                          "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPidFile none\n"
                                          "LogLevel VERBOSE\nMaxStartups 100\nSubsystem sftp internal-sftp\n" + extra);
    Start();
  }
  ~Sshd() { Stop(); }

  // Starts sshd and waits (up to 60 s) until it holds the port. When it
  // does not, Failure() says why.
  void Start() {
    failure_.clear();
    // What sshd says before its log is open (a bad configuration) goes here.
    const std::string errors = dir_ / "sshd.stderr";
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    testsupport::SpawnSpec spec;
    spec.argv = {"/usr/sbin/sshd", "-D", "-f", conf_, "-p", std::to_string(port_), "-E", dir_ / "sshd.log"};
    if (err >= 0) spec.Dup(err, 2);
    pid_ = testsupport::Spawn(spec);
    const int spawn_error = errno;
    if (err >= 0) ::close(err);
    if (pid_ <= 0) {
      failure_ = "sshd could not be started: " + std::string(std::strerror(spawn_error));
      return;
    }
    for (int i = 0; i < 2400 && !Up() && !PeerEnded(pid_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (Up()) return;
    if (PeerEnded(pid_)) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      failure_ = "sshd ended with wait status " + std::to_string(status);
    } else {
      failure_ = "sshd did not listen on port " + std::to_string(port_) + " within 60 s";
    }
    failure_ += "; its log:\n" + Log() + testsupport::ReadFile(errors);
    std::fprintf(stderr, "%s\n", failure_.c_str());
  }
  void Stop() {
    if (pid_ > 0) {
      testsupport::StopChild(pid_, std::chrono::seconds(30));
      pid_ = -1;
    }
  }
  // sshd runs and holds its port.
  bool Up() const { return pid_ > 0 && !PeerEnded(pid_) && !testsupport::CanBind(port_); }
  // Why the last Start() did not bring sshd up; empty when it did.
  const std::string& Failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string HostKeyLine() const { return PublicKeyLine(dir_ / "host_ed25519.pub"); }
  std::string HostKeyPub() const { return dir_ / "host_ed25519.pub"; }
  void Authorize(const std::string& pub_path) {
    testsupport::WriteFile(dir_ / "authorized_keys",
                           testsupport::ReadFile(dir_ / "authorized_keys") + testsupport::ReadFile(pub_path));
  }
  std::string Log() const { return testsupport::ReadFile(dir_ / "sshd.log"); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Waits (up to 60 s) until every connection the daemon accepted has
  // ended, and at least `min` were accepted.
  bool WaitAllClosed(int min = 1) const {
    for (int i = 0; i < 2400; ++i) {
      std::string l = Log();
      int opened = Count(l, "Connection from ");
      // A connection that only probed the port and went before reading the
      // banner is "closed" or, when the banner had arrived, "reset".
      int ended = Count(l, "Disconnected from ") + Count(l, "Connection closed by 127.") +
                  Count(l, "Connection reset by 127.");
      if (opened >= min && ended == opened) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Waits (up to 60 s) until the log holds `what` at least `times` times.
  bool WaitForLog(const std::string& what, int times = 1) const {
    for (int i = 0; i < 2400; ++i) {
      if (Count(Log(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  testsupport::TempDir dir_;
  std::string conf_;
  std::string failure_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The paramiko server (testdata/paramiko_server.py) in one of its modes:
// "password" (password and keyboard-interactive "Password:"), "kbd-new"
// (keyboard-interactive "New password:" only), "kbd-two" (two questions),
// "password-only" (the password method alone). It accepts `password`.
class ParamikoServer {
 public:
  ParamikoServer(const std::string& script, const std::string& mode, const std::string& password)
      : dir_("lumetra-paramiko") {
    MakeKey(dir_ / "host_ed25519");
    port_ = testsupport::FreePort();
    ready_ = StartReadyPythonPeer(script,
                                  {"--port", std::to_string(port_), "--host-key", dir_ / "host_ed25519", "--mode", mode,
                                   "--password", password, "--log", dir_ / "server.log"},
                                  &pid_);
  }
  ~ParamikoServer() { testsupport::StopChild(pid_, std::chrono::seconds(30)); }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const { return testsupport::ReadFile(dir_ / "server.log"); }

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace lumetra::ssh::testing
