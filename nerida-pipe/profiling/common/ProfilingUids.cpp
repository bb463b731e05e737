#include "nerida-pipe/profiling/common/ProfilingUids.h"

#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace orvane::pipe {

namespace {

// Not locked: the counter is used by one thread.
std::uint16_t g_NextUid = 1;

}  // namespace

void CheckUidRoom(std::uint16_t uid, std::uint16_t cores) {
    const bool overflow = cores <= 1 ? uid == 65535 : static_cast<std::uint32_t>(uid) >= 65536U - cores;
    if (overflow) {
        throw ProfilingException("Generating the next UID for profiling would result in an overflow");
    }
}

std::uint16_t NextProfilingUid(bool peek) {
    CheckUidRoom(g_NextUid, 0);
    return peek ? g_NextUid : g_NextUid++;
}

std::vector<std::uint16_t> NextCounterUids(std::uint16_t firstUid, std::uint16_t cores) {
    CheckUidRoom(firstUid, cores);
    const std::uint16_t count = cores > 1 ? cores : 1;
    std::vector<std::uint16_t> uids;
    uids.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        uids.push_back(static_cast<std::uint16_t>(firstUid + i));
    }
    return uids;
}

}  // namespace orvane::pipe
