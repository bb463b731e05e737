#include "quarv-engine/targetsession/targetsession.h"

#include <chrono>
#include <set>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/conductor/sftpfilesystem.h"
#include "quarv-engine/conductor/toolsdir.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/target/access.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::targetsession {

namespace {

using conductor::ADBClient;
using conductor::TargetFilesystem;

constexpr const char* kNotEstablished = "engine.target.session.CONNECTION_NOT_ESTABLISHED";
constexpr const char* kShuttingDown = "engine.target.session.SHUTTING_DOWN";

// ---- connections ----

class localTargetConnection final : public TargetConnection {
 public:
  Error CheckHealth() override { return nullptr; }
  Error Close() override { return nullptr; }
  std::shared_ptr<conductor::CommandRunner> CommandRunner() override {
    return std::make_shared<conductor::LocalCommandRunner>();
  }
  std::shared_ptr<conductor::TCPDialer> Dialer() override { return nullptr; }
  std::shared_ptr<TargetFilesystem> Filesystem() override {
    auto host = cdf::HostFileSystem();
    return std::make_shared<conductor::genericTargetFilesystem>(host, host);
  }
};

class androidTargetConnection final : public TargetConnection {
 public:
  explicit androidTargetConnection(std::shared_ptr<ADBClient> client) : client(std::move(client)) {}
  Error CheckHealth() override { return client->CheckHealthContext(Context::Background()); }
  Error CheckHealthContext(const Context& ctx) { return client->CheckHealthContext(ctx); }
  Error Close() override { return client->Close(); }
  std::shared_ptr<conductor::CommandRunner> CommandRunner() override { return client->CommandRunner(); }
  std::shared_ptr<conductor::TCPDialer> Dialer() override { return client; }
  std::shared_ptr<TargetFilesystem> Filesystem() override { return client->Filesystem(); }

  std::shared_ptr<ADBClient> client;
};

// The SFTP client of an SSH connection.
class sftpCache {
 public:
  virtual ~sftpCache() = default;
  virtual Error CheckHealth() = 0;
  virtual std::shared_ptr<ssh::SftpSession> Client() = 0;
  virtual Error Close() = 0;
};

class concreteSftpCache final : public sftpCache {
 public:
  explicit concreteSftpCache(std::shared_ptr<ssh::SftpSession> client) : client_(std::move(client)) {}
  Error CheckHealth() override {
    auto c = Client();
    if (!c) return errors::New("no SFTP client");
    auto real = c->RealPath(".");
    return real.ok() ? nullptr : real.error();
  }
  std::shared_ptr<ssh::SftpSession> Client() override {
    std::lock_guard lock(mu_);
    return client_;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    client_.reset();
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ssh::SftpSession> client_;
};

// Tunnelled TCP connections through the SSH connection.
class sshDialer final : public conductor::TCPDialer {
 public:
  explicit sshDialer(std::shared_ptr<conductor::SSHClient> client) : client_(std::move(client)) {}
  Result<std::shared_ptr<conductor::StreamConn>> Dial(const std::string& network, const std::string& address) override {
    auto conn = client_->Dial(network, address);
    if (!conn.ok()) return conn.error();
    return conductor::NewSocketConn((*conn)->Release());
  }

 private:
  std::shared_ptr<conductor::SSHClient> client_;
};

class sshTargetConnection final : public TargetConnection {
 public:
  sshTargetConnection(std::shared_ptr<conductor::SSHClient> conn, std::shared_ptr<sftpCache> cache)
      : sshConn(std::move(conn)), sftp(std::move(cache)) {}
  Error CheckHealth() override {
    if (Error err = sftp->CheckHealth()) return errors::Wrap("health check for target SSH connection failed", err);
    return nullptr;
  }
  Error Close() override {
    Error joined = errors::Join({sftp->Close(), sshConn->Close()});
    if (!joined) return nullptr;
    return errors::Wrap("error closing target SSH connection", joined);
  }
  std::shared_ptr<conductor::CommandRunner> CommandRunner() override {
    return std::shared_ptr<conductor::CommandRunner>(sshConn, &sshConn->CommandRunner());
  }
  std::shared_ptr<conductor::TCPDialer> Dialer() override { return std::make_shared<sshDialer>(sshConn); }
  std::shared_ptr<TargetFilesystem> Filesystem() override {
    return std::make_shared<conductor::SFTPTargetFilesystem>(sftp->Client(), cdf::HostFileSystem());
  }

