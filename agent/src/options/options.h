#pragma once
// The agent's option text: "key=value" items separated by commas, and the
// two control messages "ACK" and "SHUTDOWN" that only an attach recognises.

#include <string>
#include <string_view>
#include <unordered_map>

namespace lumetra::agent {

using AgentOptions = std::unordered_map<std::string, std::string>;

// Never fails: bytes that are not UTF-8 become U+FFFD, an item without "="
// is a key with an empty value, the first "=" of an item separates, the last
// occurrence of a key wins. A null text gives an empty map.
AgentOptions parse_options(const char* text);
AgentOptions parse_options_bytes(std::string_view text);

enum class AttachTextKind { Absent, NotUtf8, Shutdown, Ack, OptionList };

struct AttachText {
  AttachTextKind kind = AttachTextKind::Absent;
  std::string error;  // the UTF-8 failure, for NotUtf8
};

// What an attach text asks for.
AttachText classify_attach_text(const char* text);

// "ACK": refreshes the process watchdog's last-ACK time, when there is one.
void run_ack_steps();
// "SHUTDOWN": state Waiting, events off and callbacks cleared (when a
// watchdog exists), then the event handler removed and its file closed.
void run_shutdown_steps();

}  // namespace lumetra::agent
