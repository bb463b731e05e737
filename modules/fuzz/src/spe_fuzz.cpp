/*
 * Decodes one SPE stream twice, first as a single span and then cut into pseudo-random spans, and
 * requires the same records, error text and outcome. This shows whether the decoding state carries
 * a record correctly over a span edge. The first input byte seeds the cuts and the rest is the
 * stream. Each record is also checked on its own as it arrives, and a broken rule throws
 * std::logic_error past the handlers.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "data-source/spe/spe_raw_decoder.h"
#include "fuzz/trace_source_fuzz.h"

namespace corlith::fuzz {
namespace {

using ds::spe::spe_record_t;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

// A field whose presence bit is clear must be zero, so a value left over from an earlier record is
// noticed.
void check_record(const spe_record_t& r) {
    require(r.record_fields <= 7 && r.address_fields <= 7, "unknown presence bits");
    require((r.record_fields & ds::spe::spe_record_has_events) != 0 || r.events == 0, "events without bit");
    require((r.record_fields & ds::spe::spe_record_has_data_source) != 0 || r.data_source == 0,
            "data source without bit");
    require((r.record_fields & ds::spe::spe_record_has_op_type) != 0 || (r.op_class == 0 && r.op_subclass == 0),
            "operation type without bit");
    require(r.op_class <= 2, "reserved operation class");
    require((r.address_fields & ds::spe::spe_record_has_pc) != 0 || r.pc == 0, "pc without bit");
    require((r.address_fields & ds::spe::spe_record_has_timestamp) != 0 || r.timestamp == 0, "timestamp without bit");
    require((r.address_fields & ds::spe::spe_record_has_data_address) != 0 || r.data_address == 0,
            "data address without bit");
    for (std::size_t i = 0; i < r.counters.size(); ++i) {
        const std::uint8_t index = r.counters[i].first;
        require(index <= 2 || index == 6 || index == 7 || (index >= 16 && index <= 31), "reserved counter accepted");
        // Strictly rising indices mean sorted and unique at once. The test for the first element
        // keeps the access to its predecessor in range.
        require(i == 0 || r.counters[i - 1].first < index, "counters not sorted and unique");
    }
}

struct decode_result_t {
    std::vector<spe_record_t> records;
    std::string error;
    input_outcome_t outcome = input_outcome_t::accepted;
};

decode_result_t decode(std::span<const std::uint8_t> stream, std::uint32_t seed, bool split) {
    decode_result_t result;
    ds::spe::spe_decoding_state_t state;
    // Unsigned arithmetic wraps by definition, so the same seed byte gives the same cuts and a
    // failing input can be replayed.
    std::uint32_t random = seed * 2654435761U + 7U;
    try {
        while (!stream.empty()) {
            std::size_t size = stream.size();
            if (split) {
                random = random * 1103515245U + 12345U;
                // Spans are 0 to 22 bytes long. An empty one must leave the result unchanged, and
                // the loop then simply draws again. The shift drops the generator's low bits,
                // which repeat after short periods.
                size = std::min<std::size_t>(stream.size(), (random >> 8) % 23);
            }
            ds::spe::decode_spe_span(state, stream.first(size), [&](spe_record_t&& record) {
                check_record(record);
                // Records stored before an error stay in the result, so the two runs must also
                // agree on what was decoded up to the failure.
                result.records.push_back(std::move(record));
            });
            stream = stream.subspan(size);
        }
    } catch (const codec_exception_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::codec_error;
    } catch (const assertion_failure_t& error) {
        result.error = error.what();
        result.outcome = input_outcome_t::assertion_failure;
    }
    return result;
}

}  // namespace

input_outcome_t process_spe_input(std::span<const std::uint8_t> data) {
    // The seed byte must exist before it is read; an empty input counts as accepted.
    if (data.empty()) {
        return input_outcome_t::accepted;
    }
    const std::uint32_t seed = data[0];
    const decode_result_t whole = decode(data.subspan(1), seed, false);
    const decode_result_t spans = decode(data.subspan(1), seed, true);
    // Because the texts are compared too, an error message that named a position within the
    // current span would fail here.
    require(whole.outcome == spans.outcome && whole.error == spans.error, "the outcome depends on the spans");
    require(whole.records == spans.records, "records depend on the spans");
    return whole.outcome;
}

int fuzz_spe(const std::uint8_t* data, std::size_t size) {
    (void)process_spe_input({data, size});
    return 0;
}

}  // namespace corlith::fuzz
