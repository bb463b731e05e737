#pragma once
// Where the agent's gRPC server gets its connections from: a TCP listening
// socket, one connection that already exists (the root worker's unix socket
// to its parent), or a pair of descriptors. A connection is a descriptor of a
// connected stream socket, which the server adopts; any other byte stream is
// turned into one by IOToConnAdapter. A logging wrapper records every read,
// write and close of a stream. The agent's peer check is here too: the TCP
// listener takes a connection from this host's loopback only when the
// kernel names one of the local users as the owner of the peer's socket
// (PeerSocketOwner); a peer on another host is let through.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::transport {

// A byte stream.
class Transport {
 public:
  virtual ~Transport() = default;
  // Bytes read into `buf`; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

// The address a listener listens on. `port` is set for TCP addresses only.
struct Addr {
  std::string network;  // "tcp", or the text of a dummy address
  std::string text;
  std::optional<int> port;
};

// The end of a listener's connections: returned by Accept once the listener
// is closed.
const Error& ErrListenerClosed();

class Listener {
 public:
  virtual ~Listener() = default;
  // The descriptor of the next connection, owned by the caller from now on.
  virtual Result<int> Accept() = 0;
  virtual Addr Address() const = 0;
  virtual Error Close() = 0;
  // A description for the log: "TCPListener(127.0.0.1:40517)".
  virtual std::string Name() const = 0;
};

// The peer of connected socket `fd` as logs name it: "127.0.0.1:4242",
// "[::1]:4242" or "unix:<path>"; nullopt when `fd` is no socket or its peer
// has no name (a socket pair, a pipe).
std::optional<std::string> PeerName(int fd);

// Which of the kernel's socket tables answered a peer look-up.
enum class PeerLookupSource {
  kNone,               // neither could be asked
  kSocketDiagnostics,  // the sock_diag netlink interface
  kProcNet,            // /proc/net/tcp and tcp6, where diagnostics are denied
};

// The user owning the socket at the other end of TCP connection `fd` when
// that socket is on this host (in this network namespace), whatever its
// address and whatever device it is bound to; nullopt when no socket here is
// that end: a peer on another host.
// The kernel's socket diagnostics are asked first; where they are denied,
// the same pair of addresses is looked up in /proc/net (logged once).
// Fails when the peer's socket is found without an owner (a peer that has
// closed its end), or when neither source can be asked. `answered` (when
// given) is set to the source that answered. Without `use_diagnostics`,
// only /proc/net is asked.
Result<std::optional<uid_t>> PeerSocketOwner(int fd, PeerLookupSource* answered = nullptr,
                                             bool use_diagnostics = true);

// Whether connection `fd`'s own address is on the loopback interface
// (127/8, ::1, 127/8 mapped into IPv6, or a link-local address scoped to a
// loopback interface).
bool LocalAddressIsLoopback(int fd);

// Listens on `host`:`port` (0: a free port); an IPv6 literal is put in
// brackets. Fails with "failed to listen on host "<host>" port <port>: <cause>".
// With `local_users`, a connection whose peer's socket is on this host
// (whatever address it is bound to) is accepted only from a socket of one of
// those users; a connection to a loopback address whose peer's socket cannot
// be found, or any connection whose peer's owner cannot be found, is refused
// too. A refused connection is reset before anything is read from it, and
// counted in the log at most once a second ("Refused connections of other
// users", "Refused connections whose peer's owner could not be found").
// Accept never blocks while Close waits: Close ends it at once.
Result<std::unique_ptr<Listener>> NewTCPListener(const std::string& host, int port,
                                                 std::vector<uid_t> local_users = {});

// A listener that hands out connection `fd` once; a second Accept waits until
// Close and then reports ErrListenerClosed. With logging, the connection's
// bytes pass through a LoggingTransport. Takes ownership of `fd` until it is
// handed out.
std::unique_ptr<Listener> NewConnListener(int fd, bool logging_enabled);

// A listener over a pair of descriptors, handed out as one connection.
Result<std::unique_ptr<Listener>> NewFDListener(int read_fd, int write_fd, bool logging_enabled);

// A stream over two descriptors, read from one, written to the other. Close
// closes both, once.
Result<std::shared_ptr<Transport>> NewFDTransport(int read_fd, int write_fd);

// A stream over one descriptor (not owned until Close).
std::shared_ptr<Transport> NewSocketTransport(int fd);

// Logs every operation of `inner` with the fields "component" =
// "LoggingTransport" and "ptr" = the wrapper's address: "Read <n> bytes",
// "Wrote <n> bytes", "Transport closed", or "Read error", "Write error",
// "Close error" with the error. Null `logger`: the process logger.
std::shared_ptr<Transport> NewLoggingTransport(std::shared_ptr<Transport> inner,
                                               std::shared_ptr<logging::Logger> logger = nullptr);

// A connected socket whose other end is served by copying to and from
// `inner` on two tasks of its own; they end (and close `inner`) when either
// side reaches its end. Returns the descriptor for the server.
Result<int> IOToConnAdapter(std::shared_ptr<Transport> inner);

}  // namespace lumetra::transport
