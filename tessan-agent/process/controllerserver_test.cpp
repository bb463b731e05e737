/*
 * Checks the request codec by itself, then the whole start path against a real helper process. The
 * codec cases encode a ControllerRequest, decode the bytes and compare, and feed the decoder
 * damaged packets that it has to refuse. The last case drives controllerServer::start with a
 * server that misbehaves, and tells the helper through the environment where to record its pids.
 */
#include "tessan-agent/process/controllerserver.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessan-agent/process/oscommand.h"

namespace lumetra::process {
namespace {

TEST(ControllerRequestTest, RoundTrip) {
  ControllerRequest full;
  // The blank inside an argument and the empty last argument show that strings are split at their
  // NUL terminators, not at blanks, and that an empty one is not lost.
  full.args = {"start-group-controller", "--wait-for-child", "--", "sh", "-c", "echo 'a b'", ""};
  full.env = {"PATH=/usr/bin:/bin", "EMPTY=", "PWD=/tmp"};
  full.dir = "/tmp/some dir";
  full.setsid = true;
  full.pdeathsig = 9;
  // A zero word between two set ones, and the top bit of a word: dropped zero words or narrowed
  // integers would show here.
  full.cpu_mask = CpuMask{0x5, 0, uint64_t{1} << 63};
  full.files = {10, 11, 12, 13, 14};
  ControllerRequest bare;
  bare.args = {"start-group-controller"};
  bare.setpgid = true;
  for (const ControllerRequest* req : {&full, &bare}) {
    auto bytes = EncodeControllerRequest(*req);
    ASSERT_TRUE(bytes.ok()) << bytes.error()->Text();
    auto got = DecodeControllerRequest(bytes->data(), bytes->size());
    ASSERT_TRUE(got.ok()) << got.error()->Text();
    EXPECT_EQ(got->args, req->args);
    EXPECT_EQ(got->env, req->env);
    EXPECT_EQ(got->dir, req->dir);
    EXPECT_EQ(got->setsid, req->setsid);
    EXPECT_EQ(got->setpgid, req->setpgid);
    EXPECT_EQ(got->pdeathsig, req->pdeathsig);
    EXPECT_EQ(got->cpu_mask, req->cpu_mask);
    // Only the count of descriptors travels in the bytes.
    EXPECT_EQ(got->files, std::vector<int>(req->files.size(), -1));
  }
}

TEST(ControllerRequestTest, EveryCutOfAPacketIsRefused) {
  ControllerRequest req;
  req.args = {"start-group-controller", "--", "true"};
  req.env = {"A=1"};
  req.dir = "/";
  req.cpu_mask = CpuMask{1};
  req.files = {0, 1, 2};
  auto bytes = EncodeControllerRequest(req);
  ASSERT_TRUE(bytes.ok());
  for (size_t n = 0; n < bytes->size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeControllerRequest(bytes->data(), n).ok());
  }
  // A packet has to be used up exactly: one byte too many is refused just like one too few.
  std::string longer = *bytes + "x";
  EXPECT_FALSE(DecodeControllerRequest(longer.data(), longer.size()).ok());
  std::string wrong = *bytes;
  wrong[0] ^= 1;
  EXPECT_FALSE(DecodeControllerRequest(wrong.data(), wrong.size()).ok());
}

TEST(ControllerRequestTest, OversizedRequestsAreNotEncoded) {
  ControllerRequest big;
  big.args = {"start-group-controller"};
  // The value alone is 131072 bytes, the whole limit, so the 5 bytes of "HUGE=" already take the
  // request past it.
  big.env = {"HUGE=" + std::string(kMaxControllerRequestBytes, 'x')};
  EXPECT_FALSE(EncodeControllerRequest(big).ok());
  ControllerRequest many;
  many.files.assign(kMaxControllerRequestFiles + 1, 0);
  EXPECT_FALSE(EncodeControllerRequest(many).ok());
}

// A server that made a controller and then failed without answering, twice:
// both controllers are killed and reaped, and the start goes by exec, so
// that one start never leaves a second workload running unwatched.
TEST(ControllerServerTest, AServerFailingAfterMakingAControllerLeavesNoControllerBehind) {
  char tmpl[] = "/tmp/failing-server-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pids_file = std::string(tmpl) + "/pids";
  ::setenv("FAILING_SERVER_PIDS", pids_file.c_str(), 1);
  {
    // The inner scope destroys the server before the pid list is read, so its clean-up is over by
    // then.
    controllerServer server(FAILING_SERVER_TEST_HELPER);
    Cmd cmd;
    cmd.path = "/bin/true";
    cmd.args = {"/bin/true"};
    ASSERT_EQ(server.start(cmd), nullptr);
    EXPECT_EQ(cmd.Wait(), nullptr);
    EXPECT_EQ(server.served(), 0);
    EXPECT_EQ(server.fallbacks(), 1);
  }
  ::unsetenv("FAILING_SERVER_PIDS");
  std::ifstream in(pids_file);
  std::vector<pid_t> made;
  for (pid_t pid; in >> pid;) made.push_back(pid);
  // One pid from the first server and one from its single restart.
  ASSERT_EQ(made.size(), 2u);
  for (pid_t pid : made) {
    // Neither running nor a zombie left to reap.
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace lumetra::process
