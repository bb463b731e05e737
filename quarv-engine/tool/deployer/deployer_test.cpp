// The tool deployer on this host's file system and command runner, with a
// real package manager over a temporary core package and real tar archives.
#include "quarv-engine/tool/deployer/deployer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <filesystem>
#include <map>

#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::tool::deployer {
namespace {

using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;
namespace fs = std::filesystem;



mode_t Perm(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every entry below `root` with its kind, permission and content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    out[p] = std::to_string(Perm(p)) + (it->is_directory() ? " dir" : " " + testsupport::ReadFile(p));
  }
  return out;
}

// A real gzip tar archive holding the given files at its top level.
void MakeBundle(const std::string& archive, const std::map<std::string, std::string>& files) {
  testsupport::TempDir staging("bundle-staging");
  std::string names;
  for (const auto& [name, data] : files) {
    staging.Write(name, data);
    names += " '" + name + "'";
  }
  fs::create_directories(fs::path(archive).parent_path());
  ASSERT_EQ(std::system(("tar -czf '" + archive + "' -C '" + staging.path() + "'" + names).c_str()), 0);
}

// ---- archives written header by header ----

// One tar member: a ustar header and its data.
struct RawMember {
  std::string name;
  char type = '0';
  std::string data;
  int mode = 0644;
  bool signed_checksum = false;  // summed over signed chars, as old writers do
  std::string size_field;        // the octal size as written, when not the data's
};

std::string RawHeader(const RawMember& m) {
  std::string h(512, '\0');
  auto put = [&](size_t at, size_t len, const std::string& v) { h.replace(at, std::min(len, v.size()), v.substr(0, len)); };
  auto octal = [](int64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<long long>(v));
    return std::string(buf);
  };
  put(0, 100, m.name);
  put(100, 8, octal(m.mode, 8));
  put(108, 8, octal(0, 8));
  put(116, 8, octal(0, 8));
  put(124, 12, m.size_field.empty() ? octal(static_cast<int64_t>(m.data.size()), 12) : m.size_field);
  put(136, 12, octal(1700000000, 12));
  h[156] = m.type;
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  if (m.type == '3' || m.type == '4') {
    put(329, 8, octal(1, 8));
    put(337, 8, octal(3, 8));
  }
  int64_t sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += m.signed_checksum ? static_cast<int64_t>(static_cast<signed char>(c))
                             : static_cast<int64_t>(static_cast<unsigned char>(c));
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06llo", static_cast<long long>(sum));
  put(148, 8, std::string(buf, 6) + std::string("\0 ", 2));
  return h;
}

RawMember Member(std::string name, char type = '0', std::string data = "", int mode = 0644,
                 bool signed_checksum = false, std::string size_field = "") {
  RawMember m;
  m.name = std::move(name);
  m.type = type;
  m.data = std::move(data);
  m.mode = mode;
  m.signed_checksum = signed_checksum;
  m.size_field = std::move(size_field);
  return m;
}

