// The key provisioner against paramiko servers with an SFTP subsystem over a
// temporary folder: keyboard-interactive logins, a server that refuses the
// final rename, and the files made on this side.

#include "quarv-cli/service/ssh/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/client.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::sshkeys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kPassword = "s3cret-Pw";

unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Key(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

std::string MetaValue(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  if (!m) return "";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "" : it->second;
}

// The SFTP test server on a free loopback port, serving `root`.
class SftpServer {
 public:
  SftpServer(const std::string& mode, const std::string& root, const std::string& bind = "127.0.0.1")
      : dir_("lumetra-sftpserver") {
    std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + dir_.Join("host") + "' </dev/null >/dev/null 2>&1").c_str());
    port_ = testsupport::FreePort();
    ready_ = ssh::testing::StartReadyPythonPeer(SFTP_SERVER_SCRIPT,
                                                {"--port", std::to_string(port_), "--host-key", dir_.Join("host"),
                                                 "--mode", mode, "--password", kPassword, "--root", root, "--log",
                                                 dir_.Join("log"), "--bind", bind},
                                                &pid_);
  }
  ~SftpServer() {
    // SIGTERM, then SIGKILL should it not end: the peer may have inherited
    // a blocked or ignored SIGTERM.
    if (pid_ > 0) (void)testsupport::StopChild(pid_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const { return ReadFile(dir_.Join("log")); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

target::SSHHostConfig Hop(int port, target::HostKeyPolicy policy) {
  target::SSHHostConfig hop;
  hop.Host = "127.0.0.1";
  hop.Port = port;
  hop.Username = "someone";
  hop.HostKeyPolicy = policy;
  return hop;
}

// A prompter that answers the password and counts its questions.
struct CountingPrompter {
  int asked = 0;
  std::string question;
  SecretPrompter Fn() {
    return [this](const std::string& q) -> Result<std::string> {
      ++asked;
      question = q;
      return std::string(kPassword);
    };
  }
};

TEST(KeyPairTest, FreshPairsAreValidRSAKeysWithModesAndDistinctNames) {
  TempDir config;
  DefaultSSHKeyProvisioner p;
  auto first = p.CreateSSHKeyPair(config.path());
  ASSERT_TRUE(first.ok()) << first.error()->Text();
  auto second = p.CreateSSHKeyPair(config.path());
  ASSERT_TRUE(second.ok()) << second.error()->Text();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(Mode(config.Join("ssh")), 0700u);
  for (const std::string& path : {*first, *second}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(config.Join("ssh")));
    EXPECT_THAT(fs::path(path).filename().string(), MatchesRegex("[0-9a-f]{12}"));
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(path + ".pub"), 0644u);
    const std::string pem = ReadFile(path);
    EXPECT_EQ(pem.substr(0, pem.find('\n')), "-----BEGIN RSA PRIVATE KEY-----");
    const std::string pub = ReadFile(path + ".pub");
    EXPECT_THAT(pub, MatchesRegex("ssh-rsa [A-Za-z0-9+/]+=*\n"));
    // The public line is the one OpenSSH derives from the private key, and
    // the key is 2048 bits.
    TempDir scratch;
    ASSERT_EQ(std::system(("ssh-keygen -y -f '" + path + "' > '" + scratch.Join("derived") + "' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(ReadFile(scratch.Join("derived")), pub);
    ASSERT_EQ(std::system(("ssh-keygen -l -f '" + path + ".pub' > '" + scratch.Join("bits") + "'").c_str()), 0);
    EXPECT_THAT(ReadFile(scratch.Join("bits")), ::testing::StartsWith("2048 "));
    // The engine's own parser reads it, as every later connection will.
    EXPECT_TRUE(ssh::ParsePrivateKey(pem, "").ok());
  }
  // Suffixes spread over the whole alphabet.
  std::set<std::string> names;
  for (int i = 0; i < 64; ++i) names.insert(generateRandomSuffix());
  EXPECT_EQ(names.size(), 64u);
}

TEST(KeyPairTest, ExistingKeyDirectoryKeepsItsMode) {
  TempDir config;
  fs::create_directories(config.Join("ssh"));
  fs::permissions(config.Join("ssh"), fs::perms(0755));
  auto key = DefaultSSHKeyProvisioner().CreateSSHKeyPair(config.path());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Mode(config.Join("ssh")), 0755u);
}

// The public key read back for installing on a target is the user's file:
// as root in a user's folder, a link that user put in place of the key (or
// of the key folder) is refused, and what it names is never read, so it
// cannot end up in a target's authorized_keys. The user reads it as ever.
TEST(KeyPairTest, AsRootAPublicKeyLinkAnotherUserControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir.Join("root-only");
  WriteFile(secret, "rootsecret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_directories(dir.Join("rootssh"));
  WriteFile(dir.Join("rootssh/k.pub"), "rootfolder\n");
  ASSERT_EQ(::chmod(dir.Join("rootssh").c_str(), 0700), 0);
  const std::string cfg = dir.Join("user");
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  struct Case {
    std::string name;
    std::string link, target;
    bool user_reads;
  };
  const std::vector<Case> cases = {
      {"link at the public key", cfg + "/ssh/k.pub", secret, false},
      {"linked key folder", cfg + "/ssh", dir.Join("rootssh"), false},
      {"link to the user's own key", cfg + "/ssh/k.pub", "../own.pub", true},
  };
  DefaultSSHKeyProvisioner provisioner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg);
    fs::create_directories(cfg);
    give(cfg);
    WriteFile(cfg + "/own.pub", "ssh-rsa AAAA user\n");
    give(cfg + "/own.pub");
    if (c.link != cfg + "/ssh") {
      fs::create_directories(cfg + "/ssh");
      give(cfg + "/ssh");
    }
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    give(c.link);
    auto got = provisioner.ReadPublicKey(cfg + "/ssh/k.pub");
    if (got.ok()) {
      ADD_FAILURE() << "root read " << *got;
    } else {
      EXPECT_THAT(got.error()->Text(), HasSubstr(c.link + " is a symbolic link that user 65534 controls"));
      EXPECT_THAT(got.error()->Text(), ::testing::Not(HasSubstr("rootsecret")));
    }
    const bool as_user = testsupport::RunUnprivileged([&] {
      auto mine = DefaultSSHKeyProvisioner().ReadPublicKey(cfg + "/ssh/k.pub");
      return c.user_reads ? mine.ok() && *mine == "ssh-rsa AAAA user\n" : !mine.ok();
    });
    EXPECT_TRUE(as_user);
  }
}

struct Owned {
  uid_t uid = 0;
  unsigned mode = 0;
  bool link = false;
  bool operator==(const Owned&) const = default;
};
void PrintTo(const Owned& o, std::ostream* os) {
  *os << "uid " << o.uid << " mode " << std::oct << o.mode << std::dec << (o.link ? " link" : "");
}
Owned OwnerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777), S_ISLNK(st.st_mode)};
}

