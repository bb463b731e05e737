#pragma once
// Moving whole files to and from the target over the agent's streaming calls.
//
// RetrieveFile reads a regular file or a character device in chunks of at
// most 64 KiB (or the size the request asks for, up to 1 MiB); anything else
// (a FIFO, a socket, a block device) is refused before it could block. A
// character device that has nothing to read (a terminal, a pty) is waited on
// until it has, or until the call is cancelled, passes its deadline or is
// ended by the server's stop: no read holds the call's thread beyond the
// call. StoreFile never writes the destination in place: the
// content goes to a private temporary file beside the name the caller gave,
// which replaces that name only once the client has ended its stream, so a
// failed, cancelled or interrupted transfer leaves the destination exactly as
// it was. A symbolic link at the destination is replaced, never written
// through; appending to one is refused.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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

// The check every file call makes on a path it is given: a path with a NUL
// byte in it would reach the system cut short at that byte and name another
// file, so it is refused (INVALID_ARGUMENT), never shortened.
Error RefuseNul(const std::string& path);

// ---- temporary files a killed agent left behind
//
// StoreFile's temporary file outlives the call only when the process dies
// during it. While a record is kept, the name of every temporary file goes
// into it before the file is made; the record file exists only while some
// call holds a temporary file. An agent that starts later removes what the
// record of a dead agent still names.

// Keeps the process's record at `record_path` (made 0600 when a StoreFile
// call first needs it). Without a record nothing is noted.
void RecordTemporariesIn(const std::string& record_path);
// Ends the record; a record file that still names a temporary file held by
// a call stays for the next agent.
void StopRecordingTemporaries();
// Removes every file the record at `record_path` names that is still one of
// StoreFile's temporary files: the name it was given, a regular file (not a
// link) owned by this process's user and last modified before `before`.
// Then removes the record. A record that is not a private file of this user
// is left alone, with an error. Files removed are added to `removed` when
// given.
Error RemoveRecordedTemporaries(const std::string& record_path, std::chrono::system_clock::time_point before,
                                std::vector<std::string>* removed = nullptr);

}  // namespace lumetra::filetransfer
