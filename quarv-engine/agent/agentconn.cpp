#include "quarv-engine/agent/agentconn.h"

#include <algorithm>

#include "api/rpc/rpc.h"

namespace lumetra::agent {

Error CheckAgentClientConn(const Context& ctx, AgentConn& conn) {
  auto client = conn.Client();
  if (!client) return errors::New("health check for agent gRPC connection failed: no client");
  auto version = client->GetVersion(ctx, google::protobuf::Empty());
  if (!version.ok()) return errors::Wrap("health check for agent gRPC connection failed", version.error());
  return nullptr;
}

Result<std::string> RetrieveFileToMemory(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                         const std::string& path, bool compress, int64_t size_hint,
                                         const RetrieveProgress& progress) {
  FileRequest req;
  req.set_path(path);
  rpc::CallOptions opts;
  if (compress) opts.compression = "gzip";
  auto stream = client.RetrieveFile(ctx, req, opts);
  if (!stream.ok()) return stream.error();
  std::string out;
  if (size_hint > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(size_hint, int64_t{64} << 20)));
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto chunk = (*stream)->Recv();
    if (!chunk.ok()) {
      if (rpc::IsEndOfStream(chunk.error())) break;
      if (Error err = ctx.Err()) return err;
      return Error(errors::Wrap("recv chunk", chunk.error()));
    }
    const std::string& bytes = chunk->content();
    if (progress) progress(bytes);
    if (Error err = ctx.Err()) return err;
    out += bytes;
  }
  return out;
}

}  // namespace lumetra::agent
