/*
 * Runs commands and tunnels over one libssh session. Handshake takes over a connected socket,
 * checks the host key, authenticates and starts a pump thread. Exec, OpenTunnel and the pump hold
 * mu_ while they use the session; the pump gives it up while it waits in poll, and others write to
 * a wake pipe to get it out. Incoming data reaches channel callbacks as the pump processes
 * packets, and rounds_ with cv_ tells waiters that a pass is done. Close stops the pump first,
 * then frees what belongs to the session, the session and the socket.
 */
#include "quarv-engine/ssh/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <regex>

#include "quarv-engine/ssh/clientdetail.h"


namespace lumetra::ssh {

using detail::InitLibssh;
using detail::Make;

namespace {

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Empty items are dropped: a,,b gives a and b, and an empty string gives an empty list.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t c = s.find(',', pos);
    std::string item = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (!item.empty()) out.push_back(item);
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

// explicit_bzero is not optimised away as a plain memset before destruction could be. The string
// keeps its length.
void Zero(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// Closes a socket that a cancelled context shuts down meanwhile; the shutdown
// wakes every wait on it.
class CancelGuard {
 public:
  // The callback holds the state by shared_ptr, so it stays valid even if the callback runs while
  // the guard is being destroyed.
  CancelGuard(const Context& ctx, int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    auto st = state_;
    remove_ = ctx.AfterDone([st] {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->fd >= 0) ::shutdown(st->fd, SHUT_RDWR);
    });
  }
  ~CancelGuard() { Release(); }
  // May be called more than once. remove_ runs before the lock is taken, so a callback that is
  // waiting for mu can finish. Setting fd to -1 keeps a late callback from shutting down another
  // socket that has got the same number.
  void Release() {
    if (remove_) remove_();
    remove_ = nullptr;
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->fd = -1;
  }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<State> state_;
  std::function<void()> remove_;
};

// libssh leaves a socket handed to it open once the key exchange has
// succeeded, and closes it otherwise: close it unless it is gone already.
// The inode tells our socket from a newer one under the same number.
struct SocketId {
  int fd = -1;
  ino_t ino = 0;
  dev_t dev = 0;
};

SocketId IdOf(int fd) {
  struct stat st {};
  SocketId id;
  id.fd = fd;
  if (::fstat(fd, &st) == 0) {
    id.ino = st.st_ino;
    id.dev = st.st_dev;
  }
  return id;
}

bool StillOpen(const SocketId& id) {
  struct stat st {};
  return id.fd >= 0 && ::fstat(id.fd, &st) == 0 && st.st_ino == id.ino && st.st_dev == id.dev;
}

void CloseIfOpen(const SocketId& id) {
  if (StillOpen(id)) ::close(id.fd);
}

// Ends a connection whose disconnect message has been sent: no more writes,
// then what the peer still sends is read (for at most a second) so that the
// close does not reset the connection before the peer has read the message.
void CloseGracefully(const SocketId& id) {
  if (!StillOpen(id)) return;
  ::shutdown(id.fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[4096];
  for (;;) {
    // Computed anew on each turn, so a peer that keeps sending cannot stretch the wait past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{id.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t r = ::recv(id.fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer has closed its side. Data is thrown away, and EAGAIN or EINTR goes back
    // to poll.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::close(id.fd);
}

// Maps what libssh reports about a failed session onto the error types.
Error MapLibsshError(ssh_session session, const std::string& address, const char* stage) {
  const std::string text = ssh_get_error(session);
  // Captures the kind of algorithm, the server's list and the client's list. In "no match for
  // method X: server [a,b], client [c]" these are X, then a and b, then c.
  static const std::regex kKex(R"(no match for method ([^:]+): server \[([^\]]*)\], client \[([^\]]*)\])");
  std::smatch m;
  if (std::regex_search(text, m, kKex)) {
    return Make<AlgorithmError>(m[1].str(), SplitList(m[2].str()), SplitList(m[3].str()));
  }
  if (text.find("Timeout") != std::string::npos || text.find("timeout") != std::string::npos) {
    return Make<NetOpError>(stage, address, ETIMEDOUT, true, "i/o timeout (" + text + ")");
  }
  if (text.find("disconnected") != std::string::npos || text.find("closed") != std::string::npos ||
      text.find("SSH_MSG_DISCONNECT") != std::string::npos || text.find("not polite") != std::string::npos ||
      text.find("Connection reset") != std::string::npos) {
    return Make<ClosedError>(text);
  }
  return errors::New(std::string("ssh: ") + stage + " failed: " + text);
}

}  // namespace

std::string AlgorithmError::Text() const {
  return "ssh: no common algorithm for " + What + "; client offered: [" + Join(Client, " ") +
         "], server offered: [" + Join(Server, " ") + "]";
}

std::string AuthError::Text() const {
  return "ssh: unable to authenticate, attempted methods [" + Join(Tried, " ") + "], no supported methods remain";
}

// Codes 1 to 4 are the reasons the SSH protocol defines for a refused channel. Reason 2 with the
// message "refused" reads "ssh: rejected: connect failed (refused)"; reason 9 reads "unknown
// reason 9".
std::string ChannelOpenError::Text() const {
  std::string why;
  switch (Reason) {
    case 1: why = "administratively prohibited"; break;
    case 2: why = "connect failed"; break;
    case 3: why = "unknown channel type"; break;
    case 4: why = "resource shortage"; break;
    default: why = "unknown reason " + std::to_string(Reason);
  }
  return "ssh: rejected: " + why + " (" + Message + ")";
}

Result<Signer> ParsePrivateKey(const std::string& data, const std::string& passphrase) {
  InitLibssh();
  // The key is passed on as a C string, which would end at the first NUL and leave the rest
  // unread.
  if (data.find('\0') != std::string::npos) return errors::New("ssh: no key found");
  ssh_key key = nullptr;
  // Answers a request for a passphrase with an error, so an encrypted key without one fails here
  // instead of prompting.
  auto refuse = [](const char*, char*, size_t, int, int, void*) -> int { return SSH_ERROR; };
  int rc = ssh_pki_import_privkey_base64(data.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), refuse,
                                         nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return errors::New(passphrase.empty() ? "ssh: no key found" : "x509: decryption password incorrect");
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return errors::New("ssh: not a private key");
  }
  // The signer takes over the key and frees it through this deleter; the error paths above free it
  // themselves.
  return Signer(key, [](ssh_key k) { ssh_key_free(k); });
}

// ---- client ----

// A tunnel: a channel whose data the callbacks take as it arrives (nothing
// stays in libssh's buffers, which cannot be read once the peer has closed
// the channel) and the socket of the caller's end.
struct Client::Bridge {
  ssh_channel ch = nullptr;
  int fd = -1;
  // Bytes from the channel that the socket has not yet accepted.
  std::string to_fd;
  // Bytes from the socket that the channel has not yet accepted. The socket is read again only
  // when this is empty, so it holds at most one read.
  std::string to_ch;
  bool fd_eof = false;
  bool ch_eof = false;
  bool ch_closed = false;
  bool eof_sent = false;
  bool fd_shut = false;
  // libssh keeps a pointer to this struct, and userdata points to the bridge, so a bridge must not
  // move in memory while the callbacks are set. It is therefore held by unique_ptr.
  ssh_channel_callbacks_struct cb{};

