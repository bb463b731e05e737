/*
 * Turns option text into a map, sorts attach texts into control messages and option lists, and
 * carries out the control messages. classify_attach_text only names the kind; parsing or acting is
 * left to its caller. The two run functions work on the process-wide watchdog under its mutex.
 */
#include "agent/src/options/options.h"

#include <mutex>

#include "agent/src/watchdog/watchdog.h"
#include "jni/src/jvmti/mod.h"
#include "jni/src/jvmti/utf8.h"

namespace lumetra::agent {

AgentOptions parse_options(const char* text) {
  if (text == nullptr) return {};
  return parse_options_bytes(std::string_view(text));
}

AgentOptions parse_options_bytes(std::string_view text) {
  AgentOptions out;
  if (text.empty()) return out;
  const auto store = [&](std::string_view key, std::string_view value) {
    // Decoding comes after splitting, which works on raw bytes. Keys that differ only in invalid
    // bytes can become equal here, and then the later one wins.
    out.insert_or_assign(jvmti::decode_utf8_lossy(key), jvmti::decode_utf8_lossy(value));
  };
  std::size_t start = 0;
  bool in_value = false;
  std::string_view key;
  // start marks the first byte of the current key or value. In "a=b=c,d" the first "=" ends key a,
  // the second is an ordinary value byte, the comma stores "b=c", and d is stored as the last
  // byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool last = i + 1 == text.size();
    if (!in_value) {
      if (c == ',') {
        store(text.substr(start, i - start), {});
        start = i + 1;
      } else if (c == '=') {
        key = text.substr(start, i - start);
        in_value = true;
        start = i + 1;
        // "key=" at the very end: the key with an empty value.
        if (last) store(key, {});
      } else if (last) {
        store(text.substr(start), {});
      }
    } else {
      if (c == ',') {
        store(key, text.substr(start, i - start));
        in_value = false;
        start = i + 1;
      } else if (last) {
        store(key, text.substr(start));
      }
    }
  }
  return out;
}

AttachText classify_attach_text(const char* text) {
  if (text == nullptr) return {AttachTextKind::Absent, {}};
  const std::string_view bytes(text);
  // Checked first, so the comparisons below see only valid text.
  if (auto err = jvmti::check_utf8(bytes)) return {AttachTextKind::NotUtf8, err->text()};
  if (bytes == "SHUTDOWN") return {AttachTextKind::Shutdown, {}};
  if (bytes == "ACK") return {AttachTextKind::Ack, {}};
  return {AttachTextKind::OptionList, {}};
}

void run_ack_steps() {
  auto& pw = process_watchdog();
  std::lock_guard lock(pw.mutex);
  if (pw.watchdog) pw.watchdog->record_ack();
}

void run_shutdown_steps() {
  // Same lock order as attach-time set-up: the shared environment first,
  // then the process watchdog. A watchdog only exists once the shared
  // environment does.
  if (auto env = jvmti::shared_jvmti_env()) {
    std::unique_lock env_lock(env->mutex);
    auto& pw = process_watchdog();
    std::lock_guard lock(pw.mutex);
    if (pw.watchdog) {
      if (auto err = pw.watchdog->shutdown(env_lock)) {
        jvmti::write_agent_error_line("Error detaching from JVM: " + std::string(jvmti::jvmti_error_text(*err)));
      }
    }
  }
  // Runs after both locks are released, and also when there is no watchdog or its shutdown failed.
  jvmti::clear_event_handler();
}

}  // namespace lumetra::agent
