#include "quarv-engine/conductor/netconn.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarv-engine/testsupport/net.h"

namespace lumetra::conductor {
namespace {

TEST(ParseDialPort, Table) {
  struct Case {
    std::string address;
    int port;  // 0: an error with `text`
    std::string text;
  } cases[] = {
      {"host:1", 1, ""},
      {"host:65535", 65535, ""},
      {"[::1]:8080", 8080, ""},
      {"host:0", 0, "port out of range: 0"},
      {"host:65536", 0, "port out of range: 65536"},
      {"host:-1", 0, "port out of range: -1"},
      {"host:http", 0, "parse port \"http\": invalid syntax"},
      {"host:", 0, "parse port \"\": invalid syntax"},
      {"host", 0, "address host: missing port in address"},
      {"a:b:1", 0, "address a:b:1: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = ParseDialPort(c.address);
    if (c.port) {
      ASSERT_TRUE(got.ok()) << c.address;
      EXPECT_EQ(*got, c.port);
    } else {
      ASSERT_FALSE(got.ok()) << c.address;
      EXPECT_EQ(got.error()->Text(), c.text);
    }
  }
}

TEST(DialTCP, ConnectsRefusesAndGivesUp) {
  auto port = PickFreeLocalPort();
  ASSERT_TRUE(port.ok());
  // Nothing listens on a port just released.
  auto refused = DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(*port), std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error()->Text().find("connection refused"), std::string::npos) << refused.error()->Text();

  testsupport::Listener listener;
  ASSERT_TRUE(listener.ok());
  auto conn = DialTCP(Context::Background(), "localhost:" + std::to_string(listener.port()), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  EXPECT_EQ((*conn)->RemoteAddress().substr((*conn)->RemoteAddress().rfind(':') + 1),
            std::to_string(listener.port()));
  EXPECT_EQ((*conn)->Close(), nullptr);
  EXPECT_EQ((*conn)->Close(), nullptr);

  // A cancelled context ends a dial to an address that never answers.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = DialTCP(ctx, "10.255.255.1:9", std::chrono::seconds(30));
  ASSERT_FALSE(cancelled.ok());
}

}  // namespace
}  // namespace lumetra::conductor
