/*
 * Feeds driver messages to an OpenCL model through its receiver and checks the result from two
 * sides: the model's own maps of queues, contexts, commands and closures, and the jobs, links and
 * sync jobs kept by a recording generation. Uids come from running counters in the model's
 * allocator, so the order in which messages name new records decides the numbers expected here.
 * Chain jobs get their times from closure messages; deleting a command writes it at once if all
 * its times are exact, and otherwise defers it until they are, or until it is extracted or its
 * handle is deleted again.
 */
#include "jubrelformat/external/opencl_cam_generator.h"
#include "jubrelformat/external/recording_opencl_job_generation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace corlith::jubrelformat::external::opencl {
namespace {

constexpr std::uint64_t t = 1000;
constexpr std::uint64_t thread = 7;

// GoogleTest builds a new fixture for each test, so the uid counters start afresh and the expected
// numbers do not depend on which tests ran before.
class OpenclModel : public ::testing::Test {
protected:
    std::shared_ptr<opencl_cam_generator_t> model = make_opencl_model();
    recording_generation_t generation;
    // Members are initialised in declaration order and the receiver is built from the two above,
    // so it has to stay below them.
    opencl_message_receiver_t in{model, generation};

    std::uint32_t track(cam_track_uid_t uid) { return static_cast<std::uint32_t>(uid); }

    // A command bound to queue 0x40 with one closure per kernel.
    void command_with_kernels(std::uint64_t command, const std::vector<std::string>& kernel_names) {
        in.on_cinstr_tl_new_command(t, thread, command);
        in.on_cinstr_tl_ret_command_queue(t + 1, thread, command, 0x40);
        for (std::size_t i = 0; i < kernel_names.size(); ++i) {
            // Handles are derived from the command so that tests can name them directly: command 1
            // with two kernels gets closures 100 and 101 and kernels 1000 and 1001. Calling the
            // helper again with the same command number reuses the same handles.
            const std::uint64_t closure = command * 100 + i;
            const std::uint64_t kernel = command * 1000 + i;
            // The name is sent before the kernel is tied to a closure, so it is already known when
            // the chain job gets its label.
            in.on_cinstr_tl_attrib_kernel_name(t, thread, kernel, kernel_names[i]);
            in.on_cinstr_tl_new_closure(t, thread, closure);
            in.on_cinstr_tl_ret_command_closure(t, thread, command, closure);
            // The time grows with the index, which lets a test tell which kernel a bind timestamp
            // came from.
            in.on_cinstr_tl_ret_closure_kernel(t + 2 + i, thread, closure, kernel);
        }
    }
};

TEST_F(OpenclModel, a_queue_takes_five_consecutive_track_uids_after_the_root) {
    EXPECT_EQ(track(model->root_track_uid), 1u);
    in.on_cinstr_tl_new_queue(t, thread, 0x40);
    const auto queue = model->queues.at(0x40);
    // The list fixes the order within the block of five as well: job chain 2, execution 3, memory
    // 4, queue 5, sync 6.
    EXPECT_EQ((std::vector<std::uint32_t>{track(queue->job_chain_track), track(queue->execution_track),
                                          track(queue->memory_track), track(queue->queue_track),
                                          track(queue->sync_track)}),
              (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
    // The queue already exists, so this message adds just the context, which takes the next free
    // uid after 6.
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x40, 0x99);
    EXPECT_EQ(track(model->contexts.at(0x99)->track_uid), 7u);
    // Queues do not move the job counter.
    in.on_cinstr_tl_new_command(t, thread, 0x10);
    EXPECT_EQ(model->commands.at(0x10)->job_uid, cam_job_uid_t{1});
}

// With neither record present, one message creates both: the context takes 2 and the queue's five
// tracks take 3 to 7.
TEST_F(OpenclModel, a_context_named_first_is_made_before_its_queue) {
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x40, 0x99);
    EXPECT_EQ(track(model->contexts.at(0x99)->track_uid), 2u);
    EXPECT_EQ(track(model->queues.at(0x40)->job_chain_track), 3u);
    EXPECT_EQ(track(model->queues.at(0x40)->sync_track), 7u);
}

TEST_F(OpenclModel, devices_bind_when_both_context_and_name_are_known) {
    // Name first, then context: the device is made on the context's arrival.
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x40, "gpu0");  // queue 2-6
    // The name alone creates the queue but no device, because a device belongs to a context that
    // is still unknown here.
    EXPECT_FALSE(model->queues.at(0x40)->device);
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x40, 0x99);                // context 7, device 8
    const auto first = model->queues.at(0x40);
    ASSERT_TRUE(first->device);
    EXPECT_EQ(track(first->device->track_uid), 8u);
    EXPECT_EQ(first->context, model->contexts.at(0x99));
    // A second queue of that device shares it and is number 1.
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x41, "gpu0");
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x41, 0x99);
    const auto second = model->queues.at(0x41);
    // Sharing is checked by pointer, so two equal but separate device records would fail.
    EXPECT_EQ(second->device, first->device);
    EXPECT_EQ(first->device->queue_indices.at(0x40), 0u);
    EXPECT_EQ(first->device->queue_indices.at(0x41), 1u);
    // The same name in another context is another device.
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x42, "gpu0");
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x42, 0x98);
    EXPECT_NE(model->queues.at(0x42)->device, first->device);
    EXPECT_NE(model->queues.at(0x42)->device->track_uid, first->device->track_uid);
    // A bound queue keeps its context and device.
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x40, 0x98);
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x40, "gpu1");
    // The pointer taken earlier refers to the queue record itself, so these checks see its state
    // after the two late messages.
    EXPECT_EQ(first->context, model->contexts.at(0x99));
    EXPECT_EQ(first->device->name, "gpu0");
    EXPECT_EQ(first->device_name, "gpu0");
}

