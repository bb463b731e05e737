// The run store in another user's home: what root makes there (under sudo
// with the user's HOME kept) is that user's, and root follows none of the
// links that user plants in it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/run/archive.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/seconduser.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::run {
namespace {

using testing::Helper;
using testing::PathExists;
using testing::ReadFile;

constexpr uid_t kUser = testsupport::kSecondUser;
constexpr gid_t kGroup = testsupport::kSecondGroup;

// A home of the second user beside a folder only root may enter, both in a
// folder everyone may search, and the sudo variables naming that user.
class RunStoreUserHome : public testsupport::SecondUserHomeTest {
 protected:
  RunStoreUserHome() : SecondUserHomeTest("run-user-home", 0700, true) {}

  void SetUp() override {
    SecondUserHomeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sudo_uid_.emplace("SUDO_UID", std::to_string(kUser));
    sudo_gid_.emplace("SUDO_GID", std::to_string(kGroup));
  }

  const std::string data_ = home_ + "/.local/share/quvexd";
  const std::string primary_ = data_ + "/runs";
  std::optional<testsupport::ScopedEnv> sudo_uid_;
  std::optional<testsupport::ScopedEnv> sudo_gid_;
};

// The second process makes a run, leases it, locks it and takes a render
// lock in the user's home; every folder and file it makes there is the
// user's, with the store's modes, and the user's own process then uses the
// store: makes a run, leases and locks both.
TEST_F(RunStoreUserHome, WhatRootMakesInTheStoreIsTheUsers) {
  UserMakes(home_ + "/.local");
  ASSERT_EQ(::chmod((home_ + "/.local").c_str(), 0751), 0);

  Helper create({"create", primary_, "tool/x/out.bin"});
  ASSERT_TRUE(create.WaitReady()) << create.Output();
  const std::string out = create.Output();
  ASSERT_EQ(out.rfind("run ", 0), 0u) << out;
  const std::string id = out.substr(4, out.find('\n') - 4);
  ASSERT_EQ(id.size(), 12u) << out;
  for (std::vector<std::string> args : {std::vector<std::string>{"lease", primary_, id},
                                        std::vector<std::string>{"lock", primary_, id, "exclusive"},
                                        std::vector<std::string>{"renderlock", primary_, id, "r1"}}) {
    Helper holder(args);
    ASSERT_TRUE(holder.WaitReady()) << args[0] << ": " << holder.Output();
  }

  const std::string run = primary_ + "/" + id;
  const std::string locks = data_ + "/locks/" + id;
  struct Want {
    std::string path;
    mode_t mode;  // 0: not checked
  };
  for (const Want& w : std::vector<Want>{{home_ + "/.local", 0751},
                                         {home_ + "/.local/share", 0},
                                         {data_, 0},
                                         {primary_, 0700},
                                         {run, 0700},
                                         {run + "/tool", 0700},
                                         {run + "/tool/x", 0700},
                                         {run + "/manifest.json", 0600},
                                         {run + "/metadata.json", 0600},
                                         {data_ + "/locks", 0700},
                                         {locks, 0700},
                                         {locks + "/" + kLeaseFileName, 0600},
                                         {locks + "/" + kLockFileName, 0600},
                                         {locks + "/render", 0700},
                                         {locks + "/render/r1", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_uid, kUser) << w.path;
    EXPECT_EQ(st.st_gid, kGroup) << w.path;
    if (w.mode != 0) {
      EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
  }

  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    auto c = RunCollection::NewRunCollectionWithSecondaryPaths(primary_, {});
    if (!c.ok()) return false;
    auto builder = (*c)->RunBuilder();
    if (!builder.ok()) return false;
    builder->AddComponent(cdf::ComponentType{"file", "1.0"}, "tool/y/out.bin");
    auto [mine, err] = (*c)->CreateRun(*builder, testing::FinishedMetadata("mine"));
    if (err) return false;
    for (const RunID& r : {RunID{id}, mine}) {
      auto lease = (*c)->LeaseRun(Context::Background(), r);
      auto lock = (*c)->LockRun(Context::Background(), r);
      if (!lease.ok() || !lock.ok()) return false;
      if (auto m = (*c)->readManifest(r); !m.ok()) return false;
    }
    return true;
  }));
}

