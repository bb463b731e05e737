/*
 * Assigns kernel, image and jitted symbols numbers that all handles share. Tables guarded by
 * mutex_ hold the assigned numbers, and a handle carries a private cache of them that it reads
 * without the lock. A lookup tries the cache, then the table, where a missing key takes the next
 * number from next_uid_, and stores the result in the cache. Caches go back to a pool with their
 * handle and may lag behind the tables, which costs only a locked lookup because a number in a
 * table does not change. Image functions can also be numbered without entering the table, with the
 * new entries handed to the caller.
 */
#include "analysis/profile/global_symbol_tracker.h"

#include <new>
#include <utility>

#include "analysis/profile/jitted_symbol_resolver.h"
#include "core/assertion.h"

namespace corlith::analysis::profile {

namespace {

constexpr std::size_t initial_buckets = 8;

// The chain invariant of the image and jitted tables: a function has no
// parent, a part of a function (inlined subroutine, source) has one.
void check_chain(std::uint64_t inner, global_symbol_uid_t parent) {
    // Accepts (0, unknown) and (7, a known uid); fails on (7, unknown) and (0, a known uid).
    // jitted_symbol_uid passes its source_key as inner, although the message speaks of inlined
    // subroutines.
    const bool function = inner == 0 && parent == global_symbol_uid_t::unknown;
    const bool part = inner != 0 && parent != global_symbol_uid_t::unknown;
    if (!function && !part) {
        CORLITH_FAIL(
            "((key.inlined_uid == images::inlined_subroutine_uid_t::unknown_name) && (inlined_into_uid == "
            "global_symbol_uid_t::unknown)) || ((key.inlined_uid != images::inlined_subroutine_uid_t::unknown_name) "
            "&& (inlined_into_uid != global_symbol_uid_t::unknown))");
    }
}

template <typename Map>
void make_empty(Map& map) {
    map.max_load_factor(1.0F);
    map.rehash(initial_buckets);
}

template <typename Cache, typename Key>
global_symbol_uid_t remember(Cache& cache, const Key& key, global_symbol_uid_t uid) {
    // Callers come here right after a miss on the same key in a cache no other handle uses, so the
    // insertion has to succeed.
    const bool inserted = cache.emplace(key, uid).second;
    CORLITH_CHECK(inserted);
    return uid;
}

}  // namespace

std::size_t fnv1a_hash_u64s(std::initializer_list<std::uint64_t> parts) noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::uint64_t part : parts) {
        // Shifting feeds the bytes from the lowest upward whatever the machine's byte order:
        // 0x0102 gives 02, then 01, then six zeros.
        for (int i = 0; i < 8; ++i) {
            hash ^= (part >> (8 * i)) & 0xFFU;
            hash *= 1099511628211ULL;
        }
    }
    return static_cast<std::size_t>(hash);
}

global_symbol_lookup_handle_t::global_symbol_lookup_handle_t(
    global_symbol_tracker_t& tracker, std::unique_ptr<global_symbol_lookup_state_t> state) noexcept
    : tracker_(&tracker), state_(std::move(state)) {}

// The source's state_ is left null, so its destructor returns nothing and the cache enters the
// pool once.
global_symbol_lookup_handle_t::global_symbol_lookup_handle_t(global_symbol_lookup_handle_t&& other) noexcept
    : tracker_(other.tracker_), state_(std::move(other.state_)) {}

global_symbol_lookup_handle_t::~global_symbol_lookup_handle_t() {
    // The tracker is reached through a plain pointer and has to outlive its handles.
    if (state_) {
        tracker_->release_state(std::move(state_));
    }
}

global_symbol_tracker_t::global_symbol_tracker_t() {
    make_empty(kernel_symbols_);
    make_empty(image_symbols_);
    make_empty(jitted_symbols_);
}

