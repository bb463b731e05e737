/*
 * Exercises target sessions end to end with fake agents, fake SSH connections and a fake Android
 * bridge. Each test takes ProviderOptions from a Fixture, builds a provider from them and asks it
 * for session views, which it then connects, closes or uses across a shutdown. The fakes count and
 * record what the provider did, so the assertions compare those counters and the pointers that
 * Connect returns. Lambdas in the options capture test locals by reference, so those locals are
 * declared before the provider and outlive it.
 */
#include "quarv-engine/targetsession/targetsession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::targetsession {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Yields an empty text for an error that carries no message, so a comparison with an expected code
// fails as an ordinary assertion instead of dereferencing a null result.
std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

// Counts its closes so a test can tell which agent was closed and how often. Client() returns
// null, so a test can compare and close these agents but not send requests through them.
class FakeAgent final : public agent::AgentConn {
 public:
  explicit FakeAgent(std::string locality) : locality(std::move(locality)) {}
  std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const override { return nullptr; }
  Error Close() override {
    ++closes;
    return nullptr;
  }
  std::string locality;
  std::atomic<int> closes{0};
};

// Each call appends one entry to all four vectors under the lock, so index i describes the same
// call in each of them. The tests index these vectors by the order in which they asked for agents.
class FakeCreator final : public agent::ConnectionCreator {
 public:
  Result<std::shared_ptr<agent::AgentConn>> NewConnection(const std::string& host, const std::string& locality,
                                                          const conductor::TargetPlatform& platform,
                                                          std::shared_ptr<conductor::TCPDialer> dialer) override {
    std::lock_guard lock(mu);
    hosts.push_back(host);
    // Only the presence of a dialer is kept: the local target is expected to pass none and the
    // Android target to pass one.
    dialers.push_back(dialer != nullptr);
    oses.push_back(platform.OS);
    auto a = std::make_shared<FakeAgent>(locality);
    made.push_back(a);
    return std::shared_ptr<agent::AgentConn>(a);
  }
  std::mutex mu;
  std::vector<std::string> hosts;
  std::vector<bool> dialers;
  std::vector<std::string> oses;
  std::vector<std::shared_ptr<FakeAgent>> made;
};

// A transport whose health and closing the test controls.
class FakeConnection final : public TargetConnection {
 public:
  Error CheckHealth() override { return healthy ? nullptr : errors::New("sftp request failed"); }
  Error Close() override {
    ++closes;
    return nullptr;
  }
  std::shared_ptr<conductor::CommandRunner> CommandRunner() override {
    // Commands run on the machine that runs the test, so platform detection over this connection
    // sees the local system unless a test sets its own PlatformCreator.
    return std::make_shared<conductor::LocalCommandRunner>();
  }
  std::shared_ptr<conductor::TCPDialer> Dialer() override { return nullptr; }
  std::shared_ptr<conductor::TargetFilesystem> Filesystem() override {
    auto host = cdf::HostFileSystem();
    return std::make_shared<conductor::genericTargetFilesystem>(host, host);
  }
  // Close() leaves this flag alone, so a closed connection still reports healthy. A test that
  // wants a replacement must clear the flag itself.
  std::atomic<bool> healthy{true};
  std::atomic<int> closes{0};
};

// Builds a new target object on every call, so two calls with the same host are equal in content
// but differ in address. Sessions shared between them therefore cannot rest on pointer identity.
std::shared_ptr<target::SSHTarget> SSH(const std::string& host) {
  target::SSHHostConfig hop;
  hop.Host = host;
  hop.Username = "me";
  hop.Port = 22;
  return std::make_shared<target::SSHTarget>(std::vector<target::SSHHostConfig>{hop});
}

// Owns the temporary tools directory that the options name, so it has to outlive any provider
// built from Options(). The creator is shared with the provider, which lets a test inspect the
// agents after they were handed out.
struct Fixture {
  TempDir tools{"sessions-tools"};
  std::shared_ptr<FakeCreator> creator = std::make_shared<FakeCreator>();
  ProviderOptions Options() {
    ProviderOptions o;
    o.ToolsDir = tools.path();
    o.AgentConnectionCreator = creator;
    return o;
  }
};