// A gzip tar archive of the members, with its two end blocks.
void WriteRawBundle(const std::string& archive, const std::vector<RawMember>& members) {
  std::string tar;
  for (const auto& m : members) {
    tar += RawHeader(m);
    tar += m.data;
    tar.append((512 - m.data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  fs::create_directories(fs::path(archive).parent_path());
  gzFile gz = ::gzopen(archive.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(::gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  ASSERT_EQ(::gzclose(gz), Z_OK);
}

// A pax extended header member with the records given.
RawMember Pax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [k, v] : records) {
    const std::string body = " " + k + "=" + v + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    data += std::to_string(len) + body;
  }
  return Member("PaxHeaders/x", 'x', data);
}

// A file system that passes everything to the host's, except the operations
// a test makes fail.
class FaultyFS final : public conductor::TargetFilesystem {
 public:
  explicit FaultyFS(std::shared_ptr<conductor::TargetFilesystem> real) : real_(std::move(real)) {}
  Error CopyFromHost(const std::string& h, const std::string& t,
                     const std::vector<conductor::ReportProgressRequest>& r) override {
    return failCopy ? failCopy : real_->CopyFromHost(h, t, r);
  }
  Error CreateDirTree(const std::string& p, conductor::FileMode m) override {
    return failCreateDir ? failCreateDir : real_->CreateDirTree(p, m);
  }
  Error CreateEmptyFile(const std::string& p, conductor::FileMode m) override {
    return failMarker ? failMarker : real_->CreateEmptyFile(p, m);
  }
  Result<conductor::FileInfo> FileStat(const std::string& p) override { return real_->FileStat(p); }
  Error RemoveDirTree(const std::string& p) override {
    ++removes;
    return failRemove ? failRemove : real_->RemoveDirTree(p);
  }
  Error failCreateDir, failMarker, failRemove, failCopy;
  int removes = 0;

 private:
  std::shared_ptr<conductor::TargetFilesystem> real_;
};

// A runner that records the commands it is given and succeeds.
class RecordingRunner final : public conductor::CommandRunner {
 public:
  conductor::CommandOutput RunCommand(const std::string& line) override {
    commands.push_back(line);
    return {};
  }
  std::vector<std::string> commands;
};

// A runner whose every command fails, as an unpacker that cannot write.
class FailingRunner final : public conductor::CommandRunner {
 public:
  conductor::CommandOutput RunCommand(const std::string&) override {
    conductor::CommandOutput out;
    out.Err = errors::New("tar: write error");
    return out;
  }
};

class DeployerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.Mkdir("core/tools");
    MakeBundle(HostBundle(), {{"payload.txt", "payload v1"}, {"bin.sh", "#!/bin/sh\necho hi\n"}});
    root = tmp.Mkdir("deploy root 'q'");
  }
  std::string HostBundle(const std::string& name = "t-Linux-x86_64.tar.gz") const {
    return tmp / ("core/tools/t/1.2/" + name);
  }
  ToolDeploymentOptions Options(const std::string& arch = "x86_64", const std::string& os = "Linux",
                                const std::string& version = "1.2") {
    ToolDeploymentOptions o;
    o.Locality = "target";
    o.CommandRunner = local->CommandRunner();
    o.Filesystem = local->Filesystem();
    auto p = CreateToolDeploymentPaths(arch, os, "t", version, pm, root);
    EXPECT_TRUE(p.ok()) << errors::TextOf(p.error());
    if (p.ok()) o.Paths = *p;
    return o;
  }
  std::pair<ReconcileResult, Error> Reconcile(ToolDeploymentMode mode, const ToolDeploymentOptions& o) {
    return ReconcileTool("x86_64", "Linux", "t", "1.2", mode, o);
  }
  std::string ToolDir() const { return root + "/t/1.2"; }
  std::string Archive() const { return ToolDir() + "/t-Linux-x86_64.tar.gz"; }
  std::string Marker() const { return ToolDir() + "/.extracted"; }

  testsupport::TempDir tmp{"deployer"};
  std::string root;
  packages::PackageManager pm{tmp / "core", ""};
  std::shared_ptr<targetsession::TargetConnection> local = targetsession::NewLocalTargetConnection();
};

TEST_F(DeployerTest, DeploysOnceIntoTheToolDirectory) {
  auto o = Options();
  EXPECT_EQ(o.Paths.ToolDir, ToolDir());
  EXPECT_EQ(o.Paths.BundleTargetPath, Archive());
  EXPECT_EQ(o.Paths.BundleHostPath, HostBundle());
  EXPECT_EQ(GetToolPath("t", "1.2", "x86_64", "Linux", root, *local->Filesystem()), "");

  int64_t last_progress = -1;
  o.ProgressRequests.push_back({[&](int64_t sent, int64_t, auto) { last_progress = sent; }, {}});
  auto [result, err] = Reconcile(kToolDeployAuto, o);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
  EXPECT_EQ(last_progress, static_cast<int64_t>(fs::file_size(HostBundle())));
  EXPECT_EQ(testsupport::ReadFile(Archive()), testsupport::ReadFile(HostBundle()));
  EXPECT_EQ(testsupport::ReadFile(ToolDir() + "/payload.txt"), "payload v1");
  EXPECT_EQ(fs::file_size(Marker()), 0u);
  EXPECT_EQ(Perm(Marker()), 0644u);
  EXPECT_EQ(Perm(ToolDir()), 0700u);
  EXPECT_EQ(GetToolPath("t", "1.2", "x86_64", "Linux", root, *local->Filesystem()), Archive());
  // The other architecture's bundle is another file of the same directory.
  EXPECT_EQ(GetToolPath("t", "1.2", "aarch64", "Linux", root, *local->Filesystem()), "");

  const auto before = Snapshot(root);
  for (ToolDeploymentMode mode : {kToolDeployAuto, kToolDeployCheck, kToolDeployEnsure, 7}) {
    auto [again, again_err] = Reconcile(mode, o);
    EXPECT_EQ(again_err, nullptr) << mode;
    EXPECT_EQ(again, kReconcileNoAction) << mode;
  }
  EXPECT_EQ(Snapshot(root), before);
}

TEST_F(DeployerTest, CheckAndEnsureNeverChangeTheSide) {
  auto o = Options();
  tmp.Write("deploy root 'q'/t/1.2/t-Linux-x86_64.tar.gz", "half");  // archive without marker
  const auto before = Snapshot(root);
  auto [check, check_err] = Reconcile(kToolDeployCheck, o);
  EXPECT_EQ(check, kReconcileDeploy);
  EXPECT_EQ(check_err, nullptr);
  auto [ensure, ensure_err] = Reconcile(kToolDeployEnsure, o);
  EXPECT_EQ(ensure, kReconcileDeploy);
  EXPECT_EQ(CodeOf(ensure_err), "tool_integrations.common.TOOL_NOT_DEPLOYED");
  EXPECT_EQ(MetaOf(ensure_err, "tool"), "t");
  EXPECT_EQ(MetaOf(ensure_err, "deployPath"), ToolDir());
  EXPECT_EQ(MetaOf(ensure_err, "locality"), "target");
  EXPECT_EQ(Snapshot(root), before);
}

TEST_F(DeployerTest, IncompleteDeploymentsAreDeployedAgain) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"marker without archive", [&] { tmp.Write("deploy root 'q'/t/1.2/.extracted", ""); }},
      {"archive without marker", [&] { tmp.Write("deploy root 'q'/t/1.2/t-Linux-x86_64.tar.gz", "old"); }},
      {"empty archive and marker",
       [&] {
         tmp.Write("deploy root 'q'/t/1.2/t-Linux-x86_64.tar.gz", "");
         tmp.Write("deploy root 'q'/t/1.2/.extracted", "");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(ToolDir());
    c.prepare();
    auto o = Options();
    EXPECT_TRUE(GetToolPath("t", "1.2", "x86_64", "Linux", root, *local->Filesystem()).empty()) << c.name;
    auto [result, err] = Reconcile(kToolDeployAuto, o);
    EXPECT_EQ(err, nullptr) << c.name << ": " << errors::TextOf(err);
    EXPECT_EQ(result, kReconcileDeployed) << c.name;
    EXPECT_EQ(testsupport::ReadFile(Archive()), testsupport::ReadFile(HostBundle())) << c.name;
    EXPECT_TRUE(fs::exists(Marker())) << c.name;
  }
}

