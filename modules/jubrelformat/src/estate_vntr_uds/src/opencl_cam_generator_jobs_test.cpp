#include "jubrelformat/external/opencl/opencl_cam_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::jubrelformat::external::opencl {
namespace {

using ::testing::ElementsAre;

constexpr std::uint64_t thread = 7;


/// Pass two's sink over an output that records what reaches the database.
struct database_t {
    struct definition_t {
        std::uint32_t parent;
        std::uint32_t uid;
        std::string name;
        friend bool operator==(const definition_t&, const definition_t&) = default;
    };
    std::vector<std::string> views;
    std::vector<definition_t> tracks;
    std::vector<opencl_cam_job_t> jobs;
    std::vector<std::string> warnings;
    opencl_cam_output_t output;

    database_t() {
        output.define_view = [this](const std::string& name) { views.push_back(name); };
        output.define_track = [this](cam_track_uid_t parent, cam_track_uid_t uid, const std::string& name) {
            tracks.push_back({static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(uid), name});
        };
        output.enqueue_job = [this](opencl_cam_job_t&& j) { jobs.push_back(std::move(j)); };
        output.add_warning = [this](std::string title, std::string, std::uint32_t category, std::uint32_t severity) {
            warnings.push_back(title + "/" + std::to_string(category) + "/" + std::to_string(severity));
        };
    }
};

/// Pass one's consumer: the starts it saw and how often it was marked.
struct time_range_t {
    std::vector<std::uint64_t> times;
    int descriptive = 0;
    void on_event(const timestamp_tuple_t& time) {
        EXPECT_EQ(time.clock_source, clock_source_t::monotonic);
        times.push_back(time.timestamp);
    }
    void mark_descriptive() { ++descriptive; }
};

class OpenclJobs : public ::testing::Test {
protected:
    std::shared_ptr<opencl_cam_generator_t> model = make_opencl_model();
    database_t db;
    opencl_database_sink_t sink{db.output};

    std::shared_ptr<opencl_queue_t> queue() { return model->find_or_create_queue(0x40); }

    struct chain_t {
        std::uint64_t start;
        std::uint64_t end;
        bool exact = true;
        std::optional<std::string> label = "k";
        std::optional<std::uint64_t> submit = std::nullopt;
    };

    /// A command on queue 0x40 enqueued at `enqueue` with these chain jobs.
    std::shared_ptr<opencl_command_t> command(std::uint64_t handle, opencl_command_type_t type,
                                              const std::vector<chain_t>& chain, std::uint64_t enqueue = 1) {
        auto cmd = model->find_or_create_command(handle);
        cmd->queue = queue();
        cmd->command_type = type;
        cmd->enqueue_timestamp = enqueue;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            opencl_command_chain_job_t& j = cmd->chain_job_at(i);
            j.start = chain[i].start;
            j.end = chain[i].end;
            j.exact = chain[i].exact;
            j.label = chain[i].label;
            j.bind_timestamp = chain[i].submit;
        }
        return cmd;
    }

    void generate(const std::shared_ptr<opencl_command_t>& cmd, std::uint64_t now = 0,
                  std::uint64_t on_thread = thread) {
        model->generate_command_jobs(sink, now, on_thread, cmd);
    }
    std::vector<opencl_cam_job_t> gpu_jobs() const {
        std::vector<opencl_cam_job_t> out;
        for (const auto& j : db.jobs) {
            if (j.parent != cam_job_uid_t::invalid) {
                out.push_back(j);
            }
        }
        return out;
    }
};

