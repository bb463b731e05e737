#pragma once

// The lock that analysers of one capture directory take on it around its
// database: those that reuse a complete database share it, one that
// converts the capture (or removes the database) holds it alone. It is a
// lock of the kernel on a descriptor of the directory, so a process that is
// killed leaves none behind.

#include <optional>

#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::analysis {

class capture_database_lock_t {
public:
    enum class mode_t { shared, exclusive };

    capture_database_lock_t(capture_database_lock_t&&) noexcept = default;
    capture_database_lock_t& operator=(capture_database_lock_t&&) noexcept = default;
    capture_database_lock_t(const capture_database_lock_t&) = delete;
    capture_database_lock_t& operator=(const capture_database_lock_t&) = delete;
    ~capture_database_lock_t() = default;

    /// Takes the lock of `capture` in `mode`, waiting while another process
    /// holds it in a mode that excludes it; the first wait is logged at INFO
    /// ("Waiting for another analysis of <root> to finish with its
    /// database"). Empty when `cancelled` is set while it waits. Where the
    /// directory cannot be opened or locked at all, the failure is logged at
    /// WARN and the object holds no lock.
    [[nodiscard]] static std::optional<capture_database_lock_t> take(const capture_directory_t& capture,
                                                                     mode_t mode,
                                                                     const cancellation_predicate_t& cancelled);

    /// Gives up a shared hold and waits for the lock alone, as `take`
    /// does; false when cancelled (the lock is then not held at all).
    [[nodiscard]] bool make_exclusive(const cancellation_predicate_t& cancelled);

    /// Whether the lock is held (false where it could not be taken at all).
    [[nodiscard]] bool held() const noexcept { return held_; }
    [[nodiscard]] mode_t mode() const noexcept { return mode_; }

private:
    explicit capture_database_lock_t(const capture_directory_t& capture);
    bool acquire(mode_t mode, const cancellation_predicate_t& cancelled);

    std::filesystem::path root_;
    lumetra::util::UniqueFd fd_;
    mode_t mode_ = mode_t::shared;
    bool held_ = false;
    bool said_waiting_ = false;
};

}  // namespace corlith::analysis