// Links the user plants where root makes the store's folders and lock
// files: root refuses each and makes nothing where it points, nor gives
// anything there to the user.
TEST_F(RunStoreUserHome, RootFollowsNoLinkTheUserPlants) {
  const std::string id = "0123456789ab";
  struct Case {
    std::string name;
    std::string folder;  // made by the user first
    std::string link;
    std::string target;
    std::vector<std::string> helper;
  };
  const std::string locks = data_ + "/locks";
  const std::vector<Case> cases = {
      {"the store's folder", data_, primary_, vault_, {"create", primary_, "tool/x/out.bin"}},
      {"the data folder", home_ + "/.local/share", data_, vault_, {"create", primary_, "tool/x/out.bin"}},
      {"the run's lock folder", locks, locks + "/" + id, vault_, {"lease", primary_, id}},
      {"the lease file", locks + "/" + id, locks + "/" + id + "/" + kLeaseFileName, vault_ + "/secret",
       {"lease", primary_, id}},
      {"a dangling lease file", locks + "/" + id, locks + "/" + id + "/" + kLeaseFileName, vault_ + "/made",
       {"lease", primary_, id}},
      {"a dangling lock folder", locks, locks + "/" + id, vault_ + "/made", {"lease", primary_, id}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    std::filesystem::remove_all(home_ + "/.local", ec);
    // What an earlier case left there, where it failed.
    for (const auto& e : std::filesystem::directory_iterator(vault_)) {
      if (e.path().filename() != "secret") std::filesystem::remove_all(e.path(), ec);
    }
    UserMakes(k.folder);
    UserLinks(k.target, k.link);
    Helper helper(k.helper);
    EXPECT_FALSE(helper.WaitReady()) << helper.Output();
    helper.Kill();
    EXPECT_NE(helper.DrainOutput().find("error:"), std::string::npos) << helper.Output();
    ExpectSecretVaultUntouched();
    struct stat st {};
    ASSERT_EQ(::lstat(k.link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(PathExists(vault_ + "/made"));
  }
}

// A render's output, made as root in the temporary folder of a run in the
// user's store, is the user's once moved into place; a link the user
// plants on either side (the temporary folder, the render folder) is
// refused, and nothing of root's is moved or made where it points.
TEST_F(RunStoreUserHome, RenderOutputsRootMovesIntoTheUsersRunAreTheirs) {
  UserMakes(home_ + "/.local");
  auto c = RunCollection::NewRunCollectionWithSecondaryPaths(primary_, {});
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  auto builder = (*c)->RunBuilder();
  ASSERT_TRUE(builder.ok());
  auto [id, made] = (*c)->CreateRun(*builder, testing::FinishedMetadata("render"));
  ASSERT_EQ(made, nullptr) << errors::TextOf(made);
  auto fs = (*c)->NewRunRenderFS(id);
  ASSERT_TRUE(fs.ok());
  const Context bg = Context::Background();
  auto temp = fs->CreateTempRenderDir(bg, "r1");
  ASSERT_TRUE(temp.ok()) << errors::TextOf(temp.error());
  ASSERT_EQ(::mkdir((*temp + "/tables").c_str(), 0700), 0);
  testsupport::WriteFile(*temp + "/tables/t.parquet", "rows");
  testsupport::WriteFile(*temp + "/out.json", "{}");
  ASSERT_EQ(fs->MoveTempFile(bg, "r1", "out.json", "json/out.json"), nullptr);
  ASSERT_EQ(fs->MoveTempFile(bg, "r1", "tables", "tables"), nullptr);
  const std::string render = (*c)->GetRunPath(id) + "/render/r1";
  for (const std::string& p : {render + "/json", render + "/json/out.json", render + "/tables",
                               render + "/tables/t.parquet"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }

  struct Case {
    std::string name;
    std::string link;    // planted by the user
    std::string target;  // what it names
    std::string source;  // moved from the temporary folder
    std::string dest;    // to the render folder
  };
  const std::vector<Case> cases = {
      {"a temporary folder linked to root's", *temp + "/stolen", vault_, "stolen/secret", "mine"},
      {"a render folder linked to root's", render + "/linked", vault_, "given.json", "linked/given.json"},
      {"a relative link to root's", render + "/up", std::filesystem::relative(vault_, render).string(), "given.json",
       "up/given.json"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::WriteFile(*temp + "/given.json", "{}");
    UserLinks(k.target, k.link);
    Error err = fs->MoveTempFile(bg, "r1", k.source, k.dest);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errors::TextOf(err).find("is a symbolic link that user 65534 controls"), std::string::npos)
        << errors::TextOf(err);
    ExpectSecretVaultUntouched();
    struct stat st {};
    ASSERT_EQ(::lstat(k.link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A run root imports into the store in the user's home is the user's, every
// folder and file of it, and the user's own process then reads it.
TEST_F(RunStoreUserHome, ARunRootImportsIntoTheUsersStoreIsTheUsers) {
  auto elsewhere = testing::NewCollection(base_.Join("root-store/runs"));
  ASSERT_NE(elsewhere, nullptr);
  const RunID made = testing::MakeRun(*elsewhere, testing::FinishedMetadata("exported"), {"tool/x/out.bin"});
  testsupport::WriteFile(elsewhere->GetRunPath(made) + "/tool/x/out.bin", "recorded");
  ASSERT_EQ(elsewhere->ExportRun(Context::Background(), made, base_.Join("exports")), nullptr);

  auto store = testing::NewCollection(primary_);
  ASSERT_NE(store, nullptr);
  auto [imported, err] = store->ImportRun(base_.Join("exports/" + made.Value + ".zip"));
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  const std::string run = store->GetRunPath(imported);
  size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(run)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << e.path();
    EXPECT_EQ(st.st_gid, kGroup) << e.path();
    ++seen;
  }
  EXPECT_GE(seen, 4u);
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    auto c = RunCollection::NewRunCollectionWithSecondaryPaths(primary_, {});
    return c.ok() && (*c)->readManifest(imported).ok() && (*c)->readMetadata(imported).ok() &&
           ReadFile(run + "/tool/x/out.bin") == "recorded";
  }));
}

// A tree of root's that everyone may read, as /etc is: folders 0755, a
// file 0644.
void MakeOpenRootTree(const std::string& dir) {
  std::filesystem::create_directories(dir + "/sub");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/sub").c_str(), 0755), 0);
  testsupport::WriteFile(dir + "/sub/conf", "root's settings");
  ASSERT_EQ(::chmod((dir + "/sub/conf").c_str(), 0644), 0);
}

// Opens the store at `path` to others again when it is the user's folder
// (whatever link is on the way), never changing one of root's.
void OpenUsersStoreAgain(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == kUser) (void)::fchmod(fd, 0755);
  ::close(fd);
}

void ExpectOpenRootTreeUntouched(const std::string& dir) {
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {dir, 0755}, {dir + "/sub", 0755}, {dir + "/sub/conf", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// Where the user plants a link on the way to the run store, and what it
// names: the store itself, or the data folder's parent.
struct StoreLink {
  std::string name;
  std::string link;    // beside it the user keeps a real folder in the swapped cases
  std::string target;  // a tree of root's holding what the store's path then names
};

// At every daemon start the store is made private; a link the user planted
// at the store or above it, or swaps in while it happens, never lets root
// change a tree of its own: a 0755 tree stays 0755.
TEST_F(RunStoreUserHome, MakingTheStorePrivateFollowsNoLinkOfTheUser) {
  const std::string open = base_.Join("open");
  const std::vector<StoreLink> links = {
      {"the store linked", primary_, open + "/quvexd/runs"},
      {"the data folder's parent linked", home_ + "/.local/share", open},
  };
  for (const StoreLink& k : links) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(k.name + (swapped ? ", swapped in meanwhile" : ", planted before"));
      std::error_code ec;
      std::filesystem::remove_all(home_ + "/.local", ec);
      std::filesystem::remove_all(open, ec);
      MakeOpenRootTree(open + "/quvexd/runs");
      auto c = testing::NewCollection(primary_);
      ASSERT_NE(c, nullptr);
      if (!swapped) {
        UserMakes(std::filesystem::path(k.link).parent_path().string());
        UserLinks(k.target, k.link);
        Error err = c->MakePrivate();
        ASSERT_NE(err, nullptr);
        EXPECT_NE(errors::TextOf(err).find("is a symbolic link that user 65534 controls"), std::string::npos)
            << errors::TextOf(err);
      } else {
        // The user's own store, open to others as an old one is, and the
        // link beside it, exchanged again and again.
        UserMakes(primary_);
        ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::chmod(primary_.c_str(), 0755) == 0; }));
        UserLinks(k.target, k.link + ".swap");
        testsupport::LinkSwapper swapper(k.link, k.link + ".swap");
        ASSERT_TRUE(swapper.Swapped(1));
        for (int i = 0; i < 300; ++i) {
          (void)c->MakePrivate();
          // An open store again for the next round, under either name.
          OpenUsersStoreAgain(primary_);
          OpenUsersStoreAgain(k.link + ".swap" + primary_.substr(k.link.size()));
        }
        EXPECT_GT(swapper.Stop(), 1u);
      }
      ExpectOpenRootTreeUntouched(open + "/quvexd/runs");
      ExpectSecretVaultUntouched();
    }
  }
}

