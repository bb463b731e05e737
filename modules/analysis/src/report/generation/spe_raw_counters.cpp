/*
 * Turns one decoded SPE sample into additions to a block of raw counters, with one block per
 * cluster laid end to end in flat arrays. Classification checks the block bounds once, then builds
 * an unchecked sink that mirrors each addition into the totals, the row and, when present, the
 * group row and the annotation. Latencies are derived first because the later steps share them,
 * and the operation class then picks one of three classifiers. Decoding fills the sample
 * beforehand from a packed record, and the all-cluster count reads the first counter of each block
 * back.
 */
#include "analysis/report/generation/spe_raw_counters.h"

#include <bit>
#include <limits>

#include "core/assertion.h"
#include "core/codec/packed_record_reader.h"

namespace corlith::analysis::report {

namespace {

// Yields exactly 0 or 1, so a caller may add it to a column number. The bit must be below 64, as a
// larger shift is undefined.
constexpr std::uint64_t event(std::uint64_t events, unsigned bit) noexcept { return (events >> bit) & 1U; }

/// The position of the cluster's block in the context's arrays, checked once
/// for every counter of the block: the messages are those of the single
/// index checks.
std::uint64_t checked_block_base(const spe_accumulation_context_t& context, spe_raw_column_t last_column) {
    // An index beyond 64 bits lies outside every array.
    const bool representable =
        context.cluster_index <= (std::numeric_limits<std::uint64_t>::max() - last_column) / num_raw_spe_columns;
    // The product is formed only when base plus last_column fits in 64 bits; otherwise 0 stands in
    // and the next test fails before it is used.
    const std::uint64_t base = representable ? context.cluster_index * num_raw_spe_columns : 0;
    const std::uint64_t last = base + last_column;
    // The totals are tested first, then the row, then the group row, so the message names the
    // first array that is too short.
    if (!representable || last >= context.totals.size()) {
        CORLITH_FAIL("index < column_totals.size()");
    }
    if (last >= context.row.size()) {
        CORLITH_FAIL("index < row.size()");
    }
    if (context.group_row && last >= context.group_row->size()) {
        CORLITH_FAIL("index < group_row->size()");
    }
    // Valid for each column up to last_column and for no column above it.
    return base;
}

/// Adds to the counters of one cluster block whose bounds were checked.
class counter_sink_t {
public:
    // The base must come from checked_block_base for the same context. The sink keeps raw pointers
    // into the caller's arrays, so they must neither be resized nor destroyed while it is in use.
    // An annotation without a parent is treated as absent.
    counter_sink_t(const spe_accumulation_context_t& context, std::uint64_t base) noexcept
        : totals_(context.totals.data() + base),
          row_(context.row.data() + base),
          group_row_(context.group_row ? context.group_row->data() + base : nullptr),
          annotation_(context.annotation != nullptr && context.annotation->parent != nullptr ? context.annotation
                                                                                             : nullptr),
          base_(base) {}

    // No bounds check is made here: the column must not exceed the last_column that was checked
    // for this base.
    void accumulate(spe_raw_column_t column, std::uint64_t amount) const {
        add_to(totals_[column], amount);
        add_to(row_[column], amount);
        if (group_row_ != nullptr) {
            add_to(group_row_[column], amount);
        }
        // The annotation gets the index into the whole row, not the column within the block.
        if (annotation_ != nullptr) {
            accumulate_annotated_function_data(*annotation_, base_ + column, amount);
        }
    }

private:
    // Adds as unsigned because signed overflow is undefined. The sum wraps: the largest signed
    // value plus 2 becomes the smallest plus 1.
    static void add_to(counter_value_t& counter, std::uint64_t amount) noexcept {
        counter = static_cast<counter_value_t>(static_cast<std::uint64_t>(counter) + amount);
    }

