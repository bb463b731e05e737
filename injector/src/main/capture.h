#pragma once
// What is started inside one attached JVM: a flight recording and the
// jitdump agent, the check of the JVM's own flags with the user-actions file,
// and the registry of the JVMs handled, which the Ctrl+C shutdown walks.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "injector/src/main/attach.h"
#include "injector/src/main/error.h"
#include "injector/src/main/jfr_control.h"
#include "injector/src/main/options.h"
#include "injector/src/main/user_actions.h"

namespace lumetra::injector {

// The agent capture of the command line.
struct AgentCapture {
  std::filesystem::path agent_library;  // canonical, exists
  std::filesystem::path jitdump_dir;    // canonical, created when it was missing
};

// Resolves the agent library (a failure names its path), then makes and
// opens the jitdump directory with its parents as `open_own_folder` does
// (another user's link on the way, a link at the directory itself or
// another user's directory are refused) and resolves it through the
// descriptor. A directory whose canonical path holds a comma
// is refused: the agent's option text separates its items by commas, so
// the jitdump file would be written elsewhere.
Result<AgentCapture> make_agent_capture(const std::string& agent_path, const std::string& output_dir);

// `dir`/jit-<pid>.dump
std::string jitdump_path(const std::filesystem::path& dir, std::int32_t pid);
// "filename=" and the jitdump path: the agent's option text.
std::string agent_options_text(const AgentCapture& capture, std::int32_t pid);

// A JVM in which at least one requested capture started.
struct RegisteredJvm {
  JvmConnection jvm;
  std::optional<JfrOptions> jfr_recording;  // the recording that runs in it
  bool agent_loaded = false;
};

// The JVMs handled by this process. Entries are added or replaced under the
// mutex; the shutdown holds the mutex from its start to the end of the
// process. At most `kMaxJvms` JVMs are held, and at most
// `kMaxJvmsPerOwner` of one user's, counting those whose captures are being
// started (`starting`): a JVM past them is refused before anything starts
// in it.
struct JvmRegistry {
  static constexpr std::size_t kMaxJvms = 1024;
  static constexpr std::size_t kMaxJvmsPerOwner = 256;
  std::mutex mutex;
  std::map<std::int32_t, RegisteredJvm> jvms;
  std::map<std::int32_t, std::uint32_t> starting;  // pid, owner
};

// The process-wide registry.
JvmRegistry& jvm_registry();

// The texts of the attach commands "properties" and "agentProperties".
struct JvmPropertyTexts {
  std::string system_properties;
  std::string agent_properties;
  std::int32_t pid = 0;
};

// Reads "sun.jvm.args" from the agent properties and appends an action for
// each of -XX:+PreserveFramePointer and -XX:+EnableDynamicAgentLoading that
// the arguments lack (in this order). Lines before the first "key=value"
// line are ignored; a later line without "=" is the `PropertiesLine` error.
// Without "sun.jvm.args" it says so on `err` and adds nothing.
std::optional<UserActionError> check_jvm_options(const JvmPropertyTexts& texts, std::vector<UserAction>& actions,
                                                 std::ostream& err = std::cerr);

// Checks the JVM's flags and appends the actions to the user-actions file
// at `path`, all with one timestamp. The file is created even when no
// action is due. A problem is printed on `err`; it never fails the caller.
void write_user_actions(const std::string& path, const JvmPropertyTexts& texts, std::ostream& err = std::cerr);

// Starts the requested captures in the attached JVM `pid`: the recording
// first, then the agent (and the user actions). When at least one started,
// the failures of the others are printed on `err` and the JVM goes into
// `registry` (an entry for the same pid is replaced); when none started the
// connection is dropped and the error lists the failures. A JVM that would
// pass the registry's bounds is refused before any command is sent.
Status start_capture_paths(std::int32_t pid, JvmConnection jvm, const InjectorOptions& options,
                           const std::optional<AgentCapture>& agent, const std::optional<JfrOptions>& jfr,
                           JvmRegistry& registry = jvm_registry(), std::ostream& out = std::cout,
                           std::ostream& err = std::cerr);

}  // namespace lumetra::injector
