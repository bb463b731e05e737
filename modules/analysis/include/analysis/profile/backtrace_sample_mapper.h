#pragma once

// Turns one decoded sample of a thread's backtrace stream into what the
// samples report stores for it: the column values (in which columns of its
// group the sample counts, and by how much) and the call stack as report-wide
// symbols, leaf first. One shared mapper per report numbers the columns of
// every group for all threads; each thread-stream task owns a thread mapper
// with lock-free caches of those numbers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/images/image_map.h"
#include "analysis/profile/address_visitor.h"
#include "analysis/profile/call_tree_metadata.h"
#include "analysis/profile/column_constants.h"
#include "analysis/profile/frame_registers.h"
#include "analysis/profile/global_symbol_tracker.h"
#include "analysis/profile/jitted_symbol_resolver.h"

namespace corlith::analysis::profile {

/// Keys of the sample groups of a sampling report; 5 + a counter key is the
/// group of the event-based samples that counter triggered.
namespace profiling_report_group {
inline constexpr std::uint64_t off_cpu = 0;
inline constexpr std::uint64_t metrics = 1;
inline constexpr std::uint64_t periodic_sampling = 2;
inline constexpr std::uint64_t spe = 3;
inline constexpr std::uint64_t spe_multi_cluster = 4;
inline constexpr std::uint64_t first_counter = 5;
}  // namespace profiling_report_group

/// The kind of a backtrace sample.
using sample_classification_t = db::write::sample_classification_t;

/// One counter value of a sample: 32-bit counter key and value.
using sample_counter_value_t = db::write::sample_counter_value_t;

struct mapped_frame_t {
    global_symbol_uid_t symbol_uid = global_symbol_uid_t::unknown;
    /// Offset within the symbol, or within the image when only that is known.
    std::uint64_t address = 0;
    bool in_kernel = false;
    friend bool operator==(const mapped_frame_t&, const mapped_frame_t&) = default;
};

struct column_value_t {
    std::uint64_t column = 0;
    std::int64_t value = 0;
    friend bool operator==(const column_value_t&, const column_value_t&) = default;
};

/// The output of one sample, reused by the caller from sample to sample.
struct mapped_sample_t {
    /// Leaf first.
    std::vector<mapped_frame_t> frames;
    std::vector<column_value_t> values;
};

/// A counter of a counter set with the keys attached to it.
struct metric_counter_entry_t {
    std::uint32_t key = 0;
    std::optional<std::uint32_t> second_key;
};
struct metric_counter_t {
    std::uint32_t key = 0;
    std::vector<metric_counter_entry_t> entries;
};
using metric_counter_set_t = std::vector<metric_counter_t>;

/// The counter sets of a database's counters: one per metric, in file order;
/// its counters are the metric's sampling descriptions by machine (ascending
/// machine uid), each keyed by its sampling event's key and holding the
/// metric's events (ascending event code) as entries {event key,
/// normalisation cycle key}. Every key of a set is thus the key of a stream
/// of sample values, for which the report finds an event.
[[nodiscard]] std::vector<metric_counter_set_t> metric_counter_sets_of(const db::read::db_counters_metadata_t& counters);

/// Every counter key of every counter set.
[[nodiscard]] std::unordered_set<std::uint32_t> metric_counter_keys_of(std::span<const metric_counter_set_t> sets);

/// What the sample mapper reads of a database's metadata.
struct sample_mapping_metadata_t {
    const db_kernel_symbols_metadata_t& kernel_symbols;
    const db_virtual_machines_metadata_t& virtual_machines;
    const hashed_executable_path_records_t& executable_paths;
    std::vector<metric_counter_set_t> counter_sets;
};

/// The sample mapping view of a metadata model.
[[nodiscard]] sample_mapping_metadata_t sample_mapping_metadata_of(const db::read::db_metadata_model_t& model);

struct u32_key_hash_t {
    std::size_t operator()(std::uint32_t key) const noexcept { return fnv1a_hash_u64s({key}); }
};
/// Key -> column number of one group.
using column_map_t = std::unordered_map<std::uint32_t, std::uint64_t, u32_key_hash_t>;

class backtrace_sample_mapper_t {
public:
    /// The column numbers of one group, shared by every thread mapper.
    struct shared_per_group_column_info_t {
        std::mutex mutex;
        /// The group's own sample-count column (periodic samples).
        std::optional<std::uint64_t> group_column;
        /// Counter values of classifications 0, 1 and 2.
        column_map_t counter_columns;
        /// Counter values of metrics samples; key 0 is their sample count.
        column_map_t metric_counter_columns;
        /// Off-CPU time per context-switch reason.
        column_map_t reason_columns;
        /// Event-based sample counts per triggering counter.
        column_map_t trigger_columns;
        std::uint64_t next_column = 0;
    };

