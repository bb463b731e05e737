// Receives one file from an agent: receive_probe <port> <token> <remote> <local>.
// Used by the tests to kill a receiver in the middle of a transfer.
#include <cstdio>
#include <string>
#include <thread>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/receivefile.h"

int main(int argc, char** argv) {
  using namespace lumetra;
  if (argc != 5) {
    std::fprintf(stderr, "usage: receive_probe <port> <token> <remote> <local>\n");
    return 2;
  }
  auto cc = grpcconnection::Connect("127.0.0.1", std::stoi(argv[1]), std::chrono::seconds(5), nullptr,
                                    agent::AgentDialOptions(argv[2]));
  if (!cc.ok()) {
    std::fprintf(stderr, "%s\n", cc.error()->Text().c_str());
    return 1;
  }
  targetagentproto::TargetAgentClient client((*cc)->Conn());
  // Slow progress keeps the transfer running long enough to be interrupted.
  Error err = agent::ReceiveFile(Context::Background(), argv[3], argv[4], false, client,
                                 [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  if (err) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  return 0;
}
