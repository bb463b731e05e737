#pragma once

// The hand-off between the second pass's decoding and its consumers: the
// time-ordered events the queue hands on reach the consumer either at once or
// through a consumer thread, in the same order either way.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "jubrelformat/pass_two/event_run.h"

namespace corlith::jubrelformat::pass_two {

/// How the events reach the consumer.
struct event_handoff_settings_t {
    /// On its own thread; else on the caller's, as each is handed on.
    bool threaded = false;
    /// Events gathered before a batch goes to the consumer thread.
    std::size_t batch_events = 4096;
    /// Batches sent and not yet consumed at most: the decoding waits beyond
    /// that, which bounds the memory the events in flight take. Once it
    /// waits, it waits until half of them are consumed, so that the consumer
    /// thread wakes it once for many batches rather than for every one.
    std::size_t batches_in_flight = 256;
};

/// Hands `consume(timestamp, Variant&&)` on to `Consumer` in call order;
/// `take_run` hands on a run's events in its key order at its place among the
/// calls, without moving them one by one on the decoding side.
///
/// Threaded, the events go in batches to a thread of its own that runs the
/// consumer. The decoding side must not reach the consumer's state while
/// events are in flight: `settle()` waits until every event handed on was
/// consumed, and what the decoding does after it sees the consumer's state as
/// the unthreaded hand-off would have left it at that point.
///
/// A consumer's exception ends the consumption: the events after it are
/// dropped, and the exception is raised on the decoding side by the next
/// `consume` that sends a batch, `settle()` or `finish()` (at once when
/// unthreaded). `settle_after_failure()` gives it precedence over a failure of
/// the decoding that came later, as the unthreaded order would have.
template <typename Variant, typename Consumer>
class event_handoff_t {
public:
    explicit event_handoff_t(Consumer& consumer) : consumer_(consumer) {}
    event_handoff_t(const event_handoff_t&) = delete;
    event_handoff_t& operator=(const event_handoff_t&) = delete;
    /// Events still in flight (a cancelled or failed walk) are dropped.
    ~event_handoff_t() { stop(true); }

    /// Before the first event: starts the consumer thread when threaded.
    void start(const event_handoff_settings_t& settings) {
        stop(true);
        settings_ = settings;
        if (settings_.batch_events == 0) {
            settings_.batch_events = 1;
        }
        if (settings_.batches_in_flight == 0) {
            settings_.batches_in_flight = 1;
        }
        failure_ = nullptr;
        stopping_ = false;
        busy_ = false;
        if (settings_.threaded) {
            filling_.events.reserve(settings_.batch_events);
            worker_ = std::thread([this] { run(); });
        }
    }

    [[nodiscard]] bool threaded() const noexcept { return worker_.joinable(); }

    void consume(std::int64_t timestamp, Variant&& event) {
        if (!worker_.joinable()) {
            consumer_.consume(timestamp, std::move(event));
            return;
        }
        batch_single(timestamp, std::move(event));
    }

    /// Hands on the run's events from its `head`, sorting its keys first
    /// when it says they are out of order. Unthreaded they are consumed at
    /// once from the run, which no one else reaches. Threaded, the keys are
    /// sorted here, before the run is batched: the consumer thread has the
    /// most work of the two, and the decoding side is the one with time to
    /// spare once the consumer has started.
    void take_run(event_run_t<Variant>&& run) {
        if (!worker_.joinable()) {
            event_run_t<Variant> own(std::move(run));
            consume_run(own);
            keep_run_storage(own);
            return;
        }
        run.sort();
        const std::size_t live = run.live();
        filling_.runs.push_back(std::move(run));
        filling_.count += live;
        if (filling_.count >= settings_.batch_events) {
            send();
        }
    }

