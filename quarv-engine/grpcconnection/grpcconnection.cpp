/*
 * Opens gRPC client channels and, when a dial function is given, carries the channel's bytes
 * through a unix socket bridge. Connect applies the options, starts the bridge if one is needed,
 * builds the channel with its interceptors and may wait for READY. Inside the bridge an accept
 * thread registers each stream as a session and hands it to detached tasks that dial and copy both
 * ways. Those tasks use the bridge by raw pointer, so Close has to stop the sessions, join the
 * acceptor and wait for the task count to reach zero. The sweep of old folders and the bridge
 * agree on what is in use through a file lock.
 */
#include "quarv-engine/grpcconnection/grpcconnection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/fd/accept.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::grpcconnection {

// ---------------------------------------------------------------- forwarding bridge

namespace {
// The bridge creates this name and the sweep looks for it; if the two differed, the sweep would
// skip every folder for want of an owner file.
constexpr const char* kForwardingOwnerFile = "owner";
}  // namespace

std::string ForwardingDirectoryBase() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folders would be made directly under "/".
  return (tmp && *tmp) ? tmp : "/tmp";
}

// Decides by lock, not by age or process id. flock belongs to the open file description, so the
// fresh open made here conflicts even with a live bridge of this same process. An unreadable base
// folder gives an empty list, and an entry that fails a check is skipped without an error.
std::vector<std::string> RemoveForwardingDirectoriesOfEndedProcesses() {
  std::vector<std::string> removed;
  const std::string base = ForwardingDirectoryBase();
  DIR* listing = ::opendir(base.c_str());
  if (!listing) return removed;
  // Names are gathered first, so that the removals do not change the folder while readdir is still
  // walking it.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    // "new-" names are still being made by their process.
    if (n.rfind(kForwardingDirPrefix, 0) == 0 && n.substr(std::strlen(kForwardingDirPrefix)).rfind("new-", 0) != 0) {
      names.emplace_back(n);
    }
  }
  // This descriptor belongs to the listing, so closedir has to wait until the loop is done.
  const int base_fd = ::dirfd(listing);
  const uid_t me = ::geteuid();
  for (const auto& name : names) {
    struct stat st {};
    // Looks at the entry itself, not at what a link points to: a symlink fails S_ISDIR, and
    // O_NOFOLLOW below refuses one put in its place after this check.
    if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    util::UniqueFd dir(::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    // A directory without an owner file is left: it is no bridge's of this
    // kind, or one of a build that did not lock.
    util::UniqueFd owner(::openat(dir.get(), kForwardingOwnerFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // LOCK_NB makes a folder in use fail at once instead of blocking the sweep until its bridge
    // ends. A lock won here is kept past the removal, to the end of the iteration.
    if (!owner || ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const std::string path = base + "/" + name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) removed.push_back(path);
  }
  ::closedir(listing);
  return removed;
}

// Listens on a unix socket in a fresh 0700 directory; every accepted stream is
// joined to one dial of the address. Close stops the listener, ends every
// bridged stream and waits for the tasks that carry them.
class ForwardingBridge {
 public:
  // A failed open() needs no cleanup here: b is destroyed on return, and its Close copes with
  // whatever descriptors and folder exist by then.
  static Result<std::unique_ptr<ForwardingBridge>> Start(DialFunc dial, std::string address) {
    std::unique_ptr<ForwardingBridge> b(new ForwardingBridge(std::move(dial), std::move(address)));
    if (Error err = b->open()) return err;
    return b;
  }

  ~ForwardingBridge() { Close(); }

  const std::string& SocketPath() const { return socket_path_; }

  // The order matters. closed_ is set under mu_, so a stream accepted meanwhile is either in
  // active_ and stopped here, or turned away by acceptLoop. The acceptor is joined before the
  // count is waited for, because it alone raises running_; after that the count can only fall. A
  // second call returns at once, without waiting for a first one still under way.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      for (const auto& s : active_) s->stop();
    }
    // Meant for dials still in progress: their sessions have no conn yet, so stop() could only
    // mark them.
    cancel_();
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return running_ == 0; });
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    listen_fd_ = wake_[0] = wake_[1] = -1;
    std::error_code ec;
    // The folder goes while the owner lock is still held, so no sweep can win the lock and remove
    // the same path meanwhile.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (owner_fd_ >= 0) ::close(owner_fd_);
    owner_fd_ = -1;
  }

 private:
  // One bridged stream: the accepted unix socket and the dialled stream.
  struct Session {
    // Guards stopped and the handing over of conn, which stays null until the dial has succeeded;
    // fd is set before the session is shared.
    std::mutex mu;
    int fd = -1;
    std::shared_ptr<conductor::StreamConn> conn;
    bool stopped = false;

    // Shutting the socket down makes a blocked recv return. conn is closed after mu is released,
    // so a slow close does not hold up isStopped; if it is still null, carry closes the stream
    // when it arrives.
    void stop() {
      std::shared_ptr<conductor::StreamConn> c;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopped) return;
        stopped = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        c = conn;
      }
      if (c) c->Close();
    }
    bool isStopped() {
      std::lock_guard<std::mutex> lk(mu);
      return stopped;
    }
  };

  ForwardingBridge(DialFunc dial, std::string address) : dial_(std::move(dial)), address_(std::move(address)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Until dir_ is set, a failure has to remove the temporary folder itself; from then on Close
  // does it. The thread starts last because it uses listen_fd_ and wake_ without a lock.
  Error open() {
    const std::string base = ForwardingDirectoryBase();
    std::string tmpl = base + "/" + kForwardingDirPrefix + "new-XXXXXX";
    // mkdtemp makes the directory with mode 0700: no other user can reach
    // the socket inside it.
    if (!::mkdtemp(tmpl.data())) return util::NewSysError("mkdtemp", tmpl, errno);
    // The owner file's lock, held for the bridge's life, tells a later sweep
    // that the directory is in use; the directory takes its sweepable name
    // only once the lock is held.
    owner_fd_ = ::openat(AT_FDCWD, (tmpl + "/" + kForwardingOwnerFile).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (owner_fd_ < 0 || ::flock(owner_fd_, LOCK_EX | LOCK_NB) != 0) {
      Error err = util::NewSysError("lock", tmpl, errno);
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return err;
    }
    // Keeps the six characters mkdtemp filled in: "lumetra-grpc-new-Ab12Cd" becomes
    // "lumetra-grpc-Ab12Cd". The lock stays with the open file, so the rename does not disturb it.
    const std::string named = base + "/" + kForwardingDirPrefix + tmpl.substr(tmpl.size() - 6);
    // Whatever already has the name, an empty folder included, is kept.
    if (const int code = util::RenameNoReplace(tmpl, named)) {
      Error err = util::NewSysError("rename", tmpl, code);
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return err;
    }
    dir_ = named;
    socket_path_ = dir_ + "/s";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison leaves room for the final NUL, which the copy below includes. The path is the
    // base plus 22 characters, 26 for "/tmp"; with the 108 bytes Linux gives sun_path, a base
    // longer than 85 is refused.
    if (socket_path_.size() >= sizeof addr.sun_path) {
      return errors::New("forwarding socket path too long: " + socket_path_);
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return util::NewSysError("socket", socket_path_, errno);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return util::NewSysError("bind", socket_path_, errno);
    }
    if (::listen(listen_fd_, 16) != 0) return util::NewSysError("listen", socket_path_, errno);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return util::NewSysError("pipe", socket_path_, errno);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return nullptr;
  }

  void acceptLoop() {
    util::ConnectionAccept accept(listen_fd_);
    for (;;) {
      const auto next = accept.Wait(wake_[0]);
      if (next.outcome == util::ConnectionAccept::Outcome::kFailed) {
        logging::ProcessLogger()
            ->WithError(util::NewSysError("accept", socket_path_, next.error))
            .Warn("the forwarding socket stopped accepting");
        return;
      }
      if (next.outcome != util::ConnectionAccept::Outcome::kAccepted) return;
      const int fd = next.fd;
      auto session = std::make_shared<Session>();
      session->fd = fd;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Close has already gone through active_, so a session added now would not be stopped by
        // it.
        if (closed_) {
          ::close(fd);
          return;
        }
        active_.insert(session);
        // Both tasks of the session are counted before either exists, so Close cannot see zero
        // while one is still to start.
        running_ += 2;
      }
      std::thread([this, session] { carry(session); }).detach();
    }
  }

  // Has to be a task's last use of the bridge: once the count is zero, Close may return and the
  // bridge be destroyed. Notifying under mu_ keeps cv_ alive until the notification is over.
  void finishTask() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }

  // Dials, then copies the dialled stream into the unix socket while a second
  // task copies the other way.
  void carry(const std::shared_ptr<Session>& s) {
    auto dialled = dial_(ctx_, address_);
    if (!dialled.ok()) {
      logging::ProcessLogger()->WithError(dialled.error()).Debugf("forwarded dial of {} failed", address_);
      end(s);
      // Called twice because the second task was never started and its share of running_ must be
      // given back too.
      finishTask();
      finishTask();
      return;
    }
    {
      std::lock_guard<std::mutex> lk(s->mu);
      // Set once, before the second task starts, which is why the pumps read conn without the
      // lock.
      s->conn = *dialled;
      // stop() may have run during the dial, when there was no conn to close.
      if (s->stopped) {
        s->conn->Close();
      }
    }
    std::thread([this, s] {
      pumpToConn(s);
      end(s);
      finishTask();
    }).detach();
    // Whichever pump returns first ends the session, which makes the other one return too: a
    // stream is not kept open in one direction only.
    pumpToSocket(s);
    end(s);
    finishTask();
  }

  // stop() has released the session's lock before mu_ is taken. Close holds mu_ while it takes
  // session locks, so nesting them the other way round here could deadlock.
  void end(const std::shared_ptr<Session>& s) {
    s->stop();
    std::lock_guard<std::mutex> lk(mu_);
    if (active_.erase(s) == 0) return;
  }

  static void pumpToConn(const std::shared_ptr<Session>& s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t got = util::RetryOnEINTR([&] { return ::recv(s->fd, buf.data(), buf.size(), 0); });
      if (got <= 0 || s->isStopped()) return;
      if (!s->conn->Write(buf.data(), static_cast<size_t>(got)).ok()) return;
    }
  }

  static void pumpToSocket(const std::shared_ptr<Session>& s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      if (s->isStopped()) return;
      auto got = s->conn->Read(buf.data(), buf.size());
      if (!got.ok() || *got == 0) return;
      size_t done = 0;
      // send may take less than it is offered: of 65536 bytes it might accept 40000, leaving 25536
      // for the next round. MSG_NOSIGNAL turns a write to a closed socket into an error instead of
      // a SIGPIPE.
      while (done < *got) {
        ssize_t put = util::RetryOnEINTR([&] { return ::send(s->fd, buf.data() + done, *got - done, MSG_NOSIGNAL); });
        if (put <= 0) return;
        done += static_cast<size_t>(put);
      }
    }
  }

  DialFunc dial_;
  std::string address_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::string dir_;
  std::string socket_path_;
  // Carries the flock. O_CLOEXEC keeps a program started by this process from inheriting the
  // descriptor and holding the lock after the bridge is gone.
  int owner_fd_ = -1;
  int listen_fd_ = -1;
  // The acceptor waits on [0] and Close writes to [1]; -1 marks an end that is not open.
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  // Guards closed_, running_ and active_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
  std::set<std::shared_ptr<Session>> active_;
};

