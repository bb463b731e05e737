/*
 * Generates a database plan from a seed, writes it out and checks what the readers return against
 * the same plan. The plan is plain data and stays constant while writing threads share it, so the
 * verifier needs nothing but the plan and the two file paths. Writing must have finished,
 * including the close of the root, before verification opens the files. Repeated timestamps, steps
 * back in time and sizes from 1 byte to 200 KiB are mixed in on purpose, and the verifier allows
 * for the orderings that such data leaves open.
 */
#pragma once

// Random databases for round-trip tests and fuzz seeds: a plan of directory
// trees, streams with keyed records and keyed items, written through the
// database writer (from one thread or several) and checked through the
// readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::testing {

// Has no named values: each 64-bit number is a valid key and is reached by a cast.
enum class round_trip_root_key_t : std::uint64_t {};

struct planned_record {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    bytes_t bytes;
};

// The directory path must hold at least one key, since the writer takes the first as the root key
// and walks on from there.
struct planned_stream {
    /// Directory keys from the top, then the stream's key.
    std::vector<std::uint64_t> directories;
    std::uint64_t key = 0;
    std::vector<planned_record> records;
};

// Neither the path nor the value needs to be unique. Whether the value is even or odd also selects
// which of two writing calls is used.
struct planned_item {
    std::vector<std::uint64_t> directories;
    std::uint64_t value = 0;
    bytes_t bytes;
};

struct db_plan {
    std::vector<planned_stream> streams;
    std::vector<planned_item> items;
};

// There must be at least one stream if there are items, because each item borrows its directory
// from a randomly picked stream.
struct plan_limits {
    std::size_t streams = 24;
    std::size_t max_records = 300;
    std::size_t items = 40;
    /// One record in this many is large (up to 200 KiB).
    std::uint32_t large_one_in = 40;
};

