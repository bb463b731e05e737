/*
 * Turns annotations into byte records and appends them to a stream opened when the object is
 * constructed. A public write method hands the private `write` an upper size bound and a lambda
 * that packs its fields. `write` stages that many bytes, runs the lambda at once, gives back what
 * was not used and indexes the result. The kinds share one sequence counter, so records with equal
 * timestamps keep the order of the calls. Call `close` after the last record to have failures of
 * the final index write raised.
 */
#pragma once

// The annotations of a virtual machine: bookmarks, channel texts and the
// names of channels and groups, and images. One stream per virtual machine
// under top-level directory 4; each record is a kind byte and packed fields,
// indexed under (timestamp, sequence).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

inline constexpr std::uint64_t annotation_events_directory_key = 4;

/// The record kinds of the annotation stream.
enum class annotation_record_kind_t : std::uint8_t {
    // These values are stored as the first byte of a record, so renumbering one changes the
    // meaning of data already written.
    bookmark = 0,
    text = 1,
    channel_name = 2,
    group_name = 3,
    visual = 4,
};

/// The largest encodings of each kind without its text or image bytes.
inline constexpr std::size_t annotation_bookmark_record_max_size = 26;
// A packed 64-bit field takes up to 10 bytes and a 32-bit one up to 5: kind 1, thread 10, series
// 10, channel 5, colour 5 and text length 10 make 41.
inline constexpr std::size_t annotation_text_record_max_size = 41;
inline constexpr std::size_t annotation_channel_name_record_max_size = 41;
// One 32-bit field fewer than a channel name, which also stores the channel: 41 - 5 = 36.
inline constexpr std::size_t annotation_group_name_record_max_size = 36;
// Kind 1, thread 10 and image length 10.
inline constexpr std::size_t annotation_visual_record_max_size = 21;

template <typename Stream>
class db_annotation_event_streams_t {
public:
    template <typename Root>
        requires std::is_same_v<typename Root::stream_type, Stream>
    db_annotation_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : stream_(root->add_directory(static_cast<typename Root::root_key_type>(annotation_events_directory_key))
                      .open_stream(static_cast<std::uint64_t>(vm))) {}

    // A copy would share the stream but count on its own, so two records could get the same
    // sequence number.
    db_annotation_event_streams_t(const db_annotation_event_streams_t&) = delete;
    db_annotation_event_streams_t& operator=(const db_annotation_event_streams_t&) = delete;

    /// `thread` is -1 for a bookmark that belongs to no thread.
    void write_bookmark(std::int64_t timestamp, std::int64_t thread, std::uint32_t colour, std::string_view label) {
        // The timestamp is not packed into the record; it goes to the index alone. Capturing by
        // reference is fine because the lambda runs before `write` returns.
        write(timestamp, annotation_bookmark_record_max_size + label.size(), [&](std::span<std::uint8_t> out) {
            out = pack_kind(out, annotation_record_kind_t::bookmark);
            out = corlith::db::codec::pack(out, thread);
            out = corlith::db::codec::pack(out, colour);
            return pack_text(out, label);
        });
    }

    void write_text(std::int64_t timestamp, std::int64_t thread, std::int64_t series, std::int32_t channel,
                    std::uint32_t colour, std::string_view text) {
        write(timestamp, annotation_text_record_max_size + text.size(), [&](std::span<std::uint8_t> out) {
            out = pack_kind(out, annotation_record_kind_t::text);
            out = corlith::db::codec::pack(out, thread);
            out = corlith::db::codec::pack(out, series);
            out = corlith::db::codec::pack(out, channel);
            out = corlith::db::codec::pack(out, colour);
            return pack_text(out, text);
        });
    }

    void write_channel_name(std::int64_t timestamp, std::int64_t thread, std::int64_t series, std::int32_t channel,
                            std::uint32_t group, std::string_view name) {
        // The layout matches a text record except for the kind byte and the group in the place of
        // the colour.
        write(timestamp, annotation_channel_name_record_max_size + name.size(), [&](std::span<std::uint8_t> out) {
            out = pack_kind(out, annotation_record_kind_t::channel_name);
            out = corlith::db::codec::pack(out, thread);
            out = corlith::db::codec::pack(out, series);
            out = corlith::db::codec::pack(out, channel);
            out = corlith::db::codec::pack(out, group);
            return pack_text(out, name);
        });
    }

    void write_group_name(std::int64_t timestamp, std::int64_t thread, std::int64_t series, std::uint32_t group,
                          std::string_view name) {
        write(timestamp, annotation_group_name_record_max_size + name.size(), [&](std::span<std::uint8_t> out) {
            out = pack_kind(out, annotation_record_kind_t::group_name);
            out = corlith::db::codec::pack(out, thread);
            out = corlith::db::codec::pack(out, series);
            out = corlith::db::codec::pack(out, group);
            return pack_text(out, name);
        });
    }

    void write_visual(std::int64_t timestamp, std::int64_t thread, std::span<const std::uint8_t> image) {
        write(timestamp, annotation_visual_record_max_size + image.size(), [&](std::span<std::uint8_t> out) {
            out = pack_kind(out, annotation_record_kind_t::visual);
            out = corlith::db::codec::pack(out, thread);
            return pack_bytes(out, image);
        });
    }

    /// The sequence number the next record gets.
    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }

    /// Writes the stream's last index entries; failures raise. Destruction
    /// does the same without raising.
    void close() { stream_->close(); }

    // The caller shares ownership, so a kept pointer holds the stream alive after this object is
    // gone.
    [[nodiscard]] const std::shared_ptr<Stream>& stream() const noexcept { return stream_; }

private:
    static std::span<std::uint8_t> pack_kind(std::span<std::uint8_t> out, annotation_record_kind_t kind) {
        if (out.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        // Stored as a plain byte, not through the codec.
        out[0] = static_cast<std::uint8_t>(kind);
        return out.subspan(1);
    }

    static std::span<std::uint8_t> pack_bytes(std::span<std::uint8_t> out, std::span<const std::uint8_t> bytes) {
        // The length goes first so that the end of the bytes can be found; an empty text is a
        // length of 0 with nothing after it.
        out = corlith::db::codec::pack(out, static_cast<std::uint64_t>(bytes.size()));
        // Checked after the length is packed, since that has already used part of the room.
        if (out.size() < bytes.size()) {
            CORLITH_FAIL("unexpected short write");
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            out[i] = bytes[i];
        }
        return out.subspan(bytes.size());
    }

    static std::span<std::uint8_t> pack_text(std::span<std::uint8_t> out, std::string_view text) {
        // The characters are stored as they are, with no terminator, and zero bytes inside the
        // text are kept.
        return pack_bytes(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                             text.size()));
    }

    /// Reserves `room` bytes, lets `encode` fill the front and return what
    /// is left, keeps only the bytes used and indexes the record.
    template <typename Encode>
    void write(std::int64_t timestamp, std::size_t room, Encode&& encode) {
        auto& buffer = stream_->buffer();
        const std::span<std::uint8_t> bytes = buffer.allocate({}, room);
        const std::span<std::uint8_t> rest = encode(bytes);
        // `commit` takes the count of unused bytes, not of used ones: a 3-byte label reserves 26 +
        // 3 = 29, and if the record takes 9, the argument is 20.
        const auto location = buffer.commit(rest.size());
        // The location is known only after the commit. An encoder that raises never gets here, so
        // it uses up no sequence number.
        stream_->append(timestamp, next_sequence_++, location);
    }

    std::shared_ptr<Stream> stream_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace corlith::analysis::db::write
