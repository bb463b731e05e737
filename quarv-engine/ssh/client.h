#pragma once
// The SSH client of one hop over libssh: the handshake on a connected socket
// (key exchange bounded in time, host-key verdict, authentication methods
// tried in order), commands, tunnelled TCP connections and SFTP sessions.
//
// After the handshake a pump thread owns the session's socket: it processes
// incoming packets and bridges every tunnelled channel to a socketpair whose
// other end the caller holds, so a tunnel can carry the next hop's SSH
// session or any other TCP stream. Every libssh call on a session happens
// under the client's mutex.
//
// Failures are the error types below, so that a caller can classify them
// without reading libssh's texts.
//
// Where the code is: the client's members in client.cpp, except OpenSftp,
// which is in sftp.cpp with SftpSession; dialling (DialDirect, DialVia,
// ConnectTCP, the host lookup) in dial.cpp.

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/ssh/knownhosts.h"

struct ssh_session_struct;
struct ssh_key_struct;
struct ssh_channel_struct;
struct sftp_session_struct;

namespace lumetra::ssh {

// ---- failures ----

// A failed network operation ("dial tcp 127.0.0.1:22: connect: connection
// refused"); `Timeout` when a bound expired.
class NetOpError final : public ErrorValue {
 public:
  NetOpError(std::string op, std::string address, int err_no, bool timeout, std::string detail)
      : Op(std::move(op)), Address(std::move(address)), Errno(err_no), Timeout(timeout), Detail(std::move(detail)) {}
  std::string Text() const override { return Op + " " + Address + ": " + Detail; }
  std::string Op;
  std::string Address;
  int Errno = 0;
  bool Timeout = false;
  std::string Detail;
};

// A host name that could not be resolved.
class DNSError final : public ErrorValue {
 public:
  DNSError(std::string host, std::string detail) : Host(std::move(host)), Detail(std::move(detail)) {}
  std::string Text() const override { return "lookup " + Host + ": " + Detail; }
  std::string Host;
  std::string Detail;
};

// The peer closed the connection.
class ClosedError final : public ErrorValue {
 public:
  explicit ClosedError(std::string detail) : Detail(std::move(detail)) {}
  std::string Text() const override { return "ssh: handshake failed: EOF (" + Detail + ")"; }
  std::string Detail;
};

// The two sides share no algorithm of one kind.
class AlgorithmError final : public ErrorValue {
 public:
  AlgorithmError(std::string what, std::vector<std::string> server, std::vector<std::string> client)
      : What(std::move(what)), Server(std::move(server)), Client(std::move(client)) {}
  std::string Text() const override;
  std::string What;
  std::vector<std::string> Server;  // what the remote host offered
  std::vector<std::string> Client;  // what this side supports
};

// Every offered method was refused: "ssh: unable to authenticate, attempted
// methods [none password], no supported methods remain".
class AuthError final : public ErrorValue {
 public:
  explicit AuthError(std::vector<std::string> tried) : Tried(std::move(tried)) {}
  std::string Text() const override;
  std::vector<std::string> Tried;
};

// The peer refused to open a channel: "ssh: rejected: connect failed
// (Connection refused)".
class ChannelOpenError final : public ErrorValue {
 public:
  ChannelOpenError(uint32_t reason, std::string message) : Reason(reason), Message(std::move(message)) {}
  std::string Text() const override;
  uint32_t Reason = 0;  // 1 prohibited, 2 connect failed, 3 unknown type, 4 resource shortage
  std::string Message;
};

// ---- configuration ----

// A private key usable for signing.
using Signer = std::shared_ptr<ssh_key_struct>;

// Parses a private key (OpenSSH, PEM PKCS#1, PKCS#8, SEC1 EC); `passphrase`
// may be empty. "ssh: this private key is passphrase protected" when it is
// encrypted and no pass phrase was given.
Result<Signer> ParsePrivateKey(const std::string& data, const std::string& passphrase);
// The error text of an encrypted key parsed without pass phrase.
inline constexpr const char* kPassphraseMissing = "ssh: this private key is passphrase protected";

struct AuthMethod {
  enum class Kind { PublicKey, Password, KeyboardInteractive };
  Kind kind = Kind::PublicKey;
  // PublicKey: the keys to offer, made when the server asks for them.
  std::function<Result<std::vector<Signer>>()> Signers;
  // Password: the password to send.
  std::function<Result<std::string>()> Password;
  // KeyboardInteractive: the answers to one round of questions.
  std::function<Result<std::vector<std::string>>(const std::string& name, const std::string& instruction,
                                                 const std::vector<std::string>& questions,
                                                 const std::vector<bool>& echos)>
      Challenge;
};

struct ClientConfig {
  std::string User;
  // The TCP connect.
  std::chrono::milliseconds Timeout{5000};
  // The key exchange, each authentication exchange, each channel or SFTP
  // open.
  std::chrono::milliseconds StepTimeout{30000};
  HostKeyCallbackFn HostKeyCallback;  // null accepts every key
  std::vector<std::string> HostKeyAlgorithms;
  std::vector<AuthMethod> Auth;
};

// ---- client ----

class SftpSession;

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the handshake on a connected stream socket, which the client owns
  // from here on (closed on failure). `address` is "host:port" as dialled.
  // Cancelling `ctx` aborts the handshake.
  static Result<std::shared_ptr<Client>> Handshake(const Context& ctx, int fd, const std::string& address,
                                                   const ClientConfig& config);

