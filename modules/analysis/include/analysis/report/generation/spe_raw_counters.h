#pragma once

// The raw counter block of the SPE report. Every report row and the group
// totals hold, per CPU cluster, 140 raw counters that the sample loading adds
// to; the block of cluster c starts at c × 140. The column cells of the SPE
// report are computed from nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "analysis/report/annotated_function_data_accumulator.h"
#include "analysis/report/cell_value.h"

namespace corlith::analysis::report {

/// One raw counter. The loading only adds non-negative amounts; the column
/// formulas compare and convert it as a signed 64-bit value.
using counter_value_t = std::int64_t;

/// The number of raw counters of one CPU cluster.
inline constexpr std::uint64_t num_raw_spe_columns = 140;

/// The index of a raw counter inside the block of its cluster (0 to 139).
using spe_raw_column_t = std::uint32_t;

/// The raw counters the column formulas read, by meaning.
namespace spe_raw {

/// Sampled operations.
inline constexpr spe_raw_column_t samples = 0;
/// Summed execution latency in cycles of the samples not executed on the SMCU.
inline constexpr spe_raw_column_t execution_cycles = 8;
/// Loads and stores, memory copies not included.
inline constexpr spe_raw_column_t loads = 62;
inline constexpr spe_raw_column_t stores = 63;
/// Load/store kinds.
inline constexpr spe_raw_column_t ldst_general_purpose = 64;
inline constexpr spe_raw_column_t ldst_asimd_fp = 65;
inline constexpr spe_raw_column_t ldst_sme_sve = 66;
inline constexpr spe_raw_column_t ldst_atomic_exclusive = 69;
inline constexpr spe_raw_column_t ldst_gcs = 73;
inline constexpr spe_raw_column_t ldst_mte_tag = 74;
inline constexpr spe_raw_column_t ldst_virtual_msr = 75;
inline constexpr spe_raw_column_t ldst_unspecified = 76;
inline constexpr spe_raw_column_t memset_ops = 77;
inline constexpr spe_raw_column_t memcpy_ops = 78;

// A triple is (count, count with a valid latency, summed execution latency).

/// Late-prefetch loads; they carry no data source.
inline constexpr spe_raw_column_t late_prefetch = 79;
/// The first of the eight load data-source triples (82, 85, ..., 103); the
/// first is the level 1 data cache.
inline constexpr spe_raw_column_t first_load_source = 82;
inline constexpr std::uint32_t num_load_sources = 8;
/// Load alignment triples.
inline constexpr spe_raw_column_t load_aligned = 106;
inline constexpr spe_raw_column_t load_poorly_aligned = 109;
/// The first of the four store data-source triples (114, 117, 120, 123).
inline constexpr spe_raw_column_t first_store_source = 114;
inline constexpr std::uint32_t num_store_sources = 4;
/// Store alignment triples.
inline constexpr spe_raw_column_t store_aligned = 126;
inline constexpr spe_raw_column_t store_poorly_aligned = 129;
/// TLB accesses without and with a walk, walks with a valid latency and
/// their summed translation latency in cycles.
inline constexpr spe_raw_column_t tlb_access_no_walk = 135;
inline constexpr spe_raw_column_t tlb_walk = 136;
inline constexpr spe_raw_column_t tlb_walk_valid = 137;
inline constexpr spe_raw_column_t tlb_walk_cycles = 138;

}  // namespace spe_raw

/// The latency counters of one sample: at most one value per 8-bit index,
/// kept in a fixed table so that decoding a sample allocates nothing.
class spe_latency_counters_t {
public:
    /// Adds (index, value); false, and nothing changed, when the index is
    /// already present.
    bool insert(std::uint8_t index, std::uint16_t value) noexcept {
        std::uint64_t& word = present_[index / 64];
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        if ((word & bit) != 0) {
            return false;
        }
        word |= bit;
        values_[index] = value;
        ++size_;
        return true;
    }

    [[nodiscard]] bool contains(std::uint8_t index) const noexcept {
        return (present_[index / 64] & (std::uint64_t{1} << (index % 64))) != 0;
    }

    /// The value of `index`, or none.
    [[nodiscard]] std::optional<std::uint16_t> find(std::uint8_t index) const noexcept {
        if (!contains(index)) {
            return std::nullopt;
        }
        return values_[index];
    }

    /// The number of counters present.
    [[nodiscard]] std::uint32_t size() const noexcept { return size_; }

    void clear() noexcept {
        present_ = {};
        size_ = 0;
    }

