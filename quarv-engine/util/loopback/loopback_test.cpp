/*
 * Checks the loopback rules on binary socket addresses and on text. The socket cases go through
 * Address, which turns a text and a scope into a sockaddr_storage, and take interface indexes from
 * the running host, so the link-local rows depend on its interfaces. The text cases need nothing
 * from the host.
 */
#include "quarv-engine/util/loopback/loopback.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace lumetra::util {
namespace {

// Tries IPv4 first, then IPv6, through two views of the same storage. An IPv4 result drops
// `scope`; a text that is neither fails the test here.
sockaddr_storage Address(const std::string& text, uint32_t scope = 0) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
    v6->sin6_scope_id = scope;
  }
  return ss;
}

// The index of an interface the kernel does not flag as loopback, or 0.
uint32_t SomeOtherInterface() {
  uint32_t found = 0;
  if (struct if_nameindex* all = ::if_nameindex()) {
    // The list ends at an entry whose index is 0, which no real interface has, so 0 can also mean
    // "none found".
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i) {
      if (!IsLoopbackInterface(i->if_index)) {
        found = i->if_index;
        // Leaves only the loop, so the list is still freed.
        break;
      }
    }
    ::if_freenameindex(all);
  }
  return found;
}

TEST(LoopbackAddress, SocketAddresses) {
  const uint32_t lo = ::if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "this network namespace has no interface named lo";
  // The rows scoped to `lo` rest on this, so the test stops here when it fails.
  ASSERT_TRUE(IsLoopbackInterface(lo));
  struct Case {
    std::string text;
    uint32_t scope;
    bool loopback;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", 0, true},        {"127.255.255.254", 0, true}, {"126.255.255.255", 0, false},
      {"128.0.0.1", 0, false},       {"10.0.0.5", 0, false},       {"0.0.0.0", 0, false},
      {"::1", 0, true},              {"::", 0, false},             {"::ffff:127.0.0.1", 0, true},
      {"::ffff:127.1.2.3", 0, true}, {"::ffff:10.0.0.5", 0, false}, {"::127.0.0.1", 0, false},
      {"fe80::1", lo, true},         {"fe80::1", 0, false},        {"fe80::1", 0x7fffffff, false},
      {"fec0::1", lo, false},        {"2001:db8::1", lo, false},
  };
  if (const uint32_t other = SomeOtherInterface()) cases.push_back({"fe80::1", other, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "%" + std::to_string(c.scope));
    EXPECT_EQ(IsLoopbackAddress(Address(c.text, c.scope)), c.loopback);
  }
  sockaddr_storage unix_address{};
  reinterpret_cast<sockaddr_un*>(&unix_address)->sun_family = AF_UNIX;
  EXPECT_FALSE(IsLoopbackAddress(unix_address));
  // A zeroed family is AF_UNSPEC, neither IPv4 nor IPv6.
  sockaddr_storage unset{};
  EXPECT_FALSE(IsLoopbackAddress(unset));
}

// The text form gives the answer of the address it names, and nothing that
// is not an address counts.
TEST(LoopbackAddress, Texts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // One pair of brackets is taken off: "[[::1]]" leaves "[::1]", which inet_pton refuses. It also
  // wants four decimal parts, so "127.1" is no address.
  const std::vector<Case> cases = {
      {"localhost", true},        {"127.0.0.1", true},          {"127.3.4.5", true},
      {"[::1]", true},            {"::1", true},                {"[::ffff:127.0.0.1]", true},
      {"128.0.0.1", false},       {"::", false},                {"fe80::1", false},
      {"fe80::1%lo", false},      {"[fe80::1%lo]", false},      {"LOCALHOST.example", false},
      {"localhost.example", false}, {"127.0.0.1.example", false}, {"[::1", false},
      {"::1]", false},            {"[[::1]]", false},           {"", false},
      {"[]", false},              {"0x7f000001", false},        {"127.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackAddressText(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace lumetra::util