// Root writing a key pair (or the known_hosts file) into a user's folder, as
// `sudo -E quvex target add --provision-key` does: a link the user planted
// at the private key, at the public key, in place of the key folder, or a
// relative one inside a linked folder, is refused, and the file it names is
// left byte for byte as it was, owner and mode too. What root does make
// there is the user's.
TEST(KeyPairTest, AsRootKeyFilesAreWrittenThroughNoLinkAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir.Join("root-only");
  const std::string rootssh = dir.Join("rootssh");
  const std::string cfg = dir.Join("user");
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  auto root_file = [](const std::string& p, const std::string& data) {
    WriteFile(p, data);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link (under cfg) -> its text
    std::string refused;                                      // the link named in the refusal
    std::vector<std::string> guarded;                         // root files that must not change
    bool known_hosts = false;  // write known_hosts instead of the key pair
  };
  const std::vector<Case> cases = {
      {"link at the private key", {{"ssh/k", secret}}, "/ssh/k", {secret}},
      {"link at the public key", {{"ssh/k.pub", secret}}, "/ssh/k.pub", {secret}},
      {"linked key folder", {{"ssh", rootssh}}, "/ssh", {rootssh + "/k", rootssh + "/k.pub"}},
      {"relative link in a linked folder",
       {{"ssh", "dots/ssh"}, {"dots/ssh/k", "../k.real"}},
       "/ssh",
       {cfg + "/dots/k.real", cfg + "/k.real"}},
      {"linked folder of known_hosts", {{"ssh", rootssh}}, "/ssh", {rootssh + "/known_hosts"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg);
    fs::remove_all(rootssh);
    fs::create_directories(cfg + "/dots/ssh");
    give(cfg);
    give(cfg + "/dots");
    give(cfg + "/dots/ssh");
    root_file(secret, "rootsecret\n");
    fs::create_directories(rootssh);
    ASSERT_EQ(::chmod(rootssh.c_str(), 0700), 0);
    root_file(rootssh + "/k", "root private\n");
    root_file(rootssh + "/k.pub", "root public\n");
    root_file(rootssh + "/known_hosts", "root hosts\n");
    root_file(cfg + "/dots/k.real", "root real\n");
    root_file(cfg + "/k.real", "root lexical\n");
    bool linked_folder = false;
    for (const auto& [rel, _] : c.links) linked_folder |= rel == "ssh";
    if (!linked_folder) {
      fs::create_directories(cfg + "/ssh");
      give(cfg + "/ssh");
    }
    for (const auto& [rel, text] : c.links) {
      ASSERT_EQ(::symlink(text.c_str(), (cfg + "/" + rel).c_str()), 0) << rel;
      give(cfg + "/" + rel);
    }
    std::vector<std::pair<std::string, Owned>> before;
    for (const std::string& g : c.guarded) before.emplace_back(ReadFile(g), OwnerOf(g));

    Error err =
        c.known_hosts ? createKnownHostsFile(cfg + "/ssh/known_hosts") : generateAndWriteSSHKeys(cfg + "/ssh/k");
    if (err == nullptr) {
      ADD_FAILURE() << "root wrote through the user's link";
    } else {
      EXPECT_THAT(err->Text(), HasSubstr(cfg + c.refused + " is a symbolic link that user 65534 controls"));
    }
    for (size_t i = 0; i < c.guarded.size(); ++i) {
      SCOPED_TRACE(c.guarded[i]);
      EXPECT_EQ(ReadFile(c.guarded[i]), before[i].first);
      EXPECT_EQ(OwnerOf(c.guarded[i]), before[i].second);
    }
    for (const auto& [rel, _] : c.links) EXPECT_TRUE(OwnerOf(cfg + "/" + rel).link) << rel;
    size_t in_rootssh = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(rootssh)) ++in_rootssh;
    EXPECT_EQ(in_rootssh, 3u) << "root left a file in a folder the link named";
  }
}