TEST_F(DeployerTest, ForcedDeploymentStartsFromNothing) {
  auto o = Options();
  auto [fresh, fresh_err] = Reconcile(kToolDeployAutoForce, o);
  EXPECT_EQ(fresh_err, nullptr);
  EXPECT_EQ(fresh, kReconcileDeployed);
  tmp.Write("deploy root 'q'/t/1.2/stray", "x");
  auto [again, again_err] = Reconcile(kToolDeployAutoForce, o);
  EXPECT_EQ(again_err, nullptr);
  EXPECT_EQ(again, kReconcileDeployed);
  EXPECT_FALSE(fs::exists(ToolDir() + "/stray"));
  EXPECT_TRUE(fs::exists(Marker()));
}

TEST_F(DeployerTest, ARebuiltHostBundleIsDeployedAgain) {
  auto o = Options();
  ASSERT_EQ(Reconcile(kToolDeployAuto, o).first, kReconcileDeployed);
  fs::remove(HostBundle());
  MakeBundle(HostBundle(), {{"payload.txt", "payload v2, rebuilt with more bytes"}});
  ASSERT_NE(fs::file_size(HostBundle()), fs::file_size(Archive()));
  const auto before = Snapshot(root);
  EXPECT_EQ(Reconcile(kToolDeployCheck, o).first, kReconcileDeploy);
  EXPECT_EQ(Snapshot(root), before);
  // Where only the side is known, presence is what counts.
  EXPECT_EQ(GetToolPath("t", "1.2", "x86_64", "Linux", root, *local->Filesystem()), Archive());
  auto [result, err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
  EXPECT_EQ(testsupport::ReadFile(ToolDir() + "/payload.txt"), "payload v2, rebuilt with more bytes");
  EXPECT_EQ(Reconcile(kToolDeployAuto, o).first, kReconcileNoAction);
}

// An unpacked file that no longer is what the bundle holds makes the tool
// undeployed, so that it is deployed again.
TEST_F(DeployerTest, DamagedUnpackedFilesAreDeployedAgain) {
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"file removed", [&] { fs::remove(ToolDir() + "/payload.txt"); }},
      {"file cut short", [&] { tmp.Write("deploy root 'q'/t/1.2/payload.txt", "pay"); }},
      {"file grown", [&] { tmp.Write("deploy root 'q'/t/1.2/bin.sh", "#!/bin/sh\necho hi\nexit 1\n"); }},
      {"file of the same size written again",
       [&] {
         tmp.Write("deploy root 'q'/t/1.2/payload.txt", "payload v9");
         // Unpacking gave it the archive's time; any write gives it another.
         fs::last_write_time(ToolDir() + "/payload.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
       }},
      {"file replaced by a folder",
       [&] {
         fs::remove(ToolDir() + "/payload.txt");
         fs::create_directories(ToolDir() + "/payload.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    fs::remove_all(ToolDir());
    ASSERT_EQ(Reconcile(kToolDeployAuto, o).first, kReconcileDeployed);
    ASSERT_EQ(Reconcile(kToolDeployCheck, o).first, kReconcileNoAction);
    c.damage();
    const auto before = Snapshot(root);
    EXPECT_EQ(Reconcile(kToolDeployCheck, o).first, kReconcileDeploy);
    EXPECT_EQ(Snapshot(root), before);
    auto [result, err] = Reconcile(kToolDeployAuto, o);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    EXPECT_EQ(result, kReconcileDeployed);
    EXPECT_EQ(testsupport::ReadFile(ToolDir() + "/payload.txt"), "payload v1");
    EXPECT_EQ(testsupport::ReadFile(ToolDir() + "/bin.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(Reconcile(kToolDeployAuto, o).first, kReconcileNoAction);
  }
  // Files the tool writes beside its own are no damage.
  tmp.Write("deploy root 'q'/t/1.2/tool-stderr.log", "written by the tool");
  EXPECT_EQ(Reconcile(kToolDeployCheck, Options()).first, kReconcileNoAction);
}

// The listing of a bundle: folders and regular files with their sizes and
// times, in archive order, through long names and extended headers.
TEST_F(DeployerTest, BundleListingReadsTheArchiveHeaders) {
  testsupport::TempDir staging("bundle-listing");
  const std::string long_name = std::string(120, 'n') + ".txt";
  staging.Write("top.txt", "12345");
  staging.Write("sub/deeper/" + long_name, std::string(70000, 'z'));
  ::symlink("top.txt", (staging / "link").c_str());
  fs::last_write_time(staging / "top.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const std::string archive = tmp / (std::string("listing-") + format + ".tar.gz");
    const int rc = std::system(("tar --format=" + std::string(format) + " -czf '" + archive + "' -C '" +
                                staging.path() + "' top.txt link sub")
                                   .c_str());
    ASSERT_EQ(rc, 0);
    auto entries = listBundleEntries(archive);
    ASSERT_TRUE(entries.ok()) << errors::TextOf(entries.error());
    std::map<std::string, BundleEntry> by_path;
    for (const auto& e : *entries) by_path[e.Path] = e;
    EXPECT_EQ(by_path.count("link"), 0u) << "links are left out";
    ASSERT_EQ(by_path.count("top.txt"), 1u);
    EXPECT_FALSE(by_path["top.txt"].IsDir);
    EXPECT_EQ(by_path["top.txt"].Size, 5);
    EXPECT_EQ(by_path["top.txt"].ModTime,
              std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(staging / "top.txt")).time_since_epoch())
                  .count());
    EXPECT_TRUE(by_path["sub"].IsDir);
    EXPECT_TRUE(by_path["sub/deeper"].IsDir);
    ASSERT_EQ(by_path.count("sub/deeper/" + long_name), 1u);
    EXPECT_EQ(by_path["sub/deeper/" + long_name].Size, 70000);
  }
  // Not a bundle: a plain file, a truncated archive, a missing file.
  tmp.Write("plain.tar.gz", std::string(2048, 'p'));
  EXPECT_FALSE(listBundleEntries(tmp / "plain.tar.gz").ok());
  const std::string whole = testsupport::ReadFile(HostBundle());
  tmp.Write("cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(listBundleEntries(tmp / "cut.tar.gz").ok());
  EXPECT_FALSE(listBundleEntries(tmp / "missing.tar.gz").ok());
}

TEST_F(DeployerTest, CorruptArchiveLeavesNothingBehind) {
  fs::remove(HostBundle());
  tmp.Write("core/tools/t/1.2/t-Linux-x86_64.tar.gz", "this is not a gzip tar archive");
  auto o = Options();
  auto [result, err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(result, kReconcileNoAction);
  // The check cannot read it, so it is not even copied.
  EXPECT_EQ(CodeOf(err), "engine.tool.deployer.UNREADABLE_BUNDLE");
  EXPECT_EQ(MetaOf(err, "toolName"), "t");
  EXPECT_EQ(MetaOf(err, "version"), "1.2");
  EXPECT_EQ(MetaOf(err, "srcPath"), HostBundle());
  EXPECT_FALSE(fs::exists(ToolDir()));
  EXPECT_TRUE(fs::exists(root));
}

TEST_F(DeployerTest, FailuresOfTheSide) {
  auto faulty = std::make_shared<FaultyFS>(local->Filesystem());
  auto o = Options();
  o.Filesystem = faulty;

  // A tool directory that cannot be removed before a forced deployment.
  tmp.Write("deploy root 'q'/t/1.2/keep", "x");
  faulty->failRemove = util::NewSysError("unlinkat", ToolDir(), EBUSY);
  auto [force, force_err] = Reconcile(kToolDeployAutoForce, o);
  EXPECT_EQ(force, kReconcileNoAction);
  EXPECT_EQ(CodeOf(force_err), "engine.tool.deployer.REMOVE_EXISTING_TOOL");
  EXPECT_EQ(MetaOf(force_err, "toolDir"), ToolDir());
  EXPECT_TRUE(fs::exists(ToolDir() + "/keep"));
  fs::remove_all(ToolDir());
  faulty->failRemove = nullptr;

  // A failed unpack whose clean-up fails as well.
  faulty->failRemove = util::NewSysError("unlinkat", ToolDir(), EBUSY);
  auto failing = std::make_shared<FailingRunner>();
  o.CommandRunner = failing;
  auto [both, both_err] = Reconcile(kToolDeployAuto, o);
  o.CommandRunner = local->CommandRunner();
  EXPECT_EQ(both, kReconcileNoAction);
  EXPECT_EQ(CodeOf(both_err), "engine.tool.deployer.REMOVE_FAILED_DEPLOYMENT");
  EXPECT_EQ(MetaOf(both_err, "toolDir"), ToolDir());
  EXPECT_EQ(MetaOf(both_err, "toolPath"), Archive());  // the failing step's key
  auto cause = message::IsMessage(both_err)->Unwrap();
  ASSERT_NE(cause, nullptr);
  ASSERT_EQ(cause->Causes().size(), 2u);
  EXPECT_EQ(util::ErrnoOf(cause->Causes()[0]), EBUSY);
  EXPECT_EQ(CodeOf(cause->Causes()[1]), "engine.tool.deployer.INFLATE_TOOL_BUNDLE");
  fs::remove_all(ToolDir());
  faulty->failRemove = nullptr;
  fs::remove(HostBundle());
  MakeBundle(HostBundle(), {{"payload.txt", "ok"}});

  // A marker that cannot be written undoes the deployment.
  faulty->failMarker = util::NewSysError("open", Marker(), ENOSPC);
  auto [marker, marker_err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(marker, kReconcileNoAction);
  EXPECT_EQ(CodeOf(marker_err), "engine.tool.deployer.WRITE_MARKER");
  EXPECT_EQ(MetaOf(marker_err, "markerPath"), Marker());
  EXPECT_FALSE(fs::exists(ToolDir()));
  faulty->failMarker = nullptr;

  // A directory that cannot be created: nothing to clean up.
  const int removes = faulty->removes;
  faulty->failCreateDir = util::NewSysError("mkdir", ToolDir(), EACCES);
  auto [denied, denied_err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(denied, kReconcileNoAction);
  EXPECT_EQ(CodeOf(denied_err), "engine.tool.deployer.CREATE_TOOL_DEPLOYMENT_DIR_PERMISSION_DENIED");
  EXPECT_EQ(MetaOf(denied_err, "toolDir"), ToolDir());
  faulty->failCreateDir = util::NewSysError("mkdir", ToolDir(), ENOSPC);
  EXPECT_EQ(CodeOf(Reconcile(kToolDeployAuto, o).second), "engine.tool.deployer.CREATE_TOOL_DEPLOYMENT_DIR");
  EXPECT_EQ(faulty->removes, removes);
  faulty->failCreateDir = nullptr;

  // A copy that fails: the directory goes.
  faulty->failCopy = util::NewSysError("write", Archive(), ENOSPC);
  auto [copy, copy_err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(copy, kReconcileNoAction);
  EXPECT_EQ(CodeOf(copy_err), "engine.tool.deployer.COPY_TOOL");
  EXPECT_EQ(MetaOf(copy_err, "srcPath"), o.Paths.BundleHostPath);
  EXPECT_EQ(MetaOf(copy_err, "toolPath"), Archive());
  EXPECT_FALSE(fs::exists(ToolDir()));
  faulty->failCopy = nullptr;

  // A host archive that vanished cannot be checked: nothing is created.
  o.Paths.BundleHostPath = tmp / "core/tools/t/1.2/gone.tar.gz";
  auto [gone, gone_err] = Reconcile(kToolDeployAuto, o);
  EXPECT_EQ(gone, kReconcileNoAction);
  EXPECT_EQ(CodeOf(gone_err), "engine.tool.deployer.UNREADABLE_BUNDLE");
  EXPECT_EQ(MetaOf(gone_err, "srcPath"), o.Paths.BundleHostPath);
  EXPECT_FALSE(fs::exists(ToolDir()));
}

TEST_F(DeployerTest, AndroidToolDirectoriesCanBeEntered) {
  MakeBundle(HostBundle("t-Android-aarch64.tar.gz"), {{"payload.txt", "android"}});
  auto o = Options("aarch64", "Android");
  auto [result, err] = ReconcileTool("aarch64", "Android", "t", "1.2", kToolDeployAuto, o);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
  EXPECT_EQ(Perm(ToolDir()), 0711u);
  EXPECT_EQ(Perm(Marker()), 0644u);
  EXPECT_EQ(GetToolPath("t", "1.2", "aarch64", "Android", root, *local->Filesystem()),
            ToolDir() + "/t-Android-aarch64.tar.gz");
}

// A bundle holding a FIFO, a device node or a file or folder with a set-ID
// bit is refused before anything reaches the side; links and plain files
// stay deployable. What is unpacked belongs to the side's user, whoever
// owned it in the archive.
TEST_F(DeployerTest, SpecialAndSetIDEntriesAreNeverUnpacked) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& staging)> make;  // false: cannot be made here
    const char* refused;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& d) { return ::mkfifo((d + "/entry").c_str(), 0644) == 0; }, "entry: FIFO"},
      {"set-user-ID file",
       [](const std::string& d) {
         testsupport::WriteFile(d + "/entry", "#!/bin/sh\n");
         return ::chmod((d + "/entry").c_str(), 04755) == 0;
       },
       "entry: set-ID bit"},
      {"set-group-ID folder",
       [](const std::string& d) { return ::mkdir((d + "/entry").c_str(), 0755) == 0 && ::chmod((d + "/entry").c_str(), 02755) == 0; },
       "entry: set-ID bit"},
      {"character device", [](const std::string& d) { return ::mknod((d + "/entry").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "entry: device node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir staging("bundle-special");
    staging.Write("payload.txt", "ok");
    if (!c.make(staging.path())) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be made here (" << std::strerror(errno) << ")\n";
      continue;
    }
    fs::remove(HostBundle());
    ASSERT_EQ(std::system(("tar -czf '" + HostBundle() + "' -C '" + staging.path() + "' payload.txt entry").c_str()), 0);
    std::vector<std::string> refused;
    ASSERT_TRUE(listBundleEntries(HostBundle(), &refused).ok());
    EXPECT_EQ(refused, std::vector<std::string>{c.refused});
    auto o = Options();
    auto runner = std::make_shared<RecordingRunner>();
    o.CommandRunner = runner;
    auto [result, err] = Reconcile(kToolDeployAuto, o);
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(CodeOf(err), "engine.tool.deployer.UNSAFE_BUNDLE_ENTRIES") << errors::TextOf(err);
    auto m = errors::As<message::MessageImpl>(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetMetadata().at("entries"), "\"" + std::string(c.refused) + "\"");
    EXPECT_TRUE(runner->commands.empty());
    EXPECT_FALSE(fs::exists(ToolDir()));
  }
  // Links and plain files are deployed.
  testsupport::TempDir staging("bundle-plain");
  staging.Write("payload.txt", "ok");
  ASSERT_EQ(::symlink("payload.txt", (staging / "link").c_str()), 0);
  fs::remove(HostBundle());
  ASSERT_EQ(std::system(("tar -czf '" + HostBundle() + "' -C '" + staging.path() + "' payload.txt link").c_str()), 0);
  std::vector<std::string> refused;
  ASSERT_TRUE(listBundleEntries(HostBundle(), &refused).ok());
  EXPECT_TRUE(refused.empty());
  auto [result, err] = Reconcile(kToolDeployAuto, Options());
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
}

// Bundles that GNU tar unpacks but a listing may misread: each is either
// read whole and its special entries refused, or refused as unreadable;
// nothing reaches the tool directory and no unpack command runs.
TEST_F(DeployerTest, BundlesTheCheckMisreadsAreRefusedWithNothingUnpacked) {
  struct Case {
    const char* name;
    std::vector<RawMember> members;
    const char* code;
    const char* entries;  // for UNSAFE_BUNDLE_ENTRIES
  };
  // Data of 600 bytes: two blocks, where an octal reading of "600" (384)
  // would take one and read the second as a header.
  const std::string six_hundred(600, 'd');
  const std::vector<Case> cases = {
      {"signed checksum",
       {Member("payload.txt", '0', "ok"), Member("caf\xc3\xa9", '6', "", 0644, true),
        Member("zero", '3', "", 0666, true)},
       "engine.tool.deployer.UNSAFE_BUNDLE_ENTRIES", "\"caf\xc3\xa9: FIFO\", \"zero: device node\""},
      {"pax size in decimal",
       {Pax({{"size", "600"}}), Member("big.bin", '0', six_hundred, 0644, false, "00000000000"),
        Member("suid", '0', "#!/bin/sh\n", 04755)},
       "engine.tool.deployer.UNSAFE_BUNDLE_ENTRIES", "\"suid: set-ID bit\""},
      {"GNU sparse member", {Member("holes", 'S', std::string(512, '\0')), Member("fifo", '6')},
       "engine.tool.deployer.UNREADABLE_BUNDLE", nullptr},
      {"unknown member kind", {Member("vol", 'V'), Member("fifo", '6')}, "engine.tool.deployer.UNREADABLE_BUNDLE",
       nullptr},
      {"more than the unpacked bound", {Member("huge", '0', "", 0644, false, "20000000000"), Member("fifo", '6')},
       "engine.tool.deployer.UNREADABLE_BUNDLE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(HostBundle());
    WriteRawBundle(HostBundle(), c.members);
    auto o = Options();
    auto runner = std::make_shared<RecordingRunner>();
    o.CommandRunner = runner;
    auto [result, err] = Reconcile(kToolDeployAuto, o);
    EXPECT_EQ(result, kReconcileNoAction);
    EXPECT_EQ(CodeOf(err), c.code) << errors::TextOf(err);
    if (c.entries != nullptr) {
      EXPECT_EQ(MetaOf(err, "entries"), c.entries);
    }
    EXPECT_EQ(MetaOf(err, "srcPath"), HostBundle());
    EXPECT_TRUE(runner->commands.empty());
    EXPECT_FALSE(fs::exists(ToolDir()));
  }
}

TEST_F(DeployerTest, UnpackCommands) {
  EXPECT_EQ(*unpackCommand("Linux", "/r/it's/t.tar.gz", "/r/it's"), "tar -zxof '/r/it'\\''s/t.tar.gz' -C '/r/it'\\''s'");
  EXPECT_EQ(*unpackCommand("Windows", "C:\\o'k\\t.tar.gz", "C:\\o'k"),
            "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command \"$bundle = 'C:\\o''k\\t.tar.gz'; "
            "Set-Location -LiteralPath ([System.IO.Path]::GetDirectoryName($bundle)); tar -zxf "
            "([System.IO.Path]::GetFileName($bundle)) -C 'C:\\o''k'\"");
  // PowerShell ends a literal at a typographic single quote as well.
  EXPECT_EQ(*unpackCommand("Windows", "C:\\o\xe2\x80\x99k\\t.tar.gz", "C:\\o\xe2\x80\x98k"),
            "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command "
            "\"$bundle = 'C:\\o\xe2\x80\x99\xe2\x80\x99k\\t.tar.gz'; "
            "Set-Location -LiteralPath ([System.IO.Path]::GetDirectoryName($bundle)); tar -zxf "
            "([System.IO.Path]::GetFileName($bundle)) -C 'C:\\o\xe2\x80\x98\xe2\x80\x98k'\"");
  for (const std::string bad : {"C:\\a\"b", "C:\\%TEMP%"}) {
    auto r = unpackCommand("Windows", bad + "\\t.tar.gz", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(errors::TextOf(r.error()).find("cannot be passed to PowerShell"), std::string::npos);
  }
  // Only the Windows command is limited.
  EXPECT_TRUE(unpackCommand("Linux", "/a\"b%/t.tar.gz", "/a\"b%").ok());
}

TEST_F(DeployerTest, WindowsSideGetsThePowerShellCommand) {
  MakeBundle(HostBundle("t-Windows-aarch64.tar.gz"), {{"payload.txt", "win"}});
  auto runner = std::make_shared<RecordingRunner>();
  auto o = Options("aarch64", "Windows");
  o.CommandRunner = runner;
  auto [result, err] = ReconcileTool("aarch64", "Windows", "t", "1.2", kToolDeployAuto, o);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(result, kReconcileDeployed);
  ASSERT_EQ(runner->commands.size(), 1u);
  EXPECT_EQ(runner->commands[0], *unpackCommand("Windows", o.Paths.BundleTargetPath, o.Paths.ToolDir));
  EXPECT_NE(runner->commands[0].find("deploy root ''q''"), std::string::npos);

  // A path PowerShell cannot take is refused before anything is created.
  fs::remove_all(root + "/t");
  auto bad = o;
  bad.Paths = getToolTargetPath("aarch64", "Windows", "t", "1.2", root + "/50%");
  bad.Paths.BundleHostPath = o.Paths.BundleHostPath;
  const auto before = Snapshot(root);
  auto [refused, refused_err] = ReconcileTool("aarch64", "Windows", "t", "1.2", kToolDeployAuto, bad);
  EXPECT_EQ(refused, kReconcileNoAction);
  EXPECT_NE(errors::TextOf(refused_err).find("cannot be passed to PowerShell"), std::string::npos);
  EXPECT_EQ(Snapshot(root), before);
  EXPECT_EQ(runner->commands.size(), 1u);
}

TEST_F(DeployerTest, NamesThatAreNotPlainAreRefused) {
  auto o = Options();
  ASSERT_EQ(Reconcile(kToolDeployAuto, o).first, kReconcileDeployed);
  tmp.Write("outside/keep", "x");
  const auto before_root = Snapshot(root);
  const auto before_tmp = Snapshot(tmp.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t", ".."}, {"t", "a/b"}, {"t", "."}, {"t", ""}, {"..", "1.2"}, {"a\\b", "1"}, {"t", std::string("1\0x", 3)}};
  for (const auto& [name, version] : cases) {
    for (ToolDeploymentMode mode : {kToolDeployAuto, kToolDeployAutoForce, kToolDeployCheck, kToolDeployEnsure}) {
      auto bad = o;
      bad.Paths = getToolTargetPath("x86_64", "Linux", name, version, root);
      auto [result, err] = ReconcileTool("x86_64", "Linux", name, version, mode, bad);
      EXPECT_EQ(result, kReconcileNoAction) << name << " " << version;
      EXPECT_EQ(errors::TextOf(err).rfind("invalid tool name or version: \"", 0), 0u) << errors::TextOf(err);
    }
    EXPECT_EQ(GetToolPath(name, version, "x86_64", "Linux", root, *local->Filesystem()), "");
    EXPECT_FALSE(CreateToolDeploymentPaths("x86_64", "Linux", name, version, pm, root).ok());
    EXPECT_FALSE(GetToolBundleFileInfo("x86_64", "Linux", name, version, pm).ok());
  }
  EXPECT_EQ(Snapshot(root), before_root);
  EXPECT_EQ(Snapshot(tmp.path()), before_tmp);
  EXPECT_EQ(errors::TextOf(checkToolNameAndVersion("t", "..")), "invalid tool name or version: \"..\"");
  EXPECT_EQ(checkToolNameAndVersion("quvex-agent", "1.26.0-rc.1"), nullptr);
}

TEST_F(DeployerTest, HostBundleLookups) {
  auto info = GetToolBundleFileInfo("x86_64", "Linux", "t", "1.2", pm);
  ASSERT_TRUE(info.ok()) << errors::TextOf(info.error());
  EXPECT_EQ(info->Size(), static_cast<int64_t>(fs::file_size(HostBundle())));
  EXPECT_EQ(info->Name(), "t-Linux-x86_64.tar.gz");
  auto missing = GetToolBundleFileInfo("aarch64", "Linux", "t", "1.2", pm);
  EXPECT_EQ(CodeOf(missing.error()), "engine.packages.LOAD_TOOL_BUNDLE");
  EXPECT_EQ(MetaOf(missing.error(), "toolName"), "t/1.2/t-Linux-aarch64.tar.gz");
  auto paths = CreateToolDeploymentPaths("aarch64", "Linux", "t", "1.2", pm, root);
  EXPECT_EQ(CodeOf(paths.error()), "engine.packages.LOAD_TOOL_BUNDLE");
  EXPECT_EQ(getToolDeployFileName("t", "Linux", "aarch64"), "t-Linux-aarch64.tar.gz");
  auto side = getToolTargetPath("x86_64", "Linux", "t", "1.2", "/r");
  EXPECT_EQ(side.ToolDir, "/r/t/1.2");
  EXPECT_EQ(side.BundleTargetPath, "/r/t/1.2/t-Linux-x86_64.tar.gz");
  EXPECT_EQ(side.BundleHostPath, "");
}

}  // namespace
}  // namespace lumetra::tool::deployer
