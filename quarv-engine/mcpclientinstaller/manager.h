#pragma once
// The MCP client installer of the engine daemon: registers the engine's own
// MCP server with the AI coding clients found on this machine, reports each
// client's registration and removes it again. One Manager lives as long as
// the daemon; every call detects and reads afresh, and the registration
// lives only in the clients' own configuration.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::mcpclientinstaller {

// What is registered: the entry name, the absolute cleaned engine executable
// and its arguments.
struct ServerDefinition {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
};

// The registration of the server in one client; the numbers are those of the
// protocol's registration states.
using RegistrationState = uint8_t;
inline constexpr RegistrationState kStateUnspecified = 0;
inline constexpr RegistrationState kStateNotConfigured = 1;
inline constexpr RegistrationState kStateConfigured = 2;
inline constexpr RegistrationState kStateConflict = 3;
inline constexpr RegistrationState kStateUnreadable = 4;

using RegistrationDifferenceField = uint8_t;
inline constexpr RegistrationDifferenceField kFieldCommand = 1;
inline constexpr RegistrationDifferenceField kFieldArguments = 2;
inline constexpr RegistrationDifferenceField kFieldTransport = 3;
inline constexpr RegistrationDifferenceField kFieldEnvironment = 4;

// One way in which an existing entry differs from the definition.
struct RegistrationDifference {
  RegistrationDifferenceField Field = 0;
  std::string Actual;
  std::string Expected;
  bool operator==(const RegistrationDifference&) const = default;
};

struct ClientStatus {
  std::string ID;
  bool Detected = false;
  std::string ExecutablePath;
  std::string ConfigurationPath;
  RegistrationState State = kStateUnspecified;
  std::vector<RegistrationDifference> RegistrationDifferences;
  Error Err;
  std::vector<std::string> DiscoveryCommands;
  std::vector<std::string> DiscoveryPaths;
};

using Outcome = uint8_t;
inline constexpr Outcome kOutcomeUnspecified = 0;
inline constexpr Outcome kInstalled = 1;
inline constexpr Outcome kAlreadyConfigured = 2;
inline constexpr Outcome kRemoved = 1;
inline constexpr Outcome kAlreadyAbsent = 2;

struct InstallResult {
  mcpclientinstaller::Outcome Outcome = kOutcomeUnspecified;
  ClientStatus Status;
};
struct UninstallResult {
  mcpclientinstaller::Outcome Outcome = kOutcomeUnspecified;
  ClientStatus Status;
};

enum class ErrorKind : uint8_t {
  UnknownClient = 1,
  ClientUnavailable = 2,
  ClientVersionUnsupported = 3,
  ConfigurationRead = 4,
  ConfigurationWrite = 5,
  Conflict = 6,
  ClientCommand = 7,
};

// An installer failure: what went wrong for which client, with the details a
// front end shows. Unwrapping yields Err.
class InstallerError final : public ErrorValue {
 public:
  ErrorKind Kind = ErrorKind::UnknownClient;
  std::string ClientID;
  std::vector<RegistrationDifference> RegistrationDifferences;
  std::string CommandError;
  std::string CommandOutput;
  std::string ActualVersion;
  std::string MinimumVersion;
  Error Err;

  // "MCP client <display name>: <cause>", or "...: operation failed".
  std::string Text() const override;
  std::vector<Error> Causes() const override {
    if (Err) return {Err};
    return {};
  }
};

// A client found but too old to hold MCP servers.
class unsupportedClientVersionError final : public ErrorValue {
 public:
  unsupportedClientVersionError(std::string actual, std::string minimum)
      : actual(std::move(actual)), minimum(std::move(minimum)) {}
  std::string Text() const override;
  std::string actual;
  std::string minimum;
};

// What a client command left behind. Standard output and standard error are
// kept apart (each bounded), and Combined holds what was kept of both in the
// order it was read, which is what a failure shows.
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  std::string Combined;
  // How many bytes of the combined output came before what Combined keeps.
  size_t CombinedLeftOut = 0;
};
// Runs an executable with its argument words (no shell); the error is the
// time-out or cancellation of the context, or the process's own failure.
using CommandRunner = std::function<std::pair<CommandOutput, Error>(
    const Context& ctx, const std::string& executable, const std::vector<std::string>& args)>;

// The file information the adapters look at.
struct FileInfo {
  std::filesystem::file_type Type = std::filesystem::file_type::none;
  mode_t Mode = 0;  // permission bits
};
// A file-information lookup fails with an error that wraps ErrNotExist()
// when nothing is at the path; other failures are real failures.
using StatFunc = std::function<Result<FileInfo>(const std::string& path)>;
const Error& ErrNotExist();
using GetenvFunc = std::function<std::string(const std::string& name)>;
using LookupPathFunc = std::function<Result<std::string>(const std::string& command)>;

class client;

class Manager {
 public:
  // A copy of the definition.
  mcpclientinstaller::ServerDefinition ServerDefinition() const;
  // One status per client, in the order they finish; never fails.
  std::vector<ClientStatus> List(const Context& ctx) const;
  Result<ClientStatus> Status(const Context& ctx, const std::string& id) const;
  Result<InstallResult> Install(const Context& ctx, const std::string& id) const;
  Result<UninstallResult> Uninstall(const Context& ctx, const std::string& id) const;

  struct Internals;
  explicit Manager(std::shared_ptr<Internals> in) : in_(std::move(in)) {}

 private:
  std::shared_ptr<Internals> in_;
};

// The manager of this machine: the user's home directory, the host system,
// the real environment, PATH search, command runner and file information.
Result<std::shared_ptr<Manager>> New(const std::string& name, const std::string& command,
                                     const std::vector<std::string>& args);
// The same with every machine dependency given; absent functions take their
// real defaults.
Result<std::shared_ptr<Manager>> NewWithConfig(const std::string& name, const std::string& command,
                                               const std::vector<std::string>& args, const std::string& home,
                                               const std::string& goos, GetenvFunc getenv, LookupPathFunc lookupPath,
                                               CommandRunner run, StatFunc stat);

// The host system's name as the adapters know them: "linux", "darwin",
// "windows".
std::string HostOS();

}  // namespace lumetra::mcpclientinstaller