    /// Gives `into`, which holds no storage, the emptied storage of a run
    /// consumed before, if one is kept; returns whether it did. A producer
    /// that fills its runs there reuses memory it touched before instead of
    /// asking for new memory for every run. On the decoding side only.
    bool reuse_run_storage(event_run_t<Variant>& into) noexcept {
        if (spare_runs_.empty()) {
            return false;
        }
        event_run_t<Variant>& spare = spare_runs_.back();
        spare_run_bytes_ -= spare.events.capacity();
        std::swap(into.keys, spare.keys);
        std::swap(into.events, spare.events);
        spare_runs_.pop_back();
        return true;
    }

    /// Emptied runs whose storage is kept for `reuse_run_storage`.
    [[nodiscard]] std::size_t spare_run_count() const noexcept { return spare_runs_.size(); }

    /// The most bytes of events the kept runs' storage may hold, all
    /// together, and how many runs are kept at most.
    static constexpr std::size_t spare_run_bytes_limit = std::size_t{32} << 20U;
    static constexpr std::size_t spare_run_limit = 2048;

    /// Returns once every event handed on was consumed; raises the
    /// consumer's exception if it failed.
    void settle() {
        if (!worker_.joinable()) {
            return;
        }
        if (!filling_.empty()) {
            send();
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_.wait(lock, [this] {
                return failure_ != nullptr || (pending_.empty() && !busy_) ||
                       consumed_.size() >= settle_recycle_batches;
            });
            if (failure_) {
                std::rethrow_exception(failure_);
            }
            if (consumed_.empty()) {
                return;
            }
            // While the consumer thread works through the rest, the events it
            // is done with are destroyed here rather than all after it.
            std::vector<batch_t> consumed = take_consumed();
            lock.unlock();
            recycle(consumed);
            lock.lock();
        }
    }

    /// Destroys the events the consumer thread is done with (see `send`), so
    /// that they do not wait for the next batch. Cheap when there are none,
    /// and it never waits for the consumer thread: while that thread holds
    /// the queue, they are left for a later call (or the next batch sent).
    /// The decoding calls it often, and a wait here would cost the consumer
    /// thread a wake-up each time.
    void reclaim() {
        if (!worker_.joinable() || !consumed_ready_.load(std::memory_order_relaxed)) {
            return;
        }
        std::vector<batch_t> consumed;
        {
            std::unique_lock lock(mutex_, std::try_to_lock);
            if (!lock.owns_lock() || consumed_.empty()) {
                return;
            }
            consumed = take_consumed();
        }
        recycle(consumed);
    }

    /// Settles, then ends the consumer thread: later events are consumed on
    /// the caller's thread.
    void finish() {
        settle();
        stop(false);
    }