// The reverse arrival order: the context is kept on the queue, and the device is made as soon as
// the name follows.
TEST_F(OpenclModel, a_queue_remembers_a_context_that_came_before_its_device_name) {
    in.on_cinstr_tl_ret_queue_ctx(t, thread, 0x40, 0x99);
    EXPECT_FALSE(model->queues.at(0x40)->device);
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x40, "gpu0");
    const auto queue = model->queues.at(0x40);
    ASSERT_TRUE(queue->device);
    EXPECT_EQ(queue->context, model->contexts.at(0x99));
    // The device refers to its context by plain pointer, hence the get() here and not in the check
    // above.
    EXPECT_EQ(queue->device->context, model->contexts.at(0x99).get());
}

TEST_F(OpenclModel, messages_about_missing_records_take_no_uids) {
    in.on_cinstr_tl_attrib_queue_device_name(t, thread, 0x40, "");
    EXPECT_TRUE(model->queues.empty());
    // Command 0x10 was never announced, so the message is dropped before queue 0x40 would be
    // created for it.
    in.on_cinstr_tl_ret_command_queue(t, thread, 0x10, 0x40);
    EXPECT_TRUE(model->queues.empty());
    // Only the root has taken a track uid, so 2 is next, and the job counter still stands at its
    // first value. A uid used up by a dropped message would shift the later ones.
    EXPECT_EQ(model->allocator.next_track_uid, 2u);
    EXPECT_EQ(model->allocator.next_job_uid, 1u);
}

TEST_F(OpenclModel, closure_binding_follows_the_dependency_mode) {
    for (const bool dependency : {false, true}) {
        SCOPED_TRACE(dependency);
        // Each mode gets its own model, generation and receiver, so links and closures from the
        // first round cannot leak into the second.
        auto local = make_opencl_model();
        local->dependency_mode = dependency;
        recording_generation_t gen;
        opencl_message_receiver_t receiver(local, gen);
        receiver.on_cinstr_tl_new_command(t, thread, 1);
        receiver.on_cinstr_tl_new_command(t, thread, 2);
        receiver.on_cinstr_tl_ret_closure_command(t, thread, 10, 1);   // (closure, command)
        receiver.on_cinstr_tl_ret_command_closure(t, thread, 2, 20);   // (command, closure)
        // Two messages can tie a closure to a command, and the mode selects which one counts:
        // closure 10 appears only with dependencies on, closure 20 only with them off. A handler
        // that honoured both would create both closures.
        EXPECT_EQ(local->closures.count(10), dependency ? 1u : 0u);
        EXPECT_EQ(local->closures.count(20), dependency ? 0u : 1u);
        receiver.on_cinstr_tl_ret_event_command(t, thread, 5, 1);
        receiver.on_cinstr_tl_dep_command_event(t, thread, 1, 6);
        receiver.on_cinstr_tl_dep_event_command(t, thread, 7, 2);
        // The message for command 1 and event 6 is read in opposite directions: "b 1 6" in
        // dependency mode, "a 6 1" otherwise. Event 5 yields a link only without the mode, and
        // event 7 only with it.
        EXPECT_EQ(gen.links, dependency ? (std::vector<std::string>{"b 1 6", "a 7 2"})
                                        : (std::vector<std::string>{"b 1 5", "a 6 1"}));
    }
}

