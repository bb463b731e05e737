/*
 * Exercises the mapping of profiler samples to leaf-first frames and (column, value) pairs, and
 * the frame cache that thread mappers can share. A test stores a call tree in the fixture, then
 * maps samples through a thread mapper built on first use, so the tree has to be set before the
 * first sample. Column numbers live per group in one shared mapper and stay fixed once handed out,
 * so later expectations in a test depend on its earlier calls. Threaded tests run several workers
 * against one mapper or one cache and check that the results still agree.
 */
#include "analysis/profile/backtrace_sample_mapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/analysis/src/profile/sample_mapping_fixture.h"

namespace corlith::analysis::profile {
namespace {

using classification = sample_classification_t;
// As a duration this stands for an interval whose end was not recorded; the mapper is expected to
// cut it at the end of the virtual machine.
constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();

// Holds what a mapper is built from and offers short calls for the tests. The shared mapper exists
// as soon as the fixture does, while the per-thread mapper waits until a test has put its call
// tree in place.
class SampleMapper : public test::sample_mapping_fixture_t {
protected:
    SampleMapper() {
        // The end is start plus duration, 1000 + 9000. The default sample time of 2000 therefore
        // lies inside the machine's life.
        machines[vm] = db_virtual_machine_timing_t{0, 0, 1000, 9000, false, 0, 0};  // ends at 10000
        metadata = std::make_unique<sample_mapping_metadata_t>(
            sample_mapping_metadata_t{kernel_symbols, machines, path_records(), counter_sets});
        mapper = std::make_unique<backtrace_sample_mapper_t>(*metadata, *resolver);
    }

    /// The sorted node list the thread mapper walks.
    void set_call_tree(const std::vector<call_tree_node_t>& nodes) { call_tree = nodes; }

    // Built once and then reused, so consecutive samples of a test run through the same per-thread
    // state. It receives the call tree at construction, which is why set_call_tree() comes before
    // the first map().
    thread_sample_mapper_t& thread_mapper() {
        if (!thread_mapper_) {
            thread_mapper_ = std::make_unique<thread_sample_mapper_t>(*mapper, image_map(), tracker.acquire_handle(), vm,
                                                                      thread, call_tree);
        }
        return *thread_mapper_;
    }

    // Maps one sample into the shared `out`. The next call overwrites that result, so a test that
    // needs two results side by side has to copy the first. Node 0 means no call stack; time 2000
    // lies within the machine's life, and the default reason matters to off-CPU samples.
    mapped_sample_t& map(std::uint64_t group, classification kind, std::uint64_t node,
                         const std::vector<sample_counter_value_t>& counters = {},
                         const register_values_t& registers = {}, std::int64_t duration = 0,
                         std::int64_t time = 2000, context_switch_reason_t reason = context_switch_reason_t::wait_io) {
        return thread_mapper().map_sample(out, group, time, kind, reason, registers, node, counters, duration);
    }

    /// The (key, column) pairs of a shared map of `group`.
    std::map<std::uint32_t, std::uint64_t> shared(
        std::uint64_t group, column_map_t backtrace_sample_mapper_t::shared_per_group_column_info_t::*m) {
        // The groups are held by pointer and `m` selects one of their column maps. Copying into an
        // ordered map lets a test compare against a literal; at() throws if no sample or seeding
        // has created the group yet.
        const auto& info = *mapper->groups.at(group);
        const column_map_t& columns = info.*m;
        return {columns.begin(), columns.end()};
    }

    // Call tree nodes carry the path id as a signed number, with -1 for a frame without a path,
    // hence the cast.
    std::int64_t path_of(const executable_path_t* path) { return static_cast<std::int64_t>(path->id); }

    // Tests may change this after the mapper is built: clearing it is expected to be seen by the
    // next off-CPU sample, so the mapper has to keep looking at this object.
    db_virtual_machines_metadata_t machines;
    std::vector<metric_counter_set_t> counter_sets;
    // Declared before the mappers because they are built from it. Members are destroyed in reverse
    // order, so the thread mapper goes first, then the shared mapper, then this.
    std::unique_ptr<sample_mapping_metadata_t> metadata;
    std::unique_ptr<backtrace_sample_mapper_t> mapper;
    std::vector<call_tree_node_t> call_tree;
    mapped_sample_t out;

private:
    std::unique_ptr<thread_sample_mapper_t> thread_mapper_;
};

using info_t = backtrace_sample_mapper_t::shared_per_group_column_info_t;

// Node 0 yields no frames, but the sample still counts. In group 2 the sample count takes column
// 0, and counters 7 and 8 take columns 1 and 2 in the order they arrive.
TEST_F(SampleMapper, NoCallStackStillFillsTheValues) {
    // A leftover frame from an earlier sample; mapping has to clear it, since callers reuse one
    // result object for many samples.
    out.frames.push_back({});  // overwritten
    map(2, classification::periodic, 0, {{7, 40}, {8, 2}});
    EXPECT_TRUE(out.frames.empty());
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{0, 1}, {1, 40}, {2, 2}}));
    EXPECT_EQ(mapper->groups.at(2)->group_column, std::optional<std::uint64_t>(0));
    EXPECT_EQ(shared(2, &info_t::counter_columns), (std::map<std::uint32_t, std::uint64_t>{{7, 1}, {8, 2}}));

    // Group 12 is 5 plus the triggering counter's key 7. That key gets two columns: 0 in the
    // trigger map for the count of 1, and 1 in the counter map for its value 1000. Counter 8
    // follows with column 2, so numbering is shared by the maps of a group and starts afresh for
    // each group.
    map(5 + 7, classification::counter_overflow, 0, {{7, 1000}, {8, 3}});
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{0, 1}, {1, 1000}, {2, 3}}));
    EXPECT_EQ(shared(12, &info_t::trigger_columns), (std::map<std::uint32_t, std::uint64_t>{{7, 0}}));
    EXPECT_EQ(shared(12, &info_t::counter_columns), (std::map<std::uint32_t, std::uint64_t>{{7, 1}, {8, 2}}));
}

