#pragma once

// The processor of a vipra stream's job-manager messages, which reports the
// activity of the GPU's job slots.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corlith::ds::vipra {

/// The task a job-slot activity belongs to: for jobs matched to the user-space
/// driver `first` is 0 and `second` the stream word of the vipra stream header.
struct task_id_t {
    std::uint64_t first = 0;
    std::uint32_t second = 0;

    friend bool operator==(const task_id_t&, const task_id_t&) = default;
};

/// Receiver of the job-slot activity reports of a kolbe processor.
class i_kolbe_event_consumer_t {
public:
    virtual ~i_kolbe_event_consumer_t() = default;
    /// `active` is 1 when the slot becomes (or stays) busy with `task`, 0 when it
    /// becomes idle; `value` is always 0.
    virtual void on_activity(std::uint32_t counter_key, std::uint64_t timestamp, std::optional<task_id_t> task,
                             std::uint32_t active, std::uint32_t value) = 0;
};

/// One activity counter of the capture: its key and its name.
struct kolbe_counter_t {
    std::uint32_t key = 0;
    std::string name;
};

/// Counter names of the three job slots, index = job slot number.
inline constexpr std::array<std::string_view, 3> kolbe_slot_counter_names{
    "ORVANE_Vantor-Kolbe_fragment", "ORVANE_Vantor-Kolbe_vertex", "ORVANE_Vantor-Kolbe_opencl"};

class kolbe_processor_t;

namespace detail {

/// A job-manager message of either driver stream, applied to the processor's
/// model once its turn in timestamp order comes.
class i_kolbe_event_t {
public:
    explicit i_kolbe_event_t(std::uint64_t timestamp) : timestamp_(timestamp) {}
    virtual ~i_kolbe_event_t() = default;
    i_kolbe_event_t(const i_kolbe_event_t&) = delete;
    i_kolbe_event_t& operator=(const i_kolbe_event_t&) = delete;

    virtual void process(kolbe_processor_t& processor, i_kolbe_event_consumer_t& consumer) = 0;

    [[nodiscard]] std::uint64_t timestamp() const noexcept { return timestamp_; }

private:
    std::uint64_t timestamp_;
};

struct cinstr_ctx_t {
    std::optional<std::uint64_t> ctx_nr;
};

struct cinstr_atom_t {
    std::shared_ptr<cinstr_ctx_t> ctx;
    std::uint64_t atom_nr = 0;
};

struct kzeb_ctx_t {
    std::uint64_t ctx_nr = 0;
};

struct kzeb_atom_t {
    std::shared_ptr<kzeb_ctx_t> ctx;
    std::uint64_t atom_nr = 0;
};

struct kzeb_lpu_t {
    std::uint64_t lpu_nr = 0;
};

template <typename record_t>
using record_map_t = std::unordered_map<std::uint64_t, std::shared_ptr<record_t>>;

}  // namespace detail

/// Merges the job-manager events of the user-space (cinstr) and kernel (kzeb)
/// driver streams of one vipra stream into timestamp order, applies them to a
/// model of contexts, atoms and job slots, and reports when each of the three
/// job slots becomes busy with a job and when it becomes idle.
///
/// While only one of the two driver streams has been seen, its events are held
/// (at most 17); the 18th makes the processor give up, and from then on every
/// event is dropped.
class kolbe_processor_t {
public:
    using event_ptr_t = std::unique_ptr<detail::i_kolbe_event_t>;

    static constexpr std::size_t max_waiting_events = 17;

    kolbe_processor_t(std::uint32_t stream_word, std::span<const kolbe_counter_t> counters);

    /// The first packet of the user-space driver stream has arrived.
    void mark_cinstr_stream();
    /// The first packet of the kernel-driver stream has arrived.
    void mark_kzeb_stream();

    void push_cinstr_event(event_ptr_t event, i_kolbe_event_consumer_t& consumer);
    void push_kzeb_event(event_ptr_t event, i_kolbe_event_consumer_t& consumer);

    /// Processes the events left in the queues, oldest first.
    void flush(i_kolbe_event_consumer_t& consumer);

    /// The task word of a kernel atom that is a job of this stream's user-space
    /// driver (matched by atom and context number), empty otherwise.
    [[nodiscard]] std::optional<std::uint32_t> match_atom(const detail::kzeb_atom_t& atom,
                                                          std::string_view attrib_match_list) const;

    /// Advances the processor's clock to `timestamp` and returns the time at which
    /// the event is applied: an event older than the last one is applied at the
    /// last timestamp (with one warning per processor).
    std::uint64_t check_time(std::uint64_t timestamp);

    void job_slot_started(std::uint64_t slot, const detail::kzeb_atom_t& atom, std::string_view attrib_match_list,
                          std::uint64_t timestamp, i_kolbe_event_consumer_t& consumer);
    void job_slot_ended(std::uint64_t slot, std::uint64_t timestamp, i_kolbe_event_consumer_t& consumer);

    [[nodiscard]] bool gave_up() const noexcept { return gave_up_; }
    [[nodiscard]] std::uint64_t last_timestamp() const noexcept { return last_timestamp_; }
    [[nodiscard]] std::size_t cinstr_pending() const noexcept { return cinstr_events_.size(); }
    [[nodiscard]] std::size_t kzeb_pending() const noexcept { return kzeb_events_.size(); }
    [[nodiscard]] std::optional<std::uint32_t> slot_key(std::size_t slot) const { return slot_keys_.at(slot); }

    // The model the events work on; keyed by driver handle (_by_ptr, cinstr_ctxs)
    // or by object number (_by_nr). The two maps of one kind share their records.
    detail::record_map_t<detail::cinstr_atom_t> cinstr_atoms_by_ptr;
    detail::record_map_t<detail::cinstr_atom_t> cinstr_atoms_by_nr;
    detail::record_map_t<detail::cinstr_ctx_t> cinstr_ctxs;
    detail::record_map_t<detail::kzeb_atom_t> kzeb_atoms_by_ptr;
    detail::record_map_t<detail::kzeb_atom_t> kzeb_atoms_by_nr;
    detail::record_map_t<detail::kzeb_ctx_t> kzeb_ctxs_by_ptr;
    detail::record_map_t<detail::kzeb_ctx_t> kzeb_ctxs_by_nr;
    detail::record_map_t<detail::kzeb_lpu_t> kzeb_lpus_by_ptr;
    detail::record_map_t<detail::kzeb_lpu_t> kzeb_lpus_by_nr;

private:
    using queue_t = std::deque<event_ptr_t>;

    void enqueue_event(queue_t& queue, bool other_seen, event_ptr_t event, i_kolbe_event_consumer_t& consumer);
    void process_front(queue_t& queue, i_kolbe_event_consumer_t& consumer);
    [[nodiscard]] std::optional<task_id_t> task_of(std::optional<std::uint32_t> match) const;

    std::uint32_t stream_word_;
    queue_t cinstr_events_;
    queue_t kzeb_events_;
    std::uint64_t last_timestamp_ = 0;
    bool gave_up_ = false;
    bool cinstr_seen_ = false;
    bool kzeb_seen_ = false;
    bool time_warning_given_ = false;
    std::array<std::optional<std::uint32_t>, 3> slot_keys_{};
    std::array<std::deque<std::optional<std::uint32_t>>, 3> atoms_{};
};

}  // namespace corlith::ds::vipra