// The user's own store made private by root: the user's folders and files
// lose the rights of others, an entry of root's and a file with a second
// name elsewhere keep theirs.
TEST_F(RunStoreUserHome, MakingTheUsersStorePrivateChangesOnlyTheUsersEntries) {
  UserMakes(primary_ + "/0123456789ab");
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    const std::string f = primary_ + "/0123456789ab/metadata.json";
    FILE* out = std::fopen(f.c_str(), "w");
    if (!out) return false;
    std::fclose(out);
    return ::chmod(f.c_str(), 0644) == 0 && ::chmod((primary_ + "/0123456789ab").c_str(), 0755) == 0 &&
           ::chmod(primary_.c_str(), 0755) == 0;
  }));
  // What root left there, and a file of the user's with a second name in
  // another folder.
  testsupport::WriteFile(primary_ + "/roots", "root's");
  ASSERT_EQ(::chmod((primary_ + "/roots").c_str(), 0644), 0);
  const std::string other = base_.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  testsupport::WriteFile(other + "/shared", "shared");
  ASSERT_EQ(::chown((other + "/shared").c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod((other + "/shared").c_str(), 0644), 0);
  ASSERT_EQ(::link((other + "/shared").c_str(), (primary_ + "/0123456789ab/linked").c_str()), 0);

  auto c = testing::NewCollection(primary_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MakePrivate(), nullptr);
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {primary_, 0700},
           {primary_ + "/0123456789ab", 0700},
           {primary_ + "/0123456789ab/metadata.json", 0600},
           {primary_ + "/roots", 0644},
           {other + "/shared", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// A store the user linked to root's own store, planted before or swapped in
// meanwhile: deleting one of root's runs through it fails and leaves the
// run whole, and listing it is refused with the link's owner named.
TEST_F(RunStoreUserHome, DeletingAndListingGoThroughNoLinkOfTheUser) {
  const std::string roots = base_.Join("root-store/runs");
  auto root_store = testing::NewCollection(roots);
  ASSERT_NE(root_store, nullptr);
  const RunID rid = testing::MakeRun(*root_store, testing::FinishedMetadata("root's run"));
  const std::string root_run = root_store->GetRunPath(rid);
  auto expect_root_run_whole = [&] {
    EXPECT_TRUE(PathExists(root_run + "/metadata.json"));
    EXPECT_TRUE(PathExists(root_run + "/manifest.json"));
    auto ids = root_store->ListRuns(Context::Background());
    ASSERT_TRUE(ids.ok()) << errors::TextOf(ids.error());
    EXPECT_EQ(*ids, std::vector<RunID>{rid});
  };
  const Context bg = Context::Background();

  UserMakes(data_);
  UserLinks(roots, primary_);
  auto c = testing::NewCollection(primary_);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->DeleteRun(bg, rid), nullptr);
  expect_root_run_whole();
  auto listed = c->ListRuns(bg);
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(errors::TextOf(listed.error()).find("is a symbolic link that user 65534 controls"), std::string::npos)
      << errors::TextOf(listed.error());
  auto described = c->ListRunDescriptions(bg);
  EXPECT_FALSE(described.ok());
  EXPECT_FALSE(c->LoadRun(rid).ok());
  EXPECT_NE(c->CheckListable(), nullptr);

  ASSERT_EQ(::unlink(primary_.c_str()), 0);
  UserMakes(primary_);
  UserLinks(roots, primary_ + ".swap");
  testsupport::LinkSwapper swapper(primary_, primary_ + ".swap");
  ASSERT_TRUE(swapper.Swapped(1));
  for (int i = 0; i < 300; ++i) {
    EXPECT_NE(c->DeleteRun(bg, rid), nullptr);
    auto ids = c->ListRuns(bg);
    if (ids.ok()) {
      EXPECT_TRUE(ids->empty());
    }
  }
  EXPECT_GT(swapper.Stop(), 1u);
  expect_root_run_whole();
}

// A store the user linked to a path of root's is refused before anything is
// looked up through the link: every listing fails with the same refusal,
// naming the link's owner, whether what the link names is a folder, a file
// or nothing at all, so that the answer tells the user nothing about root's
// paths, and nothing is made where the link points.
TEST_F(RunStoreUserHome, ListingLooksUpNothingThroughALinkOfTheUser) {
  const std::string roots = base_.Join("root-store/runs");
  auto root_store = testing::NewCollection(roots);
  ASSERT_NE(root_store, nullptr);
  (void)testing::MakeRun(*root_store, testing::FinishedMetadata("root's run"));
  UserMakes(data_);
  auto c = testing::NewCollection(primary_);
  ASSERT_NE(c, nullptr);
  const Context bg = Context::Background();
  const std::vector<std::pair<std::string, std::function<Error()>>> listings = {
      {"ListRuns",
       [&] {
         auto r = c->ListRuns(bg);
         return r.ok() ? Error() : r.error();
       }},
      {"CheckListable", [&] { return c->CheckListable(); }},
      {"ListRunsMaybeInProgress",
       [&] {
         auto r = c->ListRunsMaybeInProgress(bg);
         return r.ok() ? Error() : r.error();
       }},
  };
  for (const auto& [listing, list] : listings) {
    SCOPED_TRACE(listing);
    std::optional<std::string> first;
    for (const std::string& target : {roots, vault_ + "/secret", vault_ + "/missing/runs"}) {
      SCOPED_TRACE("linked to " + target);
      ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::unlink(primary_.c_str()) == 0 || errno == ENOENT; }));
      UserLinks(target, primary_);
      const Error err = list();
      ASSERT_NE(err, nullptr);
      const std::string text = errors::TextOf(err);
      EXPECT_NE(text.find(primary_ + " is a symbolic link that user 65534 controls"), std::string::npos) << text;
      if (!first) first = text;
      EXPECT_EQ(text, *first);
      EXPECT_FALSE(PathExists(vault_ + "/missing"));
    }
  }
  ExpectSecretVaultUntouched();
  auto ids = root_store->ListRuns(bg);
  ASSERT_TRUE(ids.ok()) << errors::TextOf(ids.error());
  EXPECT_EQ(ids->size(), 1u);
}