// An off-CPU sample reports its duration in a column chosen by the switch reason. One group is
// used throughout, so the columns build up from call to call: reason 2 has 0, counter 3 has 1,
// reason 6 has 2.
TEST_F(SampleMapper, OffCpuDurationsUntilTheMachineEnds) {
    map(0, classification::off_cpu, 0, {{3, 5}}, {}, 250);
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{0, 250}, {1, 5}}));
    // The open interval starts at 9000 and the machine ends at 10000, leaving 1000. Adding the
    // duration to the start first would overflow a signed 64-bit integer.
    map(0, classification::off_cpu, 0, {}, {}, forever, 9000);
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{0, 1000}}));
    // At or after the end: only the counter values.
    map(0, classification::off_cpu, 0, {{3, 6}}, {}, forever, 10000);
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{1, 6}}));
    map(0, classification::off_cpu, 0, {{3, 7}}, {}, forever, 12000);
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{1, 7}}));
    // A zero duration adds no value, and without counters the result is empty. It must not keep
    // the {1, 7} of the call before.
    map(0, classification::off_cpu, 0, {}, {}, 0);
    EXPECT_TRUE(out.values.empty());
    // A new reason takes the next free column of the group. Column 1 already belongs to counter 3,
    // so idle gets 2, not 1.
    map(0, classification::off_cpu, 0, {}, {}, 9, 2000, context_switch_reason_t::idle);
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{2, 9}}));
    EXPECT_EQ(shared(0, &info_t::reason_columns), (std::map<std::uint32_t, std::uint64_t>{{2, 0}, {6, 2}}));
}

TEST_F(SampleMapper, ClassificationAndMachineErrors) {
    // The cast makes a value the mapper's choice of classification does not know; it has to stop
    // there rather than fill some column.
    EXPECT_EQ(test::assertion_text([&] { map(2, static_cast<classification>(4), 0); }),
              "Unexpected sample_classification_t");
    // The thread mapper already exists here, so the missing machine is noticed while mapping. An
    // off-CPU sample needs the machine's end to limit its duration.
    machines.clear();
    EXPECT_EQ(test::assertion_text([&] { map(0, classification::off_cpu, 0, {}, {}, 5); }),
              "vm_it != vm_map.end()");
}

// Adds two counter sets to the fixture. Columns for metrics are laid out when the shared mapper is
// constructed, so the one the base class built from empty sets has to be replaced.
class SeededMapper : public SampleMapper {
protected:
    SeededMapper() {
        // Two sets: counter 40 with event 41 and the pair 42/43, then counter 50 that repeats
        // event 41, and counter 60 with no events. The repeat checks that a key gets one column
        // however many sets name it.
        counter_sets = {{{40, {{41, std::nullopt}, {42, 43}}}}, {{50, {{41, std::nullopt}}}, {60, {}}}};
        metadata = std::make_unique<sample_mapping_metadata_t>(
            sample_mapping_metadata_t{kernel_symbols, machines, path_records(), counter_sets});
        // Replacing the mapper is sound here because the thread mapper, which refers to it, is not
        // built until the first map() of a test.
        mapper = std::make_unique<backtrace_sample_mapper_t>(*metadata, *resolver);
    }
};

TEST_F(SeededMapper, MetricsColumnsFollowCounterSetOrder) {
    EXPECT_TRUE(mapper->metrics_seeded);
    EXPECT_FALSE(mapper->metrics_sampled);
    // Each counter is followed by its events and their second keys: 40, 41, 42, 43 get 0 to 3. Key
    // 0, the sample count, takes 4 after the first set. In the second set 41 keeps column 1, so 50
    // and 60 take 5 and 6.
    EXPECT_EQ(shared(1, &info_t::metric_counter_columns),
              (std::map<std::uint32_t, std::uint64_t>{{40, 0}, {41, 1}, {42, 2}, {43, 3}, {0, 4}, {50, 5}, {60, 6}}));
    // Counters of the sets decide whether a sample is counted; the wider set also holds the events
    // and their second keys such as 43.
    EXPECT_EQ(mapper->metric_counter_keys, (std::unordered_set<std::uint32_t>{40, 50, 60}));
    EXPECT_EQ(mapper->metric_event_keys, (std::unordered_set<std::uint32_t>{40, 41, 42, 43, 50, 60}));

    // All zero, or keys that are no counter of a set: no sample count.
    map(1, classification::other, 0, {{40, 0}, {41, 0}});
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{0, 0}, {1, 0}}));
    // Mapping one metric sample is enough to set the flag, even though its values were zero.
    // Seeding alone left it false.
    EXPECT_TRUE(mapper->metrics_sampled);
    // Event 41 reuses its seeded column 1. Key 77 belongs to no set and gets the next free column,
    // 7. Neither is a set's counter, so no count is added.
    map(1, classification::other, 0, {{41, 9}, {77, 3}});
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{1, 9}, {7, 3}}));
    // Key 0 as a counter shares column 4 with the sample count. Its value 5 comes first, then 1
    // for counter 50, and the nonzero counter adds a count of 1, so column 4 appears twice and the
    // entries are not merged.
    map(1, classification::other, 0, {{0, 5}, {50, 1}});
    EXPECT_EQ(out.values, (std::vector<column_value_t>{{4, 5}, {5, 1}, {4, 1}}));
}

