#include "quarv-cli/service/target/target.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---------------------------------------------------------------- names

// Stored targets held in memory.
class MemoryTargets final : public TargetManagerService {
 public:
  explicit MemoryTargets(std::set<std::string> names = {}, Error read_error = nullptr)
      : names_(std::move(names)), read_error_(std::move(read_error)) {}

  Result<TargetConfig> ReadTargetConfig() override {
    ++reads;
    if (read_error_) return read_error_;
    TargetConfig c;
    c.SchemaVersion = "1.0.0";
    for (const auto& n : names_) c.Targets[n] = std::make_shared<LocalTarget>();
    return c;
  }
  Error AddTarget(const std::string& name, const TargetPtr&) override {
    names_.insert(name);
    return nullptr;
  }
  Result<TargetPtr> GetDefaultTarget() override { return errors::New("no default"); }
  Result<std::string> GetDefaultTargetName() override { return std::string(); }
  Result<TargetPtr> GetTarget(const std::string&) override { return errors::New("not found"); }
  Error RemoveAllTargets() override {
    names_.clear();
    return nullptr;
  }
  Error RemoveTarget(const std::string& name) override {
    names_.erase(name);
    return nullptr;
  }
  Error SetDefaultTarget(const std::string&) override { return nullptr; }
  Result<bool> UpdateAndroidTargetLastKnownADBAddress(const std::string&, const std::string&,
                                                      const std::string&) override {
    return false;
  }
  Error UpdateTarget(const std::string&, UpdateTargetFields&) override { return nullptr; }

  int reads = 0;

 private:
  std::set<std::string> names_;
  Error read_error_;
};

// A random source that replays fixed answers and records the bounds asked.
struct Script {
  Script() = default;
  explicit Script(std::initializer_list<int> a) : answers(a) {}
  std::deque<int> answers;
  std::vector<int> bounds;
  RandomIntn Fn() {
    return [this](int n) {
      bounds.push_back(n);
      if (answers.empty()) ADD_FAILURE() << "random source asked too often";
      int v = answers.empty() ? 0 : answers.front();
      if (!answers.empty()) answers.pop_front();
      return v;
    };
  }
};

std::set<std::string> AllPlainNames() {
  std::set<std::string> names;
  for (const auto& c : ColourWords())
    for (const auto& b : BeeWords()) names.insert(c + b);
  return names;
}

TEST(CliTargetNames, EveryColourAndBeeCombinationCanBeGenerated) {
  std::set<std::string> seen;
  for (int c = 0; c < 8; ++c) {
    for (int b = 0; b < 8; ++b) {
      Script s{c, b};
      seen.insert(generateTargetName(s.Fn()));
      EXPECT_THAT(s.bounds, ElementsAre(8, 8));
    }
  }
  EXPECT_EQ(seen, AllPlainNames());
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(seen.count("RedHoney"));
  EXPECT_TRUE(seen.count("MagentaLeafcutter"));
}

TEST(CliTargetNames, FirstGeneratedNameWhenFree) {
  MemoryTargets targets({"PurpleMason7", "work-board"});
  Script s{4, 5};
  auto name = GenerateUniqueTargetName(targets, s.Fn());
  ASSERT_TRUE(name.ok()) << errors::TextOf(name.error());
  EXPECT_EQ(*name, "PurpleMason");
  EXPECT_EQ(targets.reads, 1);
}

TEST(CliTargetNames, NumberedNameWhenAllPlainNamesAreTaken) {
  MemoryTargets targets(AllPlainNames());
  Script s{0, 0, 417};
  auto name = GenerateUniqueTargetName(targets, s.Fn());
  ASSERT_TRUE(name.ok()) << errors::TextOf(name.error());
  EXPECT_EQ(*name, "RedHoney417");
  EXPECT_THAT(s.bounds, ElementsAre(8, 8, 999));  // suffixes 0 to 998
}

