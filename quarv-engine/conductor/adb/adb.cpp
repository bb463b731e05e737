#include "quarv-engine/conductor/adb/adb.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/direct.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::conductor {

namespace {

constexpr const char* kADBNotFound = "engine.conductor.adb.ADB_NOT_FOUND";
constexpr const char* kDiscoveryFailed = "engine.conductor.adb.DISCOVERY_FAILED";
constexpr const char* kIdentityUnavailable = "engine.conductor.adb.DEVICE_IDENTITY_UNAVAILABLE";
constexpr const char* kDeviceNotFound = "engine.conductor.adb.DEVICE_NOT_FOUND";
constexpr const char* kObserverKey = "conductor.adb.device-observer";

Error DeviceNotFound(const std::string& serial, Error cause) {
  auto m = message::WithMetadata(message::New(kDeviceNotFound), {{"serial", serial}});
  return cause ? Error(message::WithCause(m, cause)) : Error(m);
}

// True when starting failed because the executable is not there.
bool IsMissingExecutable(const Error& err) {
  if (errors::As<process::LookupError>(err)) return true;
  const auto sys = errors::As<util::SysError>(err);
  return sys && (sys->Errno() == ENOENT || sys->Errno() == ENOTDIR) &&
         !errors::As<process::ExitError>(err);
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// Go's %q for the texts that appear in these messages.
std::string Q(const std::string& s) { return process::Quote(s); }

ADBOutput RunBounded(const Context& ctx, ADBRunner& runner, const std::vector<std::string>& args) {
  auto [bounded, cancel] = Context::WithTimeout(ctx, kADBBookkeepingTimeout);
  ADBOutput out = runner.Run(bounded, args);
  cancel();
  return out;
}

// The physical serial behind an adb address.
Result<std::string> adbPhysicalSerial(const Context& ctx, ADBRunner& runner, const std::string& address) {
  std::vector<Error> failures;
  for (const char* prop : {"ro.serialno", "ro.boot.serialno"}) {
    ADBOutput out = RunBounded(ctx, runner, {"-s", address, "shell", "getprop", prop});
    if (out.Err) {
      failures.push_back(out.Err);
      continue;
    }
    const std::string value = std::string(util::TrimASCII(out.Stdout));
    if (value.empty() || value == "unknown" || value.find_first_of(std::string("\0\t\n\r ", 5)) != std::string::npos) {
      continue;
    }
    return value;
  }
  failures.push_back(errors::New("no usable serial property"));
  Error joined = errors::Join(failures);
  return Error(errors::WithCauses("cannot read physical serial at " + Q(address) + ": " + joined->Text(), {joined}));
}

}  // namespace

// ---- ExecADBRunner ----

void ExecADBRunner::SetExecutable(const std::string& path) {
  std::unique_lock lock(mu);
  executable = path;
}

std::string ExecADBRunner::Executable() const {
  std::shared_lock lock(mu);
  return executable;
}

ADBOutput ExecADBRunner::Run(const Context& ctx, const std::vector<std::string>& args) {
  const std::string exe = Executable();
  ADBOutput out;
  if (exe.empty()) {
    out.Err = message::Wrap(kADBNotFound, std::make_shared<process::LookupError>(exe, process::ErrNotFound()));
    return out;
  }
  process::LaunchCommand lc;
  lc.Command.push_back(exe);
  lc.Command.insert(lc.Command.end(), args.begin(), args.end());
  auto [result, err] = process::RunDirectCommand(ctx, lc);
  if (result) {
    out.Stdout = std::move(result->Stdout);
    out.Stderr = std::move(result->Stderr);
  }
  if (err && IsMissingExecutable(err)) err = message::Wrap(kADBNotFound, err);
  out.Err = err;
  return out;
}

// ---- discovery ----

Result<std::vector<ADBDevice>> DiscoverADBDevices(const Context& ctx, ADBRunner& runner) {
  ADBOutput listed = RunBounded(ctx, runner, {"devices"});
  if (listed.Err) {
    if (message::IsMessage(listed.Err)) return listed.Err;
    return Error(message::Wrap(kDiscoveryFailed, listed.Err));
  }
  std::vector<ADBDevice> devices;
  std::vector<Error> failures;
  std::istringstream lines(listed.Stdout);
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = Fields(line);
    if (fields.size() < 2 || fields[1] != "device") continue;
    auto serial = adbPhysicalSerial(ctx, runner, fields[0]);
    if (!serial) {
      logging::ProcessLogger()
          ->WithError(serial.error())
          .WithField("adbAddress", fields[0])
          .Warn("Could not identify Android device");
      failures.push_back(serial.error());
      continue;
    }
    devices.push_back({*serial, fields[0]});
  }
  if (devices.empty() && !failures.empty()) return Error(message::Join(kIdentityUnavailable, failures));
  std::sort(devices.begin(), devices.end(), [](const ADBDevice& a, const ADBDevice& b) {
    if (a.SerialNumber != b.SerialNumber) return a.SerialNumber < b.SerialNumber;
    const bool ausb = a.Address == a.SerialNumber;
    const bool busb = b.Address == b.SerialNumber;
    if (ausb != busb) return ausb;
    return a.Address < b.Address;
  });
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const ADBDevice& a, const ADBDevice& b) { return a.SerialNumber == b.SerialNumber; }),
                devices.end());
  return devices;
}

