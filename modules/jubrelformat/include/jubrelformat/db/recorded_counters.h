#pragma once

// What the counter routing of one pass recorded, in the form the
// counters.xml of the capture is written from.

#include <set>

#include "core/types/strong_ids.h"
#include "jubrelformat/db/counter_event_router.h"
#include "jubrelformat/pass_two/counters_xml/pass_two_counters_xml.h"

namespace corlith::jubrelformat::db {

/// The keys, definitions and device lookup of `router`, which must outlive
/// the result. Of `static_keys_in_use` (the keys whose description was
/// handed out) only those that got a stream are listed: a key whose
/// description was asked for by an activity event of a counter that has no
/// activities has nothing to describe. The atrace names, metric series and
/// SPE devices are the caller's to fill in.
template <typename Root>
[[nodiscard]] capture::pass_two_counters_t recorded_counters(const counter_event_router_t<Root>& router,
                                                             const std::set<mostek_key_t>& static_keys_in_use) {
    using kind_t = pass_two::counter_key_kind_t;
    capture::pass_two_counters_t result;
    for (const mostek_key_t key : static_keys_in_use) {
        const counter_stream_devices_t devices = router.stream_devices({static_cast<std::uint32_t>(key), kind_t::static_series});
        if (devices.values || devices.activities) {
            result.static_keys.push_back(key);
        }
    }
    result.annotation_keys = router.keys_with_streams(kind_t::annotation_series);
    result.kernel_annotation_keys = router.keys_with_streams(kind_t::kernel_annotation_user);
    result.atrace_keys = router.keys_with_streams(kind_t::android_trace);
    result.definitions = router.definitions();
    result.devices = [&router](pass_two::counter_key_t key) { return router.stream_devices(key); };
    return result;
}

}  // namespace corlith::jubrelformat::db
