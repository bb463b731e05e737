#pragma once

// The cancellation flag that the tasks of one capture share.

#include <atomic>

namespace corlith {

/// The flag that every task of one capture polls: once set, long steps stop
/// early. It starts clear and is never cleared again.
class cancellation_predicate_t {
public:
    cancellation_predicate_t() = default;
    cancellation_predicate_t(const cancellation_predicate_t&) = delete;
    cancellation_predicate_t& operator=(const cancellation_predicate_t&) = delete;

    void set() noexcept { cancelled_.store(true, std::memory_order_release); }
    [[nodiscard]] bool is_set() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    [[nodiscard]] bool operator()() const noexcept { return is_set(); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace corlith
