#include "quarv-engine/util/lazylib/lazylib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lumetra::lazylib {

void Fail(const char* name) {
  const char* reason = dlerror();
  std::fprintf(stderr, "error while loading shared libraries: %s\n", reason ? reason : name);
  std::fflush(stderr);
  std::abort();
}

void* Open(const char* soname) {
  // Global, as the library would have been when the loader mapped it at
  // start (libraries opened later may rely on its symbols).
  constexpr int kMode = RTLD_NOW | RTLD_GLOBAL;
  // dlopen with a bare name searches the run path of its caller, which is
  // not the program when the call passes through a library of ours or an
  // interceptor (the sanitizers'); the program's own search path is asked
  // for instead.
  if (void* program = ::dlopen(nullptr, RTLD_LAZY)) {
    Dl_serinfo size{};
    if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
      std::vector<char> buffer(size.dls_size);
      auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
      *info = size;
      if (::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
        for (unsigned i = 0; i < info->dls_cnt; ++i) {
          const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + soname;
          if (::access(path.c_str(), F_OK) != 0) continue;
          if (void* handle = ::dlopen(path.c_str(), kMode)) return handle;
        }
      }
    }
  }
  if (void* handle = ::dlopen(soname, kMode)) return handle;
  Fail(soname);
}

}  // namespace lumetra::lazylib