// Two target views and the host view end up on one connection, while the host side gets an agent
// of its own. Closing one agent must leave the other untouched.
TEST(TargetSessions, LocalViewsShareConnectionButNotAgents) {
  Fixture f;
  auto provider = NewTargetSessionProvider(f.Options());
  auto host = provider->HostSession();
  auto a = provider->TargetSession(std::make_shared<target::LocalTarget>());
  auto b = provider->TargetSession(std::make_shared<target::LocalTarget>());
  ASSERT_TRUE(host.ok() && a.ok() && b.ok());

  // Nothing is connected yet.
  EXPECT_EQ(CodeOf((*a)->TargetAgent(Context::Background()).error()),
            "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  EXPECT_EQ(CodeOf((*a)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  // The tools directory has no error to return, so before the first connect it is reported as an
  // empty text.
  EXPECT_EQ((*a)->ResolveToolsDir(), "");

  auto ca = (*a)->Connect(Context::Background());
  ASSERT_TRUE(ca.ok()) << ca.error()->Text();
  auto cb = (*b)->Connect(Context::Background());
  auto ch = (*host)->Connect(Context::Background(), {ConnectOptions{nullptr, conductor::kHostGate}});
  ASSERT_TRUE(cb.ok() && ch.ok());
  // Equal raw pointers prove that the later connects reused the first connection rather than
  // opening equal ones.
  EXPECT_EQ(ca->get(), cb->get());
  EXPECT_EQ(ca->get(), ch->get());
  EXPECT_EQ((*a)->ResolveToolsDir(), (*host)->ResolveToolsDir());
  EXPECT_FALSE((*a)->ResolveToolsDir().empty());
  auto plat = (*host)->TargetPlatform();
  ASSERT_TRUE(plat.ok());
  EXPECT_EQ(plat->OS, conductor::HostOS());

  // The order of these two calls fixes the indexes used below: made[0] is the target agent and
  // made[1] the host agent.
  auto ta = (*a)->TargetAgent(Context::Background());
  auto th = (*host)->TargetAgent(Context::Background());
  ASSERT_TRUE(ta.ok() && th.ok());
  EXPECT_NE(ta->get(), th->get());
  // Has to be an ASSERT, because the lines below index both entries and would read past the end if
  // an agent were missing.
  ASSERT_EQ(f.creator->made.size(), 2u);
  EXPECT_EQ(f.creator->made[0]->locality, "target");
  EXPECT_EQ(f.creator->made[1]->locality, "host");
  EXPECT_EQ(f.creator->hosts[0], "localhost");
  EXPECT_FALSE(f.creator->dialers[0]);

  EXPECT_EQ((*host)->CloseTargetAgent(), nullptr);
  EXPECT_EQ(f.creator->made[1]->closes, 1);
  EXPECT_EQ(f.creator->made[0]->closes, 0);
  // Closing again finds no agent left: the call succeeds and the counter stays at 1 instead of
  // reaching 2.
  EXPECT_EQ((*host)->CloseTargetAgent(), nullptr);
  EXPECT_EQ(f.creator->made[1]->closes, 1);

  // Close forgets the platform but keeps the tools directory.
  const std::string tools = (*a)->ResolveToolsDir();
  // This closes the view's own agent, so made[0] goes from 0 to 1 without a separate
  // CloseTargetAgent call.
  EXPECT_EQ((*a)->Close(), nullptr);
  EXPECT_EQ(f.creator->made[0]->closes, 1);
  EXPECT_EQ(CodeOf((*a)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  EXPECT_EQ((*a)->ResolveToolsDir(), tools);
  // The platform handed out earlier still works after the close.
  auto out = plat->Actions->RunCommand("echo still");
  ASSERT_TRUE(out.ok());
}

// Views for equal targets share one login, and a different host needs its own: connecting a and b
// leaves the count at 1, connecting other raises it to 2.
TEST(TargetSessions, EqualTargetsShareOneSessionAndOneLogin) {
  Fixture f;
  auto opts = f.Options();
  std::atomic<int> logins{0};
  auto conn = std::make_shared<FakeConnection>();
  opts.SSHConnect = [&](const Context&, const target::SSHTarget&,
                        const conductor::PromptProviders*) -> Result<std::shared_ptr<TargetConnection>> {
    ++logins;
    // Every login returns the same fake, so pointers could not tell the sessions apart here. The
    // login counter is what this test relies on.
    return std::shared_ptr<TargetConnection>(conn);
  };
  opts.PlatformCreator = [](conductor::CommandRunner&, conductor::TargetFilesystem&, conductor::PlatformGate,
                            const std::string& kind) -> Result<conductor::TargetPlatform> {
    EXPECT_EQ(kind, "");
    conductor::TargetPlatform p;
    p.OS = conductor::kOSLinux;
    p.Architecture = conductor::kArchAarch64;
    return p;
  };
  // Putting the locality into the path shows which side was resolved: the target view must report
  // "/tools/target".
  opts.ToolsDirResolver = [](const std::string&, const conductor::OS&, conductor::CommandRunner&,
                             const std::string& locality) -> Result<std::string> { return "/tools/" + locality; };
  auto provider = NewTargetSessionProvider(opts);
  auto a = provider->TargetSession(SSH("box"));
  auto b = provider->TargetSession(SSH("box"));
  auto other = provider->TargetSession(SSH("other"));
  ASSERT_TRUE((*a)->Connect(Context::Background()).ok());
  ASSERT_TRUE((*b)->Connect(Context::Background()).ok());
  EXPECT_EQ(logins, 1);
  EXPECT_EQ((*a)->ResolveToolsDir(), "/tools/target");
  ASSERT_TRUE((*other)->Connect(Context::Background()).ok());
  EXPECT_EQ(logins, 2);
}

// Covers both outcomes of connecting again on a live session: a platform gate that refuses keeps
// the open connection, and a failed health check replaces it together with its agent.
TEST(TargetSessions, UnhealthyConnectionIsReplacedAndGateFailureKeepsIt) {
  Fixture f;
  auto opts = f.Options();
  std::vector<std::shared_ptr<FakeConnection>> opened;
  opts.SSHConnect = [&](const Context&, const target::SSHTarget&,
                        const conductor::PromptProviders*) -> Result<std::shared_ptr<TargetConnection>> {
    // Each login adds a fresh fake, so opened[0] is the first connection and opened[1] its
    // replacement, and the size counts the logins.
    opened.push_back(std::make_shared<FakeConnection>());
    return std::shared_ptr<TargetConnection>(opened.back());
  };
  int identified = 0;
  opts.PlatformCreator = [&](conductor::CommandRunner&, conductor::TargetFilesystem&, conductor::PlatformGate,
                             const std::string&) -> Result<conductor::TargetPlatform> {
    ++identified;
    conductor::TargetPlatform p;
    p.OS = conductor::kOSAndroid;
    p.Architecture = conductor::kArchAarch64;
    return p;
  };
  opts.ToolsDirResolver = [](const std::string&, const conductor::OS&, conductor::CommandRunner&,
                             const std::string&) -> Result<std::string> { return std::string("/t"); };
  auto provider = NewTargetSessionProvider(opts);
  auto s = provider->TargetSession(SSH("box"));
  ASSERT_TRUE((*s)->Connect(Context::Background()).ok());
  ASSERT_TRUE((*s)->TargetAgent(Context::Background()).ok());

  // Android/aarch64 is no host platform: the reused connection stays open.
  auto gated = (*s)->Connect(Context::Background(), {ConnectOptions{nullptr, conductor::kHostGate}});
  // The gate is judged against the platform found by the first connect: the login count and the
  // identification count both stay at 1, and nothing is closed.
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]->closes, 0);
  EXPECT_EQ(identified, 1);

  // Empties the process-wide recorder first, so a warning left by earlier code cannot satisfy the
  // check below.
  testsupport::LogRecorder::Process().Take();
  opened[0]->healthy = false;
  auto again = (*s)->Connect(Context::Background());
  ASSERT_TRUE(again.ok());
  // at() throws if no second connection was opened, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(again->get(), opened.at(1).get());
  EXPECT_EQ(opened[0]->closes, 1);
  // The agent ran over the old connection, so it is closed along with it even though the test
  // never asked for that.
  EXPECT_EQ(f.creator->made[0]->closes, 1);
  EXPECT_EQ(identified, 2);
  bool warned = false;
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    if (e.message == "Existing target connection is unhealthy, re-establishing") {
      warned = e.data.count("err") && e.data.count("target");
    }
  }
  EXPECT_TRUE(warned);
}