    /// For the decoding's failure: lets the consumer take every event handed
    /// on before it and raises the consumer's exception if it failed, else
    /// returns (the caller then raises its own).
    void settle_after_failure() {
        if (!worker_.joinable()) {
            return;
        }
        std::exception_ptr failure;
        try {
            settle();
        }
        catch (...) {
            failure = std::current_exception();
        }
        stop(true);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    /// Single events first, then whole runs: a single event after a run
    /// starts the next batch.
    struct batch_t {
        std::vector<std::pair<std::int64_t, Variant>> events;
        std::vector<event_run_t<Variant>> runs;
        /// Events in both.
        std::size_t count = 0;

        [[nodiscard]] bool empty() const noexcept { return count == 0 && runs.empty(); }
        void clear() noexcept {
            events.clear();
            runs.clear();
            count = 0;
        }
    };
    static constexpr std::size_t spare_batch_limit = 32;
    /// While settling, the decoding side destroys the consumed events this
    /// many batches at a time as the consumer thread works on: one wake-up
    /// of it per that many batches.
    static constexpr std::size_t settle_recycle_batches = 8;

    /// The batches in flight below which a decoding that found them all in
    /// flight goes on.
    [[nodiscard]] std::size_t resume_mark() const noexcept { return settings_.batches_in_flight / 2; }

    /// The consumed batches, with the queue held.
    std::vector<batch_t> take_consumed() noexcept {
        consumed_ready_.store(false, std::memory_order_relaxed);
        return std::exchange(consumed_, {});
    }

    /// Puts one event into the batch being filled; after a run it starts
    /// the next batch, so that call order is kept.
    void batch_single(std::int64_t timestamp, Variant&& event) {
        if (!filling_.runs.empty()) {
            send();
        }
        filling_.events.emplace_back(timestamp, std::move(event));
        if (++filling_.count >= settings_.batch_events) {
            send();
        }
    }

    void send() {
        std::unique_lock lock(mutex_);
        if (pending_.size() >= settings_.batches_in_flight) {
            room_.wait(lock, [this] { return failure_ != nullptr || pending_.size() <= resume_mark(); });
        }
        if (failure_) {
            filling_.clear();
            std::rethrow_exception(failure_);
        }
        pending_.push_back(std::move(filling_));
        std::vector<batch_t> consumed = take_consumed();
        lock.unlock();
        ready_.notify_one();
        recycle(consumed);
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        else {
            filling_ = batch_t();
            filling_.events.reserve(settings_.batch_events);
        }
    }

    /// The consumed events are destroyed on the decoding side, where they
    /// were made: their storage goes back to its allocator at the cost of a
    /// local free, not a cross-thread one on the consumer thread.
    void recycle(std::vector<batch_t>& consumed) {
        for (batch_t& batch : consumed) {
            for (event_run_t<Variant>& run : batch.runs) {
                keep_run_storage(run);
            }
            batch.clear();
            // A burst's room beyond a few batches goes back.
            if (spare_.size() < spare_batch_limit) {
                spare_.push_back(std::move(batch));
            }
        }
        consumed.clear();
    }

    /// Destroys the consumed run's events and keeps its storage for the
    /// producer while the kept storage stays within its limits; a run that
    /// cannot be kept goes back to the allocator whole.
    void keep_run_storage(event_run_t<Variant>& run) noexcept {
        run.clear();
        const std::size_t bytes = run.events.capacity();
        if (bytes == 0 || spare_run_bytes_ + bytes > spare_run_bytes_limit || spare_runs_.size() == spare_run_limit) {
            return;
        }
        spare_run_bytes_ += bytes;
        spare_runs_.push_back(std::move(run));
    }

    static std::vector<event_run_t<Variant>> reserved_spare_runs() {
        std::vector<event_run_t<Variant>> runs;
        runs.reserve(spare_run_limit);
        return runs;
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;
            }
            batch_t batch = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            // A decoding waiting for room waits for this many (see `send`).
            const bool room = pending_.size() == resume_mark();
            lock.unlock();
            if (room) {
                room_.notify_one();
            }
            std::exception_ptr failure;
            try {
                consume_batch(batch);
            }
            catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            consumed_.push_back(std::move(batch));
            consumed_ready_.store(true, std::memory_order_relaxed);
            const bool recycle_due = consumed_.size() == settle_recycle_batches;
            if (failure) {
                failure_ = failure;
                pending_.clear();
                lock.unlock();
                room_.notify_all();
                idle_.notify_all();
                lock.lock();
                // Nothing more is consumed; wait to be stopped.
                ready_.wait(lock, [this] { return stopping_; });
                return;
            }
            // A settling decoding side waits for the thread to be idle and
            // destroys consumed events meanwhile, a few batches at a time.
            if (pending_.empty() || recycle_due) {
                idle_.notify_all();
            }
        }
    }

    /// How far ahead of the event consumed the batch's entries are fetched,
    /// and (nearer, once the entry is at hand) what a consumer with
    /// `prefetch(const Variant&)` fetches for a single event, and one with
    /// `prefetch_alternative(const Alternative&)` for an event of a run: the
    /// decoding wrote the batch on another core, and an event's own storage
    /// was made long before the queue handed it on.
    static constexpr std::size_t entry_prefetch_distance = 8;
    static constexpr std::size_t event_prefetch_distance = 4;

