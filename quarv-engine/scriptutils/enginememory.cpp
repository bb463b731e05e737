#include "quarv-engine/scriptutils/enginememory.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/memorygroup.h"

namespace lumetra::scriptutils {

namespace {

std::atomic<uint64_t> g_refused{0};
thread_local std::optional<EngineRefusal> t_refusal;
thread_local int t_scripts = 0;
// The script of the thread's outermost scope, and whether the witness was
// told of a refusal in it.
thread_local const std::string* t_scope_script = nullptr;
thread_local bool t_witnessed = false;

std::mutex g_witness_mu;
RefusalWitness* g_witness = nullptr;  // kept for the process: scopes may end at exit

void Witness(const std::string& script, bool refused) {
  RefusalWitness witness;
  {
    std::lock_guard lock(g_witness_mu);
    if (g_witness == nullptr || !*g_witness) return;
    witness = *g_witness;
  }
  witness(script, refused);
}

// The system's available memory and free swap, from /proc/meminfo; none
// when either cannot be read. (The judge may allocate: its allocations are
// the C library's, not the engine's.)
std::optional<uint64_t> SystemRoom() {
  const auto text = util::ReadSmallFile("/proc/meminfo");
  if (!text.ok()) return std::nullopt;
  std::optional<uint64_t> available, swap;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "<name>: <n> kB"
    std::optional<uint64_t>* field = line.starts_with("MemAvailable:") ? &available
                                     : line.starts_with("SwapFree:")   ? &swap
                                                                        : nullptr;
    if (field == nullptr) continue;
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t kib = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec == std::errc() && next != line.data() && kib <= (UINT64_MAX >> 10)) *field = kib << 10;
  }
  if (!available || !swap) return std::nullopt;
  return *available + *swap;
}

// Whether a script step on this thread asks for `bytes` more than the
// kernel can give; the refusal is kept for the step's error.
bool Refused(uint64_t bytes) {
  if (t_scripts <= 0 || bytes < kJudgedMapping) return false;
  std::optional<EngineRefusal> refusal;
  const uint64_t need = bytes + kJudgeKeeps;
  if (auto group = util::MemoryGroupChain::Own()->WithoutRoomFor(need)) {
    refusal = EngineRefusal{bytes, group->left, "memory group " + group->group};
  } else if (const auto system = SystemRoom(); !system) {
    refusal = EngineRefusal{bytes, 0, "the system (its memory figures cannot be read)"};
  } else if (need > *system) {
    refusal = EngineRefusal{bytes, *system, "the system"};
  }
  if (!refusal) return false;
  t_refusal = std::move(refusal);
  g_refused.fetch_add(1, std::memory_order_relaxed);
  if (!t_witnessed && t_scope_script != nullptr && !t_scope_script->empty()) {
    t_witnessed = true;
    Witness(*t_scope_script, true);
  }
  errno = ENOMEM;
  return true;
}

// What the engine library's bindings pointed at before: the C library's
// functions, or a sanitizer's in the test builds.
using MapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MallocFn = void* (*)(size_t);
using ReallocFn = void* (*)(void*, size_t);
using AlignedFn = void* (*)(size_t, size_t);
std::atomic<MapFn> g_mmap{nullptr};
std::atomic<MallocFn> g_malloc{nullptr};
std::atomic<ReallocFn> g_realloc{nullptr};
std::atomic<AlignedFn> g_aligned_alloc{nullptr};

// The allocator the engine uses takes its memory from the kernel with
// mmap; where it gives way to the C library's (as it does under a
// sanitizer), its requests are malloc, realloc and aligned_alloc.
void* JudgedMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  // Memory the process would hold: anonymous and writable (a file's pages
  // are the page cache's, and a reservation without access holds none).
  if ((flags & MAP_ANONYMOUS) != 0 && (prot & PROT_WRITE) != 0 && Refused(length)) return MAP_FAILED;
  return g_mmap.load(std::memory_order_acquire)(addr, length, prot, flags, fd, offset);
}
void* JudgedMalloc(size_t size) {
  if (Refused(size)) return nullptr;
  return g_malloc.load(std::memory_order_acquire)(size);
}
void* JudgedRealloc(void* ptr, size_t size) {
  if (Refused(size)) return nullptr;
  return g_realloc.load(std::memory_order_acquire)(ptr, size);
}
void* JudgedAlignedAlloc(size_t alignment, size_t size) {
  if (Refused(size)) return nullptr;
  return g_aligned_alloc.load(std::memory_order_acquire)(alignment, size);
}

struct Judged {
  std::string_view symbol;
  void* judge;
  std::atomic<void*>* next;
};

template <typename Fn>
std::atomic<void*>* AsSlot(std::atomic<Fn>& next) {
  static_assert(sizeof(std::atomic<Fn>) == sizeof(std::atomic<void*>));
  return reinterpret_cast<std::atomic<void*>*>(&next);
}

const Judged kJudged[] = {
    {"mmap", reinterpret_cast<void*>(&JudgedMmap), AsSlot(g_mmap)},
    {"mmap64", reinterpret_cast<void*>(&JudgedMmap), AsSlot(g_mmap)},
    {"malloc", reinterpret_cast<void*>(&JudgedMalloc), AsSlot(g_malloc)},
    {"realloc", reinterpret_cast<void*>(&JudgedRealloc), AsSlot(g_realloc)},
    {"aligned_alloc", reinterpret_cast<void*>(&JudgedAlignedAlloc), AsSlot(g_aligned_alloc)},
};

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#else
#error "the engine's memory judge knows the relocations of x86-64 and AArch64 only"
#endif

