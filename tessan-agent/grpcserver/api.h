#pragma once
// AgentServerAPI: the TargetAgent service of the agent, over its process
// manager, file-system and file-transfer managers, system information, the
// target lock and its log buffer. The same type serves the controller agent
// and the root worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "tessan-agent/filelock/filelock.h"
#include "tessan-agent/filetransfer/filetransfer.h"
#include "tessan-agent/fsutil/fsutil.h"
#include "tessan-agent/grpcserver/interceptors.h"
#include "tessan-agent/grpcserver/logbuffer.h"
#include "tessan-agent/privilege/tokens.h"
#include "tessan-agent/process/supervision/manager.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::grpcserver {

// Privileged operations: elevation into a root worker and the forwarding of
// calls marked privileged to it. An agent without it answers
// ElevatePrivileges with UNIMPLEMENTED and runs every call itself.
class PrivilegeBroker {
 public:
  virtual ~PrivilegeBroker() = default;
  virtual Error ElevatePrivileges(const Context& ctx, const ::ElevatePrivilegesRequest& req,
                                  ::ElevatePrivilegesResponse* resp) = 0;
  // Decides from the call's metadata whether `method` runs in the root
  // worker; when it does, runs `call` with the root worker's client under
  // the caller's token and returns {true, its error}. {false, null}: run the
  // call locally.
  using ForwardedCall = std::function<Error(const targetagentproto::TargetAgentClient& client)>;
  virtual std::pair<bool, Error> Forward(const Context& ctx, const std::string& method,
                                         const ForwardedCall& call) = 0;
  // A forwarded StartProcess succeeded with `pid` in the root worker; a
  // forwarded ReleaseProcessHandles let go of `pids`.
  virtual void ForwardedProcessStarted(int pid) { (void)pid; }
  virtual void ForwardedProcessesReleased(const std::vector<int>& pids) { (void)pids; }
  // Closes the root worker and revokes every token.
  virtual void CleanupRootWorker() = 0;
};

// Whether this process runs with effective user id 0.
using LinuxChecker = privilege::LinuxChecker;

using ShutdownCallback = std::function<void(bool force, std::chrono::steady_clock::duration drain)>;

inline constexpr std::chrono::seconds kShutdownDrain{30};

// StreamLogs calls served at once. A client reads the log on one call per
// connection; each call holds a server thread for as long as it is open, so
// without a bound log streams would take the threads every other call
// needs. One more is refused at once with RESOURCE_EXHAUSTED.
inline constexpr int kMaxLogStreams = 16;

class AgentServerAPI final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
#define LUMETRA_AGENT_DECLARE(Method, Req, Resp) \
  Error Method(const Context& ctx, const Req& req, Resp* resp) override;
  LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_AGENT_DECLARE)
#undef LUMETRA_AGENT_DECLARE
#define LUMETRA_AGENT_DECLARE(Method, Req, Resp) \
  Error Method(const Req& req, targetagentproto::TargetAgent_##Method##Server& stream) override;
  LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_AGENT_DECLARE)
#undef LUMETRA_AGENT_DECLARE
  Error StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) override;
  // Waits in the lock's queue without a thread: any number of waiting calls
  // cost the lock's one thread.
  void StartHoldLock(const targetagentproto::Empty& req, targetagentproto::TargetAgent_HoldLockServer& stream,
                     std::function<void(Error)> done) override;

  // Ends every open StreamLogs and HoldLock call; once. A StreamLogs call
  // still sends the entries queued when it ended, so it may take a moment.
  void Close();
  bool Closed() const { return stopped_.load(); }
  // StreamLogs calls that have not returned yet (refused ones included
  // while they are being refused).
  int OpenLogStreams() const { return logStreams_.load(); }
  // StreamLogs and HoldLock calls that Close would end: those that have not
  // ended yet.
  size_t EndingAtClose() const;
  // Closes the root worker and revokes the privilege tokens, when there are.
  void CleanupRootWorker();

  std::shared_ptr<AdmissionManager> Am;
  ShutdownCallback ShutdownCb;
  // The longest a Shutdown without force waits for calls in progress.
  std::chrono::steady_clock::duration ShutdownWait = kShutdownDrain;
  std::shared_ptr<process::ProcessManager> Pm;
  std::shared_ptr<grpcserver::LogBuffer> LogBuffer;
  std::shared_ptr<fsutil::UnixFSManager> Fm;
  std::shared_ptr<filetransfer::FileTransferManager> Ftm;
  std::shared_ptr<systeminfo::SystemInfo> SystemInfo;
  std::shared_ptr<systeminfo::PrivilegeChecker> Checker;
  std::shared_ptr<filelock::CrossProcessLock> cpl;
  std::shared_ptr<PrivilegeBroker> Privileges;

 private:
  // A context that ends with `ctx` or at Close; its cancel function, run
  // when the call ends, also forgets it.
  std::pair<Context, Context::CancelFunc> UntilClosed(const Context& ctx);

  // The cancel functions of the calls that end at Close, shared with those
  // calls' own cancel functions, which may run after the API has gone.
  struct CloseHooks {
    std::mutex mu;
    bool closed = false;
    uint64_t next = 0;
    std::map<uint64_t, Context::CancelFunc> cancels;
  };

  std::atomic<bool> stopped_{false};
  std::atomic<int> logStreams_{0};
  std::shared_ptr<CloseHooks> closeHooks_ = std::make_shared<CloseHooks>();
};

}  // namespace lumetra::grpcserver