Result<std::pair<std::string, std::string>> ResolveADBDeviceBySerial(
    const Context& ctx, const std::string& serial, const std::optional<std::string>& device_ip_address,
    ADBRunner& runner) {
  auto find = [&](const std::vector<ADBDevice>& devices) -> std::optional<std::string> {
    for (const auto& d : devices) {
      if (d.SerialNumber == serial) return d.Address;
    }
    return std::nullopt;
  };
  auto devices = DiscoverADBDevices(ctx, runner);
  if (!devices) return devices.error();
  if (auto address = find(*devices)) return std::make_pair(serial, *address);
  if (device_ip_address && !device_ip_address->empty()) {
    ADBOutput connected = RunBounded(ctx, runner, {"connect", *device_ip_address});
    if (connected.Err) return DeviceNotFound(serial, connected.Err);
    auto again = DiscoverADBDevices(ctx, runner);
    if (!again) return again.error();
    if (auto address = find(*again)) return std::make_pair(serial, *address);
  }
  return DeviceNotFound(serial, nullptr);
}

Context WithADBDeviceObserver(const Context& parent, ADBDeviceObserver observer) {
  return Context::WithValue(parent, kObserverKey, std::move(observer));
}

const ADBDeviceObserver* ADBDeviceObserverFrom(const Context& ctx) {
  const std::any* v = ctx.Value(kObserverKey);
  return v ? std::any_cast<ADBDeviceObserver>(v) : nullptr;
}

std::string adbChmodMode(FileMode mode) {
  auto group = [&](int shift) {
    std::string s;
    if (mode & (04u << shift)) s += 'r';
    if (mode & (02u << shift)) s += 'w';
    if (mode & (01u << shift)) s += 'x';
    return s;
  };
  return "u=" + group(6) + ",g=" + group(3) + ",o=" + group(0);
}

// ---- ADBClient ----

std::shared_ptr<ADBClient> ADBClient::New(std::string serial_number, std::optional<std::string> device_ip_address,
                                          std::shared_ptr<ADBRunner> runner, const Context& parent) {
  return std::shared_ptr<ADBClient>(
      new ADBClient(std::move(serial_number), std::move(device_ip_address), std::move(runner), parent));
}

ADBClient::ADBClient(std::string serial_number, std::optional<std::string> device_ip_address,
                     std::shared_ptr<ADBRunner> runner, const Context& parent)
    : serialNumber(std::move(serial_number)),
      deviceIPAddress(std::move(device_ip_address)),
      runner(std::move(runner)),
      life(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  life = ctx;
  endLife = cancel;
}

ADBClient::~ADBClient() {
  if (endLife) endLife();
}

std::pair<Context, Context::CancelFunc> ADBClient::commandContext(bool bookkeeping) {
  auto [ctx, cancel] = bookkeeping ? Context::WithTimeout(life, kADBBookkeepingTimeout) : Context::WithCancel(life);
  std::lock_guard lock(cancelMu);
  cancelCurrent = cancel;
  return {ctx, cancel};
}

void ADBClient::commandDone() {
  std::lock_guard lock(cancelMu);
  cancelCurrent = nullptr;
}

std::string ADBClient::Address() {
  std::lock_guard lock(mu);
  return adbAddress;
}

bool ADBClient::Connected() {
  std::lock_guard lock(mu);
  return connected;
}

size_t ADBClient::OpenForwards() {
  std::lock_guard lock(mu);
  return forwards.size();
}

Error ADBClient::ensureConnectedLocked(const Context& ctx) {
  if (connected) return nullptr;
  auto resolved = ResolveADBDeviceBySerial(ctx, serialNumber, deviceIPAddress, *runner);
  if (!resolved) return resolved.error();
  adbAddress = resolved->second;
  connected = true;
  return nullptr;
}

ADBOutput ADBClient::adbDevice(const std::vector<std::string>& args, bool bookkeeping) {
  std::lock_guard lock(mu);
  auto [ctx, cancel] = commandContext(bookkeeping);
  ADBOutput out;
  if (Error err = ensureConnectedLocked(ctx)) {
    out.Err = err;
  } else {
    std::vector<std::string> full{"-s", adbAddress};
    full.insert(full.end(), args.begin(), args.end());
    out = runner->Run(ctx, full);
    if (out.Err) connected = false;
  }
  commandDone();
  cancel();
  return out;
}