TEST_F(OpenclJobs, one_job_gives_a_marker_and_a_gpu_job_with_the_command_id) {
    const auto cmd = command(0x10, opencl_command_type_t::execution, {{100, 150, true, "kern", 90}}, 80);
    const auto q = queue();
    generate(cmd);
    ASSERT_EQ(db.jobs.size(), 2u);
    const opencl_cam_job_t& marker = db.jobs[0];
    const opencl_cam_job_t& gpu = db.jobs[1];
    EXPECT_EQ(marker.start, 90u);  // the submit time
    EXPECT_EQ(marker.duration, 0u);
    EXPECT_EQ(marker.track, model->thread_tracks.at(thread));
    EXPECT_EQ(marker.parent, cam_job_uid_t::invalid);
    EXPECT_EQ(gpu.uid, cmd->job_uid);
    EXPECT_EQ(gpu.parent, marker.uid);
    EXPECT_EQ(gpu.track, q->execution_track);
    EXPECT_EQ(gpu.start, 100u);
    EXPECT_EQ(gpu.duration, 50u);
    EXPECT_EQ(gpu.name, "kern");
    EXPECT_EQ(gpu.colour, 0x01000000u);
    EXPECT_TRUE(gpu.dependencies.empty());
    // The view, its Host track, and the thread's track under it.
    EXPECT_THAT(db.views, ElementsAre("OpenCL"));
    const std::uint32_t host = static_cast<std::uint32_t>(model->root_track_uid);
    const std::uint32_t thread_track = static_cast<std::uint32_t>(model->thread_tracks.at(thread));
    EXPECT_THAT(db.tracks, ElementsAre(database_t::definition_t{0xFFFFFFFFu, host, "Host"},
                                       database_t::definition_t{host, thread_track, "Thread 7"}));
    EXPECT_TRUE(model->queues_with_jobs.count(0x40));
    EXPECT_FALSE(model->queues_with_job_chains.count(0x40));
}

TEST_F(OpenclJobs, three_jobs_form_a_chain_on_the_job_chain_track) {
    const auto cmd = command(0x10, opencl_command_type_t::execution,
                             {{10, 15, true, "a"}, {30, 35, true, "c"}, {20, 40, true, "b"}});
    const auto q = queue();
    const std::vector<cam_job_uid_t> ids{cmd->chain_jobs[0].job_uid, cmd->chain_jobs[2].job_uid,
                                         cmd->chain_jobs[1].job_uid};  // sorted by start
    generate(cmd);
    ASSERT_EQ(db.jobs.size(), 7u);
    const opencl_cam_job_t& chain = db.jobs[0];
    EXPECT_EQ(chain.name, "3jobs");
    EXPECT_EQ(chain.start, 10u);
    EXPECT_EQ(chain.duration, 30u);
    EXPECT_EQ(chain.track, q->job_chain_track);
    EXPECT_EQ(chain.uid, cmd->job_uid);
    EXPECT_EQ(chain.colour, 0x01000000u);
    EXPECT_EQ(chain.dependencies, ids);
    const auto gpu = gpu_jobs();
    ASSERT_EQ(gpu.size(), 3u);
    std::vector<std::uint64_t> durations;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gpu[i].start, 10u) << i;
        EXPECT_EQ(gpu[i].uid, ids[i]);
        EXPECT_EQ(gpu[i].parent, db.jobs[1 + 2 * i].uid);  // its marker just before it
        durations.push_back(gpu[i].duration);
    }
    EXPECT_THAT(durations, ElementsAre(5u, 20u, 5u));
    EXPECT_TRUE(gpu[0].dependencies.empty());
    EXPECT_THAT(gpu[1].dependencies, ElementsAre(ids[0]));
    EXPECT_THAT(gpu[2].dependencies, ElementsAre(ids[1]));
    EXPECT_TRUE(model->queues_with_job_chains.count(0x40));
}

TEST_F(OpenclJobs, jobs_that_cannot_be_placed_are_skipped_and_not_depended_on) {
    // All starts 0: nothing is written, the ids are skipped.
    const auto never = command(0x10, opencl_command_type_t::execution, {{0, 0}, {0, 0}});
    generate(never);
    EXPECT_TRUE(db.jobs.empty());
    EXPECT_TRUE(db.tracks.empty());
    EXPECT_THAT(model->jobless_uids, ElementsAre(static_cast<std::uint32_t>(never->chain_jobs[0].job_uid),
                                                 static_cast<std::uint32_t>(never->chain_jobs[1].job_uid),
                                                 static_cast<std::uint32_t>(never->job_uid)));
    // A job starting before its command was attached is skipped.
    const auto early = command(0x11, opencl_command_type_t::execution, {{50, 60}}, 100);
    generate(early);
    EXPECT_TRUE(db.jobs.empty());
    EXPECT_TRUE(model->is_skipped(static_cast<std::uint32_t>(early->job_uid)));
    // A later command depending on both lists neither.
    const auto later = command(0x12, opencl_command_type_t::execution, {{200, 210}});
    later->dependencies = {never, early};
    generate(later);
    ASSERT_EQ(gpu_jobs().size(), 1u);
    EXPECT_TRUE(gpu_jobs()[0].dependencies.empty());
}

