#pragma once

// Report-wide symbol numbers: one `global_symbol_uid_t` per distinct image
// function (or inlined subroutine), kernel symbol and jitted function, shared
// by every thread of one report generation. Threads look numbers up through
// lookup states, private caches taken from the tracker's pool, so that a
// repeated lookup takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/profile/global_symbol_uid.h"
#include "core/types/strong_ids.h"
#include "data-source/linux/kallsyms_entry.h"

namespace corlith::analysis::profile {

struct jitted_symbol_record_t;
struct jitted_source_names_t;

/// 64-bit FNV-1a over the bytes of the key parts, in order.
[[nodiscard]] std::size_t fnv1a_hash_u64s(std::initializer_list<std::uint64_t> parts) noexcept;

struct kernel_symbol_key_t {
    std::uint64_t vm = 0;
    std::uint64_t address = 0;
    friend bool operator==(const kernel_symbol_key_t&, const kernel_symbol_key_t&) = default;
};

struct image_symbol_key_t {
    std::uint64_t image = 0;
    std::uint64_t symbol = 0;
    /// 0 for the function itself.
    std::uint64_t inlined = 0;
    friend bool operator==(const image_symbol_key_t&, const image_symbol_key_t&) = default;
};

struct jitted_symbol_key_t {
    /// The jitted symbol's number in the jitted-code pseudo-image (1, 2, ...).
    std::uint64_t number = 0;
    /// 0 for the function, a line-table source id + 1 for the part of the
    /// function attributed to that source.
    std::uint64_t source_key = 0;
    friend bool operator==(const jitted_symbol_key_t&, const jitted_symbol_key_t&) = default;
};

struct symbol_key_hash_t {
    std::size_t operator()(const kernel_symbol_key_t& k) const noexcept { return fnv1a_hash_u64s({k.vm, k.address}); }
    std::size_t operator()(const image_symbol_key_t& k) const noexcept {
        return fnv1a_hash_u64s({k.image, k.symbol, k.inlined});
    }
    std::size_t operator()(const jitted_symbol_key_t& k) const noexcept {
        return fnv1a_hash_u64s({k.number, k.source_key});
    }
};

struct image_symbol_entry_t {
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
    /// The function's uid for an inlined subroutine, else unknown.
    global_symbol_uid_t inlined_into = global_symbol_uid_t::unknown;
};

struct jitted_symbol_entry_t {
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
    /// The function's uid for a source part, else unknown.
    global_symbol_uid_t parent = global_symbol_uid_t::unknown;
    /// The jitted function's offset in the jitted-code pseudo-image.
    std::uint64_t code_value = 0;
};

/// An image symbol numbered outside the table (see
/// `global_symbol_tracker_t::register_image_function_unlisted`).
struct unlisted_image_symbol_t {
    image_symbol_key_t key;
    image_symbol_entry_t entry;
};

using kernel_symbol_table_t = std::unordered_map<kernel_symbol_key_t, global_symbol_uid_t, symbol_key_hash_t>;
using image_symbol_table_t = std::unordered_map<image_symbol_key_t, image_symbol_entry_t, symbol_key_hash_t>;
using jitted_symbol_table_t = std::unordered_map<jitted_symbol_key_t, jitted_symbol_entry_t, symbol_key_hash_t>;

/// A private cache of a tracker's tables: a subset of each, never wrong since
/// uids never change.
struct global_symbol_lookup_state_t {
    std::unordered_map<kernel_symbol_key_t, global_symbol_uid_t, symbol_key_hash_t> kernel;
    std::unordered_map<image_symbol_key_t, global_symbol_uid_t, symbol_key_hash_t> image;
    std::unordered_map<jitted_symbol_key_t, global_symbol_uid_t, symbol_key_hash_t> jitted;
};

class global_symbol_tracker_t;

/// One user's lookup state; gives it back to the tracker's pool when it ends.
class global_symbol_lookup_handle_t {
public:
    global_symbol_lookup_handle_t(global_symbol_tracker_t& tracker,
                                  std::unique_ptr<global_symbol_lookup_state_t> state) noexcept;
    global_symbol_lookup_handle_t(global_symbol_lookup_handle_t&& other) noexcept;
    global_symbol_lookup_handle_t& operator=(global_symbol_lookup_handle_t&&) = delete;
    global_symbol_lookup_handle_t(const global_symbol_lookup_handle_t&) = delete;
    global_symbol_lookup_handle_t& operator=(const global_symbol_lookup_handle_t&) = delete;
    ~global_symbol_lookup_handle_t();

    [[nodiscard]] global_symbol_tracker_t& tracker() const noexcept { return *tracker_; }
    [[nodiscard]] global_symbol_lookup_state_t& state() const noexcept { return *state_; }

private:
    global_symbol_tracker_t* tracker_;
    std::unique_ptr<global_symbol_lookup_state_t> state_;
};

class global_symbol_tracker_t {
public:
    global_symbol_tracker_t();
    global_symbol_tracker_t(const global_symbol_tracker_t&) = delete;
    global_symbol_tracker_t& operator=(const global_symbol_tracker_t&) = delete;