  Bridge() {
    cb.userdata = this;
    cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                  void* ud) -> int {
      // Stderr data is dropped, but still reported as consumed by the return value, so it does not
      // pile up in the channel.
      if (!is_stderr) static_cast<Bridge*>(ud)->to_fd.append(static_cast<const char*>(data), len);
      return static_cast<int>(len);
    };
    cb.channel_eof_function = [](ssh_session, ssh_channel, void* ud) { static_cast<Bridge*>(ud)->ch_eof = true; };
    cb.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
      auto* b = static_cast<Bridge*>(ud);
      // A close also ends the data, even if the peer sent no separate EOF.
      b->ch_eof = true;
      b->ch_closed = true;
    };
    ssh_callbacks_init(&cb);
  }
};

Client::Client(ssh_session session, std::string address, std::chrono::milliseconds step_timeout)
    : session_(session), address_(std::move(address)), step_timeout_(step_timeout) {}

Client::~Client() { Close(); }

// Takes ownership of fd: a failure closes it, and on success the client does so in Close. ctx
// covers the handshake only; once the client is returned, its cancellation no longer touches the
// connection.
Result<std::shared_ptr<Client>> Client::Handshake(const Context& ctx, int fd, const std::string& address,
                                                  const ClientConfig& config) {
  InitLibssh();
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ::close(fd);
    return errors::New("ssh: cannot allocate a session");
  }
  std::string host;
  int port = 22;
  if (!SplitHostPort(address, &host, &port)) host = address;
  int off = 0;
  // Whole seconds are rounded up and shorter timeouts go into the microsecond part: 1500 ms gives
  // 2 s, while 250 ms gives 0 s and 250000 microseconds.
  long step = std::max<long>(1, static_cast<long>((config.StepTimeout.count() + 999) / 1000));
  long step_usec = 0;
  if (config.StepTimeout.count() < 1000) {
    step = 0;
    step_usec = static_cast<long>(config.StepTimeout.count()) * 1000;
  }
  // Keeps libssh from reading ssh configuration files, which could change the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!config.User.empty()) ssh_options_set(s, SSH_OPTIONS_USER, config.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &step);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &step_usec);
  // With both known-hosts files pointed at an empty source, their entries have no influence, and
  // judging the key is left to HostKeyCallback.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!config.HostKeyAlgorithms.empty()) {
    std::string algos = Join(config.HostKeyAlgorithms, ",");
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  // Taken before ssh_connect, which may close the socket on failure; afterwards the number alone
  // would not show whose socket it is.
  const SocketId sock = IdOf(fd);

  CancelGuard cancel(ctx, fd);
  // The guard is released first, so a cancellation cannot hit the descriptor once it is closed. A
  // context error replaces err, since the shutdown it caused surfaces as some other libssh error.
  // The socket is closed last, and only if libssh has left it open.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Client>> {
    cancel.Release();
    if (ctx.Err()) err = ctx.Err();
    ssh_disconnect(s);
    ssh_free(s);
    CloseIfOpen(sock);
    return err;
  };

  if (ssh_connect(s) != SSH_OK) return fail(MapLibsshError(s, address, "handshake"));

  // Runs before authentication, so a refused host key ends the handshake before a password or
  // signature is sent.
  if (config.HostKeyCallback) {
    auto key = SessionHostKey(s);
    if (!key.ok()) return fail(key.error());
    std::string remote;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // remote is filled in for IPv4 peers; for others the callback gets an empty string.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.ss_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      remote = std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (auto err = config.HostKeyCallback(address, remote, *key)) return fail(err);
  }

  // Authentication: the methods in order, each one the server offers.
  std::vector<std::string> tried = {"none"};
  // Also needed when it cannot succeed: the server's refusal carries the list of methods that
  // ssh_userauth_list returns below.
  int rc = ssh_userauth_none(s, nullptr);
  auto step_error = [&](int code) -> Error {
    if (code == SSH_AUTH_AGAIN) {
      return Make<NetOpError>("authenticate", address, ETIMEDOUT, true, "i/o timeout");
    }
    return MapLibsshError(s, address, "authentication");
  };
  if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return fail(step_error(rc));
  if (rc != SSH_AUTH_SUCCESS) {
    int offered = ssh_userauth_list(s, nullptr);
    bool done = false;
    for (const auto& m : config.Auth) {
      int bit = m.kind == AuthMethod::Kind::PublicKey ? SSH_AUTH_METHOD_PUBLICKEY
                : m.kind == AuthMethod::Kind::Password ? SSH_AUTH_METHOD_PASSWORD
                                                       : SSH_AUTH_METHOD_INTERACTIVE;
      // A method that the server does not offer is skipped and does not appear in the list of
      // attempted methods.
      if ((offered & bit) == 0) continue;
      if (m.kind == AuthMethod::Kind::PublicKey) {
        tried.push_back("publickey");
        auto signers = m.Signers ? m.Signers() : Result<std::vector<Signer>>(std::vector<Signer>{});
        if (!signers.ok()) return fail(signers.error());
        // Reset so that an empty signer list, or keys whose public half cannot be exported, count
        // as a denial and not as the result of the method before.
        rc = SSH_AUTH_DENIED;
        for (const auto& signer : *signers) {
          ssh_key pub = nullptr;
          if (ssh_pki_export_privkey_to_pubkey(signer.get(), &pub) != SSH_OK) continue;
          // Asks first whether the server would accept the public key; the private key signs only
          // after a yes.
          rc = ssh_userauth_try_publickey(s, nullptr, pub);
          ssh_key_free(pub);
          if (rc == SSH_AUTH_SUCCESS) rc = ssh_userauth_publickey(s, nullptr, signer.get());
          // Only a denial moves on to the next key. Success, an error or a partial success leaves
          // the loop with its code for the checks below.
          if (rc != SSH_AUTH_DENIED) break;
        }
      } else if (m.kind == AuthMethod::Kind::Password) {
        tried.push_back("password");
        auto pw = m.Password ? m.Password() : Result<std::string>(errors::New("no password"));
        if (!pw.ok()) return fail(pw.error());
        rc = ssh_userauth_password(s, nullptr, pw->c_str());
        Zero(*pw);
      } else {
        tried.push_back("keyboard-interactive");
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        // The server may ask in several rounds, each with its own number of prompts; answers are
        // set for one round and then sent by the next ssh_userauth_kbdint call.
        while (rc == SSH_AUTH_INFO) {
          std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
          std::string instruction =
              ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
          int n = ssh_userauth_kbdint_getnprompts(s);
          std::vector<std::string> questions;
          std::vector<bool> echos;
          for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
            questions.emplace_back(q ? q : "");
            echos.push_back(echo != 0);
          }
          auto answers = m.Challenge ? m.Challenge(name, instruction, questions, echos)
                                     : Result<std::vector<std::string>>(errors::New("no challenge handler"));
          if (!answers.ok()) return fail(answers.error());
          // Answers beyond the number of prompts are ignored: three answers to two prompts set
          // two.
          for (size_t i = 0; i < answers->size() && i < static_cast<size_t>(n); ++i) {
            ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), (*answers)[i].c_str());
          }
          for (auto& a : *answers) Zero(a);
          rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        }
      }
      if (rc == SSH_AUTH_SUCCESS) {
        done = true;
        break;
      }
      if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return fail(step_error(rc));
      // Read again because the server can change its offer after an attempt, for instance when a
      // key is accepted but a second method is still required.
      offered = ssh_userauth_list(s, nullptr);
    }
    if (!done) return fail(Make<AuthError>(tried));
  }
  cancel.Release();

  std::shared_ptr<Client> c(new Client(s, address, config.StepTimeout));
  c->sock_fd_ = sock.fd;
  c->sock_ino_ = sock.ino;
  c->sock_dev_ = sock.dev;
  // Non-blocking on both ends: a full pipe does not hold up Wake, and the pump's draining loop
  // ends when the pipe is empty.
  if (::pipe2(c->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = errors::New(std::string("ssh: cannot create the pump's wake pipe: ") + std::strerror(errno));
    c->Close();
    return e;
  }
  // The thread gets a raw pointer, because a shared one would keep the client alive and its
  // destructor from running. Close joins the thread before the object goes away.
  c->pump_ = std::thread([raw = c.get()] { raw->Pump(); });
  return c;
}

