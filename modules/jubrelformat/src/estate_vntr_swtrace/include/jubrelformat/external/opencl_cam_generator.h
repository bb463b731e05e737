#pragma once

// The OpenCL job model of one conversion pass: contexts, devices, queues,
// commands, closures, kernels and events of the user-space driver's messages,
// with the CAM track and job uids of the pass. Writing CAM jobs is the job
// generation's; the model reaches it through i_opencl_job_generation_t.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data-source/vipra/message_mapper.h"
#include "data-source/vipra/opencl/cam_uid_allocator.h"
#include "data-source/vipra/opencl/opencl_command.h"
#include "data-source/vipra/opencl/opencl_queue.h"

namespace corlith::jubrelformat::external::opencl {

using namespace ds::opencl;

class opencl_cam_generator_t;

/// The job generation and event linking of capture conversion, as the model
/// calls them.
class i_opencl_job_generation_t {
public:
    virtual ~i_opencl_job_generation_t() = default;
    /// Writes the CAM jobs of one deleted command.
    virtual void generate_opencl_command_jobs(opencl_cam_generator_t& generator, std::uint64_t timestamp,
                                              std::uint64_t thread_id, const std::shared_ptr<opencl_command_t>& command) = 0;
    /// Writes one CAM job without further dependencies.
    virtual void write_opencl_cam_job(std::uint64_t start, cam_track_uid_t track, cam_job_uid_t uid,
                                      std::uint64_t duration, std::uint32_t colour, cam_job_uid_t primary_dependency,
                                      const std::string& name) = 0;
    /// The command waits for `event`.
    virtual void opencl_cam_link_jobs_a(opencl_cam_generator_t& generator, std::uint64_t event, std::uint64_t command) = 0;
    /// The command signals `event`.
    virtual void opencl_cam_link_jobs_b(opencl_cam_generator_t& generator, std::uint64_t command, std::uint64_t event) = 0;
    virtual void delete_event(opencl_cam_generator_t& generator, std::uint64_t event) = 0;
};

/// The colour of counter value `c` in the four-colour cycle.
[[nodiscard]] constexpr std::uint32_t colour_cycle(std::uint64_t c) noexcept {
    return static_cast<std::uint32_t>((c % 4) + 1) << 24;
}

struct deferred_deletion_t {
    std::uint64_t timestamp = 0;
    std::uint64_t thread_id = 0;
    std::shared_ptr<opencl_command_t> command;
};

struct thread_api_call_t {
    std::string name;
    std::uint64_t timestamp = 0;
};

class opencl_cam_generator_t {
public:
    opencl_cam_generator_t();

    cam_uid_allocator_t allocator;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_closure_t>> closures;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_kernel_t>> kernels;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_command_t>> commands;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_event_t>> events;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_queue_t>> queues;
    std::unordered_map<std::uint64_t, std::shared_ptr<opencl_context_t>> contexts;
    std::map<std::string, std::uint32_t> colours_by_name;
    std::map<std::uint64_t, deferred_deletion_t> deferred_deletions;
    std::map<std::uint64_t, cam_track_uid_t> thread_tracks;
    std::map<std::uint64_t, std::list<thread_api_call_t>> pending_thread_calls;
    std::map<std::uint64_t, std::string> enum_names;
    std::set<std::uint64_t> queues_with_jobs;
    std::set<std::uint64_t> queues_with_job_chains;
    /// Chain jobs and commands that gave no CAM job, in the order they were
    /// skipped (the lookup set mirrors the list).
    std::vector<std::uint32_t> jobless_uids;
    std::unordered_set<std::uint32_t> jobless_lookup;
    /// Every queue in the order it was made.
    std::vector<std::shared_ptr<opencl_queue_t>> queue_order;
    /// The "Host" track: parent of the thread tracks.
    cam_track_uid_t root_track_uid;
    std::uint64_t chain_colour_counter = 0;
    std::uint64_t execution_colour_counter = 0;
    std::uint64_t memory_colour_counter = 0;
    std::uint64_t sync_colour_counter = 3;
    bool timestamp_warning_given = false;
    bool dependency_mode = false;
    bool metadata_written = false;