// ---------------------------------------------------------------- options

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds) {
  return [creds = std::move(creds)](DialConfig& c) { c.credentials = creds; };
}

DialOption WithUnaryInterceptor(rpc::UnaryClientInterceptor interceptor) {
  // Copied into the config, not moved: a Connector applies the same options to every connection it
  // makes.
  return [i = std::move(interceptor)](DialConfig& c) { c.unary.push_back(i); };
}

DialOption WithStreamInterceptor(rpc::StreamClientInterceptor interceptor) {
  return [i = std::move(interceptor)](DialConfig& c) { c.stream.push_back(i); };
}

DialOption WithMaxReceiveMessageSize(int bytes) {
  return [bytes](DialConfig& c) { c.args.SetMaxReceiveMessageSize(bytes); };
}

// ---------------------------------------------------------------- connection

const Error& ErrClientConnClosing() {
  static const Error& e = errors::Immortal(
      rpc::NewStatus(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
  return e;
}

const Error& ErrConnectionNotReady() {
  static const Error& e = errors::Immortal(errors::New("connection not ready after timeout"));
  return e;
}

// Defined here because ForwardingBridge is incomplete in the header and unique_ptr needs the whole
// type to delete it.
ClientConnection::~ClientConnection() { Close(); }

std::string ClientConnection::ForwardingSocket() const { return bridge_ ? bridge_->SocketPath() : std::string(); }

// closed is set before the bridge stops, so new calls get the closing error rather than that of a
// broken stream. The lock is released in between because stopping the bridge waits for its tasks,
// and calls take the same lock to look at closed.
Error ClientConnection::Close() {
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    if (shared_->closed) return ErrClientConnClosing();
    shared_->closed = true;
  }
  if (bridge_) bridge_->Close();
  return nullptr;
}

bool ClientConnection::Closed() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->closed;
}