  std::shared_ptr<conductor::SSHClient> sshConn;
  std::shared_ptr<sftpCache> sftp;
};

// Opens the hop chain of an SSH target with a default connector, each hop
// tried once, and the SFTP client on it.
Result<std::shared_ptr<TargetConnection>> ProductionSSHConnect(const Context& ctx, const target::SSHTarget& t,
                                                               const conductor::PromptProviders* prompts) {
  conductor::SecureConnector connector = conductor::NewSecureConnector();
  const conductor::PromptProviders providers = prompts ? *prompts : conductor::PromptProviders{};
  auto client = connector.SSHConnect(ctx, t, providers, 0);
  if (!client.ok()) return client.error();
  auto sftp = (*client)->SFTPClient();
  if (!sftp.ok()) {
    (*client)->Close();
    return Error(message::Wrap("engine.common.CREATE_SFTP_CLIENT", sftp.error()));
  }
  return std::shared_ptr<TargetConnection>(
      std::make_shared<sshTargetConnection>(*client, std::make_shared<concreteSftpCache>(*sftp)));
}

// Target actions that keep the runner and file system they act through
// alive for as long as anyone holds the platform.
class heldTargetActions final : public conductor::TargetActions {
 public:
  heldTargetActions(std::shared_ptr<const conductor::TargetActions> inner, std::shared_ptr<conductor::CommandRunner> runner,
                    std::shared_ptr<TargetFilesystem> fs)
      : inner_(std::move(inner)), runner_(std::move(runner)), fs_(std::move(fs)) {}
  conductor::CommandRunner* GetCommandRunner() const override { return inner_->GetCommandRunner(); }
  Error RemoveDir(const std::string& path) const override { return inner_->RemoveDir(path); }
  Result<conductor::RunCommandOutput> RunCommand(const std::string& command_line) const override {
    return inner_->RunCommand(command_line);
  }
  Result<conductor::RunCommandOutput> RunCommandAsAdmin(const std::string& command_line) const override {
    return inner_->RunCommandAsAdmin(command_line);
  }
  Result<conductor::FileInfo> Stat(const std::string& path) const override { return inner_->Stat(path); }

 private:
  std::shared_ptr<const conductor::TargetActions> inner_;
  std::shared_ptr<conductor::CommandRunner> runner_;
  std::shared_ptr<TargetFilesystem> fs_;
};

Result<conductor::TargetPlatform> ProductionPlatform(conductor::CommandRunner& runner, TargetFilesystem& fs,
                                                     conductor::PlatformGate gate, const std::string& kind) {
  auto arch = conductor::GetTargetArchitecture(runner, &fs, kind, gate);
  if (arch.Err) return arch.Err;
  return *arch.Platform;
}

std::string KindHint(target::TargetType type) {
  switch (type) {
    case target::TargetType::Android:
      return "android";
    case target::TargetType::Local:
      return "local";
    default:
      return "";
  }
}

// Acquires `m` while `ctx` lives; false when it ended first.
bool LockWhileLive(std::timed_mutex& m, const Context& ctx) {
  while (!m.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return false;
  }
  if (ctx.Done()) {
    m.unlock();
    return false;
  }
  return true;
}

// ---- the provider's life ----

// A child of the daemon's life that bounds connects, agent launches and bridge
// children. Shutdown ends it, so everything begun before stops, and a fresh
// one takes its place for the views handed out earlier, which may connect
// again; the provider's end leaves it ended.
class providerLife {
 public:
  explicit providerLife(Context daemon) : daemon_(std::move(daemon)) { startLocked(); }
  Context Current() {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Ends the current life and starts the next one.
  void Renew() {
    Context::CancelFunc end;
    {
      std::lock_guard lock(mu_);
      end = std::exchange(end_, nullptr);
      startLocked();
    }
    if (end) end();
  }
  // Ends the current life for good.
  void End() {
    Context::CancelFunc end;
    {
      std::lock_guard lock(mu_);
      end = std::exchange(end_, nullptr);
    }
    if (end) end();
  }

 private:
  void startLocked() {
    auto [ctx, cancel] = Context::WithCancel(daemon_);
    current_ = ctx;
    end_ = cancel;
  }

  const Context daemon_;
  std::mutex mu_;
  Context current_ = Context::Background();
  Context::CancelFunc end_;
};

// ---- the shared session ----

class targetSession : public std::enable_shared_from_this<targetSession> {
 public:
  targetSession(target::TargetPtr t, const ProviderOptions& o, std::shared_ptr<providerLife> l)
      : target(std::move(t)), opts(o), life(std::move(l)) {}