std::unique_ptr<global_symbol_lookup_state_t> global_symbol_tracker_t::acquire_state() {
    {
        // This scope closes before sync, which locks mutex_ itself; still holding it there would
        // lock the mutex twice on one thread. A pooled state is handed out as it was left: symbols
        // added since are misses that the table answers.
        const std::lock_guard lock(mutex_);
        if (!pool_.empty()) {
            auto state = std::move(pool_.back());
            pool_.pop_back();
            return state;
        }
    }
    auto state = std::make_unique<global_symbol_lookup_state_t>();
    make_empty(state->kernel);
    make_empty(state->image);
    make_empty(state->jitted);
    sync(*state);
    return state;
}

void global_symbol_tracker_t::release_state(std::unique_ptr<global_symbol_lookup_state_t> state) noexcept {
    if (!state) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // A handle's destructor calls this, so an allocation failure must not escape. Room is made
    // before the move: full pools of 1, 2 and 4 ask for 2, 4 and 7 places.
    try {
        if (pool_.size() == pool_.capacity()) {
            pool_.reserve(pool_.size() + pool_.size() / 2 + 1);
        }
        pool_.push_back(std::move(state));
    } catch (const std::bad_alloc&) {
        // The state is freed with `state`.
    }
}

global_symbol_lookup_handle_t global_symbol_tracker_t::acquire_handle() {
    return global_symbol_lookup_handle_t(*this, acquire_state());
}

void global_symbol_tracker_t::sync(global_symbol_lookup_state_t& state) {
    // One lock covers all three copies, so the cache matches the tables at a single moment. Image
    // and jitted entries are reduced to their uid.
    const std::lock_guard lock(mutex_);
    state.kernel = kernel_symbols_;
    state.image.clear();
    state.image.reserve(image_symbols_.size());
    for (const auto& [key, entry] : image_symbols_) {
        state.image.emplace(key, entry.uid);
    }
    state.jitted.clear();
    for (const auto& [key, entry] : jitted_symbols_) {
        state.jitted.emplace(key, entry.uid);
    }
}

std::size_t global_symbol_tracker_t::pooled_states() {
    const std::lock_guard lock(mutex_);
    return pool_.size();
}

global_symbol_uid_t global_symbol_tracker_t::image_symbol_uid(global_symbol_lookup_handle_t& handle,
                                                              std::uint64_t image, std::uint64_t symbol,
                                                              std::uint64_t inlined) {
    auto& cache = handle.state().image;
    const image_symbol_key_t key{image, symbol, inlined};
    if (const auto hit = cache.find(key); hit != cache.end()) {
        return hit->second;
    }
    // The function comes first, since the subroutine stores its uid as parent. The recursion
    // passes 0, so it goes one level deep, and it runs before mutex_ is taken. With empty tables
    // and no other caller, asking for subroutine 7 gives the function one number and the
    // subroutine the next.
    const global_symbol_uid_t inlined_into =
        inlined != 0 ? image_symbol_uid(handle, image, symbol, 0) : global_symbol_uid_t::unknown;
    check_chain(inlined, inlined_into);
    global_symbol_uid_t uid{};
    {
        const std::lock_guard lock(mutex_);
        // Another handle may have added the key since this cache was filled; its uid is then
        // reused and no number is spent.
        const auto [entry, inserted] = image_symbols_.try_emplace(key);
        if (inserted) {
            entry->second = image_symbol_entry_t{static_cast<global_symbol_uid_t>(next_uid_++), inlined_into};
            // register_image_functions_unlisted builds these flags from the table. Left standing,
            // they could omit the new function, and that method would then give it a second uid.
            listed_functions_.clear();
        }
        uid = entry->second.uid;
    }
    return remember(cache, key, uid);
}

void global_symbol_tracker_t::reserve_image_symbols(global_symbol_lookup_handle_t& handle, std::size_t count) {
    auto& cache = handle.state().image;
    cache.reserve(cache.size() + count);
    const std::lock_guard lock(mutex_);
    image_symbols_.reserve(image_symbols_.size() + count);
}

