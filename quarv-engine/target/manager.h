#pragma once
// The target store: the user's named targets and the name of the default
// target, kept in "targets.json" in the configuration directory:
//
//   {
//     "schema_version": "1.0.0",
//     "default": "box",
//     "targets": {
//       "box": {"type": "ssh", "value": {...}}      (the JSON form of a target)
//     }
//   }
//
// Written indented by two spaces, members of "targets" in name order, no
// final line break; only SSH and Android targets are written. A schema
// version is carried through unchanged ("1.0.0" when there is none).
//
// Nothing is kept in memory between calls: each operation reads the file and
// an operation that changes something writes the whole file back. The write
// replaces the file atomically, and every changing operation holds an
// exclusive lock on "targets.json.lock" beside it from its read to its
// write, so changes made at the same time by the command line and the
// daemon are all kept.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::target {

inline constexpr const char* kTargetConfigFileName = "targets.json";
inline constexpr const char* kTargetConfigLockSuffix = ".lock";
inline constexpr const char* kTargetConfigSchemaVersion = "1.0.0";

struct TargetConfig {
  std::string SchemaVersion;  // as read; empty for a new file
  std::string Default;        // name of the default target; empty for none
  std::map<std::string, TargetPtr> Targets;
};

// The argument of UpdateTarget.
struct UpdateTargetFields {
  std::string Name;          // new name; empty keeps the old one
  bool DefaultFlag = false;  // make the target the default
  TargetPtr UpdatedTarget;   // the replacement
};

// How the command line, the MCP tools and the daemon read and change the
// stored targets.
class TargetManagerService {
 public:
  virtual ~TargetManagerService() = default;
  virtual Error AddTarget(const std::string& name, const TargetPtr& target) = 0;
  virtual Result<TargetPtr> GetDefaultTarget() = 0;
  virtual Result<std::string> GetDefaultTargetName() = 0;
  // A target by name; the default for an empty name.
  virtual Result<TargetPtr> GetTarget(const std::string& name) = 0;
  virtual Result<TargetConfig> ReadTargetConfig() = 0;
  virtual Error RemoveAllTargets() = 0;
  virtual Error RemoveTarget(const std::string& name) = 0;
  virtual Error SetDefaultTarget(const std::string& name) = 0;
  // Records the bridge address under which the named Android target with
  // this serial was last seen; false when there is no such target.
  virtual Result<bool> UpdateAndroidTargetLastKnownADBAddress(const std::string& name, const std::string& serial,
                                                              const std::string& address) = 0;
  // Replaces the target (the fields' Name is filled in when empty).
  virtual Error UpdateTarget(const std::string& name, UpdateTargetFields& fields) = 0;
};

// Whether the local host is offered as the built-in target "localhost".
class localHostVerifier {
 public:
  virtual ~localHostVerifier() = default;
  virtual bool IsLocalhostSupported() const = 0;
};

// The store's own verifier: never (the local host still serves as the host
// side of target sessions).
class concreteLocalhostVerifier final : public localHostVerifier {
 public:
  bool IsLocalhostSupported() const override { return false; }
};

class TargetManager final : public TargetManagerService {
 public:
  // How long a changing operation waits for another one to finish.
  static constexpr std::chrono::milliseconds kDefaultLockWait{10000};

  TargetManager(std::string target_config_filepath, std::shared_ptr<const localHostVerifier> verifier,
                std::chrono::milliseconds lock_wait = kDefaultLockWait);

  const std::string& TargetConfigFilepath() const { return path_; }

  Error AddTarget(const std::string& name, const TargetPtr& target) override;
  Result<TargetPtr> GetDefaultTarget() override;
  Result<std::string> GetDefaultTargetName() override;
  Result<TargetPtr> GetTarget(const std::string& name) override;
  Result<TargetConfig> ReadTargetConfig() override;
  Error RemoveAllTargets() override;
  Error RemoveTarget(const std::string& name) override;
  Error SetDefaultTarget(const std::string& name) override;
  Result<bool> UpdateAndroidTargetLastKnownADBAddress(const std::string& name, const std::string& serial,
                                                      const std::string& address) override;
  Error UpdateTarget(const std::string& name, UpdateTargetFields& fields) override;

 private:
  class WriteLock;

  // The store's file found once (its missing folders made).
  Result<util::UserFile> OpenStore() const;
  // Reads through `store`, or through the file found afresh when null.
  Result<TargetConfig> readTargetConfigFile(const util::UserFile* store) const;
  Result<TargetConfig> ReadTargetConfigFrom(const util::UserFile* store);
  // `renamed` maps a record's new name to the name it has in the file.
  Error writeTargetConfig(const TargetConfig& config, const util::UserFile& store,
                          const std::map<std::string, std::string>& renamed = {}) const;
  // Takes the store's write lock (creating the directory when missing).
  Result<std::unique_ptr<WriteLock>> LockForWrite() const;

  std::string path_;
  std::shared_ptr<const localHostVerifier> verifier_;
  std::chrono::milliseconds lock_wait_;
};

// <configuration directory>/targets.json made absolute, with the store's own
// verifier; none when the path cannot be made absolute. A configuration
// directory that cannot be found leaves the relative "targets.json".
std::unique_ptr<TargetManager> NewDefaultTargetManager();

}  // namespace lumetra::target
