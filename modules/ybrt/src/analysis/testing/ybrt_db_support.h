/*
 * Decodes stored records into plain comparable structs, so that tests can compare whole vectors
 * against expected values. Each reader finds its stream or directory from a directory key and a
 * virtual machine id, reads the raw bytes and unpacks them field by field in the order they were
 * stored. Format checks are non-fatal expectations made along the way, so a mismatch fails the
 * calling test while the reader still returns what it decoded. The packed length is compared with
 * the record size throughout, which exposes extra or missing fields.
 */
#pragma once

// Reading back what the trace consumers wrote: scheduler events, backtrace
// samples and the call tree, decoded from a database opened by the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/call_tree_builder.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "core/codec/packed_int.h"
#include "modules/analysis/src/db/write/counters/counters_test_support.h"

namespace corlith::ybrt::testing {

namespace dbw = corlith::analysis::db::write;
using dbw::testing::read_root_t;
using dbw::testing::root_t;
using dbw::testing::stream_t;
using dbw::testing::test_db;
using dbw::testing::test_root_key_t;
using dbw::testing::value_record;

/// A context switch read back from the scheduler stream.
struct switch_record {
    std::int64_t timestamp = 0;
    std::uint32_t cpu = 0;
    std::uint64_t thread = 0;
    std::uint32_t reason = 0;

    friend bool operator==(const switch_record&, const switch_record&) = default;
    // The test framework prints mismatching elements through this operator.
    friend std::ostream& operator<<(std::ostream& out, const switch_record& r) {
        return out << "{t=" << r.timestamp << " cpu=" << r.cpu << " thread=" << r.thread << " reason=" << r.reason
                   << "}";
    }
};

/// A sample without registers or counter values, read back.
struct sample_record {
    std::int64_t timestamp = 0;
    std::uint32_t cpu = 0;
    std::uint32_t classification = 0;
    std::uint64_t node = 0;

    friend bool operator==(const sample_record&, const sample_record&) = default;
    friend std::ostream& operator<<(std::ostream& out, const sample_record& r) {
        return out << "{t=" << r.timestamp << " cpu=" << r.cpu << " class=" << r.classification << " node=" << r.node
                   << "}";
    }
};

/// A call-tree node read back.
struct node_record {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::uint32_t depth = 0;
    std::int64_t path_id = 0;
    std::uint64_t address = 0;