void global_symbol_tracker_t::reserve_image_symbols(std::size_t count) {
    const std::lock_guard lock(mutex_);
    image_symbols_.reserve(image_symbols_.size() + count);
}

void global_symbol_tracker_t::register_image_function(std::uint64_t image, std::uint64_t symbol,
                                                      std::span<const std::uint64_t> inlined) {
    const std::lock_guard lock(mutex_);
    const auto assign = [this](const image_symbol_key_t& key, global_symbol_uid_t inlined_into) {
        check_chain(key.inlined, inlined_into);
        const auto [entry, inserted] = image_symbols_.try_emplace(key);
        if (inserted) {
            entry->second = image_symbol_entry_t{static_cast<global_symbol_uid_t>(next_uid_++), inlined_into};
            listed_functions_.clear();
        }
        return entry->second.uid;
    };
    const global_symbol_uid_t function = assign(image_symbol_key_t{image, symbol, 0}, global_symbol_uid_t::unknown);
    for (const std::uint64_t subroutine : inlined) {
        // 0 is the key of the function itself and would fail check_chain when paired with a
        // parent.
        if (subroutine != 0) {
            (void)assign(image_symbol_key_t{image, symbol, subroutine}, function);
        }
    }
}

void global_symbol_tracker_t::register_image_function_unlisted(std::uint64_t image, std::uint64_t symbol,
                                                               std::span<const std::uint64_t> inlined,
                                                               std::vector<unlisted_image_symbol_t>& out) {
    const std::size_t ends[] = {inlined.size()};
    register_image_functions_unlisted(image, std::span<const std::uint64_t>(&symbol, 1), inlined, ends, out);
}

void global_symbol_tracker_t::register_image_functions_unlisted(std::uint64_t image,
                                                                std::span<const std::uint64_t> symbols,
                                                                std::span<const std::uint64_t> subroutines,
                                                                std::span<const std::size_t> ends,
                                                                std::vector<unlisted_image_symbol_t>& out) {
    // Each end closes one function's range of subroutines and opens the next: symbols {10, 11},
    // subroutines {4, 5, 6} and ends {2, 3} give 4 and 5 to 10, and 6 to 11.
    CORLITH_CHECK(symbols.size() == ends.size());
    const std::lock_guard lock(mutex_);
    if (listed_functions_.empty() && !image_symbols_.empty()) {
        // Which functions the table names at all, so that the many it does
        // not name are told without a lookup.
        for (const auto& [key, entry] : image_symbols_) {
            listed_functions_t& listed = listed_functions_[key.image];
            // Bounds the flag list: a symbol number of 16777216 or more would need a list longer
            // than that, so any is set instead and every function of the image is looked up in the
            // table.
            if (key.symbol >= (std::uint64_t{1} << 24)) {
                listed.any = true;
            } else if (!listed.any) {
                if (listed.symbols.size() <= key.symbol) {
                    listed.symbols.resize(key.symbol + 1);
                }
                listed.symbols[key.symbol] = true;
            }
        }
    }
    // Nothing below adds to the table, so the image's flags hold for all of
    // its functions.
    const auto found = listed_functions_.find(image);
    const listed_functions_t* listed = found == listed_functions_.end() ? nullptr : &found->second;
    std::size_t begin = 0;
    for (std::size_t f = 0; f < symbols.size(); ++f) {
        const std::uint64_t symbol = symbols[f];
        const std::size_t end = ends[f];
        CORLITH_CHECK(begin <= end && end <= subroutines.size());
        // False means that the table holds neither the function nor any of its subroutines, since
        // each key sets the flag of its symbol whatever its inlined part.
        const bool maybe_listed = listed != nullptr && (listed->any || (symbol < listed->symbols.size() &&
                                                                        listed->symbols[symbol]));
        const std::size_t first = out.size();
        const auto assign = [&](const image_symbol_key_t& key, global_symbol_uid_t inlined_into) {
            check_chain(key.inlined, inlined_into);
            if (maybe_listed) {
                if (const auto known = image_symbols_.find(key); known != image_symbols_.end()) {
                    return known->second.uid;
                }
            }
            // A subroutine named twice in the function's own (few) entries.
            for (std::size_t i = first; i < out.size(); ++i) {
                if (out[i].key == key) {
                    return out[i].entry.uid;
                }
            }
            // The number comes from the shared counter under the lock, so it cannot clash with
            // those in the tables, though the entry itself goes only to out.
            const image_symbol_entry_t entry{static_cast<global_symbol_uid_t>(next_uid_++), inlined_into};
            out.push_back(unlisted_image_symbol_t{key, entry});
            return entry.uid;
        };
        const global_symbol_uid_t function =
            assign(image_symbol_key_t{image, symbol, 0}, global_symbol_uid_t::unknown);
        for (const std::uint64_t subroutine : subroutines.subspan(begin, end - begin)) {
            if (subroutine != 0) {
                (void)assign(image_symbol_key_t{image, symbol, subroutine}, function);
            }
        }
        begin = end;
    }
}

