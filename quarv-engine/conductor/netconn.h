#pragma once
// Connected byte streams to a port on a target: the interface that dialers of
// the transports hand out, and its TCP form on the host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

// One connected stream. Read returns 0 at the end of the stream. Close may
// be called more than once; later calls return what the first returned.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Dials TCP ports on a target (through a tunnel or a port forward).
class TCPDialer {
 public:
  virtual ~TCPDialer() = default;
  virtual Result<std::shared_ptr<StreamConn>> Dial(const std::string& network, const std::string& address) = 0;
};

// A stream over a connected socket, which it owns from now on.
std::shared_ptr<StreamConn> NewSocketConn(int fd);

// Connects over TCP to "host:port" (IPv6 hosts in brackets), giving up when
// `timeout` passes or `ctx` ends.
Result<std::shared_ptr<StreamConn>> DialTCP(const Context& ctx, const std::string& address,
                                         std::chrono::milliseconds timeout);

// A TCP port of 127.0.0.1 that was free a moment ago: the port the system
// assigns to a listener, which is closed again before returning.
Result<uint16_t> PickFreeLocalPort();

// The port of "host:port" as a number in 1..65535: the parse error of the
// port text, or "port out of range: <n>".
Result<uint16_t> ParseDialPort(const std::string& address);

}  // namespace lumetra::conductor
