#pragma once
// Script files that ended a daemon: a step of theirs ran in one engine call
// that nothing could stop, so the daemon ended (scriptutils/stepwatch.h).
// The daemon records such a file, with a stamp of it and its folder, before
// it ends; the daemons after it do not evaluate the file again while the
// stamp is unchanged, and say why. Without the record, each new daemon's
// first lookup would end it again.

#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::recipeparser {

// At most this many files are recorded; the oldest goes first.
inline constexpr size_t kMaxUnstoppableRecords = 64;

// Where the record is kept (the daemon's state folder); none is read or
// written while unset (empty).
void SetUnstoppableRecordFile(std::string path);

// Records `script` (the name it was evaluated under) as it is on disk now,
// with why its step could not be stopped.
Error RecordUnstoppableScript(const std::string& script, const std::string& reason);

// Records `script` as this process's own entry when the engine was refused
// memory in it: the engine may end the process for want of it. While the
// process runs, the entry refuses nothing; ForgetEngineRefusalIn removes it
// once the engine has lived through the refusal. If the process ends first,
// the entry stands, with the reason "the engine ended it when it was
// refused memory it could not do without".
Error RecordEngineRefusalIn(const std::string& script);
Error ForgetEngineRefusalIn(const std::string& script);

// "not evaluated: a daemon ended in it (<reason>); it is evaluated again
// once it or a file in its folder changes" for a script recorded with the
// same stamp as `source` and its folder have now; none otherwise (also when
// the record cannot be read).
Error RecordedUnstoppableError(const std::string& script, std::string_view source);

}  // namespace lumetra::recipeparser