  Result<std::shared_ptr<TargetConnection>> Connect(const Context& caller, const std::string& locality,
                                                    const ConnectOptions& co);
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context& caller, const std::string& locality);
  Error CloseTargetAgent(const std::string& locality);
  Error Close();
  std::string ResolveToolsDir() {
    std::lock_guard lock(mu);
    return resolvedToolsDir;
  }
  Result<conductor::TargetPlatform> TargetPlatform() {
    std::lock_guard lock(mu);
    if (!platform) return Error(message::New(kNotEstablished));
    return *platform;
  }

  const target::TargetPtr target;

 private:
  // A context for network work: ends with the caller, the provider's life as
  // it is now and Close of the session.
  std::pair<Context, std::function<void()>> workContext(const Context& caller);
  Result<std::shared_ptr<TargetConnection>> open(const Context& ctx, const ConnectOptions& co);
  Error closeDetached(std::map<std::string, std::shared_ptr<agent::AgentConn>> agents_to_close,
                      std::shared_ptr<TargetConnection> conn);

  const ProviderOptions opts;
  const std::shared_ptr<providerLife> life;

  std::mutex mu;  // the fields below; never held across network work
  std::shared_ptr<TargetConnection> connection;
  std::shared_ptr<conductor::CommandRunner> platformRunner;
  std::shared_ptr<TargetFilesystem> platformFS;
  std::optional<conductor::TargetPlatform> platform;
  std::map<std::string, std::shared_ptr<agent::AgentConn>> agents;
  std::string resolvedToolsDir;
  uint64_t generation = 0;  // bumped by Close
  std::set<std::shared_ptr<std::function<void()>>> inFlight;

  std::timed_mutex connectMu;  // one connect at a time
  std::timed_mutex agentMu;    // one agent launch at a time
};

std::pair<Context, std::function<void()>> targetSession::workContext(const Context& caller) {
  auto [ctx, cancel] = Context::WithCancel(caller);
  auto stop_life = life->Current().AfterDone(cancel);
  auto handle = std::make_shared<std::function<void()>>(cancel);
  {
    std::lock_guard lock(mu);
    inFlight.insert(handle);
  }
  std::weak_ptr<targetSession> self = weak_from_this();
  auto done = [self, handle, stop_life, cancel = cancel] {
    stop_life();
    if (auto s = self.lock()) {
      std::lock_guard lock(s->mu);
      s->inFlight.erase(handle);
    }
    cancel();
  };
  return {ctx, done};
}

Error targetSession::closeDetached(std::map<std::string, std::shared_ptr<agent::AgentConn>> agents_to_close,
                                   std::shared_ptr<TargetConnection> conn) {
  std::vector<Error> errs;
  for (auto& [name, a] : agents_to_close) errs.push_back(a->Close());
  if (conn) errs.push_back(conn->Close());
  Error joined = errors::Join(errs);
  if (!joined) return nullptr;
  return errors::Wrap("error closing target session", joined);
}

Error targetSession::Close() {
  std::map<std::string, std::shared_ptr<agent::AgentConn>> a;
  std::shared_ptr<TargetConnection> c;
  {
    std::lock_guard lock(mu);
    ++generation;
    for (const auto& cancel : inFlight) (*cancel)();
    a.swap(agents);
    c = std::exchange(connection, nullptr);
    platform.reset();
    platformRunner.reset();
    platformFS.reset();
  }
  return closeDetached(std::move(a), std::move(c));
}

Result<std::shared_ptr<TargetConnection>> targetSession::open(const Context& ctx, const ConnectOptions& co) {
  switch (target->Type()) {
    case target::TargetType::SSH: {
      return opts.SSHConnect(ctx, dynamic_cast<const target::SSHTarget&>(*target), co.PromptProviders.get());
    }
    case target::TargetType::Local:
      return NewLocalTargetConnection();
    case target::TargetType::Android: {
      auto client = opts.AndroidConnect(ctx, dynamic_cast<const target::AndroidTarget&>(*target));
      if (!client.ok()) return client.error();
      return NewAndroidTargetConnection(*client);
    }
  }
  return Error(message::WithMetadata(message::New("common.UNSUPPORTED_TARGET_TYPE"),
                                     {{"targetType", target::TargetTypeName(target->Type())}}));
}

Result<std::shared_ptr<TargetConnection>> targetSession::Connect(const Context& caller, const std::string& locality,
                                                                 const ConnectOptions& co) {
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  };
  // A caller queued behind the connect in flight ends with the provider's
  // life as it was on entry: a shutdown ends it too rather than leaving it to
  // connect afresh.
  auto [queued, end_queued] = Context::WithCancel(caller);
  auto unhook = life->Current().AfterDone(end_queued);
  Done release{[unhook, end = end_queued] {
    unhook();
    end();
  }};
  if (!LockWhileLive(connectMu, queued)) return queued.Err();
  std::lock_guard connecting(connectMu, std::adopt_lock);
  auto [ctx, done] = workContext(queued);
  Done finish{done};

