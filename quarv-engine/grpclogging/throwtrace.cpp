#include "quarv-engine/grpclogging/throwtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>

#ifdef LUMETRA_HAVE_LIBBACKTRACE
#include LUMETRA_BACKTRACE_HEADER
#endif

namespace {

constexpr int kMaxFrames = 64;

struct ThrowRecord {
  void* object = nullptr;
  int frames = 0;
  void* pcs[kMaxFrames];
};

thread_local ThrowRecord t_last_throw;

// Whether `pc` lies in a sanitizer's runtime library.
bool InSanitizerRuntime(void* pc) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* base = std::strrchr(info.dli_fname, '/');
  base = base ? base + 1 : info.dli_fname;
  return std::strncmp(base, "libasan", 7) == 0 || std::strncmp(base, "libtsan", 7) == 0 ||
         std::strncmp(base, "libubsan", 8) == 0;
}

// The current stack from the frame that `caller_pc` returns into (the caller
// of the function that asks), so that the frames of the capturing machinery
// (which may include a sanitizer's) are left out. All frames when that one is
// not found.
[[gnu::noinline]] int CaptureFrom(void* caller_pc, void** out) {
  void* pcs[kMaxFrames + 8];
  int n = ::backtrace(pcs, kMaxFrames + 8);
  int start = 0;
  for (int i = 0; i < n; ++i) {
    if (pcs[i] == caller_pc) {
      start = i;
      break;
    }
  }
  // A sanitizer's interceptor may stand between the thrower and the hook.
  while (start + 1 < n && InSanitizerRuntime(pcs[start])) ++start;
  int count = std::min(n - start, kMaxFrames);
  if (count > 0) std::memcpy(out, pcs + start, sizeof(void*) * static_cast<size_t>(count));
  return count > 0 ? count : 0;
}

}  // namespace

#ifdef LUMETRA_THROW_HOOK_INTERPOSE
// Programs made of shared libraries: this library's __cxa_throw stands in for
// the C++ runtime's one (it comes before it in every program that links it),
// records the stack and hands over to the runtime's.
namespace __cxxabiv1 {
extern "C" {
[[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static const ThrowFn next = reinterpret_cast<ThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  ThrowRecord& r = t_last_throw;
  r.frames = CaptureFrom(__builtin_return_address(0), r.pcs);
  r.object = object;
  if (next == nullptr) std::abort();
  next(object, type, destroy);
  __builtin_unreachable();
}
}
}  // namespace __cxxabiv1
#else
// The linker sends the program's calls of __cxa_throw here (--wrap); the real
// one unwinds as usual.
extern "C" {
// Weak, so that a program linked without --wrap (which then never calls the
// hook) still links.
[[noreturn, gnu::weak]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  ThrowRecord& r = t_last_throw;
  r.frames = CaptureFrom(__builtin_return_address(0), r.pcs);
  r.object = object;
  __real___cxa_throw(object, type, destroy);
}
}
#endif

namespace lumetra::grpclogging {

namespace {

// The thrown object an exception_ptr refers to (the pointer is its only
// member in the C++ runtimes in use).
void* ObjectOf(const std::exception_ptr& ex) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* p = nullptr;
  std::memcpy(&p, static_cast<const void*>(&ex), sizeof p);
  return p;
}

std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string Hex(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(v));
  return buf;
}

#ifdef LUMETRA_HAVE_LIBBACKTRACE
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// One function of a frame as the debug information has it: inlined callees
// come first, the function that owns the code last.
struct SourceFrame {
  std::string function;
  std::string file;
  int line = 0;
};
#endif

// Appends the lines of one frame; `pc` is a return address, so the call
// instruction is the byte before it.
void Symbolise(uintptr_t pc, std::vector<std::string>& out) {
  uintptr_t at = pc > 0 ? pc - 1 : pc;
#ifdef LUMETRA_HAVE_LIBBACKTRACE
  std::vector<SourceFrame> frames;
  backtrace_pcinfo(
      State(), at,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        if (!function && !file) return 0;
        static_cast<std::vector<SourceFrame>*>(data)->push_back(
            {function ? Demangle(function) : "", file ? file : "", line});
        return 0;
      },
      [](void*, const char*, int) {}, &frames);
  // The symbol table names the owning function in full (class and namespace
  // included), where the debug information may give its bare name.
  std::string symbol;
  backtrace_syminfo(
      State(), at,
      [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
        if (name) *static_cast<std::string*>(data) = Demangle(name);
      },
      [](void*, const char*, int) {}, &symbol);
  if (!frames.empty()) {
    if (!symbol.empty()) frames.back().function = symbol;
    for (const auto& f : frames) {
      out.push_back(f.function.empty() ? "?" : f.function);
      if (!f.file.empty()) out.push_back("\t" + f.file + ":" + std::to_string(f.line));
    }
    return;
  }
  if (!symbol.empty()) {
    out.push_back(symbol);
    return;
  }
#endif
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(at), &info) != 0) {
    std::string name = info.dli_sname ? Demangle(info.dli_sname) : "?";
    uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    out.push_back(name);
    out.push_back("\t" + std::string(info.dli_fname ? info.dli_fname : "?") + " +" + Hex(at - base));
    return;
  }
  out.push_back(Hex(at));
}

std::vector<std::string> SymboliseAll(void* const* pcs, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) Symbolise(reinterpret_cast<uintptr_t>(pcs[i]), out);
  return out;
}

}  // namespace

std::vector<std::string> ThrowSiteTrace(const std::exception_ptr& ex) {
  const ThrowRecord& r = t_last_throw;
  if (!ex || r.object == nullptr || r.object != ObjectOf(ex) || r.frames == 0) return {};
  return SymboliseAll(r.pcs, r.frames);
}

std::vector<std::string> CurrentTrace() {
  void* pcs[kMaxFrames];
  int n = CaptureFrom(__builtin_return_address(0), pcs);
  return SymboliseAll(pcs, n);
}

}  // namespace lumetra::grpclogging