// A key pair, and the known_hosts file, root makes afresh in the user's
// folder are the user's: the key folder made 0700, the private key 0600.
TEST(KeyPairTest, AsRootAFreshPairInTheUsersFolderIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string cfg = dir.Join("user");
  fs::create_directories(cfg);
  ASSERT_EQ(::chown(cfg.c_str(), kUser, kUser), 0);
  auto key = DefaultSSHKeyProvisioner().CreateSSHKeyPair(cfg);
  ASSERT_TRUE(key.ok()) << key.error()->Text();
  ASSERT_EQ(createKnownHostsFile(cfg + "/ssh/known_hosts"), nullptr);
  EXPECT_EQ(OwnerOf(cfg + "/ssh"), (Owned{kUser, 0700, false}));
  EXPECT_EQ(OwnerOf(*key), (Owned{kUser, 0600, false}));
  EXPECT_EQ(OwnerOf(*key + ".pub"), (Owned{kUser, 0644, false}));
  EXPECT_EQ(OwnerOf(cfg + "/ssh/known_hosts"), (Owned{kUser, 0600, false}));
  EXPECT_THAT(ReadFile(*key), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  // The user can use and replace what root made for them.
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    return generateAndWriteSSHKeys(*key) == nullptr && createKnownHostsFile(cfg + "/ssh/known_hosts") == nullptr;
  }));
}