  std::shared_ptr<TargetConnection> existing;
  std::optional<conductor::TargetPlatform> known;
  uint64_t gen;
  {
    std::lock_guard lock(mu);
    existing = connection;
    known = platform;
    gen = generation;
  }
  auto log = logx::FromContext(caller).WithField("target", target->String());
  if (existing) {
    Error health;
    if (auto* android = dynamic_cast<androidTargetConnection*>(existing.get())) {
      health = android->CheckHealthContext(ctx);
    } else {
      health = existing->CheckHealth();
    }
    if (!health && known) {
      if (Error err = conductor::ValidatePlatformGateSupport(known->Architecture, known->OS, co.PlatformGate)) {
        return err;
      }
      return existing;
    }
    log.WithField("err", errors::TextOf(health)).Warn("Existing target connection is unhealthy, re-establishing");
    std::map<std::string, std::shared_ptr<agent::AgentConn>> a;
    std::shared_ptr<TargetConnection> c;
    {
      std::lock_guard lock(mu);
      if (generation == gen) {
        a.swap(agents);
        c = std::exchange(connection, nullptr);
        platform.reset();
        platformRunner.reset();
        platformFS.reset();
      }
    }
    closeDetached(std::move(a), std::move(c));
  }

  auto opened = open(ctx, co);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<TargetConnection> conn = *opened;
  auto fail = [&](Error err) -> Result<std::shared_ptr<TargetConnection>> {
    conn->Close();
    return err;
  };
  auto runner = conn->CommandRunner();
  auto fs = conn->Filesystem();
  const auto& creator = opts.PlatformCreator ? opts.PlatformCreator : createTargetPlatform(ProductionPlatform);
  auto plat = creator(*runner, *fs, co.PlatformGate, KindHint(target->Type()));
  if (!plat.ok()) return fail(plat.error());
  conductor::TargetPlatform held = *plat;
  held.Actions = std::make_shared<heldTargetActions>(plat->Actions, runner, fs);

  auto tools_runner = conn->CommandRunner();
  const auto& resolver = opts.ToolsDirResolver ? opts.ToolsDirResolver : resolveToolsDir(conductor::ResolveToolsBaseDir);
  auto tools = resolver(opts.ToolsDir, held.OS, *tools_runner, locality);
  if (!tools.ok()) return fail(tools.error());

  std::lock_guard lock(mu);
  if (generation != gen || ctx.Done()) {
    // Closed (or shut down) while connecting: what was opened is not kept.
    conn->Close();
    return ctx.Err() ? ctx.Err() : Error(message::New(kNotEstablished));
  }
  connection = conn;
  platformRunner = runner;
  platformFS = fs;
  platform = held;
  resolvedToolsDir = *tools;
  return conn;
}

Result<std::shared_ptr<agent::AgentConn>> targetSession::TargetAgent(const Context& caller,
                                                                     const std::string& locality) {
  if (!LockWhileLive(agentMu, caller)) return caller.Err();
  std::lock_guard launching(agentMu, std::adopt_lock);
  auto log = logx::FromContext(caller).WithField("target", target->String());

  std::shared_ptr<TargetConnection> conn;
  std::optional<conductor::TargetPlatform> plat;
  std::shared_ptr<agent::AgentConn> existing;
  uint64_t gen;
  {
    std::lock_guard lock(mu);
    if (!connection || !platform) return Error(message::New(kNotEstablished));
    conn = connection;
    plat = platform;
    gen = generation;
    if (auto it = agents.find(locality); it != agents.end()) existing = it->second;
  }
  auto [ctx, done] = workContext(caller);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } finish{done};

  if (existing) {
    Error health = agent::CheckAgentClientConn(ctx, *existing);
    if (!health) {
      log.Info("Existing agent connection found");
      return existing;
    }
    log.WithField("err", health->Text()).Warn("Existing agent connection is unhealthy, re-establishing");
    if (Error err = existing->Close()) {
      log.WithField("error", err->Text()).Warn("Error closing unhealthy agent connection");
    }
    std::lock_guard lock(mu);
    if (auto it = agents.find(locality); it != agents.end() && it->second == existing) agents.erase(it);
  }
  if (!opts.AgentConnectionCreator) return Error(errors::New("no agent connection creator configured"));
  auto created = opts.AgentConnectionCreator->NewConnection(target->DisplayHost(), locality, *plat, conn->Dialer());
  if (!created.ok()) return created.error();
  std::lock_guard lock(mu);
  if (generation != gen || ctx.Done()) {
    (*created)->Close();
    return ctx.Err() ? ctx.Err() : Error(message::New(kNotEstablished));
  }
  log.Info("New agent connection created");
  agents[locality] = *created;
  return *created;
}

