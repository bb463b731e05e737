#pragma once
// A fake HotSpot attach listener for tests: a UNIX socket server that
// records each request and answers it from a script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::injector::testing {

struct Request {
  std::string command;
  std::vector<std::string> args;
};

// Answers each connection with the text its responder gives, or holds it
// open without a word when the responder gives nothing.
class FakeJvm {
 public:
  using Responder = std::function<std::optional<std::string>(const Request&)>;

  // Listens before its thread serves the socket.
  FakeJvm(const std::string& path, Responder responder) : FakeJvm(path, std::move(responder), Listen(Bind(path))) {}
  // Serves the socket `listener`, bound at `path` and listening (made so by
  // another process, which the kernel then names as the socket's peer).
  FakeJvm(const std::string& path, Responder responder, int listener)
      : path_(path), responder_(std::move(responder)), listener_(listener) {
    thread_ = std::thread([this] { Serve(); });
  }
  // A socket bound at `path`, not yet listening.
  static int Bind(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("fake JVM cannot bind " + path);
    }
    return fd;
  }
  // `fd`, listening.
  static int Listen(int fd) {
    if (::listen(fd, 16) != 0) {
      ::close(fd);
      throw std::runtime_error("fake JVM cannot listen");
    }
    return fd;
  }
  ~FakeJvm() { Stop(); }

  // Closes the listener and removes its socket: later connects fail.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  std::vector<std::string> Raw() {
    std::lock_guard<std::mutex> lk(mu_);
    return raw_;
  }
  size_t Count(const std::string& third_arg) {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.args.size() == 3 && r.args[2] == third_arg;
    return n;
  }

 private:
  void Serve() {
    // The socket may not listen yet (the constructors, or another process,
    // make it listen after this thread starts). Until it does, poll reports
    // it hung up; an accept that follows a listen made in between must not
    // wait for a connection that never comes, or Stop() could never join.
    const int flags = ::fcntl(listener_, F_GETFL);
    if (flags >= 0) (void)::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready > 0 && (p.revents & POLLIN) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string bytes;
      int zeros = 0;
      char c;
      while (zeros < 5 && ::read(fd, &c, 1) == 1) {
        bytes.push_back(c);
        zeros += c == '\0';
      }
      Request r;
      std::vector<std::string> fields;
      std::string field;
      for (char b : bytes) {
        if (b == '\0') {
          fields.push_back(field);
          field.clear();
        } else {
          field.push_back(b);
        }
      }
      if (fields.size() >= 2) {
        r.command = fields[1];
        r.args.assign(fields.begin() + 2, fields.end());
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(r);
        raw_.push_back(bytes);
      }
      auto answer = responder_(r);
      if (!answer) {
        held_.push_back(fd);
        continue;
      }
      (void)!::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::string path_;
  Responder responder_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::string> raw_;
  std::vector<int> held_;
};

// A process that passes for a JVM whose attach socket is open: a child of
// the test that catches SIGQUIT and makes the listen() of the socket at
// "/tmp/.java_pid<its pid>", so that the kernel names it as the socket's
// peer, while the test's `FakeJvm` accepts and answers on the same socket.
// The child only makes system calls: the test may have other threads.
class FakeJvmProcess {
 public:
  explicit FakeJvmProcess(FakeJvm::Responder responder) {
    // Made before the fork, so that the child holds it; bound after it,
    // once the pid that names it is known.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int go[2], ready[2];
    if (fd < 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      struct sigaction quit {};
      quit.sa_handler = [](int) {};
      ::sigaction(SIGQUIT, &quit, nullptr);
      char c = 0;
      if (::read(go[0], &c, 1) != 1 || ::listen(fd, 16) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(go[0]);
    ::close(ready[1]);
    const std::string path = "/tmp/.java_pid" + std::to_string(pid_);
    ::unlink(path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    char c = 0;
    const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::write(go[1], "g", 1) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(go[1]);
    ::close(ready[0]);
    if (!listening) {
      ::close(fd);
      Kill();
      throw std::runtime_error("fake JVM process cannot listen");
    }
    jvm_ = std::make_unique<FakeJvm>(path, std::move(responder), fd);
  }
  ~FakeJvmProcess() {
    jvm_.reset();
    Kill();
  }
  FakeJvmProcess(const FakeJvmProcess&) = delete;
  FakeJvmProcess& operator=(const FakeJvmProcess&) = delete;
  pid_t pid() const { return pid_; }
  FakeJvm& jvm() { return *jvm_; }
  // Ends the process, as a JVM that crashed: its socket's file stays, and
  // the test's thread still accepts on it.
  void End() { Kill(); }

 private:
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::unique_ptr<FakeJvm> jvm_;
};

// The answer the fake JVM gives next; the test changes it between calls
// while the server thread reads it.
template <typename T>
class Answer {
 public:
  explicit Answer(T value) : value_(std::move(value)) {}
  void Set(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    value_ = std::move(value);
  }
  T Get() {
    std::lock_guard<std::mutex> lk(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace lumetra::injector::testing
