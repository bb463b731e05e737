#include "tessan-agent/systeminfo/orvanecpus/orvanecpus.h"

namespace lumetra::orvanecpus {

uint32_t CPUNameKey(uint32_t implementer, uint32_t part) {
  uint32_t key = (implementer << 12) | (part & 0xFFF);
  if (key == 0x6DD49) key = 0x41D49;
  return key;
}

const CPUNameTable& Table() {
  static const CPUNameTable table = [] {
    CPUNameTable t;
#define CPU_NAME(key, name) \
  if (*(name) != '\0') t.emplace(key, name);
#include "tessan-agent/systeminfo/orvanecpus/cpunames.inc"
#undef CPU_NAME
    return t;
  }();
  return table;
}

std::string Lookup(const CPUNameTable& table, uint32_t implementer, uint32_t part) {
  auto it = table.find(CPUNameKey(implementer, part));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace lumetra::orvanecpus
