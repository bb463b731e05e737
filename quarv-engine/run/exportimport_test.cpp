#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "quarv-engine/run/archive.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::MakeRun;
using testing::MetaOf;
using testing::NewCollection;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Runs a shell command, returning its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// Writes a zip archive with Python's zipfile: each entry "name" (a directory
// when it ends in "/") with the content "data of <name>".
void MakeZip(const std::string& path, const std::vector<std::string>& names) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (const auto& n : names) script += "z.writestr(" + std::string("'") + n + "', 'data of " + n + "')\n";
  script += "z.close()\n";
  std::string py = path + ".py";
  WriteFile(py, script);
  Shell("/usr/bin/python3 " + py + " " + path);
  fs::remove(py);
}

// Sets the declared uncompressed size of every entry (local and central
// headers) to `size`.
void PatchDeclaredSizes(const std::string& path, uint32_t size) {
  std::string py = path + ".py";
  WriteFile(py, R"(import sys, struct
data = bytearray(open(sys.argv[1], 'rb').read())
size = int(sys.argv[2])
i = 0
while True:
    i = data.find(b'PK\x03\x04', i)
    if i < 0: break
    struct.pack_into('<I', data, i + 22, size); i += 4
i = 0
while True:
    i = data.find(b'PK\x01\x02', i)
    if i < 0: break
    struct.pack_into('<I', data, i + 24, size); i += 4
open(sys.argv[1], 'wb').write(data)
)");
  Shell("/usr/bin/python3 " + py + " " + path + " " + std::to_string(size));
  fs::remove(py);
}

std::vector<std::string> Listing(const std::string& zip) {
  std::string out = Shell("unzip -Z1 " + zip);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    names.push_back(out.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return names;
}

// The Unix mode (type and permissions) of every entry of an archive, as
// libzip reads it from the central directory.
std::map<std::string, mode_t> EntryModes(const std::string& zip) {
  std::map<std::string, mode_t> out;
  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << zip << " " << code;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = static_cast<mode_t>(attributes >> 16);
  }
  zip_discard(za);
  return out;
}

// Nothing but the listed names in a directory.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = NewCollection(dir_.path() + "/a/runs");
    b_ = NewCollection(dir_.path() + "/b/runs");
    id_ = MakeRun(*a_, testing::FinishedMetadata(), {"tool/x/render/kept.txt", "tool/x/out.bin"});
    std::string run = a_->GetRunPath(id_);
    WriteFile(run + "/tool/x/render/kept.txt", "deep render file");
    WriteFile(run + "/tool/x/out.bin", std::string(100000, 'z'));
    WriteFile(run + "/render/r1/table.parquet", "render output");
  }

  TempDir dir_;
  std::shared_ptr<RunCollection> a_, b_;
  RunID id_;
  const Context bg_ = Context::Background();
};

TEST_F(ExportImportTest, ExportLayout) {
  std::string out = dir_.path() + "/exports/new";  // missing: created
  ASSERT_EQ(a_->ExportRun(bg_, id_, out), nullptr);
  auto names = Listing(out + "/" + id_.Value + ".zip");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], id_.Value + "/");
  for (const auto& n : names) EXPECT_NE(n.rfind(id_.Value + "/render", 0), 0u) << n;
  EXPECT_NE(std::find(names.begin(), names.end(), id_.Value + "/tool/x/render/kept.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), id_.Value + "/metadata.json"), names.end());
  // Directory entries come before their content, names in order.
  auto dir_pos = std::find(names.begin(), names.end(), id_.Value + "/tool/");
  auto file_pos = std::find(names.begin(), names.end(), id_.Value + "/tool/x/out.bin");
  EXPECT_LT(dir_pos, file_pos);
  EXPECT_EQ(Shell("unzip -p " + out + "/" + id_.Value + ".zip " + id_.Value + "/tool/x/out.bin"), std::string(100000, 'z'));

  EXPECT_EQ(CodeOf(a_->ExportRun(bg_, RunID{"0123456789ab"}, out)), "engine.run.DOES_NOT_EXIST");
}

// A run holds the workload's environment: a new archive is 0600 and the
// folders made for it 0700 whatever the umask of the process writing it,
// an existing folder keeps its mode, and another user opens neither.
TEST_F(ExportImportTest, ANewArchiveAndTheFoldersMadeForItAreTheOwnersAlone) {
  struct Case {
    mode_t umask;
    bool folder_exists;
  };
  const std::vector<Case> cases = {{022, false}, {077, false}, {0, false}, {022, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.folder_exists ? ", existing folder" : ", new folders"));
    const std::string top = dir_.path() + "/exports-" + std::to_string(c.umask) + (c.folder_exists ? "-kept" : "");
    const std::string out = top + "/deeper";
    if (c.folder_exists) {
      fs::create_directories(out);
      ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(out.c_str(), 0755), 0);
    }
    const mode_t old = ::umask(c.umask);
    Error err = a_->ExportRun(bg_, id_, out);
    ::umask(old);
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
    const std::string zip = out + "/" + id_.Value + ".zip";
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    for (const std::string& d : {top, out}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 07777, c.folder_exists ? 0755u : 0700u) << d << " " << std::oct << (st.st_mode & 07777);
    }
  }
  // Another user, with every folder on the way open to them, still reads
  // nothing of the archive (a 0644 file beside it shows that they could).
  if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root to switch users";
  const std::string out = dir_.path() + "/exports-0-kept/deeper";
  for (const std::string& d : {dir_.path(), dir_.path() + "/exports-0-kept", out}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  }
  WriteFile(out + "/open.txt", "readable by all");
  ASSERT_EQ(::chmod((out + "/open.txt").c_str(), 0644), 0);
  if (!testsupport::RunUnprivileged([&] { return ::access((out + "/open.txt").c_str(), R_OK) == 0; })) {
    GTEST_SKIP() << "another user cannot reach the temporary folder at all";
  }
  const std::string zip = out + "/" + id_.Value + ".zip";
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
  }));
}