TEST(SampleMapperSeeding, CounterSetsOfTheCountersMetadata) {
    db::read::db_counters_metadata_t counters;
    db::read::db_counters_metadata_t::metric_entry_t metric;
    db::read::db_counters_metadata_t::metric_vm_metadata_t sampling;
    // The metric's own key (100) is no stream of sample values; the set's
    // counter is its sampling event.
    sampling.key = static_cast<mostek_key_t>(100);
    sampling.sampling_event_key = 40;
    // The events are filled with 0x11 before 0x08, yet key 41 is expected first below: entries
    // follow the order of these map keys, not of insertion. This matters because entry order
    // decides the column order.
    sampling.events[0x11].key = static_cast<metric_event_mostek_key_t>(42);
    sampling.events[0x11].normalization_cycle_key = 43;
    sampling.events[0x08].key = static_cast<metric_event_mostek_key_t>(41);
    metric.per_vm[static_cast<vm_uid_t>(0)] = sampling;
    counters.metrics.push_back(metric);
    // A metric without any per-machine data still yields a set, an empty one, so the positions of
    // sets keep matching the metrics.
    counters.metrics.emplace_back();
    const auto sets = metric_counter_sets_of(counters);
    ASSERT_EQ(sets.size(), 2U);
    ASSERT_EQ(sets[0].size(), 1U);
    EXPECT_EQ(sets[0][0].key, 40U);
    ASSERT_EQ(sets[0][0].entries.size(), 2U);
    EXPECT_EQ(sets[0][0].entries[0].key, 41U);
    EXPECT_FALSE(sets[0][0].entries[0].second_key);
    EXPECT_EQ(sets[0][0].entries[1].key, 42U);
    EXPECT_EQ(sets[0][0].entries[1].second_key, std::optional<std::uint32_t>(43));
    EXPECT_TRUE(sets[1].empty());
}

// Groups appear with their first sample unless counter sets seed them, so a fresh mapper has none.
TEST_F(SampleMapper, WithoutCounterSetsNothingIsSeeded) {
    EXPECT_FALSE(mapper->metrics_seeded);
    EXPECT_TRUE(mapper->groups.empty());
    EXPECT_TRUE(mapper->metric_event_keys.empty());
}

// A walk from the leaf to the root, with the address rule and the collapsing of unresolved
// neighbours in one stack. Each tree row gives the node id, parent id, depth, path id and address.
TEST_F(SampleMapper, FramesLeafFirstWithUnresolvedRunsCollapsed) {
    const std::int64_t app = path_of(app_path);
    // Outermost first: helper+4, main+0x4, main+0x8 (recursion), two offsets
    // in one gap of the image, then a kernel frame. Callers are looked up at
    // their return address - 1, but for the first user frame below the
    // kernel's, where the thread entered the kernel.
    set_call_tree({{1, 0, 1, app, 0x204},
                   {2, 1, 2, app, 0x104},
                   {3, 2, 3, app, 0x108},
                   {4, 3, 4, app, 0x50},
                   {5, 4, 5, app, 0x58},
                   {6, 5, 6, -1, kernel_base + 0x12}});
    // From the leaf: the kernel frame is schedule+2. 0x58 is used as it is because it lies right
    // below the kernel; its caller 0x50 becomes 0x4f, is unresolved too and is dropped. Then 0x108
    // - 1 is main+7, 0x104 - 1 is main+3 and 0x204 - 1 is helper+3. The two main frames stay apart
    // because they have a symbol.
    map(2, classification::periodic, 6);
    // Looks up the uid by image, function and inline index. The symbol has to be registered
    // already, as at() throws otherwise, so it is called after mapping. Function 0 stands for the
    // part of the image without a function.
    const auto uid = [&](std::uint64_t symbol) { return tracker.image_symbols().at({app_uid, symbol, 0}).uid; };
    const global_symbol_uid_t schedule = tracker.kernel_symbols().at({0, kernel_base + 0x10});
    EXPECT_EQ(out.frames, (std::vector<mapped_frame_t>{{schedule, 2, true},
                                                       {uid(0), 0x58, false},
                                                       {uid(1), 0x7, false},
                                                       {uid(1), 0x3, false},
                                                       {uid(2), 0x3, false}}));
}

