#pragma once

#include <string>

namespace lumetra::render {

// Whether `id` has the form of a session ID: "s" and decimal digits, then,
// in the IDs the session factory makes, "_" and lower-case hex digits
// ("s1_3f09c2a7d41e"). Such an ID is a plain SQL identifier: it names the
// session's schema and the functions its renderers register.
inline bool SessionIDForm(const std::string& id) {
  size_t i = 1;
  if (id.size() < 2 || id[0] != 's') return false;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
  if (i == 1) return false;
  if (i == id.size()) return true;
  if (id[i] != '_' || ++i == id.size()) return false;
  for (; i < id.size(); ++i) {
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace lumetra::render
