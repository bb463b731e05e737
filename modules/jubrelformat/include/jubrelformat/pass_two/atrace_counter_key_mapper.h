#pragma once

// The keys of the Android trace counters of one conversion: a counter named
// by a trace marker gets the next key the first time its name is seen, and
// the database's counter description names the series from the same table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corlith::jubrelformat::pass_two {

class atrace_counter_key_mapper_t {
public:
    atrace_counter_key_mapper_t() = default;
    // The key table refers into the name table.
    atrace_counter_key_mapper_t(const atrace_counter_key_mapper_t&) = delete;
    atrace_counter_key_mapper_t& operator=(const atrace_counter_key_mapper_t&) = delete;

    /// The key of `name`; a new name gets the number of names seen so far
    /// (0, 1, 2, ... in order of first appearance).
    std::uint32_t key_for(std::string_view name) {
        if (const auto found = by_name_.find(name); found != by_name_.end()) {
            return found->second;
        }
        const auto key = static_cast<std::uint32_t>(by_name_.size());
        const auto inserted = by_name_.emplace(std::string(name), key).first;
        by_key_.emplace(key, std::string_view(inserted->first));
        return key;
    }

    /// The name of `key`, or nothing for a key no name was given.
    [[nodiscard]] std::optional<std::string_view> name_of(std::uint32_t key) const {
        const auto found = by_key_.find(key);
        if (found == by_key_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    [[nodiscard]] const std::map<std::string, std::uint32_t, std::less<>>& by_name() const noexcept {
        return by_name_;
    }
    [[nodiscard]] const std::unordered_map<std::uint32_t, std::string_view>& by_key() const noexcept {
        return by_key_;
    }

private:
    std::map<std::string, std::uint32_t, std::less<>> by_name_;
    std::unordered_map<std::uint32_t, std::string_view> by_key_;
};

}  // namespace corlith::jubrelformat::pass_two
