#include "captures/capture_database_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/logging/log.h"

namespace corlith::analysis {

namespace {

/// How often a waiting analyser looks again (and at its cancellation).
constexpr std::chrono::milliseconds wait_step{20};

}  // namespace

capture_database_lock_t::capture_database_lock_t(const capture_directory_t& capture) : root_(capture.root()) {
    // The directory the user named, through a link if it is one: the
    // database lives where it leads.
    fd_.reset(lumetra::util::RetryOnEINTR(
        [&] { return ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd_) {
        const int error = errno;
        CORLITH_LOG(warn) << "Cannot open " << root_.string() << " to lock its database: " << std::strerror(error)
                          << "; analysing without the lock";
    }
}

bool capture_database_lock_t::acquire(mode_t mode, const cancellation_predicate_t& cancelled) {
    if (!fd_) {
        return true;
    }
    const int operation = (mode == mode_t::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (;;) {
        if (lumetra::util::RetryOnEINTR([&] { return ::flock(fd_.get(), operation); }) == 0) {
            mode_ = mode;
            held_ = true;
            return true;
        }
        const int error = errno;
        if (error != EWOULDBLOCK) {
            CORLITH_LOG(warn) << "Cannot lock " << root_.string() << " for its database: " << std::strerror(error)
                              << "; analysing without the lock";
            fd_.reset();
            return true;
        }
        if (cancelled.is_set()) {
            return false;
        }
        if (!said_waiting_) {
            said_waiting_ = true;
            CORLITH_LOG(info) << "Waiting for another analysis of " << root_.string()
                              << " to finish with its database";
        }
        std::this_thread::sleep_for(wait_step);
    }
}

std::optional<capture_database_lock_t> capture_database_lock_t::take(const capture_directory_t& capture, mode_t mode,
                                                                     const cancellation_predicate_t& cancelled) {
    capture_database_lock_t lock(capture);
    if (!lock.acquire(mode, cancelled)) {
        return std::nullopt;
    }
    return lock;
}

bool capture_database_lock_t::make_exclusive(const cancellation_predicate_t& cancelled) {
    if (held_ && mode_ == mode_t::exclusive) {
        return true;
    }
    // The shared hold goes first, explicitly: the kernel would drop it on a
    // conversion that has to wait anyway, and two holders converting at
    // once must not wait for each other.
    if (held_) {
        (void)::flock(fd_.get(), LOCK_UN);
        held_ = false;
    }
    return acquire(mode_t::exclusive, cancelled);
}

}  // namespace corlith::analysis
