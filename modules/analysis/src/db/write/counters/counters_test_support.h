/*
 * Writes counter records into a temporary database, reads them back decoded, and captures what a
 * scheduling monitor sends. `test_db` hands out streams below its root; once they are closed,
 * `close_and_open` closes the root and reopens the same two files for reading. `raw_records` finds
 * a stream through top key, key and virtual machine, and the typed readers decode its bytes.
 * Failed lookups and leftover bytes fail the running test without stopping it. For monitors,
 * `recording_consumer_t` builds its entries with the same small functions that expectations can
 * use, so both compare field by field.
 */
#pragma once

// Helpers of the counter stream tests: a database in a temporary directory,
// its counter and activity records read back and decoded, and a consumer
// that records the scheduling notifications it is sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/codec/packed_int.h"
#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::db::write::testing {

// No enumerators are needed: the fixed underlying type lets any number be written as
// `test_root_key_t{8}`. The readers below use 8 for counter values and 1 for activities.
enum class test_root_key_t : std::uint64_t {};
using root_t = corlith::db::write::db_root_base_t<test_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using stream_t = root_t::stream_type;
using read_root_t = corlith::db::read::db_root_base_t<test_root_key_t>;

inline constexpr std::uint64_t sw = system_wide_utid;

/// A counter value record with its index key.
struct value_record {
    // The timestamp and sequence come from the index, the other four fields from the record's
    // bytes. Expectations are written by position, so the order of the fields must not change.
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint32_t device = 0;
    std::uint64_t utid = 0;
    std::int64_t duration = 0;
    std::int64_t value = 0;

    friend bool operator==(const value_record&, const value_record&) = default;
    friend std::ostream& operator<<(std::ostream& out, const value_record& r) {
        return out << "{t=" << r.timestamp << " seq=" << r.sequence << " dev=" << r.device << " utid=" << r.utid
                   << " dur=" << r.duration << " v=" << r.value << "}";
    }
};

/// An activity record with its index key; `argument` is absent for a stop.
struct activity_record {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint8_t kind = 0;
    std::uint32_t activity = 0;
    std::uint32_t device = 0;
    std::uint64_t utid = 0;
    // Equality tells an absent argument from 0, so a start with argument 0 differs from a stop.
    std::optional<std::uint32_t> argument{};

    friend bool operator==(const activity_record&, const activity_record&) = default;
    friend std::ostream& operator<<(std::ostream& out, const activity_record& r) {
        // `kind` goes through `int` because a stream prints a `uint8_t` as a character.
        out << "{t=" << r.timestamp << " seq=" << r.sequence << " kind=" << int(r.kind) << " a=" << r.activity
            << " dev=" << r.device << " utid=" << r.utid;
        if (r.argument) {
            out << " arg=" << *r.argument;
        }
        return out << "}";
    }
};

/// A database being written in a temporary directory, read back on demand.
class test_db {
public:
    test_db() : root_(root_t::create(flags_, corlith::db::testing::open_sink(index_path()),
                                     corlith::db::testing::open_sink(data_path()))) {}

    [[nodiscard]] const std::shared_ptr<root_t>& root() const noexcept { return root_; }

    /// A fresh stream in an arbitrary place, for consumers built directly.
    [[nodiscard]] std::shared_ptr<stream_t> stream(std::uint64_t key) {
        // Top key 8 and virtual machine 0 are what `value_records` reads by default.
        return root_->add_directory(test_root_key_t{8}).add_directory(key).open_stream(0);
    }

    /// Closes the root (streams must be closed first) and opens the database.
    [[nodiscard]] read_root_t close_and_open() {
        // Ends writing for this object. The files lie in its temporary directory, so it should
        // outlive the reader it returns.
        root_->close();
        return read_root_t::open(flags_, index_path(), data_path());
    }

