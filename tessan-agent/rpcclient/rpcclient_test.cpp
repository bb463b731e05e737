#include "tessan-agent/rpcclient/rpcclient.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quarv-engine/util/fd/rename.h"

namespace lumetra::rpcclient {
namespace {

TEST(RPCRegistry, HoldsTheSupportedMethodsOnly) {
  RPCRegistry r = getRPCHandlers();
  EXPECT_EQ(r.size(), 22u);
  for (const char* name : {"GetPrivilegeInfo", "ListAndroidPackages", "SetAffinity", "StreamLogs", "HoldLock",
                           "getVersion"}) {
    auto h = NewRPCHandler(r, name);
    ASSERT_FALSE(h.ok()) << name;
    EXPECT_EQ(h.error()->Text(), std::string("unsupported request: ") + name);
  }
  EXPECT_TRUE(NewRPCHandler(r, "GetVersion").ok());
}

TEST(PlainJSON, KeysMatchWithoutCaseAndUnknownKeysFail) {
  ::KillProcessRequest kill;
  ASSERT_EQ(DecodePlainJSON(R"({"PID": 42})", &kill), nullptr);
  EXPECT_EQ(kill.pid(), 42);
  Error unknown = DecodePlainJSON(R"({"foo": 1})", &kill);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Text(), "json: unknown field \"foo\"");
  EXPECT_NE(DecodePlainJSON("", &kill), nullptr);
  EXPECT_NE(DecodePlainJSON("not json", &kill), nullptr);

  ::StartProcessRequest start;
  ASSERT_EQ(DecodePlainJSON(R"({"command": ["ls", "-l"], "Environment": {"A": "b"}, "stdout": {"redirect": 2,
      "PATH": "/tmp/o"}, "stdin": 1, "temporary_directory": {"environment_variable": "T"}})",
                            &start),
            nullptr);
  EXPECT_EQ(start.command_size(), 2);
  EXPECT_EQ(start.environment().at("A"), "b");
  EXPECT_EQ(start.stdout().redirect(), ::StreamRedirect::STREAM);
  EXPECT_EQ(start.stdout().path(), "/tmp/o");
  EXPECT_EQ(start.stdin(), ::BUFFER);
  EXPECT_EQ(start.temporary_directory().environment_variable(), "T");

  ::StdinChunk in;
  ASSERT_EQ(DecodePlainJSON(R"({"pid": 1, "data": "aGk="})", &in), nullptr);
  EXPECT_EQ(in.data(), "hi");
}

