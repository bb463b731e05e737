/*
 * Checks the capture lock from inside one process, taking locks through `take` and then probing
 * the directory with a non-blocking flock on a fresh descriptor. flock ties a lock to the open
 * file description, so the probe conflicts with a lock held by the same process just as another
 * process would. Every test gets its own temporary capture directory and a recording log. The log
 * shows whether a caller had to wait, and the row test also uses it to learn that its second
 * thread is blocked before it lets the first lock go.
 */
#include "captures/capture_database_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/recording_log_sink.h"
#include "modules/captures/src/capture_database_lock_test_support.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;
using mode_t = capture_database_lock_t::mode_t;

std::string free_for_others(const fs::path& capture) { return testing::lock_free_for_others(capture); }

// Counts the info records that carry the waiting text. The row test polls this count to see that
// its thread is blocked, so the text searched for here must stay in step with the message the lock
// writes.
std::size_t waiting_lines(const logging::recording_log_sink_t& log) {
    const std::vector<std::string> texts = log.texts(logging::log_level_t::info);
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("Waiting for another analysis of") != std::string::npos;
    }));
}

class CaptureDatabaseLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's directories.
        root_ = fs::temp_directory_path() / ("capture-lock-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "capture");
    }
    void TearDown() override { fs::remove_all(root_); }

    [[nodiscard]] capture_directory_t capture() const { return capture_directory_t(root_ / "capture"); }

    fs::path root_;
    // Starts out not cancelled; the cancellation test sets it, and the fixture is built anew for
    // every test, so that does not carry over.
    cancellation_predicate_t cancelled_;
    logging::recording_log_sink_t log_;
    // Must stay declared after `log_`, whose address it takes: members are destroyed in reverse
    // order, so the sink goes before the log it points to.
    const logging::scoped_log_sink_t sink_{&log_};
    const logging::scoped_minimum_level_t level_{logging::log_level_t::trace};
};

TEST_F(CaptureDatabaseLockTest, ReadersShareTheLockAndKeepAWriterOut) {
    std::optional<capture_database_lock_t> first = capture_database_lock_t::take(capture(), mode_t::shared, cancelled_);
    std::optional<capture_database_lock_t> second =
        capture_database_lock_t::take(capture(), mode_t::shared, cancelled_);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(second->held());
    // The probe's LOCK_EX attempt fails against the two readers and its LOCK_SH attempt succeeds,
    // which reads as "shared".
    EXPECT_EQ(free_for_others(capture().root()), "shared");
    first.reset();
    // One reader is left, and that is enough to keep a writer out; the lock becomes free with the
    // last one, below.
    EXPECT_EQ(free_for_others(capture().root()), "shared");
    second.reset();
    EXPECT_EQ(free_for_others(capture().root()), "exclusive");
    EXPECT_EQ(waiting_lines(log_), 0U);
}

TEST_F(CaptureDatabaseLockTest, AWriterHoldsItAloneUntilItIsGone) {
    std::optional<capture_database_lock_t> writer =
        capture_database_lock_t::take(capture(), mode_t::exclusive, cancelled_);
    ASSERT_TRUE(writer && writer->held());
    EXPECT_EQ(writer->mode(), mode_t::exclusive);
    EXPECT_EQ(free_for_others(capture().root()), "nothing");
    // Moved, it is still held once; gone, it is free.
    capture_database_lock_t moved = std::move(*writer);
    // Destroys the moved-from object. If the move left it owning the lock too, this would release
    // it and the probe below would no longer say "nothing".
    writer.reset();
    EXPECT_EQ(free_for_others(capture().root()), "nothing");
    { const capture_database_lock_t gone = std::move(moved); }
    EXPECT_EQ(free_for_others(capture().root()), "exclusive");
}