// Entries carry their item's own mode, never write for group or others,
// whatever the umask or the item's bits.
TEST_F(ExportImportTest, ExportedEntriesKeepTheirOwnModesWithoutWriteForOthers) {
  const std::string run = a_->GetRunPath(id_);
  WriteFile(run + "/tool/x/private.key", "private");
  WriteFile(run + "/tool/x/run.sh", "#!/bin/sh\n");
  struct Case {
    std::string rel;  // below the run; "" is the run folder itself
    mode_t on_disk;
    mode_t stored;
  };
  const std::vector<Case> cases = {
      {"", 0777, S_IFDIR | 0755},
      {"tool/", 0777, S_IFDIR | 0755},
      {"tool/x/", 0700, S_IFDIR | 0700},
      {"metadata.json", 0666, S_IFREG | 0644},
      {"tool/x/out.bin", 0644, S_IFREG | 0644},
      {"tool/x/private.key", 0600, S_IFREG | 0600},
      {"tool/x/run.sh", 0777, S_IFREG | 0755},
  };
  for (const auto& c : cases) ASSERT_EQ(::chmod((run + "/" + c.rel).c_str(), c.on_disk), 0) << c.rel;
  const std::string out = dir_.path() + "/out";
  ASSERT_EQ(a_->ExportRun(bg_, id_, out), nullptr);
  auto modes = EntryModes(out + "/" + id_.Value + ".zip");
  for (const auto& c : cases) {
    const std::string name = id_.Value + "/" + c.rel;
    ASSERT_TRUE(modes.count(name)) << name;
    EXPECT_EQ(modes[name], c.stored) << name << " stored as " << std::oct << modes[name];
  }
  // No entry at all is writable by group or others.
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode & 022, 0u) << name;
  ::chmod((run + "/tool/x").c_str(), 0755);
}

// A value is masked where it stands as an argument of a command line,
// whole between separators, quotes or the "=" of NAME=value; the same
// bytes inside another word stay.
TEST(MaskCommandLineValues, MasksWholeArgumentsOnly) {
  const std::string M = kRedactedEnvValue;
  struct Case {
    std::vector<std::string> values;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {{"tok-1"}, "quvex recipe run x --env TOKEN=tok-1", "quvex recipe run x --env TOKEN=" + M},
      {{"tok-1"}, "quvex recipe run x --env=TOKEN=tok-1 --fast", "quvex recipe run x --env=TOKEN=" + M + " --fast"},
      {{"tok-1"}, "app 'tok-1' \"tok-1\"\ttok-1", "app '" + M + "' \"" + M + "\"\t" + M},
      {{"true"}, "app --supports_stop=true --truetype true", "app --supports_stop=" + M + " --truetype " + M},
      {{"1"}, "sleep 10 1", "sleep 10 " + M},
      {{"a b"}, "env X=a b c", "env X=" + M + " c"},  // a value with a space
      {{"ab", "abcd"}, "x --k=abcd --j=ab", "x --k=" + M + " --j=" + M},
      {{"tok"}, "mytok tok2 tok", "mytok tok2 " + M},
      {{}, "nothing to do", "nothing to do"},
      {{"x"}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCommandLineValues(c.in, c.values), c.want) << c.in;
}

// A masked export (a support package's) masks the environment's values
// where the run stores them: the environment map of metadata.json and the
// command lines of the process list. Every other byte stays: a value that
// is also a JSON word ("true") or a word of another file leaves them valid
// and whole, and the packaged run imports and lists.
TEST_F(ExportImportTest, MaskedExportMasksValuesWhereTheRunStoresThemAndKeepsEveryFileValid) {
  auto md = testing::FinishedMetadata("with-env");
  const std::string token = "env-marker-6612";
  md.Env = std::map<std::string, std::string>{{"TOKEN", token}, {"MK8FLAGX", "true"}, {"SHORT", "on"}};
  md.SupportsStop = true;
  md.Cmdline = "./app --level 3";
  const RunID id = MakeRun(*a_, md);
  const std::string run = a_->GetRunPath(id);
  const std::string log = "{\"level\":\"info\",\"ok\":true,\"msg\":\"turned on\"}\n";
  WriteFile(run + "/log.json", log);
  WriteFile(run + "/" + kProcessListPath,
            R"({"processes":[{"pid":7,"name":"quvex","username":"me","command_line":"quvex recipe run x --env TOKEN=)" +
                token + R"( --env MK8FLAGX=true"},{"pid":8,"name":"app","username":"me","command_line":"./app --level 3"}]})");
  std::string big(65536 - 5, '\x01');
  big += "true" + std::string(2000, '\0') + "on";
  WriteFile(run + "/tool/x/data.bin", big);

  ASSERT_EQ(a_->ExportRun(bg_, id, dir_.path() + "/masked", /*mask_env=*/true), nullptr);
  const std::string zip = dir_.path() + "/masked/" + id.Value + ".zip";
  auto member = [&](const std::string& f) { return Shell("unzip -p " + zip + " " + id.Value + "/" + f); };
  EXPECT_EQ(Shell("unzip -p " + zip).find("env-marker-"), std::string::npos);
  auto masked_md = nlohmann::ordered_json::parse(member("metadata.json"));
  EXPECT_EQ(masked_md["run.workload.env"], (nlohmann::ordered_json{{"MK8FLAGX", kRedactedEnvValue},
                                                                   {"SHORT", kRedactedEnvValue},
                                                                   {"TOKEN", kRedactedEnvValue}}));
  EXPECT_EQ(masked_md["run.supports_stop"], true);
  EXPECT_EQ(masked_md["run.workload.cmdline"], "./app --level 3");
  auto procs = nlohmann::json::parse(member(kProcessListPath));
  EXPECT_EQ(procs["processes"][0]["command_line"],
            std::string("quvex recipe run x --env TOKEN=") + kRedactedEnvValue + " --env MK8FLAGX=" + kRedactedEnvValue);
  EXPECT_EQ(procs["processes"][1]["command_line"], "./app --level 3");
  EXPECT_EQ(procs["processes"][0]["pid"], 7);
  EXPECT_EQ(member("log.json"), log);
  EXPECT_TRUE(member("tool/x/data.bin") == big) << "data.bin was changed";

  // The packaged run is a run: it imports and lists.
  auto [imported, err] = b_->ImportRun(zip);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  auto listed = b_->ListRunDescriptions(bg_);
  ASSERT_TRUE(listed.ok()) << errors::TextOf(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].Unreadable);
  ASSERT_TRUE((*listed)[0].Description.ok()) << errors::TextOf((*listed)[0].Description.error());
  EXPECT_EQ((*listed)[0].ID.Value, imported.Value);
  // A process list that cannot be masked is not packaged at all.
  WriteFile(run + "/" + kProcessListPath, "{\"processes\":[" + token);
  EXPECT_NE(a_->ExportRun(bg_, id, dir_.path() + "/broken", true), nullptr);
  EXPECT_FALSE(PathExists(dir_.path() + "/broken/" + id.Value + ".zip"));
  // The run itself is not changed.
  EXPECT_EQ(ReadFile(run + "/tool/x/data.bin"), big);
}

