#pragma once

// Which statistical-profiling source each CPU of one virtual machine
// records with: a CPU is bound to the key of an SPE description of the
// capture when its aux data first names that key, and stays bound to it.
// The counters file lists every SPE description with the CPUs bound to it.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/types/spe_target_description.h"
#include "core/types/strong_ids.h"

namespace corlith::jubrelformat::capture::detail {

template <std::uint64_t VmUid>
class single_vm_spe_target_description_mapper_t {
public:
    static constexpr vm_uid_t vm_uid{VmUid};

    /// `descriptions` (SPE description by its key) must outlive the mapper.
    explicit single_vm_spe_target_description_mapper_t(
        const std::unordered_map<std::uint32_t, spe_target_description_t>& descriptions)
        : descriptions_(descriptions) {}

    /// Whether `key` names an SPE description of the capture.
    [[nodiscard]] bool is_spe_key(std::uint32_t key) const { return descriptions_.contains(key); }

    /// Binds `cpu` to `key`. A CPU already bound must be bound to `key`
    /// (one CPU records with one source); an unknown key binds nothing.
    /// True when the CPU is bound to `key` afterwards.
    bool bind(std::uint32_t cpu, std::uint32_t key) {
        if (const auto it_m = cpu_keys_.find(cpu); it_m != cpu_keys_.end()) {
            CORLITH_CHECK(it_m->second == key);
            return true;
        }
        if (!is_spe_key(key)) {
            return false;
        }
        cpu_keys_.emplace(cpu, key);
        return true;
    }

    /// The key `cpu` is bound to, or null.
    [[nodiscard]] const std::uint32_t* find(std::uint32_t cpu) const {
        const auto found = cpu_keys_.find(cpu);
        return found == cpu_keys_.end() ? nullptr : &found->second;
    }

    /// (CPU, description key) of every bound CPU, by CPU.
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> devices() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> result(cpu_keys_.begin(), cpu_keys_.end());
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    const std::unordered_map<std::uint32_t, spe_target_description_t>& descriptions_;
    std::unordered_map<std::uint32_t, std::uint32_t> cpu_keys_;
};

using spe_target_description_mapper_t = single_vm_spe_target_description_mapper_t<0>;

}  // namespace corlith::jubrelformat::capture::detail