    /// The most recently returned state of the pool, or a new one filled with
    /// a copy of the tables.
    [[nodiscard]] std::unique_ptr<global_symbol_lookup_state_t> acquire_state();
    /// Gives `state` back to the pool (it is freed when the pool cannot grow).
    void release_state(std::unique_ptr<global_symbol_lookup_state_t> state) noexcept;
    /// A handle over a state from `acquire_state`.
    [[nodiscard]] global_symbol_lookup_handle_t acquire_handle();
    /// Replaces each cache of `state` by a copy of its table.
    void sync(global_symbol_lookup_state_t& state);

    /// The uid of an image function (inlined 0) or of an inlined subroutine of
    /// it; the function gets its uid first.
    [[nodiscard]] global_symbol_uid_t image_symbol_uid(global_symbol_lookup_handle_t& handle, std::uint64_t image,
                                                       std::uint64_t symbol, std::uint64_t inlined);
    /// Makes room for `count` more image symbols in the table and in the
    /// cache of `handle`, so that registering many at once does not grow
    /// them step by step. Uids and lookups are unchanged.
    void reserve_image_symbols(global_symbol_lookup_handle_t& handle, std::size_t count);
    /// Makes room for `count` more image symbols in the table only.
    void reserve_image_symbols(std::size_t count);
    /// Gives uids to an image function and then to the inlined subroutines
    /// of it in `inlined`, in order, as `image_symbol_uid` called on each in
    /// turn would (one already known keeps its uid), under one lock and
    /// without filling any lookup state.
    void register_image_function(std::uint64_t image, std::uint64_t symbol, std::span<const std::uint64_t> inlined);
    /// As `register_image_function`, for a last pass over whole images
    /// after which no lookup asks for their symbols: a symbol the table holds
    /// keeps its uid, one it lacks gets the uid `register_image_function`
    /// would give it but is appended to `out` instead of entering the table.
    /// So `out` is in uid order and the table stays as small as the lookups
    /// made it. A function may come once only: `out` is not searched for
    /// the ones of earlier calls.
    void register_image_function_unlisted(std::uint64_t image, std::uint64_t symbol,
                                          std::span<const std::uint64_t> inlined,
                                          std::vector<unlisted_image_symbol_t>& out);
    /// `register_image_function_unlisted` for every function of one image
    /// in turn, under one lock: function `f` is `symbols[f]`, its inlined
    /// subroutines those of `subroutines` from the end of the previous
    /// function's (`ends[f - 1]`, 0 for the first) to `ends[f]`.
    void register_image_functions_unlisted(std::uint64_t image, std::span<const std::uint64_t> symbols,
                                           std::span<const std::uint64_t> subroutines,
                                           std::span<const std::size_t> ends,
                                           std::vector<unlisted_image_symbol_t>& out);
    /// The uid of a kernel symbol of `vm`, keyed by its start address.
    [[nodiscard]] global_symbol_uid_t kernel_symbol_uid(global_symbol_lookup_handle_t& handle, vm_uid_t vm,
                                                        const ds::lnx::kallsyms_entry_t& symbol);
    /// The uid of a jitted function (source key 0, parent unknown) or of one of
    /// its source parts (parent = the function's uid).
    [[nodiscard]] global_symbol_uid_t jitted_symbol_uid(global_symbol_lookup_handle_t& handle,
                                                        const jitted_symbol_key_t& key, std::uint64_t code_value,
                                                        global_symbol_uid_t parent);
    /// Registers a resolved jitted function and every source of its line table
    /// that `sources` names.
    void register_jitted_symbol(global_symbol_lookup_handle_t& handle, const jitted_symbol_record_t& record,
                                const jitted_source_names_t& sources);

    /// The tables; read only after every user is done.
    [[nodiscard]] const kernel_symbol_table_t& kernel_symbols() const noexcept { return kernel_symbols_; }
    [[nodiscard]] const image_symbol_table_t& image_symbols() const noexcept { return image_symbols_; }
    [[nodiscard]] const jitted_symbol_table_t& jitted_symbols() const noexcept { return jitted_symbols_; }
    [[nodiscard]] std::uint64_t next_uid() const noexcept { return next_uid_; }
    /// The number of idle lookup states.
    [[nodiscard]] std::size_t pooled_states();

private:
    std::uint64_t next_uid_ = 1;
    kernel_symbol_table_t kernel_symbols_;
    image_symbol_table_t image_symbols_;
    jitted_symbol_table_t jitted_symbols_;
    /// The functions some key of the image table names, by image: a flag
    /// per symbol uid, or `any` where the uids are too large for flags.
    /// Built by `register_image_function_unlisted`, emptied whenever the
    /// table grows.
    struct listed_functions_t {
        std::vector<bool> symbols;
        bool any = false;
    };
    std::unordered_map<std::uint64_t, listed_functions_t> listed_functions_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<global_symbol_lookup_state_t>> pool_;
};

}  // namespace corlith::analysis::profile