TEST(CliTargetNames, TenthCandidateIsTheLastTried) {
  std::set<std::string> taken = {"CyanMining"};
  for (int i = 1; i <= 8; ++i) taken.insert("CyanMining" + std::to_string(i));
  {
    MemoryTargets targets(taken);
    Script s{6, 6, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    auto name = GenerateUniqueTargetName(targets, s.Fn());
    ASSERT_TRUE(name.ok()) << errors::TextOf(name.error());
    EXPECT_EQ(*name, "CyanMining0");  // the base name stays the same throughout
  }
  taken.insert("CyanMining0");
  {
    MemoryTargets targets(taken);
    Script s{6, 6, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    auto name = GenerateUniqueTargetName(targets, s.Fn());
    ASSERT_FALSE(name.ok());
    auto m = message::IsMessage(name.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "cli.cmd.target.add.GENERATE_NAME_FAILED");
    EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"numAttempts", "10"}}));
    EXPECT_EQ(s.bounds.size(), 11u);  // two words and nine numbers
    EXPECT_TRUE(s.answers.empty());
    auto [entry, lookup_err] = message::LookupMessage(name.error());
    EXPECT_EQ(lookup_err, nullptr);
    EXPECT_THAT(entry.Explanation, ::testing::HasSubstr("10 times"));
  }
}

TEST(CliTargetNames, ReadFailureIsReturned) {
  Error broken = message::WithMetadata(message::New("engine.target.config.READ_FAILURE"), {{"path", "/t.json"}});
  MemoryTargets targets({}, broken);
  Script s;
  auto name = GenerateUniqueTargetName(targets, s.Fn());
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error(), broken);
  EXPECT_TRUE(s.bounds.empty());
}

TEST(CliTargetNames, ProcessRandomSourceGivesWellFormedFreeNames) {
  MemoryTargets targets(AllPlainNames());
  const std::regex form("(Red|Blue|Green|Yellow|Purple|Orange|Cyan|Magenta)"
                        "(Honey|Bumble|Carpenter|Leafcutter|Sweat|Mason|Mining|Orchid)(0|[1-9][0-9]{0,2})");
  for (int i = 0; i < 50; ++i) {
    auto name = GenerateUniqueTargetName(targets);
    ASSERT_TRUE(name.ok()) << errors::TextOf(name.error());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*name, m, form)) << *name;
    EXPECT_LE(std::stoi(m[3]), 998);
    EXPECT_FALSE(AllPlainNames().count(*name));
  }
}

// ---------------------------------------------------------------- daemon calls

// The two methods the helpers call, answering as each test sets.
class FakeDaemon final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::function<Error(const Context&, const quarv::TargetTestRequest&, quarv::TargetTestResponse*)> test;
  std::function<Error(const Context&, const quarv::TargetInfoRequest&, quarv::TargetInfoResponse*)> info;

  Error TargetTest(const Context& ctx, const quarv::TargetTestRequest& req, quarv::TargetTestResponse* resp) override {
    return test(ctx, req, resp);
  }
  Error TargetInfoCollector(const Context& ctx, const quarv::TargetInfoRequest& req,
                            quarv::TargetInfoResponse* resp) override {
    return info(ctx, req, resp);
  }
};

// A real server on loopback with the error conversion of the daemon, and a
// client that rebuilds catalogue messages as the command line's does.
struct Loopback {
  std::shared_ptr<FakeDaemon> impl = std::make_shared<FakeDaemon>();
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  Loopback() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = quarvproto::RegisterQuarvServer(
        b, impl, rpc::ServerOptions{{message::ErrorHandlingServerInterceptor}, {}});
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + 2s); }

  quarvproto::QuarvClient Client() const {
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        channel, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  }
};

quarv::Target SSHTarget() {
  quarv::Target t;
  auto* h = t.mutable_ssh_config()->add_hosts();
  h->set_host("board.lab");
  h->set_port(22);
  h->set_username("root");
  t.mutable_ssh_config()->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING);
  return t;
}

bool SameProto(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

TEST(CliTargetTester, ReachableTargetReportsOK) {
  Loopback lb;
  quarv::Target received;
  lb.impl->test = [&](const Context&, const quarv::TargetTestRequest& req, quarv::TargetTestResponse* resp) {
    received = req.target();
    resp->mutable_connection()->set_status(quarv::CONNECTION_STATUS_OK);
    return Error();
  };
  auto r = ConcreteTargetTester().TestTarget(Context::Background(), lb.Client(), SSHTarget());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Connection.ConnectionStatus, quarv::CONNECTION_STATUS_OK);
  EXPECT_EQ(r->Connection.Error, nullptr);
  EXPECT_TRUE(SameProto(received, SSHTarget()));
}

