#include "quarv-engine/ssh/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quarv-engine/cdf/memfs.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/knownhosts.h"
#include "quarv-engine/ssh/login.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::ssh {
namespace {

namespace fs = std::filesystem;

// Keys made once by ssh-keygen for the whole suite.
class SSHKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir("lumetra-keys");
    const std::vector<std::pair<std::string, std::string>> specs = {
        {"openssh_ed25519", "-t ed25519"},
        {"pem_rsa", "-t rsa -b 2048 -m PEM"},
        {"pkcs8_rsa", "-t rsa -b 2048 -m PKCS8"},
        {"pem_ecdsa", "-t ecdsa -b 256 -m PEM"},
        {"openssh_secret", "-t ed25519 -N secret"},
        {"pem_rsa_secret", "-t rsa -b 2048 -m PEM -N secret"},
        {"pkcs8_secret", "-t ecdsa -b 256 -m PKCS8 -N secret"},
    };
    for (const auto& [name, args] : specs) {
      const std::string pass = args.find("-N") == std::string::npos ? " -N ''" : "";
      const std::string cmd = "ssh-keygen -q " + args + pass + " -C test -f '" + (*keys_ / name) + "' </dev/null >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // A copy of a generated key (or its public half) at `dest` with `mode`.
  static std::string Place(const std::string& key, const std::string& dest, mode_t mode = 0600) {
    fs::create_directories(fs::path(dest).parent_path());
    fs::copy_file(*keys_ / key, dest, fs::copy_options::overwrite_existing);
    ::chmod(dest.c_str(), mode);
    return dest;
  }
  static std::string Content(const std::string& key) { return testsupport::ReadFile(*keys_ / key); }

  static Result<SSHKeyInfo> Validate(const std::string& path) {
    return ValidateSSHKey(*cdf::HostModelFileSystem(), path);
  }

  static testsupport::TempDir* keys_;
  testsupport::TempDir tmp_;
};

testsupport::TempDir* SSHKeys::keys_ = nullptr;

message::Message MessageOf(const Result<SSHKeyInfo>& r) {
  return r.ok() ? nullptr : message::IsMessage(r.error());
}

TEST_F(SSHKeys, FormatsAndPassphrases) {
  struct Case {
    std::string key;
    bool passphrase;
  };
  for (const Case& c : std::vector<Case>{{"openssh_ed25519", false},
                                         {"pem_rsa", false},
                                         {"pkcs8_rsa", false},
                                         {"pem_ecdsa", false},
                                         {"openssh_secret", true},
                                         {"pem_rsa_secret", true},
                                         {"pkcs8_secret", true}}) {
    SCOPED_TRACE(c.key);
    const std::string path = Place(c.key, tmp_ / c.key);
    auto info = Validate(path);
    ASSERT_TRUE(info.ok()) << errors::TextOf(info.error());
    EXPECT_EQ(info->Path, path);
    EXPECT_EQ(info->HasPassphrase, c.passphrase);
  }
}

TEST_F(SSHKeys, ModesOtherThan0600And0400AreRefused) {
  struct Case {
    mode_t mode;
    std::string permissions;  // "" when accepted
  };
  for (const Case& c : std::vector<Case>{{0600, ""},
                                         {0400, ""},
                                         {0640, "640"},
                                         {0700, "700"},
                                         {0644, "644"},
                                         {0604, "604"},
                                         {0500, "500"},
                                         {0200, "200"},
                                         {04600, ""}}) {
    SCOPED_TRACE(c.permissions);
    // The copy of the case before may have no write permission, which only
    // root could overwrite: each case starts from no file.
    fs::remove(tmp_ / "id");
    const std::string path = Place("pem_rsa", tmp_ / "id", c.mode);
    auto info = Validate(path);
    if (c.permissions.empty()) {
      EXPECT_TRUE(info.ok()) << errors::TextOf(info.error());
      continue;
    }
    auto m = MessageOf(info);
    ASSERT_TRUE(m);
    if (::access(path.c_str(), R_OK) != 0) {
      // Without the owner's read bit only root reads the file; anyone else
      // fails at the read, before the mode is looked at.
      EXPECT_EQ(m->Code(), "engine.ssh.KEY_FILE_NOT_READABLE");
      continue;
    }
    EXPECT_EQ(m->Code(), "engine.ssh.WRONG_PERMISSIONS");
    EXPECT_EQ(m->GetMetadata().at("permissions"), c.permissions);
    EXPECT_EQ(m->GetMetadata().at("expected"), "0600,0400");
    EXPECT_EQ(m->GetMetadata().at("path"), path);
    EXPECT_EQ(m->Unwrap(), nullptr);
  }
}

TEST_F(SSHKeys, FilesThatAreNoUsableKey) {
  struct Case {
    std::string name;
    std::string path;
    std::string code;
  };
  Place("openssh_ed25519.pub", tmp_ / "id.pub");
  testsupport::WriteFile(tmp_ / "text", "not a key\n");
  testsupport::WriteFile(tmp_ / "empty", "");
  testsupport::WriteFile(tmp_ / "fake_encrypted",
                         "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n");
  testsupport::WriteFile(tmp_ / "large", std::string(kMaxKeyFileSize + 1, 'a'));
  // An encrypted PEM key whose headers were lost: it cannot be read, and no
  // pass phrase is asked for on the terminal.
  std::string headless = Content("pem_rsa_secret");
  for (const std::string header : {"Proc-Type:", "DEK-Info:"}) {
    size_t at = headless.find(header);
    ASSERT_NE(at, std::string::npos);
    headless.erase(at, headless.find('\n', at) + 1 - at);
  }
  testsupport::WriteFile(tmp_ / "headless", headless);
  for (const char* f : {"id.pub", "text", "empty", "fake_encrypted", "large", "headless"}) {
    ::chmod((tmp_ / f).c_str(), 0600);
  }
  fs::create_directories(tmp_ / "dir");
  const std::vector<Case> cases = {
      {"public key", tmp_ / "id.pub", "engine.ssh.KEY_FILE_INVALID"},
      {"text", tmp_ / "text", "engine.ssh.KEY_FILE_INVALID"},
      {"empty file", tmp_ / "empty", "engine.ssh.KEY_FILE_INVALID"},
      {"OpenSSH header without a key", tmp_ / "fake_encrypted", "engine.ssh.KEY_FILE_INVALID"},
      {"over 1 MiB", tmp_ / "large", "engine.ssh.KEY_FILE_INVALID"},
      {"encrypted without its headers", tmp_ / "headless", "engine.ssh.KEY_FILE_INVALID"},
      {"directory", tmp_ / "dir", "engine.ssh.KEY_FILE_NOT_READABLE"},
      {"missing", tmp_ / "missing", "engine.ssh.KEY_FILE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MessageOf(Validate(c.path));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), c.code);
    EXPECT_EQ(m->GetMetadata().at("path"), c.path);
    EXPECT_NE(m->Unwrap(), nullptr) << "the failure is the cause";
  }

  auto empty = MessageOf(Validate(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Code(), "common.UNKNOWN_ERROR");
  EXPECT_EQ(errors::TextOf(empty->Unwrap()), "empty SSH key path provided");
  EXPECT_EQ(empty->GetMetadata().count("path"), 0u);
}

TEST_F(SSHKeys, KeyOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string path = Place("openssh_ed25519", tmp_ / "id");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto m = MessageOf(Validate(path));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.ssh.WRONG_OWNERSHIP");
  EXPECT_EQ(m->GetMetadata().at("owner"), "65534");
  EXPECT_EQ(m->GetMetadata().at("user"), "0");
  EXPECT_EQ(m->GetMetadata().at("path"), path);
  EXPECT_EQ(errors::TextOf(m->Unwrap()), "current user does not have permission to access this file");
}

TEST_F(SSHKeys, HostKeysAreNeverClientKeys) {
  const std::string host_key = "/etc/ssh/ssh_host_ed25519_key";
  if (!fs::exists(host_key)) GTEST_SKIP() << "no host key on this machine";
  fs::create_symlink(host_key, tmp_ / "sneaky");
  for (const std::string& path : {host_key, tmp_ / "sneaky", std::string("/etc/ssh/../ssh/ssh_host_ed25519_key")}) {
    SCOPED_TRACE(path);
    auto m = MessageOf(Validate(path));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.ssh.KEY_FILE_INVALID");
    EXPECT_EQ(errors::TextOf(m->Unwrap()), "host keys in /etc/ssh are not used as client keys");
  }
}

TEST_F(SSHKeys, HostKeyDirectoryInMemory) {
  cdf::MemModelFileSystem mem;
  mem.AddFile("/etc/ssh/client_like_key", Content("openssh_ed25519"), 0600);
  mem.AddFile("/home/u/.ssh/id", Content("openssh_ed25519"), 0600);
  mem.AddSymlink("/home/u/.ssh/link", "/etc/ssh/client_like_key");
  EXPECT_TRUE(ValidateSSHKey(mem, "/home/u/.ssh/id").ok());
  for (const std::string path : {"/etc/ssh/client_like_key", "/home/u/.ssh/link"}) {
    auto m = MessageOf(ValidateSSHKey(mem, path));
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->Code(), "engine.ssh.KEY_FILE_INVALID");
  }
  // Only what lies below the host-key directory is a host key: a folder
  // whose name merely starts the same is not, and the directory itself is
  // refused as a directory.
  mem.AddFile("/etc/sshd/key", Content("openssh_ed25519"), 0600);
  mem.AddFile("/etc/ssh_keys/key", Content("openssh_ed25519"), 0600);
  for (const std::string path : {"/etc/sshd/key", "/etc/ssh_keys/key"}) {
    auto r = ValidateSSHKey(mem, path);
    EXPECT_TRUE(r.ok()) << path << ": " << errors::TextOf(r.error());
  }
  auto dir = MessageOf(ValidateSSHKey(mem, "/etc/ssh"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Code(), "engine.ssh.KEY_FILE_NOT_READABLE");
  // A host-key directory that is itself a link is recognised where it leads.
  cdf::MemModelFileSystem moved;
  moved.AddFile("/usr/local/etc/ssh/key", Content("openssh_ed25519"), 0600);
  moved.AddSymlink("/etc/ssh", "/usr/local/etc/ssh");
  auto m = MessageOf(ValidateSSHKey(moved, "/usr/local/etc/ssh/key"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.ssh.KEY_FILE_INVALID");
}

TEST_F(SSHKeys, FileSystemWithoutOwners) {
  cdf::MemModelFileSystem mem;
  mem.AddFile("/k", Content("pem_ecdsa"), 0600, std::nullopt);
  auto m = MessageOf(ValidateSSHKey(mem, "/k"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.ssh.WRONG_OWNERSHIP");
  EXPECT_EQ(m->GetMetadata().at("owner"), "");
  EXPECT_EQ(m->GetMetadata().at("user"), "");
  EXPECT_EQ(errors::TextOf(m->Unwrap()), "unable to retrieve Unix file stats");
}

// Runs `body` in a child that is killed after 20 s, so a read that blocks
// fails the test instead of hanging it.
bool FinishesPromptly(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SSHKeys, FIFONamedLikeAKeyIsNeverOpened) {
  const std::string fifo = tmp_ / ".ssh/id_rsa";
  fs::create_directories(tmp_ / ".ssh");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(FinishesPromptly([&] {
    auto m = MessageOf(Validate(fifo));
    return m && m->Code() == "engine.ssh.KEY_FILE_NOT_READABLE";
  }));
  EXPECT_TRUE(FinishesPromptly([&] {
    testsupport::ScopedEnv home("HOME", tmp_.path());
    return ListHostPrivateKeys(*cdf::HostModelFileSystem()).empty();
  }));
}

TEST_F(SSHKeys, ListingWalksHomeSSHInOrder) {
  const std::string ssh = tmp_ / ".ssh";
  Place("openssh_ed25519", ssh + "/id_ed25519");
  Place("openssh_ed25519.pub", ssh + "/id_ed25519.pub", 0644);
  Place("pem_rsa", ssh + "/aaa_readable_by_all", 0644);
  Place("openssh_secret", ssh + "/enc_key");
  Place("pem_ecdsa", ssh + "/sub/deep/nested_key", 0400);
  Place("pkcs8_rsa", tmp_ / "elsewhere/outside_key");
  testsupport::WriteFile(ssh + "/config", "Host *\n");
  testsupport::WriteFile(ssh + "/known_hosts", "h ssh-ed25519 AAAA\n");
  fs::create_symlink(tmp_ / "elsewhere", ssh + "/linked_dir");
  fs::create_symlink(ssh + "/id_ed25519", ssh + "/link_to_key");
  ASSERT_EQ(::mkfifo((ssh + "/fifo").c_str(), 0600), 0);

  testsupport::ScopedEnv home("HOME", tmp_.path());
  EXPECT_EQ(GetPrivateKeySearchDirs(), std::vector<std::string>{ssh});
  auto keys = ListHostPrivateKeys(*cdf::HostModelFileSystem());
  EXPECT_EQ(keys, (std::vector<SSHKeyInfo>{{ssh + "/enc_key", true},
                                           {ssh + "/id_ed25519", false},
                                           {ssh + "/link_to_key", false},
                                           {ssh + "/sub/deep/nested_key", false}}))
      << "links to directories are not followed; /etc/ssh is never listed";

  // Several directories in the order given; missing ones are skipped.
  auto both = ListPrivateKeys(*cdf::HostModelFileSystem(), {tmp_ / "missing", tmp_ / "elsewhere", ssh + "/sub"});
  EXPECT_EQ(both, (std::vector<SSHKeyInfo>{{tmp_ / "elsewhere/outside_key", false},
                                           {ssh + "/sub/deep/nested_key", false}}));
}

TEST_F(SSHKeys, SearchDirsWithoutHomeUseThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testsupport::ScopedEnv home("HOME", value);
    const auto dirs = GetPrivateKeySearchDirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0], std::string(pw->pw_dir) + "/.ssh");
  }
}

// The home the SSH side looks in is the one the configuration folder
// (and so the stored targets) comes from: under sudo the invoker's, so that
// the keys listed and the "~" of a target's key path are the invoker's, not
// root's; else HOME; else the user database's.
TEST_F(SSHKeys, KeysKnownHostsAndTildeUseTheHomeOfTheConfiguration) {
  struct Case {
    std::string name;
    bool sudo;
    std::optional<std::string> home_env;
    std::string want;  // the home expected
  };
  const std::string invoker = tmp_ / "invoker";
  const std::string roots = tmp_ / "root";
  fs::create_directories(invoker);
  fs::create_directories(roots);
  const std::vector<Case> cases = {
      {"sudo with root's HOME", true, roots, invoker},
      {"sudo with the invoker's HOME kept", true, invoker, invoker},
      {"no sudo", false, roots, roots},
      {"no sudo and no HOME", false, std::nullopt, tmp_ / "from-database"},
  };
  userdirs::testhooks::Platform platform;
  platform.EffectiveUID = [] { return uid_t{0}; };
  platform.HomeByID = [&](const std::string& id) -> std::optional<std::string> {
    if (id == "4242") return invoker;
    if (id == "0") return tmp_ / "from-database";
    return std::nullopt;
  };
  userdirs::testhooks::SetPlatform(&platform);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv uid("SUDO_UID", c.sudo ? std::optional<std::string>("4242") : std::nullopt);
    testsupport::ScopedEnv gid("SUDO_GID", c.sudo ? std::optional<std::string>("4343") : std::nullopt);
    testsupport::ScopedEnv user("SUDO_USER", std::nullopt);
    testsupport::ScopedEnv home("HOME", c.home_env);
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    testsupport::ScopedEnv named("QUVEXD_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(GetPrivateKeySearchDirs(), std::vector<std::string>{c.want + "/.ssh"});
    EXPECT_EQ(UserHomeDir(), std::optional<std::string>(c.want));
    auto login = ParseLoginString("me@host:22:~/.ssh/id_target");
    ASSERT_TRUE(login.ok()) << errors::TextOf(login.error());
    EXPECT_EQ(login->PrivateKeyPath, c.want + "/.ssh/id_target");
    if (c.home_env) {
      auto config = userdirs::ConfigDir();
      ASSERT_TRUE(config.ok());
      EXPECT_EQ(*config, c.want + "/.config/quvexd");
    }
  }
  userdirs::testhooks::SetPlatform(nullptr);
}

TEST_F(SSHKeys, ListingInMemory) {
  cdf::MemModelFileSystem mem;
  mem.AddFile("/h/.ssh/b_key", Content("pem_ecdsa"), 0400);
  mem.AddFile("/h/.ssh/a_key", Content("pkcs8_secret"), 0600);
  mem.AddFile("/h/.ssh/other_owner", Content("pem_ecdsa"), 0600, static_cast<uid_t>(::getuid() + 1));
  mem.AddSpecial("/h/.ssh/device", 0600);
  mem.AddDir("/h/.ssh/empty");
  EXPECT_EQ(ListPrivateKeys(mem, {"/h/.ssh"}),
            (std::vector<SSHKeyInfo>{{"/h/.ssh/a_key", true}, {"/h/.ssh/b_key", false}}));
  EXPECT_TRUE(ListPrivateKeys(mem, {"/nowhere"}).empty());
}

}  // namespace
}  // namespace lumetra::ssh
