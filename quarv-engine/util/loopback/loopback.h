#pragma once
// Whether an address reaches nothing but this host: 127.0.0.0/8, ::1, 127/8
// mapped into IPv6 (::ffff:127.0.0.1, an IPv4 peer seen through an IPv6
// socket), and a link-local address scoped to a loopback interface
// (fe80::1%lo). A link-local address of any other interface, or of none,
// is not.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::util {

// Whether interface `index` is a loopback interface, as the kernel flags
// it; false when it cannot be asked.
inline bool IsLoopbackInterface(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || ::if_indextoname(index, name) == nullptr) return false;
  UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) s = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name, sizeof req.ifr_name);
  return ::ioctl(s.get(), SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0;
}

inline bool IsLoopbackAddress(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// `scope` is the address's interface index (sin6_scope_id), 0 for none.
inline bool IsLoopbackAddress(const in6_addr& a, uint32_t scope) {
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return IsLoopbackInterface(scope);
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// A socket address of any family; only IPv4 and IPv6 ones can be loopback.
inline bool IsLoopbackAddress(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return IsLoopbackAddress(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IsLoopbackAddress(in6->sin6_addr, in6->sin6_scope_id);
  }
  return false;
}

// An address written as text: dotted IPv4 or IPv6, bare or in square
// brackets; "localhost" too. A host name, a scoped text ("fe80::1%lo") or
// anything else that is not an address is not loopback.
inline bool IsLoopbackAddressText(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return IsLoopbackAddress(v4);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IsLoopbackAddress(v6, 0);
}

}  // namespace lumetra::util
