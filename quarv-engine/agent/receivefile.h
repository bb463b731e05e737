#pragma once
// Receiving a target file through the agent's RetrieveFile stream into a local
// file: the destination either stays as it was or holds the complete file,
// optionally stored as one Zstandard stream.

#include <cstdint>
#include <functional>
#include <string>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::agent {

// Called once per non-empty chunk with its length (bytes as received).
using ReportProgress = std::function<void(int64_t bytes)>;

// A writer that reports the size of everything written to it.
struct ReportProgressRequest {
  ReportProgress Callback;
  // Reports `n` and takes all of it; never fails.
  Result<size_t> Write(const char* data, size_t n) const;
};

class TransferDestination {
 public:
  const std::string& LocalPath() const { return local_path_; }
  bool Compressed() const { return compressed_; }

 private:
  friend TransferDestination NewTransferDestination(std::string local_path, bool compressed);
  std::string local_path_;
  bool compressed_ = false;
};

TransferDestination NewTransferDestination(std::string local_path, bool compressed);

// Streams `remote_path` into `local_path` through a ".tmp-*" file (mode 0600)
// beside it, flushed, synced and renamed over the destination; the directory
// is made (0755) when missing and synced after the rename. With `compressed`
// the file holds the content as one Zstandard stream.
// The call is compressed as its connection's calls are (none on a direct
// loopback link, gzip through a tunnel, see rpc::LinkCallCompression) unless
// `call_compression` names an algorithm ("identity" for none, "gzip").
// The agent is asked for chunks of 1 MiB
// (an agent that does not know the request sends its 64 KiB chunks). The
// chunks are written on a thread of the call's own while the stream is read;
// `progress` runs on the calling thread as each chunk is handed over.
Error ReceiveFile(const Context& ctx, const std::string& remote_path, const std::string& local_path, bool compressed,
                  const targetagentproto::TargetAgentClient& client, const ReportProgress& progress = nullptr,
                  const std::string& call_compression = "");

}  // namespace lumetra::agent