    /// Seeds the metrics group (1) with the columns of the counter sets, in
    /// their order, when there is at least one set.
    backtrace_sample_mapper_t(const sample_mapping_metadata_t& metadata, jitted_resolver_t& jitted_resolver);
    backtrace_sample_mapper_t(const backtrace_sample_mapper_t&) = delete;
    backtrace_sample_mapper_t& operator=(const backtrace_sample_mapper_t&) = delete;

    const sample_mapping_metadata_t& metadata;
    jitted_resolver_t& jitted_resolver;
    /// Guards `groups`; never taken while a group's mutex is held.
    std::mutex mutex;
    /// The counter keys of the counter sets.
    std::unordered_set<std::uint32_t> metric_counter_keys;
    /// Every key but 0 that the counter sets seed a metrics column for
    /// (counters and their entries): the keys whose columns the report can
    /// describe by a metric's event.
    std::unordered_set<std::uint32_t> metric_event_keys;
    std::unordered_map<std::uint64_t, std::shared_ptr<shared_per_group_column_info_t>> groups;
    /// Set once any thread mapped a metrics sample.
    std::atomic<bool> metrics_sampled{false};
    /// The metadata lists at least one counter set.
    bool metrics_seeded = false;
};

/// The frames of one machine's call-tree nodes as resolved by the first
/// thread that met each, for the other samples and threads of the machine:
/// a node's address and executable resolve alike in every thread and at
/// every time unless the answer came from the jitted code, which is never
/// kept. Two slots per node (by index, id - 1): the node as a sample's
/// sampled position and as a caller, looked up at the instruction that made
/// the call; lock-free, shared by the thread mappers of the machine.
class call_tree_frame_cache_t {
public:
    /// A kept frame: what a sample's frame list takes of the resolution.
    struct frame_t {
        mapped_frame_t frame;
        bool has_symbol = false;
    };

    explicit call_tree_frame_cache_t(std::size_t nodes);
    ~call_tree_frame_cache_t();
    call_tree_frame_cache_t(const call_tree_frame_cache_t&) = delete;
    call_tree_frame_cache_t& operator=(const call_tree_frame_cache_t&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    /// The kept frame of node `index` (as a caller when `at_call`), or none
    /// (not kept yet, being kept by another thread, or beyond the list).
    [[nodiscard]] std::optional<frame_t> find(std::size_t index, bool at_call = false) const noexcept;
    /// Keeps `location` for node `index` (as a caller when `at_call`) unless
    /// it came from the jitted code, the slot already has a frame or another
    /// thread is keeping one, the index is beyond the list, or the symbol's
    /// uid is beyond what a slot holds (32 bits). True when kept.
    bool keep(std::size_t index, const resolved_location_t& location, bool at_call = false) noexcept;
    /// Asks the processor to load the slots of node `index` ahead of a
    /// `find`: a hint, which changes nothing the cache holds or answers.
    void prefetch(std::size_t index) const noexcept;

private:
    /// Nearly every node is met, most of them once, so the slots' size is
    /// what the cache costs: a node's two slots take half a cache line. They
    /// start as zero bytes that nothing wrote (fresh anonymous pages, zeroed
    /// by the kernel).
    struct slot_t {
        std::uint64_t address;
        std::uint32_t symbol_uid;
        /// 0 empty, 1 being written, 2 holding the frame; read and written
        /// through `std::atomic_ref` only.
        std::uint8_t state;
        /// `in_kernel` and `has_symbol` bits.
        std::uint8_t flags;
    };
    static_assert(sizeof(slot_t) == 16 && std::is_trivially_copyable_v<slot_t>);
    static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);

