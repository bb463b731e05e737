// SFTP sessions over a client's connection and their files.

#include <fcntl.h>
#include <sys/stat.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/clientdetail.h"

namespace lumetra::ssh {

using detail::Make;

namespace {

// Carries the SFTP status beside the text, so that callers such as IsSftpNotExist can test the
// code instead of parsing words.
class SftpError final : public ErrorValue {
 public:
  SftpError(std::string text, int code) : text_(std::move(text)), Code(code) {}
  std::string Text() const override { return text_; }
  std::string text_;
  int Code;
};

const char* StatusText(int code) {
  switch (code) {
    case SSH_FX_OK: return "ok";
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    default: return "unknown status";
  }
}

// Copies what is needed, so the caller can free the libssh structure straight afterwards. Uid
// means something only when HasUid is set, as a server may leave the owner out.
SftpAttributes Convert(sftp_attributes a) {
  SftpAttributes out;
  if (a->name) out.Name = a->name;
  out.Size = a->size;
  out.Permissions = a->permissions;
  out.Uid = a->uid;
  out.HasUid = (a->flags & SSH_FILEXFER_ATTR_UIDGID) != 0;
  out.Mtime = static_cast<int64_t>(a->mtime);
  return out;
}

}  // namespace

// A null error or one of another type gives false.
bool IsSftpNotExist(const Error& err) {
  auto e = errors::As<SftpError>(err);
  return e && e->Code == SSH_FX_NO_SUCH_FILE;
}

bool IsSftpExist(const Error& err) {
  auto e = errors::As<SftpError>(err);
  return e && e->Code == SSH_FX_FILE_ALREADY_EXISTS;
}

Result<std::shared_ptr<SftpSession>> Client::OpenSftp() {
  // mu_ guards the libssh session, which the client shares with its SFTP sessions, so the libssh
  // calls here are made while it is held.
  std::unique_lock<std::mutex> lk(mu_);
  if (closing_ || closed_) return errors::New("ssh: client is closed");
  sftp_session sftp = sftp_new(session_);
  if (sftp == nullptr) return SessionError("sftp open");
  if (sftp_init(sftp) != SSH_OK) {
    // The error is read before sftp_free.
    Error e = SessionError("sftp init");
    sftp_free(sftp);
    return e;
  }
  // Either extension is enough to raise write_chunk_ to 192 << 10, which is 196608.
  const bool openssh = sftp_extension_supported(sftp, "fsync@openssh.com", "1") != 0 ||
                       sftp_extension_supported(sftp, "posix-rename@openssh.com", "1") != 0;
  lk.unlock();
  Wake();
  // The session holds a shared reference to the client, so the client outlives it.
  std::shared_ptr<SftpSession> out(new SftpSession(shared_from_this(), sftp));
  if (openssh) out->write_chunk_ = 192 << 10;
  out->self_ = out;
  std::lock_guard<std::mutex> relock(mu_);
  // The list holds a plain pointer, which the destructor removes again.
  sftps_.push_back(out.get());
  return out;
}

// Takes mu_, which is not recursive, so the last reference to a session must not be dropped by a
// thread that already holds it.
SftpSession::~SftpSession() {
  std::lock_guard<std::mutex> lk(client_->mu_);
  auto& list = client_->sftps_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (!client_->closed_ && sftp_ != nullptr) sftp_free(sftp_);
  sftp_ = nullptr;
}

// Call it with mu_ held and straight after the failed operation, as it reads the last status of
// the session and another request would replace it.
Error SftpSession::StatusError(const std::string& op, const std::string& path) {
  int code = sftp_ != nullptr ? sftp_get_error(sftp_) : SSH_FX_NO_CONNECTION;
  std::string text = "sftp: " + op + " " + path + ": " + StatusText(code);
  // A failed call with status ok was not refused by the server, so the text of the SSH session is
  // added to say what happened.
  if (code == SSH_FX_OK && client_->session_ != nullptr) text += " (" + std::string(ssh_get_error(client_->session_)) + ")";
  return Make<SftpError>(text, code);
}

// Holds mu_ for the rest of the calling method and refuses once the client is closing. It needs a
// client_ in scope and a return type that accepts an error. wake_on_exit is declared after lk and
// so destroyed first: it unlocks, then calls Wake without the lock. Return values are computed
// before that, so StatusError still runs under the lock.
#define LUM_SFTP_LOCK                                      \
  std::unique_lock<std::mutex> lk(client_->mu_);           \
  if (client_->closed_ || client_->closing_)               \
    return Make<SftpError>("sftp: connection closed", SSH_FX_NO_CONNECTION); \
  struct WakeOnExit {                                      \
    Client* c;                                             \
    std::unique_lock<std::mutex>& lk;                      \
    ~WakeOnExit() {                                        \
      if (lk.owns_lock()) lk.unlock();                     \
      c->Wake();                                           \
    }                                                      \
  } wake_on_exit{client_.get(), lk}

Result<SftpAttributes> SftpSession::Stat(const std::string& path) {
  LUM_SFTP_LOCK;
  sftp_attributes a = sftp_stat(sftp_, path.c_str());
  if (a == nullptr) return StatusError("stat", path);
  auto out = Convert(a);
  sftp_attributes_free(a);
  return out;
}

Result<SftpAttributes> SftpSession::Lstat(const std::string& path) {
  LUM_SFTP_LOCK;
  sftp_attributes a = sftp_lstat(sftp_, path.c_str());
  if (a == nullptr) return StatusError("lstat", path);
  auto out = Convert(a);
  sftp_attributes_free(a);
  return out;
}

Result<std::vector<SftpAttributes>> SftpSession::ReadDir(const std::string& path) {
  LUM_SFTP_LOCK;
  sftp_dir d = sftp_opendir(sftp_, path.c_str());
  if (d == nullptr) return StatusError("opendir", path);
  std::vector<SftpAttributes> out;
  // A null entry ends the loop both at the end of the folder and on an error; sftp_dir_eof below
  // tells the two apart.
  while (sftp_attributes a = sftp_readdir(sftp_, d)) {
    auto c = Convert(a);
    sftp_attributes_free(a);
    if (c.Name == "." || c.Name == "..") continue;
    out.push_back(std::move(c));
  }
  Error err;
  // Taken before sftp_closedir, whose own request could replace the status.
  if (!sftp_dir_eof(d)) err = StatusError("readdir", path);
  sftp_closedir(d);
  if (err) return err;
  std::sort(out.begin(), out.end(), [](const SftpAttributes& a, const SftpAttributes& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> SftpSession::RealPath(const std::string& path) {
  LUM_SFTP_LOCK;
  char* p = sftp_canonicalize_path(sftp_, path.c_str());
  if (p == nullptr) return StatusError("realpath", path);
  std::string out = p;
  // libssh allocated the string, so it is released with the library's function once copied.
  ssh_string_free_char(p);
  return out;
}

Error SftpSession::Mkdir(const std::string& path, uint32_t mode) {
  LUM_SFTP_LOCK;
  if (sftp_mkdir(sftp_, path.c_str(), mode) != 0) return StatusError("mkdir", path);
  return nullptr;
}

Error SftpSession::Chmod(const std::string& path, uint32_t mode) {
  LUM_SFTP_LOCK;
  if (sftp_chmod(sftp_, path.c_str(), mode) != 0) return StatusError("chmod", path);
  return nullptr;
}

Error SftpSession::Unlink(const std::string& path) {
  LUM_SFTP_LOCK;
  if (sftp_unlink(sftp_, path.c_str()) != 0) return StatusError("remove", path);
  return nullptr;
}

Error SftpSession::Rename(const std::string& from, const std::string& to) {
  LUM_SFTP_LOCK;
  if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) return StatusError("rename", from);
  return nullptr;
}

Error SftpSession::Rmdir(const std::string& path) {
  LUM_SFTP_LOCK;
  if (sftp_rmdir(sftp_, path.c_str()) != 0) return StatusError("rmdir", path);
  return nullptr;
}

Result<std::unique_ptr<SftpSession::File>> SftpSession::Open(const std::string& path, int flags, uint32_t mode) {
  LUM_SFTP_LOCK;
  sftp_file f = sftp_open(sftp_, path.c_str(), flags, mode);
  if (f == nullptr) return StatusError("open", path);
  // The file gets a shared reference from self_, so the session stays alive as long as one of its
  // files does.
  return std::unique_ptr<File>(new File(self_.lock(), f, path));
}

Result<std::string> SftpSession::ReadFile(const std::string& path, int64_t limit) {
  // No lock is taken here: Open, Read and Close each lock mu_ themselves and would deadlock under
  // an outer one. Other operations can therefore run between two chunks.
  auto f = Open(path, O_RDONLY, 0);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
    // Checked after each chunk, so a file of exactly limit bytes passes, and at most one buffer of
    // 32768 bytes is held beyond the limit. On the early returns the file's destructor closes the
    // handle.
    if (static_cast<int64_t>(out.size()) > limit) {
      return Make<SftpError>("sftp: read " + path + ": file too large", SSH_FX_FAILURE);
    }
  }
  (*f)->Close();
  return out;
}

SftpSession::File::~File() { Close(); }

Result<size_t> SftpSession::File::Read(char* buf, size_t n) {
  // Gives the lock macro the client_ it expects, since File reaches the client only through its
  // session.
  auto& client_ = s_->client_;
  LUM_SFTP_LOCK;
  if (f_ == nullptr) return errors::New("sftp: read " + path_ + ": file closed");
  ssize_t r = sftp_read(static_cast<sftp_file>(f_), buf, n);
  if (r < 0) return s_->StatusError("read", path_);
  return static_cast<size_t>(r);
}

Error SftpSession::File::Write(const char* buf, size_t n) {
  auto& client_ = s_->client_;
  LUM_SFTP_LOCK;
  if (f_ == nullptr) return errors::New("sftp: write " + path_ + ": file closed");
  size_t off = 0;
  // A write may take fewer bytes than offered, so the rest is sent again from off. A count of zero
  // is treated as an error, or the loop might never end. With n at 0 nothing is sent.
  while (off < n) {
    ssize_t w = sftp_write(static_cast<sftp_file>(f_), buf + off, n - off);
    if (w <= 0) return s_->StatusError("write", path_);
    off += static_cast<size_t>(w);
  }
  return nullptr;
}

// May be called repeatedly; the destructor relies on that after an explicit Close. It locks
// without the macro, which would refuse on a closed client, where f_ still has to be cleared.
Error SftpSession::File::Close() {
  if (!s_) return nullptr;
  std::lock_guard<std::mutex> lk(s_->client_->mu_);
  if (f_ == nullptr) return nullptr;
  Error err;
  if (!s_->client_->closed_) {
    if (sftp_close(static_cast<sftp_file>(f_)) != 0) err = errors::New("sftp: close " + path_ + " failed");
  }
  // Cleared even when the close failed, so the handle is not passed to sftp_close twice.
  f_ = nullptr;
  return err;
}

#undef LUM_SFTP_LOCK
}  // namespace lumetra::ssh