// Unnamed memory gets the entry for unknown code when it is the thread's user position, and the
// plain unknown uid when it is a caller. Both user positions, at the leaf and right below the
// kernel, are covered.
TEST_F(SampleMapper, AnUnnamedUserLeafIsOneFrameOfUnknownCode) {
    const std::int64_t app = path_of(app_path);
    const std::int64_t anonymous = path_of(anon);
    // Three stacks under main+0x4: a leaf in a run of anonymous memory; a
    // kernel leaf above anonymous memory; a named leaf above it.
    set_call_tree({{1, 0, 1, app, 0x104},
                   {2, 1, 2, anonymous, 0x5100},
                   {3, 2, 3, anonymous, 0x5000},
                   {4, 1, 2, anonymous, 0x5000},
                   {5, 4, 3, -1, kernel_base + 0x12},
                   {6, 4, 3, app, 0x204}});
    struct case_t {
        const char* name;
        std::uint64_t node;
        // Leaf first; a symbol of 1 or 2 is the image's function, 0 the
        // unknown code, -1 the kernel's schedule, -2 no symbol.
        std::vector<std::pair<int, std::uint64_t>> frames;
    };
    // In the first case the caller 0x5100 belongs to the same unnamed run and adds no frame. In
    // the last one 0x5000 is a caller, so it shows as 0x4fff. Main at the root is 0x104 - 1
    // throughout, which gives offset 3.
    const case_t cases[] = {
        {"run of unknown code at the leaf", 3, {{0, 0x5000}, {1, 0x3}}},
        {"kernel leaf, then the first user frame", 5, {{-1, 2}, {0, 0x5000}, {1, 0x3}}},
        {"named leaf, unknown caller", 6, {{2, 0x4}, {-2, 0x4fff}, {1, 0x3}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        map(2, classification::periodic, c.node);
        // Read after map(), since at() throws when the tracker has no such entry.
        const global_symbol_uid_t unknown_code = tracker.image_symbols().at({0, 0, 0}).uid;
        std::vector<mapped_frame_t> expected;
        for (const auto& [symbol, address] : c.frames) {
            global_symbol_uid_t uid = global_symbol_uid_t::unknown;
            if (symbol > 0) {
                uid = tracker.image_symbols().at({app_uid, static_cast<std::uint64_t>(symbol), 0}).uid;
            } else if (symbol == 0) {
                uid = unknown_code;
            } else if (symbol == -1) {
                uid = tracker.kernel_symbols().at({0, kernel_base + 0x10});
            }
            expected.push_back({uid, address, symbol == -1});
        }
        EXPECT_EQ(out.frames, expected);
    }
}

// Registers serve to find a caller between the leaf and its parent, so with a single frame they
// are left alone. The malformed set shows this: node 1 maps, while node 2, which has a parent,
// trips the check.
TEST_F(SampleMapper, AOneFrameStackNeverReadsTheRegisters) {
    set_call_tree({{1, 0, 1, path_of(app_path), 0x104}, {2, 1, 2, path_of(app_path), 0x108}});
    // The leading 3 is no register layout the mapper accepts; the other tests pass 2. Register 30
    // is the link register and 32 the PC.
    const register_values_t malformed{3, {{30, 1}, {32, 2}}, true};
    map(2, classification::periodic, 1, {}, malformed);
    EXPECT_EQ(out.frames.size(), 1U);
    EXPECT_EQ(test::assertion_text([&] { map(2, classification::periodic, 2, {}, malformed); }),
              "Unexpected perf_sample_regs_abi_t");
}

// When a function has not yet saved its return address, walking the frames skips its direct
// caller. The link register supplies it, provided the PC register matches the sampled address.
TEST_F(SampleMapper, LinkRegisterBetweenTheSampledFrameAndItsCaller) {
    const std::int64_t app = path_of(app_path);
    // Sampled in main's inlined range, where the return address is still in
    // the link register; the frame walk went on to helper. Both return
    // addresses are looked up at their call.
    set_call_tree({{1, 0, 1, app, 0x204}, {2, 1, 2, app, 0x124}});
    // The PC 0x124 equals the leaf's address, so the link register is believed. Its 0x304 is
    // looked up as 0x303, three bytes into function 3, and lands between the leaf at main+0x24 and
    // helper+3.
    const register_values_t with_pc{2, {{30, 0x304, app_path}, {32, 0x124, app_path}}, true};
    map(2, classification::periodic, 2, {}, with_pc);
    const auto uid = [&](std::uint64_t symbol, std::uint64_t inl = 0) {
        return tracker.image_symbols().at({app_uid, symbol, inl}).uid;
    };
    EXPECT_EQ(out.frames, (std::vector<mapped_frame_t>{{uid(1, 7), 0x24, false}, {uid(3), 3, false}, {uid(2), 3, false}}));
    // The PC register names another address: no unwinding.
    const register_values_t elsewhere{2, {{30, 0x304, app_path}, {32, 0x128, app_path}}, true};
    map(2, classification::periodic, 2, {}, elsewhere);
    EXPECT_EQ(out.frames, (std::vector<mapped_frame_t>{{uid(1, 7), 0x24, false}, {uid(2), 3, false}}));
    // Registers that are not there: no unwinding either.
    map(2, classification::periodic, 2, {}, register_values_t{2, {{32, 0x124, app_path}}, true});
    EXPECT_EQ(out.frames.size(), 2U);
}

// Builds random stacks with the tree builder and maps the nodes back, comparing them with a simple
// reference written out below. This covers mixtures of image, kernel and unresolved frames that
// the hand-made trees do not.
TEST_F(SampleMapper, StacksOfTheCallTreeBuilderMapBackLeafFirst) {
    // Chosen to collide: main twice, two addresses in one gap of the image, two kernel symbols and
    // addresses without an image, one of them just below the kernel. Few choices make recursion
    // and unresolved runs frequent.
    const std::vector<db::write::call_stack_frame_t> choices{
        {0x104, app_path}, {0x108, app_path},          {0x204, app_path},          {0x300, app_path},
        {0x50, app_path},  {0x58, app_path},           {kernel_base + 0x14, nullptr}, {kernel_base + 0x24, nullptr},
        {0x1004, nullptr}, {kernel_base - 8, nullptr}};
    db::write::call_tree_builder_t builder;
    // A fixed seed, so a failing node can be reproduced.
    std::mt19937_64 random(42);
    std::vector<std::pair<std::uint64_t, std::vector<db::write::call_stack_frame_t>>> samples;
    for (int s = 0; s < 2000; ++s) {
        // One to seven frames, leaf first. A stack is never empty, since node 0 is reserved for
        // having none.
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 7);
        for (auto& frame : stack) {
            frame = choices[random() % choices.size()];
        }
        samples.emplace_back(builder.build_node(stack), stack);
    }
    std::vector<call_tree_node_t> nodes = builder.nodes();
    // The builder's order is destroyed on purpose; sorting has to restore it, because the mapper
    // finds a node by its id's position in the list.
    std::shuffle(nodes.begin(), nodes.end(), random);
    verify_and_sort_call_tree(nodes);
    set_call_tree(nodes);

    // A handle of the same tracker as the mapper's, so that equal symbols get equal uids and the
    // frames can be compared directly.
    auto symbols = tracker.acquire_handle();
    for (const auto& [node, stack] : samples) {
        std::vector<mapped_frame_t> expected;
        // Callers at their return address - 1, but for the first user frame
        // below kernel frames.
        bool previous_in_kernel = false;
        for (std::size_t j = 0; j < stack.size(); ++j) {
            const auto& frame = stack[j];
            frame_address_t address{frame.address, frame.executable};
            // Resolved once at the plain address just to learn whether the frame is in the kernel,
            // which decides if the address is moved back. The time 2000 matches the default of
            // map(), because jitted code depends on it.
            const bool in_kernel = visit(address, symbols, 2000).in_kernel;
            // A return address can be the first byte after the calling function, so stepping back
            // by one stays within the call. The zero test keeps the unsigned address from wrapping
            // to its maximum.
            if (j > 0 && !(previous_in_kernel && !in_kernel) && address.relative_offset_or_address != 0) {
                --address.relative_offset_or_address;
            }
            const resolved_location_t location = visit(address, symbols, 2000);
            previous_in_kernel = location.in_kernel;
            // Folds a run of unresolved frames into the one nearest the leaf, whose address is
            // kept. Resolved frames are never folded, or recursion would disappear.
            if (!location.has_symbol && !expected.empty() && expected.back().symbol_uid == location.symbol_uid) {
                continue;
            }
            expected.push_back({location.symbol_uid, location.address, location.in_kernel});
        }
        map(2, classification::periodic, node);
        ASSERT_EQ(out.frames, expected) << "node " << node;
    }
}

// Path id 99 is in no path record, so the frame cannot be resolved; the error has to reach the
// caller instead of turning into an unknown frame.
TEST_F(SampleMapper, CallTreeDefectsAndUnknownPaths) {
    set_call_tree({{1, 0, 1, 99, 0x10}});
    const std::string unknown_path = test::failure_text<codec_exception_t>([&] { map(2, classification::periodic, 1); });
    EXPECT_NE(unknown_path.find("provided id was not recognized"), std::string::npos) << unknown_path;
}

TEST_F(SampleMapper, NodeIdBeyondTheListIsRefused) {
    set_call_tree({{1, 0, 1, -1, 0x10}});
    // The list ends at node 1. Comparing rfind(text, 0) with 0 asks whether the message starts
    // with the text, leaving its tail open.
    EXPECT_EQ(test::codec9_text([&] { map(2, classification::periodic, 2); })
                  .rfind("call tree metadata node id is out of range", 0),
              0U);
}

// Columns are created on demand by whichever thread meets a key first. Each thread maps the same
// samples from a different starting point, and afterwards a key must have one column that all
// threads used.
TEST_F(SampleMapper, SixteenThreadsShareOneColumnPerGroupAndKey) {
    set_call_tree({{1, 0, 1, path_of(app_path), 0x104}});
    struct sample_t {
        std::uint64_t group;
        classification kind;
        std::vector<sample_counter_value_t> counters;
        context_switch_reason_t reason;
    };
    std::vector<sample_t> samples;
    for (int i = 0; i < 64; ++i) {
        // Keys run from 1 to 9 and repeat, while the kind changes with i % 4. The same key thus
        // turns up in several groups and in competition between threads.
        const auto key = static_cast<std::int32_t>(1 + i % 9);
        switch (i % 4) {
            case 0:
                samples.push_back({2, classification::periodic, {{key, i}, {key + 1, 1}}, {}});
                break;
            case 1:
                samples.push_back({5 + static_cast<std::uint64_t>(key), classification::counter_overflow,
                                   {{key, 100}, {key + 2, 1}}, {}});
                break;
            case 2:
                samples.push_back({0, classification::off_cpu, {{key, 1}},
                                   static_cast<context_switch_reason_t>(i % 7)});
                break;
            default:
                samples.push_back({1, classification::other, {{key, 3}}, {}});
        }
    }
    // Per thread, per sample: the (key -> column) pairs it saw.
    std::vector<std::vector<std::vector<column_value_t>>> seen(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own image map, tracker handle, thread mapper and result; the
            // shared mapper is what they compete for.
            auto map = make_image_map();
            thread_sample_mapper_t mine(*mapper, *map, tracker.acquire_handle(), vm,
                                        static_cast<unique_thread_id_t>(100 + t), call_tree);
            mapped_sample_t result;
            for (std::size_t s = 0; s < samples.size(); ++s) {
                // Thread t starts five samples further on than its predecessor: thread 15 begins
                // at 75 % 64 = 11. Threads therefore ask for new columns in different orders at
                // the same time.
                const sample_t& sample = samples[(s + static_cast<std::size_t>(t) * 5) % samples.size()];
                mine.map_sample(result, sample.group, 2000, sample.kind, sample.reason, {}, 1, sample.counters, 10);
                seen[static_cast<std::size_t>(t)].push_back(result.values);
                EXPECT_EQ(result.frames.size(), 1U);
            }
        });
    }
    // The groups and `seen` are read without locks below, so the threads have to be finished
    // first.
    for (auto& thread : threads) {
        thread.join();
    }
    // Every group's columns are dense and each belongs to one (map, key).
    for (const auto& [group, info] : mapper->groups) {
        std::set<std::uint64_t> columns;
        std::size_t entries = info->group_column ? 1 : 0;
        if (info->group_column) {
            columns.insert(*info->group_column);
        }
        for (const column_map_t* m : {&info->counter_columns, &info->metric_counter_columns, &info->reason_columns,
                                      &info->trigger_columns}) {
            for (const auto& [key, column] : *m) {
                columns.insert(column);
                ++entries;
            }
        }
        // If two keys shared a column, the set would be smaller than the number of entries. Group
        // 2, for example, ends with its count column and counters 1 to 10, which makes 11 entries
        // and 11 distinct columns.
        EXPECT_EQ(columns.size(), entries) << "group " << group;
        // Catches numbers that were drawn but lost when two threads raced for one key: next_column
        // would then exceed the entries.
        EXPECT_EQ(info->next_column, entries) << "group " << group;
    }
    // Each thread's values name the shared columns of their keys.
    for (int t = 0; t < 16; ++t) {
        for (std::size_t s = 0; s < samples.size(); ++s) {
            // Has to use the same rotation as the worker loop, because `seen` is in the order each
            // thread mapped its samples.
            const sample_t& sample = samples[(s + static_cast<std::size_t>(t) * 5) % samples.size()];
            const info_t& info = *mapper->groups.at(sample.group);
            const auto& values = seen[static_cast<std::size_t>(t)][s];
            // Kinds other than `other` begin with a count or a duration, so their counters start
            // at index 1. Without counter sets an `other` sample has no count and starts at 0.
            const std::size_t first_counter = sample.kind == classification::other ? 0 : 1;
            ASSERT_GE(values.size(), first_counter + sample.counters.size());
            for (std::size_t c = 0; c < sample.counters.size(); ++c) {
                const auto key = static_cast<std::uint32_t>(sample.counters[c].key);
                const column_map_t& m =
                    sample.kind == classification::other ? info.metric_counter_columns : info.counter_columns;
                EXPECT_EQ(values[first_counter + c].column, m.at(key));
            }
        }
    }
}

