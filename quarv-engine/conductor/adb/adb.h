#pragma once
// Android devices through the Android Debug Bridge executable on the host:
// device discovery by physical serial number, a client per device with a
// command runner, a file system, forwarded TCP connections and health checks.

#include <chrono>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

struct ADBOutput {
  std::string Stdout;
  std::string Stderr;
  Error Err;
};

// The adb executable. Every run is bound to `ctx`: its end kills the child.
class ADBRunner {
 public:
  virtual ~ADBRunner() = default;
  virtual ADBOutput Run(const Context& ctx, const std::vector<std::string>& args) = 0;
};

// The runner the engine uses; one instance serves every client.
class ExecADBRunner final : public ADBRunner {
 public:
  explicit ExecADBRunner(std::string executable = "adb") : executable(std::move(executable)) {}
  ADBOutput Run(const Context& ctx, const std::vector<std::string>& args) override;
  // Commands already running keep the executable they started with.
  void SetExecutable(const std::string& path);
  std::string Executable() const;

 private:
  mutable std::shared_mutex mu;
  std::string executable;
};

struct ADBDevice {
  std::string SerialNumber;  // the device's own serial property
  std::string Address;       // the transport serial adb lists it under
  bool operator==(const ADBDevice&) const = default;
};

// How long the bookkeeping commands (devices, getprop, get-state, connect,
// forward and its removal) may run before they are given up.
inline constexpr std::chrono::seconds kADBBookkeepingTimeout{10};

Result<std::vector<ADBDevice>> DiscoverADBDevices(const Context& ctx, ADBRunner& runner);
inline Result<std::vector<ADBDevice>> DiscoverADBDevices(ADBRunner& runner) {
  return DiscoverADBDevices(Context::Background(), runner);
}

// (serial number, adb address) of the device with that physical serial; an
// unlisted device is first connected at `device_ip_address` when one is given.
Result<std::pair<std::string, std::string>> ResolveADBDeviceBySerial(
    const Context& ctx, const std::string& serial, const std::optional<std::string>& device_ip_address,
    ADBRunner& runner);

// The ADB device observer carried in a request context.
using ADBDeviceObserver = std::function<void(const ADBDevice&)>;
Context WithADBDeviceObserver(const Context& parent, ADBDeviceObserver observer);
const ADBDeviceObserver* ADBDeviceObserverFrom(const Context& ctx);

// "u=<user>,g=<group>,o=<others>" from the nine permission bits of `mode`.
std::string adbChmodMode(FileMode mode);

class adbForwardConn;

// The connection to one device, found by its physical serial number. Every
// command addressing the device runs under the client's lock, one at a time;
// Close cancels the command running at that moment instead of waiting.
class ADBClient : public TCPDialer, public std::enable_shared_from_this<ADBClient> {
 public:
  // `parent` bounds every adb child of the client (the daemon's life).
  static std::shared_ptr<ADBClient> New(std::string serial_number, std::optional<std::string> device_ip_address,
                                        std::shared_ptr<ADBRunner> runner,
                                        const Context& parent = Context::Background());
  ~ADBClient();

  Error CheckHealth() { return CheckHealthContext(Context::Background()); }
  Error CheckHealthContext(const Context& ctx);
  std::shared_ptr<conductor::CommandRunner> CommandRunner();
  std::shared_ptr<TargetFilesystem> Filesystem();
  Result<std::shared_ptr<StreamConn>> Dial(const std::string& network, const std::string& address) override;
  Error Close();

  const std::string& SerialNumber() const { return serialNumber; }
  // The transport serial last resolved; empty before the first resolution.
  std::string Address();
  bool Connected();
  size_t OpenForwards();

  // A command addressing the device ("-s", address, args...): resolves the
  // device first when unconnected, marks the client unconnected on failure.
  // `bookkeeping` bounds the run by kADBBookkeepingTimeout.
  ADBOutput adbDevice(const std::vector<std::string>& args, bool bookkeeping);

 private:
  friend class adbForwardConn;
  ADBClient(std::string serial_number, std::optional<std::string> device_ip_address,
            std::shared_ptr<ADBRunner> runner, const Context& parent);
  Error ensureConnectedLocked(const Context& ctx);
  // A context for one command: a child of the client's life that Close can
  // cancel, bounded for bookkeeping commands.
  std::pair<Context, Context::CancelFunc> commandContext(bool bookkeeping);
  void commandDone();
  Error removeForward(adbForwardConn* conn);

  std::string serialNumber;
  std::optional<std::string> deviceIPAddress;
  std::shared_ptr<ADBRunner> runner;
  Context life;
  Context::CancelFunc endLife;

  std::mutex mu;  // every device command, and the fields below
  bool connected = false;
  std::string adbAddress;
  std::set<std::shared_ptr<adbForwardConn>> forwards;

  std::mutex cancelMu;  // the command running now
  Context::CancelFunc cancelCurrent;
};

// A connection to a forwarded local port; closing it removes the forward.
class adbForwardConn final : public StreamConn {
 public:
  adbForwardConn(std::shared_ptr<StreamConn> conn, std::weak_ptr<ADBClient> client, std::string local_spec,
                 std::string address)
      : conn_(std::move(conn)), client_(std::move(client)), localSpec(std::move(local_spec)),
        address(std::move(address)) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n); }
  Result<size_t> Write(const char* buf, size_t n) override { return conn_->Write(buf, n); }
  Error Close() override;
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

  const std::string& LocalSpec() const { return localSpec; }

 private:
  friend class ADBClient;
  std::shared_ptr<StreamConn> conn_;
  std::weak_ptr<ADBClient> client_;
  std::string localSpec;
  std::string address;
  std::once_flag once;
  Error closeErr;
};

class ADBCommandRunner final : public CommandRunner {
 public:
  explicit ADBCommandRunner(std::shared_ptr<ADBClient> client) : client(std::move(client)) {}
  CommandOutput RunCommand(const std::string& command_line) override;

 private:
  std::shared_ptr<ADBClient> client;
};

// The target file system of a device: shell commands and "adb push".
class ADBTargetFilesystem final : public TargetFilesystem {
 public:
  explicit ADBTargetFilesystem(std::shared_ptr<ADBClient> client) : client(std::move(client)) {}
  Error CopyFromHost(const std::string& host_path, const std::string& target_path,
                     const std::vector<ReportProgressRequest>& requests) override;
  Error CreateDirTree(const std::string& path, FileMode mode) override;
  Error CreateEmptyFile(const std::string& path, FileMode mode) override;
  Result<FileInfo> FileStat(const std::string& path) override;
  Error RemoveDirTree(const std::string& path) override;

 private:
  std::shared_ptr<ADBClient> client;
};

}  // namespace lumetra::conductor
