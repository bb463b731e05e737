/*
 * Rebuilds the model of one CAM stream from its metadata items, fed one at a time to
 * decode_cam_metadata_item. The token picks a decoder, which reads its fields and adds them to the
 * model in the shared context. The view item creates that model, so it has to come first and only
 * once. Tracks form a tree and are attached as they arrive, which means a parent must precede its
 * children.
 */
#include "analysis/cam/cam_metadata.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "analysis/cam/cam_record_reader.h"
#include "core/assertion.h"
#include "core/types/counters.h"

namespace corlith::analysis::report {
namespace {

using cam::cam_record_reader_t;

// Gives the decoders other than decode_view the model to add to, and fails if the view has not
// been seen. They call it after reading their fields, so a cut item is reported as cut even when
// the view is absent too.
cam_stream_metadata_t& existing(cam_metadata_decode_context_t& context) {
    if (context.result == std::nullopt) {
        CORLITH_FAIL("result != std::nullopt");
    }
    return *context.result;
}

void decode_view(cam_record_reader_t& reader, cam_metadata_decode_context_t& context) {
    const std::uint32_t view_uid = reader.u32();
    const std::uint64_t vm_uid = reader.u64();
    std::string name = reader.text();
    const std::int64_t process_utid = reader.i64();
    if (context.result != std::nullopt) {
        CORLITH_FAIL("result == std::nullopt");
    }
    auto& model = context.result.emplace();
    model.view_uid = view_uid;
    model.vm_uid = vm_uid;
    model.view_name = std::move(name);
    model.process_utid = process_utid;
}

void decode_name(cam_record_reader_t& reader, cam_metadata_decode_context_t& context) {
    const std::uint32_t id = reader.u32();
    std::string text = reader.text();
    // A repeated id keeps its first text without a warning, unlike work items and context keys,
    // where a repeat is a failure.
    existing(context).names.try_emplace(id, std::move(text));
}

void decode_track(cam_record_reader_t& reader, cam_metadata_decode_context_t& context) {
    cam_track_definition_t track;
    track.track_uid = reader.u32();
    track.parent_track_uid = reader.u32();
    track.name = reader.text();
    auto& model = existing(context);
    if (track.parent_track_uid == cam_top_level_track) {
        model.tracks.push_back(std::move(track));
        return;
    }
    // The pointer leads into a vector of the tree and may dangle once that vector grows, so it is
    // used at once and not kept. Uids are not checked for repeats; a child goes to the first match
    // in pre-order.
    if (auto* parent = find_track_by_uid(track.parent_track_uid, model.tracks)) {
        parent->children.push_back(std::move(track));
        return;
    }
    // The track is dropped and not kept for later, so its own children will not find their parent
    // either.
    images::add_warning(context.warnings, "CAM metadata",
                        "Could not find parent track #" + std::to_string(track.parent_track_uid),
                        warning_severity_t::low, warning_category_t::cam);
}

void decode_work_item(cam_record_reader_t& reader, cam_metadata_decode_context_t& context) {
    cam_work_item_t item;
    item.item_uid = reader.u64();
    item.frame_number = reader.u64();
    item.second_identifier = reader.u64();
    item.third_identifier = reader.u64();
    auto rest = reader.rest();
    // The payload has no length in front of it. Decoding it moves rest forward to the label list,
    // so these two calls cannot change places.
    item.payload = cam::decode_work_payload(rest);
    item.labels = cam::read_label_list(rest);
    auto& model = existing(context);
    const std::uint64_t uid = item.item_uid;
    const bool inserted = model.work_items.try_emplace(uid, std::move(item)).second;
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
}

void decode_context_key(cam_record_reader_t& reader, cam_metadata_decode_context_t& context) {
    const std::uint64_t id = reader.u64();
    context_key_t key;
    // Each value has a flag byte in front: 0x01 0x05 is the value 5, and 0x00 alone is an absent
    // value.
    key.first_handle = reader.optional<std::uint64_t>();
    key.second_handle = reader.optional<std::uint64_t>();
    key.third_handle = reader.optional<std::uint64_t>();
    key.stage_value = reader.optional<std::uint32_t>();
    auto& model = existing(context);
    const bool inserted = model.context_keys.try_emplace(id, key).second;
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
}

// Depth-first pre-order without recursion, so that a deep chain of tracks
// cannot exhaust the stack.
template <typename Track>
Track* find_in(std::uint32_t uid, std::vector<Track>& tracks) {
    // Each entry is a list of siblings and the index of the next one to visit. With track 1
    // holding child 2, followed by track 3, the order is 1, 2, 3.
    std::vector<std::pair<std::vector<Track>*, std::size_t>> pending{{&tracks, 0}};
    while (!pending.empty()) {
        auto& [level, index] = pending.back();
        if (index == level->size()) {
            pending.pop_back();
            continue;
        }
        // The index moves on before a child list is added, because growing pending invalidates
        // level and index. The track itself lives in the tree and stays valid.
        Track& track = (*level)[index++];
        if (track.track_uid == uid) {
            return &track;
        }
        if (!track.children.empty()) {
            pending.emplace_back(&track.children, 0);
        }
    }
    return nullptr;
}

}  // namespace

void decode_cam_metadata_item(std::uint64_t token, std::span<const std::uint8_t> bytes,
                              cam_metadata_decode_context_t& context) {
    cam_record_reader_t reader(bytes);
    switch (token) {
        case static_cast<std::uint64_t>(cam_metadata_token_t::view_definition):
            decode_view(reader, context);
            return;
        case static_cast<std::uint64_t>(cam_metadata_token_t::name_entry):
            decode_name(reader, context);
            return;
        case static_cast<std::uint64_t>(cam_metadata_token_t::track_definition):
            decode_track(reader, context);
            return;
        case static_cast<std::uint64_t>(cam_metadata_token_t::work_item):
            decode_work_item(reader, context);
            return;
        case static_cast<std::uint64_t>(cam_metadata_token_t::context_key):
            decode_context_key(reader, context);
            return;
        default:
            CORLITH_FAIL("Unexpected metadata token");
    }
}

cam_track_definition_t* find_track_by_uid(std::uint32_t uid, std::vector<cam_track_definition_t>& tracks) {
    return find_in(uid, tracks);
}

const cam_track_definition_t* find_track_by_uid(std::uint32_t uid, const std::vector<cam_track_definition_t>& tracks) {
    // The cast lets both overloads share one search. It is harmless because find_in changes
    // nothing and the result goes back as a pointer to const.
    return find_in(uid, const_cast<std::vector<cam_track_definition_t>&>(tracks));
}

}  // namespace corlith::analysis::report