// The result of the write is ignored: if the pipe is full, a wake-up is already waiting in it.
void Client::Wake() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

Error Client::SessionError(const std::string& what) { return MapLibsshError(session_, address_, what.c_str()); }

// Counts as closed from the moment Close begins, not only after the teardown.
bool Client::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_ || closing_;
}

// Makes one pass over the tunnels, moving what can move without blocking. The pump calls it with
// mu_ held, so a blocking call here would stop the other users of the client.
void Client::ServiceBridges() {
  char buf[32 * 1024];
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    Bridge& b = **it;
    bool dead = false;
    // Channel to socket: the callbacks have queued what arrived.
    while (!b.to_fd.empty()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
      // could end the process. On EAGAIN the rest stays queued and the pump polls for POLLOUT.
      ssize_t w = ::send(b.fd, b.to_fd.data(), b.to_fd.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        b.to_fd.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
      dead = true;
      break;
    }
    // Waits until the queue is empty, so the caller reads the remaining data before it sees the
    // end of the stream.
    if (b.ch_eof && b.to_fd.empty() && !b.fd_shut) {
      ::shutdown(b.fd, SHUT_WR);
      b.fd_shut = true;
    }
    // Socket to channel.
    if (!dead && b.to_ch.empty() && !b.fd_eof) {
      ssize_t r = ::recv(b.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        b.to_ch.assign(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        b.fd_eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        b.fd_eof = true;
      }
    }
    if (!dead && !b.to_ch.empty() && ssh_channel_is_open(b.ch)) {
      uint32_t win = ssh_channel_window_size(b.ch);
      if (win > 0) {
        // Writes no more than the peer's window allows, because a larger write could wait for the
        // window to open. With a window of 10000 and 32768 bytes queued, 10000 go out and 22768
        // stay.
        uint32_t len = static_cast<uint32_t>(std::min<size_t>(win, b.to_ch.size()));
        int w = ssh_channel_write(b.ch, b.to_ch.data(), len);
        if (w > 0) {
          b.to_ch.erase(0, static_cast<size_t>(w));
        } else if (w == SSH_ERROR) {
          dead = true;
        }
      }
    }
    // The EOF follows the last queued byte and is sent once; the other direction stays open.
    if (!dead && b.fd_eof && b.to_ch.empty() && !b.eof_sent && ssh_channel_is_open(b.ch)) {
      ssh_channel_send_eof(b.ch);
      b.eof_sent = true;
    }
    // A tunnel ends when both directions have ended and are drained, or when the channel is closed
    // and its data has reached the socket. In the second case bytes still bound for the channel
    // are dropped.
    bool finished = (b.fd_eof && b.to_ch.empty() && b.ch_eof && b.to_fd.empty()) || (b.ch_closed && b.to_fd.empty());
    if (dead || finished) {
      // Must come before the erase, which destroys the callback struct that the channel points to.
      ssh_remove_channel_callbacks(b.ch, &b.cb);
      ssh_channel_close(b.ch);
      ssh_channel_free(b.ch);
      ::close(b.fd);
      it = bridges_.erase(it);
      continue;
    }
    ++it;
  }
}

// Thread body: waits for activity, lets libssh process packets, serves the tunnels and announces
// the finished round. After the connection fails it keeps running until Close, so waiters and
// tunnels still get cleaned up.
void Client::Pump() {
  ssh_event ev = ssh_event_new();
  std::unique_lock<std::mutex> lk(mu_);
  if (ev != nullptr) ssh_event_add_session(ev, session_);
  const int sfd = ssh_get_fd(session_);
  while (!closing_) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    // A dead socket stays readable, so polling it after a failure would make the loop spin.
    if (!failed_) fds.push_back({sfd, POLLIN, 0});
    for (const auto& b : bridges_) {
      short events = 0;
      if (b->to_ch.empty() && !b->fd_eof) events |= POLLIN;
      if (!b->to_fd.empty()) events |= POLLOUT;
      // A tunnel with nothing to wait for is left out, since poll reports a hang-up even when no
      // events are asked for and would return at once again and again.
      if (events != 0) fds.push_back({b->fd, events, 0});
    }
    lk.unlock();
    // Waits without a time limit and without the lock. The descriptor list is a snapshot, so a
    // tunnel added or a close requested meanwhile is noticed only through Wake.
    int n = ::poll(fds.data(), fds.size(), -1);
    lk.lock();
    if (n < 0 && errno != EINTR) break;
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    if (closing_) break;
    // Processes what has arrived without waiting. The channel callbacks run inside this call with
    // mu_ held, so they need no lock of their own.
    if (!failed_ && ev != nullptr && ssh_event_dopoll(ev, 0) == SSH_ERROR && !ssh_is_connected(session_)) {
      failed_ = true;
    }
    if (!failed_ && !ssh_is_connected(session_)) failed_ = true;
    ServiceBridges();
    if (failed_) {
      // Closing the bridge's socket gives the caller's end an end of stream.
      for (auto& b : bridges_) {
        ssh_remove_channel_callbacks(b->ch, &b->cb);
        ssh_channel_free(b->ch);
        ::close(b->fd);
      }
      bridges_.clear();
    }
    ++rounds_;
    cv_.notify_all();
  }
  if (ev != nullptr) {
    ssh_event_remove_session(ev, session_);
    ssh_event_free(ev);
  }
  ++rounds_;
  cv_.notify_all();
}

