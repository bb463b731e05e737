#pragma once

// Asynchronous and nested annotation slices on the channels of the
// annotation stream. A channel shows one text at a time, so every slice
// that is open at the same time as another needs a channel of its own:
// async slices of a track take channels down from 2147483647 (reusing those
// of ended slices), nested slices one channel per depth up from
// -2147483648. Each track (its name, per thread) is an annotation series of
// its own, with group 0 named after the track.

#include <algorithm>
#include <functional>
#include <tuple>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::db {

/// The colour of the empty text that ends a slice.
inline constexpr std::uint32_t ended_slice_colour = 0xFFD0D0D0u;

/// Hands out the annotation series of (namespace, track name): 2, 3, 4 ...
/// in order of first use, one counter for every namespace.
class annotation_series_interner_t {
public:
    std::uint64_t intern(std::uint32_t name_space, const std::string& name) {
        auto& names = keys_[name_space];
        const auto [entry, inserted] = names.try_emplace(name, next_);
        if (inserted) {
            ++next_;
        }
        return entry->second;
    }

private:
    std::unordered_map<std::uint32_t, std::map<std::string, std::uint64_t>> keys_;
    std::uint64_t next_ = 2;
};

/// A byte of value 32 or less counts as blank.
[[nodiscard]] inline std::string_view trim_blanks(std::string_view text, bool front = true) noexcept {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (front && !text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// A nested track's name as (group name, channel name): the trimmed name
/// split at its first line break, else the trimmed name twice.
[[nodiscard]] inline std::pair<std::string, std::string> split_flame_track_name(std::string_view name) {
    const std::string_view trimmed = trim_blanks(name);
    const auto line_break = trimmed.find_first_of("\n\r");
    if (line_break == std::string_view::npos) {
        return {std::string(trimmed), std::string(trimmed)};
    }
    return {std::string(trim_blanks(trimmed.substr(0, line_break), false)),
            std::string(trim_blanks(trimmed.substr(line_break + 1)))};
}

/// `Streams` writes the annotation records: write_text, write_channel_name
/// and write_group_name of the annotation event streams.
template <typename Streams>
class async_annotation_tracker_t {
public:
    static constexpr std::int32_t first_channel = std::numeric_limits<std::int32_t>::max();

    async_annotation_tracker_t(Streams& streams, annotation_series_interner_t& interner) noexcept
        : streams_(&streams), interner_(&interner) {}

    void async_begin(std::int64_t timestamp, std::int64_t thread, std::int32_t async_id, std::uint32_t colour,
                     const std::string& group_name, const std::string& label) {
        const std::uint64_t key = interner_->intern(0, group_name);
        entry_t& entry = entries_.try_emplace({key, thread}, entry_t{group_name, {}, {}}).first->second;
        const auto series = static_cast<std::int64_t>(key);
        if (!entry.group_written) {
            streams_->write_group_name(timestamp, thread, series, 0, entry.name);
            entry.group_written = true;
        }
        std::int32_t channel = 0;
        if (const auto open = entry.open.find(async_id); open != entry.open.end()) {
            channel = open->second;
        } else {
            if (entry.free.empty()) {
                channel = entry.next_channel--;
                streams_->write_channel_name(timestamp, thread, series, channel, 0, entry.name);
            } else {
                channel = entry.free.back();
                entry.free.pop_back();
            }
            entry.open.emplace(async_id, channel);
        }
        streams_->write_text(timestamp, thread, series, channel, colour, label);
    }

    void async_end(std::int64_t timestamp, std::int64_t thread, std::int32_t async_id,
                   const std::string& group_name) {
        const std::uint64_t key = interner_->intern(0, group_name);
        const auto found = entries_.find({key, thread});
        if (found == entries_.end()) {
            return;
        }
        entry_t& entry = found->second;
        const auto open = entry.open.find(async_id);
        if (open == entry.open.end()) {
            return;
        }
        const std::int32_t channel = open->second;
        entry.open.erase(open);
        entry.free.push_back(channel);
        std::sort(entry.free.begin(), entry.free.end());
        streams_->write_text(timestamp, thread, static_cast<std::int64_t>(key), channel, ended_slice_colour, "");
    }

    /// At the end of data: every slice still open ends at `timestamp`.
    void finish(std::int64_t timestamp) {
        for (auto& [key, entry] : entries_) {
            std::vector<std::int32_t> channels;
            for (const auto& [id, channel] : entry.open) {
                channels.push_back(channel);
            }
            std::sort(channels.begin(), channels.end(), std::greater<>());
            for (const std::int32_t channel : channels) {
                streams_->write_text(timestamp, key.second, static_cast<std::int64_t>(key.first), channel,
                                     ended_slice_colour, "");
            }
            entry.open.clear();
        }
    }

private:
    struct entry_t {
        std::string name;
        std::unordered_map<std::int32_t, std::int32_t> open;
        /// Channels of ended slices, ascending.
        std::vector<std::int32_t> free;
        std::int32_t next_channel = first_channel;
        bool group_written = false;
    };

    Streams* streams_;
    annotation_series_interner_t* interner_;
    std::map<std::pair<std::uint64_t, std::int64_t>, entry_t> entries_;
};

template <typename Streams>
class push_pop_annotation_tracker_t {
public:
    static constexpr std::int32_t first_channel = std::numeric_limits<std::int32_t>::min();

    push_pop_annotation_tracker_t(Streams& streams, annotation_series_interner_t& interner) noexcept
        : streams_(&streams), interner_(&interner) {}

    void flame_push(std::int64_t timestamp, std::int64_t thread, std::uint32_t colour, const std::string& group_name,
                    const std::string& label) {
        const std::uint64_t key = interner_->intern(1, group_name);
        auto found = entries_.find({key, thread});
        if (found == entries_.end()) {
            entry_t entry;
            std::tie(entry.group_name, entry.channel_name) = split_flame_track_name(group_name);
            found = entries_.emplace(std::pair{key, thread}, std::move(entry)).first;
        }
        const std::int32_t channel = depth_step(timestamp, thread, key, found->second, true);
        streams_->write_text(timestamp, thread, static_cast<std::int64_t>(key), channel, colour, label);
    }

    void flame_pop(std::int64_t timestamp, std::int64_t thread, const std::string& group_name) {
        const std::uint64_t key = interner_->intern(1, group_name);
        const auto found = entries_.find({key, thread});
        if (found == entries_.end() || found->second.depth == first_channel) {
            return;
        }
        const std::int32_t channel = depth_step(timestamp, thread, key, found->second, false);
        streams_->write_text(timestamp, thread, static_cast<std::int64_t>(key), channel, ended_slice_colour, "");
    }

    /// At the end of data: every depth still pushed ends at `timestamp`,
    /// the deepest first.
    void finish(std::int64_t timestamp) {
        for (auto& [key, entry] : entries_) {
            while (entry.depth != first_channel) {
                --entry.depth;
                streams_->write_text(timestamp, key.second, static_cast<std::int64_t>(key.first), entry.depth,
                                     ended_slice_colour, "");
            }
        }
    }

private:
    struct entry_t {
        std::string group_name;
        std::string channel_name;
        std::int32_t depth = first_channel;
        std::int32_t highest_defined = std::numeric_limits<std::int32_t>::min();
        std::int32_t lowest_defined = std::numeric_limits<std::int32_t>::max();
        bool group_written = false;
    };

    std::int32_t depth_step(std::int64_t timestamp, std::int64_t thread, std::uint64_t key, entry_t& entry,
                            bool push) {
        const auto series = static_cast<std::int64_t>(key);
        if (!entry.group_written) {
            streams_->write_group_name(timestamp, thread, series, 0, entry.group_name);
            entry.group_written = true;
        }
        std::int32_t channel = 0;
        if (push) {
            channel = entry.depth;
            // A depth past the largest channel stays on it.
            if (entry.depth != std::numeric_limits<std::int32_t>::max()) {
                ++entry.depth;
            }
        } else {
            --entry.depth;
            channel = entry.depth;
        }
        // The range starts empty (highest below lowest), so the first
        // channel always widens it.
        if (channel > entry.highest_defined || channel < entry.lowest_defined) {
            entry.highest_defined = std::max(entry.highest_defined, channel);
            entry.lowest_defined = std::min(entry.lowest_defined, channel);
            streams_->write_channel_name(timestamp, thread, series, channel, 0, entry.channel_name);
        }
        return channel;
    }

    Streams* streams_;
    annotation_series_interner_t* interner_;
    std::map<std::pair<std::uint64_t, std::int64_t>, entry_t> entries_;
};

}  // namespace corlith::jubrelformat::db