TEST_F(OpenclJobs, an_open_job_closes_at_the_later_of_its_start_and_the_bound) {
    struct case_t {
        std::uint64_t bound;
        std::uint64_t duration;
    };
    for (const case_t c : {case_t{400, 0}, case_t{900, 400}}) {
        auto fresh = make_opencl_model();
        database_t out;
        opencl_database_sink_t s(out.output);
        auto cmd = fresh->find_or_create_command(1);
        cmd->queue = fresh->find_or_create_queue(2);
        cmd->command_type = opencl_command_type_t::memory;
        cmd->chain_job_at(0).start = 500;
        fresh->generate_command_jobs(s, c.bound, thread, cmd);
        ASSERT_EQ(out.jobs.size(), 2u);
        EXPECT_EQ(out.jobs[1].duration, c.duration) << c.bound;
        EXPECT_EQ(cmd->chain_jobs[0].end, 500 + c.duration);
    }
}

TEST_F(OpenclJobs, a_pending_dependency_is_written_first_and_listed) {
    const auto waited = command(0x10, opencl_command_type_t::execution, {{100, 110, true, "w"}});
    EXPECT_TRUE(model->add_pending_command({5, 3, waited}));
    // A second entry for the same handle is dropped.
    EXPECT_FALSE(model->add_pending_command({6, 4, waited}));
    const auto dependent = command(0x11, opencl_command_type_t::execution, {{200, 210, true, "d"}});
    dependent->dependencies = {waited};
    generate(dependent);
    const auto gpu = gpu_jobs();
    ASSERT_EQ(gpu.size(), 2u);
    EXPECT_EQ(gpu[0].name, "w");
    EXPECT_EQ(gpu[1].name, "d");
    EXPECT_THAT(gpu[1].dependencies, ElementsAre(waited->job_uid));
    EXPECT_TRUE(model->deferred_deletions.empty());
    EXPECT_TRUE(dependent->dependencies.empty());
    // The dependent's thread track comes first, then the pending entry's.
    EXPECT_EQ(db.tracks[1].name, "Thread 7");
    EXPECT_EQ(db.tracks[2].name, "Thread 3");
}

TEST_F(OpenclJobs, thread_ids_are_printed_signed) {
    generate(command(0x10, opencl_command_type_t::execution, {{100, 110}}), 0, 18446744073709551615ull);
    EXPECT_EQ(db.tracks.back().name, "Thread -1");
}

TEST_F(OpenclJobs, colours_count_per_command_type_and_stay_with_their_name) {
    const auto colour_of = [&](std::uint64_t handle, opencl_command_type_t type, const std::string& name) {
        generate(command(handle, type, {{100, 110, true, name}}));
        return db.jobs.back().colour;
    };
    using enum opencl_command_type_t;
    EXPECT_EQ(colour_of(1, execution, "e1"), 0x01000000u);
    EXPECT_EQ(colour_of(2, memory, "m1"), 0x01000000u);
    EXPECT_EQ(colour_of(3, execution, "e2"), 0x02000000u);
    EXPECT_EQ(colour_of(4, execution, "e3"), 0x03000000u);
    EXPECT_EQ(colour_of(5, execution, "e4"), 0x04000000u);
    EXPECT_EQ(colour_of(6, execution, "e5"), 0x01000000u);
    EXPECT_EQ(colour_of(7, memory, "e2"), 0x02000000u);  // known: keeps its colour
    EXPECT_EQ(colour_of(8, memory, "m2"), 0x02000000u);
    // An unnamed job is "Unknown", and shares that name's colour.
    generate(command(9, execution, {{100, 110, true, std::nullopt}}));
    EXPECT_EQ(db.jobs.back().name, "Unknown");
    const std::uint32_t first_unknown = db.jobs.back().colour;
    generate(command(10, memory, {{100, 110, true, ""}}));
    EXPECT_EQ(db.jobs.back().colour, first_unknown);
}

TEST_F(OpenclJobs, the_timing_warning_is_given_once_and_only_for_execution_commands) {
    generate(command(1, opencl_command_type_t::memory, {{100, 110, false}}));
    EXPECT_TRUE(db.warnings.empty());
    generate(command(2, opencl_command_type_t::execution, {{100, 110, false}}));
    generate(command(3, opencl_command_type_t::execution, {{100, 110, false}}));
    EXPECT_THAT(db.warnings, ElementsAre("OpenCL Timestamps/15/0"));
}

