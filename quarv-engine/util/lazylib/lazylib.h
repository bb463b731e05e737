#pragma once
// Shared libraries that the program binds on first use instead of at start.
//
// Most commands never reach the SQL engine or the script interpreter, and
// most analyses never write a Parquet table, yet loading and relocating
// those libraries costs a short command (`quvex version`) most of its run
// and the analyser half of its start. For such a library the build generates, from
// the library's exported functions, one small entry point per function in
// the program itself (cmake/LumetraLazyLibraries.cmake): the first call of
// any of them opens the library with dlopen, looks the function up and
// remembers it; later calls jump straight to it. The program's link then
// no longer needs the library, so the loader does not map it at start.
//
// Only functions can be bound this way; a data object that the program
// uses from such a library is defined beside the entry points.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace lumetra::lazylib {

struct Library {
  const char* soname;            // what dlopen is given
  const char* const* names;      // the functions, by index
  std::atomic<void*>* slots;     // the bound addresses, by index (null: not yet)
  size_t count;
  std::once_flag opened;
  void* handle = nullptr;
};

// Ends the program with dlerror's message (or `name`, of the library or
// function that could not be found) on standard error (the loader would have refused to
// start it).
[[noreturn]] void Fail(const char* name);

// Opens the library `soname` where the loader would have found it for the
// program: in the program's own search path (its run path, then the system's
// folders), else wherever dlopen finds it.
void* Open(const char* soname);

// Opens `lib` if it is not open yet, binds function `index` and returns its
// address.
inline void* Resolve(Library& lib, size_t index) {
  std::call_once(lib.opened, [&lib] { lib.handle = Open(lib.soname); });
  void* fn = lib.slots[index].load(std::memory_order_acquire);
  if (fn) return fn;
  fn = ::dlsym(lib.handle, lib.names[index]);
  if (!fn) Fail(lib.names[index]);
  lib.slots[index].store(fn, std::memory_order_release);
  return fn;
}

}  // namespace lumetra::lazylib
