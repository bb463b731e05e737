/*
 * Decodes one fuzz input with one of four CAM decoders and checks properties of the result. The
 * first byte picks the decoder, and the bytes after it are the record. A failed check throws
 * std::logic_error, which process_cam_records_input lets escape so that the fuzzer stops, while
 * assertion failures and length errors are turned into an outcome.
 */
#include "fuzz/cam_records_input.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_work_payload.h"
#include "analysis/images/warning_tracker.h"
#include "core/assertion.h"
#include "core/codec/packed_string.h"

namespace corlith::fuzz {
namespace {

using namespace corlith::analysis;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// An empty view may hold a null pointer or point to other storage, so it is not checked. In a
// 10-byte input, a 4-byte text may start at offset 6 at the latest, since 6 + 4 reaches the end
// exactly.
void require_inside(std::string_view text, std::span<const std::uint8_t> input) {
    if (text.empty()) {
        return;
    }
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    require(first >= input.data() && first + text.size() <= input.data() + input.size(), "text outside the record");
}

void stream_record(std::span<const std::uint8_t> input) {
    const auto record = cam::decode_cam_stream_record(input);
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // The record alternatives differ in their members, so a check is compiled in just for
            // those that have the member it reads.
            if constexpr (requires { r.name; }) {
                require_inside(r.name, input);
            }
            if constexpr (requires { r.detail_text; }) {
                require_inside(r.detail_text, input);
            }
            if constexpr (requires { r.dependencies; }) {
                require(r.dependencies.size() <= input.size(), "more dependencies than bytes");
            }
            (void)sizeof(T);
        },
        record);
}

void payload(std::span<const std::uint8_t> input) {
    std::span<const std::uint8_t> rest = input;
    const auto decoded = cam::decode_work_payload(rest);
    // Decoding shortens rest from the front, so the difference in size is what the payload took,
    // and the label list is read from where it ended.
    const auto used = input.size() - rest.size();
    const auto labels = cam::read_label_list(rest);
    require(labels.size() <= input.size(), "more labels than bytes");

    // The decoded payload encodes within its reservation and decodes to the
    // same value (not always to the same bytes: a narrow field written as a
    // short negative value comes back zero-extended).
    std::vector<std::uint8_t> again(cam::work_payload_max_size(decoded));
    const auto left = cam::encode_work_payload(again, decoded);
    // The encoder returns the unused tail of the buffer. Without this cut the spare bytes would
    // still be there after decoding, and the in.empty() check below would fail.
    again.resize(again.size() - left.size());
    require(used >= 1, "payload without a kind byte");
    std::span<const std::uint8_t> in(again);
    require(cam::decode_work_payload(in) == decoded, "payload changed by a round trip");
    require(in.empty(), "payload round trip left bytes");
}

void check_tree(const std::vector<report::cam_track_definition_t>& tracks, std::uint32_t parent) {
    std::vector<std::pair<const std::vector<report::cam_track_definition_t>*, std::uint32_t>> pending{
        {&tracks, parent}};
    while (!pending.empty()) {
        // The entry is copied because pop_back and emplace_back would invalidate a reference to
        // it. The explicit stack keeps deeply nested tracks from exhausting the call stack.
        const auto [level, uid] = pending.back();
        pending.pop_back();
        for (const auto& track : *level) {
            require(track.parent_track_uid == uid, "track under the wrong parent");
            pending.emplace_back(&track.children, track.track_uid);
        }
    }
}

void metadata(std::span<const std::uint8_t> input) {
    images::warning_tracker_t warnings;
    report::cam_metadata_decode_context_t context{std::nullopt, warnings};
    while (input.size() >= 2) {
        const std::uint8_t token = input[0];
        // The length byte is clamped to what is left: for the bytes 5, 200, a, b, c the item gets
        // min(200, 3) = 3 bytes. A single trailing byte ends the loop undecoded.
        const std::size_t length = std::min<std::size_t>(input[1], input.size() - 2);
        report::decode_cam_metadata_item(token, input.subspan(2, length), context);
        input = input.subspan(2 + length);
    }
    if (context.result) {
        check_tree(context.result->tracks, report::cam_top_level_track);
        for (const auto& [uid, item] : context.result->work_items) {
            require(uid == item.item_uid, "work item under another uid");
        }
    }
}

void lists(std::span<const std::uint8_t> input) {
    const std::size_t size = input.size();
    const auto attachments = cam::read_attachment_list(input);
    // An attachment takes at least four bytes.
    require(4 * attachments.size() <= size - input.size(), "more attachments than bytes");
    // The attachment reader has advanced input, so the bound for the byte list is measured from
    // here.
    const std::size_t before = input.size();
    const auto bytes = unpack_byte_list(input);
    require(bytes.size() <= before, "byte list longer than its input");
}

}  // namespace

input_outcome_t process_cam_records_input(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::span<const std::uint8_t> input = data.subspan(1);
    try {
        switch (data[0] % 4) {
            case 0:
                stream_record(input);
                break;
            case 1:
                payload(input);
                break;
            case 2:
                metadata(input);
                break;
            default:
                lists(input);
                break;
        }
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    } catch (const std::length_error&) {
        // std::length_error derives from std::logic_error. Catching the base class here would also
        // swallow the failures of require.
        return input_outcome_t::assertion_failure;
    }
    return input_outcome_t::accepted;
}

}  // namespace corlith::fuzz