TEST_F(OpenclJobs, without_cam_output_uids_are_taken_and_nothing_is_written) {
    db.output.cam_output = false;
    const auto cmd = command(1, opencl_command_type_t::execution, {{100, 110}});
    const std::uint32_t next_track = model->allocator.next_track_uid;
    const std::uint32_t next_job = model->allocator.next_job_uid;
    generate(cmd);
    EXPECT_TRUE(db.jobs.empty());
    EXPECT_TRUE(db.tracks.empty());
    EXPECT_TRUE(db.views.empty());
    EXPECT_EQ(model->allocator.next_track_uid, next_track + 1);
    EXPECT_EQ(model->allocator.next_job_uid, next_job + 1);
    EXPECT_TRUE(model->metadata_written);
}

TEST_F(OpenclJobs, pass_one_sees_the_same_jobs_at_the_same_times) {
    time_range_t range;
    opencl_timestamp_sink_t<time_range_t> times(range);
    auto twin = make_opencl_model();
    const auto build = [](opencl_cam_generator_t& m) {
        auto cmd = m.find_or_create_command(1);
        cmd->queue = m.find_or_create_queue(2);
        cmd->command_type = opencl_command_type_t::execution;
        cmd->enqueue_timestamp = 5;
        for (std::uint64_t i = 0; i < 3; ++i) {
            auto& j = cmd->chain_job_at(i);
            j.start = 10 * (i + 1);
            j.end = j.start + 3;
            j.bind_timestamp = 6 + i;
        }
        return cmd;
    };
    twin->generate_command_jobs(times, 0, thread, build(*twin));
    model->generate_command_jobs(sink, 0, thread, build(*model));
    std::vector<std::uint64_t> starts;
    for (const auto& j : db.jobs) {
        starts.push_back(j.start);
    }
    EXPECT_EQ(range.times, starts);
    EXPECT_EQ(range.descriptive, 2);  // the thread track and the timing warning
    EXPECT_TRUE(twin->metadata_written);
}

TEST_F(OpenclJobs, a_long_chain_of_pending_waits_generates_in_recursive_order) {
    constexpr std::uint64_t n = 100000;
    std::shared_ptr<opencl_command_t> previous;
    for (std::uint64_t i = 1; i <= n; ++i) {
        auto cmd = command(i, opencl_command_type_t::memory, {{100 + i, 101 + i, true, "m"}});
        if (previous) {
            cmd->dependencies = {previous};
        }
        if (i < n) {
            model->add_pending_command({0, thread, cmd});
        }
        previous = cmd;
    }
    generate(previous);
    ASSERT_EQ(db.jobs.size(), 2 * n);
    // The first command comes first; each later one depends on the one before.
    for (std::uint64_t i = 0; i < n; ++i) {
        const opencl_cam_job_t& gpu = db.jobs[2 * i + 1];
        ASSERT_EQ(gpu.start, 101 + i);
        if (i == 0) {
            EXPECT_TRUE(gpu.dependencies.empty());
        } else {
            ASSERT_EQ(gpu.dependencies.size(), 1u);
            ASSERT_EQ(gpu.dependencies[0], db.jobs[2 * i - 1].uid);
        }
    }
    EXPECT_TRUE(model->deferred_deletions.empty());
}

TEST_F(OpenclJobs, commands_without_queue_or_type_are_checked) {
    const auto no_queue = command(1, opencl_command_type_t::execution, {{100, 110}});
    no_queue->queue.reset();
    generate(no_queue);
    EXPECT_TRUE(db.jobs.empty());
    EXPECT_THROW(model->generate_command_jobs(sink, 0, thread, nullptr), assertion_failure_t);
    EXPECT_THROW((void)opencl_cam_generator_t::queue_track_uid(nullptr, opencl_command_type_t::execution),
                 assertion_failure_t);
    EXPECT_THROW((void)opencl_cam_generator_t::queue_track_uid(queue().get(), opencl_command_type_t::unknown),
                 assertion_failure_t);
    EXPECT_THROW((void)model->job_colour_for_name(std::nullopt, opencl_command_type_t::execution), assertion_failure_t);
}

