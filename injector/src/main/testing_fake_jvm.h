#pragma once
// A fake HotSpot attach listener for tests: a UNIX socket server that
// records each request and answers it from a script.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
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

  FakeJvm(const std::string& path, Responder responder) : path_(path), responder_(std::move(responder)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("fake JVM cannot listen");
    }
    thread_ = std::thread([this] { Serve(); });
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
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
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
      (void)!::write(fd, answer->data(), answer->size());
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
