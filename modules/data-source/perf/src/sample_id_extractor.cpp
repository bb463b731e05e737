/*
 * Reads the sample-id trailer at the end of a perf record, working backwards from the last word.
 * The type common to the session's events locates the id, the id selects the attribute, and the
 * attribute's own sample type then decides which fields are taken. That order is fixed, since the
 * full layout is unknown until the attribute is found.
 */
#include "data-source/perf/codec/sample_id_extractor.h"

#include <linux/perf_event.h>

#include <array>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::ds::perf {

// Each flag stands for one word, with pid and tid sharing theirs, so the result ranges from 0 to
// 6; TID, TIME and CPU together give 3.
unsigned sample_id_word_count(std::uint64_t sample_type) noexcept {
    unsigned n = 0;
    for (const std::uint64_t bit : {PERF_SAMPLE_TID, PERF_SAMPLE_TIME, PERF_SAMPLE_ID, PERF_SAMPLE_STREAM_ID,
                                    PERF_SAMPLE_CPU, PERF_SAMPLE_IDENTIFIER}) {
        n += (sample_type & bit) != 0 ? 1 : 0;
    }
    return n;
}

decoded_sample_id_t extract_sample_id(std::uint64_t common, const attribute_lookup_t& lookup,
                                      perf_record_words_t& words) {
    // w has six slots and the loop below has no bound of its own, so at most six words may remain
    // here.
    words.skip_until_left(6);
    std::array<std::uint64_t, 6> w{};
    std::size_t n = 0;
    while (words.has_word()) {
        w[n++] = words.read_word();
    }
    std::uint64_t id = 0;
    if ((common & PERF_SAMPLE_IDENTIFIER) != 0) {
        if (n == 0) {
            throw codec_exception_t(codec_error_code_t::perf_record_without_id, "could not read sample_id");
        }
        id = w[n - 1];
    } else if ((common & PERF_SAMPLE_ID) != 0) {
        // ID is followed by STREAM_ID and CPU when those are present. With CPU alone k is 2, and
        // for n = 6 the id is w[4].
        const std::size_t k = 1 + ((common & PERF_SAMPLE_CPU) != 0 ? 1 : 0) +
                              ((common & PERF_SAMPLE_STREAM_ID) != 0 ? 1 : 0);
        if (n < k) {
            throw codec_exception_t(codec_error_code_t::perf_record_without_id, "could not read sample_id");
        }
        id = w[n - k];
    }
    decoded_sample_id_t result;
    const attribute_t* attribute = lookup(id);
    if (attribute == nullptr) {
        // An id of 0 without an attribute means an empty result; without any id field, a failed
        // lookup is an error.
        if ((common & (PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_ID)) != 0 && id == 0) {
            return result;
        }
        throw codec_exception_t(codec_error_code_t::perf_record_without_attribute, "no matching attribute");
    }
    const std::uint64_t s = attribute->sample_type;
    const std::uint64_t diff = common ^ s;
    // Sharing IDENTIFIER is enough. Otherwise the types must agree in the wide mask, or in the
    // narrower one if the attribute has ID.
    const bool compatible = ((common & s & PERF_SAMPLE_IDENTIFIER) != 0) || (diff & 0x102CF) == 0 ||
                            ((diff & 0x2C0) == 0 && (s & PERF_SAMPLE_ID) != 0);
    if (!compatible) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr,
                                "combination doesn't match common_sample_type");
    }
    std::size_t end = n;
    auto take = [&]() -> std::uint64_t {
        if (end == 0) {
            throw codec_exception_t(codec_error_code_t::input_too_short, "could not read sample_id field");
        }
        return w[--end];
    };
    std::uint64_t sample_identifier = 0;
    std::uint64_t sample_id = 0;
    // The fields must be taken in exactly this order, the reverse of how they are stored, because
    // each take consumes the last unread word.
    if ((s & PERF_SAMPLE_IDENTIFIER) != 0) {
        sample_identifier = take();
    }
    if ((s & PERF_SAMPLE_CPU) != 0) {
        result.cpu = static_cast<std::uint32_t>(take());
    }
    if ((s & PERF_SAMPLE_STREAM_ID) != 0) {
        result.stream_id = take();
    }
    if ((s & PERF_SAMPLE_ID) != 0) {
        sample_id = take();
    }
    if ((s & PERF_SAMPLE_TIME) != 0) {
        result.time = take();
    }
    if ((s & PERF_SAMPLE_TID) != 0) {
        const std::uint64_t tid_word = take();
        result.pid = static_cast<std::uint32_t>(tid_word);
        result.tid = static_cast<std::uint32_t>(tid_word >> 32);
    }
    // A field that is absent stays 0, so 0 passes these checks.
    if (!((sample_identifier == id) || (sample_identifier == 0))) {
        CORLITH_FAIL("(perf_event_id_t(sample_identifier) == id) || (sample_identifier == 0)");
    }
    if (!((sample_id == id) || (sample_id == 0))) {
        CORLITH_FAIL("(perf_event_id_t(sample_id) == id) || (sample_id == 0)");
    }
    if (!((sample_identifier == sample_id) || (sample_id == 0) || (sample_identifier == 0))) {
        CORLITH_FAIL("(sample_identifier == sample_id) || (sample_id == 0) || (sample_identifier == 0)");
    }
    result.id = id;
    result.attribute = attribute;
    return result;
}

}  // namespace corlith::ds::perf
