#pragma once
// The folders the injector makes or enters on behalf of a JVM or its user
// (the jitdump folder, the conversion's output folder): each resolved once,
// link by link, and acted on through its descriptor.

#include <filesystem>
#include <string>

#include "injector/src/main/error.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::injector {

// The folder `name` beneath the open folder `parent` (shown as `shown` in
// messages): made new (0755), or the one there already when it is a folder
// of the injector's own user. A link at the name, or somebody else's
// folder, is refused: whatever goes into it would land wherever it leads.
// `what` names the folder in messages ("output folder").
Result<util::UniqueFd> open_own_subfolder(int parent, const std::filesystem::path& shown, const std::string& name,
                                          const std::string& what);

// The folder `directory` (relative to the working folder), made with its
// missing parents, each opened beneath the one before. The folder itself is
// taken as `open_own_subfolder` takes it: never through a link, and only
// when it is the injector's user's. On the way to it, a link is followed
// only when it is root's or the injector's user's: another user's link (one
// planted in a shared folder) would lend that user's choice of folder.
Result<util::UniqueFd> open_own_folder(const std::filesystem::path& directory, const std::string& what);

// The existing folder `directory`, entered link by link with the rule of
// `open_own_folder` for the links on the way and at the folder itself;
// nothing is made, and the folder may be anybody's.
Result<util::UniqueFd> open_existing_folder(const std::filesystem::path& directory, const std::string& what);

// A path that reaches the folder open on `fd` through the descriptor, so
// that whatever takes the folder's name later is never written to.
std::filesystem::path descriptor_path(const util::UniqueFd& fd);

// The absolute path the kernel gives for the folder open on `fd`.
Result<std::filesystem::path> resolved_path(const util::UniqueFd& fd);

}  // namespace lumetra::injector