// Blocks until the command's channel closes or the connection ends. A command that ran is reported
// through ExitStatus, a connection lost meanwhile through RunError together with the output so
// far; an error result means that the command could not be started.
Result<Client::ExecResult> Client::Exec(const std::string& command_line) {
  struct State {
    ExecResult out;
    bool closed = false;
  } st;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) -> int {
    auto* s = static_cast<State*>(ud);
    (is_stderr ? s->out.Stderr : s->out.Stdout).append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  };
  cb.channel_close_function = [](ssh_session, ssh_channel, void* ud) { static_cast<State*>(ud)->closed = true; };
  cb.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
    static_cast<State*>(ud)->out.ExitStatus = status;
  };
  ssh_callbacks_init(&cb);

  std::unique_lock<std::mutex> lk(mu_);
  if (closing_ || closed_) return errors::New("ssh: client is closed");
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return SessionError("open session");
  // Set before the channel is opened, so output that arrives with an early reply is collected too.
  ssh_set_channel_callbacks(ch, &cb);
  int orc = ssh_channel_open_session(ch);
  if (orc != SSH_OK) {
    Error e = orc == SSH_AGAIN ? Make<NetOpError>("open session on", address_, ETIMEDOUT, true, "i/o timeout")
                               : SessionError("open session");
    ssh_channel_free(ch);
    return e;
  }
  if (ssh_channel_request_exec(ch, command_line.c_str()) != SSH_OK) {
    Error e = SessionError("exec");
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return e;
  }
  // The pump processes the packets; the callbacks collect the output.
  while (!st.closed && !closing_ && !failed_) {
    // Noted before the lock is released: if it is 7 and the pump finishes round 8 before the wait
    // begins, the condition already holds and the round is not missed.
    uint64_t seen = rounds_;
    lk.unlock();
    // Forces a pass even if the socket is quiet, since packets may already have been read off it
    // by the calls above.
    Wake();
    lk.lock();
    cv_.wait(lk, [&] { return rounds_ != seen || closing_ || st.closed; });
  }
  if (!st.closed) st.out.RunError = Make<ClosedError>("the connection closed while the command ran");
  // The callbacks point at cb and st on this stack frame, so they are removed before the function
  // returns.
  ssh_remove_channel_callbacks(ch, &cb);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  lk.unlock();
  Wake();
  return std::move(st.out);
}

