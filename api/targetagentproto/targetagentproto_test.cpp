// The TargetAgent schema as the descriptor pool holds it, and its encoding:
// the wire contract between the engine and every agent.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "api/healthproto/health.pb.h"
#include "api/targetagentproto/targetagent_service.h"
#include "api/tetherproto/tether.pb.h"

namespace lumetra::targetagentproto {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

TEST(TargetAgentSchema, FileMessagesAndEnums) {
  RegisterSchemas();
  const auto* f = DescriptorPool::generated_pool()->FindFileByName(kSchemaFile);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "");
  EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(f->dependency(1)->name(), "google/protobuf/struct.proto");
  const std::vector<std::string> want = {
      "LockGranted", "GetVersionResponse", "ShutdownRequest", "ElevatePrivilegesRequest",
      "ElevatePrivilegesResponse", "TemporaryDirectory", "StartProcessRequest", "ReleaseProcessHandlesRequest",
      "StartProcessResponse", "WaitProcessRequest", "WaitProcessResponse", "ExecCommandRequest", "CommandResult",
      "KillProcessRequest", "InterruptProcessRequest", "FileRequest", "FileContent", "OpenFileRequest",
      "StoreRequest", "TempDir", "MkdirRequest", "RmRequest", "MakeWritableRequest", "ChownRequest",
      "ListFilesRequest", "FileInfo", "FileInfos", "ListFilesResponse", "CPUDescription", "ClusterDescription",
      "CPUTopology", "TargetInfo", "ProcessList", "ProcessInfo", "AndroidActivity", "AndroidPackage",
      "AndroidPackageList", "AffinityRequest", "StreamRedirect", "ProcessStreamRequest", "StreamChunk",
      "StdinChunk", "LogEntry", "GetPrivilegeInfoResponse", "PrivilegeProofToken", "SudoPassword",
      "PrivilegeProof"};
  ASSERT_EQ(want.size(), 47u);
  ASSERT_EQ(f->message_type_count(), 47);
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(f->message_type(i)->full_name(), want[static_cast<size_t>(i)]) << i;
  }
  ASSERT_EQ(f->enum_type_count(), 1);
  const auto* stdin_mode = f->enum_type(0);
  EXPECT_EQ(stdin_mode->full_name(), "StdinMode");
  EXPECT_EQ(stdin_mode->FindValueByNumber(0)->name(), "NONE");
  EXPECT_EQ(stdin_mode->FindValueByNumber(1)->name(), "BUFFER");
  const auto* mode = StreamRedirect::descriptor()->FindEnumTypeByName("Mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->full_name(), "StreamRedirect.Mode");
  ASSERT_EQ(mode->value_count(), 4);
  for (auto [n, name] : std::vector<std::pair<int, std::string>>{{0, "NONE"}, {1, "FILE"}, {2, "STREAM"}, {3, "BOTH"}})
    EXPECT_EQ(mode->FindValueByNumber(n)->name(), name);
}

TEST(TargetAgentSchema, ServiceMethodsKindsAndPaths) {
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> order = {
      "GetVersion", "Shutdown", "ElevatePrivileges", "GetPrivilegeInfo", "StartProcess", "ReleaseProcessHandles",
      "ExecCommand", "KillProcess", "InterruptProcess", "WaitProcess", "RetrieveFile", "StoreFile",
      "CreateTempDir", "Mkdir", "Rm", "MakeWritable", "Chown", "ListFiles", "GetTargetInfo", "ListProcesses",
      "ListAndroidPackages", "SetAffinity", "StreamStdout", "StreamStderr", "WriteToStdin", "StreamLogs",
      "HoldLock"};
  const std::set<std::string> server_streams = {"RetrieveFile", "StreamStdout", "StreamStderr", "StreamLogs",
                                                "HoldLock"};
  ASSERT_EQ(s->method_count(), 27);
  int unary = 0, server = 0, client = 0;
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    EXPECT_EQ(m->name(), order[static_cast<size_t>(i)]);
    EXPECT_EQ(FullMethod(m->name()), "/TargetAgent/" + m->name());
    EXPECT_FALSE(m->client_streaming() && m->server_streaming()) << m->name();
    if (m->client_streaming()) {
      ++client;
      EXPECT_EQ(m->name(), "StoreFile");
    } else if (m->server_streaming()) {
      ++server;
      EXPECT_TRUE(server_streams.count(m->name())) << m->name();
    } else {
      ++unary;
    }
  }
  EXPECT_EQ(unary, 21);
  EXPECT_EQ(server, 5);
  EXPECT_EQ(client, 1);
  EXPECT_EQ(std::string(::TargetAgent::service_full_name()), "TargetAgent");
}