    // Registry.
    std::shared_ptr<opencl_context_t> opencl_context_for_handle(std::uint64_t handle);
    std::shared_ptr<opencl_queue_t> find_or_create_queue(std::uint64_t handle);
    std::shared_ptr<opencl_kernel_t> find_or_create_kernel(std::uint64_t handle);
    std::shared_ptr<opencl_closure_t> find_or_create_closure(std::uint64_t handle);
    std::shared_ptr<opencl_command_t> find_or_create_command(std::uint64_t handle);
    [[nodiscard]] std::shared_ptr<opencl_command_t> find_command(std::uint64_t handle) const;
    [[nodiscard]] std::shared_ptr<opencl_closure_t> find_closure(std::uint64_t handle) const;

    // Records.
    std::shared_ptr<opencl_device_t> bind_queue_to_device(opencl_queue_t& queue,
                                                          const std::shared_ptr<opencl_context_t>& ctx,
                                                          const std::string& device_name);
    static std::uint64_t cam_uid_for_key(opencl_device_t& device, std::uint64_t queue_handle);

    // Messages.
    void set_kernel_name(std::uint64_t kernel, const std::string& name);
    void set_queue_device_name(std::uint64_t queue, const std::string& device_name);
    void bind_queue_to_context(std::uint64_t queue, std::uint64_t ctx);
    void bind_command_to_queue(std::uint64_t timestamp, std::uint64_t command, std::uint64_t queue);
    void bind_closure_to_command(std::uint64_t closure, std::uint64_t command);
    void bind_closure_to_kernel(std::uint64_t timestamp, std::uint64_t closure, std::uint64_t kernel);
    void add_enum_name(const std::string& enum_name, std::uint64_t enum_value);
    void delete_closure(std::uint64_t closure);
    void set_command_api_name(std::uint64_t command, std::uint64_t api_name);
    void set_closure_timestamps(i_opencl_job_generation_t& generation, std::uint64_t closure,
                                std::uint64_t timestamp_start, std::uint64_t timestamp_end);
    void mark_closure_started(std::uint64_t timestamp, std::uint64_t closure);
    void mark_closure_ended(std::uint64_t timestamp, std::uint64_t closure);
    void delete_command(i_opencl_job_generation_t& generation, std::uint64_t timestamp, std::uint64_t thread_id,
                        std::uint64_t command);
    void add_thread_api_call(std::uint64_t timestamp, std::uint64_t thread_id, std::uint64_t api_name);
    void emit_sync_jobs(i_opencl_job_generation_t& generation, std::uint64_t thread_id, std::uint64_t queue);

    /// Keeps `entry` pending under its command's handle unless one is pending
    /// there already (then `entry` is dropped); true when it was kept.
    bool add_pending_command(deferred_deletion_t entry);
    /// Removes and returns the deferred deletion of a command handle.
    std::optional<deferred_deletion_t> extract_job_by_key(std::uint64_t command);
    /// The colour of a job name; a new name takes the next colour of `counter`.
    std::uint32_t colour_for_name(const std::string& name, std::uint64_t& counter);

    // Job writing.

    /// Writes the CAM jobs of `command` (and first those of the pending
    /// commands it waits for) through `sink`; `now` closes jobs that started
    /// but did not end. Defined in opencl/opencl_cam_generator.h.
    template <typename sink_t>
    void generate_command_jobs(sink_t& sink, std::uint64_t now, std::uint64_t thread_id,
                               const std::shared_ptr<opencl_command_t>& command);