    /// Two slots a node; null when there are no nodes.
    slot_t* slots_ = nullptr;
    std::size_t size_ = 0;
};

/// The per-thread side of the mapper; never shared between threads.
class thread_sample_mapper_t {
public:
    /// `image_map` (leased by the caller) and `symbols` belong to this thread;
    /// `call_tree` is the machine's sorted node list. `frames`, when given,
    /// is the machine's frame cache (as long as `call_tree`), which the
    /// thread reads and fills for the frames it resolves without registers.
    thread_sample_mapper_t(backtrace_sample_mapper_t& mapper, images::image_map_t& image_map,
                           global_symbol_lookup_handle_t symbols, vm_uid_t vm, unique_thread_id_t thread,
                           std::span<const call_tree_node_t> call_tree, call_tree_frame_cache_t* frames = nullptr);
    thread_sample_mapper_t(const thread_sample_mapper_t&) = delete;
    thread_sample_mapper_t& operator=(const thread_sample_mapper_t&) = delete;

    /// Fills `out` for one sample of group `group` and returns it. An
    /// exception leaves `out` half filled; columns given before it stay given.
    mapped_sample_t& map_sample(mapped_sample_t& out, std::uint64_t group, std::int64_t time,
                                sample_classification_t classification, context_switch_reason_t reason,
                                const register_values_t& registers, std::uint64_t node_id,
                                std::span<const sample_counter_value_t> counters, std::int64_t duration);

    /// The column of a counter value (classifications 0 to 2) or of a metrics
    /// counter value in the group of the last `map_sample`.
    std::uint64_t counter_column(std::uint32_t key);
    std::uint64_t metric_counter_column(std::uint32_t key);

    [[nodiscard]] global_symbol_lookup_handle_t& symbols() noexcept { return symbols_; }

private:
    using shared_info_t = backtrace_sample_mapper_t::shared_per_group_column_info_t;

    struct local_group_t {
        std::uint64_t key = 0;
        std::shared_ptr<shared_info_t> shared_state;
        std::optional<std::uint64_t> group_column;
        column_map_t counter_columns;
        column_map_t metric_counter_columns;
        column_map_t reason_columns;
        column_map_t trigger_columns;
    };

    local_group_t& local_group(std::uint64_t group);
    std::uint64_t column_in(column_map_t local_group_t::*cache, column_map_t shared_info_t::*shared,
                            std::uint32_t key);
    std::uint64_t group_column();
    void fill_values(mapped_sample_t& out, std::int64_t time, sample_classification_t classification,
                     context_switch_reason_t reason, std::span<const sample_counter_value_t> counters,
                     std::int64_t duration);
    void walk_call_tree(std::uint64_t node_id);
    resolved_location_t resolve(std::int64_t time, const frame_address_t& frame);
    /// The frame of stack entry `j` through the frame cache; `kept` tells
    /// whether the cache holds it. A caller's frame (`at_call`) is looked
    /// up at its return address - 1, the instruction that made the call.
    call_tree_frame_cache_t::frame_t resolve_node(std::int64_t time, std::size_t j, bool at_call, bool& kept);

    backtrace_sample_mapper_t* mapper_;
    images::image_map_t& image_map_;
    global_symbol_lookup_handle_t symbols_;
    /// The uid of an unnamed leaf in user code, taken on first use.
    global_symbol_uid_t unknown_code_uid_ = global_symbol_uid_t::unknown;
    vm_uid_t vm_;
    unique_thread_id_t thread_;
    std::span<const call_tree_node_t> call_tree_;
    call_tree_frame_cache_t* frames_ = nullptr;
    std::vector<frame_address_t> stack_;
    /// The node index of each entry of `stack_`.
    std::vector<std::size_t> stack_nodes_;
    /// `stack_` is the walk of `walked_node_`.
    bool walked_ = false;
    std::uint64_t walked_node_ = 0;
    /// The frames of `walked_node_` without registers, when every frame came
    /// from the frame cache: a sample of the same node takes them as they are.
    std::vector<mapped_frame_t> repeated_frames_;
    bool repeated_valid_ = false;
    std::unordered_map<std::uint64_t, local_group_t> groups_;
    local_group_t* current_ = nullptr;
    bool metrics_sampled_ = false;
};

}  // namespace corlith::analysis::profile
