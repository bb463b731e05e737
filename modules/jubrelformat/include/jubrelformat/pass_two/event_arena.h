#pragma once

// Storage for the held events of the second pass: each event is kept as the
// alternative it holds, in as many bytes as that alternative needs, rather
// than in a slot as large as the largest alternative of the event variant.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace corlith::jubrelformat::pass_two {

/// Events of variant type `Variant` stored one after the other in blocks, each
/// as its own alternative behind a small header. An event never moves once
/// stored: more room is another block, and a slot stays valid until `clear`.
/// Taking an event moves it out and leaves it behind moved from; `clear`
/// destroys every event stored and keeps the blocks for the next ones.
template <typename Variant>
class event_arena_t {
    static constexpr std::size_t alternative_count = std::variant_size_v<Variant>;

    template <std::size_t... I>
    static constexpr std::size_t largest_alignment(std::index_sequence<I...>) noexcept {
        return std::max({alignof(std::uint64_t), alignof(std::variant_alternative_t<I, Variant>)...});
    }

public:
    /// Where an event is stored; valid until `clear`.
    using slot_t = std::size_t;

    /// The alignment of every entry, header and event.
    static constexpr std::size_t alignment = largest_alignment(std::make_index_sequence<alternative_count>{});
    static_assert(alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    /// The size of the first block and of the largest block made when the
    /// last one is full.
    static constexpr std::size_t first_block_size = std::size_t{4} << 10U;
    static constexpr std::size_t largest_block_size = std::size_t{64} << 10U;

    event_arena_t() = default;
    event_arena_t(event_arena_t&& other) noexcept
        : first_(std::exchange(other.first_, nullptr)), current_(std::exchange(other.current_, nullptr)),
          count_(std::exchange(other.count_, 0)), last_(std::exchange(other.last_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    event_arena_t& operator=(event_arena_t&& other) noexcept {
        if (this != &other) {
            release();
            first_ = std::exchange(other.first_, nullptr);
            current_ = std::exchange(other.current_, nullptr);
            count_ = std::exchange(other.count_, 0);
            last_ = std::exchange(other.last_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    event_arena_t(const event_arena_t&) = delete;
    event_arena_t& operator=(const event_arena_t&) = delete;
    ~event_arena_t() { release(); }

    /// Stores `event`: an alternative of `Variant` as itself, a `Variant` as
    /// the alternative it holds, anything else as the alternative `Variant`
    /// would make of it. Returns its slot. A failure stores nothing.
    template <typename Event>
        requires std::is_constructible_v<Variant, Event&&>
    slot_t emplace(Event&& event) {
        using event_type = std::remove_cvref_t<Event>;
        if constexpr (std::is_same_v<event_type, Variant>) {
            if (event.valueless_by_exception()) {
                throw std::bad_variant_access();
            }
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                slot_t slot = 0;
                (void)((event.index() == I ? (slot = store<I>(std::get<I>(std::forward<Event>(event))), true) : false) ||
                       ...);
                return slot;
            }(std::make_index_sequence<alternative_count>{});
        }
        else if constexpr (index_of<event_type>() < alternative_count) {
            return store<index_of<event_type>()>(std::forward<Event>(event));
        }
        else {
            return emplace(Variant(std::forward<Event>(event)));
        }
    }

    /// Destroys the event stored last, which must be in its block still as
    /// `emplace` left it (to undo a store whose bookkeeping failed).
    void pop_last() noexcept {
        std::byte* entry = data_of(current_) + last_;
        destroy_entry(entry);
        current_->used = last_;
        --count_;
    }

    /// Moves the event at `slot` out into a `Variant`; it stays behind moved
    /// from.
    [[nodiscard]] Variant take(slot_t slot) {
        std::byte* entry = reinterpret_cast<std::byte*>(slot);
        return movers[header_of(entry).index](entry + header_size);
    }

    /// Calls `f` with the event at `slot` as the alternative it holds.
    template <typename F>
    void visit(slot_t slot, F&& f) const {
        const std::byte* entry = reinterpret_cast<const std::byte*>(slot);
        visit_at(header_of(entry).index, entry + header_size, f, std::make_index_sequence<alternative_count>{});
    }

    /// Calls `f` with the event at `slot` as the alternative it holds, which
    /// `f` may move from; it stays behind until the arena is cleared.
    template <typename F>
    void visit_mutable(slot_t slot, F&& f) {
        std::byte* entry = reinterpret_cast<std::byte*>(slot);
        visit_mutable_at(header_of(entry).index, entry + header_size, f,
                         std::make_index_sequence<alternative_count>{});
    }

    /// Fetches the first bytes of the entry at `slot` (its header and the
    /// start of the event). Inlined always, as prefetching must be.
    [[gnu::always_inline]] static void prefetch(slot_t slot) noexcept {
        const auto* bytes = reinterpret_cast<const char*>(slot);
        __builtin_prefetch(bytes);
        __builtin_prefetch(bytes + 64);
    }

    /// How many events are stored.
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    /// The bytes of the blocks held for events, used or not.
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    /// Destroys every event stored; the blocks stay for the next ones.
    void clear() noexcept {
        destroy_all();
        for (block_t* block = first_; block != nullptr; block = block->next) {
            block->used = 0;
        }
        current_ = first_;
        count_ = 0;
        last_ = 0;
    }

    /// Gives the blocks back as well.
    void release() noexcept {
        destroy_all();
        while (first_ != nullptr) {
            block_t* next = first_->next;
            ::operator delete(static_cast<void*>(first_));
            first_ = next;
        }
        current_ = nullptr;
        count_ = 0;
        last_ = 0;
        capacity_ = 0;
    }

private:
    struct header_t {
        std::uint32_t index;
        /// The bytes of the entry, header and padding included.
        std::uint32_t size;
    };
    static constexpr std::size_t round_up(std::size_t n) noexcept { return (n + alignment - 1) / alignment * alignment; }
    static constexpr std::size_t header_size = round_up(sizeof(header_t));

    /// A block's bookkeeping sits at its start, before the entries: one
    /// allocation a block.
    struct block_t {
        block_t* next;
        std::size_t capacity;
        std::size_t used;
    };
    static constexpr std::size_t block_header_size = round_up(sizeof(block_t));
    static std::byte* data_of(block_t* block) noexcept {
        return reinterpret_cast<std::byte*>(block) + block_header_size;
    }

    template <typename T, std::size_t... I>
    static constexpr std::size_t index_in(std::index_sequence<I...>) noexcept {
        std::size_t found = alternative_count;
        ((std::is_same_v<std::variant_alternative_t<I, Variant>, T> && found == alternative_count ? (found = I, 0) : 0),
         ...);
        return found;
    }
    template <typename T>
    static constexpr std::size_t index_of() noexcept {
        return index_in<T>(std::make_index_sequence<alternative_count>{});
    }

    template <std::size_t I>
    using alternative_t = std::variant_alternative_t<I, Variant>;

    static header_t& header_of(std::byte* entry) noexcept { return *std::launder(reinterpret_cast<header_t*>(entry)); }
    static const header_t& header_of(const std::byte* entry) noexcept {
        return *std::launder(reinterpret_cast<const header_t*>(entry));
    }

    template <std::size_t I>
    static Variant move_out(std::byte* object) {
        return Variant(std::in_place_index<I>, std::move(*std::launder(reinterpret_cast<alternative_t<I>*>(object))));
    }
    template <std::size_t I>
    static void destroy(std::byte* object) noexcept {
        std::destroy_at(std::launder(reinterpret_cast<alternative_t<I>*>(object)));
    }
    template <std::size_t... I>
    static constexpr auto mover_table(std::index_sequence<I...>) noexcept {
        return std::array<Variant (*)(std::byte*), alternative_count>{&move_out<I>...};
    }
    template <std::size_t... I>
    static constexpr auto destroyer_table(std::index_sequence<I...>) noexcept {
        return std::array<void (*)(std::byte*) noexcept, alternative_count>{&destroy<I>...};
    }
    static constexpr auto movers = mover_table(std::make_index_sequence<alternative_count>{});
    static constexpr auto destroyers = destroyer_table(std::make_index_sequence<alternative_count>{});

    template <typename F, std::size_t... I>
    static void visit_at(std::uint32_t index, const std::byte* object, F& f, std::index_sequence<I...>) {
        (void)((index == I ? (f(*std::launder(reinterpret_cast<const alternative_t<I>*>(object))), true) : false) || ...);
    }

    template <typename F, std::size_t... I>
    static void visit_mutable_at(std::uint32_t index, std::byte* object, F& f, std::index_sequence<I...>) {
        (void)((index == I ? (f(*std::launder(reinterpret_cast<alternative_t<I>*>(object))), true) : false) || ...);
    }

    static void destroy_entry(std::byte* entry) noexcept { destroyers[header_of(entry).index](entry + header_size); }

    /// Room for `size` bytes in the block being filled or a later one; the
    /// block it is in becomes the one being filled.
    std::byte* room(std::size_t size) {
        if (current_ != nullptr) {
            if (current_->capacity - current_->used >= size) {
                return data_of(current_) + current_->used;
            }
            // A later block kept from before is used when it is large enough.
            while (current_->next != nullptr) {
                current_ = current_->next;
                if (current_->capacity >= size) {
                    return data_of(current_);
                }
            }
        }
        const std::size_t grown =
            current_ == nullptr ? first_block_size : std::min(largest_block_size, current_->capacity * 2);
        const std::size_t capacity = std::max(grown, size);
        auto* block = static_cast<block_t*>(::operator new(block_header_size + capacity));
        ::new (static_cast<void*>(block)) block_t{nullptr, capacity, 0};
        if (current_ == nullptr) {
            first_ = block;
        }
        else {
            current_->next = block;
        }
        current_ = block;
        capacity_ += capacity;
        return data_of(block);
    }

    template <std::size_t I, typename Event>
    slot_t store(Event&& event) {
        constexpr std::size_t size = header_size + round_up(sizeof(alternative_t<I>));
        static_assert(size <= largest_block_size);
        std::byte* entry = room(size);
        ::new (static_cast<void*>(entry + header_size)) alternative_t<I>(std::forward<Event>(event));
        ::new (static_cast<void*>(entry)) header_t{static_cast<std::uint32_t>(I), static_cast<std::uint32_t>(size)};
        last_ = static_cast<std::size_t>(entry - data_of(current_));
        current_->used = last_ + size;
        ++count_;
        return reinterpret_cast<slot_t>(entry);
    }

    /// Blocks after the one being filled hold nothing.
    void destroy_all() noexcept {
        if (count_ == 0) {
            return;
        }
        for (block_t* block = first_; block != nullptr; block = block->next) {
            std::size_t offset = 0;
            while (offset < block->used) {
                std::byte* entry = data_of(block) + offset;
                offset += header_of(entry).size;
                destroy_entry(entry);
            }
            if (block == current_) {
                break;
            }
        }
    }

    block_t* first_ = nullptr;
    /// The block being filled.
    block_t* current_ = nullptr;
    std::size_t count_ = 0;
    /// Where the entry stored last starts in the block being filled.
    std::size_t last_ = 0;
    /// The bytes of all blocks for entries.
    std::size_t capacity_ = 0;
};

}  // namespace corlith::jubrelformat::pass_two