Error targetSession::CloseTargetAgent(const std::string& locality) {
  std::shared_ptr<agent::AgentConn> a;
  {
    std::lock_guard lock(mu);
    auto it = agents.find(locality);
    if (it == agents.end()) return nullptr;
    a = it->second;
    agents.erase(it);
  }
  return a->Close();
}

// ---- the views ----

class localityScopedTargetSession final : public TargetSession {
 public:
  localityScopedTargetSession(std::shared_ptr<targetSession> base, std::string locality)
      : base(std::move(base)), localityName(std::move(locality)) {}
  Error Close() override { return base->Close(); }
  Error CloseTargetAgent() override { return base->CloseTargetAgent(localityName); }
  Result<std::shared_ptr<TargetConnection>> Connect(const Context& ctx,
                                                    const std::vector<ConnectOptions>& options) override {
    return base->Connect(ctx, localityName, options.empty() ? ConnectOptions{} : options.front());
  }
  std::string ResolveToolsDir() override { return base->ResolveToolsDir(); }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context& ctx) override {
    return base->TargetAgent(ctx, localityName);
  }
  Result<conductor::TargetPlatform> TargetPlatform() override { return base->TargetPlatform(); }

 private:
  std::shared_ptr<targetSession> base;
  std::string localityName;
};

// ---- the provider ----

class targetSessionProvider final : public TargetSessionProvider {
 public:
  explicit targetSessionProvider(ProviderOptions o)
      : opts(std::move(o)), life(std::make_shared<providerLife>(opts.Life)) {
    if (!opts.SSHConnect) opts.SSHConnect = ProductionSSHConnect;
    if (!opts.ADBRunner) opts.ADBRunner = std::make_shared<conductor::ExecADBRunner>();
    if (!opts.AndroidConnect) {
      auto runner = opts.ADBRunner;
      auto l = life;
      opts.AndroidConnect = [runner, l](const Context& ctx, const target::AndroidTarget& t)
          -> Result<std::shared_ptr<ADBClient>> {
        // The client's children live no longer than the provider's life.
        auto client = ADBClient::New(t.SerialNumber, t.DeviceIPAddress, runner, l->Current());
        if (Error err = client->CheckHealthContext(ctx)) return err;
        return client;
      };
    }
  }
  ~targetSessionProvider() override { life->End(); }

  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override {
    return find(std::make_shared<target::LocalTarget>(), kLocalityHost);
  }
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr& t) override {
    return find(t, kLocalityTarget);
  }
  Error Shutdown() override {
    std::vector<std::shared_ptr<targetSession>> sessions;
    {
      std::lock_guard lock(mu);
      closed = true;
      sessions = entries;
    }
    // Bridge children and connects in flight end now; nothing waits for them.
    // Views handed out earlier connect again under the fresh life.
    life->Renew();
    std::vector<Error> errs;
    for (const auto& s : sessions) errs.push_back(s->Close());
    Error joined = errors::Join(errs);
    if (!joined) return nullptr;
    return errors::Wrap("error closing target connections", joined);
  }

 private:
  Result<std::shared_ptr<targetsession::TargetSession>> find(const target::TargetPtr& t, const std::string& locality) {
    if (!t) return Error(errors::New("no target"));
    std::lock_guard lock(mu);
    if (closed) return Error(message::New(kShuttingDown));
    std::shared_ptr<targetSession> found;
    for (const auto& e : entries) {
      if (target::SameLockTarget(e->target, t)) {
        found = e;
        break;
      }
    }
    if (!found) {
      found = std::make_shared<targetSession>(t, opts, life);
      entries.push_back(found);
    }
    return std::shared_ptr<targetsession::TargetSession>(
        std::make_shared<localityScopedTargetSession>(found, locality));
  }

  ProviderOptions opts;
  std::shared_ptr<providerLife> life;
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<targetSession>> entries;
};

}  // namespace

std::shared_ptr<TargetConnection> NewLocalTargetConnection() { return std::make_shared<localTargetConnection>(); }

std::shared_ptr<TargetConnection> NewAndroidTargetConnection(std::shared_ptr<conductor::ADBClient> client) {
  return std::make_shared<androidTargetConnection>(std::move(client));
}

std::shared_ptr<TargetSessionProvider> NewTargetSessionProvider(ProviderOptions options) {
  return std::make_shared<targetSessionProvider>(std::move(options));
}

}  // namespace lumetra::targetsession