// The owning user writing their own key files: links they keep (to a file
// beside, or a relative one inside a linked folder) stay links and the file
// they name really is the one replaced, its mode kept; a linked known_hosts
// stays a link and keeps its lines.
TEST(KeyPairTest, TheUsersOwnLinkedKeyFilesStayLinks) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string cfg = dir.Join("user");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;
    std::string real_private, real_public;  // under cfg, the files really written
  };
  const std::vector<Case> cases = {
      {"linked private key", {{"ssh/k", "../own/k"}}, "own/k", "ssh/k.pub"},
      {"linked public key", {{"ssh/k.pub", "../own/k.pub"}}, "ssh/k", "own/k.pub"},
      {"relative link in a linked folder",
       {{"ssh", "dots/ssh"}, {"dots/ssh/k", "../k.real"}},
       "dots/k.real",
       "dots/ssh/k.pub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg);
    fs::create_directories(cfg + "/own");
    fs::create_directories(cfg + "/dots/ssh");
    WriteFile(cfg + "/own/k", "old private\n");
    WriteFile(cfg + "/dots/k.real", "old private\n");
    WriteFile(cfg + "/own/k.pub", "old public\n");
    WriteFile(cfg + "/k.real", "lexical\n");
    for (const char* p : {"/own/k", "/dots/k.real"}) ASSERT_EQ(::chmod((cfg + p).c_str(), 0600), 0);
    bool linked_folder = false;
    for (const auto& [rel, _] : c.links) linked_folder |= rel == "ssh";
    if (!linked_folder) fs::create_directories(cfg + "/ssh");
    for (const auto& [rel, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), (cfg + "/" + rel).c_str()), 0) << rel;
    WriteFile(cfg + "/own/hosts", "127.0.0.1 ssh-ed25519 AAAA\n");
    ASSERT_EQ(::symlink((cfg + "/own/hosts").c_str(), (cfg + "/ssh/known_hosts").c_str()), 0);
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(cfg)) ::lchown(e.path().c_str(), 65534, 65534);
      ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
    }
    const bool wrote = testsupport::RunUnprivileged([&] {
      Error err = generateAndWriteSSHKeys(cfg + "/ssh/k");
      if (!err) err = createKnownHostsFile(cfg + "/ssh/known_hosts");
      if (err) std::fprintf(stderr, "%s\n", err->Text().c_str());
      return err == nullptr;
    });
    ASSERT_TRUE(wrote);
    for (const auto& [rel, _] : c.links) EXPECT_TRUE(OwnerOf(cfg + "/" + rel).link) << rel;
    EXPECT_THAT(ReadFile(cfg + "/" + c.real_private), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(Mode(cfg + "/" + c.real_private), 0600u);
    EXPECT_THAT(ReadFile(cfg + "/" + c.real_public), MatchesRegex("ssh-rsa [A-Za-z0-9+/]+=*\n"));
    EXPECT_EQ(ReadFile(cfg + "/k.real"), "lexical\n");
    EXPECT_TRUE(OwnerOf(cfg + "/ssh/known_hosts").link);
    EXPECT_EQ(ReadFile(cfg + "/own/hosts"), "127.0.0.1 ssh-ed25519 AAAA\n");
  }
}

TEST(KnownHostsFileTest, CreatedEmptyAndPrivateOrLeftAlone) {
  TempDir dir;
  const std::string path = dir.Join("a/b/known_hosts");
  ASSERT_EQ(createKnownHostsFile(path), nullptr);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.Join("a")), 0700u);
  WriteFile(path, "127.0.0.1 ssh-ed25519 AAAA\n");
  ASSERT_EQ(createKnownHostsFile(path), nullptr);
  EXPECT_EQ(ReadFile(path), "127.0.0.1 ssh-ed25519 AAAA\n");
}

