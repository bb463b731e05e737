#!/bin/sh
# Starts the agent deployed beside this script and prints the two lines it
# announces: its TCP port and its access token. The agent runs detached in its
# own session, with standard input from /dev/null and standard error in a file
# of its directory, so that nothing of the caller's stays open once this
# script has ended. Exit status: 0 with the two lines printed; otherwise a
# message on standard error and 2 (agent missing or broken), 3 (the agent
# ended without announcing) or 4 (no announcement within 10 s).

set -u

agent_name=quvex-agent
wait_seconds=10

here=$(cd "$(dirname "$0")" && pwd -P) || {
  echo "verify-and-launch: cannot enter the agent directory" >&2
  exit 2
}
agent="$here/$agent_name"

if [ ! -f "$agent" ]; then
  echo "verify-and-launch: $agent is missing" >&2
  exit 2
fi
if [ ! -x "$agent" ]; then
  echo "verify-and-launch: $agent is not executable" >&2
  exit 2
fi
if ! "$agent" --help >/dev/null 2>&1; then
  echo "verify-and-launch: $agent does not run on this system" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/$agent_name-launch.XXXXXX") || {
  echo "verify-and-launch: cannot make a temporary directory" >&2
  exit 2
}
fifo="$work/announcement"
if ! mkfifo -m 600 "$fifo"; then
  rmdir "$work"
  echo "verify-and-launch: cannot make a pipe in $work" >&2
  exit 2
fi

cd "$here" || exit 2
setsid "$agent" start </dev/null >"$fifo" 2>>"$here/$agent_name-stderr.log" &
agent_pid=$!

# A watchdog ends the wait after the allowed time.
timed_out() {
  echo "verify-and-launch: $agent_name did not announce its port within $wait_seconds s" >&2
  kill "$agent_pid" 2>/dev/null
  rm -rf "$work"
  exit 4
}
trap timed_out USR1
script_pid=$$
(
  trap 'exit 0' TERM
  sleep "$wait_seconds" &
  wait $!
  kill -USR1 "$script_pid"
) </dev/null >/dev/null 2>&1 &
watchdog=$!

port=
token=
exec 3<"$fifo"
rm -rf "$work"
IFS= read -r port <&3
IFS= read -r token <&3
exec 3<&-
kill "$watchdog" 2>/dev/null
trap - USR1

if [ -z "$port" ] || [ -z "$token" ]; then
  echo "verify-and-launch: $agent_name ended without announcing its port (see $here for its logs)" >&2
  exit 3
fi
printf '%s\n%s\n' "$port" "$token"
exit 0
