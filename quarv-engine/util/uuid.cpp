#include "quarv-engine/util/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {

Error FillRandom(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t have = 0;
  while (have < size) {
    const ssize_t n = RetryOnEINTR([&] { return ::getrandom(bytes + have, size - have, 0); });
    if (n < 0) return NewSysError("getrandom", "", errno);
    have += static_cast<size_t>(n);
  }
  return nullptr;
}

Result<std::string> TryNewUUIDv4() {
  uint8_t b[16];
  if (Error err = FillRandom(b, sizeof b)) return err;
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

std::string NewUUIDv4() {
  auto uuid = TryNewUUIDv4();
  if (!uuid.ok()) {
    std::fprintf(stderr, "fatal: %s\n", uuid.error()->Text().c_str());
    std::abort();
  }
  return std::move(uuid).value();
}

std::string NewUUIDv4Hex() {
  std::string text = NewUUIDv4();
  std::string out;
  out.reserve(32);
  for (char c : text)
    if (c != '-') out.push_back(c);
  return out;
}

}  // namespace lumetra::util