class ProvisionTest : public ::testing::Test {
 protected:
  Error Provision(int port, target::HostKeyPolicy policy) {
    DefaultSSHKeyProvisioner p;
    p.promptHostKey = [this](const ssh::HostKeyPromptConfig&) -> Result<bool> {
      ++host_key_questions_;
      return false;
    };
    return p.ProvisionPublicKeyWithPassword(config_.path(), Hop(port, policy), prompter_.Fn(), kNewKey);
  }
  static constexpr const char* kNewKey = "  ssh-rsa AAAAB3NzaNEW\n";
  TempDir config_;
  TempDir home_;
  CountingPrompter prompter_;
  int host_key_questions_ = 0;
};

TEST_F(ProvisionTest, KeyboardInteractiveOnlyServerIsAnsweredWithOnePrompt) {
  SftpServer server("kbd-only", home_.path());
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(Provision(server.port(), target::HostKeyPolicy::AcceptNew), nullptr) << server.Log();
  EXPECT_EQ(prompter_.asked, 1);
  EXPECT_EQ(prompter_.question, "Enter password: ");
  EXPECT_THAT(server.Log(), HasSubstr("interactive accepted"));
  // No .ssh before: made private, holding only the new line.
  EXPECT_EQ(Mode(home_.Join(".ssh")), 0700u);
  EXPECT_EQ(ReadFile(home_.Join(".ssh/authorized_keys")), "ssh-rsa AAAAB3NzaNEW\n");
  EXPECT_EQ(Mode(home_.Join(".ssh/authorized_keys")), 0600u);
  // accept-new recorded the host in the file beside the generated keys.
  EXPECT_THAT(ReadFile(config_.Join("ssh/known_hosts")), HasSubstr("ssh-ed25519 "));
  EXPECT_EQ(Mode(config_.Join("ssh/known_hosts")), 0600u);
}

// The whole provisioning as root in a user's configuration folder: the pair
// made there is the user's, and its public line is what lands in the
// target's authorized_keys.
TEST_F(ProvisionTest, AsRootAPairMadeInTheUsersFolderIsTheUsersAndInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chown(config_.path().c_str(), kUser, kUser), 0);
  SftpServer server("kbd-only", home_.path());
  ASSERT_TRUE(server.ready());
  DefaultSSHKeyProvisioner p;
  auto key = p.CreateSSHKeyPair(config_.path());
  ASSERT_TRUE(key.ok()) << key.error()->Text();
  auto pub = p.ReadPublicKey(*key + ".pub");
  ASSERT_TRUE(pub.ok()) << pub.error()->Text();
  ASSERT_EQ(p.ProvisionPublicKeyWithPassword(config_.path(), Hop(server.port(), target::HostKeyPolicy::AcceptNew),
                                             prompter_.Fn(), *pub),
            nullptr)
      << server.Log();
  EXPECT_EQ(ReadFile(home_.Join(".ssh/authorized_keys")), *pub);
  EXPECT_EQ(OwnerOf(config_.Join("ssh")), (Owned{kUser, 0700, false}));
  EXPECT_EQ(OwnerOf(*key), (Owned{kUser, 0600, false}));
  EXPECT_EQ(OwnerOf(*key + ".pub"), (Owned{kUser, 0644, false}));
}

TEST_F(ProvisionTest, ExistingContentIsKeptWhenTheServerCannotRenameOverIt) {
  SftpServer server("password", home_.path());
  ASSERT_TRUE(server.ready());
  home_.Write(".ssh/authorized_keys", "ssh-ed25519 AAAA");
  ASSERT_EQ(Provision(server.port(), target::HostKeyPolicy::Ignore), nullptr) << server.Log();
  EXPECT_EQ(ReadFile(home_.Join(".ssh/authorized_keys")), "ssh-ed25519 AAAA\nssh-rsa AAAAB3NzaNEW\n");
  EXPECT_EQ(Mode(home_.Join(".ssh/authorized_keys")), 0600u);
  EXPECT_FALSE(fs::exists(home_.Join(".ssh/authorized_keys.bak")));
  EXPECT_FALSE(fs::exists(home_.Join(".ssh/authorized_keys.tmp")));
  EXPECT_EQ(host_key_questions_, 0);
}