    void consume_batch(batch_t& batch) {
        auto& events = batch.events;
        const std::size_t count = events.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + entry_prefetch_distance < count) {
                const auto* bytes = reinterpret_cast<const char*>(&events[i + entry_prefetch_distance]);
                for (std::size_t offset = 0; offset < sizeof(events[0]); offset += 64) {
                    __builtin_prefetch(bytes + offset);
                }
                __builtin_prefetch(bytes + sizeof(events[0]) - 1);
            }
            if constexpr (requires(Consumer& consumer, const Variant& event) { consumer.prefetch(event); }) {
                if (i + event_prefetch_distance < count) {
                    consumer_.prefetch(std::as_const(events[i + event_prefetch_distance].second));
                }
            }
            consumer_.consume(events[i].first, std::move(events[i].second));
        }
        for (event_run_t<Variant>& run : batch.runs) {
            consume_run(run);
        }
    }

    /// The run's events from its head, in key order; the run's storage is
    /// the caller's alone. A consumer with
    /// `consume_alternative(timestamp, Alternative&&)` takes each event as
    /// the alternative it is stored as.
    void consume_run(event_run_t<Variant>& run) {
        // Before each event: the hint for the one a few places later.
        const auto hint = [this, &run] {
            if constexpr (requires(Consumer& consumer, const std::variant_alternative_t<0, Variant>& later) {
                              consumer.prefetch_alternative(later);
                          }) {
                run.peek(event_prefetch_distance, [this](const auto& later) { consumer_.prefetch_alternative(later); });
            }
        };
        if constexpr (requires(Consumer& consumer, std::variant_alternative_t<0, Variant>&& event) {
                          consumer.consume_alternative(std::int64_t{}, std::move(event));
                      }) {
            run.consume_all_in_place(
                [this, &hint](std::int64_t timestamp, auto&& event) {
                    hint();
                    consumer_.consume_alternative(timestamp, std::move(event));
                },
                entry_prefetch_distance);
        }
        else {
            run.consume_all(
                [this, &hint](std::int64_t timestamp, Variant&& event) {
                    hint();
                    consumer_.consume(timestamp, std::move(event));
                },
                entry_prefetch_distance);
        }
    }

    /// Ends the thread; `drop` discards what was not consumed yet.
    void stop(bool drop) {
        if (!worker_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (drop) {
                pending_.clear();
            }
            stopping_ = true;
        }
        ready_.notify_all();
        worker_.join();
        filling_.clear();
        pending_.clear();
        consumed_.clear();
        consumed_ready_.store(false, std::memory_order_relaxed);
        spare_.clear();
    }

    Consumer& consumer_;
    event_handoff_settings_t settings_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::condition_variable idle_;
    batch_t filling_;
    /// Sent and not taken by the thread yet, oldest first (the thread takes
    /// one from the front with the queue held, so at once).
    std::deque<batch_t> pending_;
    /// Consumed by the thread, their events not yet destroyed.
    std::vector<batch_t> consumed_;
    /// Whether `consumed_` may hold batches: set and cleared with the queue
    /// held, read without it by `reclaim` to skip the queue when there are
    /// none (a stale answer only leaves them for later).
    std::atomic<bool> consumed_ready_{false};
    /// Emptied batches for the decoding side to fill again (its own).
    std::vector<batch_t> spare_;
    /// Emptied runs whose storage a producer may fill again (the decoding
    /// side's own; the room for them is made up front, so keeping one never
    /// allocates), and the bytes of events their storage holds.
    std::vector<event_run_t<Variant>> spare_runs_ = reserved_spare_runs();
    std::size_t spare_run_bytes_ = 0;
    std::exception_ptr failure_;
    bool busy_ = false;
    bool stopping_ = false;
};

}  // namespace corlith::jubrelformat::pass_two
