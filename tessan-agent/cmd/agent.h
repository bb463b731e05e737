#pragma once
// Agent: runs one server role until serving ends or SIGINT/SIGTERM arrives.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tessan-agent/grpcserver/server.h"

namespace lumetra::agentcmd {

using ServerFactory = std::function<Result<std::unique_ptr<grpcserver::Server>>(
    const grpcserver::TransportConfig&, std::shared_ptr<grpcserver::LogBuffer>,
    std::shared_ptr<grpcserver::PortWriter>)>;

class SignalQueue;

class Agent {
 public:
  ~Agent();
  // Logs "Starting <product> agent in mode: <mode>", starts the server and
  // waits: a signal stops it gracefully ("Shutdown signal received", "Server
  // stopped"); the end of serving returns its error.
  Error Run();
  bool IsStarted() const { return isStarted_.load(); }

 private:
  friend Result<std::unique_ptr<Agent>> NewAgent(const grpcserver::TransportConfig&, const ServerFactory&,
                                                 std::string, std::shared_ptr<grpcserver::LogBuffer>,
                                                 std::shared_ptr<grpcserver::PortWriter>);
  Agent() = default;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<SignalQueue> sigChan_;
  std::atomic<bool> isStarted_{false};
  std::string modeName_;
};

// Builds the server with `factory`, then routes SIGINT and SIGTERM to the
// agent instead of ending the process.
Result<std::unique_ptr<Agent>> NewAgent(const grpcserver::TransportConfig& cfg, const ServerFactory& factory,
                                        std::string mode_name, std::shared_ptr<grpcserver::LogBuffer> buffer,
                                        std::shared_ptr<grpcserver::PortWriter> port_writer);

}  // namespace lumetra::agentcmd
