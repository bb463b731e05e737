// The agent's frame gate against the framework's own cost of a call, in one
// run: one gRPC server in this process serves two connections of the
// loopback interface, one under the frame gate (as the agent's server takes
// every connection when it has a token) and one as the framework has it;
// the same unary call (a health check carrying the token's header)
// alternates between them in blocks, so that both meet the same load. It
// prints each one's round trip (median and 99th percentile), the gated
// median as a ratio to the ungated, and the gate's part as a share of the
// framework's own call.
// A plain program: bench_agent_gate [calls on each connection, default 20000].
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "api/healthproto/health.grpc.pb.h"
#include "tessan-agent/grpcserver/framegate.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBearer = "Bearer bench-token";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Health final : grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  lumetra::grpcserver::FrameGate::Options options;
  options.Bearer = kBearer;
  auto made = lumetra::grpcserver::FrameGate::New(std::move(options));
  if (!made.ok()) {
    std::fprintf(stderr, "frame gate: %s\n", made.error()->Text().c_str());
    return 1;
  }
  std::unique_ptr<lumetra::grpcserver::FrameGate> gate = std::move(*made);

  Health service;
  grpc::ServerBuilder builder;
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 4);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "cannot listen on the loopback interface\n");
    return 1;
  }
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The first connection taken goes under the gate, the second not.
  std::atomic<int> taken{0};
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (i == 0 && gate->Adopt(fd) != nullptr) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(server.get(), fd);
      taken.fetch_add(1);
    }
  });
  auto connect = [&](int want) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    while (taken.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return grpc::health::v1::Health::NewStub(channel);
  };
  auto gated = connect(1);
  auto plain = connect(2);
  acceptor.join();

  auto call_us = [](grpc::health::v1::Health::Stub& stub) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", kBearer);
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    const auto t0 = Clock::now();
    const grpc::Status st = stub.Check(&ctx, req, &resp);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return st.ok() ? us : -1.0;
  };
  // Warm both.
  for (int i = 0; i < 200; ++i) {
    if (call_us(*gated) < 0 || call_us(*plain) < 0) {
      std::fprintf(stderr, "a call failed\n");
      return 1;
    }
  }
  std::vector<double> g, p;
  g.reserve(static_cast<size_t>(calls));
  p.reserve(static_cast<size_t>(calls));
  constexpr int kBlock = 100;
  for (int done = 0; done < calls; done += kBlock) {
    for (int i = 0; i < kBlock; ++i) g.push_back(call_us(*gated));
    for (int i = 0; i < kBlock; ++i) p.push_back(call_us(*plain));
  }
  if (std::count(g.begin(), g.end(), -1.0) > 0 || std::count(p.begin(), p.end(), -1.0) > 0) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  const double g50 = Percentile(g, 0.5), p50 = Percentile(p, 0.5);
  std::printf("health check round trip, %zu calls each, alternating in blocks of %d\n", g.size(), kBlock);
  std::printf("  ungated:    median %.1f us, p99 %.1f us\n", p50, Percentile(p, 0.99));
  std::printf("  frame gate: median %.1f us, p99 %.1f us\n", g50, Percentile(g, 0.99));
  std::printf("  ratio gated/ungated (median): %.3f; the gate's part: %.1f %% of the framework's own call\n",
              g50 / p50, 100.0 * (g50 - p50) / p50);
  gated.reset();
  plain.reset();
  gate->Stop();
  server->Shutdown(std::chrono::system_clock::now());
  ::close(listener);
  return 0;
}