/// A frame found in an image's function 7 at address 4.
resolved_location_t image_frame() {
    resolved_location_t image;
    image.has_symbol = true;
    image.is_mapped = true;
    image.address = 4;
    image.symbol_uid = global_symbol_uid_t{7};
    return image;
}

// The cache may hold what is the same for each thread at each time, including failed lookups.
// Frames for which jitted code was searched depend on thread and time and are refused, even when
// nothing was found.
TEST(FrameCache, KeepsOneFramePerNodeAndNothingOfTheJittedCode) {
    struct case_t {
        const char* name;
        std::size_t index;
        resolved_location_t location;
        bool kept;
    };
    const resolved_location_t image = image_frame();
    resolved_location_t kernel = image;
    kernel.in_kernel = true;
    kernel.symbol_uid = global_symbol_uid_t{8};
    resolved_location_t unknown;  // nothing found: kept as well
    unknown.address = 0x5000;
    resolved_location_t jitted = image;
    jitted.searched_jitted_code = true;
    resolved_location_t unresolved_jitted = unknown;
    unresolved_jitted.searched_jitted_code = true;
    // A slot holds a 32-bit uid beside a full 64-bit address.
    resolved_location_t widest = kernel;
    widest.symbol_uid = global_symbol_uid_t{std::numeric_limits<std::uint32_t>::max()};
    widest.address = std::numeric_limits<std::uint64_t>::max();
    widest.has_symbol = false;
    resolved_location_t too_wide = image;
    // 2^32 needs 33 bits. Cut to 32 it would read back as uid 0, so keep() has to refuse it; 2^32
    // - 1 still fits.
    too_wide.symbol_uid = global_symbol_uid_t{std::uint64_t{1} << 32};
    const std::vector<case_t> cases = {
        {"image function", 0, image, true},
        {"kernel symbol", 1, kernel, true},
        {"nothing found", 2, unknown, true},
        {"jitted function", 3, jitted, false},
        {"jitted code not found", 4, unresolved_jitted, false},
        {"widest uid and address", 5, widest, true},
        {"uid wider than a slot", 6, too_wide, false},
        {"beyond the list", 7, image, false},
    };
    // Seven nodes give the indexes 0 to 6, so the last case, index 7, is just past the end.
    call_tree_frame_cache_t cache(7);
    EXPECT_EQ(cache.size(), 7U);
    for (const case_t& c : cases) {
        EXPECT_EQ(cache.keep(c.index, c.location), c.kept) << c.name;
        const std::optional<call_tree_frame_cache_t::frame_t> frame = cache.find(c.index);
        ASSERT_EQ(frame.has_value(), c.kept) << c.name;
        if (frame) {
            EXPECT_EQ(frame->frame,
                      (mapped_frame_t{c.location.symbol_uid, c.location.address, c.location.in_kernel}))
                << c.name;
            EXPECT_EQ(frame->has_symbol, c.location.has_symbol) << c.name;
        }
    }
    // The first frame kept stays.
    EXPECT_FALSE(cache.keep(0, kernel));
    EXPECT_EQ(cache.find(0)->frame.symbol_uid, global_symbol_uid_t{7});
    call_tree_frame_cache_t none(0);
    EXPECT_FALSE(none.keep(0, image));
    EXPECT_FALSE(none.find(0));
}