// Returns one end of a socket pair, which the caller owns and must close; the pump copies between
// the other end and the channel.
Result<int> Client::OpenTunnel(const std::string& host, int port) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closing_ || closed_) return errors::New("ssh: client is closed");
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return SessionError("open tunnel");
  // The far end may send at once (a server's banner), in the same read as
  // the open confirmation: the bridge collects from before the open, or
  // that data would sit in the channel's buffer unseen.
  auto b = std::make_unique<Bridge>();
  b->ch = ch;
  ssh_set_channel_callbacks(ch, &b->cb);
  int orc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
  // The bridge is destroyed on return, so a failed open must first detach the callbacks that live
  // in it.
  if (orc != SSH_OK) ssh_remove_channel_callbacks(ch, &b->cb);
  if (orc == SSH_AGAIN) {
    ssh_channel_free(ch);
    return Make<NetOpError>("open tunnel to", host + ":" + std::to_string(port), ETIMEDOUT, true,
                                        "i/o timeout");
  }
  if (orc != SSH_OK) {
    std::string text = ssh_get_error(session_);
    Error e;
    // Takes the reason code and message out of libssh's text: "Channel opening failure: channel 43
    // error (2) refused" gives reason 2 and the message "refused".
    static const std::regex kOpenFail(R"(Channel opening failure: channel \d+ error \((\d+)\) ?(.*))");
    std::smatch m;
    if (std::regex_search(text, m, kOpenFail)) {
      e = Make<ChannelOpenError>(static_cast<uint32_t>(std::stoul(m[1].str())), m[2].str());
    } else {
      e = SessionError("open tunnel");
    }
    ssh_channel_free(ch);
    return e;
  }
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    Error e = errors::New(std::string("socketpair: ") + std::strerror(errno));
    ssh_remove_channel_callbacks(ch, &b->cb);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return e;
  }
  b->fd = sp[0];
  bridges_.push_back(std::move(b));
  lk.unlock();
  // The pump may be in poll with a list that lacks the new socket; this makes it build a new one.
  Wake();
  return sp[1];
}