TEST(TargetAgentSchema, TheThreeSchemasAreInTheProcessPool) {
  RegisterSchemas();
  RegisterSchemas();
  const auto* pool = DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindFileByName("targetagentproto/targetagent.proto"), nullptr);
  EXPECT_NE(pool->FindFileByName("tetherproto/tether.proto"), nullptr);
  EXPECT_NE(pool->FindFileByName("healthproto/health.proto"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("TargetInfo"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("grpc.health.v1.HealthCheckResponse"), nullptr);
  const auto* hold = pool->FindMethodByName("tether.Tether.Hold");
  ASSERT_NE(hold, nullptr);
  EXPECT_TRUE(hold->client_streaming());
  EXPECT_TRUE(hold->server_streaming());
  const auto* health = pool->FindServiceByName("grpc.health.v1.Health");
  ASSERT_NE(health, nullptr);
  ASSERT_EQ(health->method_count(), 1);
  EXPECT_EQ(health->method(0)->name(), "Check");
}

TEST(TargetAgentEncoding, GoldenBytes) {
  ReleaseProcessHandlesRequest release;
  release.add_pids(3);
  release.add_pids(7);
  EXPECT_EQ(Hex(release.SerializeAsString()), "0a 02 03 07");

  ShutdownRequest unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  ShutdownRequest set_false;
  set_false.set_force(false);
  EXPECT_EQ(Hex(set_false.SerializeAsString()), "08 00");
  ShutdownRequest back;
  ASSERT_TRUE(back.ParseFromString(set_false.SerializeAsString()));
  EXPECT_TRUE(back.has_force());
  EXPECT_FALSE(back.force());
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_force());

  // Plain fields with their default value are not sent.
  StartProcessRequest empty;
  empty.set_as_privileged(false);
  empty.set_working_directory("");
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_FALSE(empty.has_stdout());
  EXPECT_EQ(empty.stdout().redirect(), StreamRedirect::NONE);

  AndroidPackage pkg;
  EXPECT_FALSE(pkg.has_debuggable());
  pkg.set_debuggable(false);
  EXPECT_TRUE(pkg.has_debuggable());

  PrivilegeProof proof;
  proof.set_no_passwd_sudo(false);
  EXPECT_EQ(proof.mech_case(), PrivilegeProof::kNoPasswdSudo);
  EXPECT_EQ(Hex(proof.SerializeAsString()), "10 00");
}

TEST(TargetAgentEncoding, TemporaryDirectoryNumbersAndDistinctEntryTypes) {
  const auto* exec_tmp = ExecCommandRequest::descriptor()->FindFieldByName("temporary_directory");
  const auto* start_tmp = StartProcessRequest::descriptor()->FindFieldByName("temporary_directory");
  ASSERT_TRUE(exec_tmp && start_tmp);
  EXPECT_EQ(exec_tmp->number(), 6);
  EXPECT_EQ(start_tmp->number(), 9);
  // Declared first in ExecCommandRequest.
  EXPECT_EQ(ExecCommandRequest::descriptor()->field(0)->name(), "temporary_directory");

  const auto* exec_env = ExecCommandRequest::descriptor()->FindFieldByName("environment");
  const auto* start_env = StartProcessRequest::descriptor()->FindFieldByName("environment");
  ASSERT_TRUE(exec_env->is_map() && start_env->is_map());
  EXPECT_NE(exec_env->message_type(), start_env->message_type());
  EXPECT_EQ(exec_env->message_type()->full_name(), "ExecCommandRequest.EnvironmentEntry");
  EXPECT_EQ(start_env->message_type()->full_name(), "StartProcessRequest.EnvironmentEntry");

  ExecCommandRequest exec;
  exec.mutable_temporary_directory()->set_environment_variable("W");
  EXPECT_EQ(Hex(exec.SerializeAsString()), "32 03 0a 01 57");
  StartProcessRequest start;
  start.mutable_temporary_directory()->set_environment_variable("W");
  EXPECT_EQ(Hex(start.SerializeAsString()), "4a 03 0a 01 57");
}

TEST(TargetAgentEncoding, JsonNames) {
  struct Case {
    const google::protobuf::Descriptor* message;
    std::string field;
    std::string json;
  };
  const std::vector<Case> cases = {
      {StartProcessRequest::descriptor(), "as_privileged", "asPrivileged"},
      {StartProcessRequest::descriptor(), "working_directory", "workingDirectory"},
      {StartProcessRequest::descriptor(), "temporary_directory", "temporaryDirectory"},
      {CPUTopology::descriptor(), "CPUs", "CPUs"},
      {CPUTopology::descriptor(), "ClusterInfo", "ClusterInfo"},
      {CPUTopology::descriptor(), "primaryCPUName", "primaryCPUName"},
      {GetPrivilegeInfoResponse::descriptor(), "HasAdmin", "HasAdmin"},
      {FileInfos::descriptor(), "fileInfos", "fileInfos"},
      {WaitProcessResponse::descriptor(), "cleanup_failure_reason", "cleanupFailureReason"},
      {PrivilegeProof::descriptor(), "no_passwd_sudo", "noPasswdSudo"},
  };
  for (const auto& c : cases) {
    const auto* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.message->name() << "." << c.field;
  }

  CPUTopology topo;
  topo.add_cpus()->set_corenumber(2);
  topo.add_clusterinfo()->set_name("Cluster 0");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(topo, &json).ok());
  EXPECT_EQ(json, R"({"CPUs":[{"coreNumber":2}],"ClusterInfo":[{"name":"Cluster 0"}]})");
  CPUTopology parsed;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &parsed).ok());
  EXPECT_EQ(parsed.cpus(0).corenumber(), 2u);
}

TEST(TargetAgentEncoding, UnnamedEnumNumbersAreKept) {
  std::string wire = "\x08\x07";  // redirect = 7
  StreamRedirect r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(r.redirect()), 7);
  EXPECT_EQ(r.SerializeAsString(), wire);
  EXPECT_EQ(r.ShortDebugString(), "redirect: 7");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(r, &json).ok());
  EXPECT_EQ(json, R"({"redirect":7})");
}

TEST(TargetAgentEncoding, CommandResultTextMustBeUtf8) {
  CommandResult ok;
  ok.set_stdout("hi\n");
  CommandResult back;
  ASSERT_TRUE(back.ParseFromString(ok.SerializeAsString()));
  EXPECT_EQ(back.stdout(), "hi\n");
  // stdout = "\xff\xfe": a text field that is not UTF-8 is refused.
  EXPECT_FALSE(back.ParseFromString(std::string("\x12\x02\xff\xfe", 4)));
}

}  // namespace
}  // namespace lumetra::targetagentproto