// Expects host without brackets, since any colon in it adds them.
std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Works from the remainder: 1050 leaves 50, padded to "050" and trimmed to "05", which gives
// "1.05s"; without the padding it would read "1.5s". The sign comes from the quotient, so -1500
// gives "-1.5s".
std::string ShortDuration(Duration d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000 && ms > -1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(std::llabs(ms % 1000));
  frac.insert(0, 3 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// A failed attempt does not end the wait; only READY or the deadline does. READY is tested first,
// so a connection that gets there just at the deadline still counts.
Error WaitUntilReady(ClientConnection& conn, Duration timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  // true asks an idle channel to start connecting.
  auto state = conn.State(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return nullptr;
    if (std::chrono::system_clock::now() >= deadline) return ErrConnectionNotReady();
    // Returns on a change from state or at the deadline; the result can be ignored because the
    // loop tests both again.
    conn.Channel()->WaitForStateChange(state, deadline);
    state = conn.State(false);
  }
}

Result<std::shared_ptr<ClientConnection>> Connect(const std::string& host, int port, Duration timeout, DialFunc dial,
                                                  const std::vector<DialOption>& options) {
  const std::string address = Address(host, port);
  const message::Metadata md{{"serverAddress", address}};
  auto create_failed = [&](Error cause) -> Error {
    return message::WithMetadata(message::Wrap("engine.grpcconnection.CREATE_CLIENT", std::move(cause)), md);
  };

  DialConfig cfg;
  cfg.credentials = grpc::InsecureChannelCredentials();
  // Has to be read before dial is moved into the bridge. The defaults are set ahead of the
  // options, so that an option can replace them.
  cfg.args.SetCompressionAlgorithm(rpc::LinkCallCompression(host, dial != nullptr));
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }

  // make_shared cannot reach the private constructor. From here on an early return destroys conn,
  // and with it a bridge already stored there.
  std::shared_ptr<ClientConnection> conn(new ClientConnection());
  std::string channel_target;
  if (dial) {
    auto bridge = ForwardingBridge::Start(std::move(dial), address);
    if (!bridge.ok()) return create_failed(bridge.error());
    conn->bridge_ = std::move(*bridge);
    conn->target_ = "passthrough:///" + address;
    channel_target = "unix:" + conn->bridge_->SocketPath();
    // The channel sees the socket's path as its authority; the server must
    // see the address the caller asked for.
    cfg.args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, address);
  } else {
    conn->target_ = address;
    channel_target = address;
  }

  auto channel = grpc::CreateCustomChannel(channel_target, cfg.credentials, cfg.args);
  if (!channel) return create_failed(errors::New("could not create a channel for " + channel_target));
  conn->channel_ = channel;

  // Calls on a closed connection fail before they reach the channel.
  std::weak_ptr<ClientConnection::Shared> weak = conn->shared_;
  // The interceptors live in the ClientConn, which a caller of Conn() may keep longer than the
  // connection; once that is gone, the weak pointer is empty and the answer is closed.
  auto closed = [weak] {
    auto s = weak.lock();
    if (!s) return true;
    std::lock_guard<std::mutex> lk(s->mu);
    return s->closed;
  };
  std::vector<rpc::UnaryClientInterceptor> unary;
  unary.push_back([closed](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                           rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker) -> Error {
    if (closed()) return ErrClientConnClosing();
    return invoker(ctx, method, req, reply);
  });
  unary.push_back(message::ErrorHandlingClientInterceptor);
  for (auto& i : cfg.unary) unary.push_back(std::move(i));
  std::vector<rpc::StreamClientInterceptor> stream;
  stream.push_back([closed](const Context& ctx, const rpc::StreamDesc& desc, const std::string& method,
                            const rpc::Streamer& streamer) -> Result<rpc::ClientStreamPtr> {
    if (closed()) return ErrClientConnClosing();
    return streamer(ctx, desc, method);
  });
  for (auto& i : cfg.stream) stream.push_back(std::move(i));
  conn->conn_ = std::make_shared<rpc::ClientConn>(channel, std::move(unary), std::move(stream));

  if (timeout <= Duration::zero()) return conn;
  if (Error err = WaitUntilReady(*conn, timeout)) {
    conn->Close();
    // Made with New, not Wrap, so the error from WaitUntilReady is not carried along as a cause.
    return Error(message::WithMetadata(message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND"),
                                       {{"serverAddress", address}, {"timeout", ShortDuration(timeout)}}));
  }
  return conn;
}

