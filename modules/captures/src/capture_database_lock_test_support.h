#pragma once

// What the tests see of a capture's lock from outside the analysis that
// holds it.

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <string>

#include "quarv-engine/util/fd/fd.h"

namespace corlith::analysis::testing {

/// What another process could take of the lock on `capture` now:
/// "exclusive", "shared" or "nothing".
inline std::string lock_free_for_others(const std::filesystem::path& capture) {
    const lumetra::util::UniqueFd fd(::open(capture.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return "cannot open";
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        return "exclusive";
    }
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 ? "shared" : "nothing";
}

}  // namespace corlith::analysis::testing