// Masked exports (support packages) store metadata.json with the
// environment's values masked and every other key as it was; a plain export
// and the run itself keep the values.
TEST_F(ExportImportTest, MaskedExportHidesOnlyTheEnvironmentValues) {
  auto md = testing::FinishedMetadata("with-env");
  md.Env = std::map<std::string, std::string>{{"API_TOKEN", "tok-marker-3391"}, {"MODE", "fast-marker-3391"}};
  md.Cmdline = "./app --level 3";
  const RunID id = MakeRun(*a_, md);
  const std::string run = a_->GetRunPath(id);
  const std::string original = ReadFile(run + "/metadata.json");
  ASSERT_NE(original.find("tok-marker-3391"), std::string::npos);

  ASSERT_EQ(a_->ExportRun(bg_, id, dir_.path() + "/plain"), nullptr);
  EXPECT_EQ(Shell("unzip -p " + dir_.path() + "/plain/" + id.Value + ".zip " + id.Value + "/metadata.json"), original);

  ASSERT_EQ(a_->ExportRun(bg_, id, dir_.path() + "/masked", /*mask_env=*/true), nullptr);
  const std::string zip = dir_.path() + "/masked/" + id.Value + ".zip";
  const std::string masked = Shell("unzip -p " + zip + " " + id.Value + "/metadata.json");
  EXPECT_EQ(masked.find("marker-3391"), std::string::npos) << masked;
  auto want = nlohmann::ordered_json::parse(original);
  want["run.workload.env"] = {{"API_TOKEN", kRedactedEnvValue}, {"MODE", kRedactedEnvValue}};
  EXPECT_EQ(nlohmann::ordered_json::parse(masked), want);
  EXPECT_EQ(EntryModes(zip)[id.Value + "/metadata.json"] & 0777, 0600u);
  EXPECT_EQ(ReadFile(run + "/metadata.json"), original);

  // A run without an environment goes in unchanged; metadata that is no
  // JSON object is not packaged at all.
  ASSERT_EQ(a_->ExportRun(bg_, id_, dir_.path() + "/masked", true), nullptr);
  EXPECT_EQ(Shell("unzip -p " + dir_.path() + "/masked/" + id_.Value + ".zip " + id_.Value + "/metadata.json"),
            ReadFile(a_->GetRunPath(id_) + "/metadata.json"));
  WriteFile(run + "/metadata.json", "[\"tok-marker-3391\"]");
  EXPECT_NE(a_->ExportRun(bg_, id, dir_.path() + "/broken", true), nullptr);
  EXPECT_FALSE(PathExists(dir_.path() + "/broken/" + id.Value + ".zip"));
}

