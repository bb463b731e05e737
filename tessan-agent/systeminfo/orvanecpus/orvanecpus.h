#pragma once
// Model names of processor cores, looked up by implementer and part number.

#include <cstdint>
#include <map>
#include <string>

namespace lumetra::orvanecpus {

using CPUNameTable = std::map<uint32_t, std::string>;

// (implementer << 12) | part; implementer 0x6D with part 0xD49 is looked up
// as implementer 0x41.
uint32_t CPUNameKey(uint32_t implementer, uint32_t part);

// The product's table, complete before first use and read-only.
const CPUNameTable& Table();

// The name for the pair in `table`; empty when the table has none.
std::string Lookup(const CPUNameTable& table, uint32_t implementer, uint32_t part);

}  // namespace lumetra::orvanecpus