TEST_F(OpenclModel, enums_keep_their_first_name_and_deleted_closures_come_back_empty) {
    in.on_cinstr_tl_enum("first", 3);
    in.on_cinstr_tl_enum("second", 3);
    EXPECT_EQ(model->enum_names.at(3), "first");
    command_with_kernels(1, {"k"});
    // Closure 100 is the first closure of command 1, so at this point it has both a command and a
    // kernel to lose.
    in.on_cinstr_tl_del_closure(t, thread, 100);
    // Handles can be reused, so a new closure under an old handle must not inherit the links of
    // the deleted one.
    in.on_cinstr_tl_new_closure(t, thread, 100);
    EXPECT_FALSE(model->closures.at(100)->command);
    EXPECT_FALSE(model->closures.at(100)->kernel);
}

TEST_F(OpenclModel, kernels_and_api_names_label_the_chain_jobs) {
    in.on_cinstr_tl_enum("clEnqueueNDRangeKernel", 9);
    command_with_kernels(1, {"k1", "k2"});
    // The API name arrives after both kernels have joined the chain, so it must not overwrite
    // their labels.
    in.on_cinstr_tl_attrib_command_api_name(t, thread, 1, 9);
    const auto& chain = model->commands.at(1)->chain_jobs;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].label, "k1");
    EXPECT_EQ(chain[1].label, "k2");
    // The helper ties kernel i at t + 2 + i, which gives t + 3 for the second.
    EXPECT_EQ(chain[1].bind_timestamp, t + 3);
    EXPECT_EQ(model->commands.at(1)->command_type, opencl_command_type_t::execution);

    // An API name first: a named kernel replaces it, an unnamed one keeps it.
    in.on_cinstr_tl_new_command(t, thread, 2);
    in.on_cinstr_tl_new_command(t, thread, 3);
    in.on_cinstr_tl_attrib_command_api_name(t, thread, 2, 9);
    in.on_cinstr_tl_attrib_command_api_name(t, thread, 3, 9);
    in.on_cinstr_tl_attrib_command_api_name(t, thread, 3, 12345);  // unnamed value: no cursor moves
    in.on_cinstr_tl_attrib_kernel_name(t, thread, 50, "named");
    // Opposite order to the helper: the closure knows its kernel before it has a command, so the
    // chain job can only be settled when the command is bound on the next line.
    in.on_cinstr_tl_ret_closure_kernel(t, thread, 200, 50);
    in.on_cinstr_tl_ret_command_closure(t, thread, 2, 200);
    in.on_cinstr_tl_ret_closure_kernel(t, thread, 300, 51);
    in.on_cinstr_tl_ret_command_closure(t, thread, 3, 300);
    EXPECT_EQ(model->commands.at(2)->chain_jobs.at(0).label, "named");
    // One job remains, not one for the API name and another for the kernel.
    ASSERT_EQ(model->commands.at(3)->chain_jobs.size(), 1u);
    EXPECT_EQ(model->commands.at(3)->chain_jobs.at(0).label, "clEnqueueNDRangeKernel");
}

