#pragma once
// Test support: a server session on two pipes, run on a task of its own,
// and a client on the other ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "quarv-cli/service/mcpserver/protocol/server.h"

namespace lumetra::mcpproto::testsession {

class Session {
 public:
  explicit Session(Server& server, Context ctx = Context::Background()) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    client_in_ = in[1];
    client_out_ = out[0];
    reader_ = std::make_unique<FdReader>(in[0], /*owned=*/true);
    server_out_ = out[1];
    writer_ = std::make_unique<FdWriter>(out[1]);
    done_ = std::async(std::launch::async, [this, &server, ctx] { return server.Run(ctx, *reader_, *writer_); });
  }
  ~Session() {
    CloseInput();
    if (done_.valid()) done_.wait();
    if (client_out_ >= 0) ::close(client_out_);
    ::close(server_out_);
  }

  void SendRaw(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(client_in_, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void Send(const Json& j) { SendRaw(j.dump() + "\n"); }
  Json Read() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      pollfd p{client_out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return nullptr;
      char chunk[4096];
      ssize_t n = ::read(client_out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  Json Request(const Json& id, const std::string& method, const Json& params = Json::object()) {
    Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return Read();
  }
  void Initialize() {
    Json r = Request(0, "initialize", Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  void CloseInput() {
    if (client_in_ >= 0) ::close(client_in_);
    client_in_ = -1;
  }
  void CloseOutput() {
    ::close(client_out_);
    client_out_ = -1;
  }
  Error Result() { return done_.get(); }

 private:
  int client_in_ = -1, client_out_ = -1, server_out_ = -1;
  std::unique_ptr<FdReader> reader_;
  std::unique_ptr<FdWriter> writer_;
  std::future<Error> done_;
  std::string buf_;
};

}  // namespace lumetra::mcpproto::testsession