struct Search {
  std::string name;      // of the library asked
  uintptr_t inside = 0;  // its definition of an entry point
  bool found = false;
  std::string error;
  bool mmap_bound = false;
};

bool Contains(const dl_phdr_info* info, uint32_t type, uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != type) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address - start < ph.p_memsz) return true;
  }
  return false;
}

// Points the slot at the judge, keeping what it pointed at as the judge's
// next; where the slot is read-only after relocation (RELRO), only for the
// time of the write.
bool Bind(const dl_phdr_info* info, const Judged& judged, void** slot, std::string* error) {
  const auto address = reinterpret_cast<uintptr_t>(slot);
  const bool relro = Contains(info, PT_GNU_RELRO, address);
  const auto page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
  const size_t span = (address + sizeof(void*) - reinterpret_cast<uintptr_t>(page) + page_size - 1) & ~(page_size - 1);
  if (relro && mprotect(page, span, PROT_READ | PROT_WRITE) != 0) {
    *error = "cannot write the engine's binding of " + std::string(judged.symbol) + ": " + std::strerror(errno);
    return false;
  }
  auto* target = reinterpret_cast<std::atomic<void*>*>(slot);
  void* before = target->load(std::memory_order_acquire);
  if (before != judged.judge) {
    void* expected = nullptr;
    judged.next->compare_exchange_strong(expected, before, std::memory_order_acq_rel);
    target->store(judged.judge, std::memory_order_release);
  }
  if (relro) mprotect(page, span, PROT_READ);
  return true;
}

int Visit(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || search->name != info->dlpi_name || !Contains(info, PT_LOAD, search->inside)) {
    return 0;
  }
  search->found = true;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) {
    search->error = "the engine library has no dynamic section";
    return 1;
  }
  // The loader has relocated these addresses in place on this system; the
  // raw form is an offset below the load address.
  const auto at = [&](ElfW(Addr) value) -> uintptr_t {
    return value < info->dlpi_addr ? info->dlpi_addr + value : value;
  };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  size_t names_size = 0;
  const ElfW(Rela)* rela = nullptr;
  size_t rela_size = 0;
  const ElfW(Rela)* plt = nullptr;
  size_t plt_size = 0;
  bool plt_rela = true;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_STRSZ: names_size = d->d_un.d_val; break;
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_size = d->d_un.d_val; break;
      case DT_JMPREL: plt = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: plt_size = d->d_un.d_val; break;
      case DT_PLTREL: plt_rela = d->d_un.d_val == DT_RELA; break;
      default: break;
    }
  }
  if (symbols == nullptr || names == nullptr || !plt_rela) {
    search->error = "the engine library's symbols or relocations cannot be read";
    return 1;
  }
  const auto bind_all = [&](const ElfW(Rela)* table, size_t bytes) {
    if (table == nullptr) return true;
    for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = table[i];
      const auto type = static_cast<uint32_t>(ELF64_R_TYPE(r.r_info));
      if (type != kJumpSlot && type != kGlobalData) continue;
      const size_t name = symbols[ELF64_R_SYM(r.r_info)].st_name;
      if (name >= names_size) continue;
      const std::string_view symbol(names + name);
      for (const Judged& judged : kJudged) {
        if (symbol != judged.symbol) continue;
        if (!Bind(info, judged, reinterpret_cast<void**>(info->dlpi_addr + r.r_offset), &search->error)) {
          return false;
        }
        if (judged.next == AsSlot(g_mmap)) search->mmap_bound = true;
      }
    }
    return true;
  };
  if (bind_all(plt, plt_size) && bind_all(rela, rela_size) && !search->mmap_bound) {
    search->error = "the engine library does not call mmap through its own binding";
  }
  return 1;
}

}  // namespace

Error JudgeEngineMappings() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    // The library that defines the engine's entry points: the program may
    // hold stand-ins of them that load it on first use, so the one whose
    // own lookup finds the definition inside itself is it.
    std::vector<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
            static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
          }
          return 0;
        },
        &loaded);
    Search search;
    for (const std::string& name : loaded) {
      void* handle = dlopen(name.c_str(), RTLD_NOLOAD | RTLD_LAZY);
      if (handle == nullptr) continue;
      void* entry = dlsym(handle, "JSGlobalContextCreate");
      search.inside = reinterpret_cast<uintptr_t>(entry);
      search.name = name;
      if (entry != nullptr) dl_iterate_phdr(&Visit, &search);
      dlclose(handle);
      if (search.found) break;
    }
    if (!search.found) {
      result = errors::New("the engine's memory requests cannot be judged: its library is not loaded");
    } else if (!search.error.empty()) {
      result = errors::New("the engine's memory requests cannot be judged: " + search.error);
    }
  });
  return result;
}

EngineScriptScope::EngineScriptScope(const std::string* script) {
  if (t_scripts++ == 0) t_scope_script = script;
}

EngineScriptScope::~EngineScriptScope() {
  if (--t_scripts != 0) return;
  if (t_witnessed && t_scope_script != nullptr) Witness(*t_scope_script, false);
  t_witnessed = false;
  t_scope_script = nullptr;
}

void SetRefusalWitness(RefusalWitness witness) {
  std::lock_guard lock(g_witness_mu);
  if (g_witness == nullptr) g_witness = new RefusalWitness;
  *g_witness = std::move(witness);
}

std::optional<EngineRefusal> TakeEngineRefusal() {
  std::optional<EngineRefusal> out = std::move(t_refusal);
  t_refusal.reset();
  return out;
}

uint64_t EngineMappingsRefused() { return g_refused.load(std::memory_order_relaxed); }

}  // namespace lumetra::scriptutils