TEST_F(OpenclJobs, links_follow_events_to_their_producers) {
    const auto producer = command(1, opencl_command_type_t::execution, {{100, 110}});
    const auto consumer = command(2, opencl_command_type_t::execution, {{200, 210}});
    model->link_waits_for_event(0xE, 2);  // unknown event: nothing
    EXPECT_TRUE(consumer->dependencies.empty());
    model->link_signals_event(1, 0xE);
    model->link_signals_event(99, 0xE);  // unknown command: nothing
    ASSERT_EQ(model->events.at(0xE)->signallers.size(), 1u);
    model->link_waits_for_event(0xE, 2);
    ASSERT_EQ(consumer->dependencies.size(), 1u);
    EXPECT_EQ(consumer->dependencies[0].lock(), producer);
    model->erase_opencl_event(0xE);
    EXPECT_FALSE(model->events.count(0xE));
}

// Finalisation and the queue tracks.

TEST(OpenclContextNames, are_zero_padded_hex) {
    EXPECT_EQ(opencl_context_track_name(0x1234), "OpenCL Context: 0x00001234");
    EXPECT_EQ(opencl_context_track_name(0x100000000), "OpenCL Context: 0x0000000100000000");
    EXPECT_EQ(opencl_context_track_name(0xFFFFFFFF), "OpenCL Context: 0xffffffff");
    EXPECT_EQ(opencl_context_track_name(0), "Unknown Context");
}

class OpenclFinalise : public OpenclJobs {
protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& t : db.tracks) {
            out.push_back(t.name);
        }
        return out;
    }
    void finalise() {
        finalise_opencl_jobs(*model, sink, [&](cam_track_uid_t parent, cam_track_uid_t uid, const std::string& name) {
            define_opencl_track(*model, db.output, parent, uid, name);
        });
    }
};

TEST_F(OpenclFinalise, pending_commands_are_generated_and_used_queues_get_their_tracks) {
    model->bind_queue_to_context(0x40, 0x1234);
    model->set_queue_device_name(0x40, "gpu");
    model->bind_queue_to_context(0x41, 0x1234);
    model->set_queue_device_name(0x41, "gpu");
    model->find_or_create_queue(0x42);  // never used
    auto first = command(1, opencl_command_type_t::execution, {{10, 15}, {20, 25}});
    auto second = command(2, opencl_command_type_t::memory, {{30, 35}});
    second->queue = model->find_or_create_queue(0x41);
    model->add_pending_command({0, thread, first});
    model->add_pending_command({0, thread, second});
    finalise();
    EXPECT_TRUE(model->deferred_deletions.empty());
    EXPECT_THAT(names(), ElementsAre("Host", "Thread 7", "OpenCL Context: 0x00001234", "gpu", "Queue 0", "Job Chain",
                                     "Execution", "Sync", "Memory", "Queue 1", "Execution", "Sync", "Memory"));
    const auto q = queue();
    const auto& device = *q->device;
    EXPECT_EQ(db.tracks[3].parent, static_cast<std::uint32_t>(device.context->track_uid));
    EXPECT_EQ(db.tracks[4].parent, static_cast<std::uint32_t>(device.track_uid));
    EXPECT_EQ(db.tracks[4].uid, static_cast<std::uint32_t>(q->queue_track));
    EXPECT_EQ(db.tracks[6].parent, static_cast<std::uint32_t>(q->queue_track));
    EXPECT_EQ(db.tracks[6].uid, static_cast<std::uint32_t>(q->execution_track));
}

TEST_F(OpenclFinalise, a_queue_without_device_gets_an_unknown_one) {
    generate(command(1, opencl_command_type_t::execution, {{10, 15}}));
    finalise();
    EXPECT_THAT(names(), ElementsAre("Host", "Thread 7", "Unknown Context", "Unknown Device", "Queue 0", "Execution",
                                     "Sync", "Memory"));
}

TEST_F(OpenclFinalise, a_queue_missing_from_its_device_table_gets_no_queue_tracks) {
    model->bind_queue_to_context(0x40, 0x99);
    model->set_queue_device_name(0x40, "gpu");
    queue()->device->queue_indices.clear();
    generate(command(1, opencl_command_type_t::execution, {{10, 15}}));
    finalise();
    EXPECT_THAT(names(), ElementsAre("Host", "Thread 7", "OpenCL Context: 0x00000099", "gpu"));
}

}  // namespace
}  // namespace corlith::jubrelformat::external::opencl