// Checks at scale that slots begin empty, that the two slots of a node are separate, and that a
// write does not spill into a neighbour.
TEST(FrameCache, SlotsOfALargeTreeStartEmptyAndKeepTheirOwnFrame) {
    // Enough nodes for the slots to span many pages.
    constexpr std::size_t nodes = std::size_t{1} << 20;
    call_tree_frame_cache_t cache(nodes);
    ASSERT_EQ(cache.size(), nodes);
    // Both ends, the middle and neighbouring pairs, where a wrong slot calculation would show.
    const std::vector<std::size_t> probes{0, 1, 255, 256, nodes / 2, nodes - 2, nodes - 1};
    for (const std::size_t index : probes) {
        for (const bool at_call : {false, true}) {
            EXPECT_FALSE(cache.find(index, at_call)) << index << (at_call ? " at call" : "");
        }
    }
    // Each probe keeps a frame of its own in each slot, told apart by the
    // address; the neighbours of a kept slot stay empty until kept.
    const auto location = [](std::size_t index, bool at_call) {
        resolved_location_t kept = image_frame();
        // Distinct for each node and slot: index 255 gives 510 and 511, index 256 gives 512 and
        // 513. A mixed-up slot cannot pass for the right one.
        kept.address = (index * 2) + (at_call ? 1 : 0);
        kept.symbol_uid = global_symbol_uid_t{index + 1};
        kept.in_kernel = at_call;
        kept.has_symbol = !at_call;
        return kept;
    };
    for (const std::size_t index : probes) {
        // The at-call slot is filled first, and the other one must still be empty before it gets
        // its own frame.
        ASSERT_TRUE(cache.keep(index, location(index, true), true)) << index;
        // The neighbour is checked unless it is past the end or a probe itself, since a probe gets
        // frames of its own. After index 1, for example, index 2 is checked; after 0 the check is
        // skipped.
        if (index + 1 < nodes && std::find(probes.begin(), probes.end(), index + 1) == probes.end()) {
            EXPECT_FALSE(cache.find(index + 1, false)) << index + 1;
            EXPECT_FALSE(cache.find(index + 1, true)) << index + 1;
        }
        EXPECT_FALSE(cache.find(index, false)) << index;
        ASSERT_TRUE(cache.keep(index, location(index, false), false)) << index;
    }
    for (const std::size_t index : probes) {
        for (const bool at_call : {false, true}) {
            const resolved_location_t expected = location(index, at_call);
            const std::optional<call_tree_frame_cache_t::frame_t> frame = cache.find(index, at_call);
            ASSERT_TRUE(frame) << index;
            EXPECT_EQ(frame->frame, (mapped_frame_t{expected.symbol_uid, expected.address, expected.in_kernel}))
                << index << (at_call ? " at call" : "");
            EXPECT_EQ(frame->has_symbol, expected.has_symbol) << index;
        }
    }
    EXPECT_FALSE(cache.find(nodes));
    EXPECT_FALSE(cache.keep(nodes, image_frame()));
}