TEST_F(ProvisionTest, RefusedFinalRenameRestoresTheOldFile) {
  SftpServer server("no-rename", home_.path());
  ASSERT_TRUE(server.ready());
  home_.Write(".ssh/authorized_keys", "ssh-ed25519 AAAA old\n");
  Error err = Provision(server.port(), target::HostKeyPolicy::Ignore);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Key(err), "cli.service.ssh.keys.CANNOT_APPEND_TO_AUTHORIZED_KEYS") << err->Text();
  EXPECT_EQ(ReadFile(home_.Join(".ssh/authorized_keys")), "ssh-ed25519 AAAA old\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.Join(".ssh"))) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("authorized_keys")) << server.Log();
}

TEST_F(ProvisionTest, UnreadableAuthorizedKeysIsLeftUntouched) {
  SftpServer server("password", home_.path());
  ASSERT_TRUE(server.ready());
  // A directory in its place cannot be read as a file.
  fs::create_directories(home_.Join(".ssh/authorized_keys/inner"));
  Error err = Provision(server.port(), target::HostKeyPolicy::Ignore);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Key(err), "cli.service.ssh.keys.CANNOT_APPEND_TO_AUTHORIZED_KEYS") << err->Text();
  EXPECT_TRUE(fs::is_directory(home_.Join(".ssh/authorized_keys/inner")));
  EXPECT_FALSE(fs::exists(home_.Join(".ssh/authorized_keys.tmp")));
}

TEST_F(ProvisionTest, StrictPolicyWithAFreshKnownHostsFileCannotConnect) {
  SftpServer server("password", home_.path());
  ASSERT_TRUE(server.ready());
  Error err = Provision(server.port(), target::HostKeyPolicy::Strict);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Key(err), "cli.service.ssh.keys.CONNECT_WITH_PASSWORD") << err->Text();
  EXPECT_EQ(MetaValue(err, "address"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(ReadFile(config_.Join("ssh/known_hosts")), "");
  EXPECT_FALSE(fs::exists(home_.Join(".ssh")));
}

TEST_F(ProvisionTest, AnIPv6LiteralIsDialledInBrackets) {
  SftpServer server("password", home_.path(), "::1");
  ASSERT_TRUE(server.ready());
  target::SSHHostConfig hop = Hop(server.port(), target::HostKeyPolicy::AcceptNew);
  hop.Host = "::1";
  DefaultSSHKeyProvisioner p;
  ASSERT_EQ(p.ProvisionPublicKeyWithPassword(config_.path(), hop, prompter_.Fn(), kNewKey), nullptr) << server.Log();
  EXPECT_EQ(ReadFile(home_.Join(".ssh/authorized_keys")), "ssh-rsa AAAAB3NzaNEW\n");
  // The host is recorded under the name OpenSSH uses for it.
  EXPECT_THAT(ReadFile(config_.Join("ssh/known_hosts")), HasSubstr("[::1]:" + std::to_string(server.port()) + " "));
}

TEST_F(ProvisionTest, APromptThatFailsIsReportedOnceAndNothingIsWritten) {
  SftpServer server("kbd-only", home_.path());
  ASSERT_TRUE(server.ready());
  int asked = 0;
  DefaultSSHKeyProvisioner p;
  Error err = p.ProvisionPublicKeyWithPassword(
      config_.path(), Hop(server.port(), target::HostKeyPolicy::Ignore),
      [&](const std::string&) -> Result<std::string> {
        ++asked;
        return errors::New("no terminal");
      },
      kNewKey);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Key(err), "cli.service.ssh.keys.CONNECT_WITH_PASSWORD");
  EXPECT_THAT(errors::TextOf(err), HasSubstr("no terminal"));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(home_.Join(".ssh")));
}

}  // namespace
}  // namespace lumetra::sshkeys
