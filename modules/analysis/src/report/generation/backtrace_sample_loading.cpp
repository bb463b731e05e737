/*
 * Turns the stored samples of one report group into per-function rows, column totals, call-path
 * trees and per-instruction values. `load_sample_data` walks the group's machines and their
 * threads and queues one `accumulate_backtrace` task for each selected thread. A task reads its
 * stream in order, reduces each stack with `filter_backtrace`, lets the group decide what the
 * sample adds, and gathers the values in accumulators of its own. Those are appended to the shared
 * accumulators under a mutex once the stream is finished. After the tasks are joined, the merged
 * trees are finalised and `make_samples_data` moves everything into the result, which stays null
 * on cancellation or failure.
 */
#include "analysis/report/generation/backtrace_sample_loading.h"

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "analysis/backtrace_postprocess/backtrace_postprocess_thread.h"
#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/report_files.h"
#include "core/logging/log.h"
#include "db/read/db_merged_l1_reader.h"

namespace corlith::analysis::report {

using profile::global_symbol_uid_t;

namespace {

// The all-ones index means "no column": `add_column_value` returns at once for it, before its
// range checks could fail.
constexpr std::uint64_t no_column = ~std::uint64_t{0};

// Adds in unsigned arithmetic because signed overflow is undefined: the largest value plus 1 wraps
// to the smallest instead.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// `substr` clamps its length, so a text shorter than the prefix compares unequal rather than
// failing: "lib" does not start with "libc.so".
bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

/// Whether one of the name's "." characters is followed by "so".
bool contains_so(std::string_view name) noexcept {
    return name.find(".so") != std::string_view::npos;
}

// Accepts both the plain and the versioned file name: "libc.so.6" matches the first test and
// "libc-2.31.so" the second, while "libcrypto.so" matches neither.
bool is_libc_image(std::string_view name) noexcept {
    return starts_with(name, "libc.so") || (starts_with(name, "libc-") && contains_so(name));
}

// Follows the same two name forms as `is_libc_image`, for example "libpthread.so.0" and
// "libpthread-2.31.so".
bool is_pthread_image(std::string_view name) noexcept {
    return starts_with(name, "libpthread.so") || (starts_with(name, "libpthread-") && contains_so(name));
}

/// The keys of the children of `id` in `table`, ascending; none when `id`
/// has no children.
std::set<std::uint64_t> child_keys_of(const std::unordered_map<corlith::db::db_entry_id_t,
                                                               corlith::db::db_entry_key_map_t>& table,
                                      corlith::db::db_entry_id_t id) {
    // An ordered set makes the walk over machines and threads, and so the order in which tasks are
    // queued, independent of the hash table's own order.
    std::set<std::uint64_t> keys;
    if (const auto it = table.find(id); it != table.end()) {
        for (const auto& [key, child] : it->second) {
            keys.insert(static_cast<std::uint64_t>(key));
        }
    }
    return keys;
}

/// The filtered paths of the stacks a thread met lately, one slot per hash
/// of the frames (a later stack takes the slot over).
class filtered_stack_cache_t {
public:
    // The filtered path depends on the frames alone within one task, but the tree node also
    // depends on the root. That is why `root` is kept beside `node` and compared before the node
    // is reused.
    struct entry_t {
        bool filled = false;
        std::vector<backtrace_frame_t> frames;
        backtrace_filter_result_t filtered;
        /// The root under which `node` ends the path, or null.
        const call_stack_node_t* root = nullptr;
        // The pointer stays usable while the tree grows, since children are held through
        // `unique_ptr` and adding siblings does not move them.
        call_stack_node_t* node = nullptr;
    };