    friend bool operator==(const node_record&, const node_record&) = default;
    friend std::ostream& operator<<(std::ostream& out, const node_record& r) {
        return out << "{id=" << r.id << " parent=" << r.parent << " depth=" << r.depth << " path=" << r.path_id
                   << " address=" << r.address << "}";
    }
};

/// The records of the stream with id `stream`, in index order (timestamp,
/// then sequence).
inline std::vector<std::tuple<std::int64_t, std::uint64_t, std::vector<std::uint8_t>>> stream_records(
    const read_root_t& db, std::uint64_t stream) {
    // Entries arrive one chunk at a time and the chunk buffer is reused, so they are gathered here
    // before anything is sorted or read.
    std::vector<corlith::db::read::l1_index_entry_t> all;
    corlith::db::read::db_l1_index_iterator chunks(*db.data(), db.l0_entries(stream));
    std::vector<corlith::db::read::l1_index_entry_t> entries;
    while (chunks.next_chunk(entries)) {
        all.insert(all.end(), entries.begin(), entries.end());
    }
    // Sorting the whole set makes the result independent of how the entries were split among
    // chunks.
    std::sort(all.begin(), all.end());
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::vector<std::uint8_t>>> out;
    for (const auto& entry : all) {
        const auto bytes = db.read(entry.offset, entry.size);
        // The bytes are copied into a vector owned by the result, so callers need not care how
        // long the read buffer lives.
        out.emplace_back(entry.timestamp, entry.sequence, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return out;
}

/// The thread exits of the scheduler stream, as (timestamp, thread).
using exit_record = std::pair<std::int64_t, std::uint64_t>;

/// The context switches of virtual machine `vm`, in index order; its thread
/// exits go to `exits` when given.
inline std::vector<switch_record> scheduler_records(const read_root_t& db, std::uint64_t vm = 0,
                                                    std::vector<exit_record>* exits = nullptr) {
    std::vector<switch_record> out;
    // A database without any scheduler directory gives an empty result and no failure, so a test
    // can assert that nothing was written. Once the directory exists, a missing stream for the
    // machine does count as a failure.
    const auto top = db.find_top_directory(test_root_key_t{dbw::scheduler_events_directory_key});
    if (!top) {
        return out;
    }
    const auto stream = db.find_stream(*top, vm);
    // Fatal assertions need a function returning void, so the expectation records the failure and
    // the check after it leaves the function.
    EXPECT_TRUE(stream.has_value());
    if (!stream) {
        return out;
    }
    for (const auto& [timestamp, sequence, bytes] : stream_records(db, *stream)) {
        EXPECT_FALSE(bytes.empty());
        // The first byte tells the record's type: 1 is a thread exit, 0 a context switch. Without
        // an exits vector an exit falls through to the check below and is reported as a failure,
        // so a caller that expects exits must pass one.
        if (!bytes.empty() && bytes[0] == 1 && exits != nullptr) {
            const auto thread = unpack_int<std::uint64_t>(std::span(bytes).subspan(1));
            // The type byte plus the packed thread must fill the record exactly.
            EXPECT_EQ(thread.length + 1, bytes.size());
            exits->emplace_back(timestamp, thread.value);
            continue;
        }
        if (bytes.empty() || bytes[0] != 0) {
            ADD_FAILURE() << "not a context switch record";
            continue;
        }
        // The fields follow the type byte in the order processor, thread, reason, and the template
        // arguments must keep that order and those widths.
        const auto fields = unpack_ints<std::uint32_t, std::uint64_t, std::uint32_t>(std::span(bytes).subspan(1));
        EXPECT_EQ(fields.length + 1, bytes.size());
        const auto& [cpu, thread, reason] = fields.value;
        out.push_back({timestamp, cpu, thread, reason});
    }
    return out;
}

/// The samples of `thread` in virtual machine `vm`.
inline std::vector<sample_record> sample_records(const read_root_t& db, std::uint64_t thread, std::uint64_t vm = 0) {
    std::vector<sample_record> out;
    for (const auto& [timestamp, sequence, bytes] :
         test_db::raw_records(db, dbw::backtrace_events_directory_key, vm, thread)) {
        const std::span<const std::uint8_t> all(bytes);
        // A sample is read in three parts: five packed integers, one raw byte, then three packed
        // integers. With a head of 5 bytes, the raw byte is at index 5 and the tail starts at
        // index 6.
        const auto head = unpack_ints<std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>(all);
        const auto& [cpu, classification, reason, abi, registers] = head.value;
        EXPECT_EQ(reason, 0U);
        EXPECT_EQ(abi, 0U);
        EXPECT_EQ(registers, 0U);
        EXPECT_EQ(all[head.length], 0U);  // not a 64-bit host
        const auto tail = unpack_ints<std::uint64_t, std::uint64_t, std::int64_t>(all.subspan(head.length + 1));
        EXPECT_EQ(head.length + 1 + tail.length, bytes.size());
        const auto& [node, counters, duration] = tail.value;
        // Zero counters means that no counter values follow, which is why the tail can be expected
        // to end the record.
        EXPECT_EQ(counters, 0U);
        EXPECT_EQ(duration, 0);
        out.push_back({timestamp, cpu, classification, node});
    }
    return out;
}

/// The call-tree nodes of virtual machine `vm`.
inline std::vector<node_record> call_tree_nodes(const read_root_t& db, std::uint64_t vm = 0) {
    std::vector<node_record> out;
    // Unlike the scheduler reader, this one treats a missing directory as a failure, so it suits
    // only databases that should hold a call tree.
    const auto top = db.find_top_directory(test_root_key_t{dbw::backtrace_events_directory_key});
    EXPECT_TRUE(top.has_value());
    if (!top) {
        return out;
    }
    const auto directory = db.find_directory(*top, vm);
    EXPECT_TRUE(directory.has_value());
    if (!directory) {
        return out;
    }
    // The tree may be spread over several items. Each holds a packed node count followed by that
    // many nodes, and the nodes are returned in stored order, without sorting by id.
    for (const auto& item : db.items(*directory)) {
        EXPECT_EQ(item.value, dbw::call_tree_item_value);
        const auto bytes = db.read(item.chunk.offset, item.chunk.size);
        std::span<const std::uint8_t> rest(bytes.data(), bytes.size());
        const auto count = unpack_int<std::uint64_t>(rest);
        rest = rest.subspan(count.length);
        for (std::uint64_t i = 0; i < count.value; ++i) {
            const auto node = unpack_ints<std::uint64_t, std::uint64_t, std::uint32_t, std::int64_t, std::uint64_t>(rest);
            // Nodes have no fixed size, so the next one can be found only by skipping the length
            // just decoded.
            rest = rest.subspan(node.length);
            const auto& [id, parent, depth, path, address] = node.value;
            out.push_back({id, parent, depth, path, address});
        }
        // Bytes left after the announced number of nodes mean that the count and the content
        // disagree.
        EXPECT_TRUE(rest.empty());
    }
    return out;
}

}  // namespace corlith::ybrt::testing
