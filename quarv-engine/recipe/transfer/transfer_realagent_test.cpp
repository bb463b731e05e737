// The transfer manager against the real quvex-agent program, started on this
// host by the shipped launch script from a temporary tools tree.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/recipe/transfer/transfer_testsupport.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using testing::Code;
using testing::Compressed;
using testing::Immediate;
using testing::kData;
using testing::kLogText;
using testing::Meta;
using testing::RandomBytes;
using testing::ReadFile;
using testing::Rig;
using testing::WriteFile;

// Starts an agent through the real connection code for each test and points the transfer manager
// at it. TMPDIR is moved to a private directory for the length of the test, so the port files
// found there on teardown belong to agents this test started.
class RealAgentTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset and an empty TMPDIR are both kept as an empty string, and TearDown turns that into
    // unset.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    auto p = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner_, &fs_);
    ASSERT_TRUE(p.ok());
    platform_ = *p;
    // The launch code looks for the agent in the directory that GetAgentPath names for this
    // platform, so the binary and the script must be there before NewConnection is called.
    const std::string dir = agent::GetAgentPath(tools_.path(), "host", platform_);
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir);
    fs::create_symlink(QUVEX_AGENT_BINARY, dir + "/quvex-agent");
    fs::copy_file(LAUNCH_SCRIPT, dir + "/verify-and-launch.sh");
    auto conn = agent::NewConnectionCreatorWith(tools_.path(), agent::DefaultConnectionFactories())
                    ->NewConnection("this-host", "host", platform_, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error()->Text();
    conn_ = *conn;
  }
  // Closes the connection first, then kills the agent processes by the number in their port file
  // names. It also runs when SetUp stopped early, hence the test for a null connection.
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      // The prefix has 12 characters and ".port" has 5, so "quvex-agent_4711.port", 21 long, gives
      // the 4 characters "4711" as the process to kill.
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port"))
        ::kill(std::stoi(n.substr(12, n.size() - 12 - 5)), SIGKILL);
    }
    if (old_tmpdir_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }
  // The lambda holds its own shared pointer, so the connection object outlives any request that
  // still carries the supplier.
  AgentConnSupplier Supplier() {
    return [c = conn_] { return c; };
  }
  // Uses the Rig's run, manifest and manager but not its built-in agent: the platform and supplier
  // passed here lead to the real agent process.
  Error Queue(Rig& rig, const std::string& remote, const std::string& rel, const cdf::ComponentType& type,
              tool::TransferOptions opts = {}) {
    return rig.collector->QueueFileRetrieval(platform_, Supplier(), "", remote, rel, type, opts);
  }

  testsupport::TempDir tools_{"transfer-tools"};
  testsupport::TempDir ports_{"transfer-ports"};
  std::string old_tmpdir_;
  conductor::LocalCommandRunner runner_;
  conductor::genericTargetFilesystem fs_{cdf::HostFileSystem(), cdf::HostFileSystem()};
  conductor::TargetPlatform platform_;
  std::shared_ptr<agent::AgentConn> conn_;
};