TEST_F(OpenclModel, closure_times_narrow_the_approximate_chain_jobs) {
    command_with_kernels(1, {"a", "b", "c"});
    // The interval is unusable, so chain job 0 stays approximate, yet it uses up its turn. Without
    // that step the next message would land on job 0 instead of job 1.
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 100, 500, 400);  // end before start: cursor moves
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 101, 50, 60);    // chain job 1 exact
    in.on_cinstr_tl_ret_closure_atom(100, thread, 100, 0);
    in.on_cinstr_tl_ret_closure_lpu(120, thread, 102, 0);
    in.on_cinstr_tl_nret_closure_atom(200, thread, 0, 100);
    in.on_cinstr_tl_nret_closure_lpu(180, thread, 101, 0);
    const auto& chain = model->commands.at(1)->chain_jobs;
    // The window is the tightest one reported: the later of the starts 100 and 120, and the
    // earlier of the ends 200 and 180.
    EXPECT_EQ(chain[0].start, 120u);
    EXPECT_EQ(chain[0].end, 180u);
    EXPECT_FALSE(chain[0].exact);
    // A narrowed window is still an estimate, so the job is not marked exact and would still hold
    // back the command at deletion.
    EXPECT_EQ(chain[1].start, 50u);
    EXPECT_EQ(chain[1].end, 60u);
    EXPECT_TRUE(chain[1].exact);
    // The messages named different closures, yet job 2 has the same window as job 0: it applies to
    // the command's approximate jobs as a group, while job 1 keeps its exact 50 to 60.
    EXPECT_EQ(chain[2].start, 120u);
    EXPECT_EQ(chain[2].end, 180u);
}

TEST_F(OpenclModel, exact_commands_are_written_at_deletion) {
    command_with_kernels(1, {"a"});
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 100, 10, 20);
    in.on_cinstr_tl_del_command(t + 50, thread, 1);
    ASSERT_EQ(generation.generated.size(), 1u);
    // The written record carries the time of the deletion, not the closure's 10 or 20.
    EXPECT_EQ(generation.generated[0].timestamp, t + 50);
    EXPECT_TRUE(model->deferred_deletions.empty());
    EXPECT_TRUE(model->commands.empty());
    in.on_cinstr_tl_new_command(t, thread, 2);
    in.on_cinstr_tl_del_command(t, thread, 2);  // no chain jobs: all exact
    EXPECT_EQ(generation.generated.size(), 2u);
}

TEST_F(OpenclModel, approximate_commands_are_deferred_and_written_once) {
    // Completed by exact timestamps after the deletion.
    command_with_kernels(1, {"a", "b"});
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 100, 10, 20);
    // Only the first of two chain jobs is exact, which is enough to hold the whole command back.
    in.on_cinstr_tl_del_command(t + 50, thread, 1);
    EXPECT_TRUE(generation.generated.empty());
    ASSERT_EQ(model->deferred_deletions.count(1), 1u);
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 100, 10, 20);  // cursor restarted at 0
    EXPECT_TRUE(generation.generated.empty());
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 101, 30, 40);
    ASSERT_EQ(generation.generated.size(), 1u);
    EXPECT_EQ(generation.generated[0].command, 1u);
    EXPECT_EQ(generation.generated[0].timestamp, t + 50);
    EXPECT_TRUE(model->deferred_deletions.empty());
    // The record left the deferred map when it was written, so a repeated message finds nothing to
    // write again.
    in.on_cinstr_tl_attrib_closure_timestamps(t, thread, 101, 30, 40);
    EXPECT_EQ(generation.generated.size(), 1u);

    // Extracted by a dependent, or by the end-of-range flush.
    command_with_kernels(2, {"c"});
    in.on_cinstr_tl_del_command(t + 60, thread, 2);
    auto extracted = model->extract_job_by_key(2);
    ASSERT_TRUE(extracted);
    EXPECT_EQ(extracted->timestamp, t + 60);
    // Extraction hands the record over and removes it, so a second caller gets nothing and the job
    // cannot be written twice.
    EXPECT_FALSE(model->extract_job_by_key(2));

    // A second deletion of a handle with a deferred record writes the older one first.
    command_with_kernels(3, {"d"});
    in.on_cinstr_tl_del_command(t + 70, thread, 3);
    // The handle is reused while the first command 3 is still deferred.
    command_with_kernels(3, {"e"});
    in.on_cinstr_tl_del_command(t + 80, thread, 3);
    // The count is two: command 1 and the older command 3. Command 2 was extracted, so it never
    // reached the generation.
    ASSERT_EQ(generation.generated.size(), 2u);
    EXPECT_EQ(generation.generated[1].timestamp, t + 70);
    EXPECT_EQ(model->deferred_deletions.at(3).timestamp, t + 80);

    // Putting the uids into a set removes duplicates, so equal sizes mean that no uid occurs
    // twice.
    const auto uids = generation.uids();
    EXPECT_EQ(std::set<std::uint32_t>(uids.begin(), uids.end()).size(), uids.size()) << "a job uid written twice";
}