    /// The track of a command's GPU jobs on its queue: the execution track for
    /// type 1, the memory track for type 2.
    static cam_track_uid_t queue_track_uid(const opencl_queue_t* queue, opencl_command_type_t type);
    /// The colour of a job name; a new name takes the next colour of its
    /// command type's counter.
    std::uint32_t job_colour_for_name(const std::optional<std::string>& name, opencl_command_type_t type);
    /// The command waits for `event`: the event's producers become its
    /// dependencies (nothing when either is unknown).
    void link_waits_for_event(std::uint64_t event, std::uint64_t command);
    /// The command signals `event`, which is made when unknown.
    void link_signals_event(std::uint64_t command, std::uint64_t event);
    void erase_opencl_command(std::uint64_t command) { commands.erase(command); }
    void erase_opencl_event(std::uint64_t event) { events.erase(event); }
    void skip_uid(std::uint32_t uid);
    [[nodiscard]] bool is_skipped(std::uint32_t uid) const { return jobless_lookup.count(uid) != 0; }
};

/// A fresh model of one pass (root track uid 1).
std::shared_ptr<opencl_cam_generator_t> make_opencl_model();

/// Passes the OpenCL messages of a software-trace stream to the model of the
/// pass, in the mode the model's `dependency_mode` selects.
class opencl_message_receiver_t final : public ds::vipra::i_message_visitor_t {
public:
    opencl_message_receiver_t(std::shared_ptr<opencl_cam_generator_t> generator, i_opencl_job_generation_t& generation)
        : generator_(std::move(generator)), generation_(generation) {}

    [[nodiscard]] opencl_cam_generator_t& generator() noexcept { return *generator_; }

    using raw_timestamp_t = ds::vipra::raw_timestamp_t;
    using pthread_id_t = ds::vipra::pthread_id_t;

    void on_cinstr_tl_new_queue(raw_timestamp_t, pthread_id_t, std::uint64_t queue) override { generator_->find_or_create_queue(queue); }
    void on_cinstr_tl_new_command(raw_timestamp_t, pthread_id_t, std::uint64_t command) override { generator_->find_or_create_command(command); }
    void on_cinstr_tl_new_closure(raw_timestamp_t, pthread_id_t, std::uint64_t closure) override { generator_->find_or_create_closure(closure); }
    void on_cinstr_tl_attrib_kernel_name(raw_timestamp_t, pthread_id_t, std::uint64_t kernel, std::string name) override { generator_->set_kernel_name(kernel, name); }
    void on_cinstr_tl_attrib_queue_device_name(raw_timestamp_t, pthread_id_t, std::uint64_t queue, std::string device_name) override { generator_->set_queue_device_name(queue, device_name); }
    void on_cinstr_tl_ret_queue_ctx(raw_timestamp_t, pthread_id_t, std::uint64_t queue, std::uint64_t ctx) override { generator_->bind_queue_to_context(queue, ctx); }
    void on_cinstr_tl_ret_command_queue(raw_timestamp_t t, pthread_id_t, std::uint64_t command, std::uint64_t queue) override { generator_->bind_command_to_queue(t, command, queue); }
    void on_cinstr_tl_ret_closure_command(raw_timestamp_t, pthread_id_t, std::uint64_t closure, std::uint64_t command) override {
        if (generator_->dependency_mode) {
            generator_->bind_closure_to_command(closure, command);
        }
    }
    void on_cinstr_tl_ret_command_closure(raw_timestamp_t, pthread_id_t, std::uint64_t command, std::uint64_t closure) override {
        if (!generator_->dependency_mode) {
            generator_->bind_closure_to_command(closure, command);
        }
    }
    void on_cinstr_tl_ret_closure_kernel(raw_timestamp_t t, pthread_id_t, std::uint64_t closure, std::uint64_t kernel) override { generator_->bind_closure_to_kernel(t, closure, kernel); }
    void on_cinstr_tl_ret_closure_atom(raw_timestamp_t t, pthread_id_t, std::uint64_t closure, std::uint64_t) override { generator_->mark_closure_started(t, closure); }
    void on_cinstr_tl_ret_closure_lpu(raw_timestamp_t t, pthread_id_t, std::uint64_t closure, std::uint64_t) override { generator_->mark_closure_started(t, closure); }
    void on_cinstr_tl_nret_closure_atom(raw_timestamp_t t, pthread_id_t, std::uint64_t, std::uint64_t closure) override { generator_->mark_closure_ended(t, closure); }
    void on_cinstr_tl_nret_closure_lpu(raw_timestamp_t t, pthread_id_t, std::uint64_t closure, std::uint64_t) override { generator_->mark_closure_ended(t, closure); }
    void on_cinstr_tl_attrib_closure_timestamps(raw_timestamp_t, pthread_id_t, std::uint64_t closure, raw_timestamp_t start, raw_timestamp_t end) override { generator_->set_closure_timestamps(generation_, closure, start, end); }
    void on_cinstr_tl_attrib_command_api_name(raw_timestamp_t, pthread_id_t, std::uint64_t command, std::uint64_t api_name) override { generator_->set_command_api_name(command, api_name); }
    void on_cinstr_tl_attrib_thread_api_name(raw_timestamp_t t, pthread_id_t thread, std::uint64_t api_name) override { generator_->add_thread_api_call(t, thread, api_name); }
    void on_cinstr_tl_block_queue(raw_timestamp_t, pthread_id_t thread, std::uint64_t queue) override { generator_->emit_sync_jobs(generation_, thread, queue); }
    void on_cinstr_tl_dep_thread_queue(raw_timestamp_t, pthread_id_t thread, std::uint64_t queue) override { generator_->emit_sync_jobs(generation_, thread, queue); }
    void on_cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) override { generator_->add_enum_name(enum_name, enum_value); }
    void on_cinstr_tl_del_closure(raw_timestamp_t, pthread_id_t, std::uint64_t closure) override { generator_->delete_closure(closure); }
    void on_cinstr_tl_del_command(raw_timestamp_t t, pthread_id_t thread, std::uint64_t command) override { generator_->delete_command(generation_, t, thread, command); }
    void on_cinstr_tl_del_event(raw_timestamp_t, pthread_id_t, std::uint64_t event) override { generation_.delete_event(*generator_, event); }
    void on_cinstr_tl_ret_event_command(raw_timestamp_t, pthread_id_t, std::uint64_t event, std::uint64_t command) override {
        if (!generator_->dependency_mode) {
            generation_.opencl_cam_link_jobs_b(*generator_, command, event);
        }
    }
    void on_cinstr_tl_dep_command_event(raw_timestamp_t, pthread_id_t, std::uint64_t command, std::uint64_t event) override {
        if (generator_->dependency_mode) {
            generation_.opencl_cam_link_jobs_b(*generator_, command, event);
        } else {
            generation_.opencl_cam_link_jobs_a(*generator_, event, command);
        }
    }
    void on_cinstr_tl_dep_event_command(raw_timestamp_t, pthread_id_t, std::uint64_t event, std::uint64_t command) override {
        if (generator_->dependency_mode) {
            generation_.opencl_cam_link_jobs_a(*generator_, event, command);
        }
    }

