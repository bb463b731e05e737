#include "tessan-agent/grpcserver/conversions.h"

#include "google/rpc/error_details.pb.h"
#include "quarv-engine/message/message.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/streams.h"

namespace lumetra::grpcserver {

namespace {

template <typename Req>
Result<process::LaunchCommand> buildLaunchCommand(const Req* req) {
  if (!req) return Error(message::New("agent.api.MISSING_LAUNCH_REQUEST"));
  process::LaunchCommand lc;
  lc.Command.assign(req->command().begin(), req->command().end());
  lc.AsPrivileged = req->as_privileged();
  lc.WorkingDirectory = req->working_directory();
  for (const auto& [k, v] : req->environment()) lc.Environment[k] = v;
  lc.Affinity.assign(req->affinity().begin(), req->affinity().end());
  if (req->has_temporary_directory()) {
    lc.TemporaryDirectory = process::TemporaryDirectory{req->temporary_directory().environment_variable(),
                                                        req->temporary_directory().parent_directory()};
  }
  Error err = process::ValidateLaunchCommand(lc);
  if (!err) return lc;
  if (errors::Is(err, process::ErrMissingExecutable()) || errors::Is(err, process::ErrMissingLaunchCommand())) {
    return Error(message::New("agent.api.MISSING_COMMAND"));
  }
  return Error(message::Wrap("agent.api.INVALID_LAUNCH_REQUEST", err));
}

process::StreamRedirect RedirectFromProto(bool present, const ::StreamRedirect& r) {
  process::StreamRedirect out;
  if (!present) return out;
  out.Mode = static_cast<process::RedirectMode>(static_cast<int>(r.redirect()));
  out.FilePath = r.path();
  return out;
}

}  // namespace

Result<process::StartProcess> StartProcessFromProto(const ::StartProcessRequest* req) {
  if (!req) return Error(message::New("agent.api.MISSING_LAUNCH_REQUEST"));
  auto lc = buildLaunchCommand(req);
  if (!lc.ok()) return lc.error();
  process::StartProcess sp;
  sp.LaunchCommand = *lc;
  sp.Stdout = RedirectFromProto(req->has_stdout(), req->stdout());
  sp.Stderr = RedirectFromProto(req->has_stderr(), req->stderr());
  sp.Stdin = static_cast<int>(req->stdin());
  return sp;
}

Result<process::LaunchCommand> LaunchCommandFromProto(const ::ExecCommandRequest* req) {
  return buildLaunchCommand(req);
}

Result<::ProcessList> ProcessInfoToProto(const std::vector<systeminfo::ProcessInfo>* list) {
  if (!list) {
    return Error(message::Wrap("common.UNKNOWN_ERROR", errors::New("missing ProcessInfo in ProcessInfoToProto")));
  }
  ::ProcessList out;
  for (const auto& p : *list) {
    auto* pi = out.add_processes();
    pi->set_pid(p.Pid);
    // The wire's strings are UTF-8, but a process may have any bytes in its
    // name and command line; one such process must not make the whole list
    // unreadable for the engine.
    pi->set_user(process::ToValidUTF8(p.User));
    pi->set_name(process::ToValidUTF8(p.Name));
    pi->set_command_line(process::ToValidUTF8(p.CmdLine));
  }
  return out;
}

Result<::TargetInfo> TargetInfoToProto(const systeminfo::TargetInfo* info) {
  if (!info) return errors::New("missing TargetInfo");
  ::TargetInfo out;
  out.set_os(info->Platform.OS);
  out.set_os_description(info->OSDescription);
  out.set_arch(info->Platform.Arch);
  out.set_kernel_version(info->KernelVersion);
  out.set_is_root(info->IsRoot);
  auto* topo = out.mutable_cpu_topology();
  topo->set_primarycpuname(info->Topology.PrimaryCPUName);
  for (const auto& c : info->Topology.CPUs) {
    auto* d = topo->add_cpus();
    d->set_corenumber(c.CoreNumber);
    d->set_clusterid(c.ClusterID);
    d->set_midr(c.Midr);
    d->set_name(c.Name);
  }
  for (const auto& c : info->Topology.ClusterInfo) {
    auto* d = topo->add_clusterinfo();
    d->set_clusterid(c.ClusterID);
    d->set_name(c.Name);
  }
  return out;
}

::FileInfo fileInfoToProto(const fsutil::FileInfo& fi) {
  ::FileInfo out;
  out.set_path(fi.Path);
  out.set_is_dir(fi.IsDir);
  out.set_size(fi.Size);
  out.set_mtime(fi.Mtime);
  out.set_atime(fi.Atime);
  out.set_ctime(fi.Ctime);
  out.set_owner(fi.Owner);
  out.set_group(fi.Group);
  out.set_mode(fi.Mode);
  out.set_error(fi.Err ? fi.Err->Text() : "");
  return out;
}

Result<ProofMechanism> PrivilegeProofProtoToMech(const ::PrivilegeProof& proof) {
  switch (proof.mech_case()) {
    case ::PrivilegeProof::kNoPasswdUserns:
      return ProofMechanism::NoPasswdUserns;
    case ::PrivilegeProof::kNoPasswdSudo:
      return ProofMechanism::NoPasswdSudo;
    case ::PrivilegeProof::kSudoPassword:
      return ProofMechanism::SudoPassword;
    case ::PrivilegeProof::kSetuidHelper:
      return ProofMechanism::SetuidHelper;
    case ::PrivilegeProof::kAndroidSu:
      return ProofMechanism::AndroidSu;
    default:
      return Error(message::New("agent.elevate_privileges.PROOF_MECHANISM_UNKNOWN"));
  }
}

Error launchFailureStatus(const Error& err) {
  if (!err) return nullptr;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string text = err->Text();
  if (auto st = std::dynamic_pointer_cast<const rpc::StatusError>(err)) {
    code = st->Code();
    text = st->Message();
  }
  ::google::rpc::ErrorInfo info;
  info.set_domain(kLaunchFailureDomain);
  info.set_reason(kLaunchFailureReason);
  (*info.mutable_metadata())[kFailureReasonKey] = process::FailureReasonForError(err);
  Error out = rpc::NewStatusWithDetails(code, text, {&info});
  return out ? out : err;
}

Error grpcStreamAdapter::Send(const process::StreamChunk& chunk) {
  ::StreamChunk msg;
  msg.set_data(std::string(chunk.Data));
  return stream_.Send(msg);
}

}  // namespace lumetra::grpcserver