TEST_F(ExportImportTest, ExportSkipsLinksAndSpecialFiles) {
  std::string run = a_->GetRunPath(id_);
  WriteFile(dir_.path() + "/secret.txt", "secret");
  fs::create_symlink(dir_.path() + "/secret.txt", run + "/link.txt");
  ASSERT_EQ(::mkfifo((run + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(a_->ExportRun(bg_, id_, dir_.path() + "/out"), nullptr);
  for (const auto& n : Listing(dir_.path() + "/out/" + id_.Value + ".zip")) {
    EXPECT_EQ(n.find("link.txt"), std::string::npos);
    EXPECT_EQ(n.find("fifo"), std::string::npos);
  }
}

TEST_F(ExportImportTest, CancelledExportLeavesTheOldArchive) {
  std::string out = dir_.path() + "/out";
  WriteFile(out + "/" + id_.Value + ".zip", "an older archive");
  // Enough data that the export is still running when the cancel arrives
  // (when it is not, the export also stops at once with the same result).
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < 8; ++i) WriteFile(a_->GetRunPath(id_) + "/tool/x/big" + std::to_string(i), big);
  auto [ctx, cancel] = Context::WithCancel(bg_);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Error err = a_->ExportRun(ctx, id_, out);
  canceller.join();
  // Cancelled while writing: the context's error. On a loaded machine the
  // cancel can come before the run's shared lock was taken, which the lock
  // reports as engine.run.BUSY; the archive rules below hold either way.
  EXPECT_TRUE(errors::Is(err, errors::Canceled()) || CodeOf(err) == "engine.run.BUSY") << errors::TextOf(err);
  EXPECT_EQ(ReadFile(out + "/" + id_.Value + ".zip"), "an older archive");
  EXPECT_EQ(Entries(out), std::vector<std::string>{id_.Value + ".zip"});
  // Writers of the run are not blocked after the export ended.
  auto lock = a_->LockRun(bg_, id_);
  EXPECT_TRUE(lock.ok());
}

// The archive is a file of the user's at the path they name: a link there
// is written through and stays, an existing archive keeps its mode, and
// what cannot be an archive is refused and left as it is.
TEST_F(ExportImportTest, ExportWritesThroughALinkAndKeepsAnExistingArchivesMode) {
  const std::string out = dir_.path() + "/out";
  const std::string zip = out + "/" + id_.Value + ".zip";
  const std::string real = dir_.path() + "/dotfiles/exports/run.zip";
  WriteFile(real, "an older archive");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_directories(out);
  fs::create_symlink("../dotfiles/exports/run.zip", zip);
  ASSERT_EQ(a_->ExportRun(bg_, id_, out), nullptr);
  EXPECT_TRUE(fs::is_symlink(zip));
  EXPECT_EQ(fs::read_symlink(zip), "../dotfiles/exports/run.zip");
  auto names = Listing(real);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], id_.Value + "/");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir_.path() + "/dotfiles/exports"), std::vector<std::string>{"run.zip"});
  EXPECT_EQ(Entries(out), std::vector<std::string>{id_.Value + ".zip"});

  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> refused = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(dir_.path() + "/nowhere.zip", p); }},
      {"read-only file",
       [](const std::string& p) {
         WriteFile(p, "kept");
         ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out);
    fs::create_directories(out);
    c.make(zip);
    Error err = a_->ExportRun(bg_, id_, out);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(CodeOf(err) == "engine.run.CREATE_ZIP_FILE" || CodeOf(err) == "engine.run.CREATE_ZIP_DIRECTORY")
        << errors::TextOf(err);
    EXPECT_EQ(Entries(out), std::vector<std::string>{id_.Value + ".zip"});
    if (c.what == "read-only file") {
      EXPECT_EQ(ReadFile(zip), "kept");
    }
    ::chmod(zip.c_str(), 0644);
  }
}

// What a killed export or import left under the shared temporary names goes
// with the next one; a live writer's stays.
TEST_F(ExportImportTest, AKilledExportsAndImportsTemporariesGoWithTheNext) {
  const std::string out = dir_.path() + "/out";
  fs::create_directories(out);
  const std::string zip_name = id_.Value + ".zip";
  const std::string import_base = "quvex-run-import";
  const std::string store = b_->PrimaryPath();
  fs::create_directories(store);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [dir, base] : {std::pair{out, zip_name}, std::pair{store, import_base}}) {
      util::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      std::string name;
      if (!folder || util::MakeTempDirAt(folder.get(), base, 0700, &name) != 0) ::_exit(1);
      std::ofstream(dir + "/" + name + "/half") << "PK";
    }
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string live = util::TempNameFor(zip_name, static_cast<long>(::getppid()), 1);
  fs::create_directory(out + "/" + live);
  ASSERT_EQ(Entries(out).size(), 2u);

  ASSERT_EQ(a_->ExportRun(bg_, id_, out), nullptr);
  EXPECT_EQ(Entries(out), (std::vector<std::string>{live, zip_name}));
  const size_t before = Entries(store).size();
  auto [imported, err] = b_->ImportRun(out + "/" + zip_name);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  for (const auto& n : Entries(store)) {
    EXPECT_EQ(util::TempNameWriter(n, import_base), 0) << n;
  }
  EXPECT_EQ(Entries(store).size(), before);  // the dead writer's folder went, the run came
  EXPECT_TRUE(fs::exists(store + "/" + imported.Value + "/metadata.json"));
}