// A prefetch is a hint: it may not create, change or remove a frame, and it must cope with indexes
// beyond the list.
TEST(FrameCache, PrefetchingChangesNoAnswer) {
    const resolved_location_t image = image_frame();
    resolved_location_t caller = image;
    caller.address = 3;
    resolved_location_t jitted = image;
    jitted.searched_jitted_code = true;
    call_tree_frame_cache_t cache(4);
    ASSERT_TRUE(cache.keep(0, image));
    ASSERT_TRUE(cache.keep(0, caller, true));
    ASSERT_TRUE(cache.keep(3, image, true));
    ASSERT_FALSE(cache.keep(2, jitted));
    // Whether a frame is kept, and its address.
    using answer_t = std::pair<bool, std::uint64_t>;
    const auto answers = [&] {
        // Two answers per index, sampled position before caller, for indexes 0 to 5. The cache has
        // 4 nodes, so the last four answers ask beyond its end.
        std::vector<answer_t> all;
        for (std::size_t index = 0; index < 6; ++index) {
            for (const bool at_call : {false, true}) {
                const std::optional<call_tree_frame_cache_t::frame_t> frame = cache.find(index, at_call);
                all.push_back(!frame ? answer_t{false, 0} : answer_t{true, frame->frame.address});
            }
        }
        return all;
    };
    const std::vector<answer_t> before = answers();
    const answer_t none_kept{false, 0};
    // Node 0 has both slots, node 3 just the caller's, node 2 nothing because its jitted frame was
    // refused.
    const std::vector<answer_t> expected = {{true, 4},  {true, 3},  none_kept, none_kept, none_kept, none_kept,
                                            none_kept, {true, 4},  none_kept, none_kept, none_kept, none_kept};
    ASSERT_EQ(before, expected);
    // Every node, kept or not, and indexes beyond the list.
    for (std::size_t index = 0; index < 6; ++index) {
        cache.prefetch(index);
    }
    EXPECT_EQ(answers(), before);
    // A prefetched empty slot still takes its first frame, and only that.
    EXPECT_TRUE(cache.keep(1, caller));
    EXPECT_FALSE(cache.keep(1, image));
    EXPECT_EQ(cache.find(1)->frame.address, 3U);
    call_tree_frame_cache_t none(0);
    none.prefetch(0);
    EXPECT_FALSE(none.find(0));
}

TEST_F(SampleMapper, ANodeKeepsOneFrameAsTheSampledPositionAndOneAsACaller) {
    const std::int64_t app = path_of(app_path);
    // main+0x4 calls helper: sampled there it is main+0x4, as helper's
    // caller main+0x3, whichever the cache met first.
    set_call_tree({{1, 0, 1, app, 0x104}, {2, 1, 2, app, 0x204}});
    // Without a cache, as the reference.
    const std::vector<mapped_frame_t> in_helper = map(2, classification::periodic, 2).frames;
    const std::vector<mapped_frame_t> in_main = map(2, classification::periodic, 1).frames;
    ASSERT_EQ(in_helper.size(), 2U);
    ASSERT_EQ(in_main.size(), 1U);
    EXPECT_EQ(in_helper[0].address, 4U);
    EXPECT_EQ(in_helper[1].symbol_uid, in_main[0].symbol_uid);
    EXPECT_EQ(in_helper[1].address, 3U);
    EXPECT_EQ(in_main[0].address, 4U);
    for (const bool caller_first : {true, false}) {
        SCOPED_TRACE(caller_first ? "met as a caller first" : "met as the sampled position first");
        call_tree_frame_cache_t cache(call_tree.size());
        // The cache is an optional last argument; the mapper borrows it, so it is declared before
        // the mapper and outlives it.
        thread_sample_mapper_t mine(*mapper, image_map(), tracker.acquire_handle(), vm, thread, call_tree, &cache);
        mapped_sample_t result;
        const auto frames = [&](std::uint64_t node) {
            return mine.map_sample(result, 2, 2000, classification::periodic, {}, {}, node, {}, 0).frames;
        };
        // The first round fills the slots and the second finds them filled; both must match the
        // uncached frames.
        for (int round = 0; round < 2; ++round) {
            if (caller_first) {
                EXPECT_EQ(frames(2), in_helper);
                EXPECT_EQ(frames(1), in_main);
            } else {
                EXPECT_EQ(frames(1), in_main);
                EXPECT_EQ(frames(2), in_helper);
            }
        }
        // Node ids start at 1 and cache indexes at 0, so node 1 is index 0. With a single slot per
        // node, whichever form came first would be returned for the other as well.
        ASSERT_TRUE(cache.find(0, false));
        ASSERT_TRUE(cache.find(0, true));
        EXPECT_EQ(cache.find(0, false)->frame.address, 4U);
        EXPECT_EQ(cache.find(0, true)->frame.address, 3U);
    }
}

// Cache indexes are positions in the call tree, so the sizes have to agree. One node against two
// slots is refused when the thread mapper is constructed, before any sample.
TEST_F(SampleMapper, AFrameCacheMustMatchTheCallTree) {
    set_call_tree({{1, 0, 1, path_of(app_path), 0x104}});
    call_tree_frame_cache_t cache(2);
    EXPECT_EQ(test::assertion_text([&] {
                  thread_sample_mapper_t mine(*mapper, image_map(), tracker.acquire_handle(), vm, thread, call_tree,
                                              &cache);
              }),
              "frames_ == nullptr || frames_->size() == call_tree_.size()");
}