inline bytes_t random_bytes(std::mt19937_64& rng, std::size_t size) {
    bytes_t bytes(size);
    for (auto& b : bytes) {
        // One generator call per byte, keeping its low 8 bits. Changing the number of calls
        // changes everything drawn afterwards for the same seed.
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

inline std::size_t random_size(std::mt19937_64& rng, const plan_limits& limits) {
    const auto pick = [&](std::size_t lo, std::size_t hi) {
        // The standard does not fix the algorithm of this distribution, so one seed may give
        // different plans with different standard libraries.
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    // A setting of 0 turns large records off and must be tested first, as it would otherwise be a
    // division by zero.
    if (limits.large_one_in != 0 && rng() % limits.large_one_in == 0) {
        return pick(65537, 200 * 1024);
    }
    // A quarter of the remaining sizes are 65 to 4096 and the others 1 to 64, so no size is ever
    // 0.
    return rng() % 4 == 0 ? pick(65, 4096) : pick(1, 64);
}

inline std::vector<std::uint64_t> random_directories(std::mt19937_64& rng) {
    // The path has one to three keys, the first between 0 and 16. It is never empty, which the
    // writer and make_plan both rely on.
    std::vector<std::uint64_t> path = {rng() % 17};
    const std::size_t depth = rng() % 3;
    for (std::size_t i = 0; i < depth; ++i) {
        // Small keys make paths meet; an occasional huge key takes ten bytes.
        path.push_back(rng() % 8 == 0 ? rng() : rng() % 4);
    }
    return path;
}

inline db_plan make_plan(std::uint64_t seed, const plan_limits& limits = {}) {
    std::mt19937_64 rng(seed);
    db_plan plan;
    for (std::size_t i = 0; i < limits.streams; ++i) {
        planned_stream stream;
        stream.directories = random_directories(rng);
        stream.key = i;  // unique in every directory
        const std::size_t count = rng() % (limits.max_records + 1);
        // Starts between -500 and 499, so negative timestamps occur as well.
        std::int64_t t = static_cast<std::int64_t>(rng() % 1000) - 500;
        for (std::size_t r = 0; r < count; ++r) {
            switch (rng() % 8) {
                case 0:
                    break;  // repeated timestamp
                case 1:
                    t -= static_cast<std::int64_t>(rng() % 5000);  // out of order
                    break;
                case 2:
                    t += static_cast<std::int64_t>(rng() % 3000000);  // wide span
                    break;
                default:
                    t += static_cast<std::int64_t>(rng() % 100);
            }
            // A repeated timestamp together with sequence 0 can give two records the same key, and
            // verify_plan has to accept that.
            const std::uint64_t sequence = rng() % 16 == 0 ? 0 : r;  // some sequences repeat
            stream.records.push_back({t, sequence, random_bytes(rng, random_size(rng, limits))});
        }
        plan.streams.push_back(std::move(stream));
    }
    for (std::size_t i = 0; i < limits.items; ++i) {
        const auto& owner = plan.streams[rng() % plan.streams.size()];
        std::vector<std::uint64_t> directories = owner.directories;
        // Keeps a random leading part of the stream's path, at least one key long, so items also
        // land in directories above the one that holds the stream.
        directories.resize(1 + rng() % directories.size());
        // Braces evaluate their elements from left to right, so the value is drawn before the size
        // and the bytes. Arguments in parentheses would leave that order open and the plan would
        // no longer follow from the seed alone.
        plan.items.push_back({directories, rng() % 1000, random_bytes(rng, random_size(rng, limits))});
    }
    return plan;
}

/// Writes `plan` with `threads` writing threads (1: the single-threaded
/// strategy; more: the shared one, each thread taking every n-th stream and
/// item). Records of a thread's streams are written round-robin, with the
/// items in between, or after every record when `items_last` (then the 32 MiB
/// region of the items is the last of the file and its tail is given back).
template <typename Strategy>
void write_plan(const db_plan& plan, const std::filesystem::path& index_path, const std::filesystem::path& data_path,
                std::size_t threads, const db_feature_flags_t& flags, bool items_last = false) {
    using root_t = write::db_root_base_t<round_trip_root_key_t, Strategy>;
    auto root = root_t::create(flags, open_sink(index_path), open_sink(data_path));
    // Walks from the root on each call, so a path shared by streams, items or threads is added
    // many times. This relies on add_directory handing back the existing directory for a known
    // key.
    const auto directory_of = [&](const std::vector<std::uint64_t>& keys) {
        auto directory = root->add_directory(static_cast<round_trip_root_key_t>(keys.front()));
        for (std::size_t i = 1; i < keys.size(); ++i) {
            directory = directory.add_directory(keys[i]);
        }
        return directory;
    };
    const auto work = [&](std::size_t part) {
        std::vector<std::pair<const planned_stream*, std::shared_ptr<typename root_t::stream_type>>> streams;
        // The thread count is the stride and must be at least 1. With 3 threads, part 1 takes
        // streams 1, 4, 7 and so on, so no stream is shared between threads.
        for (std::size_t i = part; i < plan.streams.size(); i += threads) {
            const auto& stream = plan.streams[i];
            streams.emplace_back(&stream, directory_of(stream.directories).open_stream(stream.key));
        }
        std::size_t next_item = part;
        const auto write_item = [&] {
            const auto& item = plan.items[next_item];
            const auto directory = directory_of(item.directories);
            // Even values take the two-step path: room for 7 bytes more than needed is allocated,
            // and the surplus is handed back on commit. The verifier expects exactly the item's
            // bytes, so a surplus kept in the stored size would show up.
            if (item.value % 2 == 0) {
                auto room = directory.item_buffer()->allocate({}, item.bytes.size() + 7);
                std::copy(item.bytes.begin(), item.bytes.end(), room.begin());
                directory.commit_item(item.value, 7);
            } else {
                (void)directory.write_item(item.value, item.bytes);
            }
            next_item += threads;
        };
        for (std::size_t r = 0;; ++r) {
            bool any = false;
            for (auto& [planned, writer] : streams) {
                if (r < planned->records.size()) {
                    const auto& record = planned->records[r];
                    // Splitting covers the writer's joining of two pieces: 100 bytes become 33 and
                    // 67, and a record of 1 or 2 bytes has an empty first piece.
                    const std::size_t split = record.bytes.size() / 3;
                    (void)writer->write_record(record.timestamp, record.sequence,
                                               std::span(record.bytes).first(split),
                                               std::span(record.bytes).subspan(split));
                    any = true;
                }
            }
            // One item goes in every third round while records last, and one per round once they
            // have run out. The loop can therefore end with items left only when items_last is
            // set.
            if (!items_last && next_item < plan.items.size() && (r % 3 == 0 || !any)) {
                write_item();
                any = true;
            }
            if (!any) {
                break;
            }
        }
        // The streams are closed before the remaining items are written, so nothing from this
        // thread's streams follows those items in the file.
        for (auto& [planned, writer] : streams) {
            writer->close();
        }
        while (next_item < plan.items.size()) {
            write_item();
        }
    };
    if (threads <= 1) {
        work(0);
    } else {
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back(work, t);
        }
        // All workers must be done before the root is closed, since they write through it and
        // refer to local variables of this function.
        for (auto& worker : workers) {
            worker.join();
        }
    }
    root->close();
}

using read_root_t = read::db_root_base_t<round_trip_root_key_t>;

inline std::optional<std::uint64_t> find_directory(const read_root_t& root, const std::vector<std::uint64_t>& keys) {
    // Id 0 is the root, so an empty path yields 0. The first key that is not found ends the walk.
    std::uint64_t id = 0;
    for (const auto key : keys) {
        const auto next = root.find_directory(id, key);
        if (!next) {
            return std::nullopt;
        }
        id = *next;
    }
    return id;
}

/// Reads the database back and compares it with `plan`. Items of one
/// directory are compared in order when `items_in_order`, else as a set.
inline void verify_plan(const db_plan& plan, const std::filesystem::path& index_path,
                        const std::filesystem::path& data_path, bool items_in_order) {
    // The ASSERT macros only return from this function, so a caller that must not carry on has to
    // check for fatal failures itself.
    const auto root = read_root_t::open(no_feature_flags_t(true), index_path, data_path);
    // Collects the place of each index chunk, record and item that is read, for the overlap check
    // at the end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;  // offset, length
    using key_bytes_t = std::tuple<std::int64_t, std::uint64_t, bytes_t>;

    for (const auto& stream : plan.streams) {
        SCOPED_TRACE("stream " + std::to_string(stream.key));
        const auto directory = find_directory(root, stream.directories);
        ASSERT_TRUE(directory.has_value());
        const auto id = root.find_stream(*directory, stream.key);
        ASSERT_TRUE(id.has_value());
        std::vector<read::l1_index_entry_t> merged;
        const auto l0 = root.l0_entries(*id);
        read::db_l1_index_iterator chunks(*root.data(), l0);
        std::vector<read::l1_index_entry_t> entries;
        std::size_t chunk_number = 0;
        while (chunks.next_chunk(entries)) {
            // Relies on the iterator giving one chunk per l0 entry, in the same order, and on each
            // call replacing the old entries. The first and last entry must then equal the keys
            // stored for that chunk.
            const auto& place = l0[chunk_number++];
            regions.emplace_back(place.chunk.offset, place.chunk.size);
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ((db_item_key_t{entries.front().timestamp, entries.front().sequence}), place.first_key);
            EXPECT_EQ((db_item_key_t{entries.back().timestamp, entries.back().sequence}), place.last_key);
            merged.insert(merged.end(), entries.begin(), entries.end());
        }
        // Chunks may overlap in time because records are written out of order, so their entries
        // have to be sorted together. Equal neighbours would mean that one record was indexed
        // twice.
        std::sort(merged.begin(), merged.end());
        for (std::size_t i = 1; i < merged.size(); ++i) {
            ASSERT_TRUE(merged[i - 1] < merged[i]) << "two entries of one record";
        }
        std::vector<key_bytes_t> actual;
        for (const auto& entry : merged) {
            const auto bytes = root.read(entry.offset, entry.size);
            actual.emplace_back(entry.timestamp, entry.sequence, bytes_t(bytes.begin(), bytes.end()));
            regions.emplace_back(entry.offset, entry.size);
        }
        std::vector<key_bytes_t> expected;
        for (const auto& record : stream.records) {
            expected.emplace_back(record.timestamp, record.sequence, record.bytes);
        }
        std::sort(expected.begin(), expected.end());
        // The merged order is by key; records that share a key keep any order.
        for (std::size_t i = 1; i < actual.size(); ++i) {
            ASSERT_LE(std::tie(std::get<0>(actual[i - 1]), std::get<1>(actual[i - 1])),
                      std::tie(std::get<0>(actual[i]), std::get<1>(actual[i])));
        }
        // Entries with equal keys need not be in byte order, whereas the expected list is sorted
        // by key and then by bytes. Sorting both the same way makes them comparable.
        std::sort(actual.begin(), actual.end());
        ASSERT_EQ(actual.size(), expected.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both lists.
        EXPECT_TRUE(actual == expected) << "record bytes differ";
    }

    std::map<std::vector<std::uint64_t>, std::vector<std::pair<std::uint64_t, bytes_t>>> expected_items;
    for (const auto& item : plan.items) {
        // Groups items by directory while keeping plan order, which is also the writing order when
        // a single thread writes.
        expected_items[item.directories].emplace_back(item.value, item.bytes);
    }
    for (auto& [directories, expected] : expected_items) {
        const auto id = find_directory(root, directories);
        ASSERT_TRUE(id.has_value());
        std::vector<std::pair<std::uint64_t, bytes_t>> actual;
        for (const auto& item : root.items(*id)) {
            const auto bytes = root.read(item.chunk.offset, item.chunk.size);
            actual.emplace_back(item.value, bytes_t(bytes.begin(), bytes.end()));
            regions.emplace_back(item.chunk.offset, item.chunk.size);
        }
        // With several threads the order within a directory depends on timing, so only the
        // contents can be compared.
        if (!items_in_order) {
            std::sort(actual.begin(), actual.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_TRUE(actual == expected) << "items differ";
    }

    // No two regions of data.db overlap.
    std::sort(regions.begin(), regions.end());
    // After sorting by offset, comparing neighbours is enough to rule out an overlap between any
    // two regions. Regions may touch: offset 0 with length 100 followed by offset 100 passes,
    // while a next offset of 99 fails.
    for (std::size_t i = 1; i < regions.size(); ++i) {
        ASSERT_LE(regions[i - 1].first + regions[i - 1].second, regions[i].first) << "overlapping regions";
    }
}

}  // namespace corlith::db::testing