TEST_F(ExportImportTest, ImportRoundTripAndFreshIDs) {
  std::string out = dir_.path() + "/out";
  ASSERT_EQ(a_->ExportRun(bg_, id_, out), nullptr);
  std::string zip = out + "/" + id_.Value + ".zip";
  auto [first, err] = b_->ImportRun(zip);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(first, id_);
  std::string src = a_->GetRunPath(id_), dst = b_->GetRunPath(first);
  for (const char* f : {"manifest.json", "tool/x/out.bin", "tool/x/render/kept.txt"}) {
    EXPECT_EQ(ReadFile(dst + "/" + f), ReadFile(src + "/" + f)) << f;
  }
  EXPECT_FALSE(PathExists(dst + "/render"));
  struct stat st {};
  ASSERT_EQ(::stat((dst + "/tool/x/out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dst + "/tool/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto [second, err2] = b_->ImportRun(zip);
  ASSERT_EQ(err2, nullptr) << errors::TextOf(err2);
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::regex_match(second.Value, std::regex("[0-9a-f]{12}")));
  std::string dst2 = b_->GetRunPath(second);
  EXPECT_EQ(ReadFile(dst2 + "/metadata.json"), ReadFile(dst + "/metadata.json"));
  EXPECT_EQ(ReadFile(dst2 + "/manifest.json"), ReadFile(src + "/manifest.json"));
  auto listed = b_->ListRuns(bg_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
  // Only the two runs: no temporary import directory stays behind.
  EXPECT_EQ(Entries(b_->PrimaryPath()).size(), 2u);
}

TEST_F(ExportImportTest, CraftedArchivesAreRefused) {
  const std::string id = "0123456789ab";
  struct Case {
    std::vector<std::string> entries;
    std::string cause;
  } cases[] = {
      {{}, "imported zip is empty"},
      {{id + "/metadata.json", id + "/manifest.json", "other/"}, "imported zip must contain exactly one top-level directory, found 2"},
      {{id + "/", "x"}, "imported zip contains top-level file \"x\"; expected a single directory"},
      {{id + "/", id + "/other.json"}, "imported zip is missing required file(s): metadata.json, manifest.json"},
      {{"a.b/", "a.b/metadata.json", "a.b/manifest.json"}, "run ID \"a.b\" is not a valid archive root"},
      {{id + "/", id + "/metadata.json", id + "/manifest.json", id + "/../../x"}, "must be a child of"},
      {{id + "/", id + "/metadata.json", id + "/manifest.json", id + "/d/f", id + "/d/"}, "file already exists"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string zip = dir_.path() + "/crafted" + std::to_string(n++) + ".zip";
    MakeZip(zip, c.entries);
    auto [rid, err] = b_->ImportRun(zip);
    EXPECT_EQ(CodeOf(err), "engine.run.ZIP_FILE_INVALID") << c.cause << ": " << errors::TextOf(err);
    EXPECT_NE(errors::TextOf(err).find(c.cause), std::string::npos) << errors::TextOf(err);
    EXPECT_EQ(MetaOf(err, "zipPath"), zip);
    // The text answer says which requirement was missed, and names no
    // descriptor of this process.
    const std::string explained = message::LookupMessage(err).first.Explanation;
    EXPECT_NE(explained.find(c.cause), std::string::npos) << explained;
    EXPECT_EQ((errors::TextOf(err) + explained).find("/proc/self/fd"), std::string::npos) << errors::TextOf(err);
    EXPECT_TRUE(rid.Value.empty());
    EXPECT_FALSE(PathExists(dir_.path() + "/b/x"));
    EXPECT_FALSE(PathExists(dir_.path() + "/x"));
    if (PathExists(b_->PrimaryPath())) { EXPECT_TRUE(Entries(b_->PrimaryPath()).empty()) << c.cause; }
  }

  EXPECT_EQ(CodeOf(b_->ImportRun(dir_.path() + "/missing.zip").second), "engine.run.ZIP_FILE_NOT_EXIST");
  WriteFile(dir_.path() + "/text.zip", "just some text, not an archive\n");
  EXPECT_EQ(CodeOf(b_->ImportRun(dir_.path() + "/text.zip").second), "engine.run.OPEN_ZIP_FILE");
}

TEST_F(ExportImportTest, DeclaredSizeIsCheckedBeforeAndDuringExtraction) {
  const std::string id = "0123456789ab";
  std::string zip = dir_.path() + "/big.zip";
  MakeZip(zip, {id + "/", id + "/metadata.json", id + "/manifest.json"});
  PatchDeclaredSizes(zip, 0x00300000);  // each of the two files declares 3 MiB
  auto est = estimatedUnzipSizeFn(zip);
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(*est, 0x00600000ull);
  bool mkdir_called = false;
  b_->importDeps.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 20; };
  b_->importDeps.mkdirTemp = [&](const std::string&, const std::string&) -> Result<std::string> {
    mkdir_called = true;
    return errors::New("must not be called");
  };
  auto [rid, err] = b_->ImportRun(zip);
  EXPECT_EQ(CodeOf(err), "engine.run.LOW_DISK_SPACE_TEMP_DIR");
  EXPECT_EQ(MetaOf(err, "requiredDiskSpace"), "6.0 MiB");
  EXPECT_FALSE(mkdir_called);
  b_->importDeps = ImportDeps{};

  // An entry that inflates past what its headers declare.
  std::string liar = dir_.path() + "/liar.zip";
  std::string py = liar + ".py";
  WriteFile(py, "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('" + id + "/', '')\nz.writestr('" + id + "/metadata.json', 'x' * 100000)\nz.writestr('" + id + "/manifest.json', '{}')\nz.close()\n");
  Shell("/usr/bin/python3 " + py + " " + liar);
  PatchDeclaredSizes(liar, 10);
  auto [rid2, err2] = b_->ImportRun(liar);
  EXPECT_EQ(CodeOf(err2), "engine.run.ZIP_FILE_INVALID") << errors::TextOf(err2);
  EXPECT_NE(errors::TextOf(err2).find("holds more than its declared 10 bytes"), std::string::npos) << errors::TextOf(err2);
  EXPECT_TRUE(Entries(b_->PrimaryPath()).empty());
}

TEST_F(ExportImportTest, NoSpaceDuringExtractionIsLowDiskSpace) {
  ASSERT_EQ(a_->ExportRun(bg_, id_, dir_.path() + "/out"), nullptr);
  std::string zip = dir_.path() + "/out/" + id_.Value + ".zip";
  b_->importDeps.unzip = [](const std::string&, const std::string& dst) -> Error {
    return util::NewSysError("write", dst + "/x", ENOSPC);
  };
  auto [rid, err] = b_->ImportRun(zip);
  EXPECT_EQ(CodeOf(err), "engine.run.LOW_DISK_SPACE_TEMP_DIR");
  auto est = estimatedUnzipSizeFn(zip);
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(MetaOf(err, "requiredDiskSpace"), util::FormatBytesIEC(*est));
  EXPECT_TRUE(Entries(b_->PrimaryPath()).empty());

  // A run that appears under the same ID before the move is never replaced.
  b_->importDeps.unzip = [&](const std::string& z, const std::string& dst) -> Error {
    Error e = unzipFn(z, dst);
    WriteFile(b_->PrimaryPath() + "/" + id_.Value + "/metadata.json", "someone else's");
    return e;
  };
  auto [rid2, err2] = b_->ImportRun(zip);
  EXPECT_EQ(CodeOf(err2), "engine.run.ZIP_FILE_INVALID") << errors::TextOf(err2);
  EXPECT_EQ(ReadFile(b_->PrimaryPath() + "/" + id_.Value + "/metadata.json"), "someone else's");
}

TEST_F(ExportImportTest, ImportStopsAtTheSizeLimitAndLeavesNothing) {
  const std::string id = "0123456789ab";
  std::string zip = dir_.path() + "/zeros.zip";
  std::string py = zip + ".py";
  WriteFile(py, "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('" + id + "/', '')\nz.writestr('" + id + "/metadata.json', '{}')\n"
                "z.writestr('" + id + "/manifest.json', '{}')\nz.writestr('" + id + "/zeros.bin', bytes(3000000))\n"
                "z.close()\n");
  Shell("/usr/bin/python3 " + py + " " + zip);
  ASSERT_LT(fs::file_size(zip), 100000u) << "a small archive that unpacks to 3 MB";

  b_->SetImportMaxBytes(1000000);
  auto [rid, err] = b_->ImportRun(zip);
  EXPECT_EQ(CodeOf(err), "engine.run.IMPORT_TOO_LARGE") << errors::TextOf(err);
  EXPECT_EQ(MetaOf(err, "size"), "2.9 MiB");
  EXPECT_EQ(MetaOf(err, "limit"), "977 KiB");
  // The cause is the message itself, so text output names it too.
  auto [entry, lookup_err] = message::LookupMessage(err);
  ASSERT_EQ(lookup_err, nullptr);
  EXPECT_NE(entry.Message.find("unpacks to 2.9 MiB, more than the import limit of 977 KiB"), std::string::npos)
      << entry.Message;
  EXPECT_TRUE(rid.Value.empty());
  if (PathExists(b_->PrimaryPath())) { EXPECT_TRUE(Entries(b_->PrimaryPath()).empty()); }

  // Under a ceiling it fits, and so it does under the default one.
  for (uint64_t limit : {uint64_t{3000000 + 4}, uint64_t{0}}) {
    b_->SetImportMaxBytes(limit);
    auto [ok_id, ok_err] = b_->ImportRun(zip);
    ASSERT_EQ(ok_err, nullptr) << limit << ": " << errors::TextOf(ok_err);
    EXPECT_EQ(fs::file_size(b_->GetRunPath(ok_id) + "/zeros.bin"), 3000000u);
    ASSERT_EQ(b_->DeleteRun(bg_, ok_id), nullptr);
  }
}

// The limit is the configured ceiling, whatever the archive's own size.
TEST(ImportLimit, IsTheCeiling) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  EXPECT_EQ(RunCollection::ImportLimit(0), RunCollection::kDefaultImportMaxBytes);
  EXPECT_EQ(RunCollection::ImportLimit(100 * MiB), 100 * MiB);
  EXPECT_EQ(RunCollection::ImportLimit(UINT64_MAX), UINT64_MAX);
}

// A 4 MiB archive that declares some 4 GiB is refused before anything is
// written: by a ceiling below it, by a disk without room for it, and by a
// free space that cannot be measured.
TEST_F(ExportImportTest, ASmallArchiveCannotDeclareGigabytes) {
  const std::string id = "0123456789ab";
  const std::string zip = dir_.path() + "/declared.zip";
  const std::string py = zip + ".py";
  WriteFile(py, "import sys, os, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
                "z.writestr('" + id + "/', '')\nz.writestr('" + id + "/metadata.json', os.urandom(2 << 20))\n"
                "z.writestr('" + id + "/manifest.json', os.urandom(2 << 20))\nz.close()\n");
  Shell("/usr/bin/python3 " + py + " " + zip);
  PatchDeclaredSizes(zip, 0x80000000);  // 2 GiB each, 4 GiB in all
  const uint64_t archive = fs::file_size(zip);
  ASSERT_GT(archive, 4000000u);
  ASSERT_LT(archive, 4300000u);
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    std::string what;
    uint64_t ceiling;
    std::function<Result<uint64_t>(const std::string&)> free;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ceiling", 1 * GiB, [](const std::string&) -> Result<uint64_t> { return 100 * GiB; }, "engine.run.IMPORT_TOO_LARGE"},
      {"no room", 0, [](const std::string&) -> Result<uint64_t> { return 3 * GiB; }, "engine.run.LOW_DISK_SPACE_TEMP_DIR"},
      {"unmeasured", 0, [](const std::string&) -> Result<uint64_t> { return errors::New("statfs failed"); },
       "common.UNKNOWN_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool mkdir_called = false;
    b_->SetImportMaxBytes(c.ceiling);
    b_->importDeps.freeSpace = c.free;
    b_->importDeps.mkdirTemp = [&](const std::string&, const std::string&) -> Result<std::string> {
      mkdir_called = true;
      return errors::New("must not be called");
    };
    auto [rid, err] = b_->ImportRun(zip);
    EXPECT_EQ(CodeOf(err), c.code) << errors::TextOf(err);
    EXPECT_FALSE(mkdir_called);
    EXPECT_TRUE(rid.Value.empty());
  }
  b_->SetImportMaxBytes(1 * GiB);
  b_->importDeps.freeSpace = cases[0].free;
  auto err = b_->ImportRun(zip).second;
  EXPECT_EQ(MetaOf(err, "size"), "4.0 GiB");
  EXPECT_EQ(MetaOf(err, "limit"), "1.0 GiB");
}

// A run that compresses very well (200 MiB of repeated rows into well
// under 1 MiB) exported by the engine imports again on a disk with room
// for it, under the default ceiling, byte for byte.
TEST_F(ExportImportTest, ACompressibleRunRoundTrips) {
  constexpr uint64_t kSize = uint64_t{200} << 20;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.path().c_str(), &vfs), 0);
  if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < 4 * kSize) {
    GTEST_SKIP() << "the temporary folder has no room for three copies of a 200 MiB run";
  }
  const std::string run = a_->GetRunPath(id_);
  {
    std::ofstream out(run + "/tool/x/rows.csv", std::ios::binary);
    const std::string row = "1700000000,cpu0,main,libapp.so,0x401000,42\n";
    for (uint64_t n = 0; n < kSize; n += row.size()) out << row;
  }
  const uint64_t size = fs::file_size(run + "/tool/x/rows.csv");
  ASSERT_EQ(a_->ExportRun(bg_, id_, dir_.path() + "/out"), nullptr);
  const std::string zip = dir_.path() + "/out/" + id_.Value + ".zip";
  ASSERT_GT(size / fs::file_size(zip), 100u) << "the archive should compress better than 100 to 1";
  auto [imported, err] = b_->ImportRun(zip);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(imported.Value, id_.Value);
  const std::string copy = b_->GetRunPath(imported) + "/tool/x/rows.csv";
  ASSERT_EQ(fs::file_size(copy), size);
  EXPECT_EQ(Shell("cmp " + run + "/tool/x/rows.csv " + copy + " && echo same"), "same\n");
}