    /// The slot of `frames`; it holds them when `filled` and its frames are
    /// equal.
    entry_t& entry_for(std::span<const backtrace_frame_t> frames) {
        // Folds whole words, not bytes, in the manner of FNV-1a. The hash only picks a slot and
        // the caller compares the frames themselves, so a collision costs a new filtering but
        // never gives a wrong path.
        std::uint64_t hash = 14695981039346656037ULL;
        for (const backtrace_frame_t& frame : frames) {
            hash = (hash ^ static_cast<std::uint64_t>(frame.symbol_uid)) * 1099511628211ULL;
            // Doubling the address frees the lowest bit for the kernel flag: address 0x10 gives
            // 0x20 in user mode and 0x21 in the kernel.
            hash = (hash ^ (frame.address * 2 + (frame.in_kernel ? 1 : 0))) * 1099511628211ULL;
        }
        // With 64 slots the remainder keeps just the lowest six bits, and after multiplication
        // these depend only on the low bits of the input. Mixing in the higher bits first spreads
        // stacks that differ only there.
        return slots_[(hash ^ (hash >> 29)) % slots_.size()];
    }

private:
    // On the heap: the task may run on a small stack.
    std::vector<entry_t> slots_ = std::vector<entry_t>(64);
};

// Fails unless the group's key is among the child keys of its directory. It runs before any task
// is made and again in each task, ahead of the first entry being read.
void check_group_listed(const backtrace_report_group_base_t& group) {
    const std::shared_ptr<const std::set<std::uint64_t>>& children = group.contents().group_directory.child_keys;
    CORLITH_CHECK(children != nullptr);
    if (!children->contains(static_cast<std::uint64_t>(group.key()))) {
        CORLITH_FAIL("Invalid sample-group specified");
    }
}

}  // namespace

// Returns the child of `node` for `uid`, creating it on first use. The parent link set here
// matters later: a null parent is how `add_column_value` recognises a root.
call_stack_node_t& find_or_add_child(call_stack_node_t& node, global_symbol_uid_t uid) {
    // `try_emplace` serves as lookup and insertion in one step. A new entry starts as a null
    // pointer, so it must be filled before the check below.
    auto [it, inserted] = node.children.try_emplace(uid);
    if (inserted) {
        it->second = std::make_unique<call_stack_node_t>();
        it->second->parent = &node;
    }
    call_stack_node_t* child = it->second.get();
    CORLITH_CHECK(child != nullptr);
    return *child;
}

// Adds one value in four places: the annotation region, the totals, the function's row and the
// path's node. The vectors must already be sized to hold `index`, since a short one fails the
// check instead of growing.
void add_column_value(call_stack_node_t& node, std::vector<std::int64_t>& output_total_values,
                      std::vector<std::int64_t>& output_row_values, annotated_function_data_accumulator_t& region,
                      std::uint64_t index, std::int64_t value) {
    if (index == no_column) {
        return;
    }
    accumulate_annotated_function_data(region, index, static_cast<std::uint64_t>(value));
    CORLITH_CHECK(index < output_total_values.size());
    CORLITH_CHECK(index < output_row_values.size());
    output_total_values[index] = wrapping_add(output_total_values[index], value);
    output_row_values[index] = wrapping_add(output_row_values[index], value);
    // A root stands for no function, so it gets no values of its own; the totals and the row have
    // already taken the value.
    if (node.parent != nullptr) {
        std::vector<std::int64_t>& node_values = node.values;
        CORLITH_CHECK(index < node_values.size());
        node_values[index] = wrapping_add(node_values[index], value);
    }
}

// Null is a normal answer and means the frame has no known symbol. A known uid without a
// definition means that the report's metadata is inconsistent, which is a failure.
const profile_symbol_t* lookup_report_symbol(const profile_symbols_t& symbols, global_symbol_uid_t uid) {
    if (uid == global_symbol_uid_t::unknown) {
        return nullptr;
    }
    const auto it = symbols.find(uid);
    if (it == symbols.end()) {
        const std::string message =
            "Missing symbol definition in report metadata for uid " + std::to_string(static_cast<std::uint64_t>(uid));
        CORLITH_FAIL(message.c_str());
    }
    return &it->second;
}

// Feeds one path entry, innermost first, into the search for the program's root. It returns true
// at the thread's entry function, where the walk can stop. Otherwise it records positions in the
// modified path from which `filter_backtrace` later works out the cut. An entry without an image
// name leaves the state as it was.
bool classify_root_frame(root_search_state_t& state, std::string_view executable_image_name, std::uint64_t index,
                         const profile_symbol_t& symbol, bool is_main_thread, bool second_entry) {
    if (symbol.symbol_name() == (is_main_thread ? "main" : "start_thread")) {
        state.root_symbol_found = true;
        return true;
    }
    const std::string_view image = symbol.image_name();
    if (image.empty()) {
        return false;
    }
    if (is_main_thread) {
        if (image == executable_image_name) {
            // Remembers the last two entries of the executable. For the images app, app, libc, app
            // at 0 to 3, the state ends with earlier 1, executable 3 and libc 2.
            state.earlier_executable_index = state.executable_index;
            state.executable_index = index;
        } else if (is_libc_image(image)) {
            state.libc_index = index;
        } else {
            // An entry from a different image shows that the run seen so far was not the start-up
            // sequence, so the search begins afresh further out.
            state.earlier_executable_index.reset();
            state.executable_index.reset();
            state.libc_index.reset();
        }
    } else if (is_libc_image(image)) {
        // The C library sits between the threads library and the thread's
        // own code; it neither starts nor ends the search.
    } else if (is_pthread_image(image)) {
        // An expanded frame fills two entries and `index` is that of the second. Stepping back one
        // makes the cut remove both: for entries 4 and 5 the recorded index is 4.
        state.pthread_index = second_entry ? index - 1 : index;
    } else {
        state.pthread_index.reset();
    }
    return false;
}

// Builds the path from innermost to outermost entry, chooses the leaf the sample is charged to,
// and cuts start-up frames off the outer end. `result` is reused between calls, so it is cleared
// first. It may end with an empty path and no leaf, which the caller counts as unattributed.
void filter_backtrace(const profile_symbols_t& symbols, std::span<const backtrace_frame_t> original_backtrace,
                      const sample_load_options_t& options, bool is_main_thread,
                      std::string_view executable_image_name, backtrace_filter_result_t& result) {
    result.modified_backtrace.clear();
    result.modified_to_original.clear();
    result.leaf_properties.reset();
    // A frame yields at most two entries, so twice the frame count avoids regrowth.
    result.modified_backtrace.reserve(original_backtrace.size() * 2);
    result.modified_to_original.reserve(original_backtrace.size() * 2);

    std::vector<backtrace_frame_t>& modified = result.modified_backtrace;
    bool found = false;
    std::optional<leaf_properties_t> leaf;
    std::optional<leaf_properties_t> user_candidate;
    std::optional<leaf_properties_t> kernel_candidate;
    root_search_state_t state;

    for (std::uint64_t i = 0; i < original_backtrace.size(); ++i) {
        const backtrace_frame_t& frame = original_backtrace[i];
        const profile_symbol_t* sym = lookup_report_symbol(symbols, frame.symbol_uid);
        const std::uint64_t m = modified.size();
        // A symbol with a different, known parent is code inlined into that parent. Take uid 7
        // with parent 3, followed by plain uid 9. With inlines the path is {7, 3, 9} and the map
        // to original frames {0, 0, 1}; without them they are {3, 9} and {0, 1}.
        const bool expanded = sym != nullptr && sym->parent_uid != global_symbol_uid_t::unknown &&
                              sym->parent_uid != frame.symbol_uid;
        if (!expanded) {
            modified.push_back(frame);
            result.modified_to_original.push_back(i);
        } else {
            if (options.use_inlines) {
                modified.push_back(frame);
                result.modified_to_original.push_back(i);
            }
            backtrace_frame_t copy = frame;
            copy.symbol_uid = sym->parent_uid;
            modified.push_back(copy);
            result.modified_to_original.push_back(i);
        }
        // `e` is the first entry this frame added and `c` the last. They differ only for an
        // expanded frame with inlines shown: the sample is then credited to the inlined function
        // `e`, while its instruction belongs to the enclosing function `c`.
        const backtrace_frame_t e = modified[m];
        const backtrace_frame_t c = modified.back();
        const profile_symbol_t* symbol = e.symbol_uid == frame.symbol_uid ? sym : lookup_report_symbol(symbols, e.symbol_uid);
        const profile_symbol_t* disasm_symbol =
            c.symbol_uid == e.symbol_uid ? symbol : lookup_report_symbol(symbols, c.symbol_uid);
        // An unknown symbol can neither become a leaf candidate here nor affect the root search,
        // but its entry stays in the path unless it ends up at the outer end.
        if (symbol == nullptr) {
            continue;
        }
        CORLITH_CHECK(disasm_symbol != nullptr);

        const leaf_properties_t properties{frame.symbol_uid, m,        e.symbol_uid, symbol,
                                           c.symbol_uid,     disasm_symbol, c.address};
        // The leaf is chosen alike with and without path filtering: code
        // without a name stays the leaf rather than being charged to its
        // nearest named caller. With kernel frames kept, the first frame
        // that is not passed over is the leaf, kernel or user: a sample
        // taken in the kernel stays the kernel's.
        if (!found) {
            if (!options.filter_kernel_addresses) {
                leaf = properties;
                found = true;
            } else if (e.in_kernel) {
                // A kernel address makes the candidates found further in obsolete: the leaf has to
                // come from beyond the outermost kernel frame met before the search ends.
                user_candidate.reset();
                kernel_candidate.reset();
            } else if (symbol->is_kernel) {
                // A kernel symbol at an address not marked as kernel is kept only as the last
                // resort, and the first such frame wins. It also discards a user candidate found
                // further in.
                if (!kernel_candidate) {
                    kernel_candidate = properties;
                }
                user_candidate.reset();
            } else if (symbol->symbol_record != nullptr && !symbol->symbol_name().empty()) {
                // The first named user function ends the search, yet the walk goes on, since the
                // callers are still needed for the path and for the root search.
                leaf = properties;
                found = true;
            } else if (!user_candidate) {
                user_candidate = properties;
            }
        }
        // Without path filtering the start-up frames above the root stay.
        if (!options.filter_callpaths) {
            continue;
        }
        // For an expanded frame the enclosing function is classified, as it is the one that can be
        // the thread's entry point. Its entry is the second of the two, hence `m + 1`.
        const bool is_root =
            disasm_symbol == symbol
                ? classify_root_frame(state, executable_image_name, m, *symbol, is_main_thread, false)
                : classify_root_frame(state, executable_image_name, m + 1, *disasm_symbol, is_main_thread, true);
        // Callers beyond the root are never added to the path, so no cut is needed for them.
        if (is_root) {
            break;
        }
    }

    // An unnamed user frame left over from the search lies further in than the named leaf, so it
    // takes precedence. For kernel frame, unnamed A, named B, the search stops at B but the leaf
    // becomes A.
    if (found) {
        if (user_candidate) {
            leaf = user_candidate;
        }
    } else if (user_candidate) {
        leaf = user_candidate;
    } else if (kernel_candidate) {
        leaf = kernel_candidate;
    }

    // Cut the frames beyond the program's own root.
    std::uint64_t root_index = modified.size();
    if (state.root_symbol_found) {
        // The walk stopped at the root frame, which stays.
    } else if (!is_main_thread) {
        // Drops the threads library's entry and what lies beyond it. Index 0 is left alone,
        // because cutting there would empty the path.
        if (state.pthread_index && *state.pthread_index != 0) {
            root_index = *state.pthread_index;
        }
    } else if (state.executable_index || state.earlier_executable_index) {
        const std::optional<std::uint64_t> first =
            state.earlier_executable_index ? state.earlier_executable_index : state.executable_index;
        // The cut applies only if the C library was entered from outside the program's own code,
        // that is, if it lies further out than the first remembered executable entry. A libc frame
        // at the inner end, called by the program, cuts nothing.
        if (state.libc_index && first && *state.libc_index > *first) {
            // With app at 0 and libc at 1 there is no earlier entry, and one entry is kept.
            if (!state.earlier_executable_index) {
                root_index = *state.executable_index + 1;
            } else if (state.executable_index && *state.libc_index < *state.executable_index) {
                root_index = *state.earlier_executable_index + 1;
            } else if (state.executable_index && *state.earlier_executable_index < *state.executable_index &&
                       *state.executable_index < *state.libc_index) {
                root_index = *state.executable_index + 1;
            }
        }
    }
    // Unknown entries at the outer end would only add nameless roots to the tree. A path made of
    // nothing else shrinks to zero.
    while (root_index > 0 && modified[root_index - 1].symbol_uid == global_symbol_uid_t::unknown) {
        --root_index;
    }
    CORLITH_CHECK(root_index <= result.modified_backtrace.size());
    // `modified_to_original` keeps its longer length; for the entries that remain, both vectors
    // still agree index by index.
    modified.resize(root_index);

    if (leaf && leaf->modified_index < modified.size()) {
        result.leaf_properties = leaf;
        return;
    }
    if (modified.empty()) {
        return;
    }
    // The leaf is cut off or was never found: the outermost frame left.
    const std::uint64_t last_modified_index = modified.size() - 1;
    CORLITH_CHECK(last_modified_index < result.modified_to_original.size());
    const std::uint64_t last_original_index = result.modified_to_original[last_modified_index];
    CORLITH_CHECK(last_original_index < original_backtrace.size());
    // If the last two entries come from the same original frame, the last is the enclosing
    // function, and the leaf should be the inlined one before it. With the map {0, 1, 1} the last
    // index is 2 and `k` becomes 1.
    const std::uint64_t k =
        last_modified_index > 0 && result.modified_to_original[last_modified_index - 1] == last_original_index
            ? last_modified_index - 1
            : last_modified_index;
    leaf_properties_t outermost;
    outermost.original_uid = original_backtrace[last_original_index].symbol_uid;
    outermost.modified_index = k;
    outermost.symbol_uid = modified[k].symbol_uid;
    outermost.symbol = lookup_report_symbol(symbols, outermost.symbol_uid);
    // Finds the enclosing function's entry again, so that the fallback leaf has the same split
    // between credited function and disassembled function as one found in the walk.
    std::uint64_t c = k;
    if (outermost.symbol != nullptr && outermost.symbol->parent_uid != global_symbol_uid_t::unknown &&
        outermost.symbol->parent_uid != outermost.symbol_uid && k + 1 < modified.size()) {
        c = k + 1;
    }
    outermost.disasm_symbol_uid = modified[c].symbol_uid;
    outermost.disasm_symbol = outermost.disasm_symbol_uid == outermost.symbol_uid
                                  ? outermost.symbol
                                  : lookup_report_symbol(symbols, outermost.disasm_symbol_uid);
    outermost.pos = modified[c].address;
    result.leaf_properties = outermost;
}

// Tells whether execution moved to another function since the previous sample. An unknown previous
// uid, as before any sample, counts as a change. Without inlines, samples in two functions inlined
// into the same parent share its uid and count as no change; with inlines the original uid must
// match too.
bool is_leaf_changed(const leaf_properties_t& previous, const leaf_properties_t& leaf, bool use_inlines) noexcept {
    if (previous.symbol_uid == global_symbol_uid_t::unknown || previous.symbol_uid != leaf.symbol_uid) {
        return true;
    }
    if (!use_inlines) {
        return false;
    }
    return previous.original_uid == global_symbol_uid_t::unknown || previous.original_uid != leaf.original_uid;
}

// Processes one thread's stream. It returns false when the group turns a sample down with
// `account_sample`; the values gathered so far are then dropped, because the merge comes only at
// the end.
bool accumulate_backtrace(const backtrace_task_state_t& state, percent_progress_monitor_factory_t& factory) {
    std::ostringstream label;
    label << "Accumulating backtrace for ";
    profile::write_unique_thread_id(label, state.thread);
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor(label.str());

    const report_db::report_db_reader_t& reader = state.reader;
    const std::optional<corlith::db::db_entry_id_t> stream_id =
        reader.find_stream(state.vm_directory, static_cast<std::uint64_t>(state.thread));
    // The thread's uid was taken from the keys of the stream table, so its stream has to exist.
    CORLITH_CHECK(stream_id.has_value());
    const time_and_thread_filter_t& filter = state.options.filter;
    corlith::db::read::db_merged_l1_reader_t entries(
        *reader.data(), reader.l0_entries(*stream_id),
        corlith::db::read::db_time_window_t{filter.window_start, filter.window_end});

    // These accumulators belong to the task alone, so the sample loop needs no lock.
    column_data_accumulator_t columns(state.column_count);
    call_stack_t call_stack(state.grouping);
    annotated_function_data_t annotations(std::max<std::uint64_t>(state.column_count, 1));
    check_group_listed(state.group);

    const profile_symbols_t& symbols = state.group.contents().profile_metadata.symbols;
    // Three cases: null lets samples from all cores pass, an empty set rejects every sample
    // because cores were chosen but none on this machine, and otherwise the machine's own set
    // decides.
    const auto core_filter = [&]() -> const std::unordered_set<std::uint32_t>* {
        if (!filter.core_filter_given) {
            return nullptr;
        }
        static const std::unordered_set<std::uint32_t> none;
        const auto it = filter.selected_cores.find(state.vm_uid);
        return it == filter.selected_cores.end() ? &none : &it->second;
    }();
    // A negative start and the largest possible end each stand for an open side of the window.
    const bool has_start = filter.window_start >= 0;
    const bool has_end = filter.window_end != std::numeric_limits<std::int64_t>::max();

    std::optional<corlith::db::read::l1_index_entry_t> last_entry;
    profile::report_sample_record_t record;
    std::vector<std::pair<std::uint64_t, std::int64_t>> pairs;
    std::vector<std::int64_t> sample_totals;
    std::vector<std::int64_t> sample_row;
    leaf_properties_t previous_leaf;
    std::uint8_t last_percent = 0;
    std::uint64_t unattributed = 0;
    // Stacks filtered lately: a sample with the same frames has the same
    // filtered path, and under the same root the same node (a busy thread
    // repeats its few stacks, the idle task of a system-wide capture above
    // all).
    filtered_stack_cache_t filtered_stacks;

    for (; entries.valid(); entries.advance()) {
        const corlith::db::read::l1_index_entry_t l1_entry = entries.current();
        // Entries must be strictly ascending, so a repeated entry fails as well. Both the early
        // end of the loop and the comparison with the previous leaf rely on this order.
        CORLITH_CHECK((!last_entry) || (*last_entry < l1_entry));
        last_entry = l1_entry;
        if (has_start && l1_entry.timestamp < filter.window_start) {
            continue;
        }
        // Both bounds are inclusive: with a window of 100 to 200, a sample at 200 is kept and one
        // at 201 ends the loop.
        if (has_end && l1_entry.timestamp > filter.window_end) {
            break;
        }
        profile::decode_report_sample_record(reader.read(l1_entry.offset, l1_entry.size), record);
        if (core_filter != nullptr && !core_filter->contains(record.core)) {
            continue;
        }
        // Progress is the share of underlying readers that are exhausted: 2 of 8 gives 25. The
        // monitor is told only when the figure rises.
        if (entries.reader_count() > 0) {
            const std::uint64_t left = entries.reader_count() - entries.run_dry_count();
            const auto percent = static_cast<std::uint8_t>(
                left == 0 ? 100 : 100 * entries.run_dry_count() / entries.reader_count());
            if (percent > last_percent) {
                monitor.set_percent(percent);
                last_percent = percent;
            }
        }

        // Dimensions that are not grouped by stay unset in the key, so their samples share a root.
        // When grouping by core, a thread that moves between cores gets one root for each.
        call_stack_group_key_t key;
        if (state.grouping.core) {
            key.core = core_no_t{record.core};
        }
        if (state.grouping.process) {
            key.process = state.process;
        }
        if (state.grouping.thread) {
            key.thread = state.thread;
        }
        call_stack_node_t& root = call_stack.get_root(key);

        if (record.sample.frames.empty()) {
            CORLITH_FAIL("!sample.backtrace.empty()");
        }
        filtered_stack_cache_t::entry_t& stack = filtered_stacks.entry_for(record.sample.frames);
        // Equal hashes do not prove equal stacks, so the frames are compared as well.
        if (!stack.filled || stack.frames != record.sample.frames) {
            filter_backtrace(symbols, record.sample.frames, state.options, state.is_main_thread,
                             state.executable_image_name, stack.filtered);
            stack.frames = record.sample.frames;
            stack.filled = true;
            // The old root and node belong to the stack just displaced; keeping them would credit
            // this sample to another path.
            stack.root = nullptr;
            stack.node = nullptr;
        }
        const backtrace_filter_result_t& filtered = stack.filtered;
        // Such a sample adds nothing to the totals and does not become the previous leaf; it is
        // only counted for the warning after the join.
        if (filtered.modified_backtrace.empty() || !filtered.leaf_properties) {
            ++unattributed;
            continue;
        }
        const leaf_properties_t& leaf = *filtered.leaf_properties;

        // The same stack can arrive under another root, for example after a move to another core.
        // The cached node then belongs to a different tree and the path is walked again.
        call_stack_node_t* node = stack.root == &root ? stack.node : nullptr;
        if (node == nullptr) {
            node = &root;
            const std::vector<backtrace_frame_t>& path = filtered.modified_backtrace;
            // Take a path {foo, bar, main} with its leaf at 0. Top-down descends main, bar, foo
            // and ends on the leaf; bottom-up descends foo, bar, main and ends on the outermost
            // caller. Entries further in than the leaf are left out either way.
            if (state.options.top_down) {
                // Counting down with `i - 1` as the index lets the unsigned loop reach entry 0
                // without wrapping.
                for (std::uint64_t i = path.size(); i > leaf.modified_index; --i) {
                    node = &find_or_add_child(*node, path[i - 1].symbol_uid);
                }
            } else {
                for (std::uint64_t i = leaf.modified_index; i < path.size(); ++i) {
                    node = &find_or_add_child(*node, path[i].symbol_uid);
                }
            }
            stack.root = &root;
            stack.node = node;
        }

        std::vector<std::int64_t>& row = columns.rows[static_cast<std::uint64_t>(leaf.symbol_uid)];
        // A new row starts empty and must be sized before `add_column_value` checks the index
        // against it.
        if (row.empty()) {
            row.assign(static_cast<std::size_t>(columns.n_columns), 0);
        }
        // Only nodes where some sample's path ends get value storage; nodes merely passed through
        // stay empty during the loop.
        if (node->parent != nullptr && node->values.size() < state.column_count) {
            node->values.resize(static_cast<std::size_t>(state.column_count), 0);
        }

        annotated_function_data_accumulator_t region;
        // The enclosing function is looked up rather than the inlined one, since the instruction
        // address lies in its code. Otherwise the region stays default-constructed.
        if (state.options.keep_instruction_data && leaf.disasm_symbol != nullptr) {
            region = find_annotation_region(annotations, leaf.disasm_symbol->function_records,
                                            leaf.disasm_symbol->symbol_record, leaf.pos);
        }

        // The group decides what a sample adds; its answer lands in the row,
        // the totals, the path's node and the annotation through one helper.
        pairs.clear();
        for (const profile::column_value_t& value : record.sample.values) {
            pairs.emplace_back(value.column, value.value);
        }
        // Both vectors are zeroed for each sample, so that they hold this sample's contribution
        // and nothing from the one before.
        sample_totals.assign(static_cast<std::size_t>(state.column_count), 0);
        sample_row.assign(static_cast<std::size_t>(state.column_count), 0);
        const sample_accounting_t accounting{state.options.metric_nesting_threshold,
                                             is_leaf_changed(previous_leaf, leaf, state.options.use_inlines),
                                             &state.refused_samples};
        const bool taken = state.group.account_sample(pairs, accounting, sample_totals, sample_row);
        // Set only after the accounting, which needs the comparison with the sample before this
        // one.
        previous_leaf = leaf;
        if (!taken) {
            return false;
        }
        for (std::uint64_t i = 0; i < sample_row.size(); ++i) {
            if (sample_row[i] != 0) {
                add_column_value(*node, columns.totals, row, region, i, sample_row[i]);
            }
        }
    }

    monitor.set_percent(100);
    monitor.complete();
    {
        // The lock is taken once per task and covers only the merge, so tasks do not hold each
        // other up while reading samples.
        std::lock_guard lock(state.shared.mutex);
        state.shared.columns.append(columns);
        state.shared.call_stack.append(call_stack);
        state.shared.annotations.append(annotations);
    }
    state.unattributed_samples.fetch_add(unattributed);
    // Counted after the merge, so a thread reported as done already has its values in the shared
    // accumulators.
    state.done_counter.fetch_add(1);
    return true;
}

// Consumes its three arguments: rows, totals and node values are moved out and the containers left
// cleared. The trees must be finalised beforehand, as their totals are taken over unchanged.
std::unique_ptr<samples_data_t> make_samples_data(column_data_accumulator_t&& columns, call_stack_t&& call_stack,
                                                 annotated_function_data_t&& annotations,
                                                 bool keep_instruction_data) {
    auto data = std::make_unique<samples_data_t>();
    for (auto& [uid, row] : columns.rows) {
        data->per_function_values.emplace(static_cast<global_symbol_uid_t>(uid), std::move(row));
    }
    columns.rows.clear();
    data->totals = std::move(columns.totals);

    // Copy each tree into the printers' nodes with an explicit list.
    for (auto& [key, root] : call_stack.roots) {
        if (!root) {
            continue;
        }
        auto copy = std::make_unique<callpath_tree_node_t>(std::move(root->values), std::move(root->totals));
        // An explicit list instead of recursion keeps very deep call paths from using up the
        // thread's stack.
        std::vector<std::pair<call_stack_node_t*, callpath_tree_node_t*>> pending{{root.get(), copy.get()}};
        while (!pending.empty()) {
            // The pair is copied out before the pop, so neither the pop nor the later insertions
            // can invalidate `from` and `to`.
            auto [from, to] = pending.back();
            pending.pop_back();
            std::vector<global_symbol_uid_t> keys;
            keys.reserve(from->children.size());
            for (const auto& [uid, child] : from->children) {
                if (child) {
                    keys.push_back(uid);
                }
            }
            // Children are created in ascending uid order, whatever order the source map yields.
            std::sort(keys.begin(), keys.end());
            for (const global_symbol_uid_t uid : keys) {
                call_stack_node_t& child = *from->children.at(uid);
                // `pending` keeps the address of this node while its siblings are still being
                // added, so `child` must return nodes that do not move.
                callpath_tree_node_t& target = to->child(uid);
                target.self = std::move(child.values);
                target.total = std::move(child.totals);
                pending.emplace_back(&child, &target);
            }
        }
        data->call_path_roots.emplace(call_path_root_key_t{key.core, key.process, key.thread}, std::move(copy));
    }
    call_stack.roots.clear();
    data->has_call_paths = true;

    if (keep_instruction_data) {
        std::vector<std::uint64_t> image_uids;
        for (const auto& [uid, image] : annotations.images) {
            image_uids.push_back(uid);
        }
        // Sorting gives the images a fixed order in the result, independent of the order of the
        // source map.
        std::sort(image_uids.begin(), image_uids.end());
        for (const std::uint64_t uid : image_uids) {
            annotated_image_data_t& image = annotations.images.at(uid);
            per_insn_data_t entry;
            entry.image = static_cast<images::image_instance_uid_t>(uid);
            for (auto& [slot, values] : image.instructions) {
                entry.slots.emplace(slot, std::vector<std::int64_t>(values.begin(), values.end()));
            }
            for (auto& [symbol, values] : image.functions) {
                entry.total_by_symbol.emplace(symbol, std::vector<std::int64_t>(values.begin(), values.end()));
            }
            data->per_insn_data.push_back(std::move(entry));
        }
    }
    annotations.images.clear();
    return data;
}

// Fills `result` only when all the work succeeds. It is reset first, so each early return leaves
// it null and old data cannot be mistaken for new.
void backtrace_report_group_base_t::load_sample_data(std::unique_ptr<samples_data_t>& result,
                                                     executor_interface_t& executor, sample_load_progress_t& progress,
                                                     const cancellation_predicate_t& cancelled,
                                                     const sample_load_options_t& options) {
    result.reset();
    const std::uint64_t column_count = columns_.column_count;
    const grouping_set_t grouping{options.group_by_core, options.group_by_process, options.group_by_thread};
    shared_accumulators_t shared(column_count, grouping);
    check_group_listed(*this);

    const report_db::report_db_reader_t& reader = *contents_.report_root;
    const auto& tables = reader.tables();
    const corlith::db::db_entry_id_t group_id =
        child_id(reader, contents_.group_directory.id, static_cast<std::uint64_t>(key_));
    const generic_process_model_t& processes = contents_.model.processes();

    // The counters, `shared` and `futures` must be declared before the guard below. Locals are
    // destroyed in reverse order, so the guard does its waiting while the objects the tasks use
    // still exist.
    std::atomic<std::uint64_t> done_counter{0};
    std::atomic<std::uint64_t> unattributed{0};
    std::atomic<std::uint64_t> refused{0};
    std::uint64_t total = 0;
    std::vector<executor_future_t<bool>> futures;
    // Every way out waits for the tasks made so far: they refer to the
    // accumulators and counters above.
    const pending_futures_guard_t<bool> wait_all(futures, executor);

    bool stopped = false;
    for (const std::uint64_t vm_uid : child_keys_of(tables.directories, group_id)) {
        const corlith::db::db_entry_id_t vm_id = child_id(reader, group_id, vm_uid);
        const std::set<std::uint64_t> threads = child_keys_of(tables.streams, vm_id);
        total += threads.size();
        // `total` runs on across machines, so the reservation covers earlier tasks too: machines
        // with 3 and 5 threads reserve 3 and then 8.
        futures.reserve(std::max<std::size_t>(futures.size(), static_cast<std::size_t>(total)));
        for (const std::uint64_t thread_uid : threads) {
            if (cancelled.is_set()) {
                // The `break` leaves only the loop over threads; the flag ends the loop over
                // machines and then the whole load.
                stopped = true;
                break;
            }
            if (!options.filter.selected_threads.contains(thread_uid)) {
                continue;
            }
            const auto [process_uid, thread_properties] = processes.find_thread(unique_thread_id_t{thread_uid});
            CORLITH_CHECK(thread_properties != nullptr);
            const process_properties_t* process_properties = processes.find_process(process_uid);
            CORLITH_CHECK(process_properties != nullptr);
            // The main thread is the one whose thread id equals the process id. The answer decides
            // whether the root search looks for "main" or "start_thread" and which rule cuts the
            // start-up frames.
            const bool is_main_thread =
                static_cast<std::uint32_t>(thread_properties->thread_id) == process_properties->process_id;
            const backtrace_task_state_t state{*this,
                                               grouping,
                                               options,
                                               done_counter,
                                               shared,
                                               reader,
                                               vm_id,
                                               vm_uid,
                                               process_uid,
                                               unique_thread_id_t{thread_uid},
                                               process_properties->name,
                                               column_count,
                                               is_main_thread,
                                               unattributed,
                                               refused};
            futures.push_back(executor_interface_t::make_task_and_future(
                executor, [state](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
                    return accumulate_backtrace(state, factory);
                }));
        }
        if (stopped) {
            break;
        }
    }
    if (stopped) {
        return;
    }

    const auto report_progress = [&] {
        progress.begin_step(simple_progress_step_t::working, done_counter.load(), total);
    };
    // On failure the accumulators may hold the values of some threads only, so nothing is handed
    // out.
    if (!join_bool_futures(futures, executor, report_progress)) {
        return;
    }

    if (const std::uint64_t count = unattributed.load(); count > 0) {
        CORLITH_LOG(warn) << count << " samples of "
                          << report_group_name(key_, ebs_counters_by_key(contents_.model.counters()))
                          << " could not be attributed to any function";
    }
    // The first refused sample is not part of this message: 5 refusals are logged as 4 further
    // samples, and a single one logs nothing here.
    if (const std::uint64_t count = refused.load(); count > 1) {
        CORLITH_LOG(warn) << (count - 1) << " further samples of "
                          << report_group_name(key_, ebs_counters_by_key(contents_.model.counters()))
                          << " mixed EBS and strobing metrics counters and were left out";
    }
    // Finalising has to wait for the join, because a later append could still add nodes and values
    // to these trees.
    for (auto& [key, root] : shared.call_stack.roots) {
        if (root) {
            root->finalise(column_count);
            shared.call_stack.max_height = std::max(shared.call_stack.max_height, root->height);
        }
    }
    // Uses the same minimum of one column as the annotations built by the tasks.
    shared.annotations.num_columns = std::max<std::uint64_t>(column_count, 1);
    result = make_samples_data(std::move(shared.columns), std::move(shared.call_stack), std::move(shared.annotations),
                               options.keep_instruction_data);
}

}  // namespace corlith::analysis::report