    friend bool operator==(const spe_latency_counters_t& a, const spe_latency_counters_t& b) noexcept {
        if (a.present_ != b.present_) {
            return false;
        }
        for (std::uint32_t i = 0; i < 256; ++i) {
            if (a.contains(static_cast<std::uint8_t>(i)) && a.values_[i] != b.values_[i]) {
                return false;
            }
        }
        return true;
    }

private:
    std::array<std::uint64_t, 4> present_{};
    std::array<std::uint16_t, 256> values_{};
    std::uint32_t size_ = 0;
};

/// The latency counter indices the classification reads; other indices are
/// kept but ignored.
namespace spe_latency_index {
inline constexpr std::uint8_t total = 0;
inline constexpr std::uint8_t issue = 1;
inline constexpr std::uint8_t translation = 2;
}  // namespace spe_latency_index

/// A latency of 4095 cycles or more saturates the hardware counter, so a
/// sample with a value above this limit has unknown latencies.
inline constexpr std::uint32_t max_valid_spe_latency = 4094;

/// The latencies of one sample in cycles; absent counters read 0.
struct spe_latencies_t {
    std::uint32_t total = 0;
    std::uint32_t issue = 0;
    std::uint32_t translation = 0;
    /// None of the three exceeds `max_valid_spe_latency`.
    bool valid = true;
    /// total - issue - translation, or 0 when issue + translation exceeds
    /// total; 0 for invalid latencies.
    std::uint32_t exec = 0;

    friend bool operator==(const spe_latencies_t&, const spe_latencies_t&) = default;
};

[[nodiscard]] spe_latencies_t spe_sample_latencies(const spe_latency_counters_t& counters) noexcept;

/// Bits of the presence byte of a sample: which optional packets it carried.
namespace spe_valid_part {
inline constexpr std::uint8_t events = 0x01;
inline constexpr std::uint8_t data_source = 0x02;
inline constexpr std::uint8_t operation_type = 0x04;
}  // namespace spe_valid_part

/// Operation classes of the operation-type packet.
namespace spe_operation_class {
inline constexpr std::uint8_t other = 0;
inline constexpr std::uint8_t load_store = 1;
inline constexpr std::uint8_t branch = 2;
}  // namespace spe_operation_class

struct spe_operation_type_t {
    std::uint8_t klass = 0;
    std::uint8_t subclass = 0;

    friend bool operator==(const spe_operation_type_t&, const spe_operation_type_t&) = default;
};

/// One sample record of a thread's stream in the SPE report database, as the
/// post-processing writes it. Fields in record order.
struct spe_report_sample_t {
    std::uint32_t core = 0;
    /// The symbol of the sampled address; 0 when it has none.
    std::uint64_t uid = 0;
    /// The offset of the sampled address in its symbol.
    std::uint64_t pos = 0;
    /// Two bytes that the loading does not use.
    std::uint8_t pc_top_byte = 0;
    std::uint8_t kernel_address = 0;
    spe_latency_counters_t counters;
    /// Bit n is event n of the events packet.
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    spe_operation_type_t operation_type;
    /// `spe_valid_part` bits.
    std::uint8_t valid_parts = 0;
    /// Nanoseconds since the thread's previous sample, when known.
    std::optional<std::uint64_t> time_since_previous_sample;
    /// Read past and not used by the loading.
    std::optional<std::uint64_t> extra_value;

    friend bool operator==(const spe_report_sample_t&, const spe_report_sample_t&) = default;
};

/// Decodes one record into `sample` (overwriting every field) without
/// allocating; bytes after the last field are ignored. A record that ends
/// inside a field fails "failed to unpack value; chunk too short" (also when
/// the latency counter count is more than the remaining bytes can hold), an
/// over-long packed integer "failed to unpack value; invalid encoding", a
/// repeated latency counter index "inserted".
void decode_spe_report_sample(std::span<const std::uint8_t> bytes, spe_report_sample_t& sample);

/// Where the counters of one sample go: the block of its cluster in the
/// group totals, in its symbol's row, in its group's row when it has one,
/// and in the annotation of its instruction when there is one.
struct spe_accumulation_context_t {
    std::uint64_t cluster_index = 0;
    std::span<counter_value_t> totals;
    std::span<counter_value_t> row;
    /// Absent when the sample belongs to no group row.
    std::optional<std::span<counter_value_t>> group_row;
    /// Null when the sample's instruction is not annotated.
    annotated_function_data_accumulator_t* annotation = nullptr;

    /// Adds `amount` (wrapping) to counter `raw_column` of the cluster's block
    /// everywhere. The index must lie inside the totals ("index <
    /// column_totals.size()") and the row ("index < row.size()"), and inside
    /// the group row when there is one ("index < group_row->size()").
    void accumulate(spe_raw_column_t raw_column, std::uint64_t amount) const;
};

/// What the classification made of a sample.
enum class spe_classification_t {
    classified,
    /// The operation class is none of other, load/store and branch: only the
    /// sample, interval, latency and event counters were added.
    unknown_operation_class,
};

/// Adds one sample to the counters of `context`. The whole block of the
/// cluster is checked against the arrays (with the messages of
/// `accumulate`) before anything is added.
spe_classification_t classify_spe_sample(const spe_report_sample_t& sample, const spe_accumulation_context_t& context);

/// The cell of the clustered group's all-cluster "Samples" column: the sample
/// counters of every cluster's block of the row added; blocks beyond the row
/// are skipped and the totals are not read.
[[nodiscard]] cell_value_t all_cluster_sample_count(std::uint64_t num_clusters,
                                                    std::span<const counter_value_t> totals,
                                                    std::span<const counter_value_t> row_values) noexcept;

}  // namespace corlith::analysis::report