// The login succeeds and a later step fails. The connection opened by then must be closed exactly
// once, the platform must stay unset, and the resolver's own error must reach the caller
// unchanged.
TEST(TargetSessions, FailuresWhileConnectingLeaveNoConnection) {
  Fixture f;
  auto opts = f.Options();
  auto conn = std::make_shared<FakeConnection>();
  opts.SSHConnect = [&](const Context&, const target::SSHTarget&,
                        const conductor::PromptProviders*) -> Result<std::shared_ptr<TargetConnection>> {
    return std::shared_ptr<TargetConnection>(conn);
  };
  bool fail_tools = true;
  opts.ToolsDirResolver = [&](const std::string&, const conductor::OS&, conductor::CommandRunner&,
                              const std::string&) -> Result<std::string> {
    if (fail_tools) return Error(errors::New("tools directory unusable"));
    return std::string("/t");
  };
  auto provider = NewTargetSessionProvider(opts);
  auto s = provider->TargetSession(SSH("box"));
  auto r = (*s)->Connect(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "tools directory unusable");
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(CodeOf((*s)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  // The resolver reads this flag through a reference, so the same session can now succeed, which
  // shows that the failure was not remembered.
  fail_tools = false;
  EXPECT_TRUE((*s)->Connect(Context::Background()).ok());
}

// A local-target view handed out before the shutdown, connected then (with an
// agent) or never, is refused nothing afterwards: it connects afresh.
void ViewConnectsAfterShutdown(bool connected_before) {
  SCOPED_TRACE(connected_before ? "connected before" : "never connected");
  Fixture f;
  auto provider = NewTargetSessionProvider(f.Options());
  auto s = provider->TargetSession(std::make_shared<target::LocalTarget>());
  ASSERT_TRUE(s.ok());
  // Stays null when the view never connected. Otherwise it keeps the old connection alive, so the
  // new one cannot be allocated at the same address and the pointer comparison below is
  // meaningful.
  std::shared_ptr<TargetConnection> before;
  if (connected_before) {
    auto c = (*s)->Connect(Context::Background());
    ASSERT_TRUE(c.ok()) << c.error()->Text();
    before = *c;
    ASSERT_TRUE((*s)->TargetAgent(Context::Background()).ok());
  }
  // Shutdown closes the existing agent and clears the platform, as the next checks show. It also
  // makes the provider refuse new views, while the view already held in s stays usable.
  EXPECT_EQ(provider->Shutdown(), nullptr);
  if (connected_before) {
    EXPECT_EQ(f.creator->made[0]->closes, 1);
    EXPECT_EQ(CodeOf((*s)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");
  }
  EXPECT_EQ(CodeOf(provider->TargetSession(std::make_shared<target::LocalTarget>()).error()),
            "engine.target.session.SHUTTING_DOWN");
  EXPECT_EQ(CodeOf(provider->HostSession().error()), "engine.target.session.SHUTTING_DOWN");

  auto again = (*s)->Connect(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error()->Text();
  EXPECT_NE(again->get(), before.get());
  EXPECT_EQ((*again)->CommandRunner()->RunCommand("echo after").Stdout, "after\n");
  auto plat = (*s)->TargetPlatform();
  ASSERT_TRUE(plat.ok()) << plat.error()->Text();
  EXPECT_EQ(plat->OS, conductor::HostOS());
  EXPECT_FALSE((*s)->ResolveToolsDir().empty());
  auto agent = (*s)->TargetAgent(Context::Background());
  ASSERT_TRUE(agent.ok()) << agent.error()->Text();
  EXPECT_EQ(agent->get(), f.creator->made.back().get());
  EXPECT_EQ(f.creator->made.back()->closes, 0);
  // With an earlier connect there is one agent from before the shutdown and one from after it, so
  // 2. Without it only the later agent exists, so 1.
  EXPECT_EQ(f.creator->made.size(), connected_before ? 2u : 1u);
}

TEST(TargetSessions, ShutdownRefusesNewSessionsButOldViewsStillConnect) {
  ViewConnectsAfterShutdown(true);
  ViewConnectsAfterShutdown(false);
}

// One connect is held inside SSHConnect on another thread while the main thread connects a local
// target, times out on the same session and shuts the provider down.
TEST(TargetSessions, AHungConnectBlocksNeitherOthersNorShutdown) {
  Fixture f;
  auto opts = f.Options();
  std::promise<void> entered;
  std::atomic<int> attempts{0};
  opts.SSHConnect = [&](const Context& ctx, const target::SSHTarget&,
                        const conductor::PromptProviders*) -> Result<std::shared_ptr<TargetConnection>> {
    // The first call sees 0 and goes on to hang, and later calls return a working connection at
    // once. This also keeps set_value() to a single call, since a second one would throw.
    if (attempts++ > 0) return std::shared_ptr<TargetConnection>(std::make_shared<FakeConnection>());
    entered.set_value();
    ctx.Wait();  // a target that accepts and never speaks
    return ctx.Err();
  };
  auto provider = NewTargetSessionProvider(opts);
  auto hung = provider->TargetSession(SSH("silent"));
  auto first = std::async(std::launch::async, [&] { return (*hung)->Connect(Context::Background()); });
  // Waits until the first connect is really inside SSHConnect. Without this the steps below could
  // run before anything hangs and prove nothing.
  entered.get_future().wait();

  // The local host connects at once.
  auto local = provider->TargetSession(std::make_shared<target::LocalTarget>());
  ASSERT_TRUE((*local)->Connect(Context::Background()).ok());

  // A second caller of the hung session gives up with its own context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // Returns after about 200 ms through its own deadline, although the connect it waits for is
  // still running.
  auto second = (*hung)->Connect(ctx);
  cancel();
  ASSERT_FALSE(second.ok());

  // The hung connect ends only with its context: the shutdown returns and
  // the first caller gets its answer because the shutdown cancelled it.
  provider->Shutdown();
  // Would block forever if the shutdown did not cancel the context that the first connect waits
  // on.
  auto r = first.get();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(CodeOf((*hung)->TargetPlatform().error()), "engine.target.session.CONNECTION_NOT_ESTABLISHED");

  // The cancelled connect took nothing with it: the same view, now that the
  // target answers, connects afresh.
  auto later = (*hung)->Connect(Context::Background());
  ASSERT_TRUE(later.ok()) << later.error()->Text();
  // One attempt is the hung one and one is the last connect. The caller that timed out never
  // started a login of its own.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE((*hung)->TargetPlatform().ok());
}

// Android targets through the fake bridge executable.
class AndroidSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Mkdir("sandbox");
    dir.Mkdir("fwd");
    runner->SetExecutable(LUMETRA_SOURCE_DIR "/quarv-engine/conductor/adb/testdata/fake_adb");
  }
  void Device(const std::string& addr, const std::string& serial) {
    // Appends to the current list, so several calls add up to several attached devices.
    dir.Write("devices", testsupport::ReadFile(dir / "devices") + addr + "\tdevice\n");
    dir.Write("prop/" + addr + "/ro.serialno", serial);
  }
  ProviderOptions Options() {
    auto o = f.Options();
    o.ADBRunner = runner;
    o.ToolsDirResolver = [](const std::string&, const conductor::OS& os, conductor::CommandRunner&,
                            const std::string&) -> Result<std::string> {
      // No PlatformCreator is set, so the system seen here is the one detected through the bridge.
      EXPECT_EQ(os, conductor::kOSAndroid);
      return std::string("/data/local/tmp/tools");
    };
    return o;
  }
  Fixture f;
  TempDir dir{"sessions-adb"};
  // Declared after dir because it takes its path, and destroyed before it, so the variable does
  // not outlast the directory it names.
  testsupport::ScopedEnv env{"FAKE_ADB_DIR", dir.path()};
  std::shared_ptr<conductor::ExecADBRunner> runner = std::make_shared<conductor::ExecADBRunner>();
};

// The serial number identifies the device and the address is only where it was last seen. Changing
// the address must keep the session but replace its connection.
TEST_F(AndroidSessions, MovedDeviceKeepsItsSessionAndReconnects) {
  Device("R58M", "R58M");
  auto provider = NewTargetSessionProvider(Options());
  auto a = provider->TargetSession(
      std::make_shared<target::AndroidTarget>("R58M", std::string("R58M"), std::nullopt));
  auto c1 = (*a)->Connect(Context::Background());
  ASSERT_TRUE(c1.ok()) << c1.error()->Text();
  ASSERT_TRUE((*a)->TargetAgent(Context::Background()).ok());
  EXPECT_TRUE(f.creator->dialers[0]);
  EXPECT_EQ(f.creator->oses[0], conductor::kOSAndroid);
  EXPECT_EQ((*c1)->CommandRunner()->RunCommand("echo hi").Stdout, "hi\n");

  // The store updated the last known address: still the same session.
  dir.Write("devices", "10.0.0.3:5555\tdevice\n");
  // The rewritten list no longer holds the old address, and the new one reports the same serial
  // number, so the bridge shows one device that has moved.
  dir.Write("prop/10.0.0.3:5555/ro.serialno", "R58M");
  auto b = provider->TargetSession(
      std::make_shared<target::AndroidTarget>("R58M", std::string("10.0.0.3:5555"), std::nullopt));
  auto c2 = (*b)->Connect(Context::Background());
  ASSERT_TRUE(c2.ok()) << c2.error()->Text();
  // The transport changed, so the connection was replaced and the agent closed.
  EXPECT_NE(c1->get(), c2->get());
  // The agent was created through view a and is closed by the connect through view b, so both
  // views work on one session.
  EXPECT_EQ(f.creator->made[0]->closes, 1);
  EXPECT_EQ((*c2)->CommandRunner()->RunCommand("echo there").Stdout, "there\n");
}

TEST_F(AndroidSessions, ShutdownEndsAHungDeviceCommandWhileOthersRun) {
  Device("A1", "A1");
  Device("B2", "B2");
  auto provider = NewTargetSessionProvider(Options());
  auto a = provider->TargetSession(std::make_shared<target::AndroidTarget>("A1", std::nullopt, std::nullopt));
  auto b = provider->TargetSession(std::make_shared<target::AndroidTarget>("B2", std::nullopt, std::nullopt));
  auto ca = (*a)->Connect(Context::Background());
  auto cb = (*b)->Connect(Context::Background());
  ASSERT_TRUE(ca.ok() && cb.ok());
  const std::string marker = dir / "sandbox/hung.pid";
  auto running = std::async(std::launch::async, [&] {
    // The shell writes its process id to a temporary name and then renames it, so the marker never
    // appears half written. exec keeps the process id, so the number read below belongs to the
    // sleep itself.
    return (*ca)->CommandRunner()->RunCommand("echo $$ > hung.tmp && mv hung.tmp hung.pid && exec sleep 1000");
  });
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t sleeper = std::stoi(testsupport::ReadFile(marker));
  // Device B2 answers while A1's command is still sleeping, so one device's command does not hold
  // up another's.
  EXPECT_EQ((*cb)->CommandRunner()->RunCommand("echo free").Stdout, "free\n");

  // The command sleeps longer than the test may run: the shutdown and the
  // command's answer come only because the shutdown ended it.
  provider->Shutdown();
  EXPECT_NE(running.get().Err, nullptr);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and only checks that the process exists. An ended process still
    // counts until it is reaped, so the loop allows up to 200 waits of 10 ms, about two seconds.
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  // A view handed out earlier connects afresh through the bridge.
  auto again = (*b)->Connect(Context::Background());
  ASSERT_TRUE(again.ok()) << again.error()->Text();
  // cb still holds the old connection, so a different pointer really means a new one.
  EXPECT_NE(again->get(), cb->get());
  EXPECT_EQ((*again)->CommandRunner()->RunCommand("echo back").Stdout, "back\n");
}

}  // namespace
}  // namespace lumetra::targetsession
