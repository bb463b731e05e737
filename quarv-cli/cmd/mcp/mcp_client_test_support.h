#pragma once
// A Model Context Protocol client for the tests: starts the real `quvex mcp
// start` with its standard input and output on pipes (standard error to a
// file), writes JSON-RPC lines and reads the answers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/spawn.h"

namespace lumetra::mcptest {

using Json = nlohmann::json;

class MCPProcess {
 public:
  MCPProcess(const std::string& bin, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& workdir, std::string err_path)
      : err_path_(std::move(err_path)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Started by posix_spawn: the test process has threads.
    testsupport::SpawnSpec spec;
    spec.argv = {bin};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env.emplace();
    for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);
    spec.workdir = workdir;
    spec.Dup(in[0], STDIN_FILENO).Dup(out[1], STDOUT_FILENO);
    spec.Open(STDERR_FILENO, err_path_, O_WRONLY | O_CREAT | O_TRUNC);
    // One that cannot start reads as an output that ends at once.
    pid_ = testsupport::Spawn(spec);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~MCPProcess() {
    CloseInput();
    CloseOutput();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t Pid() const { return pid_; }

  bool Send(const Json& message) {
    const std::string line = message.dump() + "\n";
    return SendRaw(line);
  }
  bool SendRaw(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line of standard output; nothing once the output ends or after
  // `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a request and returns the response with its id (other messages
  // are skipped); null JSON when none comes.
  Json Request(const std::string& method, const Json& params = Json::object()) {
    const int id = next_id_++;
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    if (!Send(msg)) return nullptr;
    return AwaitResponse(id);
  }
  Json AwaitResponse(const Json& id) {
    for (;;) {
      auto line = ReadLine();
      if (!line) return nullptr;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id && (j.contains("result") || j.contains("error"))) return j;
    }
  }
  Json Initialize(const std::string& version = "2025-06-18") {
    Json r = Request("initialize", {{"protocolVersion", version},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return r;
  }
  Json CallTool(const std::string& name, const Json& arguments) {
    return Request("tools/call", {{"name", name}, {"arguments", arguments}});
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Reads the rest of standard output (into Lines()) until it ends.
  void Drain() {
    while (ReadLine()) {
    }
  }
  // The wait status, waiting up to `limit`; nothing when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      ::usleep(20000);
    }
  }
  std::string Stderr() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  int next_id_ = 1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace lumetra::mcptest