TEST_F(OpenclModel, sync_jobs_of_blocking_threads) {
    in.on_cinstr_tl_enum("A", 1);
    in.on_cinstr_tl_enum("B", 2);
    in.on_cinstr_tl_enum("", 3);
    in.on_cinstr_tl_attrib_thread_api_name(10, thread, 1);
    in.on_cinstr_tl_attrib_thread_api_name(20, thread, 2);
    in.on_cinstr_tl_attrib_thread_api_name(25, thread, 99);  // unnamed: dropped
    in.on_cinstr_tl_attrib_thread_api_name(30, thread, 1);
    in.on_cinstr_tl_attrib_thread_api_name(40, thread, 3);
    in.on_cinstr_tl_block_queue(t, thread + 1, 0x40);  // a thread without calls makes no queue
    EXPECT_TRUE(model->queues.empty());
    // The thread's stored calls become sync jobs at this point, and queue 0x40 is created to hold
    // them, with tracks 2 to 6.
    in.on_cinstr_tl_dep_thread_queue(t, thread, 0x40);
    const auto queue = model->queues.at(0x40);
    EXPECT_EQ(track(queue->sync_track), 6u);
    // Sync jobs alone mark a queue as used, even though no command was bound to it.
    EXPECT_EQ(model->queues_with_jobs.count(0x40), 1u);
    // Five calls were reported and one was dropped, which leaves four.
    ASSERT_EQ(generation.sync_jobs.size(), 4u);
    std::vector<std::string> names;
    std::vector<std::uint32_t> colours, uids;
    for (const auto& job : generation.sync_jobs) {
        EXPECT_EQ(job.track, queue->sync_track);
        EXPECT_EQ(job.duration, 0u);
        EXPECT_EQ(job.primary, cam_job_uid_t::invalid);
        names.push_back(job.name);
        colours.push_back(job.colour);
        uids.push_back(static_cast<std::uint32_t>(job.uid));
    }
    // Value 3 was announced, so its call still becomes a job, named "Unknown"; value 99 was never
    // announced and gives no job at all.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "A", "Unknown"}));
    // The first and third calls have the same name and so the same colour, whatever their
    // position.
    EXPECT_EQ(colours, (std::vector<std::uint32_t>{0x04000000, 0x01000000, 0x04000000, 0x02000000}));
    // Uids follow call order without a gap, so the dropped call used none.
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    in.on_cinstr_tl_block_queue(t, thread, 0x40);  // the calls were taken
    EXPECT_EQ(generation.sync_jobs.size(), 4u);
}

TEST_F(OpenclModel, chain_job_order_sorts_by_start_then_uid) {
    // Start 10 comes first despite having the highest uid; the two jobs starting at 20 are then
    // ordered by uid, 3 before 5. Without that tie-break std::sort could leave equal starts in
    // either order.
    std::vector<opencl_command_chain_job_t> jobs{{cam_job_uid_t{5}, {}, {}, 20, 0, false},
                                                 {cam_job_uid_t{7}, {}, {}, 10, 0, false},
                                                 {cam_job_uid_t{3}, {}, {}, 20, 0, false}};
    std::sort(jobs.begin(), jobs.end(), chain_job_order);
    EXPECT_EQ(jobs[0].job_uid, cam_job_uid_t{7});
    EXPECT_EQ(jobs[1].job_uid, cam_job_uid_t{3});
    EXPECT_EQ(jobs[2].job_uid, cam_job_uid_t{5});
    const auto copy = make_opencl_command_chain_job(jobs[0]);
    EXPECT_EQ(*copy, jobs[0]);
}

TEST_F(OpenclModel, record_kernel_needs_a_kernel) {
    opencl_command_t command;
    // This command is not made by the model, so its allocator has to be set by hand.
    command.allocator = &model->allocator;
    try {
        record_kernel(command, 1, nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        // The expected text is the checked condition itself, so rewording that condition in the
        // model changes this result.
        EXPECT_STREQ(failure.what(), "kernel != nullptr");
    }
    try {
        // The queue is a real one, so the null context is the only bad argument.
        model->bind_queue_to_device(*model->find_or_create_queue(1), nullptr, "x");
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "ctx != nullptr");
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::external::opencl