// Writes a run archive whose file `a.bin` (`size` zero bytes, deflated)
// has `copies` more directory records that point at its very data, under
// other names; with `into_directory` the last record's compressed size
// reaches into the archive's directory instead.
void MakeOverlappingZip(const std::string& path, const std::string& id, int size, int copies, bool into_directory) {
  const std::string py = path + ".py";
  WriteFile(py, R"(import sys, io, struct, zipfile
out, rid, size, copies, into = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == '1'
buf = io.BytesIO()
z = zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED)
z.writestr(rid + '/', '')
z.writestr(rid + '/metadata.json', '{}')
z.writestr(rid + '/manifest.json', '{}')
z.writestr(rid + '/a.bin', bytes(size))
z.close()
data = buf.getvalue()
end = data.rfind(b'PK')
count, dsize, doff = struct.unpack('<HII', data[end + 10:end + 20])
d = data[doff:doff + dsize]
recs, p = [], 0
while p < len(d):
    nl, el, cl = struct.unpack('<HHH', d[p + 28:p + 34])
    recs.append(bytearray(d[p:p + 46 + nl + el + cl])); p += 46 + nl + el + cl
last = recs[-1]
nl = struct.unpack('<H', last[28:30])[0]
for i in range(copies):
    name = (rid + '/' + chr(ord('b') + i) + '.bin').encode()
    recs.append(bytearray(last[:28] + struct.pack('<H', len(name)) + last[30:46] + name + last[46 + nl:]))
if into:
    struct.pack_into('<I', recs[-1], 20, struct.unpack('<I', recs[-1][20:24])[0] + 8)
nd = b''.join(recs)
tail = data[end:end + 22]
n = len(recs)
open(out, 'wb').write(data[:doff] + nd + tail[:8] + struct.pack('<HHII', n, n, len(nd), doff) + tail[20:22])
)");
  Shell("/usr/bin/python3 " + py + " " + path + " " + id + " " + std::to_string(size) + " " + std::to_string(copies) +
        " " + (into_directory ? "1" : "0"));
  fs::remove(py);
}

