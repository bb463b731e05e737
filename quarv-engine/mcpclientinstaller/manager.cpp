/*
 * Detects six client adapters, reads and changes their registration of one server, and turns
 * failures into InstallerError values with a kind. NewWithConfig checks its input, fills in absent
 * machine functions and builds the Internals, whose maps stay unchanged afterwards and can be read
 * from several threads. Status and List go through status(), which puts trouble into the
 * ClientStatus. Install and Uninstall hold the client's mutex, pass prepareOperation(), which
 * refuses on trouble, then call the adapter and check the state it reports.
 */
#include "quarv-engine/mcpclientinstaller/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"

namespace lumetra::mcpclientinstaller {

namespace fs = std::filesystem;

std::string InstallerError::Text() const {
  const std::string name = clientids::DisplayName(ClientID);
  if (!Err) return "MCP client " + name + ": operation failed";
  return "MCP client " + name + ": " + Err->Text();
}

std::string unsupportedClientVersionError::Text() const {
  return "VS Code version " + actual + " does not support MCP servers; version " + minimum + " or later is required";
}

// Copies details found in the cause chain into flat fields, so a front end need not unwrap
// anything. A null cause is allowed (unknown client, conflict) and leaves those fields empty.
std::shared_ptr<InstallerError> installerError(ErrorKind kind, const std::string& id, Error cause) {
  auto e = std::make_shared<InstallerError>();
  e->Kind = kind;
  e->ClientID = id;
  e->Err = cause;
  if (auto f = errors::As<clientCommandFailure>(cause)) {
    e->CommandError = f->CommandError();
    e->CommandOutput = f->CommandOutput();
  }
  if (auto v = errors::As<unsupportedClientVersionError>(cause)) {
    e->ActualVersion = v->actual;
    e->MinimumVersion = v->minimum;
  }
  return e;
}

// A null cause is normal here: a client that is simply not there becomes ClientUnavailable without
// an Err.
std::shared_ptr<InstallerError> detectionInstallerError(const std::string& id, Error cause) {
  const bool tooOld = errors::As<unsupportedClientVersionError>(cause) != nullptr;
  return installerError(tooOld ? ErrorKind::ClientVersionUnsupported : ErrorKind::ClientUnavailable, id, cause);
}

// Whatever is not marked as a configuration write failure counts as a failure of the client's
// command.
std::shared_ptr<InstallerError> mutationInstallerError(const std::string& id, Error cause) {
  const bool write = errors::As<configurationWriteFailure>(cause) != nullptr;
  return installerError(write ? ErrorKind::ConfigurationWrite : ErrorKind::ClientCommand, id, cause);
}

struct Manager::Internals {
  mcpclientinstaller::ServerDefinition server;
  // Owns the adapters; prepared and the tasks of List borrow raw pointers to them.
  std::map<std::string, std::unique_ptr<client>> clients;
  // Mutations of one client run one at a time.
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
};

namespace {

// The state is a parameter, so after a mutation the caller can pass the new state along with the
// detection result from before it. Err is left for the caller to set.
ClientStatus statusFor(const std::string& id, const client& c, const resolvedClient& rc, RegistrationState state,
                       std::vector<RegistrationDifference> diffs) {
  ClientStatus s;
  s.ID = id;
  s.Detected = rc.detected;
  s.ExecutablePath = rc.executablePath;
  s.ConfigurationPath = rc.configurationPath;
  s.State = state;
  s.RegistrationDifferences = std::move(diffs);
  auto d = c.Discovery();
  s.DiscoveryCommands = cloneStrings(d.Commands);
  s.DiscoveryPaths = cloneStrings(d.Paths);
  return s;
}

// Reads the registration even if the client was not detected, so a missing client can still be
// shown as not configured.
ClientStatus status(const Context& ctx, const std::string& id, const client& c, const ServerDefinition& def) {
  auto [rc, detectErr] = c.Detect(ctx);
  auto reg = c.RegistrationState(ctx, def, rc);
  ClientStatus s = statusFor(id, c, rc, reg.State, std::move(reg.Differences));
  // A read error overrides whatever state the adapter gave with it.
  if (reg.Err) s.State = kStateUnreadable;
  // Err holds one error, so the order decides: too old a version first, then a read error, then
  // other detection errors. A detected VS Code 1.98.9 with an unreadable file thus shows
  // ClientVersionUnsupported, while its State is kStateUnreadable.
  if (rc.detected && detectErr && errors::As<unsupportedClientVersionError>(detectErr)) {
    s.Err = detectionInstallerError(id, detectErr);
  } else if (reg.Err) {
    s.Err = installerError(ErrorKind::ConfigurationRead, id, reg.Err);
  } else if (detectErr) {
    s.Err = detectionInstallerError(id, detectErr);
  }
  return s;
}

struct prepared {
  const client* adapter = nullptr;
  resolvedClient rc;
  RegistrationState state = kStateUnspecified;
};

// The checks shared by Install and Uninstall, made before anything is changed. It takes no lock
// itself; the caller must hold the client's mutex from here until its mutation is done, or the
// state returned may be stale.
Result<prepared> prepareOperation(const Context& ctx, const Manager::Internals& in, const std::string& id,
                                  bool uninstall) {
  auto it = in.clients.find(id);
  if (it == in.clients.end()) return Error(installerError(ErrorKind::UnknownClient, id, nullptr));
  const client& c = *it->second;
  auto [rc, detectErr] = c.Detect(ctx);
  const bool tooOld = detectErr && errors::As<unsupportedClientVersionError>(detectErr);
  // Too old a version stops an install but not a removal, so an entry left in an old client can
  // still be taken out. A client that was not detected stops both.
  if (!rc.detected || (detectErr && !(uninstall && tooOld))) {
    return Error(detectionInstallerError(id, detectErr));
  }
  auto reg = c.RegistrationState(ctx, in.server, rc);
  if (reg.Err) return Error(installerError(ErrorKind::ConfigurationRead, id, reg.Err));
  // An entry of the same name with other contents belongs to someone else as far as this code
  // knows; it is neither overwritten nor removed, and the differences travel in the error.
  if (reg.State == kStateConflict) {
    auto e = installerError(ErrorKind::Conflict, id, nullptr);
    e->RegistrationDifferences = reg.Differences;
    return Error(e);
  }
  return prepared{&c, rc, reg.State};
}

}  // namespace

mcpclientinstaller::ServerDefinition Manager::ServerDefinition() const {
  return {in_->server.Name, in_->server.Command, cloneStrings(in_->server.Args)};
}

// Runs one thread per client, so a slow client command does not hold up the others.
std::vector<ClientStatus> Manager::List(const Context& ctx) const {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ClientStatus> queue;
  std::vector<std::thread> tasks;
  for (const auto& [id, c] : in_->clients) {
    // Each task gets its own copy of the id and the raw adapter pointer, not references to the
    // loop's bindings, which end with the iteration. The rest is captured by reference and must
    // outlive the threads.
    tasks.emplace_back([&, id = id, c = c.get()] {
      ClientStatus s = status(ctx, id, *c, in_->server);
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(s));
      cv.notify_one();
    });
  }
  std::vector<ClientStatus> out;
  {
    std::unique_lock<std::mutex> lock(mu);
    while (out.size() < tasks.size()) {
      // The predicate covers spurious wake-ups and a status queued before this wait began.
      cv.wait(lock, [&] { return !queue.empty(); });
      out.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  // The threads use mu, cv and queue on this stack frame, so they must end before the return;
  // destroying a joinable std::thread would also terminate the process.
  for (auto& t : tasks) t.join();
  return out;
}

// An error result means an unknown id; other trouble is inside the returned ClientStatus. No mutex
// is taken, so a running mutation does not block it.
Result<ClientStatus> Manager::Status(const Context& ctx, const std::string& id) const {
  auto it = in_->clients.find(id);
  if (it == in_->clients.end()) return Error(installerError(ErrorKind::UnknownClient, id, nullptr));
  return status(ctx, id, *it->second, in_->server);
}

Result<InstallResult> Manager::Install(const Context& ctx, const std::string& id) const {
  auto lockIt = in_->locks.find(id);
  std::unique_lock<std::mutex> lock;
  // An unknown id has no mutex; the lock then stays empty and prepareOperation reports
  // UnknownClient.
  if (lockIt != in_->locks.end()) lock = std::unique_lock<std::mutex>(*lockIt->second);
  auto p = prepareOperation(ctx, *in_, id, false);
  if (!p.ok()) return p.error();
  InstallResult r;
  if (p->state == kStateConfigured) {
    r.Outcome = kAlreadyConfigured;
    r.Status = statusFor(id, *p->adapter, p->rc, kStateConfigured, {});
    return r;
  }
  auto res = p->adapter->Install(ctx, in_->server, p->rc);
  if (res.Err) return Error(mutationInstallerError(id, res.Err));
  // A client command can report success without storing the entry, so success is judged by the
  // state read afterwards.
  if (res.State != kStateConfigured) {
    return Error(installerError(ErrorKind::ClientCommand, id,
                                errors::New("client completed without updating the MCP server registration")));
  }
  r.Outcome = kInstalled;
  r.Status = statusFor(id, *p->adapter, p->rc, kStateConfigured, std::move(res.Differences));
  return r;
}

// The mirror of Install: the same locking and re-check, but an absent entry is the early success
// and too old a version is let through.
Result<UninstallResult> Manager::Uninstall(const Context& ctx, const std::string& id) const {
  auto lockIt = in_->locks.find(id);
  std::unique_lock<std::mutex> lock;
  if (lockIt != in_->locks.end()) lock = std::unique_lock<std::mutex>(*lockIt->second);
  auto p = prepareOperation(ctx, *in_, id, true);
  if (!p.ok()) return p.error();
  UninstallResult r;
  if (p->state == kStateNotConfigured) {
    r.Outcome = kAlreadyAbsent;
    r.Status = statusFor(id, *p->adapter, p->rc, kStateNotConfigured, {});
    return r;
  }
  auto res = p->adapter->Uninstall(ctx, in_->server, p->rc);
  if (res.Err) return Error(mutationInstallerError(id, res.Err));
  if (res.State != kStateNotConfigured) {
    return Error(installerError(ErrorKind::ClientCommand, id,
                                errors::New("client completed without removing the MCP server registration")));
  }
  r.Outcome = kRemoved;
  r.Status = statusFor(id, *p->adapter, p->rc, kStateNotConfigured, {});
  return r;
}

const Error& ErrNotExist() {
  static const Error& e = errors::Immortal(errors::New("file does not exist"));
  return e;
}

// Whatever is neither Apple nor Windows reports "linux".
std::string HostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

namespace {

// Maps an unset variable to "", since building a std::string from a null pointer is undefined;
// callers cannot tell unset from empty.
std::string RealGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// A command with a slash is tested as given, without a PATH search. Otherwise the entries are
// tried in order and an empty one means the current directory: "/usr/bin::/bin" gives "/usr/bin",
// "." and "/bin".
Result<std::string> RealLookupPath(const std::string& command) {
  if (command.find('/') != std::string::npos) {
    if (::access(command.c_str(), X_OK) == 0) return command;
    return errors::New("exec: \"" + command + "\": executable file not found");
  }
  const std::string path = RealGetenv("PATH");
  size_t start = 0;
  // With <= an empty last entry still counts: for "/bin:" (size 5) the second round starts at 5
  // and yields ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + command;
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return errors::New("exec: \"" + command + "\": executable file not found in $PATH");
}

Result<FileInfo> RealStat(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // Must come before the test of ec, which is set for a missing path as well; otherwise absence
  // would lose its ErrNotExist mark and look like a real failure.
  if (st.type() == fs::file_type::not_found) return errors::WrapSentinel(ErrNotExist(), errors::New("stat " + path));
  if (ec) return errors::New("stat " + path + ": " + ec.message());
  return FileInfo{st.type(), static_cast<mode_t>(st.permissions()) & 0777};
}

}  // namespace

Result<std::shared_ptr<Manager>> NewWithConfig(const std::string& name, const std::string& command,
                                               const std::vector<std::string>& args, const std::string& home,
                                               const std::string& goos, GetenvFunc getenv, LookupPathFunc lookupPath,
                                               CommandRunner run, StatFunc stat) {
  if (name.empty()) return errors::New("MCP server name is empty");
  if (command.empty()) return errors::New("MCP server command is empty");
  if (home.empty()) return errors::New("home directory is empty");
  std::error_code ec;
  // A relative command is fixed against the current directory now, not searched in PATH: "quvex"
  // started in "/work" becomes "/work/quvex". Clients may launch it from elsewhere.
  auto abs = fs::absolute(command, ec);
  if (ec) return errors::New("absolute path of " + command + ": " + ec.message());
  // Works on the text alone and resolves no symbolic links. "/abs/./bin/quvex" becomes
  // "/abs/bin/quvex"; the loop below drops a trailing slash but keeps "/" itself.
  std::string cleaned = abs.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();

  clientDependencies deps;
  deps.home = home;
  deps.goos = goos;
  deps.getenv = getenv ? std::move(getenv) : RealGetenv;
  deps.lookupPath = lookupPath ? std::move(lookupPath) : RealLookupPath;
  deps.run = run ? std::move(run) : CommandRunner(runCommand);
  deps.stat = stat ? std::move(stat) : RealStat;

  auto in = std::make_shared<Manager::Internals>();
  in->server = {name, cleaned, cloneStrings(args)};
  in->clients[clientids::kClaudeCode] = newClaudeCodeClient(deps);
  in->clients[clientids::kClaudeDesktop] = newClaudeDesktopClient(deps);
  in->clients[clientids::kCursor] = newCursorClient(deps);
  in->clients[clientids::kAntigravity] = newAntigravityClient(deps);
  in->clients[clientids::kCodex] = newCodexClient(deps);
  in->clients[clientids::kVSCode] = newVSCodeClient(deps);
  // Derived from the clients map, so a newly added client gets its mutex without further code.
  for (const auto& [id, c] : in->clients) in->locks[id] = std::make_unique<std::mutex>();
  return std::make_shared<Manager>(in);
}

Result<std::shared_ptr<Manager>> New(const std::string& name, const std::string& command,
                                     const std::vector<std::string>& args) {
  std::string home = RealGetenv("HOME");
  if (home.empty()) return errors::New("$HOME is not defined");
  return NewWithConfig(name, command, args, home, HostOS(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace lumetra::mcpclientinstaller
