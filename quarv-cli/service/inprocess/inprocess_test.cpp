// The daemon served in the test's own process.
#include "quarv-cli/service/inprocess/inprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-cli/service/server/server.h"
#include "quarv-cli/service/server/test_support.h"
#include "quarv-engine/message/message.h"

namespace lumetra::inprocess {
namespace {

using ::testing::HasSubstr;

// Run blocks while a daemon serves, so this test relies on the listen step failing to get control
// back.
TEST(InProcessRunner, AServerThatCannotListenCannotStart) {
  servertest::UserHome home;
  // Occupies the port given to the config below and has to stay in scope until Run has returned.
  servertest::Listener busy;
  grpcserver::GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = busy.port();
  c.ConfigDirectory = home.ConfigDir();
  c.DataDirectory = home.DataDir();
  c.LogLevel = "error";
  c.LogPath = "stdout";
  c.ParallelJobs = 1;
  Error err = InProcessRunner().Run(c);
  ASSERT_NE(err, nullptr);
  message::Message m = message::IsMessage(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), server::kCannotStartNewServer);
  // The outer error's text must still include the cause from the system.
  EXPECT_THAT(err->Text(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace lumetra::inprocess