// The first call does the teardown. A later or concurrent call returns null at once, even if the
// first has not finished yet.
Error Client::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || closing_) return nullptr;
    closing_ = true;
  }
  Wake();
  // Joined without mu_, which the pump needs to leave its loop. Afterwards no other thread serves
  // the tunnels, so they can be freed here.
  if (pump_.joinable()) pump_.join();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& b : bridges_) {
    ssh_remove_channel_callbacks(b->ch, &b->cb);
    ssh_channel_close(b->ch);
    ssh_channel_free(b->ch);
    ::close(b->fd);
  }
  bridges_.clear();
  // These go before ssh_free, as they use the session. Clearing the pointer tells the SftpSession
  // that its handle is gone and keeps it from being freed twice.
  for (SftpSession* sftp : sftps_) {
    if (sftp->sftp_ != nullptr) sftp_free(sftp->sftp_);
    sftp->sftp_ = nullptr;
  }
  if (session_ != nullptr) {
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
    // The disconnect message has just been sent and libssh has let go of the socket; the stored
    // inode and device show whether the number still means this socket.
    CloseGracefully(SocketId{sock_fd_, sock_ino_, sock_dev_});
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  closed_ = true;
  cv_.notify_all();
  return nullptr;
}

}  // namespace lumetra::ssh
