#pragma once
// Key-at-a-time input on the controlling terminal: line buffering and echo
// off, interrupt keys still raising signals. The previous mode comes back at
// process exit, or earlier through RestoreTerminalMode.

namespace lumetra::service {

// Switches `fd` to key-at-a-time input when it is a terminal and this process
// is in its foreground; does nothing otherwise or when already switched.
// True when the mode was changed by this call.
bool EnterKeyInputMode(int fd);

// Puts the terminal back as it was before EnterKeyInputMode. Safe to call
// more than once, and from a signal handler.
void RestoreTerminalMode();

}  // namespace lumetra::service