  struct ExecResult {
    std::string Stdout;
    std::string Stderr;
    int ExitStatus = -1;  // -1 when the command ended without a status (signal)
    Error RunError;       // the connection failed while the command ran
  };
  // Runs a command line in a new session channel and waits for its end.
  // Fails when the channel cannot be opened or the command not started.
  Result<ExecResult> Exec(const std::string& command_line);

  // A TCP connection to host:port opened by the peer; the returned socket
  // (owned by the caller) carries it.
  Result<int> OpenTunnel(const std::string& host, int port);

  // A new SFTP session.
  Result<std::shared_ptr<SftpSession>> OpenSftp();

  // Ends the pump, closes the tunnels and disconnects. Later calls do
  // nothing and return null.
  Error Close();
  bool Closed() const;
  const std::string& Address() const { return address_; }

 private:
  friend class SftpSession;
  struct Bridge;
  Client(ssh_session_struct* session, std::string address, std::chrono::milliseconds step_timeout);
  void Pump();
  void Wake();
  void ServiceBridges();
  Error SessionError(const std::string& what);

  ssh_session_struct* session_ = nullptr;
  int sock_fd_ = -1;
  uint64_t sock_ino_ = 0;
  uint64_t sock_dev_ = 0;
  std::string address_;
  std::chrono::milliseconds step_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rounds_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  bool failed_ = false;
  int wake_[2] = {-1, -1};
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<SftpSession*> sftps_;  // live SFTP sessions, freed by Close
  std::thread pump_;
};

// Dials host:port over TCP within `config.Timeout` and runs the handshake.
Result<std::shared_ptr<Client>> DialDirect(const Context& ctx, const std::string& address,
                                           const ClientConfig& config);
// Dials host:port through a tunnel of `previous` and runs the handshake.
Result<std::shared_ptr<Client>> DialVia(const Context& ctx, const std::shared_ptr<Client>& previous,
                                        const std::string& address, const ClientConfig& config);
// Splits "host:port" ("[v6]:port" too).
bool SplitHostPort(const std::string& address, std::string* host, int* port);

// A TCP connection to "host:port" within `timeout`; cancelling `ctx` aborts
// it. The name lookup counts against the same time limit and is abandoned on
// cancellation (it finishes in the background). The connected socket, or
// NetOpError / DNSError.
Result<int> ConnectTCP(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout);

// The name lookup ConnectTCP uses for names that are not address literals;
// getaddrinfo unless replaced (tests replace it with one that stalls). An
// empty function restores getaddrinfo.
using HostResolver = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                       addrinfo** result)>;
void SetHostResolverForTesting(HostResolver resolver);

// ---- SFTP ----

struct SftpAttributes {
  std::string Name;
  uint64_t Size = 0;
  uint32_t Permissions = 0;  // st_mode as the server reports it (type bits included)
  uint32_t Uid = 0;
  bool HasUid = false;
  int64_t Mtime = 0;
};

// An SFTP session on one client; its operations are serialised with the
// client's other work. Errors read "sftp: <op> <path>: <status>"; a missing
// path passes IsSftpNotExist.
class SftpSession {
 public:
  ~SftpSession();
  Result<SftpAttributes> Stat(const std::string& path);
  Result<SftpAttributes> Lstat(const std::string& path);
  Result<std::vector<SftpAttributes>> ReadDir(const std::string& path);
  Result<std::string> RealPath(const std::string& path);
  Error Mkdir(const std::string& path, uint32_t mode);
  Error Chmod(const std::string& path, uint32_t mode);
  Error Unlink(const std::string& path);
  // The protocol's plain rename: servers of protocol version 3 (OpenSSH's
  // among them) refuse it when `to` exists.
  Error Rename(const std::string& from, const std::string& to);
  Error Rmdir(const std::string& path);
  Result<std::string> ReadFile(const std::string& path, int64_t limit);
  // The data size of one write request: 192 KiB for servers that announce
  // OpenSSH's extensions (whose messages may reach 256 KiB), else the
  // 32 KiB every server accepts.
  size_t WriteChunk() const { return write_chunk_; }

  class File;
  // open(2) flags: O_RDONLY, O_WRONLY, O_CREAT, O_EXCL, O_TRUNC.
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, uint32_t mode);

  class File {
   public:
    ~File();
    Result<size_t> Read(char* buf, size_t n);
    Error Write(const char* buf, size_t n);
    Error Close();

   private:
    friend class SftpSession;
    File(std::shared_ptr<SftpSession> s, void* f, std::string path) : s_(std::move(s)), f_(f), path_(std::move(path)) {}
    std::shared_ptr<SftpSession> s_;
    void* f_;
    std::string path_;
  };

 private:
  friend class Client;
  SftpSession(std::shared_ptr<Client> client, sftp_session_struct* sftp) : client_(std::move(client)), sftp_(sftp) {}
  Error StatusError(const std::string& op, const std::string& path);
  std::shared_ptr<Client> client_;
  sftp_session_struct* sftp_;
  size_t write_chunk_ = 32 << 10;
  std::weak_ptr<SftpSession> self_;
};

// Whether an SFTP error says the path does not exist.
bool IsSftpNotExist(const Error& err);
// Whether an SFTP error says the path exists already.
bool IsSftpExist(const Error& err);

}  // namespace lumetra::ssh
