#pragma once
// Waiting without sleeping: the rule for when it can pay.

#include <sched.h>

namespace lumetra::util {

// Whether a thread may keep its processor busy while it waits for an answer
// that is near: only where four processors or more may run this process, so
// that the processor it keeps is not the one the answer has to come from.
inline bool SpinningCanPay() {
  static const bool enough = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) >= 4;
  }();
  return enough;
}

}  // namespace lumetra::util
