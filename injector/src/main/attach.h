#pragma once
// The client of a HotSpot JVM's attach listener, and the JVMTI agent's
// loading and keep-alive through it.
//
// Every exchange opens its own UNIX-domain connection to the JVM's attach
// socket, writes one request (protocol version "1", the command and three
// arguments, each ended by a zero byte), reads the decimal status line and
// then the output up to the end of the stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "injector/src/main/error.h"

namespace lumetra::injector {

// The process expected to listen on a JVM's attach socket: the JVM itself
// (its thread group's pid) running as its owner. Every connection asks the
// kernel who listens (SO_PEERCRED) and refuses any other peer, whatever the
// socket's file says: a file at the socket's name can be anybody's socket
// bound or mounted there.
struct JvmPeer {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  // The process's start time (clock ticks after boot, as /proc/<pid>/stat
  // gives it): a pid the JVM left and another process took is not the JVM.
  std::uint64_t start_time = 0;
  // This process as its effective user: the peer of listeners the process
  // serves itself.
  static JvmPeer self();
};

// The start time of process `pid`, absent when it cannot be read (the
// process is gone).
std::optional<std::uint64_t> process_start_time(std::int32_t pid);

// One attached JVM. It holds no open socket; once `load_agent` loaded the
// agent, the process's one keep-alive thread sends the agent "ACK"s for it.
// Releasing it prints the detaching line and stops them (returning once
// none is in flight) without telling the agent.
class JvmConnection {
 public:
  JvmConnection(std::string socket_path, JvmPeer peer, std::ostream* out = &std::cout);
  // A socket this process listens on itself.
  explicit JvmConnection(std::string socket_path, std::ostream* out = &std::cout);
  ~JvmConnection();
  JvmConnection(JvmConnection&& other) noexcept;
  JvmConnection& operator=(JvmConnection&& other) noexcept;
  JvmConnection(const JvmConnection&) = delete;
  JvmConnection& operator=(const JvmConnection&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  const JvmPeer& peer() const { return peer_; }
  const std::optional<std::string>& agent_path() const { return agent_path_; }
  bool keep_alive_running() const { return keep_alive_running_->load(); }
  bool has_keep_alive() const { return keep_alive_; }
  std::ostream& out() const { return *out_; }

 private:
  friend Result<std::pair<std::optional<std::string>, std::optional<std::string>>> load_agent(
      JvmConnection&, const std::string&, const std::string&);
  friend Status shutdown_agent(JvmConnection&);
  void release();

  std::string socket_path_;
  JvmPeer peer_;
  std::optional<std::string> agent_path_;
  std::shared_ptr<std::atomic<bool>> keep_alive_running_;
  bool keep_alive_ = false;  // entered in the keep-alive thread's list
  std::ostream* out_;
  bool live_ = true;  // false once moved from
};

// The answer to one command: 0 means the JVM carried it out.
struct AttachReply {
  std::int32_t status = 0;
  std::string output;
};

// Time-outs of the commands `execute_attach_command` sends.
inline constexpr std::chrono::milliseconds kAttachTimeout{500};
// Time-outs of the agent's first "load": the JVM answers once the agent has
// set itself up and reported the code already compiled, which takes a busy
// or large JVM well over the 500 ms of the other commands. The answer is read
// strictly, so a shorter wait would count a loaded agent as failed and leave
// it without its keep-alive.
inline constexpr std::chrono::milliseconds kAgentLoadTimeout{10'000};
// Bounds of an answer. The status line is a signed 32-bit number; the
// longest output the commands need is a JVM's system properties, whose class
// path may run to some hundred kilobytes. A longer answer is the JVM's
// failure, never read on.
inline constexpr std::size_t kMaxAttachStatusLine = 16;
// The agent property in which the agent reports how its set-up at an
// attach went: "ok", or "failed: " and the reason (the agent names it alike).
inline constexpr const char* kAgentStatusProperty = "corlith.agent.status";
inline constexpr std::size_t kMaxAttachOutput = std::size_t{2} << 20;
// Pause between two keep-alive "ACK"s.
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{500};

// The moment by which a whole exchange is over. Each exchange's time-out is
// its deadline: a JVM that answers a byte now and then cannot keep it open.
using AttachDeadline = std::chrono::steady_clock::time_point;

// Writes the request; more than three arguments fail with "Too many
// arguments" before anything is written. Past the deadline (when one is
// given) the write fails with the time-out's error.
Status write_attach_request(int fd, const std::string& command, const std::vector<std::string>& arguments,
                            const std::optional<AttachDeadline>& deadline = std::nullopt);
// Reads the status line one byte at a time (so nothing of the output is
// taken) and parses it strictly as a signed 32-bit decimal number. A line
// longer than `kMaxAttachStatusLine` fails as invalid data.
Result<std::int32_t> read_attach_status(int fd, const std::optional<AttachDeadline>& deadline = std::nullopt);
// Reads the rest of the stream line by line: trailing CR and LF are
// stripped, leading empty lines dropped, lines joined by one LF; a line that
// is not UTF-8 fails the read, and so does more than `kMaxAttachOutput`
// bytes in all.
Result<std::string> read_attach_output(int fd, const std::optional<AttachDeadline>& deadline = std::nullopt);

// One command with a 500 ms deadline, read leniently: an unreadable status is
// 0 and an unreadable output is empty; an answer over its bound still fails.
Result<AttachReply> execute_attach_command(const JvmConnection& connection, const std::string& command,
                                           const std::vector<std::string>& arguments);
// The "jcmd" command carrying `command_line`, with the given time-out as its
// deadline, read strictly.
Result<AttachReply> execute_jcmd(const JvmConnection& connection, const std::string& command_line,
                                 std::chrono::milliseconds timeout);
// `execute_jcmd`; a non-zero status fails with the JVM's whole output as the
// error's message.
Result<std::string> run_jcmd(const JvmConnection& connection, const std::string& command_line,
                             std::uint32_t timeout_seconds);

// Loads the agent library into the JVM with `options` as its option text,
// reads the JVM's system and agent properties and enters the connection in
// the keep-alive thread's list (once per connection). Answers the two property texts, each absent
// when its query failed (the reason is printed). An agent whose agent
// properties say its set-up failed (`kAgentStatusProperty`) fails the load
// with its reason, and is not kept alive.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> load_agent(JvmConnection& connection,
                                                                                  const std::string& agent_path,
                                                                                  const std::string& options);
// The keep-alive thread, one for the whole process: about every period, an
// "ACK" to every connection entered, all at once over non-blocking sockets,
// each within the 500 ms of `execute_attach_command` and read as leniently,
// its answer counted against the same bounds but never kept. A failed
// exchange takes the connection off the list silently. The thread starts
// with the first connection entered.
std::size_t keep_alive_connections();
// Stops the connection's "ACK"s (once none is in flight), then tells the
// agent to stop ("SHUTDOWN") when an agent was loaded.
Status shutdown_agent(JvmConnection& connection);

}  // namespace lumetra::injector