// The arguments are read whole and with bounded nesting: text after a NUL is
// not dropped (a NUL is refused), and a value nested 100,000 deep is refused
// before it is copied by recursion. Each reader of arguments is tried: the
// plain messages' and the file transfers'.
TEST(PlainJSON, ANulOrDeepNestingIsRefused) {
  using namespace std::string_literals;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a":)";
    return s + "1" + std::string(100000, '}');
  }();
  struct Case {
    const char* name;
    std::string args, want;
  } cases[] = {
      {"a NUL after the arguments", "{\"pid\": 42}\0{\"pid\": 7}"s, "a NUL byte at byte 12 of 22"},
      {"a NUL inside a name", "{\"pi\0d\": 42}"s, "a NUL byte at byte 5 of 12"},
      {"a deep list", R"({"pid": )" + deep + "}", "JSON nesting deeper than 512 levels"},
      {"a deep object", R"({"pid": )" + deep_object + "}", "JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::KillProcessRequest kill;
    Error err = DecodePlainJSON(c.args, &kill);
    if (err == nullptr) {
      ADD_FAILURE() << "accepted, pid " << kill.pid();
      continue;
    }
    EXPECT_NE(err->Text().find("invalid JSON: " + c.want), std::string::npos) << err->Text();
    EXPECT_EQ(kill.pid(), 0);
  }

  // The file transfers' arguments, through their handlers on a channel to
  // nowhere: the arguments are refused before any call or local file.
  auto conn = std::make_shared<const rpc::ClientConn>(
      grpc::CreateChannel("localhost:1", grpc::InsecureChannelCredentials()));
  targetagentproto::TargetAgentClient client(conn);
  RPCRegistry r = getRPCHandlers();
  char tmpl[] = "/tmp/lumetra-rpcclient-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string paths = R"({"local_path": ")" + dir + R"(/new", "remote_path": "/etc/hostname"})";
  struct FileCase {
    const char* method;
    std::string args, want;
  } file_cases[] = {
      {"RetrieveFile", paths + "\0{\"append\": true}"s,
       "failed to decode RetrieveFile args: invalid JSON: a NUL byte at byte " + std::to_string(paths.size() + 1)},
      {"StoreFile", paths + "\0"s, "failed to decode StoreFile args: invalid JSON: a NUL byte"},
      {"RetrieveFile", R"({"local_path": )" + deep + "}",
       "failed to decode RetrieveFile args: invalid JSON: JSON nesting deeper than 512 levels"},
      {"StoreFile", R"({"remote_path": )" + deep_object + "}",
       "failed to decode StoreFile args: invalid JSON: JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : file_cases) {
    SCOPED_TRACE(c.want);
    auto h = NewRPCHandler(r, c.method);
    ASSERT_TRUE(h.ok());
    auto out = h->Invoke(Context::Background(), client, c.args);
    if (out.ok()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(out.error()->Text().rfind(c.want, 0), 0u) << out.error()->Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a refused retrieval left a file behind";
  std::filesystem::remove_all(dir);
}

TEST(FormatResponse, PrintsDefaultsIndentedByTwo) {
  ::WaitProcessResponse w;
  auto text = formatResponse(w);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"exitCode\": 0,\n  \"cleanupFailureReason\": \"\"\n}");
}

TEST(Handlers, ArgumentErrorsComeBeforeAnyCall) {
  // A client on a channel to nowhere: none of these cases may reach it.
  auto conn = std::make_shared<const rpc::ClientConn>(
      grpc::CreateChannel("localhost:1", grpc::InsecureChannelCredentials()));
  targetagentproto::TargetAgentClient client(conn);
  RPCRegistry r = getRPCHandlers();
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"GetVersion", " {}", "GetVersion does not accept arguments"},
      {"GetVersion", "", "GetVersion does not accept arguments"},
      {"KillProcess", R"({"foo":1})", "failed to decode KillProcess args: json: unknown field \"foo\""},
      {"ElevatePrivileges", "{ }", "privilege proof is required"},
      {"ElevatePrivileges", R"({"proof": null})", "privilege proof is required"},
  };
  for (const auto& c : cases) {
    auto h = NewRPCHandler(r, c.method);
    ASSERT_TRUE(h.ok());
    auto out = h->Invoke(Context::Background(), client, c.args);
    ASSERT_FALSE(out.ok()) << c.method << " " << c.args;
    EXPECT_EQ(out.error()->Text(), c.want);
  }
  char tmpl[] = "/tmp/lumetra-rpcclient-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/exists") << "keep";
  auto h = NewRPCHandler(r, "RetrieveFile");
  auto out = h->Invoke(Context::Background(), client,
                       R"({"local_path": ")" + dir + R"(/exists", "remote_path": "/etc/hostname"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error()->Text(), "local file already exists: " + dir + "/exists");
  std::ifstream in(dir + "/exists");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(dir);
}

// A retrieval that fails leaves nothing at the destination, neither the
// file nor its temporary file: running the command again is not refused.
TEST(Handlers, FailedRetrievalLeavesNothingBehind) {
  // An address without a name to look up: the call fails at the connection.
  auto conn = std::make_shared<const rpc::ClientConn>(
      grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials()));
  targetagentproto::TargetAgentClient client(conn);
  auto h = NewRPCHandler(getRPCHandlers(), "RetrieveFile");
  ASSERT_TRUE(h.ok());
  char tmpl[] = "/tmp/lumetra-rpcclient-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  for (int run = 0; run < 2; ++run) {
    auto out = h->Invoke(ctx, client, R"({"local_path": ")" + dir + R"(/new", "remote_path": "/etc/hostname"})");
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error()->Text().find("failed"), std::string::npos) << out.error()->Text();
    EXPECT_EQ(out.error()->Text().find("already exists"), std::string::npos) << out.error()->Text();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  auto missing = h->Invoke(ctx, client, R"({"local_path": ")" + dir + R"(/no/new", "remote_path": "/etc/hostname"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->Text(), "failed to create local file: open " + dir + "/no/new: no such file or directory");
  cancel();
  std::filesystem::remove_all(dir);
}

// A retrieval killed mid-transfer leaves its temporary file; the next
// retrieval into that folder removes it, and leaves alone the temporary of
// a writer that still runs.
TEST(Handlers, NextRetrievalSweepsAKilledOnesTemporary) {
  auto conn = std::make_shared<const rpc::ClientConn>(
      grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials()));
  targetagentproto::TargetAgentClient client(conn);
  auto h = NewRPCHandler(getRPCHandlers(), "RetrieveFile");
  ASSERT_TRUE(h.ok());
  char tmpl[] = "/tmp/lumetra-rpcclient-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string killed = util::TempNameFor("new", dead, 7);
  const std::string running = util::TempNameFor("new", ::getpid(), 8);
  std::ofstream(dir + "/" + killed) << "half";
  std::ofstream(dir + "/" + running) << "being written";
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto out = h->Invoke(ctx, client, R"({"local_path": ")" + dir + R"(/new", "remote_path": "/etc/hostname"})");
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + killed));
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + running));
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  cancel();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumetra::rpcclient