// The slot's lock decides who owns a new connection: the task sets ready only if abandoned is
// false, and the caller sets abandoned only if ready is false. The dial itself is not interrupted;
// its detached thread lives until Dial returns, which is why it shares ownership of the dialer and
// the slot.
DialFunc WrapBlockingDialer(std::shared_ptr<conductor::TCPDialer> dialer) {
  return [dialer](const Context& ctx, const std::string& address) -> Result<std::shared_ptr<conductor::StreamConn>> {
    // The one-slot result queue: the dialling task fills it, or closes the
    // connection itself when the caller has given up.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool ready = false;
      bool abandoned = false;
      Result<std::shared_ptr<conductor::StreamConn>> result = Error();
    };
    auto slot = std::make_shared<Slot>();
    std::thread([dialer, address, slot] {
      auto r = dialer->Dial("tcp", address);
      std::unique_lock<std::mutex> lk(slot->mu);
      if (slot->abandoned) {
        lk.unlock();
        if (r.ok() && *r) (*r)->Close();
        return;
      }
      slot->result = std::move(r);
      slot->ready = true;
      slot->cv.notify_all();
    }).detach();
    // Taking the lock before notifying closes a gap: the waiter may have found the context still
    // running and not be asleep yet, and a notification sent then would be lost.
    auto remove = ctx.AfterDone([slot] {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->ready || ctx.Done(); });
    // A finished dial wins over a context that ended at the same moment, so an opened connection
    // still reaches the caller.
    if (slot->ready) {
      // Released before remove(), since the callback takes the same lock. The result can be moved
      // without it because the task leaves it alone once ready is set.
      lk.unlock();
      remove();
      return std::move(slot->result);
    }
    slot->abandoned = true;
    lk.unlock();
    remove();
    return ctx.Err();
  };
}

Result<std::shared_ptr<ClientConnection>> Connector::Connect(const std::string& host, int port,
                                                             Duration timeout) const {
  DialFunc dial;
  // Without a Dialer the dial function stays empty, and Connect then opens a direct channel with
  // no bridge.
  if (Dialer) dial = WrapBlockingDialer(Dialer);
  return grpcconnection::Connect(host, port, timeout, std::move(dial), Options);
}

std::shared_ptr<Connector> NewConnector(std::shared_ptr<conductor::TCPDialer> dialer,
                                        std::vector<DialOption> options) {
  auto c = std::make_shared<Connector>();
  c->Dialer = std::move(dialer);
  c->Options = std::move(options);
  return c;
}

std::shared_ptr<Connector> NewLocalConnector(std::vector<DialOption> options) {
  auto c = std::make_shared<Connector>();
  c->Options = std::move(options);
  return c;
}

}  // namespace lumetra::grpcconnection
