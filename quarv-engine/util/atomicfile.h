#pragma once
// Replacing files that other processes read. The new content is written to a
// temporary file in the destination's directory, flushed to the device and
// renamed over the destination in one step, so a reader sees the old or the
// new content, never a mixture.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// Writes `data` to `path` atomically. The file ends with exactly `mode`
// whatever the umask. The temporary file is named
// ".<base name>.<random digits>.tmp" beside `path`. On any failure the old
// file is left as it was and no temporary file remains; the failing step's
// error (a SysError) is returned.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

namespace testhooks {

// Called by WriteFileAtomic after each of its steps with the step's name
// ("created", "chmod", "written", "synced", "closed") and the
// temporary file's path, always before the rename. An error returned by the
// hook fails the write at that point exactly as if the step had failed. Tests only; pass an
// empty function to remove the hook.
using AtomicWriteHook = std::function<Error(std::string_view step, const std::string& temp_path)>;
void SetAtomicWriteHook(AtomicWriteHook hook);

}  // namespace testhooks

}  // namespace lumetra::util