    // These three already point at the start of the cluster's block, so they are indexed by column
    // alone. A null group_row_ means there is no group row.
    counter_value_t* totals_;
    counter_value_t* row_;
    counter_value_t* group_row_;
    annotated_function_data_accumulator_t* annotation_;
    std::uint64_t base_;
};

/// Adds the triple (count, count with valid latency, summed exec) at `first`.
void add_triple(const counter_sink_t& context, spe_raw_column_t first, const spe_latencies_t& latencies) {
    // The plain count is added even when the latencies are invalid, so the exec sum must be set
    // against the second counter, not this one. With first 106 and exec 15, columns 106 and 107
    // gain 1 and 108 gains 15.
    context.accumulate(first, 1);
    if (latencies.valid) {
        context.accumulate(first + 1, 1);
        context.accumulate(first + 2, latencies.exec);
    }
}

// Tests the subclass from the most specific pattern to the least, so the order of the branches
// matters. Mask 0x89 looks at bits 7, 3 and 0: 0x88 and 0x8A are SME, 0x08 and 0x0E are SVE, while
// 0x10 matches neither and adds nothing.
void classify_other(const counter_sink_t& context, std::uint8_t s, std::uint64_t events, bool has_events) {
    if ((s & 0x89U) == 0x88U) {
        // SME
        context.accumulate(57, 1);
        if ((s & 0x02U) != 0) {
            context.accumulate(58, 1);
        }
    } else if ((s & 0x89U) == 0x08U) {
        // SVE
        context.accumulate(54, 1);
        if ((s & 0x02U) != 0) {
            context.accumulate(55, 1);
        }
        if (has_events && event(events, 24) != 0) {
            context.accumulate(56, 1);
        }
        if ((s & 0x04U) != 0) {
            context.accumulate(132, 1);
            // Event 18 is tested before event 17, so a sample with both counts as an empty
            // predicate only.
            if (has_events && event(events, 18) != 0) {
                context.accumulate(134, 1);
            } else if (has_events && event(events, 17) != 0) {
                context.accumulate(133, 1);
            }
        }
    } else if (s > 7) {
        // Neither SVE nor SME: nothing more is known.
    } else if (s >= 4) {
        // Advanced SIMD
        context.accumulate(52, 1);
        // Subclass 0x06 adds to 52 and 53, 0x04 to 52 alone.
        if ((s & 0x02U) != 0) {
            context.accumulate(53, 1);
        }
    } else if ((s & 0x02U) != 0) {
        // Floating point
        context.accumulate(51, 1);
    } else {
        // Only subclasses 0x00 and 0x01 get here; the lowest bit marks a conditional operation,
        // and only then is event 6 consulted.
        context.accumulate(59, 1);
        if ((s & 0x01U) != 0) {
            context.accumulate(60, 1);
            if (has_events && event(events, 6) != 0) {
                context.accumulate(61, 1);
            }
        }
    }
}

// Bits 3 and 4 pick exactly one of the columns 42 to 44, with 0x18 falling into 44. The
// conditional and indirect bits are independent of that and of each other, so subclass 0x03 adds
// to both 45 and 48.
void classify_branch(const counter_sink_t& context, std::uint8_t s, std::uint64_t events,
                     bool has_events) {
    context.accumulate(41, 1);
    if ((s & 0x18U) == 0x08U) {
        context.accumulate(42, 1);
    } else if ((s & 0x18U) == 0x10U) {
        context.accumulate(43, 1);
    } else {
        context.accumulate(44, 1);
    }
    // Both flags need the events packet; bits left in the field without it are ignored.
    const bool not_taken = has_events && event(events, 6) != 0;
    const bool mispredicted = has_events && event(events, 7) != 0;
    if ((s & 0x01U) != 0) {
        context.accumulate(45, 1);
        if (not_taken) {
            context.accumulate(46, 1);
        }
        if (mispredicted) {
            context.accumulate(47, 1);
        }
    }
    if ((s & 0x02U) != 0) {
        context.accumulate(48, 1);
        if (mispredicted) {
            context.accumulate(49, 1);
        }
    }
    // Counts the mispredicted branch once overall, whether or not 47 or 49 has counted it as well.
    if (mispredicted) {
        context.accumulate(50, 1);
    }
}

/// The data-source triple of a load from the data-source packet, or none.
std::optional<spe_raw_column_t> load_source_from_packet(std::uint16_t data_source) noexcept {
    // The result is the first column of a triple, to be handed to add_triple; neighbouring sources
    // are therefore three columns apart.
    switch (data_source) {
        case 0:
            return 82;
        case 8:
            return 85;
        case 9:
            return 88;
        case 10:
            return 91;
        case 11:
            return 94;
        case 12:
            return 97;
        case 13:
            return 100;
        case 14:
            return 103;
        default:
            return std::nullopt;
    }
}

void classify_load_store(const counter_sink_t& context, const spe_report_sample_t& sample,
                         const spe_latencies_t& latencies, bool has_events) {
    const std::uint8_t s = sample.operation_type.subclass;
    const std::uint64_t events = sample.events;
    // Drops the lowest bit, which tells a load (0) from a store (1), so 0x04 and 0x05 get the same
    // kind.
    const auto k = static_cast<std::uint8_t>(s & 0xFEU);

    // Kind: the first match wins.
    if (k == 0x00U) {
        context.accumulate(64, 1);
    } else if (k == 0x04U) {
        context.accumulate(65, 1);
    } else if (k == 0x20U) {
        context.accumulate(78, 1);
    } else if (k == 0x30U) {
        context.accumulate(75, 1);
    } else if (s == 0x25U) {
        // Compares the whole subclass, so only the store form matches; 0x24 drops through to
        // column 76.
        context.accumulate(77, 1);
    } else if ((s & 0xFAU) == 0x40U) {
        // The mask ignores bits 0 and 2, so 0x40 and 0x44 both match, as loads or as stores.
        context.accumulate(73, 1);
    } else if (k == 0x14U) {
        context.accumulate(74, 1);
    } else if ((s & 0x0AU) == 0x08U) {
        // SVE/SME
        context.accumulate(66, 1);
        if ((s & 0x80U) != 0) {
            context.accumulate(67, 1);
        }
        if (has_events && event(events, 24) != 0) {
            context.accumulate(68, 1);
        }
        if ((s & 0x04U) != 0) {
            // Columns 132 to 134 are shared with classify_other, so they hold the predicate counts
            // of both operation classes.
            context.accumulate(132, 1);
            if (has_events && event(events, 18) != 0) {
                context.accumulate(134, 1);
            } else if (has_events && event(events, 17) != 0) {
                context.accumulate(133, 1);
            }
        }
    } else if ((s & 0xE2U) == 0x02U) {
        // The three flags below are independent: 0x06 adds to 70, 0x12 to 71, 0x0A to 72, and 0x1E
        // to all three.
        context.accumulate(69, 1);
        if ((s & 0x04U) != 0) {
            context.accumulate(70, 1);
        }
        if (s >= 0x10U) {
            context.accumulate(71, 1);
        }
        if ((s & 0x08U) != 0) {
            context.accumulate(72, 1);
        }
    } else {
        context.accumulate(76, 1);
    }

    // A memory copy is left out of the load and store counts 62 and 63, but still adds to the
    // source and alignment triples.
    const bool memory_copy = k == 0x20U;
    // The alignment event is read from the events field also without an
    // events packet; a sample without events then counts as aligned.
    const bool poorly_aligned = event(events, 11) != 0;
    if ((s & 0x01U) == 0) {
        // Load
        if (has_events && (event(events, 12) != 0 || event(events, 22) != 0)) {
            // A late prefetch carries no data source.
            add_triple(context, 79, latencies);
        } else {
            std::optional<spe_raw_column_t> source;
            // A data-source packet decides alone. A value that names no triple, such as 1, leaves
            // the source empty and does not fall back to the events.
            if ((sample.valid_parts & spe_valid_part::data_source) != 0) {
                source = load_source_from_packet(sample.data_source);
            } else if (has_events) {
                // The first pair whose first event is set and whose second is clear wins. Events 2
                // and 3 together therefore fall through to the later tests, and end at 103 if none
                // of those match.
                if (event(events, 2) != 0 && event(events, 3) == 0) {
                    source = 82;
                } else if (event(events, 19) != 0 && event(events, 20) == 0) {
                    source = 85;
                } else if (event(events, 8) != 0 && event(events, 9) == 0) {
                    source = 94;
                } else if (event(events, 10) != 0) {
                    source = 100;
                } else {
                    source = 103;
                }
            }
            if (source) {
                add_triple(context, *source, latencies);
            }
        }
        // Added for each load, late prefetches and loads without a known source included.
        add_triple(context, poorly_aligned ? 109 : 106, latencies);
        // Like the alignment event, events 23 and 21 are read here without asking for the events
        // packet.
        if (event(events, 23) != 0) {
            context.accumulate(112, 1);
        }
        if (event(events, 21) != 0) {
            context.accumulate(113, 1);
        }
        if (!memory_copy) {
            context.accumulate(62, 1);
        }
    } else {
        // Store: the data-source packet is not used.
        if (has_events) {
            // The remainder triple: it stays chosen when none of the pairs below match, which
            // includes a store with only event 10.
            spe_raw_column_t source = 123;
            if (event(events, 2) != 0 && event(events, 3) == 0) {
                source = 114;
            } else if (event(events, 19) != 0 && event(events, 20) == 0) {
                source = 117;
            } else if (event(events, 8) != 0 && event(events, 9) == 0) {
                source = 120;
            }
            add_triple(context, source, latencies);
        }
        add_triple(context, poorly_aligned ? 129 : 126, latencies);
        if (!memory_copy) {
            context.accumulate(63, 1);
        }
    }

    // TLB
    if (has_events && event(events, 4) != 0) {
        // Event 5 separates a walk from a plain access, so one sample adds to 136 or 135, never
        // both. The translation latency is summed for walks only, and only when valid.
        if (event(events, 5) != 0) {
            context.accumulate(136, 1);
            if (latencies.valid) {
                context.accumulate(137, 1);
                context.accumulate(138, latencies.translation);
            }
        } else {
            context.accumulate(135, 1);
        }
    }
}

}  // namespace

spe_latencies_t spe_sample_latencies(const spe_latency_counters_t& counters) noexcept {
    spe_latencies_t latencies;
    // A missing counter reads as 0, which is a valid latency, so a sample without any counters is
    // still valid.
    latencies.total = counters.find(spe_latency_index::total).value_or(0);
    latencies.issue = counters.find(spe_latency_index::issue).value_or(0);
    latencies.translation = counters.find(spe_latency_index::translation).value_or(0);
    // One value beyond the limit invalidates the whole set; 4094 passes and 4095 does not.
    latencies.valid = latencies.total <= max_valid_spe_latency && latencies.issue <= max_valid_spe_latency &&
                      latencies.translation <= max_valid_spe_latency;
    if (latencies.valid) {
        const std::uint32_t before_execution = latencies.issue + latencies.translation;
        // Clamped because unsigned subtraction would wrap: total 12, issue 10 and translation 5
        // give 0, while 100, 0 and 0 give 100.
        latencies.exec = before_execution > latencies.total ? 0 : latencies.total - before_execution;
    }
    return latencies;
}

// The reads must follow the field order of the record, since each one starts where the last ended.
// Fields are stored as they are read, so a failure midway leaves the sample partly overwritten.
// Bytes after the last field are not looked at.
void decode_spe_report_sample(std::span<const std::uint8_t> bytes, spe_report_sample_t& sample) {
    packed_record_reader_t reader(bytes);
    sample.core = reader.packed<std::uint32_t>();
    sample.uid = reader.packed<std::uint64_t>();
    sample.pos = reader.packed<std::uint64_t>();
    sample.pc_top_byte = reader.byte();
    sample.kernel_address = reader.byte();

    // Every counter takes at least two bytes: its index and a packed value.
    const std::size_t count = reader.count(2);
    // The sample may be reused between records, so counters of the previous one have to go first.
    sample.counters.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t index = reader.byte();
        // Only the low 16 bits are kept: 0x10005 is stored as 5.
        const auto value = reader.packed<std::uint16_t>();
        // A repeated index makes the insertion fail, even with an equal value.
        if (!sample.counters.insert(index, value)) {
            CORLITH_FAIL("inserted");
        }
    }