// Each row: what another analysis holds, what this one asks for. It waits
// (saying so once) until the other lets go, then holds what it asked for.
TEST_F(CaptureDatabaseLockTest, WaitsForAHolderThatExcludesItAndSaysSoOnce) {
    // With `through_conversion` the thread takes the lock shared first and then asks for
    // exclusive, instead of asking for `wanted` directly.
    struct row_t {
        mode_t held;
        mode_t wanted;
        bool through_conversion;
    };
    // A shared holder with a shared request cannot be a row: nothing would wait, and the polling
    // loop below would not end.
    const row_t rows[] = {
        {mode_t::exclusive, mode_t::shared, false},
        {mode_t::exclusive, mode_t::exclusive, false},
        {mode_t::shared, mode_t::exclusive, false},
        {mode_t::shared, mode_t::exclusive, true},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.held)) + " " + std::to_string(static_cast<int>(row.wanted)) +
                     (row.through_conversion ? " converted" : ""));
        // The log lives as long as the fixture, so without this the lines of earlier rows would
        // end the polling at once and spoil the count of one.
        log_.clear();
        std::optional<capture_database_lock_t> other = capture_database_lock_t::take(capture(), row.held, cancelled_);
        ASSERT_TRUE(other && other->held());
        std::optional<capture_database_lock_t> mine;
        std::thread waiter([&] {
            if (row.through_conversion) {
                // This succeeds at once beside the other shared holder, so the one waiting line of
                // this row comes from `make_exclusive`.
                mine = capture_database_lock_t::take(capture(), mode_t::shared, cancelled_);
                if (mine && !mine->make_exclusive(cancelled_)) {
                    mine.reset();
                }
            } else {
                mine = capture_database_lock_t::take(capture(), row.wanted, cancelled_);
            }
        });
        // Letting go before the thread has met the held lock could let it through without a wait,
        // so the release is held back until the line appears.
        while (waiting_lines(log_) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Still waiting a while later: the line is said once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Has to come before the join, since the thread cannot finish while `other` is held.
        // `mine` is written by the thread and read here after the join, so it needs no mutex.
        other.reset();
        waiter.join();
        ASSERT_TRUE(mine && mine->held());
        EXPECT_EQ(mine->mode(), row.wanted);
        EXPECT_EQ(waiting_lines(log_), 1U);
        EXPECT_EQ(free_for_others(capture().root()), row.wanted == mode_t::shared ? "shared" : "nothing");
        const std::vector<std::string> texts = log_.texts(logging::log_level_t::info);
        EXPECT_NE(texts.front().find(capture().root().string()), std::string::npos) << texts.front();
    }
}

TEST_F(CaptureDatabaseLockTest, CancelledWhileWaitingGivesNoLock) {
    std::optional<capture_database_lock_t> writer =
        capture_database_lock_t::take(capture(), mode_t::exclusive, cancelled_);
    ASSERT_TRUE(writer && writer->held());
    // Set before the calls that follow. No other thread could release `writer`, so a `take` that
    // ignored the cancellation would hang here rather than return empty.
    cancelled_.set();
    EXPECT_FALSE(capture_database_lock_t::take(capture(), mode_t::shared, cancelled_).has_value());
    EXPECT_FALSE(capture_database_lock_t::take(capture(), mode_t::exclusive, cancelled_).has_value());
    // A lock that is free is taken whatever the cancellation says.
    writer.reset();
    std::optional<capture_database_lock_t> shared = capture_database_lock_t::take(capture(), mode_t::shared, cancelled_);
    ASSERT_TRUE(shared && shared->held());
    // A second reader, so that the conversion below finds the lock taken and has to wait.
    std::optional<capture_database_lock_t> other = capture_database_lock_t::take(capture(), mode_t::shared, cancelled_);
    ASSERT_TRUE(other && other->held());
    // The conversion gives up the shared hold and, cancelled, holds nothing.
    EXPECT_FALSE(shared->make_exclusive(cancelled_));
    EXPECT_FALSE(shared->held());
    other.reset();
    EXPECT_EQ(free_for_others(capture().root()), "exclusive");
}

TEST_F(CaptureDatabaseLockTest, ADirectoryThatCannotBeOpenedIsAnalysedWithoutTheLock) {
    const capture_directory_t gone = capture();
    fs::remove_all(gone.root());
    std::optional<capture_database_lock_t> lock = capture_database_lock_t::take(gone, mode_t::exclusive, cancelled_);
    // An empty result stands for a cancelled wait, so a directory that cannot be opened gives a
    // lock object that is present but not held.
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->held());
    // Converting a lock that is not held reports success, so a caller carries on with its
    // analysis, and it adds no second warning to the one counted below.
    EXPECT_TRUE(lock->make_exclusive(cancelled_));
    const std::vector<std::string> warnings = log_.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings.front().find("analysing without the lock"), std::string::npos) << warnings.front();
}

}  // namespace
}  // namespace corlith::analysis