    /// The raw records of stream (top, key, vm), in index order.
    static std::vector<std::tuple<std::int64_t, std::uint64_t, std::vector<std::uint8_t>>> raw_records(
        const read_root_t& db, std::uint64_t top, std::uint64_t key, std::uint64_t vm) {
        std::vector<std::tuple<std::int64_t, std::uint64_t, std::vector<std::uint8_t>>> out;
        const auto top_id = db.find_top_directory(test_root_key_t{top});
        // `ASSERT_` macros return without a value and do not compile in a function with a result,
        // hence an expectation followed by an early, empty return.
        EXPECT_TRUE(top_id.has_value());
        if (!top_id) {
            return out;
        }
        const auto dir = db.find_directory(*top_id, key);
        EXPECT_TRUE(dir.has_value());
        if (!dir) {
            return out;
        }
        const auto id = db.find_stream(*dir, vm);
        EXPECT_TRUE(id.has_value());
        if (!id) {
            return out;
        }
        corlith::db::read::db_l1_index_iterator chunks(*db.data(), db.l0_entries(*id));
        std::vector<corlith::db::read::l1_index_entry_t> entries;
        // Entries arrive in batches until none are left. The bytes of each are copied, so the
        // result stays usable after the reader is gone.
        while (chunks.next_chunk(entries)) {
            for (const auto& entry : entries) {
                const auto bytes = db.read(entry.offset, entry.size);
                out.emplace_back(entry.timestamp, entry.sequence, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            }
        }
        return out;
    }

    static std::vector<value_record> value_records(const read_root_t& db, std::uint64_t key, std::uint64_t vm = 0) {
        std::vector<value_record> out;
        for (const auto& [timestamp, sequence, bytes] : raw_records(db, 8, key, vm)) {
            const auto fields = unpack_ints<std::uint32_t, std::uint64_t, std::int64_t, std::int64_t>(bytes);
            // The four values must use up the record; trailing bytes would mean that the layout no
            // longer matches.
            EXPECT_EQ(fields.length, bytes.size());
            const auto& [device, utid, duration, value] = fields.value;
            out.push_back({timestamp, sequence, device, utid, duration, value});
        }
        return out;
    }

    static std::vector<activity_record> activity_records(const read_root_t& db, std::uint64_t key,
                                                         std::uint64_t vm = 0) {
        std::vector<activity_record> out;
        for (const auto& [timestamp, sequence, bytes] : raw_records(db, 1, key, vm)) {
            EXPECT_FALSE(bytes.empty());
            // The expectation above does not stop the test, so an empty record is skipped before
            // `bytes[0]` is read.
            if (bytes.empty()) {
                continue;
            }
            const std::span<const std::uint8_t> rest = std::span(bytes).subspan(1);
            activity_record record{timestamp, sequence, bytes[0]};
            // The first byte selects the layout: 0 carries a fourth number, the argument, and
            // anything else ends after the thread. The `+ 1` in both length checks counts that
            // byte.
            if (bytes[0] == 0) {
                const auto fields = unpack_ints<std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t>(rest);
                EXPECT_EQ(fields.length + 1, bytes.size());
                std::tie(record.activity, record.device, record.utid, std::ignore) = fields.value;
                record.argument = std::get<3>(fields.value);
            } else {
                const auto fields = unpack_ints<std::uint32_t, std::uint32_t, std::uint64_t>(rest);
                EXPECT_EQ(fields.length + 1, bytes.size());
                std::tie(record.activity, record.device, record.utid) = fields.value;
            }
            out.push_back(record);
        }
        return out;
    }

    [[nodiscard]] std::filesystem::path index_path() const { return dir_.path() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_path() const { return dir_.path() / "data.db"; }

private:
    // Order matters: `root_` is created from the flags and from paths in `dir_`, so both have to
    // be constructed before it, and they are destroyed after it.
    temporary_directory_t dir_ = corlith::db::testing::make_temp();
    corlith::db::no_feature_flags_t flags_{true};
    std::shared_ptr<root_t> root_;
};

/// A test over one counter stream of a fresh database, read back at the end.
class single_stream_test : public ::testing::Test {
protected:
    test_db db;
    // Built from `db`, which therefore has to be declared first. Key 1 is the one `finish` reads.
    std::shared_ptr<stream_t> stream = db.stream(1);

    std::vector<value_record> finish() {
        // Closes the stream and then the root, so it belongs at the end of a test, once, after any
        // other stream of `db` is closed.
        stream->close();
        const auto read = db.close_and_open();
        return test_db::value_records(read, 1);
    }
};

/// One notification a monitor sent.
struct notification {
    // The enumerators index `names` in `operator<<`, so both must keep the same order.
    enum kind_t { switch_, idle, exit } kind = switch_;
    std::int64_t timestamp = 0;
    std::uint32_t cpu = 0;
    std::uint64_t a = 0;  // old thread, idle thread, exited thread
    std::uint64_t b = 0;  // new thread, or whether active
    friend bool operator==(const notification&, const notification&) = default;
    friend std::ostream& operator<<(std::ostream& out, const notification& n) {
        static constexpr const char* names[] = {"on_switch", "on_idle", "on_thread_exit"};
        return out << names[n.kind] << "(" << n.timestamp << ", " << n.cpu << ", " << n.a << ", " << n.b << ")";
    }
};

inline notification switched(std::int64_t t, std::uint32_t cpu, std::uint64_t from, std::uint64_t to) {
    return {notification::switch_, t, cpu, from, to};
}
inline notification idled(std::int64_t t, std::uint32_t cpu, std::uint64_t utid, bool active) {
    return {notification::idle, t, cpu, utid, active ? 1U : 0U};
}
// An exit belongs to no CPU, so `cpu` and `b` stay 0 and cannot upset a comparison.
inline notification exited(std::int64_t t, std::uint64_t utid) { return {notification::exit, t, 0, utid, 0}; }

/// A test double: records every scheduling notification it receives.
class recording_consumer_t final : public cpu_attributable_counter_event_stream_consumer_t {
public:
    // In order of arrival. Samples and flushes are not recorded, so only scheduling calls count in
    // a comparison.
    std::vector<notification> seen;

    void on_thread_exit(std::int64_t timestamp, std::uint64_t utid) override { seen.push_back(exited(timestamp, utid)); }
    void flush() override {}
    void on_counter_value(std::int64_t, std::optional<device_no_t>, std::optional<std::uint64_t>,
                          std::int64_t) override {}
    [[nodiscard]] device_no_t get_max_device_no() const override { return 0; }
    void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid,
                   std::uint64_t new_utid) override {
        seen.push_back(switched(timestamp, cpu, old_utid, new_utid));
    }
    void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid, bool active) override {
        seen.push_back(idled(timestamp, cpu, utid, active));
    }
};

}  // namespace corlith::analysis::db::write::testing