    sample.events = reader.packed<std::uint64_t>();
    sample.data_source = reader.packed<std::uint16_t>();
    sample.operation_type.klass = reader.byte();
    sample.operation_type.subclass = reader.byte();
    // Comes after the fields it qualifies, so these are read whether valid or not, and
    // classification must consult this mask before using them.
    sample.valid_parts = reader.byte();
    sample.time_since_previous_sample = reader.optional_packed<std::uint64_t>();
    sample.extra_value = reader.optional_packed<std::uint64_t>();
}

void spe_accumulation_context_t::accumulate(spe_raw_column_t raw_column, std::uint64_t amount) const {
    // Checks only as far as the one column that is written, unlike classification, which needs the
    // whole block.
    const std::uint64_t base = checked_block_base(*this, raw_column);
    counter_sink_t(*this, base).accumulate(raw_column, amount);
}

spe_classification_t classify_spe_sample(const spe_report_sample_t& sample,
                                         const spe_accumulation_context_t& sample_context) {
    // Every counter of the block is checked once, before anything is added.
    const counter_sink_t context(sample_context,
                                 checked_block_base(sample_context, num_raw_spe_columns - 1));
    // Column 0 counts every sample; all_cluster_sample_count relies on it.
    context.accumulate(0, 1);
    // An interval of 0 adds nothing to the sum but still counts in column 2.
    if (sample.time_since_previous_sample) {
        context.accumulate(1, *sample.time_since_previous_sample);
        context.accumulate(2, 1);
    }

    const bool has_events = (sample.valid_parts & spe_valid_part::events) != 0;
    const std::uint64_t events = sample.events;
    const spe_latencies_t latencies = spe_sample_latencies(sample.counters);
    if (latencies.valid) {
        context.accumulate(3, 1);
        context.accumulate(5, latencies.total);
        context.accumulate(6, latencies.issue);
        context.accumulate(7, latencies.translation);
        if (has_events && event(events, 25) != 0) {
            // Executed on the SMCU or a coprocessor.
            context.accumulate(4, 1);
            context.accumulate(9, latencies.exec);
        } else {
            context.accumulate(8, latencies.exec);
        }
        // Power-of-two buckets; std::countl_zero gives 32 for 0.
        context.accumulate(static_cast<spe_raw_column_t>(42 - std::countl_zero(latencies.issue)), 1);
        // Exec 0 lands in column 24, 100 in 31 and 4094 in 36. The validity limit thus keeps this
        // bucket below column 38, and the issue bucket above within 10 to 22.
        context.accumulate(static_cast<spe_raw_column_t>(56 - std::countl_zero(latencies.exec)), 1);
    }

    if (has_events) {
        if (event(events, 1) != 0) {
            // Column 38 is for retired samples without an exception, 39 for those with one.
            context.accumulate(static_cast<spe_raw_column_t>(38 + event(events, 0)), 1);
        } else {
            context.accumulate(40, 1);
        }
    }

    if ((sample.valid_parts & spe_valid_part::operation_type) == 0) {
        return spe_classification_t::classified;
    }
    switch (sample.operation_type.klass) {
        case spe_operation_class::other:
            classify_other(context, sample.operation_type.subclass, events, has_events);
            return spe_classification_t::classified;
        case spe_operation_class::load_store:
            classify_load_store(context, sample, latencies, has_events);
            return spe_classification_t::classified;
        case spe_operation_class::branch:
            classify_branch(context, sample.operation_type.subclass, events, has_events);
            return spe_classification_t::classified;
        default:
            // Reported to the caller instead of failing; what was added above stays in the
            // counters.
            return spe_classification_t::unknown_operation_class;
    }
}

cell_value_t all_cluster_sample_count(std::uint64_t num_clusters, std::span<const counter_value_t>,
                                      std::span<const counter_value_t> row_values) noexcept {
    std::uint64_t sum = 0;
    for (std::uint64_t c = 0; c < num_clusters; ++c) {
        const std::uint64_t index = c * num_raw_spe_columns;
        // Indices only grow, so all later blocks are outside too. Stopping here also ends the loop
        // early for a huge cluster count, before the product could wrap.
        if (index >= row_values.size()) {
            break;
        }
        sum += static_cast<std::uint64_t>(row_values[index]);  // wrapping
    }
    return cell_value_t::make_integer(static_cast<std::int64_t>(sum));
}

}  // namespace corlith::analysis::report
