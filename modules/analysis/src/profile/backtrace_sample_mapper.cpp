#include "analysis/profile/backtrace_sample_mapper.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "analysis/profile/pc_lr_ra_unwinder.h"
#include "core/assertion.h"

namespace corlith::analysis::profile {

namespace {

constexpr std::size_t initial_buckets = 8;

template <typename Map>
void make_empty(Map& map) {
    map.max_load_factor(1.0F);
    map.rehash(initial_buckets);
}

// The column of `key` in `map`, given the group's next free column when new.
std::uint64_t take_column(column_map_t& map, std::uint64_t& next_column, std::uint32_t key) {
    const auto [entry, inserted] = map.try_emplace(key, next_column);
    if (inserted) {
        ++next_column;
    }
    return entry->second;
}

std::shared_ptr<backtrace_sample_mapper_t::shared_per_group_column_info_t> make_group_info() {
    auto info = std::make_shared<backtrace_sample_mapper_t::shared_per_group_column_info_t>();
    make_empty(info->counter_columns);
    make_empty(info->metric_counter_columns);
    make_empty(info->reason_columns);
    make_empty(info->trigger_columns);
    return info;
}

}  // namespace

std::vector<metric_counter_set_t> metric_counter_sets_of(const db::read::db_counters_metadata_t& counters) {
    std::vector<metric_counter_set_t> sets;
    sets.reserve(counters.metrics.size());
    for (const auto& metric : counters.metrics) {
        const std::map<vm_uid_t, const db::read::db_counters_metadata_t::metric_vm_metadata_t*> by_vm = [&] {
            std::map<vm_uid_t, const db::read::db_counters_metadata_t::metric_vm_metadata_t*> ordered;
            for (const auto& [vm, sampling] : metric.per_vm) {
                ordered.emplace(vm, &sampling);
            }
            return ordered;
        }();
        metric_counter_set_t set;
        for (const auto& [vm, sampling] : by_vm) {
            // The metric's own key names its description, never a stream of
            // sample values: its samples carry the values of its events, the
            // sampling event's among them.
            metric_counter_t counter;
            counter.key = sampling->sampling_event_key;
            const std::map<std::uint64_t, const db::read::db_counters_metadata_t::metric_event_t*> events = [&] {
                std::map<std::uint64_t, const db::read::db_counters_metadata_t::metric_event_t*> ordered;
                for (const auto& [code, event] : sampling->events) {
                    ordered.emplace(code, &event);
                }
                return ordered;
            }();
            for (const auto& [code, event] : events) {
                counter.entries.push_back(
                    metric_counter_entry_t{static_cast<std::uint32_t>(event->key), event->normalization_cycle_key});
            }
            set.push_back(std::move(counter));
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

std::unordered_set<std::uint32_t> metric_counter_keys_of(std::span<const metric_counter_set_t> sets) {
    std::unordered_set<std::uint32_t> keys;
    for (const metric_counter_set_t& set : sets) {
        for (const metric_counter_t& counter : set) {
            keys.insert(counter.key);
        }
    }
    return keys;
}

sample_mapping_metadata_t sample_mapping_metadata_of(const db::read::db_metadata_model_t& model) {
    return sample_mapping_metadata_t{model.kernel_symbols(), model.virtual_machines(),
                                     model.executable_paths().records(), metric_counter_sets_of(model.counters())};
}

backtrace_sample_mapper_t::backtrace_sample_mapper_t(const sample_mapping_metadata_t& metadata,
                                                     jitted_resolver_t& jitted_resolver)
    : metadata(metadata), jitted_resolver(jitted_resolver) {
    make_empty(groups);
    metric_counter_keys = metric_counter_keys_of(metadata.counter_sets);
    metrics_seeded = !metadata.counter_sets.empty();
    for (const metric_counter_set_t& set : metadata.counter_sets) {
        for (const metric_counter_t& counter : set) {
            auto& info = groups[profiling_report_group::metrics];
            if (!info) {
                info = make_group_info();
            }
            auto& columns = info->metric_counter_columns;
            take_column(columns, info->next_column, counter.key);
            for (const metric_counter_entry_t& entry : counter.entries) {
                take_column(columns, info->next_column, entry.key);
                if (entry.second_key) {
                    take_column(columns, info->next_column, *entry.second_key);
                }
            }
            take_column(columns, info->next_column, 0);
        }
    }
    if (const auto seeded = groups.find(profiling_report_group::metrics); seeded != groups.end()) {
        for (const auto& [key, column] : seeded->second->metric_counter_columns) {
            if (key != 0) {
                metric_event_keys.insert(key);
            }
        }
    }
}

namespace {

/// The address of the call that returns to `return_address`: a call that
/// ends its function or an inlined range returns to an address already
/// outside it, so the call's own last byte names the caller.
frame_address_t call_site(frame_address_t return_address) {
    if (return_address.relative_offset_or_address != 0) {
        --return_address.relative_offset_or_address;
    }
    return return_address;
}

}  // namespace

call_tree_frame_cache_t::call_tree_frame_cache_t(std::size_t nodes) : size_(nodes) {
    if (nodes == 0) {
        return;
    }
    CORLITH_CHECK(nodes <= std::numeric_limits<std::size_t>::max() / (2 * sizeof(slot_t)));
    // Mapped, not allocated: the kernel hands out anonymous pages already
    // zeroed, so no slot is written here one by one, nor walked when the
    // cache goes (an allocator's calloc may clear the block itself). Nearly
    // every slot is reached, so the pages are asked for at once, on the
    // thread making the cache: far cheaper than a fault per page on the
    // threads that map the samples. A kernel that refuses leaves them to be
    // mapped at the first touch.
    const std::size_t bytes = nodes * 2 * sizeof(slot_t);
    void* storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) {
        throw std::bad_alloc();
    }
    slots_ = static_cast<slot_t*>(storage);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(storage, bytes, MADV_POPULATE_WRITE);
#endif
}

call_tree_frame_cache_t::~call_tree_frame_cache_t() {
    if (slots_ != nullptr) {
        ::munmap(slots_, size_ * 2 * sizeof(slot_t));
    }
}

namespace {

constexpr std::uint8_t slot_in_kernel = 1;
constexpr std::uint8_t slot_has_symbol = 2;

}  // namespace

std::optional<call_tree_frame_cache_t::frame_t> call_tree_frame_cache_t::find(std::size_t index,
                                                                               bool at_call) const noexcept {
    if (index >= size_) {
        return std::nullopt;
    }
    slot_t& slot = slots_[(index * 2) + (at_call ? 1 : 0)];
    // The slot is written once, before its state turns to 2, and never again.
    if (std::atomic_ref(slot.state).load(std::memory_order_acquire) != 2) {
        return std::nullopt;
    }
    return frame_t{{global_symbol_uid_t{slot.symbol_uid}, slot.address, (slot.flags & slot_in_kernel) != 0},
                   (slot.flags & slot_has_symbol) != 0};
}

void call_tree_frame_cache_t::prefetch(std::size_t index) const noexcept {
    if (index < size_) {
        // Both slots of a node share one cache line.
        __builtin_prefetch(&slots_[index * 2]);
    }
}

bool call_tree_frame_cache_t::keep(std::size_t index, const resolved_location_t& location, bool at_call) noexcept {
    const auto uid = static_cast<std::uint64_t>(location.symbol_uid);
    if (index >= size_ || location.searched_jitted_code || uid > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    slot_t& slot = slots_[(index * 2) + (at_call ? 1 : 0)];
    const std::atomic_ref state(slot.state);
    std::uint8_t empty = 0;
    if (!state.compare_exchange_strong(empty, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
    }
    slot.address = location.address;
    slot.symbol_uid = static_cast<std::uint32_t>(uid);
    slot.flags = static_cast<std::uint8_t>((location.in_kernel ? slot_in_kernel : 0) |
                                           (location.has_symbol ? slot_has_symbol : 0));
    state.store(2, std::memory_order_release);
    return true;
}

thread_sample_mapper_t::thread_sample_mapper_t(backtrace_sample_mapper_t& mapper, images::image_map_t& image_map,
                                               global_symbol_lookup_handle_t symbols, vm_uid_t vm,
                                               unique_thread_id_t thread, std::span<const call_tree_node_t> call_tree,
                                               call_tree_frame_cache_t* frames)
    : mapper_(&mapper),
      image_map_(image_map),
      symbols_(std::move(symbols)),
      vm_(vm),
      thread_(thread),
      call_tree_(call_tree),
      frames_(frames) {
    CORLITH_CHECK(frames_ == nullptr || frames_->size() == call_tree_.size());
    make_empty(groups_);
}

thread_sample_mapper_t::local_group_t& thread_sample_mapper_t::local_group(std::uint64_t group) {
    if (const auto found = groups_.find(group); found != groups_.end()) {
        return found->second;
    }
    local_group_t local;
    local.key = group;
    {
        const std::lock_guard mapper_lock(mapper_->mutex);
        auto& shared = mapper_->groups[group];
        if (!shared) {
            shared = make_group_info();
        }
        local.shared_state = shared;
        const std::lock_guard group_lock(shared->mutex);
        local.group_column = shared->group_column;
        local.counter_columns = shared->counter_columns;
        local.metric_counter_columns = shared->metric_counter_columns;
        local.reason_columns = shared->reason_columns;
        local.trigger_columns = shared->trigger_columns;
    }
    const auto [entry, inserted] = groups_.emplace(group, std::move(local));
    CORLITH_CHECK(inserted);
    return entry->second;
}

std::uint64_t thread_sample_mapper_t::column_in(column_map_t local_group_t::*cache,
                                                column_map_t shared_info_t::*shared, std::uint32_t key) {
    local_group_t& local = *current_;
    column_map_t& mine = local.*cache;
    if (const auto hit = mine.find(key); hit != mine.end()) {
        return hit->second;
    }
    const std::shared_ptr<shared_info_t>& shared_state = local.shared_state;
    CORLITH_CHECK(shared_state != nullptr);
    const std::lock_guard lock(shared_state->mutex);
    column_map_t& theirs = (*shared_state).*shared;
    const std::uint64_t column = take_column(theirs, shared_state->next_column, key);
    // Copying the whole shared map lets later lookups of keys other threads
    // found hit the cache as well.
    mine = theirs;
    return column;
}

std::uint64_t thread_sample_mapper_t::group_column() {
    local_group_t& local = *current_;
    if (local.group_column) {
        return *local.group_column;
    }
    const std::shared_ptr<shared_info_t>& shared_state = local.shared_state;
    CORLITH_CHECK(shared_state != nullptr);
    const std::lock_guard lock(shared_state->mutex);
    if (!shared_state->group_column) {
        shared_state->group_column = shared_state->next_column++;
    }
    local.group_column = shared_state->group_column;
    return *local.group_column;
}

std::uint64_t thread_sample_mapper_t::counter_column(std::uint32_t key) {
    return column_in(&local_group_t::counter_columns, &shared_info_t::counter_columns, key);
}

std::uint64_t thread_sample_mapper_t::metric_counter_column(std::uint32_t key) {
    return column_in(&local_group_t::metric_counter_columns, &shared_info_t::metric_counter_columns, key);
}

void thread_sample_mapper_t::fill_values(mapped_sample_t& out, std::int64_t time,
                                         sample_classification_t classification, context_switch_reason_t reason,
                                         std::span<const sample_counter_value_t> counters, std::int64_t duration) {
    auto& values = out.values;
    const std::size_t n = counters.size();
    const auto append_counters = [&] {
        for (const sample_counter_value_t& counter : counters) {
            values.push_back({counter_column(static_cast<std::uint32_t>(counter.key)), counter.value});
        }
    };
    switch (classification) {
        case sample_classification_t::periodic:
            values.reserve(n + 1);
            values.push_back({group_column(), 1});
            append_counters();
            return;
        case sample_classification_t::counter_overflow:
            CORLITH_CHECK(!counters.empty());
            values.reserve(n + 1);
            values.push_back({column_in(&local_group_t::trigger_columns, &shared_info_t::trigger_columns,
                                        static_cast<std::uint32_t>(counters.front().key)),
                              1});
            append_counters();
            return;
        case sample_classification_t::off_cpu: {
            values.reserve(duration > 0 ? n + 1 : n);
            const db_virtual_machines_metadata_t& vm_map = mapper_->metadata.virtual_machines;
            const auto vm_it = vm_map.find(vm_);
            CORLITH_CHECK(vm_it != vm_map.end());
            if (duration == std::numeric_limits<std::int64_t>::max()) {
                // Off the CPU until the machine's capture ends.
                const __int128 end = static_cast<__int128>(vm_it->second.earliest_monotonic_delta) +
                                     static_cast<__int128>(vm_it->second.duration);
                const __int128 left = end - time;
                duration = left > 0 ? static_cast<std::int64_t>(
                                          std::min<__int128>(left, std::numeric_limits<std::int64_t>::max()))
                                    : 0;
            }
            if (duration > 0) {
                values.push_back({column_in(&local_group_t::reason_columns, &shared_info_t::reason_columns,
                                            static_cast<std::uint32_t>(reason)),
                                  duration});
            }
            append_counters();
            return;
        }
        case sample_classification_t::other: {
            values.reserve(n + 1);
            bool counted = false;
            for (const sample_counter_value_t& counter : counters) {
                const auto key = static_cast<std::uint32_t>(counter.key);
                values.push_back({metric_counter_column(key), counter.value});
                if (key != 0 && counter.value >= 1 && mapper_->metric_counter_keys.contains(key)) {
                    counted = true;
                }
            }
            if (counted) {
                values.push_back({metric_counter_column(0), 1});
            }
            return;
        }
    }
    CORLITH_FAIL("Unexpected sample_classification_t");
}

void thread_sample_mapper_t::walk_call_tree(std::uint64_t node_id) {
    stack_.clear();
    stack_nodes_.clear();
    if (node_id == 0) {
        return;
    }
    const call_tree_node_t* node = &call_tree_node_by_id(call_tree_, node_id);
    // A checked list has no node deeper than its length.
    const std::size_t depth = std::min(static_cast<std::size_t>(std::max(node->depth, 0)), call_tree_.size());
    stack_.reserve(depth);
    stack_nodes_.reserve(depth);
    const hashed_executable_path_records_t& paths = mapper_->metadata.executable_paths;
    while (true) {
        // Looked up for every node, cached or not: an unknown path id fails
        // the sample wherever its node is met.
        stack_.push_back(frame_address_t{
            node->address,
            find_executable_path_by_id(paths, static_cast<executable_path_id_t>(node->executable_path_id))});
        stack_nodes_.push_back(static_cast<std::size_t>(node->id - 1));
        if (frames_ != nullptr) {
            // Most nodes of a large tree are met once: their slots are not in
            // the processor's caches, and are loaded while the walk goes on.
            frames_->prefetch(stack_nodes_.back());
        }
        if (node->parent == 0) {
            break;
        }
        node = &call_tree_node_by_id(call_tree_, node->parent);
    }
}

resolved_location_t thread_sample_mapper_t::resolve(std::int64_t time, const frame_address_t& frame) {
    return visit_sample_addresses(mapper_->metadata.kernel_symbols, image_map_, mapper_->jitted_resolver, vm_,
                                  thread_, time, frame, symbols_);
}

call_tree_frame_cache_t::frame_t thread_sample_mapper_t::resolve_node(std::int64_t time, std::size_t j,
                                                                      bool at_call, bool& kept) {
    kept = false;
    if (frames_ != nullptr) {
        if (const std::optional<call_tree_frame_cache_t::frame_t> found = frames_->find(stack_nodes_[j], at_call)) {
            kept = true;
            return *found;
        }
    }
    const resolved_location_t location = resolve(time, at_call ? call_site(stack_[j]) : stack_[j]);
    if (frames_ != nullptr) {
        kept = frames_->keep(stack_nodes_[j], location, at_call);
    }
    return {{location.symbol_uid, location.address, location.in_kernel}, location.has_symbol};
}

mapped_sample_t& thread_sample_mapper_t::map_sample(mapped_sample_t& out, std::uint64_t group, std::int64_t time,
                                                    sample_classification_t classification,
                                                    context_switch_reason_t reason, const register_values_t& registers,
                                                    std::uint64_t node_id,
                                                    std::span<const sample_counter_value_t> counters,
                                                    std::int64_t duration) {
    if (group == profiling_report_group::metrics && !metrics_sampled_) {
        mapper_->metrics_sampled.store(true, std::memory_order_relaxed);
        metrics_sampled_ = true;
    }
    current_ = &local_group(group);

    out.frames.clear();
    out.values.clear();
    fill_values(out, time, classification, reason, counters, duration);

    if (!walked_ || walked_node_ != node_id) {
        walked_ = false;
        repeated_valid_ = false;
        walk_call_tree(node_id);
        walked_node_ = node_id;
        walked_ = true;
    }
    frame_registers_t frame_registers;
    if (stack_.size() >= 2) {
        frame_registers = read_frame_registers(registers);
    }
    if (repeated_valid_ && !frame_registers.valid) {
        out.frames.assign(repeated_frames_.begin(), repeated_frames_.end());
        return out;
    }
    // Whether every frame is a kept one, resolved without registers.
    bool all_kept = frames_ != nullptr;
    out.frames.reserve(stack_.size() + (frame_registers.valid ? 1 : 0));

    // Whether a frame of user code was emitted: the first is the leaf that
    // the reports charge once kernel frames are left out.
    bool user_frame = false;
    const auto emit_frame = [this, &out, &user_frame](const mapped_frame_t& frame, bool has_symbol) {
        if (!frame.in_kernel && !user_frame) {
            user_frame = true;
            if (frame.symbol_uid == global_symbol_uid_t::unknown) {
                // A leaf in user code that nothing names (jitted code the
                // jitdump does not list at the sample's time, anonymous
                // memory) stays a frame of unknown code: it keeps the self
                // time instead of giving it to its caller.
                if (unknown_code_uid_ == global_symbol_uid_t::unknown) {
                    unknown_code_uid_ = symbols_.tracker().image_symbol_uid(symbols_, 0, 0, 0);
                }
                out.frames.push_back({unknown_code_uid_, frame.address, frame.in_kernel});
                return;
            }
        }
        // A run of frames in one unresolved region collapses into one frame
        // (the leaf's run into that leaf); resolved recursion keeps every
        // frame.
        if (!has_symbol && !out.frames.empty() &&
            (out.frames.back().symbol_uid == frame.symbol_uid ||
             (frame.symbol_uid == global_symbol_uid_t::unknown && !frame.in_kernel &&
              out.frames.back().symbol_uid == unknown_code_uid_))) {
            return;
        }
        out.frames.push_back(frame);
    };
    const auto emit = [&emit_frame](const resolved_location_t& location) {
        emit_frame({location.symbol_uid, location.address, location.in_kernel}, location.has_symbol);
    };

    bool previous_in_kernel = false;
    std::size_t j = 0;
    while (j < stack_.size()) {
        if (j + 1 < stack_.size() && frame_registers.valid && stack_[j] == frame_registers.pc) {
            const resolved_location_t pc = resolve(time, frame_registers.pc);
            // The link register, the walked caller and a return address
            // found through the registers are all looked up at their call.
            const resolved_location_t lr = resolve(time, call_site(frame_registers.lr));
            const resolved_location_t next = resolve(time, call_site(stack_[j + 1]));
            emit(pc);
            if (const auto caller = unwind_caller(pc, lr, next, registers, [&](const frame_address_t& frame) {
                    return resolve(time, call_site(frame));
                })) {
                emit(*caller);
            }
            emit(next);
            previous_in_kernel = next.in_kernel;
            frame_registers.valid = false;
            all_kept = false;
            j += 2;
            continue;
        }
        // Every frame past the sampled one holds a return address, but for
        // the user frame right after the kernel's: that is where the thread
        // entered the kernel, and keeps its own address.
        const bool at_call = j > 0 && !(previous_in_kernel && !frame_in_kernel(mapper_->metadata.kernel_symbols,
                                                                                vm_, stack_[j]));
        bool kept = false;
        const call_tree_frame_cache_t::frame_t frame = resolve_node(time, j, at_call, kept);
        all_kept = all_kept && kept;
        previous_in_kernel = frame.frame.in_kernel;
        emit_frame(frame.frame, frame.has_symbol);
        ++j;
    }
    if (all_kept) {
        repeated_frames_.assign(out.frames.begin(), out.frames.end());
        repeated_valid_ = true;
    }
    return out;
}

}  // namespace corlith::analysis::profile
