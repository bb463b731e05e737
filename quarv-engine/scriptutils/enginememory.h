#pragma once
// The engine's own requests for memory, judged before they are granted.
//
// JavaScriptCore's allocator takes the memory of every large string,
// string builder, vector and heap chunk from the kernel with `mmap` (or,
// where it gives way to the C library's allocator, as under a sanitizer,
// with `malloc`, `realloc` and `aligned_alloc`). The engine has no hook to
// refuse an allocation, and a builtin that makes a large result in one go (a
// rope flattened, a JSON text, a join) runs to its end before any look of
// the interpreter sees it. So the engine library's own bindings of these
// calls (its global offset table entries) are pointed at a judge: a request
// of kJudgedMapping bytes or more made during a script step (for `mmap`, an
// anonymous writable one) that the kernel could not give the process
// without its OOM killer ending it, kJudgeKeeps kept, is refused with
// ENOMEM. That room is the least of the process's memory groups' (what
// cannot be dropped counted as used) and of the system's available memory
// and free swap. (The interpreter's looks keep a larger reserve, but a look
// can cut a script where a refusal may end the process: a request the
// engine cannot do without is refused only where the kernel would have
// ended the process anyway.)
// Where the engine asked in a way that can fail, the script gets
// "RangeError: Out of memory"; where it cannot, the engine ends the process,
// as the kernel would have.
//
// Only the engine library's calls are judged; every other library and the
// process's own calls go where they went before.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::scriptutils {

// The smallest request that is judged.
inline constexpr uint64_t kJudgedMapping = uint64_t{16} << 20;
// What a granted request leaves the rest of the process at least, until
// the interpreter's next look cuts the script that holds it.
inline constexpr uint64_t kJudgeKeeps = uint64_t{64} << 20;

// Points the engine library's bindings at the judge, once per process; the
// later calls return the first one's result. An error when the library or
// its binding of `mmap` cannot be found: then nothing is judged, and no
// script may run.
Error JudgeEngineMappings();

// While one lives on a thread, the engine's requests made on that thread
// are a script's and are judged; the others (the engine's start, its
// collector's and compilers' threads, whose reservations are not memory
// held) are not.
class EngineScriptScope {
 public:
  // `script` names the file whose code runs in the scope (the thread's
  // outermost scope names it for the witness below); it outlives the scope.
  explicit EngineScriptScope(const std::string* script = nullptr);
  ~EngineScriptScope();
  EngineScriptScope(const EngineScriptScope&) = delete;
  EngineScriptScope& operator=(const EngineScriptScope&) = delete;
};

// A request the judge refused: its size, the room there was, and where
// ("memory group <dir>" or "the system").
struct EngineRefusal {
  uint64_t asked = 0;
  uint64_t room = 0;
  std::string where;
};

// The last request refused on the calling thread since the last call, and
// forgets it.
std::optional<EngineRefusal> TakeEngineRefusal();

// Told the first time the judge refuses a request in a thread's outermost
// script scope (`refused` true, with the scope's script), and again when that
// scope ends (false): the engine lived through the refusal. Where the
// engine cannot do without what was refused, it ends the process in
// between, and what the first call kept names the file it ended in. Called
// on the thread of the scope, where the engine asked; it may allocate and
// write files, but must not enter the engine.
using RefusalWitness = std::function<void(const std::string& script, bool refused)>;
void SetRefusalWitness(RefusalWitness witness);

// How many requests the judge refused in the process.
uint64_t EngineMappingsRefused();

}  // namespace lumetra::scriptutils
