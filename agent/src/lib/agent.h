#pragma once
// The agent's entry points and its shared start-up.

#include <jni.h>

#include "agent/src/options/options.h"
#include "jni/src/jvmti/mod.h"

extern "C" {
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);
JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);
}

namespace lumetra::agent {

// The agent property in which an attach reports its set-up: "ok", or
// "failed: " and the reason.
inline constexpr const char* kAttachStatusProperty = "corlith.agent.status";

// Opens the jitdump file, installs the handler and turns the events on; at
// attach also replays existing code and arms the watchdog. 0 or -1.
int setup_agent(jvmti::JavaVm vm, AgentOptions options, bool attaching);

// Whether the installed handler's close record has been written.
struct HandlerUnloaded {
  std::mutex mutex;
  bool value = false;
};
HandlerUnloaded& handler_unloaded();

}  // namespace lumetra::agent
