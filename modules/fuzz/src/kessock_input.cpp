/*
 * Decodes one capture from its leading type check to its last record and tests the results against
 * each other and against the input. The header comes first, since it supplies the record buffer's
 * parameters; the buffer is then indexed, and the index drives the decoding of the records. Text
 * in the results must be a view into the input bytes, not into other storage. Refusals by the
 * decoder become outcomes, while a broken rule escapes as std::logic_error.
 */
#include "fuzz/kessock_input.h"

#include <stdexcept>
#include <string_view>
#include <variant>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "kessock/capture/v1/processor.h"
#include "kessock/codec/v1/header_data.h"
#include "kessock/codec/v1/record_codec.h"

namespace corlith::fuzz {
namespace {

namespace v1 = kessock::codec::v1;

void require(bool condition, const char* what) {
    if (!condition) throw std::logic_error(what);
}

bool inside(std::string_view view, std::span<const std::uint8_t> data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data());
    // The size is compared first so that the subtraction cannot wrap. In 100 bytes of data, a view
    // of 20 may start at offset 80 at the latest.
    return view.empty() || (bytes >= data.data() && view.size() <= data.size() &&
                            bytes - data.data() <= static_cast<std::ptrdiff_t>(data.size() - view.size()));
}

/// CPU keys of the fixture captures: one with a cycle counter and a coded
/// event, one without events.
const known_cpu_catalog_t& fuzz_cpus() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid across inputs.
    static const known_cpu_catalog_t table = [] {
        known_cpu_t described;
        described.counter_set_name = "Fuzz_Described";
        described.display_name = "Described";
        described.cpu_ids = {0x41d03};
        known_cpu_event_t cycles;
        cycles.counter_name = "Fuzz_ccnt";
        cycles.category = "Clock";
        cycles.name = "Cycles";
        cycles.event_code = 0x11;
        // Starts as a copy, so the category stays "Clock"; name, counter name and code are
        // replaced.
        known_cpu_event_t retired = cycles;
        retired.counter_name = "Fuzz_cnt0";
        retired.name = "Retired";
        retired.event_code = 0x08;
        described.event_table.events = {cycles, retired};
        known_cpu_t bare;
        bare.counter_set_name = "Fuzz_Bare";
        bare.display_name = "Bare";
        bare.cpu_ids = {0x41d08};
        return known_cpu_catalog_t({described, bare});
    }();
    return table;
}

void check_header(const v1::header_data_t& header, std::span<const std::uint8_t> data) {
    require(inside(header.name, data), "name outside the input");
    for (const auto& task : header.tasks) require(inside(task.name, data), "task name outside the input");
    for (const auto& mapping : header.mappings) {
        require(inside(mapping.image_name, data), "image name outside the input");
    }
    std::size_t series = 0;
    for (const auto& chart : header.charts) {
        require(inside(chart.name, data), "chart name outside the input");
        for (const auto& s : chart.series) {
            require(inside(s.name, data) && inside(s.units, data) && inside(s.description, data),
                    "series text outside the input");
        }
        series += chart.series.size();
    }
    // The header's total must equal the sum over its charts: charts with 2 and 3 series need a
    // count of 5.
    require(series == header.series_count, "series lost");
    require(header.cores.size() == header.core_count, "cores lost");
}

void decode_all(std::span<const std::uint8_t> data) {
    const auto type = v1::detect_type_and_version(data);
    if (!type) {
        // Input of an unrecognised type is no error: the caller reports it as accepted.
        return;
    }
    const v1::header_data_t header = v1::decode_header_data(*type, data);
    check_header(header, data);
    auto buffer = kessock::capture::v1::make_record_buffer(header.data_store_type, *type, header.data_store_params,
                                                           header.file_contents_after_header);
    cancellation_predicate_t cancelled;
    analysis::images::warning_tracker_t warnings;
    const auto index = kessock::capture::v1::index_records(cancelled, *buffer, warnings);
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const auto& entry = index.entries[i];
        require(entry.length >= 16 && entry.length <= header.file_contents_after_header.size(),
                "entry larger than the data area");
        if (i != 0) {
            const auto& previous = index.entries[i - 1];
            // Timestamps may repeat, but then the position must rise. (5, 32) after (5, 16)
            // passes; a second (5, 16) fails, so no record can be listed twice in a row.
            require(previous.timestamp < entry.timestamp ||
                        (previous.timestamp == entry.timestamp && previous.position < entry.position),
                    "index out of order");
        }
    }
    // One state serves the whole capture and is handed to every decode call in index order, so
    // what a record leaves in it can affect later ones.
    v1::record_decoder_state_t state = v1::make_record_decoder_state(header, index, fuzz_cpus());
    for (const auto& entry : index.entries) {
        const v1::decoded_record_t record = v1::decode_record(state, *buffer, entry);
        if (const auto* annotation = std::get_if<v1::record_annotation_t>(&record)) {
            require(inside(annotation->text, data), "annotation text outside the input");
        }
        // The visitor is generic, so each alternative of the record variant needs a time member
        // for this to compile.
        std::visit([&](const auto& r) { require(r.time == entry.timestamp, "record time is not its index time"); },
                   record);
    }
}

}  // namespace

input_outcome_t process_kessock_input(std::span<const std::uint8_t> data) {
    try {
        decode_all(data);
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        // std::out_of_range derives from std::logic_error, not the other way round, so this group
        // of handlers maps a failed range check while the plain logic_error thrown by require
        // still passes through.
        return input_outcome_t::assertion_failure;
    } catch (const std::out_of_range&) {
        return input_outcome_t::assertion_failure;
    }
    return input_outcome_t::accepted;
}

}  // namespace corlith::fuzz
