#pragma once
// The table behind `quvex-agent invoke-rpc`: one handler per supported
// TargetAgent method that turns the JSON argument text into a request,
// performs the call and hands back the answer, and the runner that connects,
// runs one handler and prints the answer as indented JSON.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::rpcclient {

using Message = google::protobuf::Message;
using HandlerFunc = std::function<Result<std::unique_ptr<Message>>(
    const Context& ctx, const targetagentproto::TargetAgentClient& client, const std::string& args)>;
using RPCRegistry = std::map<std::string, HandlerFunc>;

struct RPCHandler {
  std::string Name;
  HandlerFunc Handler;
  Result<std::unique_ptr<Message>> Invoke(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                          const std::string& args) const {
    return Handler(ctx, client, args);
  }
};

// The 22 handlers over the local file system.
RPCRegistry getRPCHandlers();
// "unsupported request: <name>" for a name the registry lacks.
Result<RPCHandler> NewRPCHandler(const RPCRegistry& registry, const std::string& name);

struct ClientAndConn {
  std::shared_ptr<targetagentproto::TargetAgentClient> Client;
  std::shared_ptr<const rpc::ClientConn> Conn;
};
using ClientSupplier = std::function<Result<ClientAndConn>(int port)>;
// A plain-text connection to "localhost:<port>".
Result<ClientAndConn> ConcreteClientSupplier(int port);

// Runs `handler` with the agent's access token in the call metadata and
// returns the answer as JSON. Errors of the call: "RPC error: <text>".
Result<std::string> InvokeRPC(const RPCHandler& handler, int port, const ClientSupplier& supplier,
                              const std::string& args, const std::string& token);

// The JSON mapping of the message, two-space indented, defaults printed.
Result<std::string> formatResponse(const Message& msg);

// Decodes a JSON object into `msg`: keys are the field names matched without
// regard to case; an unknown key is an error.
Error DecodePlainJSON(const std::string& text, Message* msg);

}  // namespace lumetra::rpcclient