// A run in the user's store whose metadata or manifest the user replaced by
// a link to a file of root's (here a valid metadata file of a root-only
// run): root reads nothing through it; the run is listed as unreadable,
// with the link's owner named, and nothing of root's file shows.
TEST_F(RunStoreUserHome, RunFilesLinkedToRootsFilesAreNotRead) {
  auto roots = testing::NewCollection(base_.Join("root-store/runs"));
  ASSERT_NE(roots, nullptr);
  const RunID secret = testing::MakeRun(*roots, testing::FinishedMetadata("root's secret run"));
  const std::string secret_run = roots->GetRunPath(secret);
  auto store = testing::NewCollection(primary_);
  ASSERT_NE(store, nullptr);
  for (const char* file : {cdf::kMetadataFileName, cdf::kManifestFileName}) {
    SCOPED_TRACE(file);
    std::error_code ec;
    std::filesystem::remove_all(home_ + "/.local", ec);
    UserMakes(home_ + "/.local");
    const RunID id = testing::MakeRun(*store, testing::FinishedMetadata("user's run"));
    const std::string target = secret_run + "/" + file;
    const std::string link = store->GetRunPath(id) + "/" + file;
    ASSERT_TRUE(testsupport::RunUnprivileged([&] {
      return ::unlink(link.c_str()) == 0 && ::symlink(target.c_str(), link.c_str()) == 0;
    }));
    auto listed = store->ListRunDescriptions(Context::Background());
    ASSERT_TRUE(listed.ok()) << errors::TextOf(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    const auto& run = listed->front();
    EXPECT_EQ(run.ID, id);
    EXPECT_TRUE(run.Unreadable);
    ASSERT_FALSE(run.Description.ok());
    const std::string text = errors::TextOf(run.Description.error());
    EXPECT_NE(text.find("is a symbolic link that user 65534 controls"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_FALSE(store->LoadRun(id).ok());
    auto maybe = store->ListRunsMaybeInProgress(Context::Background());
    ASSERT_TRUE(maybe.ok());
    EXPECT_TRUE(maybe->empty());
  }
}

// A component store of one folder.
class FolderStore final : public ComponentStore {
 public:
  explicit FolderStore(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> StoreComponent(std::string_view rel, const cdf::ComponentType&) override {
    return dir_ + "/" + std::string(rel);
  }

 private:
  std::string dir_;
};

// The run's user messages root writes in the user's run: a file it makes
// there is the user's, and a link the user planted at its name (to a file
// of root's, or naming nothing) is refused and nothing is made where it
// points.
TEST_F(RunStoreUserHome, UserMessagesRootWritesInTheUsersRunAreTheirs) {
  const std::string run = primary_ + "/0123456789ab";
  const std::string file = run + "/" + kUserMessagesPath;
  struct Case {
    std::string label;
    std::optional<std::string> link_to;  // none: nothing at the name
  };
  for (const Case& k : std::vector<Case>{
           {"a new file", std::nullopt}, {"a link to root's file", vault_ + "/secret"}, {"a dangling link", vault_ + "/made"}}) {
    SCOPED_TRACE(k.label);
    std::error_code ec;
    std::filesystem::remove_all(home_ + "/.local", ec);
    // The store has made the component's folder, as the user's.
    UserMakes(std::filesystem::path(file).parent_path().string());
    if (k.link_to) UserLinks(*k.link_to, file);
    ConcreteUserMessageWriter writer;
    FolderStore store(run);
    auto closer = writer.Open(store);
    if (!k.link_to) {
      ASSERT_TRUE(closer.ok()) << errors::TextOf(closer.error());
      writer.Write("info", "recorded");
      EXPECT_EQ((*closer)(), nullptr);
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(st.st_gid, kGroup);
      EXPECT_NE(ReadFile(file).find("recorded"), std::string::npos);
    } else {
      EXPECT_FALSE(closer.ok());
      writer.Write("info", "recorded");
    }
    ExpectSecretVaultUntouched();
  }
}

// A run folder of the user's that root exports: a folder of the run the
// user swaps for a link to root's folder after root listed it (here while
// a file named after it is rewritten, so the moment is certain) is not
// followed when its files are read; the archive fails and holds nothing
// of root's.
TEST_F(RunStoreUserHome, ExportingARunFollowsNoFolderTheUserSwapsForALink) {
  const std::string run = primary_ + "/0123456789ab";
  UserMakes(run + "/tool");
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::ofstream(run + "/tool/secret") << "user's";
    std::ofstream(run + "/zz.json") << "{}";
    return PathExists(run + "/tool/secret") && PathExists(run + "/zz.json");
  }));
  for (const std::string& swapped : {std::string("tool"), std::string()}) {
    SCOPED_TRACE(swapped.empty() ? "nothing swapped" : "swapped " + swapped);
    const std::string zip = home_ + "/out/run.zip";
    std::map<std::string, ContentRewrite> rewrites;
    rewrites["zz.json"] = [&](const std::string& content) -> Result<std::string> {
      if (!swapped.empty()) {
        const bool moved = testsupport::RunUnprivileged([&] {
          return ::rename((run + "/" + swapped).c_str(), (run + "/" + swapped + ".old").c_str()) == 0 &&
                 ::symlink(vault_.c_str(), (run + "/" + swapped).c_str()) == 0;
        });
        if (!moved) return errors::New("the user could not swap the folder");
      }
      return content;
    };
    Error err = zipDirectory(Context::Background(), run, zip, rewrites);
    if (swapped.empty()) {
      ASSERT_EQ(err, nullptr) << errors::TextOf(err);
      const std::string unpacked = base_.Join("unpacked");
      ASSERT_EQ(unzipFn(zip, unpacked), nullptr);
      EXPECT_EQ(ReadFile(unpacked + "/0123456789ab/tool/secret"), "user's");
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errors::TextOf(err).find("symbolic link"), std::string::npos) << errors::TextOf(err);
    EXPECT_FALSE(PathExists(zip));
    ExpectSecretVaultUntouched();
    ASSERT_TRUE(testsupport::RunUnprivileged([&] {
      return ::unlink((run + "/" + swapped).c_str()) == 0 &&
             ::rename((run + "/" + swapped + ".old").c_str(), (run + "/" + swapped).c_str()) == 0;
    }));
  }
}

// An archive root imports from the user's home is read as a file of the
// user's: one the user links (the file, or a folder on the way) to root's
// own archive, or a second name of it, is refused by every reader of the
// import, and nothing of root's run is unpacked.
TEST_F(RunStoreUserHome, ImportingReadsNoArchiveOfRootsThroughTheUsersLinks) {
  // Root's own run, exported into its private folder.
  const std::string root_run = vault_ + "/runs/0123456789ab";
  ASSERT_TRUE(std::filesystem::create_directories(root_run));
  testsupport::WriteFile(root_run + "/metadata.json", "{}");
  testsupport::WriteFile(root_run + "/manifest.json", "{}");
  ASSERT_EQ(zipDirectory(Context::Background(), root_run, vault_ + "/root.zip"), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(vault_ + "/runs", ec);

  struct Case {
    std::string name;
    std::string archive;  // the path root is asked to import
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link at the archive", home_ + "/run.zip", [&] { UserLinks(vault_ + "/root.zip", home_ + "/run.zip"); }},
      {"a link at a folder on the way", home_ + "/in/root.zip", [&] { UserLinks(vault_, home_ + "/in"); }},
      // Where hard links to others' files are not protected the user makes
      // this one; root stands in for them here.
      {"a second name of root's archive", home_ + "/hard.zip",
       [&] { ASSERT_EQ(::link((vault_ + "/root.zip").c_str(), (home_ + "/hard.zip").c_str()), 0); }},
  };
  const std::string dst = base_.Join("unpacked");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.plant();
    auto id = getRunIDFromZipFn(k.archive);
    EXPECT_FALSE(id.ok());
    auto size = estimatedUnzipSizeFn(k.archive);
    EXPECT_FALSE(size.ok());
    EXPECT_NE(checkArchiveEntriesApart(k.archive), nullptr);
    std::filesystem::remove_all(dst, ec);
    EXPECT_NE(unzipFn(k.archive, dst), nullptr);
    EXPECT_FALSE(PathExists(dst + "/0123456789ab"));
  }
  // The user's own archive is read.
  const std::string own = home_ + "/own.zip";
  std::filesystem::copy_file(vault_ + "/root.zip", own);
  ASSERT_EQ(::chown(own.c_str(), kUser, kGroup), 0);
  auto id = getRunIDFromZipFn(own);
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  EXPECT_EQ(*id, "0123456789ab");
  std::filesystem::remove_all(dst, ec);
  ASSERT_EQ(unzipFn(own, dst), nullptr);
  EXPECT_EQ(ReadFile(dst + "/0123456789ab/manifest.json"), "{}");
}

}  // namespace
}  // namespace lumetra::run
