/*
 * Turns errno values into readable text and into errors that still carry the number, so that
 * ErrnoOf and IsNotExist can find it again inside a wrapped error.
 */
#include "quarv-engine/util/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace lumetra::util {

std::string ErrnoText(int err_no) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err_no, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lowers the first letter only if the second isn't a capital: "No such file" becomes "no such
  // file", while a leading abbreviation such as "RPC" stays.
  if (!out.empty() && out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      !std::isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string SysError::Text() const {
  std::string out;
  if (!op_.empty()) {
    out = op_;
    if (!path_.empty()) out += " " + path_;
    out += ": ";
  }
  return out + ErrnoText(errno_);
}

Error NewSysError(std::string op, std::string path, int err_no) {
  return std::make_shared<SysError>(std::move(op), std::move(path), err_no);
}

int ErrnoOf(const Error& err) {
  auto se = errors::As<SysError>(err);
  return se ? se->Errno() : 0;
}

bool IsNotExist(const Error& err) {
  bool found = false;
  // Tests the SysErrors met on the walk, so ENOENT is found even behind one with another errno.
  errors::Walk(err, [&](const Error& e) {
    auto se = std::dynamic_pointer_cast<const SysError>(e);
    if (se && se->Errno() == ENOENT) {
      found = true;
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace lumetra::util