TEST_F(RealAgentTransferTest, LargeFilesWildcardsCompressionAndMisses) {
  Rig rig;
  const std::string big = RandomBytes(40 << 20, 11), mid = RandomBytes(12 << 20, 12), text(3 << 20, 'q');
  WriteFile(rig.target / "out/big.bin", big);
  WriteFile(rig.target / "out/mid.bin", mid);
  WriteFile(rig.target / "trace.txt", text);
  rig.Listen();
  // With a wildcard on both sides, each match gets its own local name, so big.bin and mid.bin land
  // beside each other under tool/t/0/out.
  ASSERT_EQ(Queue(rig, rig.Remote("out/*.bin"), "tool/t/0/out/*.bin", kData, Immediate()), nullptr);
  ASSERT_EQ(Queue(rig, rig.Remote("trace.txt"), "tool/t/0/trace.txt", kData, Compressed()), nullptr);
  // The three misses end differently. A wildcard without matches is skipped, a missing log file is
  // dropped without an error, and a missing concrete data file becomes the error that the flush
  // returns.
  ASSERT_EQ(Queue(rig, rig.Remote("none/*.bin"), "tool/t/0/none/*.bin", kData), nullptr);
  ASSERT_EQ(Queue(rig, rig.Remote("absent.log"), "tool/t/0/absent.log", kLogText), nullptr);
  ASSERT_EQ(Queue(rig, rig.Remote("absent.bin"), "tool/t/0/absent.bin", kData), nullptr);
  Error result = rig.manager->FlushTransfers(true);
  // Only the missing concrete non-log file is an error.
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Code(result), kRetrieveFileKey);
  EXPECT_EQ(Meta(result, "filePath"), rig.Remote("absent.bin"));
  EXPECT_EQ(Meta(result, "error").rfind("file does not exist on target: \"", 0), 0u) << Meta(result, "error");
  EXPECT_EQ(ReadFile(rig.runDir / "tool/t/0/out/big.bin"), big);
  EXPECT_EQ(ReadFile(rig.runDir / "tool/t/0/out/mid.bin"), mid);
  const std::string plain = (rig.runDir / "restored.txt").string();
  ASSERT_EQ(std::system(("zstd -q -d -f -o '" + plain + "' '" + (rig.runDir / "tool/t/0/trace.txt.zst").string() +
                         "'")
                            .c_str()),
            0);
  EXPECT_EQ(ReadFile(plain), text);
  auto m = rig.Manifest();
  // A wildcard request has one manifest entry, under the pattern itself, however many files it
  // brought.
  EXPECT_EQ(m.count("tool/t/0/out/*.bin"), 1u);
  // The entry keeps the requested name and a compressed flag, while the file on disk has ".zst"
  // added.
  EXPECT_EQ(m["tool/t/0/trace.txt"].value("compressed", false), true);
  EXPECT_EQ(m.count("tool/t/0/none/*.bin"), 0u);
  EXPECT_EQ(m.count("tool/t/0/absent.log"), 0u);
  EXPECT_EQ(m.count("tool/t/0/absent.bin"), 0u);
  for (const auto& [p, e] : m) EXPECT_FALSE(e.value("pending", false)) << p;
}

TEST_F(RealAgentTransferTest, FailedRunRollsBackWhatWasFetched) {
  Rig rig;
  const std::string big = RandomBytes(20 << 20, 13);
  WriteFile(rig.target / "big.bin", big);
  WriteFile(rig.target / "copy.bin", "copied");
  WriteFile(rig.target / "agent.log", "log\n");
  rig.Listen();
  ASSERT_EQ(Queue(rig, rig.Remote("big.bin"), "r/big.bin", kData, Immediate()), nullptr);
  const fs::path copied = rig.runDir / "copied/copy.bin";
  // This copy has no manifest path, so it never gets an entry, yet the manager remembers the
  // finished file and rolls it back with the others.
  ASSERT_EQ(rig.manager->CopyFromTargetAndWait({rig.Remote("copy.bin"), copied.string(), {}, kData}, Supplier()),
            nullptr);
  EXPECT_EQ(ReadFile(copied), "copied");
  // Queued without immediate retrieval, so it is fetched only during the flush. Log components are
  // still fetched after a failed run, which is why this file survives while big.bin does not.
  ASSERT_EQ(Queue(rig, rig.Remote("agent.log"), "r/agent.log", kLogText), nullptr);
  EXPECT_EQ(rig.manager->FlushTransfers(false), nullptr);
  EXPECT_FALSE(fs::exists(rig.runDir / "r/big.bin"));
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_EQ(ReadFile(rig.runDir / "r/agent.log"), "log\n");
  auto m = rig.Manifest();
  EXPECT_EQ(m.count("r/big.bin"), 0u);
  EXPECT_EQ(m.count("r/agent.log"), 1u);
}

}  // namespace
}  // namespace lumetra::recipe
