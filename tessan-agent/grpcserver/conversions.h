#pragma once
// Between the agent's managers and the TargetAgent messages: launch requests
// to validated launch commands, manager results to messages, the privilege
// proof's mechanism, the chunk sender over a server stream, and the
// launch-failure detail of a failed process start.

#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/errors/errors.h"
#include "tessan-agent/fsutil/fsutil.h"
#include "tessan-agent/privilege/rootworker.h"
#include "tessan-agent/process/supervision/manager.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::grpcserver {

using ProofMechanism = privilege::ProofMechanism;

inline constexpr const char* kLaunchFailureDomain = "quarv.execution";
inline constexpr const char* kLaunchFailureReason = "LAUNCH_FAILURE";
inline constexpr const char* kFailureReasonKey = "failureReason";

Result<process::StartProcess> StartProcessFromProto(const ::StartProcessRequest* req);
Result<process::LaunchCommand> LaunchCommandFromProto(const ::ExecCommandRequest* req);
Result<::ProcessList> ProcessInfoToProto(const std::vector<systeminfo::ProcessInfo>* list);
Result<::TargetInfo> TargetInfoToProto(const systeminfo::TargetInfo* info);
::FileInfo fileInfoToProto(const fsutil::FileInfo& fi);
Result<ProofMechanism> PrivilegeProofProtoToMech(const ::PrivilegeProof& proof);
// Null for null; otherwise the error's status (UNKNOWN with its text when it
// is none) with one google.rpc.ErrorInfo {quarv.execution, LAUNCH_FAILURE,
// failureReason = the reason word}.
Error launchFailureStatus(const Error& err);

// The process manager's chunk sender over a StreamStdout/StreamStderr stream.
class grpcStreamAdapter final : public process::StreamChunkSender {
 public:
  explicit grpcStreamAdapter(rpc::ServerWriter<::StreamChunk>& stream) : stream_(stream) {}
  lumetra::Context Context() override { return stream_.context(); }
  Error Send(const process::StreamChunk& chunk) override;

 private:
  rpc::ServerWriter<::StreamChunk>& stream_;
};

}  // namespace lumetra::grpcserver