// Entries that share one compressed stream, or reach into the directory,
// are refused with their names before anything is extracted; the same
// archive without the shared records imports.
TEST_F(ExportImportTest, EntriesThatShareTheirDataAreRefused) {
  const std::string id = "0123456789ab";
  struct Case {
    std::string name;
    int copies;
    bool into_directory;
    std::string entry, other;
  };
  const std::vector<Case> cases = {
      {"two more names for one stream", 2, false, id + "/a.bin", id + "/b.bin"},
      {"one more name for one stream", 1, false, id + "/a.bin", id + "/b.bin"},
      {"data reaching into the directory", 0, true, id + "/a.bin", "(the directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = dir_.path() + "/overlap.zip";
    MakeOverlappingZip(zip, id, 1 << 20, c.copies, c.into_directory);
    auto [rid, err] = b_->ImportRun(zip);
    EXPECT_EQ(CodeOf(err), "engine.run.ZIP_ENTRIES_OVERLAP") << errors::TextOf(err);
    EXPECT_EQ(MetaOf(err, "entry"), c.entry);
    EXPECT_EQ(MetaOf(err, "otherEntry"), c.other);
    EXPECT_EQ(MetaOf(err, "zipPath"), zip);
    EXPECT_TRUE(rid.Value.empty());
    if (PathExists(b_->PrimaryPath())) { EXPECT_TRUE(Entries(b_->PrimaryPath()).empty()); }
    fs::remove(zip);
  }
  const std::string plain = dir_.path() + "/plain.zip";
  MakeOverlappingZip(plain, id, 1 << 20, 0, false);
  EXPECT_EQ(checkArchiveEntriesApart(plain), nullptr);
  auto [rid, err] = b_->ImportRun(plain);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_EQ(fs::file_size(b_->GetRunPath(rid) + "/a.bin"), 1u << 20);
  // Every archive the export writes passes.
  ASSERT_EQ(a_->ExportRun(bg_, id_, dir_.path() + "/out"), nullptr);
  EXPECT_EQ(checkArchiveEntriesApart(dir_.path() + "/out/" + id_.Value + ".zip"), nullptr);
}

// Directories that are no zip directory are refused as malformed.
TEST(ArchiveEntriesApart, MalformedDirectories) {
  TempDir dir;
  struct Case {
    std::string name, data, want;
  };
  std::string end(22, '\0');
  end.replace(0, 4, "PK\x05\x06");
  std::string far = end;
  far[10] = far[8] = 1;                    // one entry
  far[12] = 46;                            // a directory of 46 bytes
  far[16] = far[17] = far[18] = '\x7f';    // far past the end of the file
  const Case cases[] = {
      {"empty", "", "no end record"},
      {"no end record", std::string(100, 'x'), "no end record"},
      {"directory out of the file", far, "the directory lies outside the file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/a.zip";
    WriteFile(path, c.data);
    Error err = checkArchiveEntriesApart(path);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(errors::TextOf(err).find(c.want), std::string::npos) << c.name << ": " << errors::TextOf(err);
  }
  Error missing = checkArchiveEntriesApart(dir.path() + "/none.zip");
  ASSERT_NE(missing, nullptr);
  EXPECT_NE(errors::TextOf(missing).find("no such file"), std::string::npos) << errors::TextOf(missing);
}

TEST_F(ExportImportTest, AnArchiveRootThatIsNoRunIDGetsAFreshID) {
  std::string zip = dir_.path() + "/named.zip";
  MakeZip(zip, {"my-run/", "my-run/metadata.json", "my-run/manifest.json"});
  auto [rid, err] = b_->ImportRun(zip);
  // The files hold no valid JSON, but the import does not read them.
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_TRUE(IsRunIDForm(rid.Value)) << rid.Value;
  EXPECT_EQ(ReadFile(b_->GetRunPath(rid) + "/manifest.json"), "data of my-run/manifest.json");
  EXPECT_FALSE(PathExists(b_->PrimaryPath() + "/my-run"));
}

TEST(SanitizeArchiveEntry, Table) {
  TempDir dir;
  WriteFile(dir.path() + "/d/existing", "x");
  struct Case {
    std::string name, want_err;
  } cases[] = {
      {"/etc/passwd", "illegal archive entry: `/etc/passwd`, must be a relative path"},
      {"d/existing", "file already exists"},
      {"d/../../" + fs::path(dir.path()).filename().string() + "-sibling",
       "illegal archive entry: `d/../../" + fs::path(dir.path()).filename().string() + "-sibling`, must be a child of `" + dir.path() + "`"},
      {"d/../../" + fs::path(dir.path()).filename().string() + "/d/existing", "file already exists"},
      {".", "file already exists"},
      {"d/new", ""},
  };
  for (const auto& c : cases) {
    auto r = sanitizeArchiveEntry(c.name, dir.path());
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, dir.path() + "/" + c.name);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error()->Text().find(c.want_err), std::string::npos) << r.error()->Text();
    }
  }
}

}  // namespace
}  // namespace lumetra::run