TEST(CliTargetTester, FailedConnectionIsAResponseNotACallFailure) {
  Loopback lb;
  Error why = message::WithCause(
      message::WithMetadata(message::New("engine.conductor.ssh.PASSWORD_INCORRECT"),
                            {{"host", "board.lab"}, {"jumpIndex", "0"}, {"maxAttempts", "3"}}),
      errors::New("ssh: handshake failed"));
  lb.impl->test = [&](const Context&, const quarv::TargetTestRequest&, quarv::TargetTestResponse* resp) {
    resp->mutable_connection()->set_status(quarv::CONNECTION_STATUS_ERROR);
    *resp->mutable_connection()->mutable_error() = *message::BuildErrorChain(why);
    return Error();
  };
  auto r = ConcreteTargetTester().TestTarget(Context::Background(), lb.Client(), SSHTarget());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Connection.ConnectionStatus, quarv::CONNECTION_STATUS_ERROR);
  ASSERT_NE(r->Connection.Error, nullptr);
  auto m = message::IsMessage(r->Connection.Error);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.PASSWORD_INCORRECT");
  EXPECT_EQ(m->GetMetadata().at("host"), "board.lab");
  EXPECT_EQ(r->Connection.Error->Text(), why->Text());
}

TEST(CliTargetTester, CallFailuresAreReturned) {
  Loopback lb;
  lb.impl->test = [](const Context&, const quarv::TargetTestRequest&, quarv::TargetTestResponse*) {
    return Error(message::Wrap("common.UNKNOWN_ERROR", errors::New("missing target protobuf")));
  };
  auto r = ConcreteTargetTester().TestTarget(Context::Background(), lb.Client(), quarv::Target());
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_TRUE(m) << errors::TextOf(r.error());
  EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
}

TEST(CliTargetTester, CallRunsUnderTheCallersContext) {
  Loopback lb;
  lb.impl->test = [](const Context& ctx, const quarv::TargetTestRequest&, quarv::TargetTestResponse*) {
    ctx.Wait();  // a target that never answers; ends with the call
    return ctx.Err();
  };
  // Ends by its own deadline: nothing else would end it.
  Context ctx = Context::WithTimeout(Context::Background(), 200ms).first;
  auto r = ConcreteTargetTester().TestTarget(ctx, lb.Client(), SSHTarget());
  ASSERT_FALSE(r.ok());
  auto status = rpc::StatusOf(r.error());
  ASSERT_TRUE(status) << errors::TextOf(r.error());
  EXPECT_EQ(status->Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST(CliTargetInfoCollector, PassesNamesAndReturnsTheDaemonsAnswer) {
  Loopback lb;
  std::vector<std::string> asked;
  bool had_deadline = true;
  lb.impl->info = [&](const Context& ctx, const quarv::TargetInfoRequest& req, quarv::TargetInfoResponse* resp) {
    asked.assign(req.collectors().begin(), req.collectors().end());
    had_deadline = ctx.Deadline().has_value();
    EXPECT_TRUE(SameProto(req.target(), SSHTarget()));
    for (const auto& name : req.collectors()) {
      if (name != "cr-collect-target-info") continue;  // the daemon skips what it does not know
      auto& info = (*resp->mutable_info())[name];
      info.mutable_system()->mutable_os()->set_kernelversion("6.1.0");
    }
    return Error();
  };
  auto r = ConcreteTargetInfoCollector().CollectTargetInfo(lb.Client(), SSHTarget(),
                                                           {"cr-collect-target-info", "no-such-collector"});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_THAT(asked, ElementsAre("cr-collect-target-info", "no-such-collector"));
  EXPECT_FALSE(had_deadline);
  ASSERT_EQ(r->info_size(), 1);
  EXPECT_EQ(r->info().at("cr-collect-target-info").system().os().kernelversion(), "6.1.0");

  r = ConcreteTargetInfoCollector().CollectTargetInfo(lb.Client(), SSHTarget(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r->info_size(), 0);
}

TEST(CliTargetInfoCollector, CallFailureIsReturned) {
  Loopback lb;
  lb.impl->info = [](const Context&, const quarv::TargetInfoRequest&, quarv::TargetInfoResponse*) {
    return Error(message::New("engine.common.USER_CANCELED"));
  };
  auto r = ConcreteTargetInfoCollector().CollectTargetInfo(lb.Client(), SSHTarget(), {"cr-collect-target-pids"});
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.common.USER_CANCELED");
}

}  // namespace
}  // namespace lumetra::target
