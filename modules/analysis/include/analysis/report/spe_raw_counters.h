#pragma once

// The raw counter block of the SPE report. Every report row and the group
// totals hold, per CPU cluster, 140 raw counters that the sample loading adds
// to; the block of cluster c starts at c × 140. The column cells of the SPE
// report are computed from nothing else.

#include <cstdint>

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

}  // namespace corlith::analysis::report
