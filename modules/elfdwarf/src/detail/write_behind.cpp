#include "elfdwarf/detail/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace corlith::elfdwarf::detail {

write_behind_t::write_behind_t(const std::filesystem::path& directory, std::chrono::milliseconds period)
    : period_(period) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (!it->is_regular_file(status_error)) {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            descriptors_.push_back(fd);
        }
    }
    if (descriptors_.empty()) {
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without the thread the files are written out by the final flush.
    }
}

write_behind_t::~write_behind_t() {
    if (thread_.joinable()) {
        // The thread starts the last write-out before it ends.
        finish_soon();
        thread_.join();
    } else {
        start_write_out();
    }
    for (const int fd : descriptors_) {
        ::close(fd);
    }
}

void write_behind_t::finish_soon() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_requested_.notify_all();
}

std::size_t write_behind_t::rounds() const {
    const std::lock_guard lock(mutex_);
    return rounds_;
}

void write_behind_t::start_write_out() noexcept {
    for (const int fd : descriptors_) {
        // The whole file: pages already on their way to the disk are passed
        // over, so each round only starts what was written since. A failure
        // leaves the pages to the final flush, which reports its own errors.
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

void write_behind_t::run() {
    std::unique_lock lock(mutex_);
    while (!stop_requested_.wait_for(lock, period_, [this] { return stopping_; })) {
        lock.unlock();
        start_write_out();
        lock.lock();
        ++rounds_;
    }
    lock.unlock();
    start_write_out();
    lock.lock();
    ++rounds_;
}

}  // namespace corlith::elfdwarf::detail
