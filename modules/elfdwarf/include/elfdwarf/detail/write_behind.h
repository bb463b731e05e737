#pragma once

// Starts the disk write-out of files that are still being written, so that
// the flush that later makes them durable finds most of their pages already
// written instead of writing them all at once. The files' bytes are not
// touched: the kernel is only asked to begin writing their dirty pages.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace corlith::elfdwarf::detail {

class write_behind_t {
public:
    /// How often the dirty pages of the files are handed to the disk.
    static constexpr std::chrono::milliseconds default_period{20};

    /// Watches the regular files in `directory` when it starts (any that
    /// cannot be opened is left out) from a thread of its own until
    /// destroyed. Without any file, or when no thread can be made, it does
    /// nothing.
    explicit write_behind_t(const std::filesystem::path& directory,
                            std::chrono::milliseconds period = default_period);
    write_behind_t(const write_behind_t&) = delete;
    write_behind_t& operator=(const write_behind_t&) = delete;
    /// Starts the write-out once more and stops the thread; it does not wait
    /// for the disk.
    ~write_behind_t();

    /// Has the thread start the write-out once more and end, without waiting
    /// for it: the destructor then waits only for what is left of that last
    /// round. Later calls do nothing.
    void finish_soon() noexcept;

    /// The files being watched.
    [[nodiscard]] std::size_t file_count() const noexcept { return descriptors_.size(); }
    /// Rounds of write-out started so far.
    [[nodiscard]] std::size_t rounds() const;

private:
    void start_write_out() noexcept;
    void run();

    std::vector<int> descriptors_;
    std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    std::condition_variable stop_requested_;
    bool stopping_ = false;
    std::size_t rounds_ = 0;
    std::thread thread_;
};

}  // namespace corlith::elfdwarf::detail
