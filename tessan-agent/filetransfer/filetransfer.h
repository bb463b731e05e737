#pragma once
// Moving whole files to and from the target over the agent's streaming calls.
//
// RetrieveFile reads a regular file or a character device in chunks of at
// most 64 KiB (or the size the request asks for, up to 1 MiB); anything else (a FIFO, a socket, a block device) is refused
// before it could block. StoreFile never writes the destination in place: the
// content goes to a private temporary file beside the name the caller gave,
// which replaces that name only once the client has ended its stream, so a
// failed, cancelled or interrupted transfer leaves the destination exactly as
// it was. A symbolic link at the destination is replaced, never written
// through; appending to one is refused.

#include <cstddef>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::filetransfer {

// Size of the chunks RetrieveFile sends (the last one may be shorter) unless
// the request asks for another size.
inline constexpr std::size_t kChunkSize = 65536;
// The largest chunk a request may ask for; larger requests get this size.
inline constexpr std::size_t kMaxChunkSize = 1 << 20;

class FileTransferManager {
 public:
  virtual ~FileTransferManager() = default;
  virtual Error RetrieveFile(const ::FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) = 0;
  virtual Error StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) = 0;
};

// Works on the host's file system. Holds no per-call state; the set of
// destinations being written is shared by all instances of the process.
class CommonFileTransferManager final : public FileTransferManager {
 public:
  Error RetrieveFile(const ::FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) override;
  Error StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) override;
};

}  // namespace lumetra::filetransfer