    // The job-manager messages go to the job-manager processor, not here.
    void on_cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_cinstr_tl_del_atom(raw_timestamp_t, std::uint64_t) override {}
    void on_cinstr_tl_del_ctx(raw_timestamp_t, std::uint64_t) override {}
    void on_cinstr_tl_new_atom(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_cinstr_tl_ret_atom_ctx(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_cinstr_tl_nret_atom_ctx(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_cinstr_tl_new_ctx(raw_timestamp_t, pthread_id_t, std::uint64_t) override {}
    void on_kzeb_tl_del_atom(raw_timestamp_t, std::uint64_t) override {}
    void on_kzeb_tl_del_ctx(raw_timestamp_t, std::uint64_t) override {}
    void on_kzeb_tl_new_atom(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_kzeb_tl_new_ctx(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_kzeb_tl_new_lpu(raw_timestamp_t, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void on_kzeb_tl_ret_atom_ctx(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_kzeb_tl_ret_atom_lpu(raw_timestamp_t, std::uint64_t, std::uint64_t, std::string) override {}
    void on_kzeb_tl_nret_atom_ctx(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}
    void on_kzeb_tl_nret_atom_lpu(raw_timestamp_t, std::uint64_t, std::uint64_t) override {}

private:
    std::shared_ptr<opencl_cam_generator_t> generator_;
    i_opencl_job_generation_t& generation_;
};

}  // namespace corlith::jubrelformat::external::opencl