Error ADBClient::CheckHealthContext(const Context& ctx) {
  std::lock_guard lock(mu);
  // The caller's context bounds the check as well as the client's life.
  auto [cmd, cancel] = commandContext(true);
  auto stop = ctx.AfterDone([c = cancel] { c(); });
  auto finish = [&](Error err) {
    stop();
    commandDone();
    cancel();
    return err;
  };
  auto resolved = ResolveADBDeviceBySerial(cmd, serialNumber, deviceIPAddress, *runner);
  if (!resolved) {
    connected = false;
    return finish(resolved.error());
  }
  const std::string& address = resolved->second;
  if (const ADBDeviceObserver* observer = ADBDeviceObserverFrom(ctx); observer && *observer) {
    (*observer)(ADBDevice{resolved->first, address});
  }
  if (!adbAddress.empty() && adbAddress != address) {
    connected = false;
    return finish(errors::New("android ADB transport changed from " + Q(adbAddress) + " to " + Q(address)));
  }
  adbAddress = address;
  ADBOutput state = runner->Run(cmd, {"-s", address, "get-state"});
  connected = state.Err == nullptr;
  if (state.Err) return finish(DeviceNotFound(serialNumber, state.Err));
  return finish(nullptr);
}

std::shared_ptr<conductor::CommandRunner> ADBClient::CommandRunner() {
  return std::make_shared<ADBCommandRunner>(shared_from_this());
}

std::shared_ptr<TargetFilesystem> ADBClient::Filesystem() {
  return std::make_shared<ADBTargetFilesystem>(shared_from_this());
}

Result<std::shared_ptr<StreamConn>> ADBClient::Dial(const std::string& network, const std::string& address) {
  auto remote = ParseDialPort(address);
  if (!remote) return remote.error();
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error(errors::New("dial " + network + ": unsupported network"));
  }
  std::lock_guard lock(mu);
  auto [ctx, cancel] = commandContext(true);
  auto done = [&] {
    commandDone();
    cancel();
  };
  if (Error err = ensureConnectedLocked(ctx)) {
    done();
    return err;
  }
  // adb binds the local port itself (tcp:0: one it chooses) and prints the
  // port it holds, so no other process can take it between a choice and the
  // bind.
  ADBOutput fwd = runner->Run(ctx, {"-s", adbAddress, "forward", "tcp:0", "tcp:" + std::to_string(*remote)});
  if (fwd.Err) {
    connected = false;
    done();
    return fwd.Err;
  }
  std::string printed = fwd.Stdout;
  while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.back()))) printed.pop_back();
  auto local = ParseDialPort("127.0.0.1:" + printed);
  if (!local) {
    done();
    return Error(errors::Wrap("adb forward did not report its local port (" + Q(fwd.Stdout) + ")", local.error()));
  }
  const std::string spec = "tcp:" + std::to_string(*local);
  auto conn = DialTCP(ctx, "127.0.0.1:" + std::to_string(*local), kADBBookkeepingTimeout);
  if (!conn) {
    auto [rm_ctx, rm_cancel] = Context::WithTimeout(life, kADBBookkeepingTimeout);
    runner->Run(rm_ctx, {"-s", adbAddress, "forward", "--remove", spec});
    rm_cancel();
    done();
    return conn.error();
  }
  auto wrapped = std::make_shared<adbForwardConn>(*conn, weak_from_this(), spec, adbAddress);
  forwards.insert(wrapped);
  done();
  return std::shared_ptr<StreamConn>(wrapped);
}

Error ADBClient::removeForward(adbForwardConn* conn) {
  std::lock_guard lock(mu);
  auto [ctx, cancel] = Context::WithTimeout(life, kADBBookkeepingTimeout);
  ADBOutput out = runner->Run(ctx, {"-s", conn->address, "forward", "--remove", conn->localSpec});
  cancel();
  for (auto it = forwards.begin(); it != forwards.end(); ++it) {
    if (it->get() == conn) {
      forwards.erase(it);
      break;
    }
  }
  return out.Err;
}

Error adbForwardConn::Close() {
  std::call_once(once, [&] {
    Error close_err = conn_->Close();
    Error remove_err;
    if (auto client = client_.lock()) remove_err = client->removeForward(this);
    closeErr = errors::Join({close_err, remove_err});
  });
  return closeErr;
}

Error ADBClient::Close() {
  {
    std::lock_guard lock(cancelMu);
    if (cancelCurrent) cancelCurrent();
  }
  std::set<std::shared_ptr<adbForwardConn>> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = forwards;
    connected = false;
  }
  std::vector<Error> errs;
  for (const auto& f : snapshot) errs.push_back(f->Close());
  return errors::Join(errs);
}

CommandOutput ADBCommandRunner::RunCommand(const std::string& command_line) {
  ADBOutput out = client->adbDevice({"shell", command_line}, false);
  return CommandOutput{std::move(out.Stdout), std::move(out.Stderr), out.Err};
}

}  // namespace lumetra::conductor