// Threads sharing a cache must get the frames they would get alone, whoever fills a slot first.
// Random stacks mix frames that may be shared with jitted ones that may not.
TEST_F(SampleMapper, ThreadsSharingAFrameCacheMapAsEachThreadAlone) {
    // Image, kernel and unknown frames resolve alike in every thread;
    // jitted code depends on the thread (threads 11 and 12 are the Java
    // process's, 13 is in none) and on the time (the methods are loaded at
    // 10).
    const std::vector<db::write::call_stack_frame_t> choices{
        {0x104, app_path},          {0x108, app_path},           {0x124, app_path},  {0x204, app_path},
        {0x50, app_path},           {kernel_base + 0x14, nullptr}, {kernel_base + 0x24, nullptr},
        {0x1004, nullptr},          {0x2008, nullptr},           {0x5000, anon},
        {kernel_base - 8, nullptr}};
    db::write::call_tree_builder_t builder;
    std::mt19937_64 random(7);
    struct sample_t {
        std::uint64_t node;
        std::int64_t time;
    };
    std::vector<sample_t> samples;
    for (int s = 0; s < 1500; ++s) {
        std::vector<db::write::call_stack_frame_t> stack(1 + random() % 6);
        for (auto& frame : stack) {
            frame = choices[random() % choices.size()];
        }
        const std::uint64_t node = builder.build_node(stack);
        // Time 5 lies before the methods are loaded at 10, and 2000 + s after it.
        samples.push_back({node, s % 5 == 0 ? 5 : 2000 + s});
        if (s % 3 == 0) {
            // The same stack again straight away, on the other side of the
            // methods' load time.
            samples.push_back({node, s % 5 == 0 ? 2000 + s : 5});
        }
    }
    std::vector<call_tree_node_t> nodes = builder.nodes();
    verify_and_sort_call_tree(nodes);
    set_call_tree(nodes);

    const std::vector<unique_thread_id_t> threads{thread, other_thread, unique_thread_id_t{13}};
    using frames_t = std::vector<std::vector<mapped_frame_t>>;
    // Each thread alone, without a cache.
    std::vector<frames_t> alone(threads.size());
    for (std::size_t t = 0; t < threads.size(); ++t) {
        auto map = make_image_map();
        thread_sample_mapper_t mine(*mapper, *map, tracker.acquire_handle(), vm, threads[t], call_tree);
        mapped_sample_t result;
        for (const sample_t& sample : samples) {
            alone[t].push_back(mine.map_sample(result, 2, sample.time, classification::periodic, {}, {}, sample.node,
                                               {}, 0)
                                   .frames);
        }
    }
    // The jitted frames do tell the threads apart.
    ASSERT_NE(alone[0], alone[2]);

    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
        // A fresh cache for each number of workers, so that every run starts with empty slots. One
        // worker tests the cache without competition; six give each thread id two workers.
        call_tree_frame_cache_t cache(call_tree.size());
        std::vector<frames_t> shared(workers);
        std::vector<std::thread> running;
        for (std::size_t w = 0; w < workers; ++w) {
            running.emplace_back([&, w] {
                auto map = make_image_map();
                thread_sample_mapper_t mine(*mapper, *map, tracker.acquire_handle(), vm, threads[w % threads.size()],
                                            call_tree, &cache);
                mapped_sample_t result;
                // Each worker starts elsewhere, so that some meet a node
                // first and others find it kept.
                const std::size_t start = w * samples.size() / workers;
                shared[w].resize(samples.size());
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    const std::size_t s = (start + i) % samples.size();
                    // Stored under the sample's own index rather than in mapping order, so the
                    // result lines up with `alone` whatever the start.
                    shared[w][s] = mine.map_sample(result, 2, samples[s].time, classification::periodic, {}, {},
                                                   samples[s].node, {}, 0)
                                       .frames;
                }
            });
        }
        for (auto& worker : running) {
            worker.join();
        }
        for (std::size_t w = 0; w < workers; ++w) {
            EXPECT_EQ(shared[w], alone[w % threads.size()]) << workers << " workers, worker " << w;
        }
        // Every node was met: each holds a frame unless its own frame is
        // jitted code.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < call_tree.size(); ++i) {
            // A node without a path whose address has its top bit clear is a user address outside
            // any image, where jitted code is searched. Such a frame must not be in the cache.
            const bool jitted = call_tree[i].executable_path_id == -1 && (call_tree[i].address >> 63) == 0;
            // Asks for the sampled-position slot. A node met merely as a caller has its frame in
            // the other slot, so the test requires some kept frames, not one per node.
            if (cache.find(i)) {
                ++kept;
                EXPECT_FALSE(jitted) << "node " << i + 1;
            }
        }
        EXPECT_GT(kept, 0U);
    }
}

// The frame from the link register belongs to one sample, not to the node, so it must not enter
// the cache. One stack is mapped with and without registers in turn to show that neither form
// sticks.
TEST_F(SampleMapper, WithAFrameCacheRegistersStillUnwindARepeatedStack) {
    const std::int64_t app = path_of(app_path);
    set_call_tree({{1, 0, 1, app, 0x204}, {2, 1, 2, app, 0x124}});
    call_tree_frame_cache_t cache(call_tree.size());
    thread_sample_mapper_t mine(*mapper, image_map(), tracker.acquire_handle(), vm, thread, call_tree, &cache);
    const auto uid = [&](std::uint64_t symbol, std::uint64_t inl = 0) {
        return tracker.image_symbols().at({app_uid, symbol, inl}).uid;
    };
    const register_values_t with_pc{2, {{30, 0x304, app_path}, {32, 0x124, app_path}}, true};
    const register_values_t malformed{3, {{30, 1}, {32, 2}}, true};
    mapped_sample_t result;
    const auto frames = [&](const register_values_t& registers) {
        return mine.map_sample(result, 2, 2000, classification::periodic, {}, registers, 2, {}, 0).frames;
    };
    const std::vector<mapped_frame_t> first = frames({});
    const std::vector<mapped_frame_t> plain{{uid(1, 7), 0x24, false}, {uid(2), 3, false}};
    EXPECT_EQ(first, plain);
    EXPECT_EQ(frames({}), plain);
    // By now the stack's frames are kept, yet function 3 has to appear between the leaf and
    // helper; the call after it must return to the plain form.
    const std::vector<mapped_frame_t> with_registers = frames(with_pc);
    const std::vector<mapped_frame_t> unwound{{uid(1, 7), 0x24, false}, {uid(3), 3, false}, {uid(2), 3, false}};
    EXPECT_EQ(with_registers, unwound);
    EXPECT_EQ(frames({}), plain);
    // Registers are read for every sample of the stack, kept or not.
    EXPECT_EQ(test::assertion_text([&] { (void)frames(malformed); }), "Unexpected perf_sample_regs_abi_t");
    // The refused registers leave the mapper usable: the next sample unwinds as before.
    EXPECT_EQ(frames(with_pc), unwound);
}

}  // namespace
}  // namespace corlith::analysis::profile