global_symbol_uid_t global_symbol_tracker_t::kernel_symbol_uid(global_symbol_lookup_handle_t& handle, vm_uid_t vm,
                                                               const ds::lnx::kallsyms_entry_t& symbol) {
    auto& cache = handle.state().kernel;
    // The vm is part of the key because the same start address in two of them stands for two
    // symbols.
    const kernel_symbol_key_t key{static_cast<std::uint64_t>(vm), symbol.start_address};
    if (const auto hit = cache.find(key); hit != cache.end()) {
        return hit->second;
    }
    global_symbol_uid_t uid{};
    {
        const std::lock_guard lock(mutex_);
        const auto [entry, inserted] = kernel_symbols_.try_emplace(key);
        if (inserted) {
            entry->second = static_cast<global_symbol_uid_t>(next_uid_++);
        }
        uid = entry->second;
    }
    return remember(cache, key, uid);
}

global_symbol_uid_t global_symbol_tracker_t::jitted_symbol_uid(global_symbol_lookup_handle_t& handle,
                                                               const jitted_symbol_key_t& key,
                                                               std::uint64_t code_value, global_symbol_uid_t parent) {
    auto& cache = handle.state().jitted;
    if (const auto hit = cache.find(key); hit != cache.end()) {
        return hit->second;
    }
    check_chain(key.source_key, parent);
    global_symbol_uid_t uid{};
    {
        const std::lock_guard lock(mutex_);
        const auto [entry, inserted] = jitted_symbols_.try_emplace(key);
        if (inserted) {
            // Parent and code_value are kept from the first registration; a later call with the
            // same key gets the old uid and changes neither.
            entry->second = jitted_symbol_entry_t{static_cast<global_symbol_uid_t>(next_uid_++), parent, code_value};
        }
        uid = entry->second.uid;
    }
    return remember(cache, key, uid);
}

void global_symbol_tracker_t::register_jitted_symbol(global_symbol_lookup_handle_t& handle,
                                                     const jitted_symbol_record_t& record,
                                                     const jitted_source_names_t& sources) {
    // Done before the line table is looked at, so a record without one still gets its function
    // uid, which the sources below need as parent.
    const global_symbol_uid_t function =
        jitted_symbol_uid(handle, {record.number, 0}, record.code_offset, global_symbol_uid_t::unknown);
    if (!record.line_table) {
        return;
    }
    for (const jitted_line_record_t& line : *record.line_table) {
        if (line.source_id == 0) {
            continue;
        }
        // Id 4 becomes key 5. Widening before the addition keeps the largest id of a narrower type
        // from wrapping to 0, the function's key.
        const std::uint64_t source_key = std::uint64_t{line.source_id} + 1;
        // Sources without a known name get no uid. A source repeated on many lines is answered by
        // the cache after the first.
        if (sources.sources.contains(source_key)) {
            (void)jitted_symbol_uid(handle, {record.number, source_key}, record.code_offset, function);
        }
    }
}

}  // namespace corlith::analysis::profile
